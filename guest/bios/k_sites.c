/* The patch sites (k_sites.S) read back where the kernel would run them:
 * whether a program left a site as built, patched it in a form the kernel
 * knows, or wrote something else, which is reported once on the TTY and
 * otherwise ignored. A site's words are compared whole, never by one word,
 * against a copy the boot keeps before any program runs. */
#include "bios.h"

#define K_SITE_WORDS 24u

typedef struct KSite {
    const volatile u32* at;
    u32 words;
    u32 built; /* where its words as built are kept in k_site_built */
} KSite;

static const KSite k_sites[K_SITES] = {
    [K_SITE_PAD_ERROR] = {k_site_pad_error, 11, 0},
    [K_SITE_PAD_ACK] = {k_site_pad_ack, 9, 11},
    [K_SITE_EXC_CALL] = {k_site_exc_call, 4, 20},
};

/* ---- state ------------------------------------------------------------------------ */
static u32 k_site_built[K_SITE_WORDS];
static u32 k_sites_reported;      /* a bit per site whose unknown patch was reported */
static u32 k_exc_call_seen[4];    /* the exception call's words last decoded */
static u32 k_exc_call_target;     /* and the function they call, 0 for none */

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

/* ---- the call at every exception (H+80) --------------------------------------------- */

static int in_ram(u32 a)
{
    return !(a & 3u) && (a < 0x00800000u || (a >= 0x80000000u && a < 0x80800000u));
}

/* The function the four words call: "jal f; nop; nop; nop", or "lui r;
 * addiu or ori r, r; jalr r; nop" (r not zero); 0 for any other words or a
 * function outside RAM. */
static u32 call_of(const u32* w, u32 site)
{
    u32 f = 0;
    if (w[0] >> 26 == 0x03 && !w[1] && !w[2] && !w[3]) {
        f = ((site + 4) & 0xF0000000u) | (w[0] & 0x03FFFFFFu) << 2;
    } else {
        u32 r = (w[0] >> 16) & 31u, op = w[1] >> 26;
        if (w[0] >> 21 != 0x0Fu << 5 || r == 0 || (op != 0x09 && op != 0x0D) || ((w[1] >> 16) & 0x3FFu) != (r << 5 | r) ||
            w[2] != (r << 21 | 31u << 11 | 0x09u) || w[3])
            return 0;
        u32 hi = w[0] << 16, lo = w[1] & 0xFFFFu;
        f = op == 0x09 ? hi + (u32)(s32)(s16)lo : hi | lo;
    }
    return in_ram(f) ? f : 0;
}

/* As built the site holds NOPs and nothing is called. */
void k_site_exception_call(void)
{
    const volatile u32* s = k_site_exc_call;
    u32 w[4] = {s[0], s[1], s[2], s[3]};
    if (!(w[0] | w[1] | w[2] | w[3]))
        return;
    if (w[0] != k_exc_call_seen[0] || w[1] != k_exc_call_seen[1] || w[2] != k_exc_call_seen[2] ||
        w[3] != k_exc_call_seen[3]) {
        for (u32 i = 0; i < 4; i++)
            k_exc_call_seen[i] = w[i];
        k_exc_call_target = call_of(w, (u32)s);
        if (!k_exc_call_target)
            report(K_SITE_EXC_CALL);
    }
    if (k_exc_call_target)
        ((void (*)(void))k_exc_call_target)();
}
