// Guest flips and the tick (fg_flip.h). A flip is accepted only when
// everything an in-between frame needs holds: a pair of recorded frames of
// one display size, room in the budget (or forced mode), and a camera fit
// whose first in-between frame does not carry geometry through the
// camera. Anything else presents the real frame at once, as without frame
// generation, and leaves its reason for the diagnostics. In-between frames
// are drawn by swapping the generation surfaces in for the real ones and
// replaying the placed frame; every piece of the renderer's bookkeeping the
// replay touches is saved first and put back after, so the real frames
// that follow see no trace of it.
#include "render/framegen/fg_flip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enhance/hd_textures.h"
#include "render/framegen/fg_place.h"
#include "render/framegen/fg_record.h"
#include "render/framegen/fg_replay.h"
#include "render/framegen/fg_reproject.h"
#include "render/framegen/fg_state.h"
#include "render/gl/gl_rt.h"
#include "runtime/gpu/gpu_renderer.h"

extern "C" {

// Set once a flip has been scheduled. While it is nonzero the tick has work to do, a repeated
// present is swallowed, and a new flip first shows the held real frame.
int32_t s_fg_pending = 0;
// The s_fg_np counters split s_fg_skipped_plan by cause, one cause per flip. With several at once
// the order is breaker, behind, held, room: a flip that is both behind and held counts as stale.
uint64_t s_fg_dups = 0, s_fg_skipped_plan = 0, s_fg_np_brk = 0, s_fg_np_stale = 0, s_fg_np_held = 0, s_fg_np_room = 0;
// The s_fg_end counters tell why the tick gave up on a pending flip early: the guest ran ahead,
// backpressure rose, or the clock gave no usable phase.
uint64_t s_fg_rejected = 0, s_fg_end_ahead = 0, s_fg_end_bp = 0, s_fg_end_phase = 0;
std::atomic<uint64_t> s_fg_generated{0}, s_fg_real_presents{0};
// Points at a literal or at s_fg_why, which is static so that the text outlives the flip. An empty
// string means the last pair was usable.
const char* s_fg_noplan_why = nullptr;
const char* s_fg_reject_why = nullptr;
double s_fg_last_match_ms = 0;
// The backpressure event count last taken note of. The tick treats a different count as a sign to
// stop generating.
uint64_t s_fg_bp_seen = 0;
// Until a flip fits one, the camera has not moved.
FgCamFit s_fg_fit = [] {
    // Value initialisation zeroes ok and nviews too, so setting w to 1 is enough to make each
    // view's rotation the identity.
    FgCamFit f{};
    for (FgCamView& v : f.views)
        v.rot[0] = 1;
    return f;
}();

}  // extern "C"

