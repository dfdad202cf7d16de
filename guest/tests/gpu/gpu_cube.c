/* A textured, lit cube turning in front of the camera, drawn as a game
 * draws: the GTE rotates, projects and lights its faces, back faces are
 * culled with NCLIP, each face goes into an ordering table at its average
 * depth, channel 2 walks the table into GP0, and the picture is double
 * buffered at VRAM y 0 and 256 with the display showing the finished one.
 * main runs guest_out[1] frames, each started at a vblank, and leaves the
 * last finished frame on display; guest_out[2] counts the faces drawn. */
#include "gpu_regs.h"
#include "gte.h"

#define OT_LEN 256u
#define FACES 6u
#define SIZE 200
#define DEPTH 1200

/* sin of i / 256 turns, 4.12 fixed point */
static const s16 k_sin[256] = {
    0, 101, 201, 301, 401, 501, 601, 700, 799, 897, 995, 1092, 1189, 1285, 1380, 1474,
    1567, 1660, 1751, 1842, 1931, 2019, 2106, 2191, 2276, 2359, 2440, 2520, 2598, 2675, 2751, 2824,
    2896, 2967, 3035, 3102, 3166, 3229, 3290, 3349, 3406, 3461, 3513, 3564, 3612, 3659, 3703, 3745,
    3784, 3822, 3857, 3889, 3920, 3948, 3973, 3996, 4017, 4036, 4052, 4065, 4076, 4085, 4091, 4095,
    4096, 4095, 4091, 4085, 4076, 4065, 4052, 4036, 4017, 3996, 3973, 3948, 3920, 3889, 3857, 3822,
    3784, 3745, 3703, 3659, 3612, 3564, 3513, 3461, 3406, 3349, 3290, 3229, 3166, 3102, 3035, 2967,
    2896, 2824, 2751, 2675, 2598, 2520, 2440, 2359, 2276, 2191, 2106, 2019, 1931, 1842, 1751, 1660,
    1567, 1474, 1380, 1285, 1189, 1092, 995, 897, 799, 700, 601, 501, 401, 301, 201, 101,
    0, -101, -201, -301, -401, -501, -601, -700, -799, -897, -995, -1092, -1189, -1285, -1380, -1474,
    -1567, -1660, -1751, -1842, -1931, -2019, -2106, -2191, -2276, -2359, -2440, -2520, -2598, -2675, -2751, -2824,
    -2896, -2967, -3035, -3102, -3166, -3229, -3290, -3349, -3406, -3461, -3513, -3564, -3612, -3659, -3703, -3745,
    -3784, -3822, -3857, -3889, -3920, -3948, -3973, -3996, -4017, -4036, -4052, -4065, -4076, -4085, -4091, -4095,
    -4096, -4095, -4091, -4085, -4076, -4065, -4052, -4036, -4017, -3996, -3973, -3948, -3920, -3889, -3857, -3822,
    -3784, -3745, -3703, -3659, -3612, -3564, -3513, -3461, -3406, -3349, -3290, -3229, -3166, -3102, -3035, -2967,
    -2896, -2824, -2751, -2675, -2598, -2520, -2440, -2359, -2276, -2191, -2106, -2019, -1931, -1842, -1751, -1660,
    -1567, -1474, -1380, -1285, -1189, -1092, -995, -897, -799, -700, -601, -501, -401, -301, -201, -101,
};

static const s16 k_corner[8][3] = {
    {-SIZE, -SIZE, -SIZE}, {SIZE, -SIZE, -SIZE}, {-SIZE, SIZE, -SIZE}, {SIZE, SIZE, -SIZE},
    {-SIZE, -SIZE, SIZE},  {SIZE, -SIZE, SIZE},  {-SIZE, SIZE, SIZE},  {SIZE, SIZE, SIZE},
};
/* Each face's corners in quad order (top left, top right, bottom left,
 * bottom right as seen from outside) and its outward normal. */
