// Vertex placement and flat-triangle matching (fg_place.h). The camera
// motion is applied in f64; a vertex is never carried closer than a
// quarter of its depth (and 16 units), since a camera passing through
// geometry cannot be interpolated, and such vertices are counted so that
// the flip refuses the fit. Borrowed vertices first look for the placed
// edge they lie on (within 0.75 pixel, through a 16-pixel grid), then fall
// back to the mean motion of the triangles they belong to, keyed by their
// position in sixteenths of a pixel.
#include "render/framegen/fg_place.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Grows *p to hold n elements (kept, never shrunk); false when memory ran out.
template <typename T>
bool grow(T** p, size_t* cap, size_t n)
{
    if (n <= *cap)
        return true;
    // Capacity starts at 1024 and doubles, so asking for 3000 gives 4096. On failure the old block
    // and capacity stay valid, which lets callers skip their step and carry on.
    size_t c = *cap ? *cap : 1024;
    while (c < n)
        c *= 2;
    void* q = std::realloc(*p, c * sizeof(T));
    if (!q)
        return false;
    *p = static_cast<T*>(q);
    *cap = c;
    return true;
}

// The screen displacement of each vertex, built up by the steps of fg_cam_place and added to the
// positions at the end. Being shared static scratch, it allows one placement at a time.
float* s_dx = nullptr;
float* s_dy = nullptr;
// Each buffer has its own capacity because one may have grown when the next ran out of memory.
size_t s_dcap = 0, s_dycap = 0;
uint8_t* s_res = nullptr;  // borrowed vertex resolved by an edge
size_t s_rescap = 0;
// The distance from a borrowed vertex to the nearest edge found so far, in pixels.
float* s_best = nullptr;
size_t s_bestcap = 0;
int32_t* s_next = nullptr;  // the grid's per-vertex links
size_t s_nextcap = 0;
int32_t* s_head = nullptr;  // per cell its first vertex
size_t s_headcap = 0;

// A hash slot that sums displacements for one key; the mean is sx / n and sy / n. Two steps use
// the same table in turn, each after a reset.
struct Entry {
    int32_t kx, ky;
    double sx, sy;
    uint32_t n;
    uint8_t used;
};
Entry* s_tab = nullptr;
size_t s_tabcap = 0;

uint32_t pow2_at_least(uint64_t n)
{
    // The result must be a power of two because lookup wraps its index with size - 1. For example
    // 100 gives 128, and small requests give 64.
    uint32_t s = 64;
    while (s < n)
        s *= 2;
    return s;
}

// Rounding to the nearest sixteenth makes nearly equal positions share a key: 10.00 and 10.03 both
// give 160, while 10.04 gives 161.
int32_t key16(float v) { return int32_t(std::lrint(16.0 * double(v))); }

// The table's entry for (kx, ky), made empty when new; null when full.
Entry* lookup(uint32_t size, int32_t kx, int32_t ky)
{
    // Unsigned arithmetic keeps the hash defined for negative coordinates and on overflow.
    // Collisions move on to the next slot. Since a miss creates an entry, readers have to check n
    // before dividing.
    uint32_t i = (uint32_t(kx) * 73856093u ^ uint32_t(ky) * 19349663u) & (size - 1);
    for (uint32_t probe = 0; probe < size; probe++, i = (i + 1) & (size - 1)) {
        Entry& e = s_tab[i];
        if (!e.used) {
            e = Entry{kx, ky, 0, 0, 0, 1};
            return &e;
        }
        if (e.kx == kx && e.ky == ky)
            return &e;
    }
    return nullptr;
}

bool table_reset(uint32_t size)
{
    if (!grow(&s_tab, &s_tabcap, size))
        return false;
    // Only the first size slots are cleared, and the buffer may be larger and hold old entries
    // beyond them. The lookups that follow must therefore use this same size.
    for (uint32_t i = 0; i < size; i++)
        s_tab[i].used = 0;
    return true;
}

