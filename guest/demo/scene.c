/* The 3D scene: a tiled floor, two crates, a brick pyramid and a gem with a
 * small crate circling it, seen by a camera that circles the whole once in
 * the demo's ten seconds, as far as the player's pad turns, tilts and moves
 * it. Every triangle goes through the GTE: RTPT projects its corners, NCLIP
 * culls it when it faces away, AVSZ3 gives its depth in the ordering table,
 * and NCDS (flat faces, with the depth cue fading into the background) or
 * NCCT (the gem's smooth normals) lights it. The meshes are built once at
 * start from a few shapes. */
#include "demo.h"
#include "gte.h"

#define MAX_TRIS 320u
#define TILE_CRATE 0u
#define TILE_BRICK 1u
#define TILE_FLOOR 2u
#define TILE_GEM 3u

typedef struct Tri {
    s16 v[3][3]; /* corners */
    s16 n[3][3]; /* normals at the corners (all three the face's for a flat one) */
    u8 uv[3][2];
    u8 tile, smooth;
} Tri;

typedef struct Object {
    u32 first, count; /* its triangles */
    s32 x, y, z;
} Object;

enum { OBJ_FLOOR, OBJ_CRATE, OBJ_PYRAMID, OBJ_GEM, OBJ_MOON, OBJ_CRATE2, OBJ_COUNT };

static Tri s_tris[MAX_TRIS];
static u32 s_tri_count;
static Object s_objects[OBJ_COUNT];
static Texture s_tiles;

/* Directions towards the two lights in the world (4.12), and their colours
 * as the light-colour matrix's columns: a warm key light and a cool fill. */
static const s32 k_light_dir[2][3] = {{-2365, -2365, -2365}, {2896, -1024, 2700}};
static const s32 k_light_rgb[2][3] = {{3900, 3500, 3000}, {700, 900, 1600}};

/* ---- building the meshes ---------------------------------------------------------------- */

static Vec vsub(const s16* a, const s16* b)
{
    Vec r = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return r;
}

static Vec cross(Vec a, Vec b)
{
    Vec r = {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    return r;
}

static void set3(s16* d, s32 x, s32 y, s32 z)
{
    d[0] = (s16)x;
    d[1] = (s16)y;
    d[2] = (s16)z;
}

/* Adds a triangle whose front faces away from `inside`: the corners are
 * turned so that the front is clockwise on screen, which NCLIP keeps. */
static Tri* add_tri(const s16* a, const s16* b, const s16* c, const u8* ta, const u8* tb, const u8* tc,
                    const s32* inside, u32 tile)
{
    Tri* t;
    Vec n, out;
    u32 i;
    if (s_tri_count >= MAX_TRIS)
        return 0;
    t = &s_tris[s_tri_count++];
    for (i = 0; i < 3; i++) {
        t->v[0][i] = a[i];
        t->v[1][i] = b[i];
        t->v[2][i] = c[i];
    }
    t->uv[0][0] = ta[0], t->uv[0][1] = ta[1];
    t->uv[1][0] = tb[0], t->uv[1][1] = tb[1];
    t->uv[2][0] = tc[0], t->uv[2][1] = tc[1];
    t->tile = (u8)tile;
    t->smooth = 0;
    n = cross(vsub(t->v[2], t->v[0]), vsub(t->v[1], t->v[0]));
    vec_normalise(&n);
    out.x = (a[0] + b[0] + c[0]) / 3 - inside[0];
    out.y = (a[1] + b[1] + c[1]) / 3 - inside[1];
    out.z = (a[2] + b[2] + c[2]) / 3 - inside[2];
    vec_normalise(&out);
    if (n.x * out.x + n.y * out.y + n.z * out.z < 0) {
        for (i = 0; i < 3; i++) {
            s16 v = t->v[1][i];
            t->v[1][i] = t->v[2][i];
            t->v[2][i] = v;
        }
        t->uv[1][0] = tc[0], t->uv[1][1] = tc[1];
        t->uv[2][0] = tb[0], t->uv[2][1] = tb[1];
        n.x = -n.x, n.y = -n.y, n.z = -n.z;
    }
    for (i = 0; i < 3; i++)
        set3(t->n[i], n.x, n.y, n.z);
    return t;
}

/* A quad as two triangles, its texture the whole tile. */
static void add_quad(const s16* a, const s16* b, const s16* c, const s16* d, const s32* inside, u32 tile)
{
    static const u8 k_uv[4][2] = {{0, 0}, {63, 0}, {0, 63}, {63, 63}};
    add_tri(a, b, c, k_uv[0], k_uv[1], k_uv[2], inside, tile);
    add_tri(b, d, c, k_uv[1], k_uv[3], k_uv[2], inside, tile);
}

static u32 build_box(s32 half, u32 tile)
{
    static const s32 k_centre[3] = {0, 0, 0};
    /* The six faces, each by its four corners (bit 0: +x, 1: +y, 2: +z)
     * around its rim. */
    static const u8 k_faces[6][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 2, 4, 6}, {1, 3, 5, 7}, {0, 1, 4, 5}, {2, 3, 6, 7}};
    s16 corner[8][3];
    u32 i, first = s_tri_count;
    for (i = 0; i < 8; i++)
        set3(corner[i], i & 1u ? half : -half, i & 2u ? half : -half, i & 4u ? half : -half);
    for (i = 0; i < 6; i++)
        add_quad(corner[k_faces[i][0]], corner[k_faces[i][1]], corner[k_faces[i][2]], corner[k_faces[i][3]],
                 k_centre, tile);
    return first;
}

