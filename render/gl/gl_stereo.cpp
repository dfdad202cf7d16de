// Stereo pairs on the GPU: two pair slots, one shown and one staging. A
// stereo eye's begin records the pass rectangle in the staging slot; its
// end copies that rectangle of the surface (at the surface's scale) into
// the slot's texture for the eye and restores the images. Publishing a
// staging slot whose two eyes agree in size makes it the shown one, which
// the VRAM present shows side by side (path 5) while stereo presentation is
// on and the pair is fresh. An armed dump writes each published pair as a
// left, a right and a side-by-side PNG inside the dump folder; its rows run
// as the surface's do, VRAM row 0 first.
//
// Emulation thread; the public calls hold the render thread themselves.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "frontend/png_writer.h"
#include "render/framegen/openxr.h"
#include "render/framegen/render_stereo.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_rt.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/gpu/gpu.h"

namespace {

// One pair of eye images with the numbers that describe it; index 0 of each array is the left eye,
// 1 the right. The slots swap roles through s_stereo_current and are never copied, so their
// textures outlive a pair.
struct PairSlot {
    GLuint tex[2], fbo[2];
    // Texture size in surface pixels, while pw and ph below are native: a 320 x 240 pass at scale
    // 4 gives 1280 x 960 here.
    int32_t w[2], h[2];
    int32_t x, y, pw, ph;  // the pass rectangle
    uint32_t mask;         // bit 0 left, bit 1 right
    uint64_t pair_id, guest_cycle;
    int32_t views[2][3];
};

PairSlot s_stereo_pair[2];
int s_stereo_current = 0;
uint8_t s_stereo_valid = 0;
uint32_t s_stereo_mode = 0;
uint64_t s_stereo_presents = 0;
char s_stereo_dump_dir[PASS_DUMP_DIR_MAX + 1] = {};
// Pairs still to be written; each publish lowers it by one, even when the images could not be
// built.
int32_t s_stereo_dump_left = 0;
uint32_t s_stereo_capture_count = 0;
StereoCaptureRecord s_stereo_captures[STEREO_CAPTURES_MAX];

// An eye image beyond 256 MiB of staging (16 bytes a pixel) is refused.
constexpr uint64_t k_eye_limit = uint64_t(1) << 28;

// Evaluated at each call: after a publish flips the index, this names the slot that was shown
// before.
PairSlot& staging() { return s_stereo_pair[s_stereo_current ^ 1]; }

// Reads a whole eye texture back as tightly packed RGB; false only when the buffer cannot be
// allocated.
bool eye_rgb(const PairSlot& p, int eye, std::vector<uint8_t>& out)
{
    try {
        out.resize(size_t(p.w[eye]) * p.h[eye] * 3);
    } catch (const std::bad_alloc&) {
        return false;
    }
    GLint alignment = 0;
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    // The buffer has no row padding. With an alignment of 4, a row 321 pixels wide (963 bytes)
    // would be stored as 964 and run past the end.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, p.tex[eye]);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, out.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    return true;
}

// Pair 12 and name "left" give p000012_left.png; a file that cannot be opened is skipped.
void write_png(const char* name, const PairSlot& p, const uint8_t* rgb, int w, int h)
{
    char path[PASS_DUMP_DIR_MAX + 64];
    std::snprintf(path, sizeof path, "%s/p%06llu_%s.png", s_stereo_dump_dir,
                  static_cast<unsigned long long>(p.pair_id), name);
    if (FILE* f = std::fopen(path, "wb")) {
        png_write_rgb(f, rgb, w, h);
        std::fclose(f);
    }
}

// Uses the left eye's size for both images, which holds because publishing demands equal sizes.
void dump_pair(const PairSlot& p)
{
    std::vector<uint8_t> left, right, sbs;
    const int w = p.w[0], h = p.h[0];
    if (!eye_rgb(p, 0, left) || !eye_rgb(p, 1, right))
        return;
    try {
        sbs.resize(size_t(w) * 2 * h * 3);
    } catch (const std::bad_alloc&) {
        return;
    }
    const size_t row = size_t(w) * 3;
    // A side-by-side row is two eye rows long, so in units of one eye row the left goes to 2r and
    // the right to 2r + 1.
    for (int r = 0; r < h; r++) {
        std::memcpy(sbs.data() + row * 2 * r, left.data() + row * r, row);
        std::memcpy(sbs.data() + row * (2 * r + 1), right.data() + row * r, row);
    }
    // The error_code overload reports failure without throwing; opening the files then fails
    // instead.
    std::error_code ec;
    std::filesystem::create_directories(s_stereo_dump_dir, ec);
    write_png("left", p, left.data(), w, h);
    write_png("right", p, right.data(), w, h);
    write_png("sbs", p, sbs.data(), 2 * w, h);
    if (s_stereo_capture_count < STEREO_CAPTURES_MAX) {
        StereoCaptureRecord& c = s_stereo_captures[s_stereo_capture_count++];
        c.pair_id = p.pair_id;
        c.guest_cycle = p.guest_cycle;
        c.width = uint32_t(w);
        c.height = uint32_t(h);
        std::memcpy(c.eye_views, p.views, sizeof c.eye_views);
    }
}

}  // namespace

