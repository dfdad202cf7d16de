/* The controller and memory-card port as a game's pad and card libraries
 * drive it, with no BIOS and interrupts polled on I_STAT line 7: select a
 * port, send each byte, wait for it to come back, read the answer, and wait
 * a while for the device's acknowledge (clearing it in the port and in
 * I_STAT); an exchange without an acknowledge before its last byte stops
 * there, the way a library gives up on a missing pad or card.
 *
 * The host writes a script into sio_script; the answers go to sio_log.
 * Script operations (lengths little-endian):
 *   0x00 port n16 bytes[n]  exchange: select, send, deselect
 *   0x01 port               select only
 *   0x02 n16 bytes[n]       send on the current select
 *   0x03                    deselect
 *   0x04 n32                spin n loop turns
 *   0x05 byte               send one byte, then read STAT three times once
 *                           its acknowledge is raised
 *   0x06 b0 b1 b2           write three bytes back to back, then read the
 *                           answer once everything has shifted
 *   0x07 byte               write one byte and end the script while it
 *                           shifts: finish_tx (published in guest_out[1])
 *                           takes it up, a0 more zero bytes after it, and
 *                           deselects
 *   0xFF                    end
 * Log records: 0x00/0x02: op, count sent (16-bit), then (answer, acked)
 * per byte; 0x05: op, answer, then bit 7 of each STAT read; 0x06: op, the
 * answer; 0x07 (from finish_tx): as 0x02. */
#include "guest.h"

#define SIO_DATA (*(volatile u8*)0x1F801040u)
#define SIO_STAT (*(volatile u16*)0x1F801044u)
#define SIO_MODE (*(volatile u16*)0x1F801048u)
#define SIO_CTRL (*(volatile u16*)0x1F80104Au)
#define SIO_BAUD (*(volatile u16*)0x1F80104Eu)
#define I_STAT (*(volatile u32*)0x1F801070u)
#define I_MASK (*(volatile u32*)0x1F801074u)

#define IRQ_SIO 0x80u
#define STAT_RX_READY 0x0002u
#define STAT_ACK 0x0080u
#define CTRL_ON 0x1003u /* TX enable, select, acknowledge interrupt enable */
#define CTRL_ACK 0x0010u
#define ACK_WAIT 400u

/* In .data: the clearing of .bss at start must not erase what the host put. */
u8 sio_script[8192] = {0xFF};
u8 sio_log[16384];
u32 sio_log_len;

static u32 s_ctrl;

static void log_byte(u32 v)
{
    if (sio_log_len < sizeof sio_log)
        sio_log[sio_log_len++] = (u8)v;
}

static void select_port(u32 port)
{
    s_ctrl = CTRL_ON | (port ? 0x2000u : 0);
    SIO_CTRL = (u16)s_ctrl;
}

static void deselect(void) { SIO_CTRL = 0; }

static int wait_ack(void)
{
    u32 t;
    for (t = 0; t < ACK_WAIT; t++)
        if (I_STAT & IRQ_SIO)
            break;
    if (!(I_STAT & IRQ_SIO))
        return 0;
    SIO_CTRL = (u16)(s_ctrl | CTRL_ACK);
    I_STAT = ~IRQ_SIO;
    return 1;
}

static u32 send(u8 b, u8* rx)
{
    SIO_DATA = b;
    while (!(SIO_STAT & STAT_RX_READY))
        ;
    *rx = SIO_DATA;
    return wait_ack();
}

static u32 rd16(const u8* p) { return p[0] | p[1] << 8; }

/* Sends n bytes; stops after the first one that is not acknowledged. */
static const u8* send_bytes(const u8* p, u32 op)
{
    u32 n = rd16(p), i, at = sio_log_len + 1;
    const u8* b = p + 2;
    log_byte(op);
    log_byte(0);
    log_byte(0);
    for (i = 0; i < n; i++) {
        u8 rx;
        u32 acked = send(b[i], &rx);
        log_byte(rx);
        log_byte(acked);
        if (!acked) {
            i++;
            break;
        }
    }
    sio_log[at] = (u8)i;
    sio_log[at + 1] = (u8)(i >> 8);
    return b + n;
}

static void stat_probe(u8 b)
{
    u8 rx;
    u32 t, s1, s2, s3;
    log_byte(0x05);
    SIO_DATA = b;
    while (!(SIO_STAT & STAT_RX_READY))
        ;
    rx = SIO_DATA;
    for (t = 0; t < ACK_WAIT && !(I_STAT & IRQ_SIO); t++)
        ;
    s1 = SIO_STAT;
    s2 = SIO_STAT;
    s3 = SIO_STAT;
    log_byte(rx);
    log_byte((s1 & STAT_ACK) != 0);
    log_byte((s2 & STAT_ACK) != 0);
    log_byte((s3 & STAT_ACK) != 0);
    SIO_CTRL = (u16)(s_ctrl | CTRL_ACK);
    I_STAT = ~IRQ_SIO;
}

static void burst(const u8* b)
{
    volatile u32 spin;
    log_byte(0x06);
    SIO_DATA = b[0];
    SIO_DATA = b[1];
    SIO_DATA = b[2];
    for (spin = 0; spin < 3000; spin++)
        ;
    log_byte(SIO_DATA);
    SIO_CTRL = (u16)(s_ctrl | CTRL_ACK);
    I_STAT = ~IRQ_SIO;
}

/* The byte 0x07 left shifting, then `more` zero bytes, logged as a send. */
void finish_tx(u32 more)
{
    u32 i, at = sio_log_len + 1, acked;
    u8 rx;
    log_byte(0x07);
    log_byte(0);
    log_byte(0);
    while (!(SIO_STAT & STAT_RX_READY))
        ;
    rx = SIO_DATA;
    acked = wait_ack();
    log_byte(rx);
    log_byte(acked);
    for (i = 0; i < more && acked; i++) {
        acked = send(0x00, &rx);
        log_byte(rx);
        log_byte(acked);
    }
    sio_log[at] = (u8)(i + 1);
    sio_log[at + 1] = (u8)((i + 1) >> 8);
    deselect();
}

int main(void)
{
    const u8* p = sio_script;
    guest_out[1] = (u32)finish_tx;
    I_MASK = 0;
    I_STAT = 0;
    SIO_MODE = 0x000D;
    SIO_BAUD = 0x0088;
    SIO_CTRL = 0x0040; /* reset */
    for (;;) {
        u32 op = *p++;
        if (op == 0x00) {
            select_port(*p++);
            p = send_bytes(p, op);
            deselect();
        } else if (op == 0x01) {
            select_port(*p++);
        } else if (op == 0x02) {
            p = send_bytes(p, op);
        } else if (op == 0x03) {
            deselect();
        } else if (op == 0x04) {
            volatile u32 spin;
            u32 n = rd16(p) | rd16(p + 2) << 16;
            for (spin = 0; spin < n; spin++)
                ;
            p += 4;
        } else if (op == 0x05) {
            stat_probe(*p++);
        } else if (op == 0x06) {
            burst(p);
            p += 3;
        } else if (op == 0x07) {
            SIO_DATA = *p;
            break;
        } else {
            break;
        }
    }
    return 0;
}
