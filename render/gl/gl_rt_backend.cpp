// GL_RT_BACKEND, the OpenGL back end's table while its render thread runs.
// Each slot does one of three things on the emulation thread:
// - records: the call becomes a command in the ring, which the render
//   thread replays through GL_BACKEND's operation of the same slot;
// - acquires and runs: operations that need an answer now (a VRAM read, a
//   display render) or change configuration take the renderer from the
//   render thread (gl_rth_acquire, with their own name as the reason) and
//   run directly;
// - answers from the mirror: queries the producer can answer from what it
//   recorded itself (scale, drawing area, wide surfaces).
// A call the ring cannot take (a record too large for it) is never
// dropped: the renderer is acquired and the call runs directly. While held,
// on the render thread or with a 24-bit display, every slot runs directly.
#include "render/gl/gl_rt.h"

#include <cstring>

#include "enhance/hd_textures.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "frontend/input/host_osd.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_triangle_inputs.h"
#include "runtime/gpu/gpu.h"
#include "state/netplay.h"
#include "state/savestate.h"

extern "C" {

// ---- threaded state ----------------------------------------------------------------------
uint8_t s_rth_on = 0;
// Set by rtb_init while threaded. gl_rth_acquire copies into this buffer and binds the CPU side to
// it, and while it is null an acquire leaves the bindings alone.
uint16_t* s_rth_vram_pub = nullptr;
// The buffer the CPU side works on while the render thread has the renderer. Under HD-native
// authority its contents are the current ones, so gl_rth_acquire copies them back before the
// emulation thread reads.
uint16_t* s_rth_vram_priv = nullptr;

// ---- the producer's mirror ---------------------------------------------------------------
int s_rthm_scale = 1;
// Left, top, right, bottom, as last passed to rtb_set_draw_area or seeded from the direct state.
// It can be ahead of the area the render thread is drawing with.
int s_rthm_area[4] = {};
// A width of 0 means no wide surface is configured, which switches off draw tags, the view-state
// check and the mirroring of clears. The offset is forced to 0 together with the width.
int s_rthm_wide_w = 0, s_rthm_wide_off = 0;
// The base of the wide surface each slot stands for. A negative entry is a free slot, so 0 is a
// usable base and cannot serve as the empty mark.
int s_rthm_base[GL_WIDE_SLOTS] = {-1, -1, -1, -1};
// 1 while the last recorded target selection is expected to have a wide surface behind it, else 0.
int s_rthm_cur = 0;
// The switches are compared as 0 or 1, so -1 can match neither and forces the first comparison
// after a seed to send the state.
int s_rthe_flat_bd = -1, s_rthe_vp_w = -1, s_rthe_bg_full = -1;

// ---- the replay's side -------------------------------------------------------------------
int s_rths_flat_bd = 0, s_rths_vp_w = 0, s_rths_bg_full = 0;
// The tag and the class count only while s_rthx_prim is 1. rth_exec_record clears just that one
// after a command and leaves the other two stale.
int s_rthx_prim = 0, s_rthx_tagged = 0, s_rthx_backdrop = 0;
// The first counts presents committed to the ring, so a present the ring refused is not in it.
uint64_t s_rth_presents = 0, s_rth_presents_stale = 0;
// While active is 1, the image pointers lead into the payload last given to rth_overlay_load and
// live no longer than that payload.
RthOverlay s_rth_ov = {};

}  // extern "C"

