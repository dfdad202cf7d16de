/* Events on the vblank and root counter 2, waited for and delivered through
 * functions, then the event calls' own results: software delivery, undo,
 * disabled and closed events, bad handles and a full table. guest_out[n]
 * records each result; the host reads the deliveries' cycles from the
 * runtime. The same program runs with the runtime's event shortcuts on and
 * off and must give the same results. */
#include "kernel_api.h"

#define VBLANKS 5
#define TIMER_EVENTS 20
#define TIMER_TARGET 0x4000u

static volatile u32 s_vblank_calls, s_timer_calls;

static void on_vblank(void) { s_vblank_calls++; }
static void on_timer(void) { s_timer_calls++; }

int program(void)
{
    u32 i;
    EnterCriticalSection();
    u32 vb_ready = OpenEvent(RCntCNT3, EvSpINT, EvMdNOINTR, 0);
    u32 vb_call = OpenEvent(RCntCNT3, EvSpINT, EvMdINTR, on_vblank);
    u32 t_ready = OpenEvent(RCntCNT2, EvSpINT, EvMdNOINTR, 0);
    u32 t_call = OpenEvent(RCntCNT2, EvSpINT, EvMdINTR, on_timer);
    guest_out[1] = vb_ready;
    guest_out[2] = vb_call;
    guest_out[3] = t_ready;
    guest_out[4] = t_call;
    guest_out[5] = TestEvent(vb_ready);          /* disabled: 0 */
    guest_out[6] = WaitEvent(vb_ready);          /* disabled: 0 at once */
    guest_out[7] = ChangeClearRCnt(3, 1);        /* the vblank's default: 0 */
    EnableEvent(vb_ready);
    EnableEvent(vb_call);
    EnableEvent(t_ready);
    EnableEvent(t_call);
    guest_out[8] = StartRCnt(3);                 /* the vblank: 0 */
    ExitCriticalSection();

    for (i = 0; i < VBLANKS; i++)
        guest_out[9] += WaitEvent(vb_ready);
    guest_out[10] = s_vblank_calls;
    guest_out[11] = StopRCnt(3);

    guest_out[12] = SetRCnt(2, TIMER_TARGET, RCntMdINTR);
    guest_out[13] = StartRCnt(2);
    guest_out[32] = ResetRCnt(2);
    guest_out[33] = GetRCnt(2) < 0x400u;         /* counting again from 0 */
    guest_out[34] = GetRCnt(3);                  /* no such counter: 0 */
    guest_out[35] = SetRCnt(3, 0, 0);
    for (i = 0; i < TIMER_EVENTS; i++)
        guest_out[14] += WaitEvent(t_ready);
    StopRCnt(2);
    EnterCriticalSection();
    TIMER_MODE(2) = 0;
    guest_out[15] = s_timer_calls;

    /* Delivery by the program itself. */
    guest_out[16] = TestEvent(t_ready);          /* consumed by the wait: 0 */
    DeliverEvent(RCntCNT2, EvSpINT);
    guest_out[17] = TestEvent(t_ready);          /* 1 */
    guest_out[18] = s_timer_calls;               /* one more call */
    DeliverEvent(RCntCNT2, EvSpINT);
    UnDeliverEvent(RCntCNT2, EvSpINT);
    guest_out[19] = TestEvent(t_ready);          /* taken back: 0 */
    DisableEvent(t_call);
    DeliverEvent(RCntCNT2, EvSpINT);
    guest_out[20] = s_timer_calls;               /* a disabled event is not called */
    guest_out[21] = TestEvent(t_ready);          /* 1 */
    DeliverEvent(RCntCNT2, 0x0004u);
    guest_out[22] = TestEvent(t_ready);          /* another spec: 0 */

    /* Handles that name no event. */
    guest_out[23] = CloseEvent(0xF100FFFFu);     /* 1 */
    guest_out[24] = TestEvent(0xF1000050u);      /* 0 */
    guest_out[25] = EnableEvent(0xF100FFFFu);    /* 1 */
    guest_out[26] = WaitEvent(vb_call);          /* a function event never becomes ready: 0 */
    guest_out[27] = CloseEvent(vb_ready);        /* 1 */
    guest_out[28] = TestEvent(vb_ready);         /* closed: 0 */

    /* Fill the table: the closed block is reused first. */
    u32 first = OpenEvent(0xF3000001u, 1, EvMdNOINTR, 0);
    guest_out[29] = first;
    u32 opened = 1, h;
    while ((h = OpenEvent(0xF3000001u, 1, EvMdNOINTR, 0)) != 0xFFFFFFFFu && opened < 100)
        opened++;
    guest_out[30] = opened;
    guest_out[31] = h;
    return 0x600D;
}