void quat_matrix(const double q[4], double r[9])
{
    // The matrix is stored by rows and is a rotation only for a unit quaternion; w = 1 gives the
    // identity.
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    r[0] = 1 - 2 * (y * y + z * z), r[1] = 2 * (x * y - w * z), r[2] = 2 * (x * z + w * y);
    r[3] = 2 * (x * y + w * z), r[4] = 1 - 2 * (x * x + z * z), r[5] = 2 * (y * z - w * x);
    r[6] = 2 * (x * z - w * y), r[7] = 2 * (y * z + w * x), r[8] = 1 - 2 * (x * x + y * y);
}

// M = R(x) R^T and t = x T - M T of one view.
void view_motion(const FgCamView& v, double x, double m[9], double t[3])
{
    // The fit says b = R a + T. Undoing it and applying the share x of the motion gives R(x) R^T
    // (b - T) + x T. At x = 1 the point stays put. Without rotation, T z = 100 and x = 0.25 give t
    // z = 25 - 100 = -75, so depth 400 becomes 325.
    if (x < 0)
        x = 0;
    const double w = v.rot[0];
    // The absolute value selects the shorter turn, and sign below flips the axis to match. The
    // full angle is scaled by x, so half of a 10 degree turn is 5 degrees.
    const double theta = 2 * std::acos(std::fmin(std::fabs(w), 1.0));
    const double s = std::sqrt(std::fmax(1 - w * w, 0.0));
    double rx[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // For almost no rotation the axis cannot be had by dividing by s, so R(x) stays the identity.
    if (s > 1e-9) {
        const double sign = w < 0 ? -1 : 1;
        const double half = 0.5 * x * theta, sh = std::sin(half);
        const double q[4] = {std::cos(half), sign * v.rot[1] / s * sh, sign * v.rot[2] / s * sh, sign * v.rot[3] / s * sh};
        quat_matrix(q, rx);
    }
    double r[9];
    quat_matrix(v.rot, r);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double a = 0;
            for (int k = 0; k < 3; k++)
                a += rx[3 * i + k] * r[3 * j + k];  // R(x) R^T
            m[3 * i + j] = a;
        }
    for (int i = 0; i < 3; i++)
        t[i] = x * v.trans[i] - (m[3 * i] * v.trans[0] + m[3 * i + 1] * v.trans[1] + m[3 * i + 2] * v.trans[2]);
}

// These two classes have a camera-space motion of their own. The steps below take motion from them
// and give it to borrowed vertices.
bool placed_kind(uint8_t k) { return k == FG_VERT_CAMERA || k == FG_VERT_OWN; }
// A triangle whose three source values are all zero is treated as flat by the matching further
// down.
bool has_source(const FgPrim& t) { return t.src[0] || t.src[1] || t.src[2]; }