namespace {

// One full copy of VRAM: 1024 * 512 pixels of 2 bytes, 1048576 bytes. The public and the private
// buffer must both be at least this large for the copy in gl_rth_acquire.
constexpr size_t k_vram_bytes = 1024 * 512 * sizeof(uint16_t);

// ---- payload fields ---------------------------------------------------------------------------

uint32_t field(int v) { return static_cast<uint32_t>(v); }
// Zero-extends, so a colour of 0x8000 travels as 0x00008000 and u16_at gets the same 16 bits back
// by truncating.
uint32_t field(uint16_t v) { return v; }
uint32_t field(uint32_t v) { return v; }
// Carries the bit pattern and does not convert the number: 1.0f becomes 0x3F800000, which f32_at
// turns back into 1.0f. A cast would lose the fraction.
uint32_t field(float v)
{
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

// Ends the recursion of the template below once no arguments are left.
void put(uint8_t*) {}
// Writes the first value at p and recurses 4 bytes further on for the rest, so argument n lands at
// byte 4 * n. There is no bounds check: the caller must have reserved 4 bytes per argument. The
// overload of field chosen by the argument's type decides how the value is widened.
template <class T, class... Rest>
void put(uint8_t* p, T v, Rest... rest)
{
    const uint32_t u = field(v);
    std::memcpy(p, &u, 4);
    put(p + 4, rest...);
}

// The index counts 32-bit fields, not bytes: field 3 is at byte 12. Copying with memcpy puts no
// alignment demand on p, which the readers of the fields behind a vertex block rely on too.
int32_t i32_at(const uint8_t* p, int i)
{
    int32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
}
uint16_t u16_at(const uint8_t* p, int i) { return static_cast<uint16_t>(i32_at(p, i)); }
uint32_t u32_at(const uint8_t* p, int i) { return static_cast<uint32_t>(i32_at(p, i)); }
float f32_at(const uint8_t* p, int i)
{
    float v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
}

// ---- recording ----------------------------------------------------------------------------------

bool threaded() { return s_rth_on == 1 && !rt_on_render_thread() && !rt_held(); }

// The widescreen class of the primitive being drawn, which the replay's
// mirror stretches by (the engine's answer belongs to the primitive in
// hand, long gone when the render thread draws it): its backdrop class in
// phase mode, else whether it is tagged - all the gate asks in each mode.
uint16_t draw_tag()
{
    // Flags of 0 lack RTH_TAG_VALID, so the replay treats the primitive as unclassified and both
    // class queries answer 0. The engine is not asked at all when there is no wide surface or the
    // stretch is off.
    if (s_rthm_wide_w <= 0 || !g_ws_bd_stretch_on)
        return 0;
    // Class 2 gives 1 | (2 << 2) = 9, and rth_take_draw_tag gets it back as (9 >> 2) & 3 = 2. The
    // mask keeps a larger answer from spilling into higher flag bits.
    if (g_ws_bd_phase_mode)
        return uint16_t(RTH_TAG_VALID | ((psx_ws_prim_in_backdrop() & 3) << 2));
    // Outside phase mode the flags are 3 for a tagged primitive and 1 for an untagged one. The
    // class bits stay 0.
    return uint16_t(RTH_TAG_VALID | (psx_ws_prim_is_tagged() ? RTH_TAG_TAGGED : 0));
}

// Writes one record whose size follows from the argument count: the nine arguments of a gouraud
// triangle make 36 bytes. Each argument must therefore be one 32-bit field. False means the ring
// gave no room and nothing was committed, so the caller still has to perform the call.
template <class... A>
bool put_record(uint16_t op, uint16_t flags, A... a)
{
    // A successful begin has to be followed by the commit, with the payload filled in between,
    // because the commit hands the record over.
    auto* p = static_cast<uint8_t*>(rt_cmd_begin(op, flags, uint32_t(sizeof...(A) * 4)));
    if (!p)
        return false;
    put(p, a...);
    rt_cmd_commit();
    return true;
}

// True when the call was recorded. When the ring refuses the record the
// renderer is taken and the caller runs the call directly.
template <class... A>
bool recorded(uint16_t op, bool tagged, const char* name, A... a)
{
    // This check comes first because it may itself act: it can acquire the renderer for a 24-bit
    // display, or put a view-state record in front of this one.
    if (!rth_record_mode())
        return false;
    if (put_record(op, tagged ? draw_tag() : uint16_t(0), a...))
        return true;
    // Acquiring first lets everything recorded earlier run before the caller's direct call, so the
    // order of operations is kept even though this one skips the ring.
    gl_rth_acquire(name);
    return false;
}

// The widescreen engine's flat-backdrop switch, local viewport width and
// full-composite need, which the mirror and the centre blit read.
void ws_view_state(int v[3])
{
    v[0] = gpu_ws_nw_flat_backdrop_enabled() ? 1 : 0;
    v[1] = int(gpu_ws_netplay_local_viewport_width());
    v[2] = gpu_ws_background_requires_full_composite() ? 1 : 0;
}

// ---- the wide-surface mirror ----------------------------------------------------------------

bool mirrored(int base)
{
    for (int b : s_rthm_base)
        if (b == base)
            return true;
    return false;
}

// Whether a new wide surface would be allowed at the larger of the output
// and the allocation scale.
bool wide_fits()
{
    // With no known limit (0 or less) everything fits.
    if (s_gl_max_dim <= 0)
        return true;
    // Both sides of the surface must fit at the larger scale. With a limit of 4096 and a scale of
    // 8, the height 512 * 8 = 4096 passes, but a width of 640 gives 5120 and is refused. The width
    // is multiplied in 64 bits so that it cannot overflow.
    const int s = s_rthm_scale > s_alloc_scale ? s_rthm_scale : s_alloc_scale;
    return int64_t(s_rthm_wide_w) * s <= s_gl_max_dim && 512 * s <= s_gl_max_dim;
}

// Puts base in the first free slot and returns false when none is free. It does not look for
// duplicates, so callers ask mirrored() first; otherwise one surface would use up two slots.
bool mirror_take(int base)
{
    for (int& b : s_rthm_base)
        if (b < 0) {
            b = base;
            return true;
        }
    return false;
}

// Foresees that a clear of an unknown base brings its surface into being, and takes a slot for it.
// A margin clear does so only when the offset is positive, since without an offset there are no
// margins. A base already mirrored, or one that would not fit, changes nothing.
void mirror_wide_clear(int base, bool margins)
{
    if (s_raster_ok == 1 && s_rthm_wide_w > 0 && (!margins || s_rthm_wide_off > 0) && !mirrored(base) &&
        wide_fits())
        mirror_take(base);
}

// ---- the slots -------------------------------------------------------------------------------------

void rtb_init(uint16_t* vram)
{
    // The new buffer is stored after the acquire because the acquire still copies into and binds
    // the old public one. Stored earlier, it would receive the old VRAM contents.
    if (s_rth_on) {
        if (!rt_on_render_thread() && !rt_held())
            gl_rth_acquire("init");
        s_rth_vram_pub = vram;
    }
    s_rth_a0_open = 0;
    s_vram = vram;
    sw_renderer_init(vram);
    if (s_hd_authority_pending)
        gl_renderer_set_hd_texture_mode(1);
    // When the render thread still has the renderer at this point, the software renderer and the
    // texture tracker move to the private copy, replacing the binding sw_renderer_init has just
    // made to the public one.
    if (s_rth_on && !rt_held() && s_rth_vram_priv) {
        sw_renderer_rebind_vram(s_rth_vram_priv);
        gpu_hd_textures_bind_vram(s_rth_vram_priv);
    }
}

// The scale has no record of its own, so the change runs directly once the queue has been worked
// off. Draws recorded before the call are therefore still made at the old scale.
void rtb_set_scale(int scale)
{
    gl_rth_acquire("set_scale");
    GL_BACKEND.set_scale(scale);
}

// While threaded the answer comes from the producer's side of the dynamic scale, seeded in
// rth_mirror_seed, so asking does not stop the render thread.
int rtb_scale(void) { return threaded() ? dyn_producer_scale() : GL_BACKEND.scale(); }

void rtb_set_texture_filter(int mode)
{
    gl_rth_acquire("texture_filter");
    GL_BACKEND.set_texture_filter(mode);
}

// Needs no acquire: the setter above runs directly after one, so no filter change can be waiting
// in the ring.
int rtb_texture_filter(void) { return GL_BACKEND.texture_filter(); }

// The pattern of most slots: recorded() returning true means the render thread will do the work,
// and false means the renderer may be used from here, so the same arguments go straight to
// GL_BACKEND. The payload order must match the case for this opcode in rth_exec_record.
void rtb_set_semi_transparency(int enabled, int mode)
{
    if (!recorded(RTH_SEMI, false, "set_semi_transparency", enabled, mode))
        GL_BACKEND.set_semi_transparency(enabled, mode);
}

void rtb_set_mask_bits(int set_mask, int check_mask)
{
    if (!recorded(RTH_MASK_BITS, false, "set_mask_bits", set_mask, check_mask))
        GL_BACKEND.set_mask_bits(set_mask, check_mask);
}

void rtb_set_texture_window(uint32_t word)
{
    if (!recorded(RTH_TEXTURE_WINDOW, false, "set_texture_window", word))
        GL_BACKEND.set_texture_window(word);
}

void rtb_set_color_modulation(int r, int g, int b, int raw)
{
    if (!recorded(RTH_COLOR_MOD, false, "set_color_modulation", r, g, b, raw))
        GL_BACKEND.set_color_modulation(r, g, b, raw);
}

// State for the triangle travels as a record of its own. It reaches the triangle's draw because
// the ring keeps call order, so it must be recorded before that draw.
void rtb_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    if (!recorded(RTH_PRECISE_TRI, false, "set_precise_triangle", valid, x0, y0, x1, y1, x2, y2))
        GL_BACKEND.set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void rtb_set_perspective_triangle(int valid, float q0, float q1, float q2)
{
    if (!recorded(RTH_PERSPECTIVE_TRI, false, "set_perspective_triangle", valid, q0, q1, q2))
        GL_BACKEND.set_perspective_triangle(valid, q0, q1, q2);
}

// The record carries any non-zero value as 1, while the direct path passes the caller's value
// unchanged.
void rtb_set_dither(int enabled)
{
    if (!recorded(RTH_DITHER, false, "set_dither", enabled != 0 ? 1 : 0))
        GL_BACKEND.set_dither(enabled);
}

// Recorded without a draw tag, so its header flags are 0 and the widescreen class queries answer 0
// during its replay.
void rtb_fill_rect(int x, int y, int w, int h, uint16_t c)
{
    if (!recorded(RTH_FILL, false, "fill_rect", x, y, w, h, c))
        GL_BACKEND.fill_rect(x, y, w, h, c);
}

void rtb_copy_rect(int sx, int sy, int dx, int dy, int w, int h)
{
    if (!recorded(RTH_COPY, false, "copy_rect", sx, sy, dx, dy, w, h))
        GL_BACKEND.copy_rect(sx, sy, dx, dy, w, h);
}

// From here to the shaded line the commands are recorded as tagged: draw_tag() runs now, while the
// engine still has this primitive in hand, and the result travels in the header flags and not in
// the payload.
void rtb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c)
{
    if (!recorded(RTH_FLAT_TRI, true, "draw_flat_triangle", x0, y0, x1, y1, x2, y2, c))
        GL_BACKEND.draw_flat_triangle(x0, y0, x1, y1, x2, y2, c);
}

void rtb_draw_gouraud_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2, uint32_t c2)
{
    if (!recorded(RTH_GOURAUD_TRI, true, "draw_gouraud_triangle", x0, y0, c0, x1, y1, c1, x2, y2, c2))
        GL_BACKEND.draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}

