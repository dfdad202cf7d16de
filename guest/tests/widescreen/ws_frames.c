/* Frames as a game draws them: draw_frame(n) sends n flat triangles that
 * overhang the 4:3 screen's left edge through the CPU port, one inside the
 * screen, and the HUD, a triangle reaching just as far left, by DMA from its
 * packet hud[] (which the host tags as a sprite, as compiled overlay code
 * would). The host steps the frames and asks whether each is widened. */
#include "../gpu/gpu_regs.h"

u32 hud[5];
u32 ot[2];

static u32 xy(int x, int y) { return ((u32)y << 16) | ((u32)x & 0xFFFFu); }

static void triangle(int x0, int x1)
{
    GP0 = 0x20808080u;
    GP0 = xy(x0, 20);
    GP0 = xy(x1, 20);
    GP0 = xy(x0, 80);
}

void draw_frame(u32 overhanging)
{
    u32 i;
    for (i = 0; i < overhanging; i++)
        triangle(-120, 40);
    triangle(20, 300);
    hud[1] = 0x20FFFFFFu;
    hud[2] = xy(-120, 200);
    hud[3] = xy(10, 200);
    hud[4] = xy(-120, 230);
    ot_clear(ot, 2);
    ot_add(ot, 1, hud, 4);
    ot_draw(ot, 2);
}

int main(void)
{
    dma_enable(DMA_CH_GPU);
    dma_enable(DMA_CH_OTC);
    return 0;
}
