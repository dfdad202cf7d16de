// Commands of the OpenGL renderer: its timing and batch diagnostics, the
// read-back of GL VRAM against the CPU copy, and the run-time switches.
// Each handler first takes the renderer from the render thread, so what it
// reads or sets lies between two render-thread commands.
//
// Where the renderer publishes no getter or setter for a switch it already
// keeps (FMV chroma smoothing, widescreen ablation, temporal blending's
// state, the upload and pack rectangles), the handlers read and write that
// state directly; stages the renderer does not have yet (the post-effect
// chain's anti-aliasing and bloom, GPU timer queries) report their idle
// values and take no setting.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_listing.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_postfx.h"
#include "render/gl/gl_renderer.h"
#include "runtime/gpu/gpu_renderer.h"

namespace KestravinV4::dbg {

namespace {

void sync_renderer(const char* reason) { gl_renderer_render_thread_sync(reason); }

// A switch argument: present and not negative.
bool switch_arg(const char* line, const char* key, long* out)
{
    *out = arg_int(line, key, -1);
    return *out >= 0;
}

// A real-number argument: the number after the first colon that follows the
// quoted key; -1 when either is missing (the renderer ignores it).
double real_arg(const char* line, const char* key)
{
    char quoted[40];
    std::snprintf(quoted, sizeof quoted, "\"%s\"", key);
    const char* p = std::strstr(line, quoted);
    if (!p || !(p = std::strchr(p + std::strlen(quoted), ':')))
        return -1.0;
    return std::strtod(p + 1, nullptr);
}

}  // namespace

// The renderer takes no GPU timer queries, so no frame is ever sampled.
void handle_frame_perf(int id, const char*)
{
    send_error(id, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
}

// The flush sites of the textured and the flat batch, [site, count] each.
void handle_batch_sites(int id, const char*)
{
    constexpr int k_max = 128;
    constexpr size_t k_cap = 8192, k_stop = 8127;
    int ids[k_max];
    uint64_t counts[k_max];
    char text[k_cap];
    TextAppend t{text, k_cap};
    t.add("{\"id\":%d,\"ok\":true", id);
    for (int kind = 0; kind < 2; kind++) {
        const int n = gl_renderer_batch_sites(kind, ids, counts, k_max);
        t.add(",\"%s\":[", kind == 0 ? "tex" : "flat");
        for (int i = 0; i < n && t.len <= k_stop; i++)
            t.add("%s[%d,%llu]", i ? "," : "", ids[i], static_cast<unsigned long long>(counts[i]));
        t.add("]");
    }
    t.add("}");
    reply_append(t.buf, t.len);
}

// Temporal blending's settings and source. The renderer measures no host
// rate and counts no swaps, captures or duplicates yet: those read 0.
void handle_gl_interp(int id, const char*)
{
    sync_renderer("interp_diag");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"suspended\":%d,\"history\":%d,\"host_hz\":%.3f,"
                          "\"target_hz\":%.3f,\"swaps\":0,\"source\":\"%s\","
                          "\"flip_period\":0,\"captures\":0,\"duplicates\":0}",
                          id, s_interp_enabled, s_interp_suspended, s_interp_valid, 0.0, s_interp_source_hz,
                          s_interp_source == 1 ? "flip" : "vblank");
}

// GL VRAM words of a rectangle, with the upload queue and the pack state
// around them.
void handle_gl_fbo_peek(int id, const char* line)
{
    const long x = arg_int(line, "x", 0), y = arg_int(line, "y", 0);
    const long w = clamp_arg(line, "w", 8, 1, 128), h = clamp_arg(line, "h", 1, 1, 128);
    uint16_t* pixels = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * 128 * 128));
    const size_t cap = 256 + size_t(w * h) * 4;
    char* text = static_cast<char*>(std::malloc(cap));
    if (!pixels || !text) {
        std::free(pixels);
        std::free(text);
        send_error(id, "alloc failed");
        return;
    }
    if (x < 0 || y < 0 || !gl_renderer_fbo_peek(int(x), int(y), int(w), int(h), pixels)) {
        std::free(pixels);
        std::free(text);
        send_error(id, "GL pipeline inactive or rect out of range");
        return;
    }
    // The queued uploads' union.
    int ux0 = 0, uy0 = 0, ux1 = 0, uy1 = 0;
    for (int i = 0; i < s_up_nrects; i++) {
        const GlUpRect& r = s_up_rects[i];
        ux0 = i ? std::min(ux0, r.x0) : r.x0;
        uy0 = i ? std::min(uy0, r.y0) : r.y0;
        ux1 = i ? std::max(ux1, r.x1) : r.x1;
        uy1 = i ? std::max(uy1, r.y1) : r.y1;
    }
    TextAppend t{text, cap};
    t.add("{\"id\":%d,\"ok\":true,\"x\":%ld,\"y\":%ld,\"w\":%ld,\"h\":%ld,"
          "\"gpu_dirty\":%d,\"pending\":[%d,%d,%d,%d,%d],"
          "\"pack\":[%d,%d,%d,%d,%d],\"hex\":\"",
          id, x, y, w, h, s_gpu_dirty, s_up_nrects, ux0, uy0, ux1, uy1, s_pack_dirty.valid, s_pack_dirty.x0,
          s_pack_dirty.y0, s_pack_dirty.x1, s_pack_dirty.y1);
    for (long i = 0; i < w * h; i++)
        t.add("%04x", pixels[i]);
    t.add("\"}");
    reply_append(t.buf, t.len);
    std::free(pixels);
    std::free(text);
}

