/* Texture coordinates across textured triangles whose u and v gradients are
 * not whole texels a pixel, through the CPU port: the GPU takes them from
 * the triangle's plane, rounding, rather than truncating a value
 * interpolated along the edges.
 *
 * A 64 x 64 15-bit texture at VRAM (512, 256) whose texel encodes its own
 * coordinates: red u & 31, green v & 31, blue 16 + (u >> 5) + 8 (v >> 5).
 * Raw textured triangles (their vertices in tri[], in the order drawn),
 * then an upright quad stretched 48 x 40 from 15 x 15 texels at (10, 100)
 * and the same quad as its two triangles at (80, 100). The host reads the
 * coordinates each pixel shows. */
#include "gpu_regs.h"

#define PAGE15 (8u | 16u | 2u << 7) /* x 512, y 256, 15-bit */

/* x, y, u, v of three vertices a triangle. */
const int tri[][12] = {
    {10, 10, 0, 0, 70, 14, 41, 3, 16, 60, 5, 37},     /* a little below a texel a pixel */
    {100, 10, 2, 2, 160, 10, 9, 2, 100, 70, 2, 11},   /* magnified about eight times */
    {200, 60, 60, 60, 260, 20, 1, 40, 230, 5, 30, 0}, /* running backwards */
};
#define TRIANGLES (sizeof tri / sizeof tri[0])

static u32 xy(int x, int y) { return ((u32)y << 16) | ((u32)x & 0xFFFFu); }
static u32 uv(int u, int v, u32 high) { return (high << 16) | ((u32)v << 8) | (u32)u; }
static u32 texel(u32 u, u32 v) { return (u & 31u) | (v & 31u) << 5 | (16u + (u >> 5) + 8u * (v >> 5)) << 10; }

static void triangle(const int* t)
{
    GP0 = 0x25000000u; /* textured, raw */
    GP0 = xy(t[0], t[1]);
    GP0 = uv(t[2], t[3], 0);
    GP0 = xy(t[4], t[5]);
    GP0 = uv(t[6], t[7], PAGE15);
    GP0 = xy(t[8], t[9]);
    GP0 = uv(t[10], t[11], 0);
}

int main(void)
{
    u32 u, v, i;
    GP0 = 0xE3000000u;
    GP0 = 0xE4000000u | (511u << 10) | 1023u;
    GP0 = 0xE5000000u;
    GP0 = 0xA0000000u;
    GP0 = xy(512, 256);
    GP0 = xy(64, 64);
    for (v = 0; v < 64; v++)
        for (u = 0; u < 64; u += 2)
            GP0 = texel(u, v) | texel(u + 1u, v) << 16;

    for (i = 0; i < TRIANGLES; i++)
        triangle(tri[i]);

    GP0 = 0x2D000000u; /* textured quad, raw */
    GP0 = xy(10, 100);
    GP0 = uv(0, 0, 0);
    GP0 = xy(58, 100);
    GP0 = uv(15, 0, PAGE15);
    GP0 = xy(10, 140);
    GP0 = uv(0, 15, 0);
    GP0 = xy(58, 140);
    GP0 = uv(15, 15, 0);
    {
        const int a[12] = {80, 100, 0, 0, 128, 100, 15, 0, 80, 140, 0, 15};
        const int b[12] = {80, 140, 0, 15, 128, 100, 15, 0, 128, 140, 15, 15};
        triangle(a);
        triangle(b);
    }
    guest_out[1] = TRIANGLES;
    return 0;
}
