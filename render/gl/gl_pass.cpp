// The OpenGL half of a render pass: while the transaction re-runs guest
// code, that code may draw a new image into the pass rectangle of the
// high-resolution surface; the image is kept (a generation image for
// temporal blending, or the drawn colour of a netplay local view) and every
// pixel and every piece of the renderer's bookkeeping is put back.
//
// The begin backs up, on the GPU, the rectangle of the surface (colour and
// stencil), of the raw VRAM texture and, with native-wide surfaces, the
// rows of the matching wide surface, and on the CPU the rectangle of the
// CPU copy and the dirty-tracking state. While the pass is open the draw
// path scissors to the rectangle, and a VRAM write outside it (a fill,
// copy, upload or poke) first saves the old pixels of what it will cover
// into one of 64 journal entries (its GPU copies beside the CPU pixels);
// what cannot be journalled is refused and counted as a leak, which
// discards the pass. The restore rolls the journal back newest first, then
// puts the backups back; keeping a local view's drawing blits the stencil
// alone. Backups are reused while nothing changed since the last restore.
//
// Emulation thread; every public call first takes the renderer from the
// render thread with its own name as the reason.
#include "render/gl/gl_pass.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/clock.h"
#include "render/framegen/render_pass_gl.h"
#include "render/framegen/render_pass_internal.h"
#include "render/framegen/render_pass_plan.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_rt.h"
#include "runtime/gpu/gpu.h"

extern "C" {

// Set as the last stage of a begin, once the backups exist, and cleared by the restore; the write
// checks and the end calls do nothing while it is 0.
uint8_t s_pass_active = 0;
uint8_t s_pass_local = 0;
int32_t s_pass_x = 0, s_pass_y = 0, s_pass_w = 0, s_pass_h = 0;
// Counts framebuffers built by pass_make_color_fbo. The begin copies the count to
// s_pass_allocs_begin, so the difference is what the current pass had to allocate.
uint32_t s_pass_allocs = 0, s_pass_allocs_begin = 0;
// A running total that a begin does not reset: the leaks of one pass are the difference across it.
uint32_t s_pass_leaks = 0;
uint64_t s_pj_total = 0;
PassBeginDiag s_pass_begin_diag = {};

}  // extern "C"

