/* How long the GPU draws, as a program that times it sees: root counter 2
 * counts CPU cycles from just before a primitive's first GP0 word until
 * GPUSTAT shows the GPU ready for a command again (bit 26). The same flat
 * quad and flat rectangle are drawn with three drawing areas: all of VRAM,
 * their left half, and from their right edge on (nothing drawn, though the
 * quad touches it). guest_out[1..3]: the quad's cycles whole, half and
 * none; guest_out[4..6]: the rectangle's. */
#include "gpu_regs.h"

#define READY (1u << 26)

/* A 64 x 64 flat quad and a flat rectangle, both at (100, 100). */
static const u32 quad[] = {0x28FFFFFFu, 0x00640064u, 0x006400A4u, 0x00A40064u, 0x00A400A4u};
static const u32 rect[] = {0x60FFFFFFu, 0x00640064u, 0x00400040u};
/* The drawing area's left and right columns: all of VRAM, the primitives'
 * left half, from their right edge on. */
static const u32 areas[3][2] = {{0, 1023}, {100, 131}, {164, 1023}};

static u32 time_words(const u32* w, u32 n)
{
    u32 i;
    while (!(GPUSTAT & READY))
        ;
    TIMER_MODE(2) = 0; /* the system clock, from 0 */
    for (i = 0; i < n; i++)
        GP0 = w[i];
    while (!(GPUSTAT & READY))
        ;
    return TIMER_COUNT(2);
}

int main(void)
{
    u32 a;
    GP0 = 0xE5000000u;
    for (a = 0; a < 3; a++) {
        GP0 = 0xE3000000u | areas[a][0];
        GP0 = 0xE4000000u | (511u << 10) | areas[a][1];
        guest_out[1 + a] = time_words(quad, 5);
        guest_out[4 + a] = time_words(rect, 3);
    }
    return 0;
}