void rtb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                int u2, int v2, int clut_x, int clut_y, uint32_t texpage)
{
    if (!recorded(RTH_TEX_TRI, true, "draw_textured_triangle", x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2,
                  clut_x, clut_y, texpage))
        GL_BACKEND.draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
}

// The longest row of plain fields in the table: 19 values, 76 bytes. Each corner takes five fields
// with its colour last, so the colours are fields 4, 9 and 14, which the replay reads unsigned.
void rtb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                       uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int clut_x,
                                       int clut_y, uint32_t texpage, int raw)
{
    if (!recorded(RTH_SHADED_TEX_TRI, true, "draw_shaded_textured_triangle", x0, y0, u0, v0, c0, x1, y1, u1, v1,
                  c1, x2, y2, u2, v2, c2, clut_x, clut_y, texpage, raw))
        GL_BACKEND.draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x,
                                                 clut_y, texpage, raw);
}

void rtb_draw_flat_rect(int x, int y, int w, int h, uint16_t c)
{
    if (!recorded(RTH_FLAT_RECT, true, "draw_flat_rect", x, y, w, h, c))
        GL_BACKEND.draw_flat_rect(x, y, w, h, c);
}

void rtb_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, uint32_t texpage)
{
    if (!recorded(RTH_TEX_RECT, true, "draw_textured_rect", x, y, w, h, u, v, clut_x, clut_y, texpage))
        GL_BACKEND.draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
}

void rtb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                   int clut_y, uint32_t texpage)
{
    if (!recorded(RTH_TEX_RECT_SCALED, true, "draw_textured_rect_scaled", x, y, w, h, u0, v0, u1, v1, clut_x,
                  clut_y, texpage))
        GL_BACKEND.draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
}

void rtb_draw_line(int x0, int y0, int x1, int y1, uint32_t c)
{
    if (!recorded(RTH_LINE, true, "draw_line", x0, y0, x1, y1, c))
        GL_BACKEND.draw_line(x0, y0, x1, y1, c);
}

void rtb_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1)
{
    if (!recorded(RTH_SHADED_LINE, true, "draw_shaded_line", x0, y0, c0, x1, y1, c1))
        GL_BACKEND.draw_shaded_line(x0, y0, c0, x1, y1, c1);
}

// The pixels go into the caller's buffer before the call returns, so the queue has to be finished
// first. Everything recorded up to here is in the picture.
int rtb_render_display(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h)
{
    gl_rth_acquire("render_display");
    return GL_BACKEND.render_display(dst, pitch_bytes, x, y, w, h);
}

int rtb_render_display_hires(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h)
{
    gl_rth_acquire("render_display_hires");
    return GL_BACKEND.render_display_hires(dst, pitch_bytes, x, y, w, h);
}

