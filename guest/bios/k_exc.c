/* The kernel's exception handling: the handler proper behind the entry in
 * kernel.S (the early card hook and a call a program put at the handler's
 * site first), the four
 * interrupt chains and the kernel's own nodes on them (system calls, vblank
 * and root counters, the default handler), the exit buffer, the
 * unresolved-exception path and the report of calls this kernel does not
 * have. */
#include "bios.h"

/* ---- exception state ---------------------------------------------------------- */
/* 0 outside exceptions; 1 while a handler runs; 2 when an exception came in
 * while a handler ran (the entry then saved into k_nested_save). */
volatile u32 k_exc_depth;
u32 k_nested_save[TCB_BYTES / 4];
static KJmpBuf k_default_exit;
static u32* k_exit_buf;
/* Enabled lines pending when each level's interrupt entry began. */
static u32 k_entry_pending[2];

/* ---- interrupt flags: ChangeClearRCnt (timers 0-2, 3 = vblank) and SetIrqAutoAck - */
static u32 k_rcnt_clear[4] = {1, 1, 1, 0};
static u32 k_irq_autoack[K_IRQ_LINES];

/* ---- interrupts nobody acknowledges ------------------------------------------------ */
/* An enabled line still pending at the end of this many interrupt entries in
 * a row would re-enter the handler for ever: it is masked, with a message. */
#define K_UNACKED_LIMIT 64u
static u32 k_unacked[K_IRQ_LINES];
u32 k_unacked_masked; /* lines masked so far */

/* ---- calls this kernel does not have ---------------------------------------------- */
u32 k_unknown_calls;  /* how many were made */
u32 k_unknown_last;   /* the last one: vector << 24 | number (numbers above 0xFFFFFF clipped) */
static u8 k_unknown_seen[(0xC0 + 0x100 + 0x180 + 3 + 7) / 8];

/* ---- chains -------------------------------------------------------------------------- */

static KNode** chain_head(u32 prio) { return (KNode**)(K_WORD(K_EXCB_SLOT) + 8u * prio); }

/* SysEnqIntRP(prio, node), C0:02: the node goes to the head of its chain. */
void k_sys_enq_int_rp(u32 prio, KNode* node)
{
    if (prio >= K_CHAINS || !node || !K_WORD(K_EXCB_SLOT))
        return;
    u32 sr = k_critical_enter();
    KNode** head = chain_head(prio);
    node->next = *head;
    *head = node;
    k_critical_leave(sr);
}

/* SysDeqIntRP(prio, node), C0:03: unlinked wherever it is in the chain. */
void k_sys_deq_int_rp(u32 prio, KNode* node)
{
    if (prio >= K_CHAINS || !node || !K_WORD(K_EXCB_SLOT))
        return;
    u32 sr = k_critical_enter();
    for (KNode** p = chain_head(prio); *p; p = &(*p)->next) {
        if (*p == node) {
            *p = node->next;
            break;
        }
    }
    k_critical_leave(sr);
}

/* ---- the save area of the exception being handled --------------------------------- */

static u32* save_area(void) { return k_exc_depth > 1 ? k_nested_save : K_CUR_TCB(); }

/* ---- the kernel's nodes ------------------------------------------------------------- */

/* System calls, chain 0: SYSCALL codes 0-3 act on the saved context; any
 * other code delivers its event. All return past the SYSCALL. */
static u32 syscall_node(void)
{
    u32* a = save_area();
    if (((a[TCB_CAUSE / 4] >> 2) & 31u) != 8u)
        return 0;
    a[TCB_EPC / 4] += 4;
    u32 sr = a[TCB_SR / 4];
    switch (a[TCB_REG(4) / 4]) {
    case 0:
        break;
    case 1: /* EnterCriticalSection: 1 if interrupts were on */
        a[TCB_REG(2) / 4] = (sr & 0x404u) == 0x404u;
        a[TCB_SR / 4] = sr & ~0x404u;
        break;
    case 2: /* ExitCriticalSection */
        a[TCB_SR / 4] = sr | 0x404u;
        break;
    case 3: /* ChangeThread's switch: the return restores the new TCB */
        if (k_exc_depth == 1)
            K_PCB()[0] = a[TCB_REG(5) / 4];
        break;
    default:
        k_deliver_event(EC_EXCEPTION, ES_SYSCALL);
        break;
    }
    k_return_from_exception();
    return 0;
}

/* Root counters 0-2 and the vblank (3), chain 1: on their line they deliver
 * the counter's event; with the ChangeClearRCnt flag set they acknowledge
 * the line and end the exception there. */
