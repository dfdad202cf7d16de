/* Program loading: LoadTest, Load and LoadExec over the file devices, with
 * every PS-X EXE header checked before a byte of its body is read: the
 * text, BSS and stack must lie in user RAM (above the kernel's 64 KiB) and
 * the text in the file. */
#include "bios.h"

/* Exec's header (file bytes 0x10-0x4B), as words. */
enum { H_PC = 0, H_GP = 1, H_TEXT = 2, H_TEXT_SIZE = 3, H_BSS = 6, H_BSS_SIZE = 7, H_STACK = 8, H_STACK_OFF = 9 };

/* Why the last load failed (for the shell's message). */
u32 k_load_error;

/* The boot file and its stack, for LoadExec's way back. */
char k_boot_name[0x40];
u32 k_boot_stack;

static int in_user_ram(u32 addr, u32 size)
{
    u32 phys = addr & 0x1FFFFFFFu, top = K_WORD(K_RAM_MB) == 8 ? 0x800000u : 0x200000u;
    return phys >= 0x10000u && phys <= top && size <= top - phys;
}

/* LoadTest(name, hdr), A0:41: the header's words 0x10-0x4B into hdr. 1, or
 * 0 with k_load_error set. The file stays open for Load in *fd_out. */
static u32 load_header(const char* name, u32* hdr, s32* fd_out)
{
    static u32 head[0x800 / 4];
    s32 fd = k_open(name, 1);
    if (fd < 0) {
        k_load_error = K_LOAD_NOT_FOUND;
        return 0;
    }
    s32 file_size = k_lseek((u32)fd, 0, 2);
    k_lseek((u32)fd, 0, 0);
    if (file_size < 0x800 || k_read((u32)fd, head, 0x800) != 0x800 || head[0] != 0x582D5350u ||
        head[1] != 0x45584520u) {
        k_close((u32)fd);
        k_load_error = K_LOAD_NOT_EXE;
        return 0;
    }
    for (u32 i = 0; i < 15; i++)
        hdr[i] = head[4 + i];
    u32 text = hdr[H_TEXT], size = hdr[H_TEXT_SIZE];
    if (!in_user_ram(text, size) || size > (u32)file_size - 0x800 || ((text | size) & 3u) ||
        !in_user_ram(hdr[H_PC], 4) || (hdr[H_BSS_SIZE] && !in_user_ram(hdr[H_BSS], hdr[H_BSS_SIZE])) ||
        ((hdr[H_BSS] | hdr[H_BSS_SIZE]) & 3u) ||
        (hdr[H_STACK] && !in_user_ram(hdr[H_STACK] + hdr[H_STACK_OFF] - 4, 4))) {
        k_close((u32)fd);
        k_load_error = K_LOAD_BAD_HEADER;
        return 0;
    }
    if (fd_out)
        *fd_out = fd;
    else
        k_close((u32)fd);
    return 1;
}

u32 k_load_test(const char* name, u32* hdr) { return hdr ? load_header(name, hdr, 0) : 0; }

/* Load(name, hdr), A0:42: LoadTest, the body to its address, FlushCache. */
u32 k_load(const char* name, u32* hdr)
{
    s32 fd;
    if (!hdr || !load_header(name, hdr, &fd))
        return 0;
    s32 n = (s32)hdr[H_TEXT_SIZE];
    s32 got = n ? k_read((u32)fd, (void*)hdr[H_TEXT], n) : 0;
    k_close((u32)fd);
    if (got != n) {
        k_load_error = K_LOAD_READ;
        return 0;
    }
    k_flush_cache();
    return 1;
}

/* The name as LoadExec uses it: the device part as given, the rest upper
 * case, ";1" added when there is no version; cut to fit. */
static void exec_name(char* out, u32 cap, const char* name)
{
    u32 i = 0, after_colon = 0, has_version = 0;
    for (; name[i] && i + 3 < cap; i++) {
        char c = name[i];
        if (after_colon && c >= 'a' && c <= 'z')
            c = (char)(c - 32);
        after_colon |= c == ':';
        has_version |= after_colon && c == ';';
        out[i] = c;
    }
    if (!has_version) {
        out[i++] = ';';
        out[i++] = '1';
    }
    out[i] = 0;
}

static void irq_on(void)
{
    u32 sr;
    __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
    __asm__ volatile("mtc0 %0, $12" : : "r"(sr | 0x401u));
}

/* LoadExec(name, stack_base, stack_offset), A0:51: runs another program on
 * the stack given. When it returns, or cannot be loaded, the boot file runs
 * again on its own stack; when that returns too, the run ends. */
void k_load_exec(const char* name, u32 stack_base, u32 stack_offset)
{
    char path[0x40];
    u32 hdr[15];
    exec_name(path, sizeof path, name ? name : "");
    irq_on();
    if (k_load(path, hdr)) {
        hdr[H_STACK] = stack_base;
        hdr[H_STACK_OFF] = stack_offset;
        k_exec(hdr, 1, 0);
    }
    irq_on();
    if (k_boot_name[0] && k_load(k_boot_name, hdr)) {
        hdr[H_STACK] = k_boot_stack;
        hdr[H_STACK_OFF] = 0;
        k_exec(hdr, 1, 0);
    }
    k_exit();
}
