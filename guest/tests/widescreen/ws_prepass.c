/* Frames as a game sends them by ordering table: draw_hud() links a world
 * triangle in near the back and three HUD sprites into the front entry;
 * draw_loop() sends a table whose last packet links back to its first, as
 * a game's corrupted table would. The host reads what the widescreen
 * engine's prepass made of each. */
#include "../gpu/gpu_regs.h"

u32 ot[4];
u32 world[8];
u32 hud[10];

static u32 xy(int x, int y) { return ((u32)y << 16) | ((u32)x & 0xFFFFu); }

static void sprite(u32* p, int x, int y)
{
    p[0] = 0x7C808080u;
    p[1] = xy(x, y);
    p[2] = 0x7F000000u;
}

void draw_hud(void)
{
    world[1] = 0x24808080u;
    world[2] = xy(0, 0);
    world[3] = 0x7F000000u;
    world[4] = xy(200, 30);
    world[5] = 0x00080000u;
    world[6] = xy(30, 200);
    world[7] = 0;
    sprite(&hud[1], 10, 200);
    sprite(&hud[4], 30, 200);
    sprite(&hud[7], 280, 200);
    ot_clear(ot, 4);
    ot_add(ot, 2, world, 7);
    ot_add(ot, 0, hud, 9);
    ot_draw(ot, 4);
}

void draw_loop(void)
{
    sprite(&hud[1], 10, 200);
    ot_clear(ot, 4);
    ot_add(ot, 1, hud, 3);
    /* The packet leads back to the table's start instead of onwards. */
    hud[0] = (3u << 24) | ((u32)&ot[3] & 0xFFFFFFu);
    ot_draw(ot, 4);
}

int main(void)
{
    dma_enable(DMA_CH_GPU);
    dma_enable(DMA_CH_OTC);
    return 0;
}