static u32 build_pyramid(s32 half, s32 height, u32 tile)
{
    static const u8 k_apex_uv[2] = {32, 0}, k_left_uv[2] = {0, 63}, k_right_uv[2] = {63, 63};
    const s32 inside[3] = {0, height / 4, 0};
    s16 apex[3], base[4][3];
    u32 i, first = s_tri_count;
    set3(apex, 0, -height / 2, 0);
    for (i = 0; i < 4; i++)
        set3(base[i], i & 1u ? half : -half, height / 2, i & 2u ? half : -half);
    add_tri(apex, base[0], base[1], k_apex_uv, k_left_uv, k_right_uv, inside, tile);
    add_tri(apex, base[1], base[3], k_apex_uv, k_left_uv, k_right_uv, inside, tile);
    add_tri(apex, base[3], base[2], k_apex_uv, k_left_uv, k_right_uv, inside, tile);
    add_tri(apex, base[2], base[0], k_apex_uv, k_left_uv, k_right_uv, inside, tile);
    add_quad(base[0], base[1], base[2], base[3], inside, tile);
    return first;
}

static u32 build_floor(s32 tiles, s32 size, u32 tile)
{
    const s32 below[3] = {0, 10000, 0};
    s16 c[4][3];
    s32 i, j, k, x0 = -tiles * size / 2;
    u32 first = s_tri_count;
    for (i = 0; i < tiles; i++)
        for (j = 0; j < tiles; j++) {
            for (k = 0; k < 4; k++)
                set3(c[k], x0 + (i + (k & 1)) * size, 0, x0 + (j + (k >> 1)) * size);
            add_quad(c[0], c[1], c[2], c[3], below, tile);
        }
    return first;
}

/* A point of the gem: on the sphere of the radius, its normal pointing out
 * and its texel where the normal points. */
static void gem_point(Vec dir, s32 radius, s16* v, s16* n, u8* uv)
{
    vec_normalise(&dir);
    set3(v, dir.x * radius / 4096, dir.y * radius / 4096, dir.z * radius / 4096);
    set3(n, dir.x, dir.y, dir.z);
    uv[0] = (u8)((dir.x + 4096) * 63 / 8192);
    uv[1] = (u8)((dir.y + 4096) * 63 / 8192);
}

/* An octahedron whose faces are cut into steps x steps triangles pushed out
 * onto a sphere, lit by its smooth normals. */
