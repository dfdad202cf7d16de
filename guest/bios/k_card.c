/* Memory cards: the card driver. A card command moves one 128-byte sector,
 * and the pad/card node starts at most one at every vblank - the slot whose
 * turn it is, or the other when that one has nothing to do, so that two
 * busy slots alternate. Only the command's first byte is sent from the
 * vblank: the card's acknowledge of each byte raises the SIO interrupt, and
 * the early card hook at the exception's entry (or, once a program removed
 * it, the card node at the head of chain 1) takes the answer and sends the
 * next byte, so the program runs on while a sector moves; an interrupt that
 * was only a card byte returns from the hook at once. A byte the card
 * never acknowledges ends the command at the next vblank as a timeout.
 *
 * The card's flag byte, the second answer of every command, is read
 * first: bit 3 (a new card, until a write clears it) fails the command
 * unless _new_card came just before it, and bit 2 reports that the last
 * write failed - a write's own end status is not its result, which comes
 * with the command after it. Each command ends with an F0000011 event; the
 * _card_* calls add an F4000001 one at their end.
 *
 * A job is the run of sectors one call makes: a single sector, the
 * directory's load (k_bu.c keeps it), a format, a file's sectors. Jobs of
 * the two slots run side by side; the file device waits for its own. */
#include "k_card.h"

/* Size before speed: these paths move a sector a frame. */
#pragma GCC optimize("Os")

/* ---- state (k_card.h) ---------------------------------------------------------------- */
KCardDriver k_card;
u32 k_card_auto_format; /* _card_auto */

static const u16 k_card_hw_spec[] = {ES_CARD_DONE, ES_CARD_TIMEOUT, ES_CARD_NEW, ES_CARD_WRITE_ERROR, ES_CARD_ERROR,
                                     ES_CARD_DONE};
static const u16 k_card_spec[] = {ES_CARD_DONE, ES_CARD_TIMEOUT, ES_CARD_NEW, ES_CARD_ERROR, ES_CARD_ERROR,
                                  ES_CARD_NEW};

/* ---- the job ------------------------------------------------------------------------------- */

u8 k_card_busy_status(u32 cmd) { return cmd == 'R' ? CS_READ : cmd == 'W' ? CS_WRITE : CS_INFO; }

/* The job's end: the slot's status, and its event. */
void k_card_job_end(u32 s, s32 r)
{
    CardSlot* c = &k_card.slot[s];
    c->status = r == CARD_OK ? CS_READY : r == CARD_TIMEOUT ? CS_TIMEOUT : CS_ERROR;
    c->result = (s8)r;
    c->j.job = CJ_NONE;
    c->busy = 0;
    if (c->j.notify == CN_CARD)
        k_deliver_event(EC_CARD, k_card_spec[r]);
    else if (c->j.notify == CN_FD)
        k_deliver_event(c->j.fd, r == CARD_OK ? ES_CARD_DONE : ES_CARD_ERROR);
}

/* A format writes block 0's 64 frames. */
void k_card_format_from(CardSlot* c, u32 frame)
{
    c->j.job = CJ_FORMAT;
    c->j.cmd = 'W';
    c->j.sector = (u16)frame;
    c->j.left = (u16)(63 - frame);
    c->j.buf = c->frame;
    k_bu_format_frame(frame, c->frame);
}

/* A sector's end: the job takes it and sets up its next sector, or ends. */
static NOINLINE void sector_done(u32 s, s32 r)
{
    CardSlot* c = &k_card.slot[s];
    CardJob* j = &c->j;
    if (r == CARD_TIMEOUT || r == CARD_NEW)
        k_bu_forget(s); /* the directory is no longer this card's */
    if (r == CARD_OK && (j->job == CJ_LOAD || j->job == CJ_FORMAT))
        r = k_bu_take(s, j->sector, c->frame); /* a format's frames are the empty directory's */
    if (r == CARD_BAD_ID && k_card_auto_format) {
        k_bu_forget(s);
        k_card_format_from(c, 0);
        return;
    }
    if (r != CARD_OK || !j->left) {
        k_card_job_end(s, r);
        return;
    }
    j->left--;
    j->sector++;
    if (j->job == CJ_FORMAT) {
        k_bu_format_frame(j->sector, c->frame);
    } else if (j->job == CJ_FILE) {
        j->unit++;
        j->buf += 128;
        j->sector = (u16)k_bu_sector(s, j->first, j->unit);
        if (!j->sector)
            k_card_job_end(s, CARD_ERROR);
    }
}

/* ---- the bytes of a command ------------------------------------------------------------------- */

static K_PAD_CODE void xfer_end(s32 r)
{
    u32 s = k_card.xfer.slot;
    SIO_CTRL = 0;
    k_card.xfer.active = 0;
    k_card.chan = s << 4;
    k_deliver_event(EC_CARD_HW, k_card_hw_spec[r]);
    sector_done(s, r);
}

/* The byte sent at index i. */
static K_PAD_CODE u8 tx_byte(u32 i)
{
    if (i == 0)
        return 0x81;
    if (i == 1)
        return k_card.xfer.cmd == 'I' ? 'R' : k_card.xfer.cmd;
    if (k_card.xfer.cmd == 'I')
        return 0;
    if (i == 4 || i == 5)
        return (u8)(k_card.slot[k_card.xfer.slot].j.sector >> (i == 4 ? 8 : 0));
    if (k_card.xfer.cmd == 'W' && i >= 6 && i < 134)
        return k_card.xfer.buf[i - 6];
    return k_card.xfer.cmd == 'W' && i == 134 ? k_card.xfer.sum : 0;
}

