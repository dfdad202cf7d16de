// Generation slots: the images render passes make for temporal blending.
// A plan opens a generation: the first pass that gets through the begin
// takes one of three slots (never the one being presented), captures the
// display image as it stands as image 0 (phase 0) and later passes of the
// plan add their images sorted by phase, up to 16. Temporal blending
// promotes a slot when the guest flips to the frame it belongs to and
// presents, at each host present, the pair of images around the present's
// phase. Three slots of images of the capture size stay within 256 MiB.
//
// Also here: the part of temporal blending's state that passes read (its
// settings, captures and schedule), the diagnostics and the dump switch.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "debug/debug_hooks.h"
#include "render/framegen/render_pass_gl.h"
#include "render/framegen/render_pass_plan.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_rt.h"
#include "runtime/core/psx_timing.h"

extern "C" {

// Keeps each generation's images as textures in a slot, filled through the write index and shown
// through the current one. Opening a generation picks and resets a slot, reserves one texture and
// captures the base image; later images are accepted only while that slot is valid and not yet
// promoted. Presenting needs a promoted slot, turns a host tick into a phase and hands the two
// images around it to the blend. Slot records and textures live separately: a reopened slot starts
// a fresh record but reuses textures of the same size.
int s_interp_enabled = 0, s_interp_suspended = 0, s_interp_source = 0, s_interp_hold = 0;
double s_interp_source_hz = 0.0;
int s_interp_valid = 0;
int s_interp_w = 0, s_interp_h = 0;
int s_interp_source_path = -1;
int s_interp_blend_mode = 0;
FrameInterpolationSchedule s_interp_schedule = {};
int32_t s_intervals_since_plan = 0;
uint64_t s_idle_ticks_accum = 0, s_pass_ticks_accum = 0, s_present_ticks_accum = 0;
double s_present_cost_ema = 0.0;

PassGenSlot s_pgen[PASS_GEN_SLOTS] = {};
GLuint s_pgen_tex[PASS_GEN_SLOTS][PASS_GEN_IMAGES] = {};
// Textures held can exceed the slot's image count, since a reopened slot goes back to one image
// and keeps the rest for reuse.
int s_pgen_alloc_n[PASS_GEN_SLOTS] = {}, s_pgen_alloc_w[PASS_GEN_SLOTS] = {}, s_pgen_alloc_h[PASS_GEN_SLOTS] = {};
// -1 means no slot; slot_ok must pass before either one indexes the arrays.
int s_pgen_cur = -1, s_pgen_write = -1;
uint64_t s_pgen_order = 0;
uint64_t s_pgen_promotions = 0, s_pgen_presents = 0, s_pgen_blends = 0, s_pgen_expired = 0, s_pgen_unmatched = 0,
         s_pgen_early = 0, s_pgen_late = 0;
int32_t s_pass_flip_shown = 0;
char s_pdump_dir[PASS_DUMP_DIR_MAX + 1] = {};
int32_t s_pdump_left = 0;

}  // extern "C"

namespace {

constexpr uint64_t k_slot_bytes = uint64_t(1) << 28;  // three slots' images together

bool slot_ok(int i) { return i >= 0 && i < PASS_GEN_SLOTS; }

void delete_slot_textures(int slot)
{
    if (s_pgen_alloc_n[slot])
        glDeleteTextures(s_pgen_alloc_n[slot], s_pgen_tex[slot]);
    std::memset(s_pgen_tex[slot], 0, sizeof s_pgen_tex[slot]);
    s_pgen_alloc_n[slot] = 0;
}

// A plain folder name: no separators, no "." or "..", nothing hidden or
// unprintable.
bool plain_folder_name(const char* name)
{
    const size_t n = std::strlen(name);
    // The sizeof counts the root's terminator, which makes room for the slash: 16 characters of
    // root, the slash and a name of up to 383 fill the 400.
    if (n == 0 || n > PASS_DUMP_DIR_MAX - sizeof PASS_DUMP_ROOT || name[0] == '.')
        return false;
    for (size_t i = 0; i < n; i++) {
        // Unsigned, because bytes above 0x7F would be negative where char is signed and would be
        // refused as control characters.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':')
            return false;
    }
    return true;
}

}  // namespace