static u32 build_gem(s32 radius, s32 steps, u32 tile)
{
    static const s32 k_centre[3] = {0, 0, 0};
    u32 face, first = s_tri_count;
    for (face = 0; face < 8; face++) {
        s32 sx = face & 1u ? 4096 : -4096, sy = face & 2u ? 4096 : -4096, sz = face & 4u ? 4096 : -4096;
        s32 i, j;
        for (i = 0; i < steps; i++)
            for (j = 0; j < steps - i; j++) {
                /* Barycentric grid over the face's corners x, y and z. */
                s32 k;
                for (k = 0; k < 2; k++) {
                    s32 pi[3], pj[3], m;
                    s16 v[3][3], n[3][3];
                    u8 uv[3][2];
                    Tri* t;
                    if (k == 1 && j == steps - i - 1)
                        break;
                    pi[0] = i + k, pj[0] = j + k;
                    pi[1] = i + 1, pj[1] = j;
                    pi[2] = i, pj[2] = j + 1;
                    for (m = 0; m < 3; m++) {
                        Vec d;
                        d.x = sx * (steps - pi[m] - pj[m]) / steps;
                        d.y = sy * pi[m] / steps;
                        d.z = sz * pj[m] / steps;
                        gem_point(d, radius, v[m], n[m], uv[m]);
                    }
                    t = add_tri(v[0], v[1], v[2], uv[0], uv[1], uv[2], k_centre, tile);
                    if (!t)
                        return first;
                    /* add_tri may have swapped corners 1 and 2. */
                    if (t->v[1][0] == v[1][0] && t->v[1][1] == v[1][1] && t->v[1][2] == v[1][2]) {
                        set3(t->n[0], n[0][0], n[0][1], n[0][2]);
                        set3(t->n[1], n[1][0], n[1][1], n[1][2]);
                        set3(t->n[2], n[2][0], n[2][1], n[2][2]);
                    } else {
                        set3(t->n[0], n[0][0], n[0][1], n[0][2]);
                        set3(t->n[1], n[2][0], n[2][1], n[2][2]);
                        set3(t->n[2], n[1][0], n[1][1], n[1][2]);
                    }
                    t->smooth = 1;
                }
            }
    }
    return first;
}

static void place(u32 id, u32 first, s32 x, s32 y, s32 z)
{
    s_objects[id].first = first;
    s_objects[id].count = s_tri_count - first;
    s_objects[id].x = x;
    s_objects[id].y = y;
    s_objects[id].z = z;
}

void scene_init(const Texture* tiles)
{
    s_tiles = *tiles;
    s_tri_count = 0;
    place(OBJ_FLOOR, build_floor(6, 220, TILE_FLOOR), 0, 200, 0);
    place(OBJ_CRATE, build_box(130, TILE_CRATE), -420, 70, 120);
    place(OBJ_PYRAMID, build_pyramid(170, 320, TILE_BRICK), 380, 40, -160);
    place(OBJ_GEM, build_gem(150, 3, TILE_GEM), 0, -140, 0);
    place(OBJ_MOON, build_box(45, TILE_CRATE), 0, -140, 0);
    place(OBJ_CRATE2, build_box(80, TILE_CRATE), -120, 120, -430);

    gte_enable();

    /* Projection: the screen's centre, the focal distance; AVSZ3 gives a
     * quarter of the mean depth, one table entry per four units. */
    gte_ctc(24, (u32)(SCREEN_W / 2) << 16);
    gte_ctc(25, (u32)(SCREEN_H / 2) << 16);
    gte_ctc(26, 240);
    gte_ctc(29, 341);
    /* Depth cue: nothing nearer than 1200, half-way to the far colour (the
     * background's) at 2400. */
    gte_ctc(27, (u32)-1280);
    gte_ctc(28, 0x1000000);
    gte_ctc(21, 0x10u << 4);
    gte_ctc(22, 0x18u << 4);
    gte_ctc(23, 0x30u << 4);
    /* Ambient light, and the light colours as columns. */
    gte_ctc(13, 900);
    gte_ctc(14, 900);
    gte_ctc(15, 1000);
    gte_ctc(16, ((u32)k_light_rgb[0][0] & 0xFFFFu) | (u32)k_light_rgb[1][0] << 16);
    gte_ctc(17, (u32)k_light_rgb[0][1] << 16);
    gte_ctc(18, (u32)k_light_rgb[1][1]);
    gte_ctc(19, (u32)k_light_rgb[0][2] | (u32)k_light_rgb[1][2] << 16);
    gte_ctc(20, 0);
}

