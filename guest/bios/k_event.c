/* Events, threads, root counters and the kernel's configuration: the
 * control blocks in the kernel heap at 0xE000, found through the table of
 * tables (0x100-0x157) as programs and the runtime find them. */
#include "bios.h"

/* ---- configuration: GetConf reads this record, programs may write it ------------ */
u32 k_conf[3] = {K_DEFAULT_TCBS, K_DEFAULT_EVCBS, K_DEFAULT_SP};

/* ---- heaps ---------------------------------------------------------------------------- */
/* A heap is a run of blocks, each a header word (payload bytes, a multiple
 * of 4, bit 0 set when free) and its payload. Free neighbours merge when an
 * allocation walks over them. */
typedef struct KHeap {
    u32* start;
    u32* end;
} KHeap;
static KHeap k_kernel_heap;
static KHeap k_user_heap;

static void heap_init(KHeap* h, u32 addr, u32 size)
{
    u32 a = (addr + 3u) & ~3u;
    size = a - addr < size ? (size - (a - addr)) & ~3u : 0;
    h->start = h->end = 0;
    if (size < 8)
        return;
    h->start = (u32*)a;
    h->end = (u32*)(a + size);
    h->start[0] = (size - 4) | 1u;
}

static void* heap_alloc(KHeap* h, u32 n)
{
    if (!h->start || n > 0x7FFFFFF0u)
        return 0;
    n = n ? (n + 3u) & ~3u : 4u;
    for (u32* b = h->start; b < h->end; b += 1 + (*b >> 2)) {
        if (!(*b & 1u))
            continue;
        for (;;) {
            u32* next = b + 1 + (*b >> 2);
            if (next >= h->end || !(*next & 1u))
                break;
            *b = ((*b & ~3u) + 4 + (*next & ~3u)) | 1u;
        }
        u32 size = *b & ~3u;
        if (size < n)
            continue;
        if (size - n >= 8) {
            b[1 + n / 4] = (size - n - 4) | 1u;
            size = n;
        }
        *b = size;
        return b + 1;
    }
    return 0;
}

static u32 heap_block_size(const void* p) { return ((const u32*)p)[-1] & ~3u; }

static void heap_free(void* p)
{
    if (p)
        ((u32*)p)[-1] |= 1u;
}

/* InitHeap(addr, size), A0:39: forgets every block. */
void k_init_heap(u32 addr, u32 size) { heap_init(&k_user_heap, addr, size); }
/* malloc(n), A0:33. */
void* k_malloc(u32 n) { return heap_alloc(&k_user_heap, n); }
/* free(p), A0:34. */
void k_free(void* p) { heap_free(p); }
/* calloc(a, b), A0:37. */
void* k_calloc(u32 a, u32 b)
{
    if (b && a > 0x7FFFFFF0u / b)
        return 0;
    void* p = k_malloc(a * b);
    if (p)
        k_memset(p, 0, (int)(a * b));
    return p;
}
/* realloc(p, n), A0:38: copies what both blocks hold. */
void* k_realloc(void* p, u32 n)
{
    if (!p)
        return k_malloc(n);
    if (!n) {
        k_free(p);
        return 0;
    }
    void* q = k_malloc(n);
    if (q) {
        u32 old = heap_block_size(p);
        k_memcpy(q, p, (int)(old < n ? old : n));
        k_free(p);
    }
    return q;
}
/* alloc_kernel_memory(n), B0:00 and free_kernel_memory(p), B0:01. */
void* k_alloc_kernel_memory(u32 n) { return heap_alloc(&k_kernel_heap, n); }
void k_free_kernel_memory(void* p) { heap_free(p); }

/* SysInitMemory(addr, size), C0:08. */
void k_sys_init_memory(u32 addr, u32 size) { heap_init(&k_kernel_heap, addr, size); }

/* ---- control-block tables -------------------------------------------------------- */

static u32* slot_block(u32 slot, u32 index, u32 bytes)
{
    u32 base = K_WORD(slot);
    if (!base || index >= K_WORD(slot + 4) / bytes)
        return 0;
    return (u32*)(base + index * bytes);
}

