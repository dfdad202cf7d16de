/* Pads: the pad node in chain 2 reads both controller ports at every vblank
 * through the SIO0 registers into the buffers InitPAD2 names, and
 * acknowledges the vblank when ChangeClearPAD asks it to. A port whose pad
 * does not acknowledge a byte reads status 0xFF. */
#include "bios.h"

/* ---- ports ---------------------------------------------------------------------- */
#define SIO_DATA REG8(0x1F801040u)
#define SIO_STAT REG16(0x1F801044u)
#define SIO_CTRL REG16(0x1F80104Au)
#define SIO_STAT_RX_READY 0x0002u
#define SIO_CTRL_ON 0x1003u  /* TX enable, select, acknowledge interrupt enable */
#define SIO_CTRL_ACK 0x0010u
#define SIO_IRQ_LINE 0x80u
/* A byte takes about 1100 cycles to shift; its acknowledge follows within
 * a few hundred. Waits give up well after that. */
#define SIO_RX_POLLS 2000u
#define SIO_ACK_POLLS 400u
#define PAD_BYTES 0x22u

/* ---- state ------------------------------------------------------------------------ */
static u8* pad_buf[2];
static u32 pad_size[2];
static u32 pad_enable;
static u32 pad_started;
static u32 pad_clear_irq = 1;
static u8 pad_hidden[2][PAD_BYTES];
static u32* pad_dest;

/* One byte exchanged: the answer, or -1 when the pad did not acknowledge it
 * (a last byte is never acknowledged: last set). */
static s32 exchange(u32 ctrl, u8 b, int last)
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

/* Reads the pad of a port: status, ID and its data into dst (PAD_BYTES). */
static void read_pad(u32 port, u8* dst)
{
    u32 ctrl = SIO_CTRL_ON | (port ? 0x2000u : 0);
    SIO_CTRL = (u16)ctrl;
    s32 id = -1;
    if (exchange(ctrl, 0x01, 0) >= 0)
        id = exchange(ctrl, 0x42, 0);
    if (id < 0 || exchange(ctrl, 0x00, 0) != 0x5A) {
        dst[0] = 0xFF;
        SIO_CTRL = 0;
        return;
    }
    u32 n = 2u * ((u32)id & 0x0Fu);
    if (n == 0)
        n = 32;
    if (n > PAD_BYTES - 2)
        n = PAD_BYTES - 2;
    dst[1] = (u8)id;
    for (u32 i = 0; i < n; i++) {
        s32 v = exchange(ctrl, 0x00, i + 1 == n);
        if (v < 0) {
            dst[0] = 0xFF;
            SIO_CTRL = 0;
            return;
        }
        dst[2 + i] = (u8)v;
    }
    dst[0] = 0x00;
    SIO_CTRL = 0;
}

static u32 buttons_of(const u8* b)
{
    return b[0] == 0 && (b[1] == 0x41 || b[1] == 0x23) ? (u32)b[2] << 8 | b[3] : 0xFFFFu;
}

/* PAD_dr, B0:16: pad 1's buttons in the low half, pad 2's in the high. */
u32 k_pad_dr(void) { return buttons_of(pad_hidden[0]) | buttons_of(pad_hidden[1]) << 16; }

static u32 pad_node_fn(void)
{
    if (!(REG32(IO_I_STAT) & REG32(IO_I_MASK) & 1u))
        return 0;
    if (pad_enable) {
        for (u32 port = 0; port < 2; port++) {
            u8 tmp[PAD_BYTES];
            k_memset(tmp, 0, PAD_BYTES);
            read_pad(port, tmp);
            if (pad_buf[port] && pad_size[port])
                k_memcpy(pad_buf[port], tmp, PAD_BYTES);
        }
        if (pad_dest)
            *pad_dest = k_pad_dr();
    }
    if (pad_clear_irq)
        REG32(IO_I_STAT) = ~1u;
    return 0;
}
static KNode pad_node = {0, 0, pad_node_fn, 0};

/* InitPAD2(b1, s1, b2, s2), B0:12: the buffers are zeroed (the handler
 * always stores 0x22 bytes into each). */
void k_init_pad(u8* b1, u32 s1, u8* b2, u32 s2)
{
    pad_buf[0] = b1;
    pad_size[0] = s1;
    pad_buf[1] = b2;
    pad_size[1] = s2;
    if (b1)
        k_memset(b1, 0, (int)s1);
    if (b2)
        k_memset(b2, 0, (int)s2);
    pad_enable = 1;
}

/* StartPAD2, B0:13: the pad node joins chain 2 and the vblank is enabled. */
void k_start_pad(void)
{
    if (!pad_started) {
        k_sys_enq_int_rp(2, &pad_node);
        pad_started = 1;
    }
    pad_clear_irq = 1;
    REG32(IO_I_MASK) |= 1u;
}

/* StopPAD2, B0:14. */
void k_stop_pad(void)
{
    if (pad_started)
        k_sys_deq_int_rp(2, &pad_node);
    pad_started = 0;
}

/* ChangeClearPAD(flag), B0:5B: whether the pad node acknowledges the vblank. */
void k_change_clear_pad(u32 flag) { pad_clear_irq = flag; }

/* PAD_init2(type, dest, x, y), B0:15: 2, or 0 for a type the kernel does
 * not know. dest, when set, receives PAD_dr's word at every vblank. */
u32 k_pad_init(u32 type, u32* dest, u32 x, u32 y)
{
    (void)x, (void)y;
    if (type != 0x20000000u && type != 0x20000001u)
        return 0;
    k_memset(pad_hidden, 0xFF, sizeof pad_hidden);
    k_init_pad(pad_hidden[0], PAD_BYTES, pad_hidden[1], PAD_BYTES);
    k_start_pad();
    pad_dest = dest;
    return 2;
}
