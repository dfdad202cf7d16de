/* A 2D frame as a game's HUD screen draws it: the display set to 320 x 240
 * at VRAM (0, 0), a full-screen blue background rectangle, and three 16 x 16
 * sprites, red at the left edge (x 4), green at the right (x 300) and white
 * in the middle (x 152). The host presents the frame and looks at where
 * each landed. */
#include "../gpu/gpu_regs.h"

static u32 xy(int x, int y) { return ((u32)y << 16) | ((u32)x & 0xFFFFu); }

static void sprite(u32 colour, int x, int y)
{
    GP0 = 0x78000000u | colour;
    GP0 = xy(x, y);
}

int main(void)
{
    GPU_GP1 = 0x00000000u; /* reset */
    GPU_GP1 = 0x08000001u; /* 320 x 240, NTSC, 15-bit */
    GPU_GP1 = 0x05000000u; /* display start at (0, 0) */
    GPU_GP1 = 0x06C60260u; /* the standard horizontal and vertical ranges */
    GPU_GP1 = 0x07040010u;
    GP0 = 0xE3000000u;     /* drawing area (0, 0) .. (319, 239), no offset */
    GP0 = 0xE4000000u | (239u << 10) | 319u;
    GP0 = 0xE5000000u;
    GP0 = 0x60F80000u;     /* the background: blue, full screen */
    GP0 = xy(0, 0);
    GP0 = xy(320, 240);
    sprite(0x0000F8u, 4, 8);
    sprite(0x00F800u, 300, 8);
    sprite(0xF8F8F8u, 152, 100);
    GPU_GP1 = 0x03000000u; /* display on */
    return 0;
}
