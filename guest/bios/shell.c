/* The shell: what runs after the kernel is installed. A test image carries
 * a PS-X EXE in the ROM's free tail, which is started directly. Otherwise
 * the shell boots the disc as the console does: the CD-ROM driver, then
 * SYSTEM.CNF from the disc's file system (BOOT, TCB, EVENT, STACK), or
 * PSX.EXE when there is none; the configuration is applied, the argument
 * text copied to 0x180, the program loaded and started. When there is no
 * disc, or nothing on it can be booted, the shell says so on the TTY and
 * waits; it never runs what it could not load. A successful boot prints
 * nothing. */
#include "bios.h"

/* Header words of a PS-X EXE (the console's format). */
enum { EXE_PC0 = 4, EXE_T_ADDR = 6, EXE_T_SIZE = 7, EXE_B_ADDR = 10, EXE_B_SIZE = 11 };

/* Where a console's BIOS plays its intro and boot menu; ours has none. The
 * runtime's boot skip returns from this entry at once. */
void NOINLINE shell_intro(void) { __asm__ volatile(""); }

/* ---- the test-image slot -------------------------------------------------------------- */

static int in_ram(u32 addr, u32 size)
{
    u32 phys = addr & 0x1FFFFFFFu;
    return phys >= 0x10000u && phys <= 0x200000u && size <= 0x200000u - phys;
}

static void run_slot(void)
{
    const volatile u32* h = (const volatile u32*)K_EXE_SLOT;
    u32 t_addr = h[EXE_T_ADDR], t_size = h[EXE_T_SIZE];
    u32 b_addr = h[EXE_B_ADDR], b_size = h[EXE_B_SIZE];
    if (t_size > K_EXE_SLOT_END - K_EXE_SLOT - K_EXE_HEADER || !in_ram(t_addr, t_size) ||
        (t_addr | t_size) & 3u || (b_size && (!in_ram(b_addr, b_size) || (b_addr | b_size) & 3u)))
        return;
    const volatile u32* src = h + K_EXE_HEADER / 4;
    volatile u32* dst = (volatile u32*)t_addr;
    u32 i;
    for (i = 0; i < t_size / 4; i++)
        dst[i] = src[i];
    /* Exec's header: the file's words 0x10-0x4B; the stack is the kernel's. */
    u32 hdr[15];
    for (i = 0; i < 15; i++)
        hdr[i] = h[EXE_PC0 + i];
    hdr[8] = k_conf[2];
    hdr[9] = 0;
    k_flush_cache();
    k_exec(hdr, 1, 0);
}

/* ---- SYSTEM.CNF ------------------------------------------------------------------------ */

typedef struct Cnf {
    char boot[0x40];
    char arg[0x80];
    u32 tcbs, evcbs, stack;
    int have_boot;
} Cnf;

static int is_blank(char c) { return c == ' ' || c == '\t'; }
static int upper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

static int key_is(const char* k, u32 n, const char* want)
{
    u32 i = 0;
    for (; i < n && want[i]; i++)
        if (upper(k[i]) != want[i])
            return 0;
    return i == n && !want[i];
}

static int hex_value(const char* v, u32 n, u32* out)
{
    u32 x = 0, i = 0;
    if (n > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))
        i = 2;
    if (i == n)
        return 0;
    for (; i < n; i++) {
        u32 c = (u32)upper(v[i]);
        u32 d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
        if (d > 15 || x > 0x0FFFFFFFu)
            return 0;
        x = x * 16 + d;
    }
    *out = x;
    return 1;
}

/* KEY = value lines in any case, blanks around '=' optional, lines ended
 * by CR, LF or both; unknown keys and values that do not parse are left
 * out. BOOT's value is the file name (";1" added when it has no version)
 * and, after blanks, the argument text. */