static const u8 k_face[FACES][4] = {
    {0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 6, 2}, {1, 5, 3, 7}, {4, 5, 0, 1}, {2, 3, 6, 7},
};
static const s16 k_normal[FACES][3] = {
    {0, 0, -4096}, {0, 0, 4096}, {-4096, 0, 0}, {4096, 0, 0}, {0, -4096, 0}, {0, 4096, 0},
};
static const s16 k_light[3] = {-2048, -2048, -2896};

#define TEX_X 640u
#define PAGE (10u | 2u << 7) /* x 640, 15-bit */

u32 ot[OT_LEN];
u32 face_pkt[FACES][10];
u32 clear_pkt[4];
static u32 s_faces_drawn;

static s32 fx(s32 a, s32 b) { return (a * b) >> 12; }
static u32 pack(s32 lo, s32 hi) { return ((u32)lo & 0xFFFFu) | (u32)hi << 16; }

static void wait_vblank(void)
{
    while (!(I_STAT & 1u))
        ;
    I_STAT = ~1u;
}

static void upload_texture(void)
{
    u32 x, y;
    GP0 = 0xA0000000u;
    GP0 = TEX_X;
    GP0 = (64u << 16) | 64u;
    for (y = 0; y < 64; y++)
        for (x = 0; x < 64; x += 2) {
            u32 px[2], i;
            for (i = 0; i < 2; i++) {
                u32 cx = (x + i) >> 3, cy = y >> 3;
                u32 edge = ((x + i) & 7u) == 0 || (y & 7u) == 0;
                px[i] = edge ? 0x7FFFu : ((cx ^ cy) & 1u) ? (31u | 8u << 5) : (4u | 12u << 5 | 28u << 10);
            }
            GP0 = px[0] | px[1] << 16;
        }
}

static void setup_gte(void)
{
    gte_enable();
    gte_ctc(5, 0);
    gte_ctc(6, 0);
    gte_ctc(7, DEPTH);
    gte_ctc(24, 160u << 16);
    gte_ctc(25, 120u << 16);
    gte_ctc(26, 256);
    gte_ctc(30, 1024); /* average of four depths */
    gte_ctc(13, 1024); /* ambient a quarter of full light */
    gte_ctc(14, 1024);
    gte_ctc(15, 1024);
    gte_ctc(16, 4096); /* light 1 white: LR1, LG1, LB1 */
    gte_ctc(17, 4096u << 16);
    gte_ctc(18, 0);
    gte_ctc(19, 4096);
    gte_ctc(20, 0);
}

/* Rotation about y by a, then about x by b; the light matrix follows it so
 * that object-space normals light correctly. */
static void set_rotation(u32 a, u32 b)
{
    s32 c = k_sin[(a + 64) & 255], s = k_sin[a & 255];
    s32 cb = k_sin[(b + 64) & 255], sb = k_sin[b & 255];
    s32 r[3][3];
    s32 l[3];
    u32 i;
    r[0][0] = c; r[0][1] = fx(s, sb); r[0][2] = fx(s, cb);
    r[1][0] = 0; r[1][1] = cb;        r[1][2] = -sb;
    r[2][0] = -s; r[2][1] = fx(c, sb); r[2][2] = fx(c, cb);
    gte_ctc(0, pack(r[0][0], r[0][1]));
    gte_ctc(1, pack(r[0][2], r[1][0]));
    gte_ctc(2, pack(r[1][1], r[1][2]));
    gte_ctc(3, pack(r[2][0], r[2][1]));
    gte_ctc(4, r[2][2]);
    for (i = 0; i < 3; i++)
        l[i] = fx(k_light[0], r[0][i]) + fx(k_light[1], r[1][i]) + fx(k_light[2], r[2][i]);
    gte_ctc(8, pack(l[0], l[1]));
    gte_ctc(9, pack(l[2], 0));
    gte_ctc(10, 0);
    gte_ctc(11, 0);
    gte_ctc(12, 0);
}

