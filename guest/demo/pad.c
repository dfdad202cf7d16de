/* The pad, as a game's library reads it: the kernel fills a buffer per port
 * at every vblank (InitPAD2, StartPAD2), and the demo takes port 1's each
 * frame. The buffer reads "ok, every button pressed" until the kernel's
 * first read: its status is set to "no pad" first. */
#include "demo.h"

#define PAD_BYTES 0x22u
#define PAD_NONE 0xFFu
#define ID_ANALOG 0x73u
#define ID_ANALOG_STICK 0x53u

static u8 s_buf[2][PAD_BYTES];

void pad_init(void)
{
    k_init_pad(s_buf[0], PAD_BYTES, s_buf[1], PAD_BYTES);
    s_buf[0][0] = s_buf[1][0] = PAD_NONE;
    k_start_pad();
}

static s32 axis(u8 v) { return (s32)v - 128; }

int pad_read(Pad* p)
{
    const volatile u8* b = s_buf[0];
    u32 id = b[1];
    p->buttons = 0;
    p->lx = p->ly = p->rx = p->ry = 0;
    if (b[0] != 0 || id == 0)
        return 0;
    p->buttons = ~((u32)b[2] | (u32)b[3] << 8) & 0xFFFFu;
    if (id == ID_ANALOG || id == ID_ANALOG_STICK) {
        p->rx = axis(b[4]);
        p->ry = axis(b[5]);
        p->lx = axis(b[6]);
        p->ly = axis(b[7]);
    }
    return 1;
}