extern "C" {

int pass_dump_folder(const char* name, char out[PASS_DUMP_DIR_MAX + 1])
{
    // The name must not be null, as its length is taken at once; a refused name leaves out
    // untouched.
    if (!plain_folder_name(name))
        return 0;
    std::snprintf(out, PASS_DUMP_DIR_MAX + 1, "%s/%s", PASS_DUMP_ROOT, name);
    return 1;
}

int pass_gen_cap(int w, int h)
{
    if (w < 1 || h < 1)
        return 0;
    // Four bytes a pixel in each of three slots, in 64 bits so that large sizes don't overflow.
    // 1920 x 1080 needs 24,883,200 bytes per image, so 10 fit; 640 x 480 would allow 72 and is
    // held to 17.
    const uint64_t per = uint64_t(w) * uint64_t(h) * 4u * 3u;
    return int(std::min<uint64_t>(k_slot_bytes / per, PASS_GEN_IMAGES));
}

int pass_gen_reserve(int slot, int count, int w, int h)
{
    if (!slot_ok(slot))
        return 0;
    if (count > PASS_GEN_IMAGES || count > pass_gen_cap(w, h)) {
        s_pass_begin_diag.resource = "generation_slot_cap";
        return 0;
    }
    // One size is recorded for the whole slot, so textures of two sizes can't be mixed in it.
    if (s_pgen_alloc_n[slot] && (s_pgen_alloc_w[slot] != w || s_pgen_alloc_h[slot] != h))
        delete_slot_textures(slot);
    s_pgen_alloc_w[slot] = w;
    s_pgen_alloc_h[slot] = h;
    // Makes only the missing textures. After a failure the ones already made stay counted and are
    // reused by the next call.
    while (s_pgen_alloc_n[slot] < count) {
        // Errors left by earlier calls are cleared first, so that the one read below belongs to
        // this texture.
        gl_drain_errors();
        const GLuint t = gl_texture_rgba8(w, h);
        const GLenum e = glGetError();
        // Counted even when creation fails; gl_renderer_pass_note_cost compares this count with
        // the one at begin to mark the pass's cost as tainted.
        s_pass_allocs++;
        if (!t || e != GL_NO_ERROR) {
            s_pass_begin_diag.resource = "generation_texture";
            s_pass_begin_diag.gl_error = e;
            if (t)
                glDeleteTextures(1, &t);
            return 0;
        }
        s_pgen_tex[slot][s_pgen_alloc_n[slot]++] = t;
    }
    return 1;
}

void pass_capture_into(GLuint tex, const PassGenSlot* slot)
{
    if (!tex || !slot)
        return;
    GLuint src = s_hr_fbo;
    // VRAM pixels to surface pixels: column 320 at scale 4 is read from 1280. The copy itself is
    // one to one, so cap_w and cap_h are already in surface pixels.
    int x = slot->src_x * s_hr_scale, y = slot->src_y * s_hr_scale;
    if (slot->wide) {
        src = pass_wide_fbo_for(slot->pass_x);
        if (!src)
            return;
        // Fast native-wide frames compose their 4:3 band at present time:
        // the image needs it drawn in first.
        if (wide_band_split() && g_wide_off > 0) {
            wide_blit_center(src, slot->pass_x);
            for (int i = 0; i < GL_WIDE_SLOTS; i++)
                if (s_wide_fbo[i] == src)
                    wst_add(i, g_wide_off, slot->src_y, g_wide_w - g_wide_off, slot->src_y + slot->src_h);
        }
        // The wide surface was chosen by the pass's x, so it is read from its own left edge and
        // only the row is scaled.
        x = 0;
        y = slot->src_y * s_out_scale;
    }
    // The previous state is not put back: on return the scissor test is off, texture unit 0 is
    // active and the read framebuffer is 0.
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, src);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, tex);
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x, y, slot->cap_w, slot->cap_h);
    glBindTexture(GL_TEXTURE_2D, 0);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

int pass_gen_open(int x, int y, int w, int h, int sx, int sy, int sw, int sh, int cap_w, int cap_h, int wide,
                  uint32_t plan_period)
{
    uint32_t valid = 0;
    uint64_t orders[PASS_GEN_SLOTS];
    for (int i = 0; i < PASS_GEN_SLOTS; i++) {
        // Bit i stands for slot i: slots 0 and 2 valid give 5.
        valid |= uint32_t(s_pgen[i].valid != 0) << i;
        orders[i] = s_pgen[i].order;
    }
    s_pgen_write = render_pass_generation_write(s_pgen_cur, valid, orders, PASS_GEN_SLOTS);
    PassBeginDiag& d = s_pass_begin_diag;
    d.capture_w = cap_w;
    d.capture_h = cap_h;
    // pass_gen_present turns down a slot whose size differs from blending's captures, so such a
    // generation could not be shown.
    if (cap_w != s_interp_w || cap_h != s_interp_h) {
        d.reason = "capture_size";
        return 0;
    }
    if (!slot_ok(s_pgen_write) || !pass_gen_reserve(s_pgen_write, 1, cap_w, cap_h)) {
        d.reason = "generation_reserve";
        return 0;
    }
    PassGenSlot& g = s_pgen[s_pgen_write];
    // Clears promoted and period too, so the slot can't be presented until it is promoted again.
    g = PassGenSlot{};
    // Orders start at 1, which leaves 0 to slots that were never opened.
    g.order = ++s_pgen_order;
    g.guest_cycle = psx_cycle_count;
    g.src_x = sx, g.src_y = sy, g.src_w = sw, g.src_h = sh;
    g.pass_x = x, g.pass_y = y, g.pass_w = w, g.pass_h = h;
    g.cap_w = cap_w, g.cap_h = cap_h;
    g.wide = wide;
    g.plan_period = std::max(plan_period, 1u);
    g.flip_shown = uint32_t(s_pass_flip_shown);
    // The capture reads its area, size and wide flag from the record, so those fields must be
    // filled in before this call.
    pass_capture_into(s_pgen_tex[s_pgen_write][0], &g);
    g.count = 1;
    g.alpha_q16[0] = 0;
    g.valid = 1;
    d.generation = s_pgen_write;
    d.valid = 1;
    d.promoted = 0;
    d.gen_x = sx, d.gen_y = sy, d.gen_w = sw, d.gen_h = sh;
    return 1;
}

