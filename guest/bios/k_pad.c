/* Pads: the pad/card node in chain 2 reads both controller ports at every
 * vblank through the SIO0 registers into the buffers InitPAD2 names, starts
 * the frame's card command (k_card.c) after them, and acknowledges the
 * vblank when ChangeClearPAD asks it to. A card command still on the bus
 * at a vblank keeps it: the pads are read at the next. A port whose pad
 * does not answer - no acknowledge of a byte within the waits below, an ID
 * that names no pad, a reply cut short - reads status 0xFF. Two of the
 * node's steps are patch sites programs may remove (k_sites.S): the failed
 * read's status and the acknowledge; the node looks at both before it takes
 * them. ChangeClearPAD and the pad enable flag's functions lie at their
 * sites, PAD_init2's stack words are written in kernel.S; this code fills
 * the pad/card block between its sites. */
#include "bios.h"

/* ---- timing ---------------------------------------------------------------------- */
/* A byte takes about 1100 cycles to shift; its acknowledge follows within
 * a few hundred. Waits give up well after that. */
#define SIO_RX_POLLS 2000u
#define SIO_ACK_POLLS 400u
#define PAD_BYTES 0x22u

/* ---- state ------------------------------------------------------------------------ */
static u8* pad_buf[2];
u32 k_pad_enable;              /* the node reads the pads (InitPAD2, P+884 / P+894) */
u32 k_pad_clear_irq = 1;       /* the node acknowledges the vblank (ChangeClearPAD) */
static u32 pad_started;
static u8 pad_hidden[2][PAD_BYTES]; /* PAD_init2's buffers */
static u32 pad_dest;           /* where PAD_dr's word goes */

/* One byte exchanged: the answer, or -1 when the pad did not acknowledge it
 * (a last byte is never acknowledged: last set). */
static K_PAD_CODE s32 exchange(u32 ctrl, u8 b, int last)
{
    SIO_DATA = b;
    u32 polls = 0;
    while (!(SIO_STAT & SIO_STAT_RX_READY))
        if (++polls >= SIO_RX_POLLS)
            return -1;
    u8 rx = SIO_DATA;
    if (last)
        return rx;
    for (polls = 0; !(REG32(IO_I_STAT) & SIO_IRQ_LINE); polls++)
        if (polls >= SIO_ACK_POLLS)
            return -1;
    SIO_CTRL = (u16)(ctrl | SIO_CTRL_ACK);
    REG32(IO_I_STAT) = ~SIO_IRQ_LINE;
    return rx;
}

/* Reads the pad of a port into dst (PAD_BYTES, zeroed): status 0, its ID
 * and its data; 0 when it did not answer. An ID's high nibble is the kind
 * of pad (1 to 0xE; 0xF is a pad in its configuration mode, whose reply
 * holds no buttons), its low nibble the halfwords that follow (0 for 16). */
static K_PAD_CODE int read_pad(u32 port, u8* dst)
{
    u32 ctrl = SIO_CTRL_ON | (port ? SIO_CTRL_PORT2 : 0);
    k_sio_drain();
    SIO_CTRL = (u16)ctrl;
    s32 id = -1;
    if (exchange(ctrl, 0x01, 0) >= 0)
        id = exchange(ctrl, 0x42, 0);
    int ok = id >= 0 && id >> 4 != 0 && id >> 4 != 0xF && exchange(ctrl, 0x00, 0) == 0x5A;
    if (ok) {
        u32 n = 2u * ((u32)id & 0x0Fu);
        if (n == 0)
            n = 32;
        if (n > PAD_BYTES - 2)
            n = PAD_BYTES - 2;
        dst[1] = (u8)id;
        for (u32 i = 0; i < n && ok; i++) {
            s32 v = exchange(ctrl, 0x00, i + 1 == n);
            ok = v >= 0;
            dst[2 + i] = (u8)v;
        }
    }
    SIO_CTRL = 0;
    return ok;
}