// Step 3: borrowed vertices that lie on a placed edge take its motion.
void resolve_on_edges(const FgPrimList* list, const FgVertexFit* vfit, uint32_t nv)
{
    // Borrowed vertices are sorted into 16-pixel cells, then edges with two placed ends look
    // through the cells their bounding box covers. Displacements are read from placed vertices and
    // written to borrowed ones, so an edge cannot pick up a result of this step.
    const FgPrim* p = list->items;
    float minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
    for (uint32_t i = 0; i < nv; i++) {
        const float x = p[i / 3].sx[i % 3], y = p[i / 3].sy[i % 3];
        if (!std::isfinite(x) || !std::isfinite(y))
            continue;
        minx = std::fmin(minx, x), maxx = std::fmax(maxx, x);
        miny = std::fmin(miny, y), maxy = std::fmax(maxy, y);
    }
    // The bounds are still infinite when no vertex has a finite position, and there is nothing to
    // bin.
    if (!(minx <= maxx))
        return;
    // Cells are limited to -64..128, which bounds the grid to 193 by 193 however far a vertex lies
    // off screen. For example x = 37 falls into cell 2.
    const auto cell = [](float v) {
        const double c = std::floor(double(v) * 0.0625);
        return int32_t(c < -64 ? -64 : c > 128 ? 128 : c);
    };
    const int32_t gx0 = cell(minx), gx1 = cell(maxx), gy0 = cell(miny), gy1 = cell(maxy);
    const int32_t gw = gx1 - gx0 + 1, gh = gy1 - gy0 + 1;
    // Without memory the step is left out. s_res stays 0, so these vertices go on to the triangle
    // means.
    if (!grow(&s_head, &s_headcap, size_t(gw) * gh) || !grow(&s_next, &s_nextcap, nv) || !grow(&s_best, &s_bestcap, nv))
        return;
    for (int32_t c = 0; c < gw * gh; c++)
        s_head[c] = -1;
    for (uint32_t i = 0; i < nv; i++) {
        if (vfit[i].kind != FG_VERT_BORROWED)
            continue;
        const float x = p[i / 3].sx[i % 3], y = p[i / 3].sy[i % 3];
        // The cell is computed without the limit here, so a vertex beyond the grid is skipped
        // instead of being put into a border cell. Written this way, the test also drops NaN.
        const double cx = std::floor(double(x) * 0.0625), cy = std::floor(double(y) * 0.0625);
        if (!(cx >= gx0 && cx <= gx1 && cy >= gy0 && cy <= gy1))
            continue;
        const int32_t c = (int32_t(cy) - gy0) * gw + (int32_t(cx) - gx0);
        // The vertex is pushed at the front of its cell's list, which ends at -1. Its starting
        // distance doubles as the tolerance.
        s_next[i] = s_head[c];
        s_head[c] = int32_t(i);
        s_best[i] = 0.75f;
    }
    for (uint32_t t = 0; t < list->count; t++)
        for (int e = 0; e < 3; e++) {
            const uint32_t ia = 3 * t + e, ib = 3 * t + (e + 1) % 3;
            if (!placed_kind(vfit[ia].kind) || !placed_kind(vfit[ib].kind))
                continue;
            const double ax = p[t].sx[e], ay = p[t].sy[e], bx = p[t].sx[(e + 1) % 3], by = p[t].sy[(e + 1) % 3];
            const double ex = bx - ax, ey = by - ay, len2 = ex * ex + ey * ey;
            // Edges shorter than a pixel are skipped; their direction is too poor for a
            // projection, and a zero length would divide by zero.
            if (!(len2 >= 1))
                continue;
            const int32_t c0 = cell(float(std::fmin(ax, bx))), c1 = cell(float(std::fmax(ax, bx)));
            const int32_t r0 = cell(float(std::fmin(ay, by))), r1 = cell(float(std::fmax(ay, by)));
            const int32_t x0 = c0 < gx0 ? gx0 : c0, x1 = c1 > gx1 ? gx1 : c1;
            const int32_t y0 = r0 < gy0 ? gy0 : r0, y1 = r1 > gy1 ? gy1 : r1;
            // A single edge may search at most 4096 cells, which bounds the work for very long
            // ones.
            if (x1 < x0 || y1 < y0 || int64_t(x1 - x0 + 1) * (y1 - y0 + 1) > 4096)
                continue;
            for (int32_t cy = y0; cy <= y1; cy++)
                for (int32_t cx = x0; cx <= x1; cx++)
                    for (int32_t i = s_head[(cy - gy0) * gw + (cx - gx0)]; i >= 0; i = s_next[i]) {
                        const double px = p[i / 3].sx[i % 3], py = p[i / 3].sy[i % 3];
                        // u is the vertex's place along the edge. The ends themselves are
                        // excluded, and on equal distance the first edge found is kept.
                        const double u = ((px - ax) * ex + (py - ay) * ey) / len2;
                        if (!(u > 0 && u < 1))
                            continue;
                        const double qx = ax + u * ex - px, qy = ay + u * ey - py;
                        const double d = std::sqrt(qx * qx + qy * qy);
                        if (!(d < s_best[i]))
                            continue;
                        s_best[i] = float(d);
                        // The motion is interpolated along the edge: ends that move 2 and 6 pixels
                        // give 3 at u = 0.25.
                        s_dx[i] = float(s_dx[ia] + (s_dx[ib] - s_dx[ia]) * u);
                        s_dy[i] = float(s_dy[ia] + (s_dy[ib] - s_dy[ia]) * u);
                        s_res[i] = 1;
                    }
        }
}

