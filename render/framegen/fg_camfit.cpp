// The camera fit (fg_camfit.h). A rigid motion comes from Horn's
// closed-form solution: the unit quaternion is the eigenvector of the
// largest eigenvalue of a symmetric 4x4 matrix of cross-covariance sums,
// found here by cyclic Jacobi rotations. Sampling steps a 32-bit linear
// congruential generator seeded by the pair count, so the same two frames
// always give the same fit; a later model replaces the kept one only with
// strictly more inliers, which keeps the earliest of equal models.
#include "render/framegen/fg_camfit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Estimates, for each view, the rigid motion that carries points of list A onto their partners in
// list B, then labels B's vertices by how they moved. fg_cam_fit collects the views and runs
// fit_view on each, which gathers sorted points, pairs them, samples triples through
// fg_cam_fit_rigid, refines the best model and checks it. Labels land in vfit, three entries per
// primitive of B, and fg_cam_fit finally spreads them to neighbouring corners. Pairing and lookup
// are binary searches, so they depend on the order fg_cam_gather leaves.
struct Vec {
    double x, y, z;
};

Vec at(const FgSrcPoint& p) { return {p.x, p.y, p.z}; }
double dist2(Vec a, Vec b) { return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z); }

// Expands the quaternion, scalar part first, into its rotation matrix. The result is scaled by q's
// squared length, so q must be a unit quaternion. For q = (0.7071, 0, 0, 0.7071), a quarter turn
// about z, (1, 0, 0) becomes (0, 1, 0).
Vec rotate(const double q[4], Vec v)
{
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    return {(w * w + x * x - y * y - z * z) * v.x + 2 * (x * y - w * z) * v.y + 2 * (x * z + w * y) * v.z,
            2 * (x * y + w * z) * v.x + (w * w - x * x + y * y - z * z) * v.y + 2 * (y * z - w * x) * v.z,
            2 * (x * z - w * y) * v.x + 2 * (y * z + w * x) * v.y + (w * w - x * x - y * y + z * z) * v.z};
}

Vec apply(const FgRigid& m, Vec v)
{
    const Vec r = rotate(m.rot, v);
    return {r.x + m.trans[0], r.y + m.trans[1], r.z + m.trans[2]};
}