namespace {

// The display origin of the last flip, which tells a repeat from a flip. It counts only while
// s_fg_have_last is set.
int32_t s_fg_last_dx = 0, s_fg_last_dy = 0;
// Presents since the last flip, repeats included.
int32_t s_fg_vblanks = 0;
// The placed list is the older frame's.
int32_t s_fg_src_older = 0;
// The last accepted present's payload: its overlays go over the
// in-between frames too.
uint8_t* s_fg_real_p = nullptr;
// The capacity keeps the largest size so far, while the length is that of the last copy. A length
// of 0 makes present_inbetween leave the overlays out.
uint32_t s_fg_real_cap = 0, s_fg_real_len = 0;
// The formatted size-change text: eight values of up to 11 characters.
char s_fg_why[128];

// Arguments are 32-bit values starting at byte 44, so argument 2 is read from bytes 52 to 55. The
// copy avoids relying on the payload's alignment.
int32_t arg(const uint8_t* payload, int i)
{
    int32_t v;
    std::memcpy(&v, payload + 44 + 4 * i, 4);
    return v;
}

// The render thread's present without frame generation.
void normal_present(uint16_t op, const uint8_t* payload, bool behind) { rth_present_or_drop(op, payload, behind); }

// The ring after a context hand-over or a texture-mode change: only
// frames recorded from here on are used.
void rebuild_ring()
{
    // The frame being recorded keeps its valid flag, and the other three are dropped. Clearing
    // s_fg_have_last also makes the next present count as a flip even if its origin is unchanged.
    s_fg_broken = 0;
    for (int i = 0; i < 4; i++)
        if (i != s_fg_cur)
            s_fg_l[i].valid = 0;
    s_fg_have_last = 0;
    s_fg_partial = 1;
}

bool verts_reserve(uint64_t n)
{
    // The buffer grows but does not shrink. When realloc fails the old block and its capacity stay
    // in force, so a later, smaller flip can still use them.
    if (n <= s_fg_verts_cap)
        return true;
    if (n > UINT32_MAX || n > SIZE_MAX / sizeof(FgVertexFit))
        return false;
    void* p = std::realloc(s_fg_verts, size_t(n) * sizeof(FgVertexFit));
    if (!p)
        return false;
    s_fg_verts = static_cast<FgVertexFit*>(p);
    s_fg_verts_cap = uint32_t(n);
    return true;
}

bool payload_keep(const uint8_t* payload, uint32_t bytes)
{
    // A copy is needed because the in-between frames are drawn from ticks that run after
    // fg_on_present has returned. On failure the previous copy and its length stay intact.
    if (bytes > s_fg_real_cap) {
        void* p = std::realloc(s_fg_real_p, bytes);
        if (!p)
            return false;
        s_fg_real_p = static_cast<uint8_t*>(p);
        s_fg_real_cap = bytes;
    }
    std::memcpy(s_fg_real_p, payload, bytes);
    s_fg_real_len = bytes;
    return true;
}

// The camera between the pair, in the direction that places the frame
// nearer the camera's path: replay places the older frame when the camera
// moved back from it (vertices do not come through the near limit then).
const FgFrame* fit_pair(const FgFrame& older, const FgFrame& newer)
{
    FgCamParams prm;
    fg_cam_defaults(&prm);
    // Reprojection warps the newer real picture, so the newer frame has to be the placed one and
    // the other direction is not tried. It also accepts a partial fit and a lower share of
    // inliers.
    if (s_fg_reproject) {
        prm.partial_ok = 1;
        prm.reproject = 1;
        prm.min_inlier_ratio = 0.3f;
        fg_cam_fit(&older.prims, &newer.prims, &prm, &s_fg_fit, s_fg_verts);
        s_fg_src_older = 0;
        return &newer;
    }
    // The second list is the placed one, so this tries the older frame. The view with the most
    // points decides the direction; on a tie the lower index wins.
    if (fg_cam_fit(&newer.prims, &older.prims, &prm, &s_fg_fit, s_fg_verts) == 1) {
        uint32_t best = 0;
        for (uint32_t v = 1; v < s_fg_fit.nviews && v < 4; v++)
            if (s_fg_fit.views[v].points > s_fg_fit.views[best].points)
                best = v;
        if (s_fg_fit.nviews > 0 && s_fg_fit.views[best].trans[2] > 0) {
            s_fg_src_older = 1;
            return &older;
        }
    }
    // This overwrites both s_fg_fit and s_fg_verts. The vertex classes must belong to the list
    // that is returned, so the result of the first fit cannot be kept beside it.
    fg_cam_fit(&older.prims, &newer.prims, &prm, &s_fg_fit, s_fg_verts);
    s_fg_src_older = 0;
    return &newer;
}

// What one in-between frame changes of the renderer besides its images.
struct Saved {
    // Whatever a replay changes has to appear here, in save and in restore alike; a variable left
    // out of one of them would leak from the in-between frame into the next real one.
    FgGpuState state;
    GLuint wide_cur;
    int pc, pq, pz, need_clear, used, need_reason, stencil_valid, gpu_dirty;
    float last_avg;
    uint64_t tris, clears, clear_reason[5];
    GlRect pack, stencil_stale, cpu;
    uint64_t present_dirty[32];
    int wst[4];
};

void save(Saved& s, int c)
{
    // The index c is the wide slot, or -1 without one. wst is filled only for a real slot, so
    // restore must be given the same c.
    s.state = fg_state_now();
    s.wide_cur = g_wide_cur;
    s.pc = s_pc_valid, s.pq = s_pq_valid, s.pz = s_pz_valid;
    s.need_clear = s_depth_need_clear, s.used = s_depth_used, s.need_reason = s_depth_need_reason;
    s.last_avg = s_depth_last_avg;
    s.tris = s_depth_tris, s.clears = s_depth_clears;
    std::memcpy(s.clear_reason, s_depth_clear_reason, sizeof s.clear_reason);
    s.pack = s_pack_dirty, s.stencil_stale = s_stencil_stale, s.cpu = s_cpu_dirty;
    s.stencil_valid = s_stencil_valid, s.gpu_dirty = s_gpu_dirty;
    std::memcpy(s.present_dirty, s_present_dirty, sizeof s.present_dirty);
    if (c >= 0) {
        s.wst[0] = s_wst_x0[c], s.wst[1] = s_wst_y0[c], s.wst[2] = s_wst_x1[c], s.wst[3] = s_wst_y1[c];
    }
}

void restore(const Saved& s, int c)
{
    if (c >= 0) {
        s_wst_x0[c] = s.wst[0], s_wst_y0[c] = s.wst[1], s_wst_x1[c] = s.wst[2], s_wst_y1[c] = s.wst[3];
    }
    fg_state_apply(&s.state, s.wide_cur);
    s_pc_valid = s.pc, s_pq_valid = s.pq, s_pz_valid = s.pz;
    s_depth_need_clear = s.need_clear, s_depth_used = s.used, s_depth_need_reason = s.need_reason;
    s_depth_last_avg = s.last_avg;
    s_depth_tris = s.tris, s_depth_clears = s.clears;
    std::memcpy(s_depth_clear_reason, s.clear_reason, sizeof s.clear_reason);
    s_pack_dirty = s.pack, s_stencil_stale = s.stencil_stale, s_cpu_dirty = s.cpu;
    s_stencil_valid = s.stencil_valid, s_gpu_dirty = s.gpu_dirty;
    std::memcpy(s_present_dirty, s.present_dirty, sizeof s_present_dirty);
    // The software rasteriser saw the replay's state changes too.
    const FgGpuState& g = s.state;
    sw_set_semi_transparency(g.semi_en, g.semi_mode & 255);
    sw_set_mask_bits(g.mask_set, g.mask_check);
    sw_set_draw_area(g.area_x1, g.area_y1, g.area_x2, g.area_y2);
    sw_set_draw_offset(g.off_x, g.off_y);
    sw_set_color_modulation(g.mod_r & 65535, g.mod_g & 65535, g.mod_b & 65535, g.mod_raw);
    // Four fields of five bits are packed into one word, at bits 0, 5, 10 and 15. For example mask
    // x 3, mask y 1, offset x 2 and offset y 0 give 3 + 32 + 2048 = 2083.
    sw_set_texture_window(uint32_t(g.tw_mask_x | g.tw_mask_y * 32 | g.tw_off_x * 1024 | g.tw_off_y * 32768));
}

// Geometry that pulled away from a view's edges leaves a gap: the newer
// real frame shows there.
void edge_strips(const FgFrame& q, bool wide, GLuint real_fbo, int b0, int q0, int q1, int S)
{
    // View rectangles are relative to the display. The wide surface starts wide_off columns
    // further left at its own column 0, hence the shift f there and the display origin X0
    // otherwise.
    const int W = wide ? g_wide_w : q.display[2], f = wide ? q.wide_off : 0;
    const int X0 = wide ? 0 : q.display[0];
    const GLuint dst = wide ? s_fg_w_fbo : s_fg_hr_fbo;
    // Rows are given in the placed frame's buffer, while the real picture lies in the newer
    // frame's. With b0 = 0 and q0 = 240, row 250 is read from row 10.
    const auto copy = [&](int c0, int c1, int r0, int r1) {
        fg_blit2(real_fbo, dst, (c0 + X0) * S, (r0 + b0 - q0) * S, (c0 + X0) * S, r0 * S, (c1 - c0) * S, (r1 - r0) * S);
    };
    for (uint32_t v = 0; v < s_fg_fit.nviews && v < 4; v++) {
        const float* r = s_fg_fit.views[v].rect;
        const float* m = s_fg_margin + 4 * v;
        // The rectangle's right and bottom edges are inclusive, so one is added to get half-open
        // ranges: a right edge of 319 gives c1 = 320. The ranges are cut to the surface before
        // use.
        const int c0 = std::max(int(std::floor(r[0])) + f, 0);
        const int c1 = std::min(int(std::ceil(r[2])) + f + 1, W);
        const int r0 = std::max(q.display[1] + int(r[1]), q0);
        const int r1 = q.display[1] + int(r[3]) < q1 ? q.display[1] + int(r[3]) + 1 : q1;
        if (c1 <= c0 || r1 <= r0)
            continue;
        const auto size = [](float margin, int limit) {
            // One pixel more than the rounded margin is taken to cover a partly filled column: a
            // margin of 2.3 gives 3 + 1 = 4. The limit keeps a strip within its view.
            const int n = margin > 0 ? int(std::ceil(margin)) + 1 : 0;
            return std::min(n, limit);
        };
        const int left = size(m[0], c1 - c0), top = size(m[1], r1 - r0);
        const int right = size(m[2], c1 - c0), bottom = size(m[3], r1 - r0);
        if (left)
            copy(c0, c0 + left, r0, r1);
        if (right)
            copy(c1 - right, c1, r0, r1);
        if (top)
            copy(c0, c1, r0, r0 + top);
        if (bottom)
            copy(c0, c1, r1 - bottom, r1);
    }
}

// Draws in-between frame s_fg_k at phase phi into the window's back
// buffer; false when it cannot be made (nothing shown then).
bool draw_frame(double phi)
{
    // The returns of false all come before the surfaces are swapped, so a refused frame needs no
    // restore. A new check that can fail belongs above the call to save.
    if (s_fg_pa < 0 || s_fg_pb < 0)
        return false;
    const FgFrame& A = s_fg_l[s_fg_pa];
    const FgFrame& B = s_fg_l[s_fg_pb];
    if (!A.valid || !B.valid || s_hiw)
        return false;
    const bool wide = B.wide_present != 0;
    int c = -1;
    if (wide) {
        if (g_wide_w < 1 || g_wide_w != B.wide_w)
            return false;
        // The slot is found by the display's x origin, and the search ends at the first match.
        for (int i = 0; i < GL_WIDE_SLOTS && c < 0; i++)
            if (s_wide_fbo[i] && s_wide_base[i] == B.display[0])
                c = i;
        if (c < 0)
            return false;
    }
    // Batched geometry of the real frame has to reach its own surfaces now. Flushed after the swap
    // below, it would land in the in-between picture and be missing from the real one.
    flush_line_batch();
    flush_batches_at(GL_SITE_FG_BEGIN_FLAT, GL_SITE_FG_BEGIN_TEX);
    flush_cpu_upload();
    hiw_flush_queue();
    pack_flush();
    if (!fg_surfaces_ensure(wide))
        return false;
    const FgFrame& Q = s_fg_src_older ? A : B;
    const FgFrame& other = s_fg_src_older ? B : A;
    // phi runs from the older frame to the newer, while x is 1 at the placed frame. At phi 0.25 a
    // placed older frame therefore gets x = 0.75.
    const double x = s_fg_src_older ? 1 - phi : phi;
    // Both displays are cut to the 512 rows of VRAM. The cut heights must agree, since the blits
    // below use one row count for source and destination.
    const int b0 = std::max(B.display[1], 0), b1 = std::min(B.display[1] + B.display[3], 512);
    const int q0 = std::max(Q.display[1], 0), q1 = std::min(Q.display[1] + Q.display[3], 512);
    const int rows = b1 - b0;
    if (Q.display[0] != B.display[0] || Q.display[2] != B.display[2] || q1 - q0 != rows)
        return false;

    Saved saved;
    save(saved, c);
    s_pz_valid = 0;
    s_depth_need_clear = 0;
    const int S = s_hr_scale;
    const GLuint real_hr = s_hr_fbo, real_w = wide ? s_wide_fbo[c] : 0;
    // The real handles were copied into locals beforehand, so this still reads the real picture
    // when it is called after the swap.
    const auto background = [&] {
        fg_blit2(real_hr, s_fg_hr_fbo, S * B.display[0], S * b0, S * B.display[0], S * q0, S * B.display[2], S * rows);
        if (wide)
            fg_blit2(real_w, s_fg_w_fbo, 0, S * b0, 0, S * q0, S * g_wide_w, S * rows);
    };
    // Reprojection warps the newer real frame's kept picture.
    const bool try_rp = s_fg_reproject && &Q == &B && s_fg_fit.ok && (s_fg_pb == s_rp_ls_li[0] || s_fg_pb == s_rp_ls_li[1]);
    // A successful warp supplies the picture itself, so the copy is put off and made only if the
    // warp fails.
    if (!try_rp)
        background();

    // The renderer's drawing code works through these globals. Exchanging the handles sends the
    // replay to the generation surfaces without that code having to know.
    const GLuint hr[3] = {s_hr_tex, s_hr_fbo, s_hr_rb};
    s_hr_tex = s_fg_hr_tex, s_hr_fbo = s_fg_hr_fbo, s_hr_rb = s_fg_hr_rb;
    GLuint wslot[3] = {};
    int was = 0;
    if (wide) {
        wslot[0] = s_wide_tex[c], wslot[1] = s_wide_fbo[c], wslot[2] = s_wide_rb[c], was = s_wide_as[c];
        s_wide_tex[c] = s_fg_w_tex, s_wide_fbo[c] = s_fg_w_fbo, s_wide_rb[c] = s_fg_w_rb, s_wide_as[c] = S;
    }
    // The stencil contents belong to the real surfaces and say nothing about the ones just swapped
    // in, so the drawn area is marked stale. restore brings the real marks back.
    s_stencil_valid = 0;
    rect_add(&s_stencil_stale, Q.display[0], q0, Q.display[0] + Q.display[2] - 1, q1 - 1);
    if (wide)
        wst_add(c, 0, q0, g_wide_w, q1);
    s_fg_drawing = 1;

    bool rp = false;
    if (try_rp) {
        flush_line_batch();
        flush_batches_at(GL_SITE_RP_WARP_FLAT, GL_SITE_RP_WARP_TEX);
        rp = wide ? fg_reproject(&Q, &A, x, s_fg_w_fbo, 0, q0, g_wide_w, rows, float(Q.wide_off), S)
                  : fg_reproject(&Q, &A, x, s_fg_hr_fbo, Q.display[0], q0, Q.display[2], rows, 0.0f, S);
        if (!rp)
            background();
    }
    s_fg_replay_objects_only = rp ? 1 : 0;
    gpu_hd_textures_suppress_dumps(1);
    fg_replay(&other, &Q, x, wide ? s_fg_w_fbo : 0);
    gpu_hd_textures_suppress_dumps(0);
    s_fg_replay_objects_only = 0;
    // The replay's last batches must be drawn while the generation surfaces are still in place,
    // and before the edge strips, which go over them.
    flush_line_batch();
    flush_batches_at(GL_SITE_FG_END_FLAT, GL_SITE_FG_END_TEX);
    edge_strips(Q, wide, wide ? real_w : real_hr, b0, q0, q1, S);
    s_fg_reprojected_now = rp ? 1 : 0;
    // The picture comes from the placed frame, but the present arguments are the newer frame's,
    // whichever of the two was placed.
    fg_compose(&Q, wide ? s_fg_w_fbo : 0, wide ? s_fg_w_tex : 0, B.present_arg0, B.present_arg1);
    s_fg_reprojected_now = 0;
    s_fg_drawing = 0;

    // The handles go back before restore, so the saved state is applied with the real surfaces in
    // place.
    s_hr_tex = hr[0], s_hr_fbo = hr[1], s_hr_rb = hr[2];
    if (wide)
        s_wide_tex[c] = wslot[0], s_wide_fbo[c] = wslot[1], s_wide_rb[c] = wslot[2], s_wide_as[c] = was;
    restore(saved, c);
    return true;
}

// One in-between frame drawn and shown; its cost measured apart from the
// real frame's.
void present_inbetween(double phi)
{
    rthf_pause();
    // Surfaces and warp resources are prepared before the timer starts, so that creating them is
    // not charged to the frame.
    if (s_fg_pb >= 0)
        fg_surfaces_ensure(s_fg_l[s_fg_pb].wide_present);
    if (s_fg_reproject)
        rp_resources();
    fg_gen_time_begin();
    const uint64_t tg = rt_now_ns();
    if (s_fg_real_len >= RTH_PRESENT_HEAD)
        rth_overlay_load(s_fg_real_p);
    const uint64_t sw0 = s_rthf_swap_ns;
    const bool drawn = draw_frame(phi);
    // Time spent in swaps during the drawing is taken off: 5 ms elapsed with 2 ms of swapping
    // counts as 3 ms. A negative result is reported as 0.
    const int64_t cpu = int64_t(rt_now_ns() - tg) - int64_t(s_rthf_swap_ns - sw0);
    fg_gen_time_end(cpu > 0 ? uint64_t(cpu) : 0);
    if (drawn) {
        s_fg_presenting = 1;
        gl_swap_with_osd();
        s_fg_presenting = 0;
        s_fg_generated.fetch_add(1);
        __atomic_exchange_n(&s_fg_last_gen_ns, rt_now_ns(), __ATOMIC_ACQ_REL);
    }
    // The overlays loaded from the kept payload are dropped again, also when nothing was drawn, so
    // that they do not linger into a later present.
    s_rth_ov = RthOverlay{};
    rthf_resume();
}

}  // namespace

