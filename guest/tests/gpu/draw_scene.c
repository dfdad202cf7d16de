/* A still scene for the presentation tests, drawn as a game draws: the
 * display set to 320 x 240 NTSC in 15-bit colour, a dark blue background,
 * a red and a green rectangle and a white triangle, then the display
 * enabled. The program then counts guest_out[2] vblanks by polling I_STAT
 * (interrupts stay masked) and ends. */
#include "gpu_regs.h"

#define FRAMES 90u

static void gp1(u32 w) { GPU_GP1 = w; }
static void gp0(u32 w) { GP0 = w; }

static u32 xy(u32 x, u32 y) { return (y << 16) | x; }

int main(void)
{
    gp1(0x00000000u);              /* reset */
    gp1(0x08000001u);              /* 320 x 240, NTSC, 15-bit */
    gp1(0x05000000u);              /* display start (0, 0) */
    gp1(0x06C60260u);              /* horizontal range 0x260 .. 0xC60 */
    gp1(0x07040010u);              /* vertical range 16 .. 256 */
    gp0(0xE1000000u);              /* draw mode */
    gp0(0xE3000000u);              /* draw area (0, 0) .. */
    gp0(0xE4000000u | (239u << 10) | 319u); /* .. (319, 239) */
    gp0(0xE5000000u);              /* offset (0, 0) */

    gp0(0x02402010u);              /* fill: R 0x10, G 0x20, B 0x40 */
    gp0(xy(0, 0));
    gp0(xy(320, 240));
    gp0(0x600000F8u);              /* red rectangle */
    gp0(xy(40, 40));
    gp0(xy(80, 60));
    gp0(0x6000F800u);              /* green rectangle */
    gp0(xy(200, 40));
    gp0(xy(80, 60));
    gp0(0x20F8F8F8u);              /* white triangle */
    gp0(xy(160, 120));
    gp0(xy(100, 200));
    gp0(xy(220, 200));
    gp1(0x03000000u);              /* display on */

    guest_out[1] = 1;
    while (guest_out[2] < FRAMES) {
        if (I_STAT & 1u) {
            I_STAT = ~1u;
            guest_out[2]++;
        }
    }
    return 0;
}