static u32* evcb_of(u32 handle) { return slot_block(K_EVCB_SLOT, handle & 0xFFFFu, EVCB_BYTES); }
static u32* tcb_of(u32 handle) { return slot_block(K_TCB_SLOT, handle & 0xFFFFu, TCB_BYTES); }
static u32 evcb_count(void) { return K_WORD(K_EVCB_SLOT) ? K_WORD(K_EVCB_SLOT + 4) / EVCB_BYTES : 0; }

/* Allocates the exception, process, thread and event blocks and fills the
 * table of tables; the running thread keeps its state in the new first TCB.
 * 0 (nothing changed) when the counts do not fit the kernel heap. */
u32 k_set_conf_tables(u32 evcbs, u32 tcbs, u32 stacktop)
{
    u32 need = (8 + 32) + (8 + 4) + (8 + tcbs * TCB_BYTES) + (8 + evcbs * EVCB_BYTES);
    if (tcbs == 0 || evcbs == 0 || tcbs > K_HEAP_SIZE / TCB_BYTES || evcbs > K_HEAP_SIZE / EVCB_BYTES ||
        need > K_HEAP_SIZE)
        return 0;
    u32 running[TCB_BYTES / 4];
    u32* cur = K_WORD(K_PCB_SLOT) ? K_CUR_TCB() : 0;
    if (cur)
        k_memcpy(running, cur, TCB_BYTES);

    u32 sr = k_critical_enter();
    k_sys_init_memory(K_HEAP_BASE, K_HEAP_SIZE);
    u32* excb = k_alloc_kernel_memory(K_CHAINS * 8);
    u32* pcb = k_alloc_kernel_memory(4);
    u32* tcb = k_alloc_kernel_memory(tcbs * TCB_BYTES);
    u32* evcb = k_alloc_kernel_memory(evcbs * EVCB_BYTES);
    k_memset(excb, 0, K_CHAINS * 8);
    k_memset(tcb, 0, (int)(tcbs * TCB_BYTES));
    k_memset(evcb, 0, (int)(evcbs * EVCB_BYTES));
    for (u32 i = 0; i < tcbs; i++)
        tcb[i * (TCB_BYTES / 4)] = TCB_FREE;
    if (cur)
        k_memcpy(tcb, running, TCB_BYTES);
    tcb[0] = TCB_IN_USE;
    pcb[0] = (u32)tcb;
    K_WORD(K_EXCB_SLOT) = (u32)excb;
    K_WORD(K_EXCB_SLOT + 4) = K_CHAINS * 8;
    K_WORD(K_PCB_SLOT) = (u32)pcb;
    K_WORD(K_PCB_SLOT + 4) = 4;
    K_WORD(K_TCB_SLOT) = (u32)tcb;
    K_WORD(K_TCB_SLOT + 4) = tcbs * TCB_BYTES;
    K_WORD(K_EVCB_SLOT) = (u32)evcb;
    K_WORD(K_EVCB_SLOT + 4) = evcbs * EVCB_BYTES;
    k_conf[0] = tcbs;
    k_conf[1] = evcbs;
    k_conf[2] = stacktop;
    k_enqueue_default_handlers();
    k_cd_reinstall();
    k_critical_leave(sr);
    return 1;
}

/* SetConf(evcbs, tcbs, stacktop), A0:9C: every event, chain node and thread
 * but the running one is forgotten. */
void k_set_conf(u32 evcbs, u32 tcbs, u32 stacktop) { k_set_conf_tables(evcbs, tcbs, stacktop); }

/* ---- events ------------------------------------------------------------------------- */

void k_event_call(u32 func, u32 cls, u32 spec); /* kernel.S: calls func(cls, spec) */

/* DeliverEvent(class, spec), B0:07: every enabled event of the pair fires;
 * a function event calls its function, the others become ready. */