/* The answer to byte i: CARD_OK to go on, else how the command ends. */
static K_PAD_CODE s32 rx_check(u32 i, u8 rx)
{
    u16 sector = k_card.slot[k_card.xfer.slot].j.sector;
    if (i == 1) {
        if ((rx & FLAG_NEW) && !k_card.xfer.allow_new)
            return CARD_NEW;
        return rx & FLAG_WRITE_ERROR ? CARD_WRITE_ERROR : CARD_OK;
    }
    u32 want = 0x100;
    if (i == 2)
        want = 0x5A;
    else if (i == 3)
        want = 0x5D;
    else if (k_card.xfer.cmd == 'R') {
        if (i >= 10 && i < 138) {
            k_card.xfer.buf[i - 10] = rx;
            k_card.xfer.sum ^= rx;
        }
        want = i == 6     ? 0x5C
               : i == 7   ? 0x5D
               : i == 8   ? sector >> 8
               : i == 9   ? sector & 0xFFu
               : i == 138 ? k_card.xfer.sum
               : i == 139 ? 'G'
                          : 0x100;
    } else if (k_card.xfer.cmd == 'W') {
        want = i == 135 ? 0x5C : i == 136 ? 0x5D : 0x100;
    }
    return want == 0x100 || want == rx ? CARD_OK : CARD_ERROR;
}

/* The card acknowledged the byte before: its answer, then the next byte -
 * the last one, which the card does not acknowledge, waited for here. */
static K_PAD_CODE void card_step(void)
{
    u8 rx = SIO_DATA;
    u32 ctrl = SIO_CTRL_ON | (k_card.xfer.slot ? SIO_CTRL_PORT2 : 0);
    SIO_CTRL = (u16)(ctrl | SIO_CTRL_ACK);
    REG32(IO_I_STAT) = ~SIO_IRQ_LINE;
    s32 r = rx_check(k_card.xfer.sent - 1u, rx);
    if (r != CARD_OK || k_card.xfer.sent > k_card.xfer.last) {
        xfer_end(r);
        return;
    }
    k_site_card_delay_call();
    SIO_DATA = tx_byte(k_card.xfer.sent++);
    if (k_card.xfer.sent <= k_card.xfer.last || k_card.xfer.cmd == 'I')
        return;
    u32 polls = 0;
    while (!(SIO_STAT & SIO_STAT_RX_READY))
        if (++polls >= CARD_RX_POLLS) {
            xfer_end(CARD_TIMEOUT);
            return;
        }
    xfer_end(rx_check(k_card.xfer.last, SIO_DATA));
}

/* A command starts: the probe byte goes out. */
static K_PAD_CODE void xfer_start(u32 s)
{
    CardJob* j = &k_card.slot[s].j;
    k_card.xfer.active = 1;
    k_card.xfer.slot = (u8)s;
    k_card.xfer.cmd = j->cmd;
    k_card.xfer.buf = j->buf;
    k_card.xfer.allow_new = j->allow_new;
    k_card.xfer.sum = (u8)(j->sector >> 8 ^ j->sector);
    if (j->cmd == 'W')
        for (u32 i = 0; i < 128; i++)
            k_card.xfer.sum ^= j->buf[i];
    k_card.xfer.last = j->cmd == 'R' ? READ_BYTES - 1 : j->cmd == 'W' ? WRITE_BYTES - 1
                : k_site_state(K_SITE_CARD_INFO_BYTE) == K_SITE_REMOVED ? 1 : 2;
    k_card.slot[s].status = k_card_busy_status(j->cmd);
    k_sio_drain();
    SIO_CTRL = (u16)(SIO_CTRL_ON | (s ? SIO_CTRL_PORT2 : 0));
    SIO_DATA = 0x81;
    k_card.xfer.sent = k_card.xfer.seen = 1;
}

/* ---- the vblank and the interrupt --------------------------------------------------------------- */

/* At the vblank, before the pads: a command that made no progress since
 * the last vblank has timed out. 0 while one still runs (the bus is the
 * card's). */
K_PAD_CODE u32 k_card_vblank_check(void)
{
    if (!k_card.xfer.active)
        return 1;
    if (k_card.xfer.sent != k_card.xfer.seen) {
        k_card.xfer.seen = k_card.xfer.sent;
        return 0;
    }
    xfer_end(CARD_TIMEOUT);
    return 1;
}

/* After the pads: this frame's command. */
K_PAD_CODE void k_card_vblank_start(void)
{
    if (!k_card.running || k_card.xfer.active)
        return;
    for (u32 k = 0; k < 2; k++) {
        u32 s = k_card.turn ^ k;
        if (k_card.slot[s].busy && k_card.slot[s].j.job != CJ_NONE) {
            k_card.turn = s ^ 1;
            xfer_start(s);
            return;
        }
    }
}

static K_PAD_CODE int card_irq(void)
{
    return k_card.xfer.active && (REG32(IO_I_STAT) & REG32(IO_I_MASK) & SIO_IRQ_LINE);
}

/* The early card hook, at the exception's entry (the call at H+70, unless
 * a program removed it), with a program's wait at E+28 first: 1 when it
 * took a card byte. */
u32 k_card_early_hook(void)
{
    if (!k_card.hook_on || !card_irq() || k_site_state(K_SITE_CARD_HOOK_CALL) == K_SITE_REMOVED)
        return 0;
    k_site_card_hook_jump();
    card_step();
    return 1;
}

/* The card node of chain 1, for the byte the early hook did not take. */
static u32 card_node_fn(void)
{
    if (card_irq())
        card_step();
    return 0;
}
KNode k_card_node = {0, 0, card_node_fn, 0};