// Step 4: the rest take the mean motion of their triangles' placed vertices.
uint32_t resolve_by_triangles(const FgPrimList* list, const FgVertexFit* vfit, uint32_t nv)
{
    uint32_t unresolved = 0;
    for (uint32_t i = 0; i < nv; i++)
        unresolved += vfit[i].kind == FG_VERT_BORROWED;
    // The table has at least twice as many slots as borrowed vertices, counting those an edge has
    // resolved, so it stays at most half full and lookups find a slot.
    const uint32_t size = pow2_at_least(2 * uint64_t(unresolved));
    if (!unresolved || !table_reset(size))
        return 0;
    const FgPrim* p = list->items;
    uint32_t spread = 0;
    for (uint32_t t = 0; t < list->count; t++) {
        double wx = 0, wy = 0;
        int n = 0;
        for (int k = 0; k < 3; k++) {
            const uint32_t i = 3 * t + k;
            if (placed_kind(vfit[i].kind) && std::isfinite(s_dx[i]) && std::isfinite(s_dy[i]))
                wx += s_dx[i], wy += s_dy[i], n++;
        }
        if (!n)
            continue;
        wx /= n, wy /= n;
        // The largest squared distance of a placed corner's motion from the mean. Above 1, the
        // corners disagree by more than a pixel and the borrowed vertices using that mean are
        // counted as spread.
        double far = 0;
        for (int k = 0; k < 3; k++) {
            const uint32_t i = 3 * t + k;
            if (placed_kind(vfit[i].kind) && std::isfinite(s_dx[i]) && std::isfinite(s_dy[i]))
                far = std::fmax(far, (s_dx[i] - wx) * (s_dx[i] - wx) + (s_dy[i] - wy) * (s_dy[i] - wy));
        }
        for (int k = 0; k < 3; k++) {
            const uint32_t i = 3 * t + k;
            if (vfit[i].kind != FG_VERT_BORROWED || s_res[i])
                continue;
            // Sums are kept per position, so triangles meeting at one point contribute together:
            // means of 2 and 4 give 3.
            if (Entry* e = lookup(size, key16(p[t].sx[k]), key16(p[t].sy[k]))) {
                e->sx += wx, e->sy += wy, e->n++;
                spread += far > 1;
            }
        }
    }
    // The means are read in a second pass, once the sums are complete. A vertex whose triangles
    // have no placed corner finds n = 0 and keeps its zero displacement.
    for (uint32_t i = 0; i < nv; i++) {
        if (vfit[i].kind != FG_VERT_BORROWED || s_res[i])
            continue;
        const Entry* e = lookup(size, key16(p[i / 3].sx[i % 3]), key16(p[i / 3].sy[i % 3]));
        if (e && e->n)
            s_dx[i] = float(e->sx / e->n), s_dy[i] = float(e->sy / e->n);
    }
    return spread;
}

