/* Two threads: the vblank's event function switches to the second thread
 * from inside the interrupt, the thread switches back by ChangeThread from
 * normal code, main switches to it from normal code, and a second
 * interrupt switches again; at the end the thread returns. guest_out[1..]
 * is the order of the steps. */
#include "kernel_api.h"

#define MAIN_THREAD 0xFF000000u
#define SPIN_LIMIT 20000000u

static u32 s_thread;
static volatile u32 s_go_from_irq;
static volatile u32 s_steps;
static volatile u32 s_done;
static u32 s_stack[512];

static void step(u32 v) { guest_out[1 + s_steps++] = v; }

/* Runs inside the exception: the switch happens when it returns. */
static void on_vblank(void)
{
    if (!s_go_from_irq)
        return;
    s_go_from_irq = 0;
    step(0x10);
    guest_out[40] = ChangeThread(s_thread);
}

static void thread_main(void)
{
    u32 sp;
    __asm__ volatile("move %0, $sp" : "=r"(sp));
    guest_out[41] = sp;
    step(0x20);
    guest_out[42] = ChangeThread(MAIN_THREAD);
    step(0x21);
    ChangeThread(MAIN_THREAD);
    step(0x22);
    while (!s_done)
        ChangeThread(MAIN_THREAD);
    /* Returning ends this thread's chain; main, which switched here last,
     * runs on. */
}

static void wait_steps(u32 n)
{
    for (u32 spins = 0; s_steps < n && spins < SPIN_LIMIT; spins++)
        ;
}

int program(void)
{
    u32 keep = 0x600DF00Du; /* lives in a saved register across every switch */
    EnterCriticalSection();
    ChangeClearRCnt(3, 1);
    s_thread = OpenThread(thread_main, &s_stack[508], 0);
    EnableEvent(OpenEvent(RCntCNT3, EvSpINT, EvMdINTR, on_vblank));
    StartRCnt(3);
    s_go_from_irq = 1;
    ExitCriticalSection();
    step(1);
    wait_steps(3);                     /* interrupted: 0x10, then the thread's 0x20 */
    step(2);
    guest_out[43] = ChangeThread(s_thread);  /* the thread's 0x21 */
    step(3);
    s_go_from_irq = 1;
    wait_steps(7);                     /* 0x10 and 0x22 */
    step(4);
    EnterCriticalSection();
    StopRCnt(3);
    s_done = 1;
    guest_out[46] = ChangeThread(s_thread);
    /* Two threads in use: two more blocks, then none. */
    u32 opened = 0;
    while (OpenThread(thread_main, &s_stack[508], 0) != 0xFFFFFFFFu && opened < 10)
        opened++;
    guest_out[47] = opened;
    guest_out[48] = CloseThread(0xFF00FFFFu);
    guest_out[44] = keep;
    guest_out[45] = s_thread;
    return 0x600D;
}
