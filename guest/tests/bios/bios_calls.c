/* Runs on our BIOS: the A0/B0/C0 calls through their vectors, the critical
 * sections, and ChangeThread to another thread, to the running one, to a
 * handle with no TCB and to a free TCB. guest_out[n] records each result. */
#include "bios_calls.h"

static u32 s_thread_stack[256];
static u32 s_spare_stack[64];
static volatile u32 s_seen;       /* the thread's own count, kept in a register across switches */
static volatile u32 s_keep_going = 1;
static volatile u32 s_thread_sp;

static void thread_main(void)
{
    u32 runs = 0;
    u32 sp;
    __asm__ volatile("move %0, $sp" : "=r"(sp));
    s_thread_sp = sp;
    while (s_keep_going) {
        runs++;
        s_seen = runs;
        bios_change_thread(MAIN_THREAD);
    }
    /* Returning ends this thread's chain; the thread that switched here
     * runs on. */
}

static void never_runs(void) { guest_out[40] = 0xBAD; }

int main(void)
{
    static char buf[16];
    static u32 fill[2];

    /* ---- A0/B0/C0 through the vectors ---- */
    guest_out[1] = bios_strlen("kestravin");
    guest_out[2] = (u32)bios_strcmp("abc", "abd");
    guest_out[3] = bios_memcpy(buf, "xyz", 4) == buf;
    guest_out[4] = *(volatile u32*)buf;
    bios_memset(fill, 0x5A, 8);
    guest_out[5] = fill[1];
    guest_out[6] = (u32)bios_toupper('q');
    guest_out[7] = bios_strcpy(buf + 4, "ok") == buf + 4 && buf[4] == 'o' && buf[6] == 0;
    guest_out[8] = bios_a0_missing() | bios_a0_missing();
    guest_out[9] = bios_a0_past_end();
    guest_out[10] = bios_c0_missing();

    /* ---- critical sections: the result is whether interrupts were on ---- */
    guest_out[11] = enter_critical_section();
    exit_critical_section();
    guest_out[12] = enter_critical_section();

    /* ---- threads ---- */
    u32 keep = 0x600DF00Du;  /* lives in a saved register across every call */
    u32 t = bios_open_thread(thread_main, &s_thread_stack[252], 0);
    guest_out[13] = t;
    guest_out[14] = bios_change_thread(t);
    guest_out[15] = s_seen;                      /* 1: the thread ran */
    guest_out[16] = bios_change_thread(t);
    guest_out[17] = s_seen;                      /* 2: it resumed, not restarted */
    guest_out[18] = s_thread_sp > (u32)s_thread_stack && s_thread_sp <= (u32)&s_thread_stack[252];

    guest_out[19] = bios_change_thread(MAIN_THREAD);   /* the running thread */
    guest_out[20] = s_seen;
    guest_out[21] = bios_change_thread(0xFF000007u);   /* no such TCB */
    guest_out[22] = s_seen;

    u32 spare = bios_open_thread(never_runs, &s_spare_stack[60], 0);
    guest_out[23] = spare;
    guest_out[24] = bios_close_thread(spare);
    guest_out[25] = bios_change_thread(spare);          /* a free TCB */
    guest_out[26] = s_seen;
    guest_out[27] = keep;

    /* Let the thread finish: its chain ends and this one runs on. */
    s_keep_going = 0;
    guest_out[28] = bios_change_thread(t);
    guest_out[29] = s_seen;
    return 0x600D;
}
