/* The GPU's CLUT cache, through the CPU port: an indexed texture's palette
 * is read through a cache that the GPU loads from VRAM only when a
 * primitive names another CLUT (or another texture depth) than the one it
 * holds. Palette words rewritten in VRAM at the cached place are not seen,
 * with GP0 0x01 between or not, until another CLUT has been used.
 *
 * A 16 x 16 4-bit texture at VRAM (640, 0) whose texel is its column u, and
 * a 16 x 16 8-bit one at (704, 0) whose texel is 17 u. Palettes (entry i):
 * A = 0x0001 + i and then B = 0x0200 + i at (0, 480), C = 0x0300 + i at
 * (16, 480), D = 0x1000 + i (256 entries) at (0, 481). Each raw 16 x 16
 * sprite (or triangle) is drawn at x = 16 k on rows 0-15, in this order:
 *   0 A; palette B uploaded; 1 A (cached); GP0 0x01; 2 A; 3 a triangle, A;
 *   4 C (another CLUT); 5 B (reloaded); 6 D, 4-bit; 7 D, 8-bit (another
 *   depth at the same place: all 256 entries). */
#include "gpu_regs.h"

#define PAGE4 10u  /* x 640, 4-bit */
#define PAGE8 (11u | 1u << 7) /* x 704, 8-bit */

static u32 xy(u32 x, u32 y) { return (y << 16) | (x & 0xFFFFu); }
static u32 clut(u32 x, u32 y) { return ((y << 6) | (x >> 4)) << 16; }

static void upload_palette(u32 x, u32 y, u32 n, u32 base)
{
    u32 i;
    GP0 = 0xA0000000u;
    GP0 = xy(x, y);
    GP0 = xy(n, 1);
    for (i = 0; i < n; i += 2)
        GP0 = (base + i) | (base + i + 1u) << 16;
}

static void upload_textures(void)
{
    u32 y, k;
    GP0 = 0xA0000000u;
    GP0 = xy(640, 0);
    GP0 = xy(4, 16); /* four texels a VRAM pixel, the lowest first */
    for (y = 0; y < 16; y++) {
        GP0 = 0x76543210u;
        GP0 = 0xFEDCBA98u;
    }
    GP0 = 0xA0000000u;
    GP0 = xy(704, 0);
    GP0 = xy(8, 16); /* two texels a VRAM pixel */
    for (y = 0; y < 16; y++)
        for (k = 0; k < 16; k += 4)
            GP0 = (17u * k) | (17u * (k + 1u)) << 8 | (17u * (k + 2u)) << 16 | (17u * (k + 3u)) << 24;
}

static void sprite(u32 k, u32 clut_word)
{
    GP0 = 0x7D000000u; /* 16 x 16, textured, raw */
    GP0 = xy(16u * k, 0);
    GP0 = clut_word;
}

int main(void)
{
    GP0 = 0xE3000000u;
    GP0 = 0xE4000000u | (511u << 10) | 1023u;
    GP0 = 0xE5000000u;
    GP0 = 0xE1000000u | PAGE4;
    upload_textures();
    upload_palette(0, 480, 16, 0x0001u);
    upload_palette(16, 480, 16, 0x0300u);
    upload_palette(0, 481, 256, 0x1000u);

    sprite(0, clut(0, 480));
    upload_palette(0, 480, 16, 0x0200u);
    sprite(1, clut(0, 480));
    GP0 = 0x01000000u;
    sprite(2, clut(0, 480));
    GP0 = 0x25000000u; /* textured triangle, raw */
    GP0 = xy(48, 0);
    GP0 = clut(0, 480);
    GP0 = xy(64, 0);
    GP0 = (PAGE4 << 16) | 16u;
    GP0 = xy(48, 16);
    GP0 = 16u << 8;
    sprite(4, clut(16, 480));
    sprite(5, clut(0, 480));
    sprite(6, clut(0, 481));
    GP0 = 0xE1000000u | PAGE8;
    sprite(7, clut(0, 481));
    return 0;
}