/* ---- drawing ------------------------------------------------------------------------------------- */

static u32 pack(s32 lo, s32 hi) { return ((u32)lo & 0xFFFFu) | (u32)hi << 16; }

/* Rotation and translation from the object to the camera, and the lights
 * turned into the object's own frame. */
static void set_transform(const Mat* view, const Mat* world)
{
    Mat m;
    s32 l[3][3];
    u32 i, j;
    mat_mul(&m, view, world);
    gte_ctc(0, pack(m.m[0][0], m.m[0][1]));
    gte_ctc(1, pack(m.m[0][2], m.m[1][0]));
    gte_ctc(2, pack(m.m[1][1], m.m[1][2]));
    gte_ctc(3, pack(m.m[2][0], m.m[2][1]));
    gte_ctc(4, m.m[2][2]);
    gte_ctc(5, m.t[0]);
    gte_ctc(6, m.t[1]);
    gte_ctc(7, m.t[2]);
    for (i = 0; i < 3; i++)
        for (j = 0; j < 3; j++)
            l[i][j] = i < 2 ? (k_light_dir[i][0] * world->m[0][j] + k_light_dir[i][1] * world->m[1][j] +
                               k_light_dir[i][2] * world->m[2][j]) >> 12
                            : 0;
    gte_ctc(8, pack(l[0][0], l[0][1]));
    gte_ctc(9, pack(l[0][2], l[1][0]));
    gte_ctc(10, pack(l[1][1], l[1][2]));
    gte_ctc(11, pack(l[2][0], l[2][1]));
    gte_ctc(12, l[2][2]);
}