static K_PAD_CODE u32 buttons_of(const u8* b)
{
    return b[0] == 0 && (b[1] == 0x41 || b[1] == 0x23) ? (u32)b[2] << 8 | b[3] : 0xFFFFu;
}

static K_PAD_CODE u32 pad_word(void) { return buttons_of(pad_hidden[0]) | buttons_of(pad_hidden[1]) << 16; }

/* PAD_dr, B0:16: pad 1's buttons in the low half, pad 2's in the high,
 * each byte-swapped, and the same word at PAD_init2's destination - at
 * address 0 when it gave none. */
K_PAD_CODE u32 k_pad_dr(void)
{
    u32 v = pad_word();
    K_WORD(pad_dest) = v;
    return v;
}

/* A failed read leaves the buffer as it was but for its status, unless a
 * program removed that step; the vblank is acknowledged unless
 * ChangeClearPAD(0) or a program removed the acknowledge. */
static K_PAD_CODE u32 pad_node_fn(void)
{
    if (!(REG32(IO_I_STAT) & REG32(IO_I_MASK) & 1u))
        return 0;
    u32 bus_free = k_card_vblank_check();
    if (k_pad_enable && bus_free) {
        s32 mark_failed = -1;
        for (u32 port = 0; port < 2; port++) {
            u8 reply[PAD_BYTES];
            k_memset(reply, 0, PAD_BYTES);
            int ok = read_pad(port, reply);
            u8* b = pad_buf[port];
            if (!b)
                continue;
            if (ok) {
                k_memcpy(b, reply, PAD_BYTES);
                continue;
            }
            if (mark_failed < 0)
                mark_failed = k_site_state(K_SITE_PAD_ERROR) != K_SITE_REMOVED;
            if (mark_failed)
                b[0] = 0xFF;
        }
        if (pad_dest)
            K_WORD(pad_dest) = pad_word();
    }
    if (bus_free)
        k_card_vblank_start();
    if (k_pad_clear_irq && k_site_state(K_SITE_PAD_ACK) != K_SITE_REMOVED)
        REG32(IO_I_STAT) = ~1u;
    return 0;
}
static KNode pad_node = {0, 0, pad_node_fn, 0};

/* InitPAD2(b1, s1, b2, s2), B0:12: the buffers are zeroed (the node
 * stores 0x22 bytes into each whatever the sizes say). */
K_PAD_CODE void k_init_pad(u8* b1, u32 s1, u8* b2, u32 s2)
{
    pad_buf[0] = b1;
    pad_buf[1] = b2;
    if (b1)
        k_memset(b1, 0, (int)s1);
    if (b2)
        k_memset(b2, 0, (int)s2);
    k_pad_enable = 1;
}

K_PAD_CODE void k_pad_node_start(void)
{
    if (!pad_started) {
        k_sys_enq_int_rp(2, &pad_node);
        pad_started = 1;
    }
    REG32(IO_I_MASK) |= 1u;
}

/* StartPAD2, B0:13. */
K_PAD_CODE void k_start_pad(void)
{
    k_pad_node_start();
    k_pad_clear_irq = 1;
}

/* StopPAD2, B0:14: cards stop with the pads. */
K_PAD_CODE void k_stop_pad(void)
{
    if (pad_started)
        k_sys_deq_int_rp(2, &pad_node);
    pad_started = 0;
}

/* PAD_init2's buffers and destination (kernel.S writes x and y): 2, or 0
 * for a type the kernel does not know. */
K_PAD_CODE u32 k_pad_init_buffers(u32 type, u32 dest)
{
    if (type != 0x20000000u && type != 0x20000001u)
        return 0;
    k_memset(pad_hidden, 0xFF, sizeof pad_hidden);
    k_init_pad(pad_hidden[0], PAD_BYTES, pad_hidden[1], PAD_BYTES);
    k_start_pad();
    pad_dest = dest;
    return 2;
}