// Step 5: vertices at one place in one view move together.
void share_vertices(const FgPrimList* list, const FgVertexFit* vfit, uint32_t nv)
{
    // Twice the vertex count, three per triangle, so the table stays at most half full.
    const uint32_t size = pow2_at_least(6 * uint64_t(list->count));
    if (!table_reset(size))
        return;
    const FgPrim* p = list->items;
    // The view index goes into the top byte of the x key, so vertices of different views at one
    // position are averaged apart.
    const auto key = [&](uint32_t i, int32_t* kx, int32_t* ky) {
        *kx = key16(p[i / 3].sx[i % 3]) ^ int32_t(uint32_t(int32_t(vfit[i].view)) << 24);
        *ky = key16(p[i / 3].sy[i % 3]);
    };
    // Neighbouring triangles may have given a shared corner different motions, which would open a
    // crack. Camera and own-motion vertices join the mean too: 2.0 and 2.5 both become 2.25.
    for (uint32_t i = 0; i < nv; i++) {
        if (vfit[i].kind == FG_VERT_NONE || !std::isfinite(s_dx[i]) || !std::isfinite(s_dy[i]))
            continue;
        int32_t kx, ky;
        key(i, &kx, &ky);
        if (Entry* e = lookup(size, kx, ky))
            e->sx += s_dx[i], e->sy += s_dy[i], e->n++;
    }
    for (uint32_t i = 0; i < nv; i++) {
        if (vfit[i].kind == FG_VERT_NONE || !std::isfinite(s_dx[i]) || !std::isfinite(s_dy[i]))
            continue;
        int32_t kx, ky;
        key(i, &kx, &ky);
        const Entry* e = lookup(size, kx, ky);
        if (e && e->n)
            s_dx[i] = float(e->sx / e->n), s_dy[i] = float(e->sy / e->n);
    }
}

float view_area(const FgCamView& v) { return (v.rect[2] - v.rect[0]) * (v.rect[3] - v.rect[1]); }

}  // namespace