static void draw_tri(const Tri* t, SceneStats* stats)
{
    u32 sxy0, sxy1, sxy2, otz, page, clut, uv0, uv1, uv2;
    s32 nclip;
    u32* p;
    gte_mtc(0, pack(t->v[0][0], t->v[0][1]));
    gte_mtc(1, (u32)(s32)t->v[0][2]);
    gte_mtc(2, pack(t->v[1][0], t->v[1][1]));
    gte_mtc(3, (u32)(s32)t->v[1][2]);
    gte_mtc(4, pack(t->v[2][0], t->v[2][1]));
    gte_mtc(5, (u32)(s32)t->v[2][2]);
    gte_cmd(GTE_RTPT);
    gte_cmd(GTE_NCLIP);
    gte_mfc(24, nclip);
    if (nclip <= 0) {
        stats->culled++;
        return;
    }
    gte_mfc(12, sxy0);
    gte_mfc(13, sxy1);
    gte_mfc(14, sxy2);
    gte_cmd(GTE_AVSZ3);
    gte_mfc(7, otz);

    page = s_tiles.tpage;
    clut = s_tiles.clut + ((u32)t->tile << 6);
    uv0 = (u32)(t->uv[0][0] + (t->tile & 1u) * 64u) | (u32)(t->uv[0][1] + (t->tile >> 1) * 64u) << 8;
    uv1 = (u32)(t->uv[1][0] + (t->tile & 1u) * 64u) | (u32)(t->uv[1][1] + (t->tile >> 1) * 64u) << 8;
    uv2 = (u32)(t->uv[2][0] + (t->tile & 1u) * 64u) | (u32)(t->uv[2][1] + (t->tile >> 1) * 64u) << 8;

    if (t->smooth) {
        u32 c0, c1, c2;
        gte_mtc(0, pack(t->n[0][0], t->n[0][1]));
        gte_mtc(1, (u32)(s32)t->n[0][2]);
        gte_mtc(2, pack(t->n[1][0], t->n[1][1]));
        gte_mtc(3, (u32)(s32)t->n[1][2]);
        gte_mtc(4, pack(t->n[2][0], t->n[2][1]));
        gte_mtc(5, (u32)(s32)t->n[2][2]);
        gte_mtc(6, 0x34808080u); /* textured Gouraud triangle */
        gte_cmd(GTE_NCCT);
        gte_mfc(20, c0);
        gte_mfc(21, c1);
        gte_mfc(22, c2);
        p = gfx_packet(otz, 9);
        if (!p)
            return;
        p[1] = c0;
        p[2] = sxy0;
        p[3] = clut << 16 | uv0;
        p[4] = c1 & 0xFFFFFFu;
        p[5] = sxy1;
        p[6] = page << 16 | uv1;
        p[7] = c2 & 0xFFFFFFu;
        p[8] = sxy2;
        p[9] = uv2;
    } else {
        u32 c;
        gte_mtc(0, pack(t->n[0][0], t->n[0][1]));
        gte_mtc(1, (u32)(s32)t->n[0][2]);
        gte_mtc(6, 0x24808080u); /* textured flat triangle */
        gte_cmd(GTE_NCDS);
        gte_mfc(22, c);
        p = gfx_packet(otz, 7);
        if (!p)
            return;
        p[1] = c;
        p[2] = sxy0;
        p[3] = clut << 16 | uv0;
        p[4] = sxy1;
        p[5] = page << 16 | uv1;
        p[6] = sxy2;
        p[7] = uv2;
    }
    stats->drawn++;
}

static void draw_object(const Object* o, const Mat* view, u32 ax, u32 ay, u32 az, s32 dy, SceneStats* stats)
{
    Mat world;
    u32 i;
    mat_rotation(&world, ax, ay, az);
    world.t[0] = o->x;
    world.t[1] = o->y + dy;
    world.t[2] = o->z;
    set_transform(view, &world);
    for (i = 0; i < o->count; i++)
        draw_tri(&s_tris[o->first + i], stats);
    stats->objects++;
}

void scene_draw(u32 frame, const Camera* cam, SceneStats* stats)
{
    Mat yaw, pitch, view;
    u32 turn = frame * 4096u / DEMO_FRAMES + (u32)cam->yaw; /* one turn of the camera over the demo */
    s32 bob = isin(frame * 40u) * 50 / 4096;
    Object moon = s_objects[OBJ_MOON];

    stats->objects = stats->drawn = stats->culled = 0;
    mat_rotation(&yaw, 0, turn, 0);
    mat_rotation(&pitch, (u32)(330 + isin(frame * 12u) * 90 / 4096 + cam->pitch), 0, 0);
    mat_mul(&view, &pitch, &yaw);
    view.t[0] = 0;
    view.t[1] = 60;
    view.t[2] = 1500 + isin(frame * 7u) * 250 / 4096 + cam->distance;

    draw_object(&s_objects[OBJ_FLOOR], &view, 0, 0, 0, 0, stats);
    draw_object(&s_objects[OBJ_CRATE], &view, 0, frame * 24u, 0, 0, stats);
    draw_object(&s_objects[OBJ_PYRAMID], &view, 0, 4096u - frame * 16u, 0, 0, stats);
    draw_object(&s_objects[OBJ_GEM], &view, frame * 9u, frame * 21u, 0, bob, stats);
    moon.x += isin(frame * 30u) * 300 / 4096;
    moon.z += icos(frame * 30u) * 300 / 4096;
    draw_object(&moon, &view, frame * 50u, frame * 35u, frame * 20u, bob, stats);
    draw_object(&s_objects[OBJ_CRATE2], &view, 0, 700u + frame * 8u, 0, 0, stats);
}