namespace {

constexpr int k_vram_w = 1024, k_vram_h = 512;
// Selects the status test in transaction_begin; only k_pass also deals with generations and the
// display crop.
enum PassType { k_pass = 0, k_stereo = 1, k_local = 2 };

// The size doubles as the reuse key of pass_make_color_fbo. rb stays 0 for raw targets, which have
// no stencil.
struct Target {
    GLuint tex = 0, rb = 0, fbo = 0;
    int w = 0, h = 0;
};

// The backups and their reuse key.
Target s_pb_hr, s_pb_raw, s_pb_wide;
// The wide framebuffer the wide backup was taken from, or 0 for none; it is part of the reuse key
// and also tells the restore whether there is a wide surface to put back.
GLuint s_pb_wide_src = 0;
std::vector<uint16_t> s_pb_cpu;
// Becomes 1 only after a full restore, when surface and backup hold the same pixels. A new backup,
// a kept drawing or gl_pass_invalidate_backups clears it.
int s_pb_valid = 0, s_pb_x = 0, s_pb_y = 0, s_pb_w = 0, s_pb_h = 0, s_pb_scale = 0;
uint64_t s_pb_reused = 0;
uint64_t s_pass_t0 = 0;  // performance ticks at the open pass's begin

// The dirty-tracking state as the begin found it.
struct SavedDirty {
    // Putting these back makes the renderer forget what the pass touched; otherwise the restored
    // areas would still count as changed.
    GlRect cpu, pack, stencil_stale;
    GlUpRect up[GL_UP_RECTS];
    int up_n;
    int gpu_dirty, stencil_valid;
    uint64_t present_dirty[32];
    int forced, last_path, last_dx, last_dy, last_dw, last_dh;
} s_pb_dirty;

// The VRAM journal: its CPU pixels and, per entry, the GPU copies.
RenderPassJournal s_pj_cpu = {};
// Kept from pass to pass, so an entry needs new GL objects only when the write in its position has
// another size.
struct JournalCopy {
    Target hr, raw;
} s_pj[RENDER_PASS_JOURNAL_MAX];

// Verification: the rectangle's images at the begin and at the restore.
std::vector<uint8_t> s_pv_hr, s_pv_raw, s_pv_hr_after, s_pv_raw_after;
uint64_t s_pv_cpu_hash = 0;
// Result of the latest checked restore; it stays 1 until a check fails.
int32_t s_pv_ok = 1;

// -1 means the environment variable has not been read yet; afterwards 0 or 1.
int32_t s_pass_force_refuse = -1;
uint64_t s_local_commits = 0;

GLenum first_error()
{
    // Returns the oldest error and clears the others, so the next query reports only what happened
    // after this one.
    const GLenum e = glGetError();
    gl_drain_errors();
    return e;
}

int32_t refuse_switch()
{
    // The variable is read once. Unset, empty or starting with 0 means off; any other value, such
    // as 1, makes the three status functions refuse.
    if (s_pass_force_refuse < 0) {
        const char* v = std::getenv("PSX_RENDER_PASS_REFUSE");
        s_pass_force_refuse = v && v[0] && v[0] != '0';
        if (s_pass_force_refuse)
            std::fprintf(stderr, "kestravin: render passes refused by the backend (PSX_RENDER_PASS_REFUSE, debug)\n");
    }
    return s_pass_force_refuse;
}

int32_t pass_status()
{
    // The tests run from lasting causes to passing ones: missing abilities first, then modes that
    // refuse, then a source image that is not valid yet. The negated comparison also catches a
    // rate that is not a number.
    if (!s_ctx || !s_raster_ok || !s_interp_enabled || s_interp_suspended || s_interp_source != 1 ||
        !(s_interp_source_hz > 0.0))
        return RENDER_PASS_GL_CANNOT;
    if (s_hd_native_authority || (s_cpu_auth_dual && !render_pass_netplay_enabled()) || refuse_switch() || g_wide_cur)
        return RENDER_PASS_GL_REFUSES;
    if (!s_interp_valid)
        return RENDER_PASS_BUSY;
    return RENDER_PASS_READY;
}

int32_t stereo_status()
{
    if (!s_ctx || !s_raster_ok || !s_hr_fbo || gpu_display_is_depth24())
        return RENDER_PASS_GL_CANNOT;
    // Stereo refuses under s_cpu_auth_dual and with any wide surface configured, while
    // local_view_status below requires s_cpu_auth_dual.
    if (g_wide_w > 0 || refuse_switch() || s_hd_native_authority || s_cpu_auth_dual || g_wide_cur)
        return RENDER_PASS_GL_REFUSES;
    return RENDER_PASS_READY;
}

int32_t local_view_status()
{
    if (!s_ctx || !s_raster_ok || !s_hr_fbo || gpu_display_is_depth24())
        return RENDER_PASS_GL_CANNOT;
    if (refuse_switch() || !s_cpu_auth_dual || g_wide_cur)
        return RENDER_PASS_GL_REFUSES;
    return RENDER_PASS_READY;
}

int begin_failed(const char* reason)
{
    s_pass_begin_diag.reason = reason;
    return 0;
}

void save_dirty()
{
    SavedDirty& d = s_pb_dirty;
    d.cpu = s_cpu_dirty;
    d.pack = s_pack_dirty;
    d.stencil_stale = s_stencil_stale;
    std::memcpy(d.up, s_up_rects, sizeof d.up);
    d.up_n = s_up_nrects;
    d.gpu_dirty = s_gpu_dirty;
    d.stencil_valid = s_stencil_valid;
    std::memcpy(d.present_dirty, s_present_dirty, sizeof d.present_dirty);
    d.forced = s_force_present_remaining;
    d.last_path = s_last_present_path;
    d.last_dx = s_last_dx, d.last_dy = s_last_dy, d.last_dw = s_last_dw, d.last_dh = s_last_dh;
}

void restore_dirty()
{
    const SavedDirty& d = s_pb_dirty;
    s_cpu_dirty = d.cpu;
    s_pack_dirty = d.pack;
    s_stencil_stale = d.stencil_stale;
    std::memcpy(s_up_rects, d.up, sizeof d.up);
    s_up_nrects = d.up_n;
    s_gpu_dirty = d.gpu_dirty;
    s_stencil_valid = d.stencil_valid;
    std::memcpy(s_present_dirty, d.present_dirty, sizeof d.present_dirty);
    s_force_present_remaining = d.forced;
    s_last_present_path = d.last_path;
    s_last_dx = d.last_dx, s_last_dy = d.last_dy, s_last_dw = d.last_dw, s_last_dh = d.last_dh;
}

// Buffers only grow, so they may be longer than n; comparisons must use the computed byte count,
// not size(). False means out of memory, with the old contents intact.
bool grow(std::vector<uint8_t>& v, size_t n)
{
    try {
        if (v.size() < n)
            v.resize(n);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The pass rectangle of the surface (RGBA bytes) and of the raw texture.
void pass_verify_read(uint8_t* hr, size_t hr_cap, uint8_t* raw, size_t raw_cap)
{
    const int s = s_hr_scale;
    // At scale 4 a 320x240 rectangle needs 1280 * 960 * 4 = 4915200 bytes for the surface and 320
    // * 240 * 2 = 153600 for the raw words. A buffer that is too small is left untouched.
    const size_t hr_n = size_t(s_pass_w) * s * s_pass_h * s * 4, raw_n = size_t(s_pass_w) * s_pass_h * 2;
    if (hr_cap < hr_n || raw_cap < raw_n)
        return;
    GLint alignment = 0;
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    // Rows must be packed tightly: a raw row 5 pixels wide is 10 bytes, and an alignment of 4
    // would pad it to 12 and write past the computed size.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
    glReadPixels(s_pass_x * s, s_pass_y * s, s_pass_w * s, s_pass_h * s, GL_RGBA, GL_UNSIGNED_BYTE, hr);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
    glReadPixels(s_pass_x, s_pass_y, s_pass_w, s_pass_h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, raw);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
}

uint64_t cpu_vram_hash()
{
    if (!s_vram)
        return 0;
    // Covers the whole CPU copy and not just the rectangle, so it also notices a write elsewhere
    // that the journal failed to roll back.
    return render_pass_hash_bytes(RENDER_PASS_HASH_BASIS, s_vram, size_t(k_vram_w) * k_vram_h * 2);
}

bool verify_buffers(std::vector<uint8_t>& hr, std::vector<uint8_t>& raw)
{
    const int s = s_hr_scale;
    return grow(hr, size_t(s_pass_w) * s * s_pass_h * s * 4) && grow(raw, size_t(s_pass_w) * s_pass_h * 2);
}

// The checks and backups of a begin (type: pass, stereo eye or local view);
// 0 with the reason in the begin diagnostics and nothing changed before the
// checks passed.
int transaction_begin(int x, int y, int w, int h, int open_generation, uint32_t plan_period, int reuse, int type)
{
    // The diagnostics are filled before any check, so a refused begin still leaves the full
    // picture of why.
    PassBeginDiag& d = s_pass_begin_diag;
    d = PassBeginDiag{};
    d.status = uint32_t(type == k_pass ? pass_status() : type == k_stereo ? stereo_status() : local_view_status());
    d.active = s_pass_active;
    d.open_gen = open_generation;
    d.hr_scale = s_hr_scale;
    d.out_scale = s_out_scale;
    d.source_path = s_interp_source_path;
    d.requested_w = w;
    d.requested_h = h;
    d.capture_w = s_interp_w;
    d.capture_h = s_interp_h;
    d.generation = -1;
    if (type == k_pass) {
        uint32_t valid = 0;
        uint64_t orders[PASS_GEN_SLOTS];
        for (int i = 0; i < PASS_GEN_SLOTS; i++) {
            valid |= uint32_t(s_pgen[i].valid != 0) << i;
            orders[i] = s_pgen[i].order;
        }
        // Opening a generation asks for the slot to write next; otherwise the pass joins the slot
        // already being written. The index serves only the diagnostics here and is range-checked
        // before use.
        const int g = open_generation ? render_pass_generation_write(s_pgen_cur, valid, orders, PASS_GEN_SLOTS)
                                      : s_pgen_write;
        d.generation = g;
        if (g >= 0 && g < PASS_GEN_SLOTS) {
            const PassGenSlot& sl = s_pgen[g];
            d.valid = sl.valid;
            d.promoted = sl.promoted;
            d.gen_x = sl.src_x, d.gen_y = sl.src_y, d.gen_w = sl.src_w, d.gen_h = sl.src_h;
        }
    }
    if (d.status != RENDER_PASS_READY)
        return begin_failed("gl_status");
    if (s_pass_active)
        return begin_failed("gl_active");
    // The rectangle may touch the VRAM edge but not wrap: x = 960 with w = 64 ends at 1024 and
    // passes, x = 961 does not.
    if (w < 1 || h < 1 || x < 0 || y < 0 || x + w > k_vram_w || y + h > k_vram_h)
        return begin_failed("rect_range");

    s_pass_allocs_begin = s_pass_allocs;
    // Batched draws and pending CPU uploads belong to the time before the pass. Left waiting, they
    // would land after the backup was taken and the restore would wipe them out.
    flush_batches_at(GL_SITE_PASS_BEGIN_FLAT, GL_SITE_PASS_BEGIN_TEX);
    flush_cpu_upload();

    // The wide surface is backed up whenever one exists for x, even if the presented image does
    // not come from it; the flag wide only decides what is captured.
    const GLuint wide_src = g_wide_w > 0 ? pass_wide_fbo_for(x) : 0;
    const int wide = s_interp_source_path == GL_PRESENT_WIDE && wide_src != 0;
    d.wide = wide;
    int sx = x, sy = y, sw = w, sh = h;
    if (type == k_pass && !wide && s_present_crop_w > 0 && s_present_crop_h > 0) {
        // The image is what the display shows of the rectangle.
        sx = x + s_present_crop_dx;
        sy = y + s_present_crop_dy;
        sw = s_present_crop_w;
        sh = s_present_crop_h;
        // A crop must lie inside the rectangle. With x = 0, w = 320, an offset of 8 and a crop
        // width of 304 it ends at 312 and fits; with width 316 it would end at 324 and the begin
        // fails.
        if (s_present_crop_dx < 0 || s_present_crop_dy < 0 || sx + sw > x + w || sy + sh > y + h)
            return begin_failed("present_crop");
    }
    // The capture has the size of its source: the wide surface at its own scale and full width, or
    // the cropped area at the surface scale.
    const int cs = wide ? s_out_scale : s_hr_scale;
    const int cap_w = cs * (wide ? g_wide_w : sw), cap_h = cs * sh;

    if (type == k_pass) {
        // A pass that does not open a generation can only add to one that accepts this same
        // rectangle.
        if (!open_generation) {
            if (!pass_gen_joinable(x, y, w, h))
                return begin_failed("generation_state");
        } else if (!pass_gen_open(x, y, w, h, sx, sy, sw, sh, cap_w, cap_h, wide, plan_period)) {
            return 0;
        }
    }

    const int s = s_hr_scale;
    // Reuse needs the same rectangle, scale and wide surface, besides the caller's permission. It
    // skips the copies and save_dirty, so the dirty state saved by the earlier begin is the one
    // put back again.
    if (reuse && s_pb_valid && s_pb_x == x && s_pb_y == y && s_pb_w == w && s_pb_h == h && s_pb_scale == s &&
        s_pb_wide_src == wide_src) {
        s_pb_reused++;
    } else {
        // Cleared before the first copy, so a failure halfway cannot leave a mixed backup that a
        // later begin would reuse.
        s_pb_valid = 0;
        // Names the target being built; it stays set when the build fails and is cleared after the
        // last one succeeds.
        d.resource = "backup_hr";
        if (!pass_make_color_fbo(&s_pb_hr.tex, &s_pb_hr.rb, &s_pb_hr.fbo, &s_pb_hr.w, &s_pb_hr.h, w * s, h * s,
                                 GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE))
            return begin_failed("backup_hr");
        d.resource = "backup_raw";
        if (!pass_make_color_fbo(&s_pb_raw.tex, nullptr, &s_pb_raw.fbo, &s_pb_raw.w, &s_pb_raw.h, w, h, GL_R16UI,
                                 GL_RED_INTEGER, GL_UNSIGNED_SHORT))
            return begin_failed("backup_raw");
        pass_blit(s_hr_fbo, s_pb_hr.fbo, x * s, y * s, 0, 0, w * s, h * s,
                  GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        pass_blit(s_raw_fbo, s_pb_raw.fbo, x, y, 0, 0, w, h, GL_COLOR_BUFFER_BIT);
        // Reset before the optional wide copy, so that without a wide surface the restore skips
        // that step.
        s_pb_wide_src = 0;
        if (wide_src) {
            const int so = s_out_scale;
            d.resource = "backup_wide";
            if (!pass_make_color_fbo(&s_pb_wide.tex, &s_pb_wide.rb, &s_pb_wide.fbo, &s_pb_wide.w, &s_pb_wide.h,
                                     g_wide_w * so, h * so, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE))
                return begin_failed("backup_wide");
            // Takes complete rows of the wide surface, because x and w count VRAM pixels and do
            // not bound what is drawn there.
            pass_blit(wide_src, s_pb_wide.fbo, 0, y * so, 0, 0, g_wide_w * so, h * so,
                      GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
            s_pb_wide_src = wide_src;
        }
        d.resource = nullptr;
        try {
            if (s_pb_cpu.size() < size_t(w) * h)
                s_pb_cpu.resize(size_t(w) * h);
        } catch (const std::bad_alloc&) {
            return begin_failed("backup_cpu");
        }
        // Rows are packed w pixels apart here but 1024 apart in VRAM; the restore relies on the
        // same w.
        for (int r = 0; r < h; r++)
            std::memcpy(s_pb_cpu.data() + size_t(r) * w, s_vram + size_t(y + r) * k_vram_w + x, size_t(w) * 2);
        save_dirty();
        s_pb_x = x, s_pb_y = y, s_pb_w = w, s_pb_h = h, s_pb_scale = s;
    }

    s_pass_x = x, s_pass_y = y, s_pass_w = w, s_pass_h = h;
    // Read before the pass opens, so the images show the untouched state the restore has to
    // reproduce.
    if (verify_on() && verify_buffers(s_pv_hr, s_pv_raw)) {
        pass_verify_read(s_pv_hr.data(), s_pv_hr.size(), s_pv_raw.data(), s_pv_raw.size());
        s_pv_cpu_hash = cpu_vram_hash();
    }
    if (type == k_stereo)
        gl_stereo_stage_rect(x, y, w, h);
    // An empty journal: entries of the last pass no longer count, though their GL objects remain
    // for reuse.
    s_pj_cpu.count = 0;
    s_pass_active = 1;
    s_pass_local = type == k_local;
    s_pass_t0 = gl_renderer_perf_ticks();
    return 1;
}

// Everything back as the begin found it; with keep the drawn colour of the
// pass rectangle stays (its stencil, raw words and CPU pixels do not).
void transaction_restore_ex(int keep)
{
    // A second restore finds no open pass and does nothing, so the pixels are put back once per
    // begin.
    if (!s_pass_active)
        return;
    const int s = s_hr_scale, x = s_pass_x, y = s_pass_y, w = s_pass_w, h = s_pass_h;
    // Newest first: an older entry's pixels predate a newer one's.
    for (int i = s_pj_cpu.count - 1; i >= 0; i--) {
        const int jx = s_pj_cpu.x[i], jy = s_pj_cpu.y[i], jw = s_pj_cpu.w[i], jh = s_pj_cpu.h[i];
        pass_blit(s_pj[i].hr.fbo, s_hr_fbo, 0, 0, jx * s, jy * s, jw * s, jh * s,
                  GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        pass_blit(s_pj[i].raw.fbo, s_raw_fbo, 0, 0, jx, jy, jw, jh, GL_COLOR_BUFFER_BIT);
    }
    render_pass_journal_rollback(&s_pj_cpu, s_vram, k_vram_w);

    // Keeping a drawing leaves out only the colour of the high-resolution and wide surfaces.
    const GLbitfield mask = keep ? GL_STENCIL_BUFFER_BIT : GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT;
    pass_blit(s_pb_hr.fbo, s_hr_fbo, 0, 0, x * s, y * s, w * s, h * s, mask);
    pass_blit(s_pb_raw.fbo, s_raw_fbo, 0, 0, x, y, w, h, GL_COLOR_BUFFER_BIT);
    // The wide framebuffer is looked up again, and when a different one or none now serves x, the
    // old name is not drawn into.
    if (s_pb_wide_src && pass_wide_fbo_for(x) == s_pb_wide_src) {
        const int so = s_out_scale;
        pass_blit(s_pb_wide.fbo, s_pb_wide_src, 0, 0, 0, y * so, g_wide_w * so, h * so, mask);
        for (int i = 0; i < GL_WIDE_SLOTS; i++)
            if (s_wide_fbo[i] == s_pb_wide_src)
                wst_add(i, 0, std::clamp(y, 0, k_vram_h), g_wide_w, std::clamp(y + h, 0, k_vram_h));
    }
    for (int r = 0; r < h; r++)
        std::memcpy(s_vram + size_t(y + r) * k_vram_w + x, s_pb_cpu.data() + size_t(r) * w, size_t(w) * 2);
    // Comes after the pixels are back and before present_dirty_rect below, whose mark would
    // otherwise be overwritten by the saved state.
    restore_dirty();

    s_pass_active = 0;
    s_pass_local = 0;
    // The pass's host time: the planner's budget and the dynamic-resolution
    // controllers' ledger.
    const uint64_t spent = gl_renderer_perf_ticks() - s_pass_t0;
    s_pass_ticks_accum += spent;
    dyn_ledger_add(1, spent);
    // After a kept drawing the surface differs from the backup, so the next begin must take a new
    // one.
    s_pb_valid = !keep;
    if (keep) {
        // The kept picture has to reach the screen. The corners are inclusive: x = 0 with w = 320
        // marks columns 0 to 319.
        present_dirty_rect(x, y, x + w - 1, y + h - 1, 1);
        // No comparison here, since the surface is meant to differ from its state at the begin.
        s_pv_ok = 1;
    } else if (verify_on()) {
        const size_t hr_n = size_t(w) * s * h * s * 4, raw_n = size_t(w) * h * 2;
        // Starts as failed, so a missing buffer or an early return counts as a failed check and
        // not as a pass.
        s_pv_ok = 0;
        if (!verify_buffers(s_pv_hr_after, s_pv_raw_after) || s_pv_hr.size() < hr_n || s_pv_raw.size() < raw_n)
            return;
        pass_verify_read(s_pv_hr_after.data(), s_pv_hr_after.size(), s_pv_raw_after.data(), s_pv_raw_after.size());
        s_pv_ok = std::memcmp(s_pv_hr.data(), s_pv_hr_after.data(), hr_n) == 0 &&
                  std::memcmp(s_pv_raw.data(), s_pv_raw_after.data(), raw_n) == 0 &&
                  cpu_vram_hash() == s_pv_cpu_hash;
    }
}

void end_flush()
{
    flush_batches_at(GL_SITE_PASS_END_FLAT, GL_SITE_PASS_END_TEX);
    flush_cpu_upload();
}

}  // namespace

extern "C" {

// Makes *fbo a colour framebuffer of w x h, with a depth-stencil buffer if rb is given. An
// existing one is kept on size alone, so each target must be used with a single format. A rebuild
// loses the old pixels and leaves no framebuffer bound.
int pass_make_color_fbo(GLuint* tex, GLuint* rb, GLuint* fbo, int* w_out, int* h_out, int w, int h, GLint internal,
                        GLenum format, GLenum type)
{
    if (*fbo && *w_out == w && *h_out == h)
        return 1;
    PassBeginDiag& d = s_pass_begin_diag;
    // Older errors are taken out first, so gl_error below belongs to this build.
    d.gl_error_before = first_error();
    d.fbo_status = 0;
    d.gl_error = 0;
    if (*fbo)
        p_glDeleteFramebuffers(1, fbo);
    if (*tex)
        glDeleteTextures(1, tex);
    if (rb && *rb)
        p_glDeleteRenderbuffers(1, rb);
    *fbo = *tex = 0;
    if (rb)
        *rb = 0;
    s_pass_allocs++;
    *tex = gl_texture_new(internal, w, h, format, type);
    if (rb) {
        p_glGenRenderbuffers(1, rb);
        p_glBindRenderbuffer(GL_RENDERBUFFER, *rb);
        p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
        p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
    }
    p_glGenFramebuffers(1, fbo);
    p_glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *tex, 0);
    if (rb)
        p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, *rb);
    const GLenum status = p_glCheckFramebufferStatus(GL_FRAMEBUFFER);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    d.fbo_status = status;
    s_last_fbo_status = status;
    d.gl_error = first_error();
    // The zeroed size makes the next call build again instead of accepting the incomplete
    // framebuffer.
    if (status != GL_FRAMEBUFFER_COMPLETE || !*tex) {
        std::printf("kestravin: GL FBO incomplete (0x%X)\n", status);
        std::fflush(stdout);
        *w_out = *h_out = 0;
        return 0;
    }
    *w_out = w;
    *h_out = h;
    return 1;
}

void pass_blit(GLuint src, GLuint dst, int sx, int sy, int dx, int dy, int w, int h, GLbitfield mask)
{
    if (!src || !dst || w < 1 || h < 1)
        return;
    // Blits obey the scissor, and the draw path's rectangle would cut off copies outside the pass.
    // These states are left as set here, so later draws must set their own.
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glStencilMask(0xFF);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, src);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, dst);
    // Source and destination have equal size, so the copy is exact. GL accepts a stencil blit only
    // with GL_NEAREST.
    p_glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, mask, GL_NEAREST);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

GLuint pass_wide_fbo_for(int x) { return wide_fbo_existing(x); }

void pass_restore(int keep) { transaction_restore_ex(keep); }

int32_t pass_stereo_status(void) { return stereo_status(); }

// Asked before a VRAM write: 0 lets the caller write, perhaps after a journal entry was made, and
// 1 tells it to drop the write.
int pass_refuse_write(const char* operation, int x, int y, int w, int h)
{
    if (!s_pass_active)
        return 0;
    // The policy receives copies it may change, and the journal saves that resulting area, not the
    // requested one.
    int cx = x, cy = y, cw = w, ch = h;
    const int r = render_pass_vram_policy(&s_pj_cpu, s_pass_x, s_pass_y, s_pass_w, s_pass_h, k_vram_w, k_vram_h, 1,
                                          &cx, &cy, &cw, &ch);
    if (r == RENDER_PASS_VRAM_ALLOW)
        return 0;
    if (r == RENDER_PASS_VRAM_JOURNAL && s_pj_cpu.count < RENDER_PASS_JOURNAL_MAX) {
        const int i = s_pj_cpu.count, s = s_hr_scale;
        JournalCopy& c = s_pj[i];
        // Both GPU targets are built before the CPU entry is added; a failed build therefore
        // leaves no entry the rollback could not serve.
        if (pass_make_color_fbo(&c.hr.tex, &c.hr.rb, &c.hr.fbo, &c.hr.w, &c.hr.h, cw * s, ch * s, GL_RGBA8, GL_RGBA,
                                GL_UNSIGNED_BYTE) &&
            pass_make_color_fbo(&c.raw.tex, nullptr, &c.raw.fbo, &c.raw.w, &c.raw.h, cw, ch, GL_R16UI,
                                GL_RED_INTEGER, GL_UNSIGNED_SHORT)) {
            // The copies take what is drawn so far, not what is batched.
            flush_batches_at(GL_SITE_PASS_JOURNAL_FLAT, GL_SITE_PASS_JOURNAL_TEX);
            flush_cpu_upload();
            // The CPU entry must get index i, because the restore pairs s_pj_cpu and s_pj by
            // index.
            if (render_pass_journal_add(&s_pj_cpu, s_vram, k_vram_w, cx, cy, cw, ch) == i) {
                pass_blit(s_hr_fbo, c.hr.fbo, cx * s, cy * s, 0, 0, cw * s, ch * s,
                          GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
                pass_blit(s_raw_fbo, c.raw.fbo, cx, cy, 0, 0, cw, ch, GL_COLOR_BUFFER_BIT);
                s_pj_total++;
                return 0;
            }
        }
    }
    // Only the first 8 refusals are printed, while the count goes on.
    if (s_pass_leaks < 8)
        std::fprintf(stderr, "kestravin: render pass refused %s %d,%d %dx%d outside %d,%d %dx%d\n", operation, cx, cy,
                     cw, ch, s_pass_x, s_pass_y, s_pass_w, s_pass_h);
    s_pass_leaks++;
    return 1;
}

int pass_refuse_wrapped(const char* operation, int x, int y, int w, int h)
{
    if (!s_pass_active || w < 1 || h < 1)
        return 0;
    GlPiece pieces[4];
    // VRAM wraps at both edges, so a write splits into up to 4 pieces: x = 1000 with w = 48 covers
    // columns 1000 to 1023 and 0 to 23. The masks work because both VRAM sizes are powers of two.
    const int n = gl_wrap_pieces(x & (k_vram_w - 1), y & (k_vram_h - 1), std::min(w, k_vram_w),
                                 std::min(h, k_vram_h), pieces);
    // One refused piece refuses the whole write. Entries already made for earlier pieces stay and
    // are simply rolled back with the rest.
    for (int i = 0; i < n; i++)
        if (pass_refuse_write(operation, pieces[i].x, pieces[i].y, pieces[i].w, pieces[i].h))
            return 1;
    return 0;
}

// After this the next begin copies everything again even when asked to reuse, and the generation
// images no longer count as valid.
void gl_pass_invalidate_backups(void)
{
    s_pb_valid = 0;
    for (PassGenSlot& g : s_pgen)
        g.valid = 0;
}

// Drops the names without deleting them and ends an open pass without a restore; the CPU journal's
// memory is the part freed here.
void gl_pass_forget(void)
{
    // Called as the context goes: its names go with it.
    s_pb_hr = s_pb_raw = s_pb_wide = Target{};
    for (JournalCopy& c : s_pj)
        c = JournalCopy{};
    render_pass_journal_free(&s_pj_cpu);
    s_pb_wide_src = 0;
    s_pb_valid = 0;
    s_pass_active = 0;
    s_pass_local = 0;
    gl_pass_gen_forget();
    gl_pass_plan_forget();
    gl_stereo_forget();
}

// ---- availability ------------------------------------------------------------------------------

int32_t gl_renderer_pass_unavailable(void)
{
    gl_rth_acquire("pass_unavailable");
    return pass_status();
}

int32_t gl_renderer_stereo_unavailable(void)
{
    gl_rth_acquire("stereo_unavailable");
    return stereo_status();
}

// Asked at every local-view status query, so it takes no hold of its own.
int32_t gl_renderer_local_view_unavailable(void) { return local_view_status(); }

int32_t gl_renderer_pass_ready(void)
{
    gl_rth_acquire("pass_ready");
    return pass_status() == RENDER_PASS_READY;
}

int32_t gl_renderer_pass_force_refuse(int32_t flag)
{
    gl_rth_acquire("pass_force_refuse");
    // Replaces what the environment said, and since the value is no longer -1 the variable is not
    // read afterwards.
    s_pass_force_refuse = flag != 0;
    return s_pass_force_refuse;
}

// ---- begin and end -----------------------------------------------------------------------------

int32_t gl_renderer_pass_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t open_generation,
                               uint32_t plan_period, int32_t reuse)
{
    gl_rth_acquire("pass_begin");
    return transaction_begin(x, y, w, h, open_generation, plan_period, reuse, k_pass);
}

int32_t gl_renderer_stereo_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t reuse)
{
    gl_rth_acquire("stereo_begin");
    return transaction_begin(x, y, w, h, 0, 0, reuse, k_stereo);
}

int32_t gl_renderer_local_view_begin(int32_t x, int32_t y, int32_t w, int32_t h)
{
    gl_rth_acquire("local_view_begin");
    // Takes a fresh backup each time, as reuse is 0.
    return transaction_begin(x, y, w, h, 0, 0, 0, k_local);
}

void gl_renderer_pass_end(uint32_t alpha_q16, int32_t commit)
{
    gl_rth_acquire("pass_end");
    if (!s_pass_active)
        return;
    // The image is taken from what was drawn, batches included.
    end_flush();
    // The image must be taken before the restore removes it. A zero alpha, no commit or a local
    // view adds none, but the restore runs in each case.
    if (commit && alpha_q16 && !s_pass_local)
        pass_gen_add_image(alpha_q16);
    transaction_restore_ex(0);
}

int32_t gl_renderer_local_view_end(int32_t commit)
{
    gl_rth_acquire("local_view_end");
    // Refuses an open pass of another kind, whose drawing must not be kept; a nonzero commit
    // becomes the keep of the restore.
    if (!s_pass_active || !s_pass_local)
        return 0;
    end_flush();
    transaction_restore_ex(commit);
    if (commit)
        s_local_commits++;
    return 1;
}

// ---- diagnostics -------------------------------------------------------------------------------

void gl_renderer_pass_begin_diag(PassBeginDiag* out)
{
    gl_rth_acquire("pass_begin_diag");
    if (out)
        *out = s_pass_begin_diag;
}

uint32_t gl_renderer_pass_leaks(void)
{
    gl_rth_acquire("pass_leaks");
    return s_pass_leaks;
}

int32_t gl_renderer_pass_verify_vram(void)
{
    gl_rth_acquire("pass_verify_vram");
    return s_pv_ok;
}

uint64_t gl_renderer_pass_journaled(void)
{
    gl_rth_acquire("pass_journaled");
    return s_pj_total;
}

uint64_t gl_renderer_pass_backups_reused(void)
{
    gl_rth_acquire("pass_backups_reused");
    return s_pb_reused;
}

// Ticks are nanoseconds of a monotonic clock, which is why the frequency below is 1000000000; the
// two must change together.
uint64_t gl_renderer_perf_ticks(void) { return KestravinV4::host_clock_mono_ns(); }
uint64_t gl_renderer_perf_frequency(void) { return 1000000000u; }

}  // extern "C"