// The largest eigenvalue's eigenvector of symmetric a, by cyclic Jacobi
// sweeps until the off-diagonal squares sum below 1e-30 (at most 50).
void top_eigenvector(double a[4][4], double out[4])
{
    // Starts as the identity and gathers every rotation applied to a, so its columns end as the
    // eigenvectors.
    double v[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int sweep = 0; sweep < 50; sweep++) {
        double off = 0;
        for (int p = 0; p < 4; p++)
            for (int q = p + 1; q < 4; q++)
                off += 2 * a[p][q] * a[p][q];
        if (off < 1e-30)
            break;
        for (int p = 0; p < 4; p++)
            for (int q = p + 1; q < 4; q++) {
                // An entry this small is already eliminated, and dividing by it below could
                // overflow or divide by zero.
                if (std::fabs(a[p][q]) < 1e-300)
                    continue;
                const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                // The smaller root of t*t + 2*theta*t - 1 = 0, which keeps the rotation within 45
                // degrees and the sweeps converging. With both diagonal entries 2 and a[p][q] = 1,
                // theta is 0 and t is 1, and the diagonal becomes 1 and 3.
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 4; k++) {
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                // The columns were turned above; turning the rows the same way keeps a symmetric
                // and brings a[p][q] to zero.
                for (int k = 0; k < 4; k++) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 4; k++) {
                    const double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
    }
    // The diagonal now holds the eigenvalues. On a tie the lowest index stays, so an all-zero
    // matrix yields (1, 0, 0, 0), the identity rotation.
    int best = 0;
    for (int i = 1; i < 4; i++)
        if (a[i][i] > a[best][best])
            best = i;
    for (int i = 0; i < 4; i++)
        out[i] = v[i][best];
}

// A working array that cannot be had fails the view, never the replay.
template <typename T>
struct Buf {
    T* p = nullptr;
    // At least one element is requested, because malloc(0) may return null and an empty array
    // would then pass for a failed allocation. The elements start uninitialised.
    explicit Buf(size_t n) { p = static_cast<T*>(std::malloc((n ? n : 1) * sizeof(T))); }
    ~Buf() { std::free(p); }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    T& operator[](size_t i) { return p[i]; }
};

// A src of zero marks a corner without an identity; one corner that has one is enough.
bool has_source(const FgPrim& t) { return t.src[0] || t.src[1] || t.src[2]; }

// The inlier test: within inlier_px on screen at q's depth.
bool inlier(const FgRigid& m, const FgSrcPoint& p, const FgSrcPoint& q, double px)
{
    // Turns the pixel tolerance into a distance in space: z = 500, proj = 250 and px = 1 allow 2
    // units. Both clamps to 1 keep the tolerance from vanishing at zero depth and the division
    // away from zero.
    const double tau = std::max(std::fabs(double(q.z)), 1.0) * px / std::max(double(q.proj), 1.0);
    return dist2(apply(m, at(p)), at(q)) < tau * tau;
}

uint32_t count_inliers(const FgRigid& m, const FgSrcPoint* pa, const FgSrcPoint* pb, uint32_t n, double px,
                       uint8_t* flags)
{
    // Flags are indexed by pair and may be null, as they are while sampling, where only the count
    // matters.
    uint32_t c = 0;
    for (uint32_t i = 0; i < n; i++) {
        const bool in = inlier(m, pa[i], pb[i], px);
        if (flags)
            flags[i] = in;
        c += in;
    }
    return c;
}

// Approximates the median with a 64-bin histogram, so no sorted copy is needed; the answer is the
// middle of the bin where the running count reaches half.
double median_depth(const FgSrcPoint* b, uint32_t n)
{
    if (n == 0)
        return 0;
    double z0 = b[0].z, z1 = b[0].z;
    for (uint32_t i = 1; i < n; i++)
        z0 = std::min(z0, double(b[i].z)), z1 = std::max(z1, double(b[i].z));
    // Equal depths have no range to divide by, and the one value is the median.
    if (!(z0 < z1))
        return z0;
    uint32_t bins[64] = {};
    // The factor just below 64 puts the largest depth in bin 63 instead of one past the end.
    for (uint32_t i = 0; i < n; i++)
        bins[int((b[i].z - z0) / (z1 - z0) * 63.999)]++;
    uint32_t run = 0;
    int k = 0;
    for (; k < 64; k++) {
        run += bins[k];
        if (2 * uint64_t(run) >= n)
            break;
    }
    return z0 + (z1 - z0) * (k + 0.5) / 64;
}

// The index in sorted pts of the point equal to q, -1 none.
int64_t find_point(const FgSrcPoint* pts, uint32_t n, const FgSrcPoint& q)
{
    // The comparison ignores proj, so a caller may leave it zero in q.
    const FgSrcPoint* e = std::lower_bound(pts, pts + n, q, [](const FgSrcPoint& x, const FgSrcPoint& y) {
        return fg_cam_src_cmp(&x, &y) < 0;
    });
    return e != pts + n && fg_cam_src_cmp(e, &q) == 0 ? e - pts : -1;
}

// One view of the fit: its pairs, sampled model, refinement and checks,
// then its vertices' classes. The failure's text, or null when it fitted.
const char* fit_view(const FgPrimList* A, const FgPrimList* B, const FgCamParams* prm, int32_t v, FgCamView& view,
                     FgVertexFit* vfit)
{
    // Three points per primitive is the most fg_cam_gather can write before it drops duplicates.
    Buf<FgSrcPoint> a(3 * size_t(A->count)), b(3 * size_t(B->count));
    if (!a.p || !b.p)
        return "out of memory";
    const uint32_t na = fg_cam_gather(A, view.id, a.p), nb = fg_cam_gather(B, view.id, b.p);
    view.points = nb;
    Buf<FgSrcPoint> pa(nb), pb(nb);
    Buf<int64_t> pair_of(nb);  // b's point -> its pair, -1 none
    Buf<uint8_t> in(nb);
    if (!pa.p || !pb.p || !pair_of.p || !in.p)
        return "out of memory";
    // Pairing: the nearest point of a with the same identity, when it is
    // at most half as far as the second nearest.
    uint32_t pairs = 0;
    for (uint32_t i = 0; i < nb; i++) {
        pair_of[i] = -1;
        FgSrcPoint key{b[i].src, -INFINITY, -INFINITY, -INFINITY, 0};
        // Comparing src alone agrees with the sort order, where src is the first key, so this
        // lands on the first point of that identity's run.
        const FgSrcPoint* s = std::lower_bound(a.p, a.p + na, key, [](const FgSrcPoint& x, const FgSrcPoint& y) {
            return x.src < y.src;
        });
        double d1 = INFINITY, d2 = INFINITY;
        const FgSrcPoint* near = nullptr;
        for (; s != a.p + na && s->src == b[i].src; s++) {
            const double d = std::sqrt(dist2(at(*s), at(b[i])));
            if (d < d1)
                d2 = d1, d1 = d, near = s;
            else if (d < d2)
                d2 = d;
        }
        // With the nearest at 2, a second at 5 passes (2 <= 2.5) and a second at 3 is refused as
        // ambiguous. A lone candidate passes at any distance. Several points of b may pair with
        // the same point of a.
        if (near && (d2 == INFINITY || d1 <= 0.5 * d2)) {
            pa[pairs] = *near;
            pb[pairs] = b[i];
            pair_of[i] = pairs++;
        }
    }
    view.pairs = pairs;
    if (pairs < uint32_t(std::max(prm->min_pairs, 0)))
        return "few pairs";
    // A min_pairs of zero lets an empty set get this far, and the sampling below takes a remainder
    // by pairs.
    if (prm->iterations < 1 || pairs == 0)
        return "no consistent camera";
    const double px = prm->inlier_px;
    FgRigid best{};
    uint32_t best_in = 0;
    uint32_t s = pairs ^ 0x9e3779b9u;
    for (int32_t r = 0; r < prm->iterations; r++) {
        uint32_t idx[3];
        for (uint32_t& i : idx) {
            s = 1664525u * s + 1013904223u;
            // The low bits of such a generator repeat with short periods, so the lowest eight are
            // dropped.
            i = (s >> 8) % pairs;
        }
        // Two distinct points leave the rotation about their line open. A repeated index uses up
        // its iteration, and with fewer than three pairs no sample gets through.
        if (idx[0] == idx[1] || idx[0] == idx[2] || idx[1] == idx[2])
            continue;
        FgRigid m;
        if (!fg_cam_fit_rigid(pa.p, pb.p, idx, 3, &m))
            continue;
        const uint32_t c = count_inliers(m, pa.p, pb.p, pairs, px, nullptr);
        if (c > best_in)
            best = m, best_in = c;
    }
    if (best_in < 3)
        return "no consistent camera";
    Buf<uint32_t> idx(pairs);
    if (!idx.p)
        return "out of memory";
    // Three points carry their own noise into the model, so it is refitted to all its inliers; the
    // second round selects them again with the refined model.
    for (int round = 0; round < 2; round++) {
        uint32_t n = 0;
        for (uint32_t i = 0; i < pairs; i++)
            if (inlier(best, pa[i], pb[i], px))
                idx[n++] = i;
        FgRigid m;
        if (n >= 3 && fg_cam_fit_rigid(pa.p, pb.p, idx.p, n, &m))
            best = m;
    }
    // Counted anew because refitting changed the model; the flags in in[] drive the vertex classes
    // below.
    view.inliers = count_inliers(best, pa.p, pb.p, pairs, px, in.p);
    const double depth = median_depth(b.p, nb);
    // Both the share and the absolute number must hold: 100 pairs at a ratio of 0.4 need 40
    // inliers, and at least min_pairs of them.
    if (pairs * double(prm->min_inlier_ratio) > view.inliers || view.inliers < uint32_t(std::max(prm->min_pairs, 0)))
        return "few inliers";
    // rot[0] is the cosine of half the turn, so 0.9239 means about 0.785 radians. The clamp keeps
    // a value rounded above 1 out of acos, which would return NaN.
    if (2 * std::acos(std::min(std::fabs(best.rot[0]), 1.0)) > double(prm->max_turn))
        return "camera turned too far";
    const double move = std::sqrt(best.trans[0] * best.trans[0] + best.trans[1] * best.trans[1] +
                                  best.trans[2] * best.trans[2]);
    // The limit grows with the scene: a median depth of 400 and a max_move of 0.25 allow 100
    // units. Without a positive depth there is no scale, and the test is skipped.
    if (depth > 0 && move > depth * prm->max_move)
        return "camera moved too far";
    // Every failure returns before this point, so a view that did not fit has labelled no
    // vertices.
    view.ok = 1;
    std::memcpy(view.rot, best.rot, sizeof view.rot);
    std::memcpy(view.trans, best.trans, sizeof view.trans);
    // Classes: every sourced vertex follows the camera; a paired one its
    // model does not explain, but that moved little, moves on its own.
    for (uint32_t t = 0; t < B->count; t++) {
        const FgPrim& tri = B->items[t];
        if (tri.view != view.id || !has_source(tri))
            continue;
        for (int k = 0; k < 3; k++) {
            if (!tri.src[k])
                continue;
            FgVertexFit& f = vfit[3 * t + k];
            f.kind = FG_VERT_CAMERA;
            f.view = int8_t(v);
            const FgSrcPoint q{tri.src[k], tri.pos[3 * k], tri.pos[3 * k + 1], tri.pos[3 * k + 2], 0};
            const int64_t j = find_point(b.p, nb, q);
            if (j < 0 || pair_of[j] < 0)
                continue;
            f.paired = 1;
            const FgSrcPoint& old = pa[pair_of[j]];
            // At z = 100 and own_motion = 0.25 an outlier that moved less than 26 units gets its
            // own motion, with its old position kept. One that moved further is taken for a wrong
            // pairing and stays with the camera.
            if (!in[pair_of[j]] &&
                std::sqrt(dist2(at(old), at(q))) < std::fabs(double(q.z)) * prm->own_motion + 1) {
                f.kind = FG_VERT_OWN;
                f.old_pos[0] = old.x, f.old_pos[1] = old.y, f.old_pos[2] = old.z;
            }
        }
    }
    return nullptr;
}

void clear_kinds(FgVertexFit* vfit, uint32_t n)
{
    // Kind 0 with view -1 is the unplaced state that fg_cam_fit tests for.
    for (uint32_t i = 0; i < n; i++)
        vfit[i] = FgVertexFit{0, -1, 0, {0, 0, 0}};
}

}  // namespace

