/* The demo's graphics library: two frame buffers in VRAM (y 0 and y 256),
 * each with its own ordering table and packet space, so that one frame is
 * shown while the next is built. The table is cleared by DMA channel 6 and
 * walked into GP0 by channel 2; textures go to VRAM by channel 2 in blocks. */
#include "demo.h"

#define POOL_WORDS 24576u
#define DMA_GPU 2u
#define DMA_OTC 6u
#define DMA_BUSY 0x01000000u
#define CHCR_LIST 0x01000401u   /* RAM to GPU, linked list */
#define CHCR_BLOCKS 0x01000201u /* RAM to GPU, in blocks */
#define CHCR_OTC 0x11000002u    /* table clear, backwards */
#define GPUSTAT_CMD_READY 0x04000000u
#define CLEAR_RGB 0x301810u /* deep blue */

typedef struct Frame {
    u32 ot[OT_LEN];
    u32 pool[POOL_WORDS];
} Frame;

static Frame s_frames[2];
static Frame* s_cur;
static u32 s_buf;
static u32 s_used, s_packets;
static u32 s_vblank;
static u32 s_shown; /* frames handed to the display so far */

static void dma_wait(u32 ch)
{
    while (DMA_CHCR(ch) & DMA_BUSY)
        ;
}

static void draw_sync(void)
{
    dma_wait(DMA_GPU);
    while (!(GPUSTAT & GPUSTAT_CMD_READY))
        ;
}

static void load_image(u32 x, u32 y, u32 w, u32 h, const u32* data)
{
    u32 words = (w * h + 1) / 2;
    draw_sync();
    GP0 = 0x01000000u; /* texture cache out of date */
    GP0 = 0xA0000000u;
    GP0 = y << 16 | x;
    GP0 = h << 16 | w;
    DMA_MADR(DMA_GPU) = (u32)data;
    DMA_BCR(DMA_GPU) = words % 16u == 0 ? (words / 16u) << 16 | 16u : words << 16 | 1u;
    DMA_CHCR(DMA_GPU) = CHCR_BLOCKS;
    dma_wait(DMA_GPU);
}

void gfx_init(void)
{
    DMA_DPCR |= 8u << (4u * DMA_GPU) | 8u << (4u * DMA_OTC);
    GP1 = 0x00000000u;                            /* reset */
    GP1 = 0x03000001u;                            /* display off until a frame is drawn */
    GP1 = 0x04000002u;                            /* DMA from RAM to GP0 */
    GP1 = 0x08000001u;                            /* 320 x 240, NTSC, 15-bit */
    GP1 = 0x06000000u | 0xC60u << 12 | 0x260u;    /* 2560 dot-clock cycles wide */
    GP1 = 0x07000000u | 256u << 10 | 16u;         /* 240 lines */
    GP1 = 0x05000000u;
    s_vblank = k_open_event(EV_CLASS_VBLANK, EV_SPEC_INT, EV_MODE_READY, 0);
    k_enable_event(s_vblank);
    /* The vblank's interrupt goes on to the pad node, which reads the pads
     * and acknowledges it. */
    k_change_clear_rcnt(3, 0);
    k_start_rcnt(3);
}

u32* gfx_packet(u32 z, u32 words)
{
    u32* p;
    if (s_used + words + 1 > POOL_WORDS)
        return 0;
    if (z != OT_OVERLAY) {
        if (z < 1)
            z = 1;
        if (z > OT_LEN - 2)
            z = OT_LEN - 2;
    }
    p = &s_cur->pool[s_used];
    s_used += words + 1;
    s_packets++;
    p[0] = words << 24 | (s_cur->ot[z] & 0xFFFFFFu);
    s_cur->ot[z] = (u32)p & 0xFFFFFFu;
    return p;
}

void gfx_begin(u32 buf)
{
    u32 top = buf * 256u, *p;
    s_buf = buf;
    s_cur = &s_frames[buf];
    s_used = 0;
    s_packets = 0;
    DMA_MADR(DMA_OTC) = (u32)&s_cur->ot[OT_LEN - 1];
    DMA_BCR(DMA_OTC) = OT_LEN;
    DMA_CHCR(DMA_OTC) = CHCR_OTC;
    dma_wait(DMA_OTC);

    /* The deepest entry: the clear, and before it the environment. */
    p = gfx_packet(OT_LEN - 1, 3);
    p[1] = 0x02000000u | CLEAR_RGB;
    p[2] = top << 16;
    p[3] = (u32)SCREEN_H << 16 | SCREEN_W;
    p = gfx_packet(OT_LEN - 1, 6);
    p[1] = 0xE1000000u;
    p[2] = 0xE2000000u;
    p[3] = 0xE3000000u | top << 10;
    p[4] = 0xE4000000u | (top + SCREEN_H - 1) << 10 | (SCREEN_W - 1);
    p[5] = 0xE5000000u | top << 11;
    p[6] = 0xE6000000u;
}

void gfx_end(void)
{
    draw_sync();
    k_wait_event(s_vblank);
    if (s_shown > 0) {
        GP1 = 0x05000000u | ((s_buf ^ 1u) * 256u) << 10; /* the frame finished last */
        if (s_shown == 1)
            GP1 = 0x03000000u;
    }
    s_shown++;
    DMA_MADR(DMA_GPU) = (u32)&s_cur->ot[OT_LEN - 1];
    DMA_BCR(DMA_GPU) = 0;
    DMA_CHCR(DMA_GPU) = CHCR_LIST;
}

u32 gfx_packets_used(void) { return s_packets; }

/* A TIM: id 0x10, flags (bit 3: a CLUT block follows), then the CLUT block
 * and the image block, each a byte length, x, y, width (in 16-bit VRAM
 * pixels), height and the pixels. */
static const u32* tim_block(const u32* p, const u32* end, u32* xy)
{
    u32 len, w, h;
    if (end - p < 3)
        return 0;
    len = p[0];
    w = p[2] & 0xFFFFu;
    h = p[2] >> 16;
    if (len < 12 || len & 3u || (u32)(end - p) < len / 4 || len < 12 + w * h * 2 || p[1] >> 16 >= 512 ||
        (p[1] & 0xFFFFu) + w > 1024 || (p[1] >> 16) + h > 512)
        return 0;
    load_image(p[1] & 0xFFFFu, p[1] >> 16, w, h, p + 3);
    *xy = p[1];
    return p + len / 4;
}

int gfx_load_tim(const u32* tim, u32 bytes, Texture* out)
{
    const u32 *p = tim + 2, *end = tim + bytes / 4;
    u32 clut = 0, image;
    if (bytes < 8 || tim[0] != 0x10u || (tim[1] & 7u) > 2)
        return 0;
    if (tim[1] & 8u) {
        p = tim_block(p, end, &clut);
        if (!p)
            return 0;
    }
    if (!tim_block(p, end, &image))
        return 0;
    out->tpage = (u16)(TPAGE(image & 0xFFFFu, image >> 16) | (tim[1] & 3u) << 7);
    out->clut = (u16)CLUT_ID(clut & 0xFFFFu, clut >> 16);
    return 1;
}

/* The next vblank, for the waits outside the frame loop. */
void gfx_wait_vblank(void) { k_wait_event(s_vblank); }