static void load_vertex(u32 slot, const s16* v)
{
    u32 xy = pack(v[0], v[1]), z = (u32)(s32)v[2];
    if (slot == 0) {
        gte_mtc(0, xy);
        gte_mtc(1, z);
    } else if (slot == 1) {
        gte_mtc(2, xy);
        gte_mtc(3, z);
    } else {
        gte_mtc(4, xy);
        gte_mtc(5, z);
    }
}

static void build_face(u32 f)
{
    u32* p = face_pkt[f];
    u32 sxy[4], otz, colour;
    s32 nclip;
    load_vertex(0, k_corner[k_face[f][0]]);
    load_vertex(1, k_corner[k_face[f][1]]);
    load_vertex(2, k_corner[k_face[f][2]]);
    gte_cmd(GTE_RTPT);
    gte_cmd(GTE_NCLIP);
    gte_mfc(24, nclip);
    if (nclip <= 0)
        return; /* facing away */
    gte_mfc(12, sxy[0]);
    gte_mfc(13, sxy[1]);
    gte_mfc(14, sxy[2]);
    load_vertex(0, k_corner[k_face[f][3]]);
    gte_cmd(GTE_RTPS);
    gte_mfc(14, sxy[3]);
    gte_cmd(GTE_AVSZ4);
    gte_mfc(7, otz);
    load_vertex(0, k_normal[f]);
    gte_mtc(6, 0x2C808080u);
    gte_cmd(GTE_NCCS);
    gte_mfc(22, colour);

    p[1] = 0x2C000000u | (colour & 0xFFFFFFu);
    p[2] = sxy[0];
    p[3] = 0; /* uv (0, 0), CLUT unused */
    p[4] = sxy[1];
    p[5] = PAGE << 16 | 63u;
    p[6] = sxy[2];
    p[7] = 63u << 8;
    p[8] = sxy[3];
    p[9] = 63u << 8 | 63u;
    otz >>= 3;
    if (otz < 1)
        otz = 1;
    if (otz > OT_LEN - 2)
        otz = OT_LEN - 2;
    ot_add(ot, otz, p, 9);
    s_faces_drawn++;
}

static void draw_frame(u32 frame, u32 buf)
{
    u32 f, top = buf * 256u;
    GP0 = 0xE3000000u | top << 10;
    GP0 = 0xE4000000u | (top + 239u) << 10 | 319u;
    GP0 = 0xE5000000u | top << 11;
    ot_clear(ot, OT_LEN);
    clear_pkt[1] = 0x02301008u;
    clear_pkt[2] = top << 16;
    clear_pkt[3] = (240u << 16) | 320u;
    ot_add(ot, OT_LEN - 1u, clear_pkt, 3);
    set_rotation(frame * 5u, frame * 3u + 20u);
    for (f = 0; f < FACES; f++)
        build_face(f);
    ot_draw(ot, OT_LEN);
}

int main(void)
{
    u32 frames = guest_out[1], frame;
    dma_enable(DMA_CH_GPU);
    dma_enable(DMA_CH_OTC);
    GPU_GP1 = 0x00000000u;
    GPU_GP1 = 0x08000001u;                       /* 320 x 240, NTSC, 15-bit */
    GPU_GP1 = 0x06000000u | 0xC60u << 12 | 0x260u; /* 2560 dot-clock cycles wide */
    GPU_GP1 = 0x07000000u | 256u << 10 | 16u;
    GP0 = 0xE100010Au;
    upload_texture();
    setup_gte();
    I_MASK = 0;
    I_STAT = 0;
    for (frame = 0; frame < frames; frame++) {
        u32 buf = frame & 1u;
        wait_vblank();
        draw_frame(frame, buf);
        GPU_GP1 = 0x05000000u | (buf * 256u) << 10; /* show what was just drawn */
        GPU_GP1 = 0x03000000u;
    }
    guest_out[2] = s_faces_drawn;
    return 0;
}