extern "C" {

void fg_cam_defaults(FgCamParams* p)
{
    *p = FgCamParams{64, 1.0f, 0.5f, 24, 0.35f, 0.5f, 0.25f, 0, 0};
}

// Orders by src, then x, y and z. Since proj takes no part, points differing only there count as
// duplicates.
int fg_cam_src_cmp(const FgSrcPoint* a, const FgSrcPoint* b)
{
    if (a->src != b->src)
        return a->src < b->src ? -1 : 1;
    if (a->x != b->x)
        return a->x < b->x ? -1 : 1;
    if (a->y != b->y)
        return a->y < b->y ? -1 : 1;
    if (a->z != b->z)
        return a->z < b->z ? -1 : 1;
    return 0;
}

// Returns the number of distinct points, but out needs room for three per primitive, because
// duplicates go only after the sort.
uint32_t fg_cam_gather(const FgPrimList* list, uint32_t view, FgSrcPoint* out)
{
    uint32_t n = 0;
    for (uint32_t t = 0; t < list->count; t++) {
        const FgPrim& tri = list->items[t];
        if (tri.view != view)
            continue;
        for (int k = 0; k < 3; k++)
            if (tri.src[k])
                out[n++] = FgSrcPoint{tri.src[k], tri.pos[3 * k], tri.pos[3 * k + 1], tri.pos[3 * k + 2], tri.proj[k]};
    }
    std::sort(out, out + n, [](const FgSrcPoint& x, const FgSrcPoint& y) { return fg_cam_src_cmp(&x, &y) < 0; });
    uint32_t m = 0;
    // Equal points are adjacent after the sort, and m never passes i, so compacting in place
    // overwrites nothing still to be read.
    for (uint32_t i = 0; i < n; i++)
        if (m == 0 || fg_cam_src_cmp(&out[m - 1], &out[i]) != 0)
            out[m++] = out[i];
    return m;
}

int32_t fg_cam_fit_rigid(const FgSrcPoint* a, const FgSrcPoint* b, const uint32_t* idx, uint32_t n, FgRigid* out)
{
    if (n == 0)
        return 0;
    Vec ca{0, 0, 0}, cb{0, 0, 0};
    for (uint32_t i = 0; i < n; i++) {
        const Vec p = at(a[idx[i]]), q = at(b[idx[i]]);
        ca.x += p.x, ca.y += p.y, ca.z += p.z;
        cb.x += q.x, cb.y += q.y, cb.z += q.z;
    }
    // Measured from the centroids, the two sets differ by rotation alone; the translation is
    // recovered at the end.
    ca = {ca.x / n, ca.y / n, ca.z / n};
    cb = {cb.x / n, cb.y / n, cb.z / n};
    double S[3][3] = {};
    for (uint32_t i = 0; i < n; i++) {
        const Vec p = at(a[idx[i]]), q = at(b[idx[i]]);
        const double pv[3] = {p.x - ca.x, p.y - ca.y, p.z - ca.z}, qv[3] = {q.x - cb.x, q.y - cb.y, q.z - cb.z};
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++)
                S[r][c] += pv[r] * qv[c];
    }
    const double xx = S[0][0], xy = S[0][1], xz = S[0][2], yx = S[1][0], yy = S[1][1], yz = S[1][2], zx = S[2][0],
                 zy = S[2][1], zz = S[2][2];
    double N[4][4] = {{xx + yy + zz, yz - zy, zx - xz, xy - yx},
                      {yz - zy, xx - yy - zz, xy + yx, zx + xz},
                      {zx - xz, xy + yx, -xx + yy - zz, yz + zy},
                      {xy - yx, zx + xz, yz + zy, -xx - yy + zz}};
    double q[4];
    top_eigenvector(N, q);
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Written as a negation so that a NaN norm is refused as well.
    if (!(norm > 0))
        return 0;
    // q and -q are the same rotation; a non-negative scalar part makes the result unique in sign.
    const double sign = q[0] < 0 ? -1.0 : 1.0;
    for (int i = 0; i < 4; i++)
        out->rot[i] = sign * q[i] / norm;
    // The translation takes a's rotated centroid onto b's: if (1, 0, 0) turns into (0, 1, 0) and
    // b's centroid is (5, 1, 0), it is (5, 0, 0).
    const Vec rc = rotate(out->rot, ca);
    out->trans[0] = cb.x - rc.x, out->trans[1] = cb.y - rc.y, out->trans[2] = cb.z - rc.z;
    return 1;
}