extern "C" {

int32_t fg_view_affine(const FgCamFit* fit, uint32_t view, double x, float m[9], float t[3])
{
    // On failure m and t are left unwritten. The motion is the one fg_cam_place uses for camera
    // vertices, narrowed to float at the end.
    if (!fit || view >= fit->nviews || view >= 4)
        return 0;
    double md[9], td[3];
    view_motion(fit->views[view], x, md, td);
    for (int i = 0; i < 9; i++)
        m[i] = float(md[i]);
    for (int i = 0; i < 3; i++)
        t[i] = float(td[i]);
    return 1;
}

uint32_t fg_cam_place(const FgPrimList* list, FgCamFit* fit, const FgVertexFit* vfit, double x, float* ox, float* oy,
                      float* margins)
{
    // Four margins for each of four views, cleared before the early returns so that they read as
    // no gap.
    if (margins)
        std::memset(margins, 0, 16 * sizeof(float));
    if (!list)
        return 0;
    const uint32_t n = list->count, nv = 3 * n;
    const FgPrim* p = list->items;
    // The recorded positions are written first. The early returns below therefore leave a usable
    // result, the placed frame unmoved. ox and oy must hold three values per triangle.
    for (uint32_t i = 0; i < nv; i++)
        ox[i] = p[i / 3].sx[i % 3], oy[i] = p[i / 3].sy[i % 3];
    if (x >= 1 || !fit || !fit->ok || !vfit)
        return n;
    if (!grow(&s_dx, &s_dcap, nv) || !grow(&s_dy, &s_dycap, nv) || !grow(&s_res, &s_rescap, nv))
        return n;
    double mv[4][9], tv[4][3];
    for (uint32_t v = 0; v < fit->nviews && v < 4; v++)
        view_motion(fit->views[v], x, mv[v], tv[v]);
    uint32_t clamped = 0;
    for (uint32_t i = 0; i < nv; i++) {
        s_dx[i] = s_dy[i] = 0;
        s_res[i] = 0;
        const FgVertexFit& f = vfit[i];
        if (!placed_kind(f.kind))
            continue;
        const float* pos = p[i / 3].pos + 3 * (i % 3);
        const double z0 = pos[2];
        // Depths below 1, and NaN, are left unmoved, since the projection divides by the depth.
        if (!(z0 >= 1))
            continue;
        double q[3];
        if (f.kind == FG_VERT_CAMERA) {
            if (f.view < 0 || uint32_t(f.view) >= fit->nviews || f.view >= 4)
                continue;
            const double* m = mv[f.view];
            const double* t = tv[f.view];
            for (int r = 0; r < 3; r++)
                q[r] = m[3 * r] * pos[0] + m[3 * r + 1] * pos[1] + m[3 * r + 2] * pos[2] + t[r];
        } else {
            // x = 0 gives the position in the other frame and x = 1 the recorded one, with a
            // straight line between.
            for (int r = 0; r < 3; r++)
                q[r] = f.old_pos[r] + (double(pos[r]) - f.old_pos[r]) * x;
        }
        // The limit is 100 for a depth of 400 and 16 for a depth of 40. Clamping keeps the
        // division sound, and the count lets the caller refuse the fit.
        const double near = std::fmax(0.25 * z0, 16.0);
        if (q[2] < near) {
            clamped++;
            q[2] = near;
        }
        const double h = p[i / 3].proj[i % 3];
        // Only the difference of the two projections is kept, so the screen offset in the recorded
        // position cancels out. With x = 100, h = 320 and depth going from 400 to 325, 80 becomes
        // 98.46 and the vertex moves 18.46 pixels.
        s_dx[i] = float(q[0] * h / q[2] - pos[0] * h / z0);
        s_dy[i] = float(q[1] * h / q[2] - pos[1] * h / z0);
    }
    // The order matters: edges mark what they resolved in s_res, the triangle step fills in the
    // rest, and sharing evens out the finished displacements.
    resolve_on_edges(list, vfit, nv);
    const uint32_t spread = resolve_by_triangles(list, vfit, nv);
    share_vertices(list, vfit, nv);
    if (fit->reproject) {
        float largest = 0;
        for (uint32_t v = 0; v < fit->nviews && v < 4; v++)
            largest = std::fmax(largest, view_area(fit->views[v]));
        // With reprojection, views under 15 percent of the largest view's area stand still. For a
        // largest view of 320 by 240 the limit is 11520, so one of 100 by 100 does not move.
        const float a = 0.15f * largest;
        for (uint32_t i = 0; i < nv; i++) {
            const int8_t v = vfit[i].view;
            if (v >= 0 && uint32_t(v) < fit->nviews && v < 4 && view_area(fit->views[v]) < a)
                s_dx[i] = s_dy[i] = 0;
        }
    }
    for (uint32_t i = 0; i < nv; i++)
        ox[i] += s_dx[i], oy[i] += s_dy[i];
    if (margins)
        for (uint32_t i = 0; i < nv; i++) {
            // A margin is the farthest inward move of a vertex that started within a pixel of that
            // side. At a left edge of 0, a vertex going from 0 to 3.2 gives 3.2; outward moves
            // leave the margin unchanged.
            const int8_t v = vfit[i].view;
            if (v < 0 || v >= 4 || uint32_t(v) >= fit->nviews || vfit[i].kind == FG_VERT_NONE || !std::isfinite(s_dx[i]))
                continue;
            const float* r = fit->views[v].rect;
            float* m = margins + 4 * v;
            const float px = p[i / 3].sx[i % 3], py = p[i / 3].sy[i % 3];
            if (px <= r[0] + 1)
                m[0] = std::fmax(m[0], px + s_dx[i] - r[0]);
            if (py <= r[1] + 1)
                m[1] = std::fmax(m[1], py + s_dy[i] - r[1]);
            if (px >= r[2] - 1)
                m[2] = std::fmax(m[2], r[2] - (px + s_dx[i]));
            if (py >= r[3] - 1)
                m[3] = std::fmax(m[3], r[3] - (py + s_dy[i]));
        }
    fit->near_clamped = clamped;
    fit->spread = spread;
    return n;
}

void fg_hud_lerp(const FgPrimList* a, const FgPrimList* b, double x, float* xs, float* ys, float tol)
{
    // xs and ys must already hold a's positions, because only matched triangles that moved are
    // overwritten. At x = 0 or 1 there is nothing to blend.
    if (!(x > 0 && x < 1) || !a || !b || !a->count)
        return;
    uint32_t cursor = 0;
    for (uint32_t i = 0; i < a->count; i++) {
        const FgPrim& ta = a->items[i];
        if (has_source(ta))
            continue;
        const FgPrim* match = nullptr;
        uint32_t seen = 0;
        // Both lists are walked in order. The cursor moves past a match, so a triangle of b is
        // used at most once, and a failed search leaves it in place. Looking at eight flat
        // triangles at most keeps the search short.
        for (uint32_t j = cursor; j < b->count && seen < 8; j++) {
            const FgPrim& tb = b->items[j];
            if (has_source(tb))
                continue;
            seen++;
            if (tb.key == ta.key && tb.view == ta.view) {
                match = &tb;
                cursor = j + 1;
                break;
            }
        }
        if (!match)
            continue;
        bool within = true, moved = false;
        for (int k = 0; k < 3; k++) {
            const float ddx = match->sx[k] - ta.sx[k], ddy = match->sy[k] - ta.sy[k];
            // All three corners must stay within tol on both axes; a larger jump is taken as a
            // different element and left where it was.
            within = within && std::fabs(ddx) <= tol && std::fabs(ddy) <= tol;
            moved = moved || ddx != 0 || ddy != 0;
        }
        if (!within || !moved)
            continue;
        for (int k = 0; k < 3; k++) {
            xs[3 * i + k] = float(ta.sx[k] + (match->sx[k] - ta.sx[k]) * x);
            ys[3 * i + k] = float(ta.sy[k] + (match->sy[k] - ta.sy[k]) * x);
        }
    }
}

uint32_t fg_hud_match(const FgPrimList* a, const FgPrimList* b, float tol, uint8_t* flags)
{
    if (!a || !a->count)
        return 0;
    // The flags are cleared before b is checked, so they are valid even when there is nothing to
    // match against.
    std::memset(flags, 0, a->count);
    if (!b)
        return 0;
    const size_t nv = 3 * size_t(a->count);
    // One block holds both arrays, ys being its second half, so freeing xs releases both.
    float* xs = static_cast<float*>(std::malloc(2 * nv * sizeof(float)));
    if (!xs)
        return 0;
    float* ys = xs + nv;
    for (size_t i = 0; i < nv; i++)
        xs[i] = a->items[i / 3].sx[i % 3], ys[i] = a->items[i / 3].sy[i % 3];
    // A trial blend halfway shows which triangles fg_hud_lerp would move: those whose positions
    // differ from the recorded ones afterwards.
    fg_hud_lerp(a, b, 0.5, xs, ys, tol);
    uint32_t n = 0;
    for (uint32_t t = 0; t < a->count; t++) {
        const FgPrim& p = a->items[t];
        const float w = std::fmax(std::fmax(p.sx[0], p.sx[1]), p.sx[2]) - std::fmin(std::fmin(p.sx[0], p.sx[1]), p.sx[2]);
        const float h = std::fmax(std::fmax(p.sy[0], p.sy[1]), p.sy[2]) - std::fmin(std::fmin(p.sy[0], p.sy[1]), p.sy[2]);
        // Triangles wider or taller than 48 pixels are not flagged, and the negated test leaves
        // out NaN sizes as well.
        if (!(w <= 48 && h <= 48))
            continue;
        for (int k = 0; k < 3; k++)
            if (xs[3 * t + k] != p.sx[k] || ys[3 * t + k] != p.sy[k]) {
                flags[t] = 1;
                n++;
                break;
            }
    }
    std::free(xs);
    return n;
}

}  // extern "C"