int pass_gen_joinable(int x, int y, int w, int h)
{
    if (!slot_ok(s_pgen_write))
        return 0;
    const PassGenSlot& g = s_pgen[s_pgen_write];
    // The rectangle must match exactly, because every image of a slot is captured from the one
    // source area recorded at the open.
    return g.valid && !g.promoted && g.pass_x == x && g.pass_y == y && g.pass_w == w && g.pass_h == h;
}

void pass_gen_add_image(uint32_t alpha_q16)
{
    const int slot = s_pgen_write;
    if (!slot_ok(slot))
        return;
    PassGenSlot& g = s_pgen[slot];
    const uint32_t n = g.count;
    // With 17 images the slot is full. The cap is tested here as well, so that an image too many
    // is dropped without pass_gen_reserve writing to the begin diagnostics.
    if (!g.valid || g.promoted || n > PASS_GEN_IMAGES - 1 || int(n) + 1 > pass_gen_cap(g.cap_w, g.cap_h))
        return;
    if (!pass_gen_reserve(slot, int(n) + 1, g.cap_w, g.cap_h))
        return;
    GLuint* tex = s_pgen_tex[slot];
    // The reserve guarantees this entry; it may hold a picture from an earlier generation, which
    // the capture overwrites.
    const GLuint t = tex[n];
    pass_capture_into(t, &g);
    // After the last image whose phase is not greater.
    uint32_t at = 1;
    // The base keeps index 0, so the search starts at 1. With phases 0, 16384 and 49152, a new
    // 32768 goes to index 2 and 49152 moves to 3; an equal phase goes after the one already there.
    for (uint32_t i = 1; i < n; i++)
        if (g.alpha_q16[i] <= alpha_q16)
            at = i + 1;
    // From the back, so that no entry is overwritten before it has moved. Only texture names move,
    // together with their phases.
    for (uint32_t i = n; i > at; i--) {
        tex[i] = tex[i - 1];
        g.alpha_q16[i] = g.alpha_q16[i - 1];
    }
    tex[at] = t;
    g.alpha_q16[at] = alpha_q16;
    g.count = n + 1;
}

int pass_gen_present(uint64_t due)
{
    if (!slot_ok(s_pgen_cur))
        return 0;
    PassGenSlot& g = s_pgen[s_pgen_cur];
    // The period test also guards the division below. The wide flag is compared with a truth
    // value, so it has to be exactly 0 or 1.
    if (!g.valid || !g.promoted || !(g.period > 0.0) || g.wide != (s_interp_source_path == GL_PRESENT_WIDE) ||
        g.cap_w != s_interp_w || g.cap_h != s_interp_h)
        return 0;
    // With base 1000 and period 200, a present due at 1150 has phase 0.75. Converting before
    // subtracting lets a time ahead of the base come out negative instead of wrapping.
    const double phase = (double(due) - g.base_time) / g.period;
    uint32_t lower = 0, upper = 0;
    double fraction = 0.0;
    // When no pair can be selected for the phase the slot is retired, and later calls stop at the
    // valid test.
    if (!render_pass_gen_select_mode(g.alpha_q16, g.count, phase, 0, &lower, &upper, &fraction)) {
        g.valid = 0;
        s_pgen_expired++;
        return 0;
    }
    const GLuint* tex = s_pgen_tex[s_pgen_cur];
    if (!interp_present_pair(tex[lower], tex[upper], float(fraction), s_interp_blend_mode))
        return 0;
    s_pgen_presents++;
    if (lower != upper)
        s_pgen_blends++;
    // Late means more than 1/64 of a period past its end: with period 200, over 203.125 ticks
    // after the base.
    if (phase > 65.0 / 64.0)
        s_pgen_late++;
    return 1;
}

