/* Drawing that stays under way long enough for the host to stop it in the
 * middle: every GP0 word of the CPU scene is followed by a pause of some
 * tens of thousands of cycles, so that device time passes inside each
 * command, upload and polyline; the DMA scene walks an ordering table of
 * long packets, an upload among them. The host calls, one at a time:
 *   guest_out[1] cpu_scene: the drawing environment, a CLUT and a texture
 *     uploaded word by word, a textured triangle, a Gouraud quad, a
 *     monochrome and a shaded polyline, a VRAM-to-CPU read whose words are
 *     summed into guest_out[10], and a semi-transparent rectangle;
 *   guest_out[2] dma_scene: the same kinds of primitive as packets of an
 *     ordering table cleared by channel 6 and walked by channel 2.
 * Polyline colours are multiples of 8 in every channel. */
#include "gpu_regs.h"

#define OT_LEN 16u

u32 ot[OT_LEN];
u32 pkt_env[6];
u32 pkt_upload[4 + 32];
u32 pkt_tri[10];
u32 pkt_quad[10];
u32 pkt_rect[4];
u32 pkt_line[7];

static void pause(void)
{
    volatile u32 i;
    for (i = 0; i < 5000u; i++)
        ;
}

static void gp0(u32 w)
{
    GP0 = w;
    pause();
}

static u32 vtx(u32 x, u32 y) { return (y & 0x7FFu) << 16 | (x & 0x7FFu); }

void cpu_scene(void)
{
    u32 i, sum = 0;
    gp0(0xE100021Au);                        /* texture page (640, 256), 4-bit, dithering */
    gp0(0xE2000000u | (1u << 10) | 0x1Eu);  /* a texture window */
    gp0(0xE3000000u);
    gp0(0xE4000000u | (239u << 10) | 319u);
    gp0(0xE5000000u | (4u << 11) | 8u);     /* offset (8, 4) */
    gp0(0xE6000001u);                        /* set the mask bit */
    /* The CLUT at (0, 480), then a 64 x 64 4-bit texture at (640, 256). */
    gp0(0xA0000000u);
    gp0(480u << 16);
    gp0((1u << 16) | 16u);
    for (i = 0; i < 8u; i++)
        gp0(((0x0421u * (2u * i + 2u)) << 16) | (0x0421u * (2u * i + 1u)));
    gp0(0xA0000000u);
    gp0((256u << 16) | 640u);
    gp0((64u << 16) | 16u);
    for (i = 0; i < 512u; i++) {
        GP0 = 0x12345678u * (i + 1u);
        if ((i & 15u) == 0)
            pause();
    }
    gp0(0x24808080u);
    gp0(vtx(10, 10));
    gp0((480u << 22) | (8u << 8) | 4u);
    gp0(vtx(90, 20));
    gp0((0x1Au << 16) | (8u << 8) | 60u);
    gp0(vtx(30, 100));
    gp0((60u << 8) | 10u);
    gp0(0x38102030u);
    gp0(vtx(120, 10));
    gp0(0x00406080u);
    gp0(vtx(200, 12));
    gp0(0x0080A0C0u);
    gp0(vtx(118, 90));
    gp0(0x00C0E0F8u);
    gp0(vtx(205, 95));
    gp0(0x48F8A050u);                        /* monochrome polyline */
    gp0(vtx(10, 150));
    gp0(vtx(60, 130));
    gp0(vtx(110, 170));
    gp0(vtx(150, 140));
    gp0(0x55555555u);
    gp0(0x58F80808u);                        /* shaded polyline */
    gp0(vtx(160, 150));
    gp0(0x0008F808u);
    gp0(vtx(220, 130));
    gp0(0x000808F8u);
    gp0(vtx(250, 200));
    gp0(0x50005000u);
    gp0(0xC0000000u);                        /* VRAM-to-CPU: 8 x 4 of the texture */
    gp0((256u << 16) | 640u);
    gp0((4u << 16) | 8u);
    for (i = 0; i < 16u; i++) {
        sum = sum * 31u + GPUREAD;
        pause();
    }
    guest_out[10] = sum;
    gp0(0x62204060u);                        /* a semi-transparent rectangle */
    gp0(vtx(40, 180));
    gp0((40u << 16) | 100u);
}

void dma_scene(void)
{
    u32 i;
    ot_clear(ot, OT_LEN);
    pkt_env[1] = 0xE100020Au;
    pkt_env[2] = 0xE3000000u;
    pkt_env[3] = 0xE4000000u | (239u << 10) | 319u;
    pkt_env[4] = 0xE5000000u | (100u << 11) | 300u;
    pkt_env[5] = 0xE6000000u;
    ot_add(ot, 15, pkt_env, 5);
    pkt_upload[1] = 0xA0000000u;
    pkt_upload[2] = (300u << 16) | 500u;
    pkt_upload[3] = (8u << 16) | 8u;
    for (i = 0; i < 32u; i++)
        pkt_upload[4 + i] = 0x7FFF0421u * (i + 3u);
    ot_add(ot, 12, pkt_upload, 35);
    pkt_tri[1] = 0x34808080u;  /* shaded, textured */
    pkt_tri[2] = vtx(0, 0);
    pkt_tri[3] = (480u << 22) | 0x0404u;
    pkt_tri[4] = 0x00408000u;
    pkt_tri[5] = vtx(80, 6);
    pkt_tri[6] = (0x0Au << 16) | 0x0440u;
    pkt_tri[7] = 0x00004080u;
    pkt_tri[8] = vtx(20, 70);
    pkt_tri[9] = 0x4020u;
    ot_add(ot, 9, pkt_tri, 9);
    pkt_quad[1] = 0x38F80000u;
    pkt_quad[2] = vtx(100, 0);
    pkt_quad[3] = 0x0000F800u;
    pkt_quad[4] = vtx(180, 4);
    pkt_quad[5] = 0x00F80000u;
    pkt_quad[6] = vtx(96, 80);
    pkt_quad[7] = 0x00F8F8F8u;
    pkt_quad[8] = vtx(190, 84);
    ot_add(ot, 6, pkt_quad, 8);
    pkt_line[1] = 0x50F8F808u;
    pkt_line[2] = vtx(0, 100);
    pkt_line[3] = 0x000808F8u;
    pkt_line[4] = vtx(200, 120);
    ot_add(ot, 4, pkt_line, 4);
    pkt_rect[1] = 0x60406080u;
    pkt_rect[2] = vtx(20, 140);
    pkt_rect[3] = (30u << 16) | 120u;
    ot_add(ot, 2, pkt_rect, 3);
    ot_draw(ot, OT_LEN);
}

int main(void)
{
    guest_out[1] = (u32)cpu_scene;
    guest_out[2] = (u32)dma_scene;
    dma_enable(DMA_CH_GPU);
    dma_enable(DMA_CH_OTC);
    return 0;
}