static u32 rcnt_irq(u32 t)
{
    u32 bit = t == 3 ? 1u : 1u << (4 + t);
    if (!(REG32(IO_I_STAT) & REG32(IO_I_MASK) & bit))
        return 0;
    k_deliver_event(EC_RCNT(t), ES_RCNT);
    if (k_rcnt_clear[t]) {
        REG32(IO_I_STAT) = ~bit;
        k_return_from_exception();
    }
    return 0;
}
static u32 vblank_node(void) { return rcnt_irq(3); }
static u32 rcnt0_node(void) { return rcnt_irq(0); }
static u32 rcnt1_node(void) { return rcnt_irq(1); }
static u32 rcnt2_node(void) { return rcnt_irq(2); }

/* The default handler, chain 3: an event for every pending line, which is
 * acknowledged only when SetIrqAutoAck asked for it. Lines 5 and 6 share a
 * class, as on the console. */
static const u32 k_defint_class[K_IRQ_LINES] = {
    0xF0000001u, 0xF0000002u, 0xF0000003u, 0xF0000004u, 0xF0000005u, 0xF0000006u,
    0xF0000006u, 0xF0000008u, 0xF000000Bu, 0xF0000009u, 0xF000000Au,
};
static u32 defint_node(void)
{
    u32 pending = REG32(IO_I_STAT) & REG32(IO_I_MASK);
    for (u32 i = 0; i < K_IRQ_LINES; i++) {
        if (!(pending & (1u << i)))
            continue;
        k_deliver_event(k_defint_class[i], ES_IRQ);
        if (k_irq_autoack[i])
            REG32(IO_I_STAT) = ~(1u << i);
    }
    return 0;
}

static KNode k_syscall_node = {0, 0, syscall_node, 0};
static KNode k_rcnt_nodes[4] = {
    {0, 0, rcnt0_node, 0}, {0, 0, rcnt1_node, 0}, {0, 0, rcnt2_node, 0}, {0, 0, vblank_node, 0},
};
static KNode k_defint_node = {0, 0, defint_node, 0};

/* EnqueueSyscallHandler(prio), C0:01. */
void k_enqueue_syscall_handler(u32 prio) { k_sys_enq_int_rp(prio, &k_syscall_node); }
/* EnqueueTimerAndVblankIrqs(prio), C0:00: head first vblank, timer 2, 1, 0. */
void k_enqueue_timer_and_vblank(u32 prio)
{
    for (u32 t = 0; t < 4; t++)
        k_sys_enq_int_rp(prio, &k_rcnt_nodes[t]);
}
/* InitDefInt(prio), C0:0C. */
void k_init_def_int(u32 prio) { k_sys_enq_int_rp(prio, &k_defint_node); }

void k_enqueue_default_handlers(void)
{
    k_enqueue_syscall_handler(0);
    k_enqueue_timer_and_vblank(1);
    k_init_def_int(3);
}

/* ChangeClearRCnt(t, flag), C0:0A: the old flag. */
u32 k_change_clear_rcnt(u32 t, u32 flag)
{
    if (t > 3)
        return 0;
    u32 old = k_rcnt_clear[t];
    k_rcnt_clear[t] = flag;
    return old;
}

/* SetIrqAutoAck(irq, flag), C0:0D. */
void k_set_irq_auto_ack(u32 irq, u32 flag)
{
    if (irq < K_IRQ_LINES)
        k_irq_autoack[irq] = flag;
}

/* ---- exit buffers --------------------------------------------------------------------- */

/* The default exit: ReturnFromException on the exception stack. */
void k_reset_entry_int_buffer(void)
{
    for (u32 i = 0; i < 12; i++)
        k_default_exit[i] = 0;
    k_default_exit[0] = (u32)k_return_from_exception;
    k_default_exit[1] = (u32)k_exc_stack_top - 4;
    k_exit_buf = k_default_exit;
}

/* ResetEntryInt, B0:18. */
u32* k_reset_entry_int(void)
{
    k_exit_buf = k_default_exit;
    return k_default_exit;
}

/* HookEntryInt(buf), B0:19: a program's buffer, often a setjmp one whose
 * code ends with ReturnFromException. */
void k_hook_entry_int(u32* buf)
{
    if (buf)
        k_exit_buf = buf;
}

/* ---- the handler ------------------------------------------------------------------------ */

/* SystemErrorUnresolvedException, A0:40: the default end of an exception
 * that is neither an interrupt nor a system call. */
