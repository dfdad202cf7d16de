/* Every class of GP0 primitive, drawn once through the CPU port and once by
 * DMA. build_scene (called by main) writes the packets into prims[], each
 * behind a tag word the ordering table uses; guest_out[1] draw_cpu sends
 * them word by word to GP0, guest_out[2] draw_dma links them in order into
 * an ordering table cleared by channel 6 and walks it with channel 2. The
 * host probes the pixels.
 *
 * Textures: a 32 x 32 15-bit texture at VRAM (512, 0) made of 4 x 4 blocks
 * (red 1 + 4 x (u / 4), green 1 + 4 x (v / 4), blue 16); a 16 x 16 4-bit
 * texture at (640, 0) whose texel is the block index (u / 4) + 4 x (v / 4),
 * with its CLUT of (index + 1) x 0x421 at (0, 496). */
#include "gpu_regs.h"

#define MAX_WORDS 2048u
#define MAX_PRIMS 96u

u32 prims[MAX_WORDS];
u32 ot[MAX_PRIMS];
static u32 s_used, s_count, s_open;
static u32 s_start[MAX_PRIMS];

static void begin(void)
{
    s_start[s_count++] = s_used;
    s_open = s_used;
    prims[s_used++] = 0; /* the tag */
}
static void put(u32 w) { prims[s_used++] = w; }
static void end(void) { prims[s_open] = (s_used - s_open - 1u) << 24; }

static void one(u32 w)
{
    begin();
    put(w);
    end();
}

static u32 xy(u32 x, u32 y) { return (y << 16) | (x & 0xFFFFu); }
static u32 uv(u32 u, u32 v, u32 high) { return (high << 16) | (v << 8) | u; }

static u32 texel15(u32 u, u32 v) { return (1u + 4u * (u >> 2)) | (1u + 4u * (v >> 2)) << 5 | 16u << 10; }
static u32 texel4(u32 u, u32 v) { return ((u >> 2) + 4u * (v >> 2)) & 15u; }

#define PAGE15 (8u | 2u << 7) /* x 512, 15-bit */
#define CLUT_496 (496u << 6)

static void upload_textures(void)
{
    u32 band, x, y, i;
    for (band = 0; band < 4; band++) { /* 8 rows per packet keeps each under 256 words */
        begin();
        put(0xA0000000u);
        put(xy(512, band * 8));
        put(xy(32, 8));
        for (y = band * 8; y < band * 8 + 8; y++)
            for (x = 0; x < 32; x += 2)
                put(texel15(x, y) | texel15(x + 1, y) << 16);
        end();
    }
    begin();
    put(0xA0000000u);
    put(xy(640, 0));
    put(xy(4, 16)); /* 16 4-bit texels are 4 VRAM pixels */
    for (y = 0; y < 16; y++)
        for (x = 0; x < 16; x += 8) {
            u32 w = 0;
            for (i = 0; i < 8; i++)
                w |= texel4(x + i, y) << (4u * i);
            put(w);
        }
    end();
    begin();
    put(0xA0000000u);
    put(xy(0, 496));
    put(xy(16, 1));
    for (i = 0; i < 16; i += 2)
        put((i + 1u) * 0x421u | ((i + 2u) * 0x421u) << 16);
    end();
}

static void polygons(void)
{
    begin(); /* flat triangle, red */
    put(0x200000FFu); put(xy(10, 10)); put(xy(40, 10)); put(xy(10, 40));
    end();
    begin(); /* shaded triangle, all green */
    put(0x3000FF00u); put(xy(50, 10)); put(0x00FF00u); put(xy(80, 10)); put(0x00FF00u); put(xy(50, 40));
    end();
    begin(); /* textured triangle, raw */
    put(0x25808080u); put(xy(90, 10)); put(uv(0, 0, 0)); put(xy(120, 10)); put(uv(30, 0, PAGE15));
    put(xy(90, 40)); put(uv(0, 30, 0));
    end();
    begin(); /* shaded textured triangle, raw */
    put(0x35123456u); put(xy(130, 10)); put(uv(0, 0, 0)); put(0x654321u); put(xy(160, 10)); put(uv(30, 0, PAGE15));
    put(0x111111u); put(xy(130, 40)); put(uv(0, 30, 0));
    end();
    begin(); /* flat quad, blue */
    put(0x28FF0000u); put(xy(170, 10)); put(xy(200, 10)); put(xy(170, 40)); put(xy(200, 40));
    end();
    begin(); /* shaded quad, all white */
    put(0x38FFFFFFu); put(xy(210, 10)); put(0xFFFFFFu); put(xy(240, 10)); put(0xFFFFFFu); put(xy(210, 40));
    put(0xFFFFFFu); put(xy(240, 40));
    end();
    begin(); /* textured quad, raw, upright */
    put(0x2D808080u); put(xy(250, 10)); put(uv(0, 0, 0)); put(xy(282, 10)); put(uv(32, 0, PAGE15));
    put(xy(250, 42)); put(uv(0, 32, 0)); put(xy(282, 42)); put(uv(32, 32, 0));
    end();
    begin(); /* shaded textured quad, raw */
    put(0x3D808080u); put(xy(10, 50)); put(uv(0, 0, 0)); put(0x808080u); put(xy(42, 50)); put(uv(32, 0, PAGE15));
    put(0x808080u); put(xy(10, 82)); put(uv(0, 32, 0)); put(0x808080u); put(xy(42, 82)); put(uv(32, 32, 0));
    end();
}

