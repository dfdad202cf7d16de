/* The patch sites (k_sites.S) read back where the kernel would run them:
 * whether a program left a site as built, patched it in a form the kernel
 * knows, or wrote something else, which is reported once on the TTY and
 * otherwise ignored. A site's words are compared whole, never by one word,
 * against a copy the boot keeps before any program runs. */
#include "bios.h"

#define K_SITE_WORDS 38u

typedef struct KSite {
    const volatile u32* at;
    u32 words;
    u32 built; /* where its words as built are kept in k_site_built */
} KSite;

static const KSite k_sites[K_SITES] = {
    [K_SITE_PAD_ERROR] = {k_site_pad_error, 11, 0},
    [K_SITE_PAD_ACK] = {k_site_pad_ack, 9, 11},
    [K_SITE_EXC_CALL] = {k_site_exc_call, 4, 20},
    [K_SITE_CARD_HOOK_CALL] = {k_site_card_hook_call, 3, 24},
    [K_SITE_CARD_HOOK] = {k_site_card_hook, 5, 27},
    [K_SITE_CARD_DELAY] = {k_site_card_delay, 5, 32},
    [K_SITE_CARD_INFO_BYTE] = {k_site_card_info_byte, 1, 37},
};

/* A site whose words, NOPs as built, a program replaces by a call or a jump
 * to its own code: the words last decoded and their target, 0 for none. */
typedef struct KSiteCall {
    u32 seen[5];
    u32 target;
} KSiteCall;

/* ---- state ------------------------------------------------------------------------ */
static u32 k_site_built[K_SITE_WORDS];
static u32 k_sites_reported;      /* a bit per site whose unknown patch was reported */
static KSiteCall k_exc_call, k_card_delay, k_card_hook_at;
KJmpBuf k_card_hook_back;         /* where the program's code at E+28 comes back to */
void k_card_hook_return(void);    /* k_sites.S: its way back, through [0xDFFC] */

static void report(u32 site)
{
    if (k_sites_reported & (1u << site))
        return;
    k_sites_reported |= 1u << site;
    k_printf("kernel: unknown patch at 0x%08X: ignored\n", (u32)k_sites[site].at);
}

/* At boot, once the kernel is in RAM. */
void k_sites_init(void)
{
    for (u32 site = 0; site < K_SITES; site++)
        for (u32 i = 0; i < k_sites[site].words; i++)
            k_site_built[k_sites[site].built + i] = k_sites[site].at[i];
}

u32 k_site_state(u32 site)
{
    const KSite* s = &k_sites[site];
    const u32* as_built = k_site_built + s->built;
    u32 built = 1, zero = 1;
    for (u32 i = 0; i < s->words; i++) {
        u32 w = s->at[i];
        built &= w == as_built[i];
        zero &= w == 0;
    }
    if (built)
        return K_SITE_AS_BUILT;
    if (zero)
        return K_SITE_REMOVED;
    report(site);
    return K_SITE_UNKNOWN;
}

/* ---- calls and jumps programs put at sites (H+80, P+9C8, E+28) --------------------------- */

static int in_ram(u32 a)
{
    return !(a & 3u) && (a < 0x00800000u || (a >= 0x80000000u && a < 0x80800000u));
}

/* The target of a site's n words: "jal f" (link) or "j f", or "lui r;
 * addiu or ori r, r; jalr r" (link) or "jr r" (r not zero), then NOPs; 0
 * for any other words or a target outside RAM. */
static u32 target_of(const u32* w, u32 n, u32 site, u32 link)
{
    u32 f, k;
    if (w[0] >> 26 == (link ? 0x03u : 0x02u)) {
        f = ((site + 4) & 0xF0000000u) | (w[0] & 0x03FFFFFFu) << 2;
        k = 1;
    } else {
        u32 r = (w[0] >> 16) & 31u, op = w[1] >> 26;
        u32 jump = link ? r << 21 | 31u << 11 | 0x09u : r << 21 | 0x08u;
        if (n < 3 || w[0] >> 21 != 0x0Fu << 5 || r == 0 || (op != 0x09 && op != 0x0D) ||
            ((w[1] >> 16) & 0x3FFu) != (r << 5 | r) || w[2] != jump)
            return 0;
        u32 hi = w[0] << 16, lo = w[1] & 0xFFFFu;
        f = op == 0x09 ? hi + (u32)(s32)(s16)lo : hi | lo;
        k = 3;
    }
    for (; k < n; k++)
        if (w[k])
            return 0;
    return in_ram(f) ? f : 0;
}

/* What the site's words call or jump to now; as built nothing. Words the
 * kernel does not know are reported once. */
static u32 site_target(u32 site, KSiteCall* c, u32 link)
{
    const KSite* s = &k_sites[site];
    u32 w[5], any = 0, same = 1;
    for (u32 i = 0; i < s->words; i++) {
        w[i] = s->at[i];
        any |= w[i];
        same &= w[i] == c->seen[i];
    }
    if (!any)
        return 0;
    if (!same) {
        for (u32 i = 0; i < s->words; i++)
            c->seen[i] = w[i];
        c->target = target_of(w, s->words, (u32)s->at, link);
        if (!c->target)
            report(site);
    }
    return c->target;
}

static void call_at(u32 site, KSiteCall* c)
{
    u32 f = site_target(site, c, 1);
    if (f)
        ((void (*)(void))f)();
}

/* H+80: a call made at every exception. */
void k_site_exception_call(void) { call_at(K_SITE_EXC_CALL, &k_exc_call); }

/* P+9C8: the card interrupt's delay, before each card byte. */
void k_site_card_delay_call(void) { call_at(K_SITE_CARD_DELAY, &k_card_delay); }

/* E+28: a jump to the program's code, which comes back through [0xDFFC]
 * rather than by a return; the kernel puts its way back there. */
void k_site_card_hook_jump(void)
{
    u32 f = site_target(K_SITE_CARD_HOOK, &k_card_hook_at, 0);
    if (f && !k_setjmp(k_card_hook_back)) {
        K_WORD(K_PATCH_AREA + 0x7C) = (u32)k_card_hook_return;
        ((void (*)(void))f)();
    }
}