void rtb_vram_write(int x, int y, uint16_t v)
{
    if (!recorded(RTH_VRAM_WRITE, false, "vram_write", x, y, v))
        GL_BACKEND.vram_write(x, y, v);
}

// Each read while threaded takes the renderer, and the hold then lasts to a frame boundary, so
// further reads in the same frame find it held and cost no second wait.
uint16_t rtb_vram_read(int x, int y)
{
    gl_rth_acquire("vram_read");
    return GL_BACKEND.vram_read(x, y);
}

// The pixels travel in the record. A transfer larger than the ring takes
// runs directly on the caller's buffer.
void rtb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src)
{
    if (rth_record_mode()) {
        // An empty or negative size counts as no pixels, and the record is still sent with its
        // four fields alone. The product is formed in 64 bits so that a huge size cannot wrap to a
        // small record. A 256 by 256 upload has 65536 pixels and takes 16 + 131072 = 131088 bytes.
        const uint64_t n = w >= 1 && h >= 1 ? uint64_t(w) * uint64_t(h) : 0;
        const uint64_t bytes = 16 + 2 * n;
        auto* p = bytes <= UINT32_MAX ? static_cast<uint8_t*>(rt_cmd_begin(RTH_TRANSFER_IN, 0, uint32_t(bytes)))
                                      : nullptr;
        if (p) {
            put(p, x, y, w, h);
            // Copied now, so the caller may reuse src as soon as the call returns, long before the
            // replay reads the pixels at byte 16 of the payload.
            if (n)
                std::memcpy(p + 16, src, size_t(2 * n));
            rt_cmd_commit();
            return;
        }
        gl_rth_acquire("oversize_upload");
    }
    GL_BACKEND.vram_transfer_in(x, y, w, h, src);
}

void rtb_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst)
{
    gl_rth_acquire("vram_transfer_out");
    GL_BACKEND.vram_transfer_out(x, y, w, h, dst);
}

void rtb_set_draw_area(int left, int top, int right, int bottom)
{
    if (rth_record_mode()) {
        // The mirror changes before the record is made. If the ring refuses it, the direct call
        // below sets the same area, and queries go to GL_BACKEND for the length of the hold.
        s_rthm_area[0] = left, s_rthm_area[1] = top, s_rthm_area[2] = right, s_rthm_area[3] = bottom;
        if (put_record(RTH_DRAW_AREA, 0, left, top, right, bottom))
            return;
        gl_rth_acquire("set_draw_area");
    }
    GL_BACKEND.set_draw_area(left, top, right, bottom);
}

// Answers with what was last recorded, which the render thread may not have applied yet. Asking
// GL_BACKEND while threaded could return an older area.
void rtb_get_draw_area(int* left, int* top, int* right, int* bottom)
{
    if (!threaded()) {
        GL_BACKEND.get_draw_area(left, top, right, bottom);
        return;
    }
    *left = s_rthm_area[0], *top = s_rthm_area[1], *right = s_rthm_area[2], *bottom = s_rthm_area[3];
}

void rtb_set_draw_offset(int x, int y)
{
    if (!recorded(RTH_DRAW_OFFSET, false, "set_draw_offset", x, y))
        GL_BACKEND.set_draw_offset(x, y);
}

void rtb_wide_configure(int width, int offset)
{
    if (rth_record_mode()) {
        // The mirror follows only while s_raster_ok is 1; otherwise the command is still sent and
        // the mirror stays as it was.
        if (s_raster_ok == 1) {
            // A new width, or one below 1, empties every slot and drops the current target. The
            // same width with another offset keeps the surfaces and replaces just the offset.
            if (width < 1 || width != s_rthm_wide_w) {
                for (int& b : s_rthm_base)
                    b = -1;
                s_rthm_cur = 0;
            }
            s_rthm_wide_w = width > 0 ? width : 0;
            s_rthm_wide_off = width < 1 ? 0 : offset;
        }
        if (put_record(RTH_WIDE_CONFIGURE, 0, width, offset))
            return;
        gl_rth_acquire("wide_configure");
    }
    GL_BACKEND.wide_configure(width, offset);
}

void rtb_wide_set_view(int enabled, int shift, int pad_left, int pad_right)
{
    if (!recorded(RTH_WIDE_VIEW, false, "wide_set_view", enabled, shift, pad_left, pad_right))
        GL_BACKEND.wide_set_view(enabled, shift, pad_left, pad_right);
}

void rtb_wide_set_target(int base)
{
    if (rth_record_mode()) {
        // The order of the tests matters because mirror_take changes the mirror: a base already
        // known is reused, and a new one gets a slot only after wide_fits has agreed. With no slot
        // free, or no wide surface configured, the result is 0.
        s_rthm_cur = s_raster_ok == 1 && s_rthm_wide_w > 0 && (mirrored(base) || (wide_fits() && mirror_take(base)));
        if (put_record(RTH_WIDE_TARGET, 0, base))
            return;
        gl_rth_acquire("wide_set_target");
    }
    GL_BACKEND.wide_set_target(base);
}

void rtb_wide_disable_target(void)
{
    if (rth_record_mode()) {
        s_rthm_cur = 0;
        // The single 0 is a filler; the replay reads no field of this record.
        if (put_record(RTH_WIDE_TARGET_OFF, 0, 0))
            return;
        gl_rth_acquire("wide_disable_target");
    }
    GL_BACKEND.wide_disable_target();
}

void rtb_wide_clear(int base, int y, int h, uint16_t c)
{
    if (rth_record_mode()) {
        // The mirror is brought up to date before the record is sent, so a target selection that
        // follows finds this base already in a slot.
        mirror_wide_clear(base, false);
        if (put_record(RTH_WIDE_CLEAR, 0, base, y, h, c))
            return;
        gl_rth_acquire("wide_clear");
    }
    GL_BACKEND.wide_clear(base, y, h, c);
}