void k_unresolved_exception(void)
{
    u32* a = save_area();
    k_printf("kernel: unresolved exception %u (CAUSE 0x%08X) at 0x%08X\n", (a[TCB_CAUSE / 4] >> 2) & 31u,
             a[TCB_CAUSE / 4], a[TCB_EPC / 4]);
    k_halt();
}

/* SystemError(type, code), A0:A1. */
void k_system_error(u32 type, u32 code)
{
    k_printf("kernel: system error %c 0x%X\n", (int)(type & 0xFFu), code);
    k_halt();
}

void k_exception_main(u32* area)
{
    u32 depth = k_exc_depth;
    if (depth > 2) {
        k_printf("kernel: exceptions nested %u deep\n", depth);
        k_halt();
    }
    u32 card_byte = k_card_early_hook();
    k_site_exception_call();
    u32 exc = (area[TCB_CAUSE / 4] >> 2) & 31u;
    k_entry_pending[depth - 1] = exc == 0 ? REG32(IO_I_STAT) & REG32(IO_I_MASK) & 0x7FFu : 0;
    /* A card byte is a sector's 140th part: an interrupt that was only
     * that returns at once, or the chains' walk at every byte would take
     * the frame from the program. */
    if (card_byte && exc == 0 && !k_entry_pending[depth - 1])
        k_return_from_exception();
    if (exc != 0 && exc != 8) {
        /* A program may have put its own function in the A0 table's slot;
         * when it returns, the (possibly edited) thread state resumes. */
        k_deliver_event(EC_EXCEPTION, ES_UNRESOLVED);
        ((void (*)(void))K_WORD(K_A0_TABLE + 0x40 * 4))();
        k_return_from_exception();
    }
    for (u32 prio = 0; prio < K_CHAINS; prio++) {
        KNode* n = *chain_head(prio);
        while (n) {
            KNode* next = n->next;
            u32 r = n->func1 ? n->func1() : 0;
            if (r && n->func2)
                n->func2(r);
            n = next;
        }
    }
    if (depth > 1)
        k_return_from_exception();
    k_longjmp(k_exit_buf, 1);
}

/* Called by ReturnFromException: leaves one level and names the save area
 * to restore. Lines that stayed pending through the whole exception count
 * towards the mask. */
u32* k_exception_leave(void)
{
    u32 depth = k_exc_depth;
    if (depth == 0)
        return K_CUR_TCB();
    u32 pending = k_entry_pending[depth - 1];
    if (pending) {
        u32 still = REG32(IO_I_STAT) & REG32(IO_I_MASK) & pending;
        for (u32 i = 0; i < K_IRQ_LINES; i++) {
            u32 bit = 1u << i;
            if (!(still & bit)) {
                k_unacked[i] = 0;
                continue;
            }
            if (++k_unacked[i] < K_UNACKED_LIMIT)
                continue;
            REG32(IO_I_MASK) &= ~bit;
            k_unacked[i] = 0;
            if (!(k_unacked_masked & bit))
                k_printf("kernel: interrupt %u is never acknowledged: masked\n", i);
            k_unacked_masked |= bit;
        }
    }
    k_exc_depth = depth - 1;
    return depth > 1 ? k_nested_save : K_CUR_TCB();
}

/* ---- threads inside an exception ------------------------------------------------------ */

/* ChangeThread from a handler: the new TCB becomes current and the
 * exception's return resumes it. A handle without an in-use TCB changes
 * nothing. */
u32 k_change_thread_in_exception(u32 handle)
{
    u32 i = handle & 0xFFFFu, table = K_WORD(K_TCB_SLOT);
    if (table && i < K_WORD(K_TCB_SLOT + 4) / TCB_BYTES) {
        u32 t = table + i * TCB_BYTES;
        if (K_WORD(t + TCB_STATUS) == TCB_IN_USE)
            K_PCB()[0] = t;
    }
    return 1;
}

/* ---- calls this kernel does not have ---------------------------------------------------- */

u32 k_unknown_call(u32 vector, u32 fn)
{
    u32 bit;
    if (vector == 0xA0)
        bit = fn < 0xC0 ? fn : 0x340;
    else if (vector == 0xB0)
        bit = fn < 0x100 ? 0xC0 + fn : 0x341;
    else
        bit = fn < 0x180 ? 0x1C0 + fn : 0x342;
    k_unknown_calls++;
    k_unknown_last = vector << 24 | (fn < 0x1000000u ? fn : 0xFFFFFFu);
    if (!(k_unknown_seen[bit / 8] & (1u << (bit % 8)))) {
        k_unknown_seen[bit / 8] |= (u8)(1u << (bit % 8));
        k_printf("kernel: unknown call %X:%02X\n", vector, fn);
    }
    return 0;
}