extern "C" {

// Widened to 64 bits before multiplying. For 640 x 480, scale 7 needs 240,844,800 bytes and fits,
// while scale 8 needs 314,572,800 and is refused.
int gl_stereo_eye_fits(int scale, int w, int h)
{
    return uint64_t(scale) * uint64_t(scale) * uint64_t(w) * uint64_t(h) * 16u <= k_eye_limit;
}

void gl_stereo_stage_rect(int x, int y, int w, int h)
{
    PairSlot& p = staging();
    p.x = x, p.y = y, p.pw = w, p.ph = h;
}

// Either pointer may be null; both values read 0 while no pair is valid.
int gl_stereo_shown(uint64_t* pair_id, uint64_t* guest_cycle)
{
    const PairSlot& p = s_stereo_pair[s_stereo_current];
    if (pair_id)
        *pair_id = s_stereo_valid ? p.pair_id : 0;
    if (guest_cycle)
        *guest_cycle = s_stereo_valid ? p.guest_cycle : 0;
    return s_stereo_valid;
}

// The outputs are written only on success, and the names handed out stay the slot's own.
int gl_stereo_eye(int eye, GLuint* tex, GLuint* fbo, int* w, int* h)
{
    const PairSlot& p = s_stereo_pair[s_stereo_current];
    if (!s_stereo_valid || (eye != 0 && eye != 1) || !p.tex[eye])
        return 0;
    *tex = p.tex[eye];
    *fbo = p.fbo[eye];
    *w = p.w[eye];
    *h = p.h[eye];
    return 1;
}

// Only the flag drops; textures and masks stay, and the next successful publish sets it again.
void gl_stereo_invalidate(void) { s_stereo_valid = 0; }

void gl_stereo_forget(void)
{
    // The context is gone and its names with it.
    for (PairSlot& p : s_stereo_pair)
        p = PairSlot{};
    s_stereo_valid = 0;
}

// Returns 0 before drawing anything when the pair does not suit this frame.
int gl_stereo_present(int x, int y, int w, int h)
{
    const PairSlot& p = s_stereo_pair[s_stereo_current];
    const uint64_t now = __atomic_load_n(&psx_cycle_count, __ATOMIC_RELAXED);
    // The width test turns down a pair captured at another internal scale: 320 native pixels taken
    // at 2x are 640 wide, but at 4x 1280 is expected.
    if (!s_stereo_valid || p.mask != 3u || s_stereo_mode != 1 || s_pass_active ||
        !render_pass_stereo_pair_fresh(p.guest_cycle, now, g_psx_vblank_cycles) || p.pw != w || p.ph != h ||
        p.w[0] != w * s_hr_scale || pass_stereo_status() != RENDER_PASS_READY)
        return 0;
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(s_win, &dw, &dh);
    present_clear(dw, dh);
    const int mirror = xr_mirror_active() ? xr_mirror_mode() : 0;
    GlPresentRect r;
    // Modes 1 and 3 show a single eye, left and right respectively; any other value, or no active
    // mirror, shows both.
    if (mirror == 1 || mirror == 3) {
        const int eye = mirror == 3;
        r = letterbox_rect_aspect(dw, dh, p.w[eye], p.h[eye]);
        present_target_quad(p.tex[eye], p.w[eye], p.h[eye], 0, 0, p.w[eye], p.h[eye], 0, r, 1, 1, 1);
    } else {
        // Doubling the aspect's width keeps each half at the normal shape: 4:3 becomes 8:3 for the
        // pair.
        r = letterbox_rect_aspect(dw, dh, 2 * s_aspect_num, s_aspect_den);
        // The right half takes the odd pixel: a width of 1281 splits into 640 and 641.
        GlPresentRect left = {r.x, r.y, r.w / 2, r.h}, right = {r.x + r.w / 2, r.y, r.w - r.w / 2, r.h};
        present_target_quad(p.tex[0], p.w[0], p.h[0], 0, 0, p.w[0], p.h[0], 0, left, 1, 1, 1);
        present_target_quad(p.tex[1], p.w[1], p.h[1], 0, 0, p.w[1], p.h[1], 0, right, 1, 1, 1);
    }
    pres_record(5, p.x, p.y, w, h, r.x, r.y, r.w, r.h);
    s_stereo_presents++;
    present_dirty_rect(x, y, x + w - 1, y + h - 1, 0);
    present_swapped(5, x, y, w, h);
    return 1;
}

int32_t gl_renderer_stereo_end(int32_t eye, int32_t commit)
{
    gl_rth_acquire("stereo_end");
    if (!s_pass_active)
        return 0;
    // Queued draws and uploads must reach the surface before it is copied, or the eye would lack
    // them.
    flush_batches_at(GL_SITE_PASS_END_FLAT, GL_SITE_PASS_END_TEX);
    flush_cpu_upload();
    const int s = s_hr_scale, w = s_pass_w, h = s_pass_h;
    int captured = 0;
    if ((eye == 0 || eye == 1) && commit && gl_stereo_eye_fits(s, w, h)) {
        PairSlot& p = staging();
        if (pass_make_color_fbo(&p.tex[eye], nullptr, &p.fbo[eye], &p.w[eye], &p.h[eye], w * s, h * s, GL_RGBA8,
                                GL_RGBA, GL_UNSIGNED_BYTE)) {
            PassGenSlot src{};
            src.src_x = s_pass_x;
            src.src_y = s_pass_y;
            src.cap_w = w * s;
            src.cap_h = h * s;
            pass_capture_into(p.tex[eye], &src);
            // The eye's bit is set only after an error-free copy, so a failed capture cannot
            // complete a pair.
            if (glGetError() == GL_NO_ERROR) {
                p.mask |= 1u << eye;
                captured = 1;
            }
        }
    }
    // Errors left by a failed capture would otherwise surface at a later, unrelated glGetError.
    if (!captured)
        gl_drain_errors();
    // The images are restored whether or not the eye was captured.
    pass_restore(0);
    // An eye ended without commit counts as success; a commit that captured nothing returns 0.
    return captured || !commit;
}

void gl_renderer_stereo_stage_reset(void)
{
    gl_rth_acquire("stereo_stage_reset");
    // Captures only add bits to the mask, so it is cleared here to start a new pair; the shown
    // slot is untouched.
    staging().mask = 0;
}

// Textures are kept for reuse; presentation is switched off and any armed dump is cancelled.
void gl_renderer_stereo_reset(void)
{
    gl_rth_acquire("stereo_reset");
    s_stereo_valid = 0;
    s_stereo_pair[0].mask = s_stereo_pair[1].mask = 0;
    s_stereo_mode = 0;
    s_stereo_dump_left = 0;
    s_stereo_capture_count = 0;
    s_stereo_presents = 0;
}

int32_t gl_renderer_stereo_set_presentation(int32_t mode)
{
    gl_rth_acquire("stereo_set_presentation");
    // An unknown mode is refused and the current one stays.
    if (mode != 0 && mode != 1)
        return 0;
    s_stereo_mode = uint32_t(mode);
    return 1;
}

int32_t gl_renderer_stereo_publish(uint64_t pair_id, uint64_t guest_cycle, const int32_t eye_views[2][3])
{
    gl_rth_acquire("stereo_publish");
    PairSlot& p = staging();
    // Both eyes must be staged at one size; on refusal the shown pair stays as it was.
    if (p.mask != 3u || p.w[0] != p.w[1] || p.h[0] != p.h[1])
        return 0;
    p.pair_id = pair_id;
    p.guest_cycle = guest_cycle;
    // Without eye_views the slot keeps the views it held before.
    if (eye_views)
        std::memcpy(p.views, eye_views, sizeof p.views);
    // From here staging() names the previously shown slot, its mask bits still set, while p still
    // refers to the pair just published.
    s_stereo_current ^= 1;
    s_stereo_valid = 1;
    if (s_stereo_dump_left > 0) {
        dump_pair(p);
        s_stereo_dump_left--;
    }
    return 1;
}

void gl_renderer_stereo_diag(StereoDiag* out)
{
    gl_rth_acquire("stereo_diag");
    if (!out)
        return;
    // Id, cycle and size are reported even when valid is 0; staged_mask comes from the other slot.
    const PairSlot& p = s_stereo_pair[s_stereo_current];
    *out = StereoDiag{};
    out->pair_id = p.pair_id;
    out->guest_cycle = p.guest_cycle;
    out->presents = s_stereo_presents;
    out->valid = s_stereo_valid;
    out->staged_mask = int32_t(staging().mask);
    out->mode = int32_t(s_stereo_mode);
    out->width = p.w[0];
    out->height = p.h[0];
}

// The folder comes from a debug-server client: a plain name only, inside
// the dump folder.
int32_t gl_renderer_stereo_dump_arm(const char* directory, int32_t count)
{
    gl_rth_acquire("stereo_dump_arm");
    if (!directory || count <= 0 || !pass_dump_folder(directory, s_stereo_dump_dir)) {
        // A refused request also disarms an earlier one.
        s_stereo_dump_dir[0] = '\0';
        s_stereo_dump_left = 0;
        return 0;
    }
    // Capped so that every dumped pair has room for its record.
    s_stereo_dump_left = count < STEREO_CAPTURES_MAX ? count : STEREO_CAPTURES_MAX;
    s_stereo_capture_count = 0;
    return s_stereo_dump_left;
}

// Copies the oldest records first and leaves them in place, so they can be read again; a null out
// gives 0.
uint32_t gl_renderer_stereo_capture_records(StereoCaptureRecord* out, uint32_t max)
{
    gl_rth_acquire("stereo_capture_records");
    const uint32_t n = s_stereo_capture_count < max ? s_stereo_capture_count : max;
    if (out && n)
        std::memcpy(out, s_stereo_captures, n * sizeof *out);
    return out ? n : 0;
}

}  // extern "C"