// Like rtb_wide_clear, but the mirror takes a slot for an unknown base only when the configured
// offset is positive.
void rtb_wide_clear_margins(int base, int y, int h, uint16_t c, int flags)
{
    if (rth_record_mode()) {
        mirror_wide_clear(base, true);
        if (put_record(RTH_WIDE_CLEAR_MARGINS, 0, base, y, h, c, flags))
            return;
        gl_rth_acquire("wide_clear_margins");
    }
    GL_BACKEND.wide_clear_margins(base, y, h, c, flags);
}

int rtb_render_wide_display(uint32_t* dst, int pitch_bytes, int base, int y, int h)
{
    gl_rth_acquire("render_wide_display");
    return GL_BACKEND.render_wide_display(dst, pitch_bytes, base, y, h);
}

int rtb_wide_dump_full(uint32_t* dst, uint32_t capacity, uint32_t* width, uint32_t* height, int base)
{
    gl_rth_acquire("wide_dump_full");
    return GL_BACKEND.wide_dump_full(dst, capacity, width, height, base);
}

void rtb_set_depth_triangle(int valid, float z0, float z1, float z2)
{
    if (!recorded(RTH_DEPTH_TRI, false, "set_depth_triangle", valid, z0, z1, z2))
        GL_BACKEND.set_depth_triangle(valid, z0, z1, z2);
}

// Recorded, so that the tracker sees uploads and copies in the order the
// render thread performs them.
void rtb_hd_texture_note(int kind, int a, int b, int c, int d, int e, int f)
{
    if (!recorded(RTH_HD_NOTE, false, "hd_texture_note", kind, a, b, c, d, e, f))
        hd_note_exec(kind, a, b, c, d, e, f);
}

// An upload left open under HD-native authority must see the CPU copy the
// emulation thread writes, so it takes the renderer.
void rtb_vram_upload_open(int open)
{
    // Stored for closing as well as opening, and before either early exit, so the flag is right
    // whichever branch follows.
    s_rth_a0_open = static_cast<uint8_t>(open != 0);
    // A switch to HD-native authority that was left pending is carried out when the upload closes.
    if (!open && s_hd_authority_pending) {
        gl_renderer_set_hd_texture_mode(1);
        return;
    }
    if (open && s_hd_native_authority)
        gl_rth_acquire("hd_upload");
}

// ---- the present's overlay images -----------------------------------------------------------------

void host_image(int which, const uint32_t** px, int* w, int* h)
{
    switch (which) {
    case 0:
        host_osd_image(px, w, h);
        break;
    case 1:
        host_osd_volume_image(px, w, h);
        break;
    case 2:
        psx_rewind_overlay_image(px, w, h);
        break;
    default:
        psx_savestate_menu_overlay_image(px, w, h);
        break;
    }
}

}  // namespace