static void parse_cnf(const char* t, u32 len, Cnf* c)
{
    u32 i = 0;
    while (i < len) {
        u32 end = i;
        while (end < len && t[end] != '\r' && t[end] != '\n' && t[end] != 0)
            end++;
        u32 k = i;
        while (k < end && is_blank(t[k]))
            k++;
        u32 kn = 0;
        while (k + kn < end && !is_blank(t[k + kn]) && t[k + kn] != '=')
            kn++;
        u32 v = k + kn;
        while (v < end && is_blank(t[v]))
            v++;
        if (v < end && t[v] == '=') {
            v++;
            while (v < end && is_blank(t[v]))
                v++;
            u32 ve = end;
            while (ve > v && is_blank(t[ve - 1]))
                ve--;
            const char* key = t + k;
            if (key_is(key, kn, "BOOT") && ve > v) {
                u32 pn = 0;
                while (v + pn < ve && !is_blank(t[v + pn]))
                    pn++;
                if (pn + 3 <= sizeof c->boot) {
                    int version = 0;
                    for (u32 j = 0; j < pn; j++) {
                        c->boot[j] = t[v + j];
                        version |= t[v + j] == ';';
                    }
                    c->boot[pn] = 0;
                    if (!version)
                        k_memcpy(c->boot + pn, ";1", 3);
                    u32 a = v + pn;
                    while (a < ve && is_blank(t[a]))
                        a++;
                    u32 an = ve - a < sizeof c->arg - 1 ? ve - a : sizeof c->arg - 1;
                    k_memcpy(c->arg, t + a, (int)an);
                    c->arg[an] = 0;
                    c->have_boot = 1;
                }
            } else if (key_is(key, kn, "TCB")) {
                hex_value(t + v, ve - v, &c->tcbs);
            } else if (key_is(key, kn, "EVENT")) {
                hex_value(t + v, ve - v, &c->evcbs);
            } else if (key_is(key, kn, "STACK")) {
                hex_value(t + v, ve - v, &c->stack);
            }
        }
        i = end + 1;
    }
}

/* ---- the disc boot ------------------------------------------------------------------------ */

/* Nothing to boot: the shell waits (for ever; a changed disc is not looked
 * for yet). */
static void __attribute__((noreturn)) wait_here(void)
{
    for (;;)
        __asm__ volatile("");
}

/* The one line a run without a bootable disc shows, whatever it tried. */
static void __attribute__((noreturn)) refuse(const char* what, const char* name)
{
    if (k_iso_bad_record)
        k_printf("shell: no bootable disc: the disc's directory records are malformed\n");
    else if (name)
        k_printf("shell: no bootable disc: cannot boot %s: %s\n", name, what);
    else
        k_printf("shell: no bootable disc: %s\n", what);
    wait_here();
}

static const char* load_reason(u32 e)
{
    switch (e) {
    case K_LOAD_NOT_FOUND: return "not found";
    case K_LOAD_NOT_EXE: return "not a PS-X EXE";
    case K_LOAD_BAD_HEADER: return "its header does not fit RAM";
    default: return "read error";
    }
}

static void boot_disc(void)
{
    u32 words[0x800 / 4];
    char* text = (char*)words;
    Cnf c;
    k_memset(&c, 0, sizeof c);
    c.tcbs = K_DEFAULT_TCBS;
    c.evcbs = K_DEFAULT_EVCBS;
    c.stack = K_DEFAULT_SP;

    /* The drive is served by its interrupt from here on. */
    __asm__ volatile("mtc0 %0, $12" : : "r"(0x401u));
    k_cd_init();
    s32 stat = k_cd_get_stat();
    if (stat < 0 || (stat & 0x10))
        refuse("no disc in the drive", 0);

    s32 fd = k_open("cdrom:\\SYSTEM.CNF;1", 1);
    if (fd >= 0) {
        /* Only the first sector counts, as on the console. */
        s32 n = k_read((u32)fd, text, sizeof words);
        k_close((u32)fd);
        if (n < 0)
            refuse("SYSTEM.CNF cannot be read", 0);
        parse_cnf(text, (u32)n, &c);
        if (!c.have_boot)
            refuse("SYSTEM.CNF has no BOOT line", 0);
    } else if (k_iso_bad_record || k_get_errno() != 0x02) {
        refuse("the disc has no ISO 9660 file system", 0);
    } else {
        k_memcpy(c.boot, "cdrom:PSX.EXE;1", 16);
    }

    if (!k_set_conf_tables(c.evcbs, c.tcbs, c.stack))
        k_printf("shell: TCB %X / EVENT %X do not fit the kernel: kept\n", c.tcbs, c.evcbs);
    k_memcpy((void*)K_BOOT_ARGS, c.arg, sizeof c.arg);
    k_memcpy(k_boot_name, c.boot, sizeof c.boot);
    k_boot_stack = k_conf[2];

    u32 hdr[15];
    if (!k_load(c.boot, hdr))
        refuse(load_reason(k_load_error), c.boot);
    hdr[8] = k_conf[2];
    hdr[9] = 0;
    __asm__ volatile("mtc0 %0, $12" : : "r"(0u));
    k_exec(hdr, 1, 0);
}

void shell_main(void)
{
    shell_intro();
    const volatile u32* h = (const volatile u32*)K_EXE_SLOT;
    /* "PS-X EXE" */
    if (h[0] == 0x582D5350u && h[1] == 0x45584520u)
        run_slot();
    else
        boot_disc();
}