void k_deliver_event(u32 cls, u32 spec)
{
    u32 n = evcb_count();
    u32* e = (u32*)K_WORD(K_EVCB_SLOT);
    for (u32 i = 0; i < n; i++, e += EVCB_BYTES / 4) {
        if (e[EV_STATUS] != EV_ENABLED || e[EV_CLASS] != cls || e[EV_SPEC] != spec)
            continue;
        if (e[EV_MODE] == EV_MODE_CALL) {
            if (e[EV_FUNC])
                k_event_call(e[EV_FUNC], cls, spec);
        } else if (e[EV_MODE] == EV_MODE_READY) {
            e[EV_STATUS] = EV_READY;
        }
    }
}

/* UnDeliverEvent(class, spec), B0:20. */
void k_undeliver_event(u32 cls, u32 spec)
{
    u32 n = evcb_count();
    u32* e = (u32*)K_WORD(K_EVCB_SLOT);
    for (u32 i = 0; i < n; i++, e += EVCB_BYTES / 4)
        if (e[EV_CLASS] == cls && e[EV_SPEC] == spec && e[EV_MODE] == EV_MODE_READY && e[EV_STATUS] == EV_READY)
            e[EV_STATUS] = EV_ENABLED;
}

/* get_free_EvCB_slot, C0:04. */
u32 k_free_evcb_slot(void)
{
    u32 n = evcb_count();
    u32* e = (u32*)K_WORD(K_EVCB_SLOT);
    for (u32 i = 0; i < n; i++, e += EVCB_BYTES / 4)
        if (e[EV_STATUS] == EV_FREE)
            return i;
    return 0xFFFFFFFFu;
}

/* OpenEvent(class, spec, mode, func), B0:08: a new event is disabled. */
u32 k_open_event(u32 cls, u32 spec, u32 mode, u32 func)
{
    u32 i = k_free_evcb_slot();
    u32* e = i == 0xFFFFFFFFu ? 0 : evcb_of(i);
    if (!e)
        return 0xFFFFFFFFu;
    e[EV_CLASS] = cls;
    e[EV_SPEC] = spec;
    e[EV_MODE] = mode;
    e[EV_FUNC] = func;
    e[EV_STATUS] = EV_DISABLED;
    return EVENT_HANDLE | i;
}

/* CloseEvent(h), B0:09: 1, also for a handle without an event. */
u32 k_close_event(u32 h)
{
    u32* e = evcb_of(h);
    if (e)
        e[EV_STATUS] = EV_FREE;
    return 1;
}

/* WaitEvent(h), B0:0A: waits until the event is ready and makes it enabled
 * again: 1. An event that cannot become ready - free, disabled, or one that
 * calls a function - gives 0 at once. */
u32 k_wait_event(u32 h)
{
    volatile u32* e = evcb_of(h);
    if (!e || e[EV_MODE] == EV_MODE_CALL)
        return 0;
    for (;;) {
        u32 s = e[EV_STATUS];
        if (s == EV_READY) {
            e[EV_STATUS] = EV_ENABLED;
            return 1;
        }
        if (s != EV_ENABLED)
            return 0;
    }
}

/* TestEvent(h), B0:0B. */
u32 k_test_event(u32 h)
{
    u32* e = evcb_of(h);
    if (!e || e[EV_STATUS] != EV_READY)
        return 0;
    e[EV_STATUS] = EV_ENABLED;
    return 1;
}

/* EnableEvent(h), B0:0C and DisableEvent(h), B0:0D: a free block stays free. */
u32 k_enable_event(u32 h)
{
    u32* e = evcb_of(h);
    if (e && e[EV_STATUS] != EV_FREE)
        e[EV_STATUS] = EV_ENABLED;
    return 1;
}

u32 k_disable_event(u32 h)
{
    u32* e = evcb_of(h);
    if (e && e[EV_STATUS] != EV_FREE)
        e[EV_STATUS] = EV_DISABLED;
    return 1;
}

/* ---- threads -------------------------------------------------------------------------- */

/* get_free_TCB_slot, C0:05. */
u32 k_free_tcb_slot(void)
{
    for (u32 i = 0;; i++) {
        u32* t = tcb_of(i);
        if (!t)
            return 0xFFFFFFFFu;
        if (t[TCB_STATUS / 4] == TCB_FREE)
            return i;
    }
}