extern "C" {

// ---- the table ---------------------------------------------------------------------------------------

const GrBackend GL_RT_BACKEND = {
    "opengl",
    rtb_init,
    rtb_set_scale,
    rtb_scale,
    rtb_set_texture_filter,
    rtb_texture_filter,
    rtb_set_semi_transparency,
    rtb_set_mask_bits,
    rtb_set_texture_window,
    rtb_set_color_modulation,
    rtb_set_precise_triangle,
    rtb_set_perspective_triangle,
    rtb_set_dither,
    rtb_fill_rect,
    rtb_copy_rect,
    rtb_draw_flat_triangle,
    rtb_draw_gouraud_triangle,
    rtb_draw_textured_triangle,
    rtb_draw_shaded_textured_triangle,
    rtb_draw_flat_rect,
    rtb_draw_textured_rect,
    rtb_draw_textured_rect_scaled,
    rtb_draw_line,
    rtb_draw_shaded_line,
    rtb_render_display,
    rtb_render_display_hires,
    rtb_vram_write,
    rtb_vram_read,
    rtb_vram_transfer_in,
    rtb_vram_transfer_out,
    rtb_set_draw_area,
    rtb_get_draw_area,
    rtb_set_draw_offset,
    rtb_wide_configure,
    rtb_wide_set_view,
    rtb_wide_set_target,
    rtb_wide_disable_target,
    rtb_wide_clear,
    rtb_wide_clear_margins,
    rtb_render_wide_display,
    rtb_wide_dump_full,
    rtb_set_depth_triangle,
    rtb_hd_texture_note,
    rtb_vram_upload_open,
};

// ---- the renderer-level acquire -------------------------------------------------------------------

void gl_rth_acquire(const char* reason)
{
    // Makes repeated calls free: once held, on the render thread, or with threading off, there is
    // nothing to take, so slots call it without checking first.
    if (!threaded())
        return;
    // Has to come before the copy and the rebinding. Until the queue has run, the render thread
    // may still write the private copy and use the bindings changed below.
    rt_acquire(reason);
    if (!s_rth_vram_pub)
        return;
    // Without HD-native authority the public copy is left as it is, since the private one must not
    // overwrite it.
    if (s_hd_native_authority && s_rth_vram_priv)
        std::memcpy(s_rth_vram_pub, s_rth_vram_priv, k_vram_bytes);
    // s_vram, the software renderer and the texture tracker must all move together; one left on
    // the private copy would miss what the emulation thread writes during the hold.
    s_vram = s_rth_vram_pub;
    sw_renderer_rebind_vram(s_rth_vram_pub);
    gpu_hd_textures_bind_vram(s_rth_vram_pub);
}

int ws_view_flat_backdrop(void)
{
    return rt_on_render_thread() ? s_rths_flat_bd : gpu_ws_nw_flat_backdrop_enabled() ? 1 : 0;
}

int ws_view_local_width(void)
{
    return rt_on_render_thread() ? s_rths_vp_w : int(gpu_ws_netplay_local_viewport_width());
}

int ws_view_full_composite(void)
{
    return rt_on_render_thread() ? s_rths_bg_full : gpu_ws_background_requires_full_composite() ? 1 : 0;
}

// On the render thread a class exists only while a tagged record runs. Between records, and for a
// draw recorded with flags of 0, the answer is 0. On other threads the engine is asked about its
// current primitive.
int ws_prim_backdrop_class(void)
{
    if (rt_on_render_thread())
        return s_rthx_prim ? s_rthx_backdrop : 0;
    return psx_ws_prim_in_backdrop();
}

int ws_prim_tagged(void)
{
    if (rt_on_render_thread())
        return s_rthx_prim ? s_rthx_tagged : 0;
    return psx_ws_prim_is_tagged();
}

// Callers ask this before recording, not just to learn the mode: a call may acquire the renderer
// or place a view-state record in the ring. After a 0 the caller runs its operation directly.
int rth_record_mode(void)
{
    if (!threaded())
        return 0;
    if (gpu_display_is_depth24()) {
        // Until a frame boundary finds the renderer eligible again.
        gl_rth_acquire("depth24");
        return 0;
    }
    // The state goes into the ring ahead of the caller's own command, so that command is replayed
    // with the new view. rtb_wide_configure calls this before it changes the mirror, so when it
    // first turns the wide surface on, the state goes out with the next recorded command.
    if (s_rthm_wide_w > 0) {
        int v[3];
        ws_view_state(v);
        if (v[0] != s_rthe_flat_bd || v[1] != s_rthe_vp_w || v[2] != s_rthe_bg_full) {
            s_rthe_flat_bd = v[0], s_rthe_vp_w = v[1], s_rthe_bg_full = v[2];
            put_record(RTH_WS_VIEW_STATE, 0, v[0], v[1], v[2]);
        }
    }
    return 1;
}

// Reads the renderer's own variables, so it belongs where no recorded command is still waiting to
// change them. Otherwise the mirror would start behind the queue and answer queries wrongly.
void rth_mirror_seed(int seed_view)
{
    if (seed_view)
        s_rthe_flat_bd = s_rthe_vp_w = s_rthe_bg_full = -1;
    s_rthm_scale = s_out_scale;
    dyn_producer_seed(s_out_scale);
    s_rthm_wide_w = g_wide_w;
    s_rthm_wide_off = g_wide_off;
    s_rthm_cur = g_wide_cur != 0;
    // A slot counts as used when its framebuffer exists, because the stored base alone cannot tell
    // an unused slot from base 0.
    for (int i = 0; i < GL_WIDE_SLOTS; i++)
        s_rthm_base[i] = s_wide_fbo[i] ? s_wide_base[i] : -1;
    s_rthm_area[0] = s_area_x1, s_rthm_area[1] = s_area_y1, s_rthm_area[2] = s_area_x2, s_rthm_area[3] = s_area_y2;
}

// ---- presents --------------------------------------------------------------------------------------

int rth_record_present(int op, int argc, const int32_t* argv)
{
    const uint32_t* px[RTH_PRESENT_IMAGES] = {};
    int w[RTH_PRESENT_IMAGES] = {}, h[RTH_PRESENT_IMAGES] = {};
    uint32_t flags = 0;
    uint64_t bytes = RTH_PRESENT_HEAD;
    for (int i = 0; i < RTH_PRESENT_IMAGES; i++) {
        host_image(i, &px[i], &w[i], &h[i]);
        // A missing or empty image has its pointer and both sizes cleared, so it adds no bytes and
        // its flag bit stays 0.
        if (!px[i] || w[i] <= 0 || h[i] <= 0) {
            px[i] = nullptr, w[i] = h[i] = 0;
            continue;
        }
        flags |= 1u << i;
        bytes += 4 * uint64_t(w[i]) * uint64_t(h[i]);
    }
    const int needs = host_osd_needs_present();
    const float slide = static_cast<float>(psx_rewind_slide());
    // At most 8 arguments fit: they start at byte 44, 44 + 8 * 4 = 76 is where the count is
    // stored, and the head ends at 80.
    argc = argc < 0 ? 0 : argc > 8 ? 8 : argc;
    auto* p = bytes <= UINT32_MAX ? static_cast<uint8_t*>(rt_cmd_begin(uint16_t(op), 0, uint32_t(bytes))) : nullptr;
    if (!p)
        return 0;
    // Argument places not filled below read as 0 in the replay.
    std::memset(p, 0, RTH_PRESENT_HEAD);
    // Head layout in bytes: 0 the present flag, 4 the image bits, 8 to 23 the widths, 24 to 39 the
    // heights, 40 the slide, 44 to 75 the arguments, 76 their count. rth_overlay_load and
    // rth_present_payload read the same places.
    put(p, needs, flags);
    for (int i = 0; i < RTH_PRESENT_IMAGES; i++) {
        put(p + 8 + 4 * i, w[i]);
        put(p + 24 + 4 * i, h[i]);
    }
    put(p + 40, slide);
    for (int i = 0; i < argc; i++)
        put(p + 44 + 4 * i, int(argv[i]));
    put(p + 76, argc);
    uint8_t* img = p + RTH_PRESENT_HEAD;
    for (int i = 0; i < RTH_PRESENT_IMAGES; i++)
        if (px[i]) {
            const size_t n = 4 * size_t(w[i]) * size_t(h[i]);
            std::memcpy(img, px[i], n);
            img += n;
        }
    rt_cmd_commit();
    // Told to the host only once the record is committed. After a refusal the OSD still counts as
    // not presented, so the caller's own present can show it.
    host_osd_present_done();
    s_rth_presents++;
    return 1;
}

// The image pointers point into the ring's record, valid only while this
// present runs.
int rth_present_payload(int op, const uint8_t* payload)
{
    // Must come before the present, which fetches its overlays through rth_overlay_image and would
    // otherwise get the host's current ones.
    rth_overlay_load(payload);
    const uint8_t* a = payload + 44;
    const int r = op == RTH_PRESENT_VRAM
                      ? gl_renderer_present_vram(i32_at(a, 0), i32_at(a, 1), i32_at(a, 2), i32_at(a, 3), i32_at(a, 4),
                                                 i32_at(a, 5))
                      : gl_renderer_present_wide_fbo(i32_at(a, 0), i32_at(a, 1), i32_at(a, 2), i32_at(a, 3));
    // Ends the use of the record's images: the overlay functions go back to asking the host, and
    // the pointers left in s_rth_ov are not read any more.
    s_rth_ov.active = 0;
    return r;
}

// Leaves active set on return. Whoever calls this directly must clear it before the payload goes
// away, or later queries would follow pointers into reused memory.
void rth_overlay_load(const uint8_t* payload)
{
    s_rth_ov = RthOverlay{};
    s_rth_ov.active = 1;
    s_rth_ov.osd_needs_present = i32_at(payload, 0);
    // Field 10 is byte 40, where rth_record_present put the slide as a float.
    s_rth_ov.rewind_slide = f32_at(payload, 10);
    const uint32_t flags = u32_at(payload, 1);
    const uint8_t* img = payload + RTH_PRESENT_HEAD;
    for (int i = 0; i < RTH_PRESENT_IMAGES; i++) {
        if (!(flags & (1u << i)))
            continue;
        s_rth_ov.width[i] = i32_at(payload, 2 + i);
        s_rth_ov.height[i] = i32_at(payload, 6 + i);
        s_rth_ov.image[i] = reinterpret_cast<const uint32_t*>(img);
        // Images lie back to back and absent ones take no space, so the position moves on only for
        // those present. With flags of 5, images 0 and 2, image 2 starts at byte 80 + 4 * width[0]
        // * height[0].
        img += 4 * size_t(s_rth_ov.width[i]) * size_t(s_rth_ov.height[i]);
    }
}

void rth_overlay_image(int which, const uint32_t** px, int* w, int* h)
{
    if (!s_rth_ov.active) {
        host_image(which, px, w, h);
        return;
    }
    *px = s_rth_ov.image[which];
    *w = s_rth_ov.width[which];
    *h = s_rth_ov.height[which];
}

// In a replayed present this is the answer from the time of recording, which belongs to the images
// in the same record; the host's answer may have changed since.
int rth_osd_needs_present(void) { return s_rth_ov.active ? s_rth_ov.osd_needs_present : host_osd_needs_present(); }
double rth_rewind_slide(void) { return s_rth_ov.active ? s_rth_ov.rewind_slide : psx_rewind_slide(); }

// ---- replay ------------------------------------------------------------------------------------------

void hd_note_exec(int kind, int a, int b, int c, int d, int e, int f)
{
    switch (kind) {
    case GR_HD_NOTE_UPLOAD_DONE:
        gpu_hd_textures_track_upload(a, b, c, d, nullptr);
        break;
    case GR_HD_NOTE_UPLOAD_BEGIN:
        gpu_hd_textures_begin_upload(a, b, c, d);
        break;
    case GR_HD_NOTE_COPY_BEGIN:
        // The parameters are turned round here: the note's last two values come first in the
        // tracker's call, followed by a to d.
        gpu_hd_textures_begin_copy(e, f, a, b, c, d);
        break;
    case GR_HD_NOTE_COPY_END:
        gpu_hd_textures_end_copy();
        break;
    default:
        // Any kind not listed above invalidates the given area.
        gpu_hd_textures_invalidate(a, b, c, d);
        break;
    }
}

// Reverses draw_tag: flags of 3 give a tagged primitive of class 0, 9 an untagged one of class 2,
// and 0 no classified primitive at all.
void rth_take_draw_tag(uint16_t flags)
{
    s_rthx_prim = flags & RTH_TAG_VALID ? 1 : 0;
    s_rthx_tagged = flags & RTH_TAG_TAGGED ? 1 : 0;
    s_rthx_backdrop = (flags >> 2) & 3;
}

// Runs through GL_BACKEND and not GL_RT_BACKEND, so a replayed command is not recorded again. The
// field numbers in each case must match the argument order of the recording slot; a change to one
// needs the same change to the other.
int rth_exec_record(const RtCommandHeader* header, const void* payload)
{
    const auto* p = static_cast<const uint8_t*>(payload);
    const GrBackend& g = GL_BACKEND;
    rth_take_draw_tag(header->flags);
    const auto I = [p](int i) { return i32_at(p, i); };
    const auto U = [p](int i) { return u16_at(p, i); };
    const auto W = [p](int i) { return u32_at(p, i); };
    const auto F = [p](int i) { return f32_at(p, i); };
    int known = 1;
    switch (header->opcode) {
    case RTH_SEMI: g.set_semi_transparency(I(0), I(1)); break;
    case RTH_MASK_BITS: g.set_mask_bits(I(0), I(1)); break;
    case RTH_TEXTURE_WINDOW: g.set_texture_window(W(0)); break;
    case RTH_COLOR_MOD: g.set_color_modulation(I(0), I(1), I(2), I(3)); break;
    case RTH_PRECISE_TRI: g.set_precise_triangle(I(0), I(1), I(2), I(3), I(4), I(5), I(6)); break;
    case RTH_PERSPECTIVE_TRI: g.set_perspective_triangle(I(0), F(1), F(2), F(3)); break;
    case RTH_FILL: g.fill_rect(I(0), I(1), I(2), I(3), U(4)); break;
    case RTH_COPY: g.copy_rect(I(0), I(1), I(2), I(3), I(4), I(5)); break;
    case RTH_FLAT_TRI: g.draw_flat_triangle(I(0), I(1), I(2), I(3), I(4), I(5), U(6)); break;
    case RTH_GOURAUD_TRI: g.draw_gouraud_triangle(I(0), I(1), W(2), I(3), I(4), W(5), I(6), I(7), W(8)); break;
    case RTH_TEX_TRI:
        g.draw_textured_triangle(I(0), I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), I(10), I(11), I(12),
                                 I(13), W(14));
        break;
    case RTH_SHADED_TEX_TRI:
        g.draw_shaded_textured_triangle(I(0), I(1), I(2), I(3), W(4), I(5), I(6), I(7), I(8), W(9), I(10), I(11),
                                        I(12), I(13), W(14), I(15), I(16), W(17), I(18));
        break;
    case RTH_FLAT_RECT: g.draw_flat_rect(I(0), I(1), I(2), I(3), U(4)); break;
    case RTH_TEX_RECT: g.draw_textured_rect(I(0), I(1), I(2), I(3), I(4), I(5), I(6), I(7), W(8)); break;
    case RTH_TEX_RECT_SCALED:
        g.draw_textured_rect_scaled(I(0), I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), W(10));
        break;
    case RTH_LINE: g.draw_line(I(0), I(1), I(2), I(3), W(4)); break;
    case RTH_SHADED_LINE: g.draw_shaded_line(I(0), I(1), W(2), I(3), I(4), W(5)); break;
    case RTH_VRAM_WRITE: g.vram_write(I(0), I(1), U(2)); break;
    // The source points straight into the record, 16 bytes in, behind the four fields. The pixels
    // are available while this command runs, without another copy.
    case RTH_TRANSFER_IN: g.vram_transfer_in(I(0), I(1), I(2), I(3), reinterpret_cast<const uint16_t*>(p + 16)); break;
    case RTH_DRAW_AREA: g.set_draw_area(I(0), I(1), I(2), I(3)); break;
    case RTH_DRAW_OFFSET: g.set_draw_offset(I(0), I(1)); break;
    case RTH_WIDE_CONFIGURE: g.wide_configure(I(0), I(1)); break;
    case RTH_WIDE_VIEW: g.wide_set_view(I(0), I(1), I(2), I(3)); break;
    case RTH_WIDE_TARGET: g.wide_set_target(I(0)); break;
    case RTH_WIDE_TARGET_OFF: g.wide_disable_target(); break;
    case RTH_WIDE_CLEAR: g.wide_clear(I(0), I(1), I(2), U(3)); break;
    case RTH_WIDE_CLEAR_MARGINS: g.wide_clear_margins(I(0), I(1), I(2), U(3), I(4)); break;
    case RTH_PROJECTED_TRI: {
        // Copied into a local array since the payload is raw bytes; the six fields are then
        // counted from the end of the vertex block.
        GlProjVertex tri[3];
        std::memcpy(tri, p, sizeof tri);
        const uint8_t* f = p + sizeof tri;
        gl_renderer_draw_projected_triangle(tri, u16_at(f, 0), u16_at(f, 1), u16_at(f, 2), i32_at(f, 3),
                                            i32_at(f, 4), i32_at(f, 5));
        break;
    }
    case RTH_WIDE_TRI_RECOVERY: gl_renderer_note_wide_triangle_recovery(I(0)); break;
    case RTH_INTERP_SUSPENDED: gl_renderer_set_interpolation_suspended(I(0)); break;
    case RTH_PRESENT_VRAM:
    case RTH_PRESENT_WIDE: rth_present_payload(header->opcode, p); break;
    // Draws nothing. It replaces the render thread's copies, which the ws_view functions return
    // there until the next such record.
    case RTH_WS_VIEW_STATE: s_rths_flat_bd = I(0), s_rths_vp_w = I(1), s_rths_bg_full = I(2); break;
    case RTH_FBO_PEEK: {
        uint64_t out;
        // The caller's address fills bytes 16 to 23 as one 64-bit value behind the four fields, so
        // it is read by byte offset and not with the field readers.
        std::memcpy(&out, p + 16, 8);
        gl_renderer_fbo_peek(I(0), I(1), I(2), I(3), reinterpret_cast<uint16_t*>(uintptr_t(out)));
        break;
    }
    case RTH_DYN_STEP: dyn_replay_step(p); break;
    case RTH_FG_SOURCE: break;  // kept only while frame generation records
    case RTH_DEPTH_TRI: g.set_depth_triangle(I(0), F(1), F(2), F(3)); break;
    case RTH_HD_NOTE: hd_note_exec(I(0), I(1), I(2), I(3), I(4), I(5), I(6)); break;
    case RTH_DITHER: g.set_dither(I(0)); break;
    default: known = 0; break;
    }
    // Done for unknown opcodes too, so that work between records does not see the class of the
    // last primitive.
    s_rthx_prim = 0;
    return known;
}