static void lines(void)
{
    begin();
    put(0x400000FFu); put(xy(50, 50)); put(xy(80, 50));
    end();
    begin();
    put(0x5000FF00u); put(xy(50, 53)); put(0x00FF00u); put(xy(80, 53));
    end();
    begin(); /* polyline, blue */
    put(0x48FF0000u); put(xy(50, 56)); put(xy(80, 56)); put(xy(80, 66)); put(0x55555555u);
    end();
    begin(); /* shaded polyline, white */
    put(0x58FFFFFFu); put(xy(50, 70)); put(0xFFFFFFu); put(xy(80, 70)); put(0xFFFFFFu); put(xy(80, 78));
    put(0x55555555u);
    end();
}

static void rectangles(void)
{
    begin();
    put(0x600000FFu); put(xy(90, 50)); put(xy(20, 10));
    end();
    begin();
    put(0x6800FF00u); put(xy(115, 50));
    end();
    begin();
    put(0x70FF0000u); put(xy(120, 50));
    end();
    begin();
    put(0x78FFFFFFu); put(xy(130, 50));
    end();
    one(0xE1000000u | PAGE15);
    begin();
    put(0x65808080u); put(xy(150, 50)); put(uv(4, 8, 0)); put(xy(16, 16));
    end();
    begin();
    put(0x6D808080u); put(xy(170, 50)); put(uv(8, 12, 0));
    end();
    begin();
    put(0x75808080u); put(xy(175, 50)); put(uv(0, 0, 0));
    end();
    begin();
    put(0x7D808080u); put(xy(185, 50)); put(uv(16, 16, 0));
    end();
    one(0xE100000Au); /* 4-bit page at x 640, average blending */
    begin();
    put(0x7D808080u); put(xy(205, 50)); put(uv(0, 0, CLUT_496));
    end();
    one(0xE5000000u | (100u << 11) | 300u); /* offset (300, 100) */
    begin();
    put(0x600000FFu); put(xy(10, 10)); put(xy(8, 8));
    end();
    one(0xE5000000u);
}

static void fills_and_copies(void)
{
    begin();
    put(0x020000FFu); put(xy(0, 100)); put(xy(32, 8));
    end();
    begin();
    put(0x80000000u); put(xy(0, 100)); put(xy(64, 100)); put(xy(16, 8));
    end();
    begin();
    put(0x02FF0000u); put(xy(0, 120)); put(xy(16, 8));
    end();
    begin(); /* semi-transparent red over the blue fill */
    put(0x620000FFu); put(xy(0, 120)); put(xy(8, 8));
    end();
}

static void build_scene(void)
{
    one(0xE3000000u);
    one(0xE4000000u | (511u << 10) | 1023u);
    one(0xE5000000u);
    upload_textures();
    polygons();
    lines();
    rectangles();
    fills_and_copies();
}

void draw_cpu(void)
{
    u32 p, i;
    for (p = 0; p < s_count; p++) {
        u32 n = prims[s_start[p]] >> 24;
        for (i = 1; i <= n; i++)
            GP0 = prims[s_start[p] + i];
    }
}

void draw_dma(void)
{
    u32 p;
    ot_clear(ot, s_count);
    for (p = 0; p < s_count; p++) {
        u32* pk = &prims[s_start[p]];
        ot_add(ot, s_count - 1u - p, pk, pk[0] >> 24);
    }
    ot_draw(ot, s_count);
}

int main(void)
{
    dma_enable(DMA_CH_GPU);
    dma_enable(DMA_CH_OTC);
    build_scene();
    guest_out[1] = (u32)draw_cpu;
    guest_out[2] = (u32)draw_dma;
    guest_out[3] = s_count;
    guest_out[4] = s_used;
    return 0;
}