/* OpenThread(pc, sp, gp), B0:0E: every other register, SR included, is what
 * the block held (zero since it was allocated). */
u32 k_open_thread(u32 pc, u32 sp, u32 gp)
{
    u32 i = k_free_tcb_slot();
    u32* t = i == 0xFFFFFFFFu ? 0 : tcb_of(i);
    if (!t)
        return 0xFFFFFFFFu;
    t[TCB_STATUS / 4] = TCB_IN_USE;
    t[TCB_MODE / 4] = 0x1000u;
    t[TCB_EPC / 4] = pc;
    t[TCB_REG(28) / 4] = gp;
    t[TCB_REG(29) / 4] = sp;
    t[TCB_REG(30) / 4] = sp;
    return THREAD_HANDLE | i;
}

/* CloseThread(h), B0:0F: 1. Closing the running thread is allowed; the
 * program must switch away from it. */
u32 k_close_thread(u32 h)
{
    u32* t = tcb_of(h);
    if (t)
        t[TCB_STATUS / 4] = TCB_FREE;
    return 1;
}

/* ---- root counters: timers 0-2 and the vblank (3) ---------------------------------- */

/* SetRCnt / init_timer(t, target, flags), B0:02. */
u32 k_init_timer(u32 t, u32 target, u32 flags)
{
    if (t > 2)
        return 0;
    u32 mode = (flags & 0x10u) ? 0x49u : 0x48u;
    if (!(flags & 1u))
        mode |= 0x100u;
    if (flags & 0x1000u)
        mode |= 0x10u;
    REG32(IO_TIMER(t, 4)) = 0;
    REG32(IO_TIMER(t, 8)) = target & 0xFFFFu;
    REG32(IO_TIMER(t, 4)) = mode;
    return 1;
}

/* GetRCnt / get_timer(t), B0:03. */
u32 k_get_timer(u32 t) { return t > 2 ? 0 : REG32(IO_TIMER(t, 0)) & 0xFFFFu; }

static u32 rcnt_line(u32 t) { return t == 3 ? 1u : t < 3 ? 1u << (4 + t) : 0; }

/* StartRCnt / enable_timer_irq(t), B0:04: 1 for timers 0-2, 0 for the vblank. */
u32 k_enable_timer_irq(u32 t)
{
    if (t > 3)
        return 0;
    REG32(IO_I_MASK) |= rcnt_line(t);
    return t < 3;
}

/* StopRCnt / disable_timer_irq(t), B0:05. */
u32 k_disable_timer_irq(u32 t)
{
    if (t <= 3)
        REG32(IO_I_MASK) &= ~rcnt_line(t);
    return 1;
}

/* ResetRCnt / restart_timer(t), B0:06. */
u32 k_restart_timer(u32 t)
{
    if (t > 2)
        return 0;
    REG32(IO_TIMER(t, 0)) = 0;
    return 1;
}

/* ---- system information ------------------------------------------------------------------ */

/* SetMem(mb), A0:9F: 2 or 8 MiB. */
void k_set_mem(u32 mb)
{
    if (mb != 2 && mb != 8)
        return;
    REG32(IO_RAM_SIZE) = (REG32(IO_RAM_SIZE) & ~0x300u) | (mb == 2 ? 0x300u : 0);
    K_WORD(K_RAM_MB) = mb;
}

static const char k_version[] = "Kestravin open BIOS";
static const u16 k_sysinfo_halves[9] = {0, 0x400, 0, 0x200, 0, 0, 1, 1, 1};

/* GetSystemInfo(i), A0:B4. */
u32 k_get_system_info(u32 i)
{
    switch (i) {
    case 0: return 0x20240101u;
    case 1: return 3;
    case 2: return (u32)k_version;
    case 5: return K_WORD(K_RAM_MB) << 10;
    default: return i >= 6 && i <= 0xE ? k_sysinfo_halves[i - 6] : 0;
    }
}