// ---- projected triangles ----------------------------------------------------------------------------

// The vertex block travels as the caller's doubles, then the six fields.
int rth_record_projected(const GlProjVertex* tri, uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int raw,
                         int semi, int perspective)
{
    // 24 is the room for the six 32-bit fields behind the vertices. The vertex block is copied as
    // it lies in memory, so both threads rely on the same GlProjVertex layout.
    constexpr uint32_t block = 3 * sizeof(GlProjVertex);
    auto* p = static_cast<uint8_t*>(rt_cmd_begin(RTH_PROJECTED_TRI, draw_tag(), block + 24));
    if (!p)
        return 0;
    std::memcpy(p, tri, block);
    put(p + block, texpage, clut_x, clut_y, raw, semi, perspective);
    rt_cmd_commit();
    return 1;
}

// ---- the deferred peek ------------------------------------------------------------------------------

// The record carries the caller's buffer, so the ring is drained before
// the call returns: the peek has run, in command order, while the buffer
// still exists. A peek the ring refuses runs directly after an acquire.
int gl_renderer_fbo_peek_deferred(int x, int y, int w, int h, uint16_t* out)
{
    // The rectangle must be non-empty and lie wholly inside the 1024 by 512 VRAM: x = 1000 with w
    // = 24 is accepted, w = 25 is not. A return of 0 here leaves out untouched.
    if (!s_raster_ok || !s_ctx || !out || w < 1 || h < 1 || x < 0 || y < 0 || x + w > 1024 || y + h > 512)
        return 0;
    if (rth_record_mode()) {
        auto* p = static_cast<uint8_t*>(rt_cmd_begin(RTH_FBO_PEEK, 0, 24));
        if (p) {
            put(p, x, y, w, h);
            // Widened to 64 bits so the record is 24 bytes long whatever the pointer size.
            const uint64_t ptr = uintptr_t(out);
            std::memcpy(p + 16, &ptr, 8);
            rt_cmd_commit();
            rt_drain();
            return 1;
        }
    }
    return gl_renderer_fbo_peek(x, y, w, h, out);
}

}  // extern "C"
