/* Memory cards: the calls programs make (_card_read, _card_write,
 * _card_info, _card_load, the write test, _card_status and the others,
 * InitCARD2, StartCARD2, StopCARD2) and the jobs the file device starts
 * and waits for. They run from the ROM; the driver they give their jobs
 * to is k_card.c's, in the kernel's RAM. A call takes its job only when
 * the slot has none: the console's calls do not queue. */
#include "k_card.h"

/* ---- jobs ---------------------------------------------------------------------------------------- */

u32 k_card_slot_of(u32 port) { return port == 0 ? 0 : port == 0x10 ? 1 : 2; }

static s32 wait_free(CardSlot* c)
{
    volatile CardJob* j = &c->j;
    u32 mark = 0;
    for (u32 turns = 0; c->busy; turns++) {
        u32 now = (u32)j->left << 16 | j->sector;
        if (now != mark)
            mark = now, turns = 0;
        if (turns >= CARD_WAIT_TURNS)
            return -1;
    }
    return 0;
}

u32 k_card_start(u32 slot, const CardJob* job)
{
    CardSlot* c = &k_card.slot[slot];
    if (!k_card.running || wait_free(c) < 0)
        return 0;
    u32 sr = k_critical_enter();
    c->j = *job;
    if (job->job == CJ_LOAD || job->job == CJ_FORMAT)
        c->j.buf = c->frame;
    if (job->job == CJ_FORMAT)
        k_card_format_from(c, 0);
    c->status = k_card_busy_status(c->j.cmd);
    c->busy = 1;
    k_critical_leave(sr);
    return 1;
}

s32 k_card_wait_job(u32 slot)
{
    CardSlot* c = &k_card.slot[slot];
    if (wait_free(c) < 0) {
        u32 sr = k_critical_enter();
        if (!(k_card.xfer.active && k_card.xfer.slot == slot)) {
            c->j.job = CJ_NONE;
            c->busy = 0;
        }
        k_critical_leave(sr);
        return CARD_TIMEOUT;
    }
    return c->result;
}

/* A _card_* call's job: 1 once started, 0 for a bad port, a busy slot or
 * a stopped driver. */
static u32 card_call(u32 port, u32 job, u32 cmd, u32 sector, u8* buf)
{
    u32 s = k_card_slot_of(port);
    if (s > 1 || k_card.slot[s].busy)
        return 0;
    CardJob j = {(u8)job, (u8)cmd, CN_CARD, (u8)k_card.new_ok, 0, (u16)sector, job == CJ_LOAD ? 35 : 0, 0, 0, buf};
    if (!k_card_start(s, &j))
        return 0;
    k_card.new_ok = 0;
    return 1;
}

/* _card_read(port, sector, dst), B0:4F and _card_write(port, sector, src),
 * B0:4E: raw sectors 0-0x3FF, no remapping. */
u32 k_card_read(u32 port, u32 sector, u8* dst)
{
    return sector < 0x400u && dst ? card_call(port, CJ_SECTOR, 'R', sector, dst) : 0;
}

u32 k_card_write(u32 port, u32 sector, u8* src)
{
    return sector < 0x400u && src ? card_call(port, CJ_SECTOR, 'W', sector, src) : 0;
}

/* _card_info(port), A0:AB: the card's state, from its flag byte. */
u32 k_card_info(u32 port) { return card_call(port, CJ_SECTOR, 'I', 0, 0); }

/* _card_load(port), A0:AC: the directory and the broken-sector list into
 * the kernel's cache. */
u32 k_card_load(u32 port) { return card_call(port, CJ_LOAD, 'R', 0, 0); }

/* card_write_test(port), A0:AF: a write of sector 0x3F, the copy of the
 * header frame, which clears the card's new-card flag. */
u32 k_card_write_test(u32 port)
{
    u32 s = k_card_slot_of(port);
    if (s > 1 || k_card.slot[s].busy)
        return 0;
    k_bu_format_frame(63, k_card.slot[s].frame);
    return card_call(port, CJ_SECTOR, 'W', 0x3F, k_card.slot[s].frame);
}

/* _new_card, B0:50. */
void k_new_card(void) { k_card.new_ok = 1; }

/* _card_auto(flag), A0:AD. */
void k_card_auto(u32 flag) { k_card_auto_format = flag; }

/* _card_chan, B0:58: the port of the command that ended last. */
u32 k_card_chan(void) { return k_card.chan; }

/* _card_status(slot), B0:5C and _card_wait(slot), B0:5D: slot = port / 0x10. */
u32 k_card_status(u32 slot) { return slot < 2 ? k_card.slot[slot].status : 0; }

u32 k_card_wait(u32 slot)
{
    if (slot > 1)
        return 0;
    wait_free(&k_card.slot[slot]);
    return k_card.slot[slot].status;
}

/* InitCARD2(pad_enable), B0:4A: the driver's state, the early hook and the
 * card node at the head of chain 1; pad_enable: the node reads the pads too. */
void k_init_card(u32 pad_enable)
{
    k_pad_enable = pad_enable;
    k_card.hook_on = 1;
    for (u32 s = 0; s < 2; s++)
        if (!k_card.slot[s].busy)
            k_card.slot[s].status = CS_READY;
    if (!k_card.node_in) {
        k_sys_enq_int_rp(1, &k_card_node);
        k_card.node_in = 1;
    }
}

/* StartCARD2, B0:4B and StopCARD2, B0:4C. */
void k_start_card(void)
{
    k_card.running = 1;
    k_pad_node_start();
    REG32(IO_I_MASK) |= SIO_IRQ_LINE;
}

void k_stop_card(void) { k_card.running = 0; }