extern "C" {

void fg_on_present(uint16_t op, const uint8_t* payload, uint32_t bytes)
{
    // A present that follows a skipped one does not count as behind, however many frames are
    // queued.
    const bool behind = !s_rth_present_skipped && rt_frames_ahead() >= 2;
    const uint64_t t_flip = rt_now_ns();
    const int32_t rx = arg(payload, 0), ry = arg(payload, 1);
    int32_t rw, rh;
    if (op == RTH_PRESENT_VRAM) {
        // The VRAM form carries x, y, width and height. The native-wide form has no width, so it
        // is derived from the wide surface less both side margins: 426 - 2 * 53 = 320.
        rw = arg(payload, 2), rh = arg(payload, 3);
    } else {
        rw = g_wide_w - 2 * g_wide_off;
        if (rw < 1)
            rw = 320;
        rh = arg(payload, 2);
    }
    // This has to precede the repeat test below, because it clears s_fg_have_last.
    if (s_fg_broken)
        rebuild_ring();
    fg_display_note(rx, ry, rw, rh);
    s_fg_vblanks++;
    if (s_fg_have_last && rx == s_fg_last_dx && ry == s_fg_last_dy) {
        s_fg_dups++;
        if (s_fg_pending)
            s_rth_present_skipped = 0;  // the held frame and its in-between frames go on
        else
            normal_present(op, payload, behind);
        return;
    }
    // The held frame is older than the one arriving, so it is shown first, in-between frames left
    // or not. This also has to happen before fg_rotate changes which ring entries are newest.
    if (s_fg_pending) {
        if (s_fg_k <= s_fg_n)
            s_fg_flushed++;
        fg_present_real();
    }
    s_fg_flips++;
    // The count includes this present: a flip, two repeats and the next flip give 3. Longer gaps
    // are published as 4, and the first flip after a reset as 1.
    __atomic_exchange_n(&s_fg_flip_vb, s_fg_have_last ? std::min(s_fg_vblanks, 4) : 1, __ATOMIC_ACQ_REL);
    s_fg_vblanks = 0;
    s_fg_have_last = 1;
    s_fg_last_dx = rx, s_fg_last_dy = ry;
    // The recording is closed only when the buffer it was drawn into is the one now shown; a flip
    // to another buffer leaves it open.
    if (s_fg_cur_buf >= 0 && s_fg_buf[s_fg_cur_buf][0] == rx && s_fg_buf[s_fg_cur_buf][1] == ry) {
        fg_rotate();
        s_fg_cur_buf = -1;
    }
    FgFrame& N = s_fg_l[s_fg_newer];
    const FgFrame& O = s_fg_l[s_fg_older];
    bool pair = false;
    // An invalid newer frame is let through here so that the checks below report it as invalid
    // instead of as another buffer.
    if (!N.valid || (N.display[0] == rx && N.display[1] == ry)) {
        N.wide_present = op == RTH_PRESENT_WIDE;
        N.present_arg0 = op == RTH_PRESENT_WIDE ? arg(payload, 3) : arg(payload, 4);
        N.present_arg1 = op == RTH_PRESENT_WIDE ? 0 : arg(payload, 5);
        pair = true;
    }
    const uint64_t t_now = rt_now_ns();
    const double now_s = double(t_now) * 1e-9;

    // Taking the reason and clearing it in one atomic step means that a reason stored meanwhile by
    // another thread is not wiped unread.
    const char* hold = s_fg_hold_reason.exchange(nullptr);
    if (hold)
        s_fg_hold_why = hold;
    const bool held = rt_now_ns() < s_fg_hold_until.load();
    const uint64_t bp = rt_backpressure_events();
    s_fg_bp_seen = bp;
    RtStats st;
    rt_get_stats(&st);
    fg_flip_faults(t_now, st.ring_full_wait_ns + st.frames_ahead_wait_ns, behind);
    fg_plan_numbers();

    // The first failed check gives the reason. Validity is tested before sizes are compared, so
    // the fields of an unusable frame do not decide.
    const char* why = "";
    if (!pair) {
        why = "newer list is another buffer";
    } else if (!O.valid) {
        why = "older list invalid";
    } else if (!N.valid) {
        why = "newer list invalid";
    } else if (O.display[2] != N.display[2] || O.display[3] != N.display[3]) {
        std::snprintf(s_fg_why, sizeof s_fg_why, "display size changed %dx%d@%d,%d -> %dx%d@%d,%d", O.display[2],
                      O.display[3], O.display[0], O.display[1], N.display[2], N.display[3], N.display[0], N.display[1]);
        why = s_fg_why;
    } else if (O.wide_w != N.wide_w) {
        why = "wide width changed";
    } else if (O.out_scale < 1) {
        why = "no scale";
    }
    s_fg_noplan_why = why;
    if (why[0]) {
        s_fg_last_n = 0;
        normal_present(op, payload, behind);
        return;
    }

    if (!s_hiw)
        fg_surfaces_ensure(N.wide_present);
    int32_t n;
    if (s_fg_force) {
        // Forced mode passes over the breaker, the hold and the backlog. Otherwise one of these is
        // enough to give up the flip without asking for a plan.
        n = fg_plan_flip(now_s, 1);
    } else {
        const bool brk = !fg_breaker_ready(now_s);
        n = held || behind || brk ? 0 : fg_plan_flip(now_s, 0);
        if (n <= 0) {
            s_fg_skipped_plan++;
            (brk ? s_fg_np_brk : behind ? s_fg_np_stale : held ? s_fg_np_held : s_fg_np_room)++;
            s_fg_last_n = 0;
            normal_present(op, payload, behind);
            return;
        }
    }
    s_fg_last_n = n;

    const uint64_t t_fit = rt_now_ns();
    // fit_pair may place either list and writes three entries per triangle of the placed one, so
    // room is made for the larger: lists of 1000 and 1200 triangles need 3600.
    if (!verts_reserve(3 * uint64_t(std::max(O.prims.count, N.prims.count)))) {
        normal_present(op, payload, behind);
        return;
    }
    const FgFrame* placed = fit_pair(O, N);
    // A view spanning the whole display also fills the wide margins. With a width of 320 and an
    // offset of 53, 0..319 becomes -53..372, which edge_strips shifts back to columns 0 to 425.
    if (N.wide_present)
        for (uint32_t v = 0; v < s_fg_fit.nviews && v < 4; v++) {
            float* r = s_fg_fit.views[v].rect;
            if (r[0] <= 0 && r[2] >= float(placed->display[2] - 1))
                r[0] -= float(placed->wide_off), r[2] += float(placed->wide_off);
        }
    s_fg_last_match_ms = double(rt_now_ns() - t_fit) * 1e-6;
    if (s_fg_fit.ok && fg_pos_reserve(placed->prims.count)) {
        // A trial placement at the evenly spaced step farthest from the placed frame, where
        // vertices travel most; for n = 3 that is x = 0.25. One clamped vertex is enough to refuse
        // the fit.
        fg_cam_place(&placed->prims, &s_fg_fit, s_fg_verts, 1.0 / (n + 1), s_fg_px, s_fg_py, nullptr);
        if (s_fg_fit.near_clamped) {
            s_fg_fit.ok = 0;
            s_fg_fit.reason = "camera passes through geometry";
        }
    }
    // Forced mode goes on without a fit. fg_cam_place then hands back the recorded positions, so
    // the geometry stands still.
    if (!s_fg_fit.ok && !s_fg_force) {
        s_fg_rejected++;
        s_fg_reject_why = s_fg_fit.reason;
        s_fg_last_n = 0;
        normal_present(op, payload, behind);
        return;
    }

    if (!payload_keep(payload, bytes)) {
        normal_present(op, payload, behind);
        return;
    }
    // The flag is cleared first so that an earlier capture cannot pass for this one. Capturing is
    // switched on for this single present.
    s_fg_real_kept = 0;
    s_fg_capture_real = 1;
    rth_present_payload(op, payload);
    s_fg_capture_real = 0;
    if (s_fg_reproject)
        rp_keep_real(&N, s_fg_newer);
    s_fg_pa = s_fg_older;
    s_fg_pb = s_fg_newer;
    // The schedule starts from the flip's arrival, not from now, so the time spent on fitting and
    // drawing is not added to it.
    fg_schedule_flip(n, t_flip);
    s_fg_pending = 1;
    // The count from before the fit is stored on purpose: backpressure raised while fitting or
    // drawing makes the first tick below show the real frame at once, unless generation is forced.
    s_fg_bp_seen = bp;
    // The first deadline may already have passed, so the tick runs here directly. A result of 0
    // means the real frame has been shown and no wake-up is needed.
    const uint64_t d = fg_tick(nullptr, rt_now_ns());
    if (d)
        rt_tick_at(d);
    s_rth_present_skipped = 0;
}

uint64_t fg_tick(void*, uint64_t now)
{
    if (!s_fg_pending)
        return 0;
    const uint64_t bp = rt_backpressure_events();
    const int64_t ahead = rt_frames_ahead();
    // Outside forced mode, generation goes on only while the guest is not a frame ahead and no
    // backpressure was added. A call before the deadline draws nothing and returns the same
    // deadline.
    if (s_fg_force || (ahead < 1 && bp == s_fg_bp_seen)) {
        if (now < s_fg_due)
            return s_fg_due;
        if (s_fg_k > s_fg_n) {
            fg_present_real();
            return 0;
        }
        const double phi = fg_clock_phase(now - s_fg_t0, s_fg_step_ns, s_fg_flip_ns);
        if (phi <= 0) {
            s_fg_flushed++;
            s_fg_end_phase++;
            fg_present_real();
            return 0;
        }
        present_inbetween(phi);
        // The step is counted even if present_inbetween could draw nothing, so a failing frame
        // cannot keep the held one waiting.
        s_fg_k++;
        s_fg_due = fg_next_due(s_fg_due, now, s_fg_step_ns);
        return s_fg_due;
    }
    if (bp == s_fg_bp_seen && ahead >= 2)
        fg_tick_behind(now);
    // With s_fg_k past s_fg_n the real frame was due anyway, so nothing was cut short and no
    // counter moves.
    if (s_fg_k <= s_fg_n) {
        (bp == s_fg_bp_seen ? s_fg_end_ahead : s_fg_end_bp)++;
        s_fg_flushed++;
    }
    s_fg_bp_seen = bp;
    fg_present_real();
    return 0;
}

}  // extern "C"