int32_t fg_cam_fit(const FgPrimList* A, const FgPrimList* B, const FgCamParams* p, FgCamFit* fit, FgVertexFit* vfit)
{
    *fit = FgCamFit{};
    fit->reproject = p->reproject;
    fit->nprims = B->count;
    const uint32_t nv = 3 * B->count;
    clear_kinds(vfit, nv);
    // Labels of views that had already fitted are wiped too, so a failed call leaves no vertex
    // placed.
    const auto fail = [&](const char* why) {
        fit->reason = why;
        clear_kinds(vfit, nv);
        return 0;
    };
    // Sourced primitives per view, at most four views; the count decides below whether a view's
    // failure matters.
    uint32_t tris[4] = {};
    for (uint32_t t = 0; t < B->count; t++) {
        const FgPrim& tri = B->items[t];
        if (!has_source(tri))
            continue;
        uint32_t v = 0;
        while (v < fit->nviews && fit->views[v].id != tri.view)
            v++;
        if (v == fit->nviews) {
            if (v == 4)
                return fail("too many views");
            fit->views[v].id = tri.view;
            std::memcpy(fit->views[v].rect, tri.area, sizeof tri.area);
            fit->nviews++;
        }
        tris[v]++;
    }
    if (fit->nviews == 0)
        return fail("no projections");
    const char* failed = nullptr;
    bool any_ok = false;
    for (uint32_t v = 0; v < fit->nviews; v++) {
        FgCamView& view = fit->views[v];
        view.reason = fit_view(A, B, p, int32_t(v), view, vfit);
        any_ok |= view.ok != 0;
        // A view with fewer sourced primitives than min_pairs keeps its reason but does not fail
        // the whole fit. With min_pairs at 24, a failed view of 10 primitives is passed over.
        if (view.reason && !failed && tris[v] >= uint32_t(std::max(p->min_pairs, 0)))
            failed = view.reason;
    }
    if (failed) {
        if (!(p->partial_ok && any_ok))
            return fail(failed);
        for (uint32_t i = 0; i < nv; i++)
            if (vfit[i].view >= 0 && !fit->views[vfit[i].view].ok)
                vfit[i] = FgVertexFit{0, -1, 0, {0, 0, 0}};
    }
    fit->ok = 1;
    for (uint32_t t = 0; t < B->count; t++) {
        FgVertexFit* f = vfit + 3 * t;
        const FgPrim& tri = B->items[t];
        // Beside a corner with its own motion, an unpaired corner has only the camera's assumed
        // motion, so it borrows instead. Paired camera corners keep their class.
        if (f[0].kind == FG_VERT_OWN || f[1].kind == FG_VERT_OWN || f[2].kind == FG_VERT_OWN)
            for (int k = 0; k < 3; k++)
                if (f[k].kind == FG_VERT_CAMERA && !f[k].paired)
                    f[k].kind = FG_VERT_BORROWED;
        // Only corners without a source borrow here. A primitive belongs to one view, so its
        // placed corners agree and any of them can supply it; with none placed, the primitive
        // stays unplaced.
        const int placed = (f[0].kind != 0) + (f[1].kind != 0) + (f[2].kind != 0);
        if (placed == 1 || placed == 2) {
            const int8_t from = f[2].view >= 0 ? f[2].view : f[1].view >= 0 ? f[1].view : f[0].view;
            for (int k = 0; k < 3; k++)
                if (f[k].kind == FG_VERT_NONE && !tri.src[k])
                    f[k].kind = FG_VERT_BORROWED, f[k].view = from;
        }
    }
    for (uint32_t i = 0; i < nv; i++) {
        const uint8_t k = vfit[i].kind;
        (k == FG_VERT_CAMERA ? fit->n_camera : k == FG_VERT_OWN ? fit->n_own : k == FG_VERT_BORROWED ? fit->n_borrowed
                                                                                                      : fit->n_none)++;
    }
    return 1;
}

}  // extern "C"