void gl_pass_gen_forget(void)
{
    // The names are dropped without glDeleteTextures: they died with their context, and in a new
    // one the same numbers could belong to other textures. The order and the counters carry on.
    std::memset(s_pgen, 0, sizeof s_pgen);
    std::memset(s_pgen_tex, 0, sizeof s_pgen_tex);
    std::memset(s_pgen_alloc_n, 0, sizeof s_pgen_alloc_n);
    std::memset(s_pgen_alloc_w, 0, sizeof s_pgen_alloc_w);
    std::memset(s_pgen_alloc_h, 0, sizeof s_pgen_alloc_h);
    s_pgen_cur = s_pgen_write = -1;
}

void gl_renderer_pass_service_presents(void)
{
    gl_rth_acquire("pass_service_presents");
    // The source rate is a divisor below, so it must be above zero.
    if (s_pass_active || !s_ctx || !s_raster_ok || !(s_interp_source_hz > 0.0))
        return;
    int32_t ready = gl_renderer_pass_ready();
    while (ready) {
        // Read again each time round, since the present just made took time itself.
        const uint64_t now = gl_renderer_perf_ticks();
        const double frame = double(gl_renderer_perf_frequency()) / s_interp_source_hz;
        // Presents are allowed up to one guest frame past the schedule's end.
        const double limit = double(frame_interpolation_schedule_end(&s_interp_schedule)) + frame;
        uint64_t due = 0;
        if (!frame_interpolation_schedule_due(&s_interp_schedule, now, limit, &due))
            break;
        latency_ring_mark(2);
        const int shown = pass_gen_present(due);
        latency_ring_mark(3);
        // An interval that showed nothing is not consumed, so it stays in the schedule.
        if (!shown)
            break;
        frame_interpolation_schedule_consume(&s_interp_schedule);
        s_pgen_early++;
    }
}

void gl_renderer_pass_diag(RenderPassDiag* out)
{
    gl_rth_acquire("pass_diag");
    if (!out)
        return;
    *out = RenderPassDiag{};
    out->promotions = s_pgen_promotions;
    out->pass_presents = s_pgen_presents;
    out->blended_presents = s_pgen_blends;
    out->expired = s_pgen_expired;
    out->unmatched_flips = s_pgen_unmatched;
    out->early_presents = s_pgen_early;
    const double f = double(gl_renderer_perf_frequency());
    // Ticks to microseconds: 25,000 ticks at 10 MHz are 2,500.
    out->cost_us = f > 0.0 ? uint64_t(gl_pass_cost_estimate() * 1e6 / f) : 0;
    out->frame_images = slot_ok(s_pgen_cur) ? s_pgen[s_pgen_cur].count : 0;
    out->late_presents = s_pgen_late;
    out->cost_rewarms = gl_pass_cost_rewarms();
}

uint32_t gl_renderer_pass_image_textures(uint64_t* bytes)
{
    gl_rth_acquire("pass_image_textures");
    uint32_t n = 0;
    uint64_t b = 0;
    for (int i = 0; i < PASS_GEN_SLOTS; i++) {
        // Counts the textures held, including those the slot's present generation doesn't use.
        n += uint32_t(s_pgen_alloc_n[i]);
        b += uint64_t(s_pgen_alloc_n[i]) * uint64_t(s_pgen_alloc_w[i]) * uint64_t(s_pgen_alloc_h[i]) * 4u;
    }
    if (bytes)
        *bytes = b;
    return n;
}

int32_t gl_renderer_pass_set_flip_shown(int32_t flag)
{
    gl_rth_acquire("pass_set_flip_shown");
    // Each slot copies the flag when it is opened, so a change reaches only generations opened
    // afterwards.
    s_pass_flip_shown = flag != 0;
    return s_pass_flip_shown;
}

// The folder comes from a debug-server client: only a plain name, taken
// inside the dump folder; anything else disarms.
int32_t gl_renderer_pass_dump_arm(const char* directory, int32_t count)
{
    gl_rth_acquire("pass_dump_arm");
    // The null test has to come before pass_dump_folder, which takes the name's length. A refused
    // name would leave the earlier folder in place, so it is cleared here.
    if (!directory || count <= 0 || !pass_dump_folder(directory, s_pdump_dir)) {
        s_pdump_dir[0] = '\0';
        s_pdump_left = 0;
        return 0;
    }
    s_pdump_left = count;
    return s_pdump_left;
}

}  // extern "C"