// The whole GL VRAM against the CPU copy.
void handle_gl_vram_diff(int id, const char*)
{
    uint32_t count = 0;
    int32_t bbox[4] = {};
    int32_t positions[8][2] = {};
    uint16_t values[8][2] = {};
    const int got = gl_renderer_vram_diff(&count, bbox, positions, values);
    if (got < 1) {
        send_error(id, "GL pipeline inactive");
        return;
    }
    char text[1024];
    TextAppend t{text, sizeof text};
    t.add("{\"id\":%d,\"ok\":true,\"mismatches\":%u,\"bbox\":[%d,%d,%d,%d],"
          "\"gpu_dirty\":%d,\"samples_xy_fbo_cpu\":[", id,
          count, bbox[0], bbox[1], bbox[2], bbox[3], s_gpu_dirty);
    for (int i = 0; i < got - 1; i++)
        t.add("%s[%d,%d,\"0x%04X\",\"0x%04X\"]", i ? "," : "", positions[i][0], positions[i][1], values[i][0],
              values[i][1]);
    t.add("]}");
    reply_append(t.buf, t.len);
}

// ---- switches ----------------------------------------------------------------------------------------

// The post-AA mode is the configured one; the renderer has no post stage
// that runs it yet, so no pass is counted or timed.
void handle_post_aa(int id, const char* line)
{
    long mode;
    sync_renderer("post_aa");
    if (switch_arg(line, "mode", &mode))
        gl_renderer_set_post_aa(int(mode));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d,\"passes\":%llu,\"gpu_us\":%.1f}", id,
                          gl_renderer_post_aa(), static_cast<unsigned long long>(gl_renderer_post_aa_passes()),
                          gl_renderer_post_aa_gpu_us());
}

void handle_fmv_chroma(int id, const char* line)
{
    long on;
    sync_renderer("fmv_chroma");
    if (switch_arg(line, "on", &on))
        s_fmv_chroma = on != 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"frames\":%llu}", id, s_fmv_chroma,
                          static_cast<unsigned long long>(s_fmv_chroma_frames));
}

// Either argument alone keeps the other's current value.
void handle_texture_lod(int id, const char* line)
{
    long mode, aniso;
    const bool set_mode = switch_arg(line, "mode", &mode), set_aniso = switch_arg(line, "aniso", &aniso);
    sync_renderer("texture_lod");
    if (set_mode || set_aniso)
        gl_renderer_set_texture_lod(set_mode ? int(mode) : gl_renderer_texture_lod(),
                                    set_aniso ? int(aniso) : gl_renderer_anisotropy());
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d,\"aniso\":%d}", id, gl_renderer_texture_lod(),
                          gl_renderer_anisotropy());
}

void handle_accurate_blending(int id, const char* line)
{
    long on;
    sync_renderer("accurate_blending");
    if (switch_arg(line, "on", &on))
        gl_renderer_set_accurate_blending(int(on));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d}", id, gl_renderer_accurate_blending());
}

// On whichever back end is active.
void handle_texture_filter(int id, const char* line)
{
    long mode;
    sync_renderer("texture_filter");
    if (switch_arg(line, "mode", &mode))
        gr_set_texture_filter(int(mode));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, gr_texture_filter());
}

// The renderer takes a strength only within 0..2 and a threshold only above
// 0; "time" is passed on unused.
void handle_bloom(int id, const char* line)
{
    sync_renderer("bloom");
    GlBloomDebug d{};
    gl_renderer_bloom_debug(float(real_arg(line, "strength")), float(real_arg(line, "threshold")),
                            float(arg_int(line, "time", -1)), &d);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"strength\":%.3f,\"threshold\":%.3f,\"passes\":%llu,"
                          "\"timed\":%llu,\"us_mean\":%.1f,\"gen_timed\":%llu,\"gen_us_mean\":%.1f,\"reused\":%llu}",
                          id, double(d.strength), double(d.threshold), static_cast<unsigned long long>(d.passes),
                          static_cast<unsigned long long>(d.timed), d.us_mean,
                          static_cast<unsigned long long>(d.gen_timed), d.gen_us_mean,
                          static_cast<unsigned long long>(d.reused));
}

void handle_dithering(int id, const char* line)
{
    long mode;
    sync_renderer("dithering");
    if (switch_arg(line, "mode", &mode))
        gl_renderer_set_dithering(int(mode));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, gl_renderer_dithering());
}

// Modes 0..3; anything else is 0.
void handle_gl_ws_ablate(int id, const char* line)
{
    long mode;
    sync_renderer("ws_ablate");
    if (switch_arg(line, "mode", &mode))
        gl_renderer_set_ws_ablate(mode <= 3 ? int(mode) : 4);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, gl_renderer_get_ws_ablate());
}

void handle_gl_wide_fast(int id, const char* line)
{
    long on;
    sync_renderer("wide_fast");
    if (switch_arg(line, "on", &on))
        gl_renderer_set_wide_fast(int(on));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d}", id, gl_renderer_get_wide_fast());
}

void handle_gl_texwin_batch(int id, const char* line)
{
    long on;
    sync_renderer("texwin_batch");
    if (switch_arg(line, "on", &on))
        gl_renderer_set_texture_window_batching(int(on));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d}", id, gl_renderer_get_texture_window_batching());
}

// No reply at all: the client gets nothing and the connection closes.
void handle_synth_recurse(int, const char*) {}

}  // namespace KestravinV4::dbg
