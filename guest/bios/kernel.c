/* Kernel functions in C and the call tables. Linked to run in low RAM with
 * the rest of the kernel; the tables are data of the kernel copy, so a
 * program may patch an entry as on the console. */
#include "bios.h"

u32 k_pcb[1] KBSS;
u32 k_tcbs[K_THREADS * K_TCB_WORDS] KBSS;

void k_change_thread(void);

/* ---- A0: the string and memory calls ------------------------------------- */

KTEXT u32 k_strlen(const char* s)
{
    u32 n = 0;
    if (!s)
        return 0;
    while (s[n])
        n++;
    return n;
}

KTEXT int k_strcmp(const char* a, const char* b)
{
    if (!a || !b)
        return a == b ? 0 : a ? 1 : -1;
    while (*a && *a == *b)
        a++, b++;
    return (int)(u8)*a - (int)(u8)*b;
}

KTEXT char* k_strcpy(char* dst, const char* src)
{
    char* d = dst;
    if (!dst || !src)
        return 0;
    while ((*d++ = *src++) != 0)
        ;
    return dst;
}

KTEXT int k_toupper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

KTEXT void* k_memcpy(void* dst, const void* src, int n)
{
    u8* d = dst;
    const u8* s = src;
    if (!dst || n <= 0)
        return dst;
    while (n--)
        *d++ = *s++;
    return dst;
}

KTEXT void* k_memset(void* dst, int c, int n)
{
    u8* d = dst;
    if (!dst || n <= 0)
        return dst;
    while (n--)
        *d++ = (u8)c;
    return dst;
}

/* ---- B0: threads ------------------------------------------------------------ */

static KTEXT volatile u32* tcb_of(u32 handle)
{
    u32 i = handle & 0xFFFFu;
    if ((handle & 0xFF000000u) != K_THREAD_HANDLE || i >= K_THREADS)
        return 0;
    return (volatile u32*)((u32)k_tcbs | 0x80000000u) + i * K_TCB_WORDS;
}

/* A new thread starts at pc on its own stack with interrupts enabled once
 * its context is loaded (the stored SR has the mode stack pushed). */
KTEXT u32 k_open_thread(u32 pc, u32 sp, u32 gp)
{
    u32 i, w;
    for (i = 1; i < K_THREADS; i++) {
        volatile u32* t = tcb_of(K_THREAD_HANDLE | i);
        if (t[0] != K_TCB_FREE)
            continue;
        for (w = 1; w < K_TCB_WORDS; w++)
            t[w] = 0;
        t[0] = K_TCB_IN_USE;
        t[K_TCB_EPC] = pc;
        t[K_TCB_REG(28)] = gp;
        t[K_TCB_REG(29)] = sp;
        t[K_TCB_REG(30)] = sp;
        t[K_TCB_SR] = 0x404u;
        return K_THREAD_HANDLE | i;
    }
    return 0xFFFFFFFFu;
}

/* Thread 0 runs the boot and is never closed. */
KTEXT u32 k_close_thread(u32 handle)
{
    volatile u32* t = tcb_of(handle);
    if (!t || (handle & 0xFFFFu) == 0)
        return 0;
    t[0] = K_TCB_FREE;
    return 1;
}

/* ---- the tables ---------------------------------------------------------------- */

/* An empty entry is a function this BIOS does not have. */
#define F(fn) ((u32)(fn))
u32 k_a0_table[K_A0_COUNT] KDATA = {
    [0x17] = F(k_strcmp), [0x19] = F(k_strcpy), [0x1B] = F(k_strlen), [0x25] = F(k_toupper),
    [0x2A] = F(k_memcpy), [0x2B] = F(k_memset),
};
u32 k_b0_table[K_B0_COUNT] KDATA = {
    [0x0E] = F(k_open_thread), [0x0F] = F(k_close_thread), [0x10] = F(k_change_thread),
};
u32 k_c0_table[K_C0_COUNT] KDATA;
