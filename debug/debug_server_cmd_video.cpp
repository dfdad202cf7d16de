// Commands of how the picture is made: the back end, the internal
// resolution and the window, HD-texture replacement and dumping, the
// dynamic-resolution level and its run-time steps, and the GP0 opcode
// counters and command ring.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "enhance/hd_textures.h"
#include "frontend/debug_providers.h"
#include "frontend/dynres.h"
#include "frontend/pacing.h"
#include "render/gl/gl_dynres.h"
#include "render/gl/gl_renderer.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_diag.h"
#include "runtime/gpu/gpu_renderer.h"

namespace KestravinV4::dbg {

namespace {

// Reports and adjusts how the picture is produced. Query commands gather figures from the
// renderer, the GPU and the front end into a single JSON reply. The texture command validates its
// arguments, applies the change and then reads the diagnostics again, so its reply shows the
// outcome. The step check moves the live internal scale through a list, compares a hash of guest
// VRAM after each step with the one taken at the start, and puts the first scale back.
const char* backend_name()
{
    switch (gr_backend()) {
    case GR_BACKEND_OPENGL: return "opengl";
    case GR_BACKEND_VULKAN: return "vulkan";
    // Any back end other than the two named is reported as software.
    default: return "software";
    }
}

// Keeps a null diagnostic string from reaching json_escape; it shows as an empty string in the
// reply.
const char* text_or_empty(const char* s) { return s ? s : ""; }

// Guest VRAM as the guest sees it, each word low byte first.
uint64_t vram_hash()
{
    // Must come before the peeks, so that the hash covers the words as they stand after the sync.
    gl_renderer_sync_cpu();
    // This is 64-bit FNV-1a over 1024 by 512 words, about a million byte rounds. Order matters to
    // it, so equal pixels in different places give a different hash.
    uint64_t h = k_fnv_basis;
    for (uint32_t y = 0; y < 512; y++)
        for (uint32_t x = 0; x < 1024; x++) {
            const uint16_t w = gpu_vram_peek(x, y);
            h = (h ^ (w & 0xFFu)) * 0x100000001B3ull;
            h = (h ^ (w >> 8)) * 0x100000001B3ull;
        }
    return h;
}

}  // namespace

void handle_video_info(int id, const char*)
{
    int32_t preset = 0, ref_lines = 0, requested = 0, hidpi = 0, win_w = 0, win_h = 0, draw_w = 0, draw_h = 0;
    psx_video_resolution_info(&preset, &ref_lines, &requested, &hidpi, &win_w, &win_h, &draw_w, &draw_h);
    // Zeroed first, so a field the call does not fill prints as 0. alloc_scale is also forced to 0
    // when gl is 0.
    GlScaleInfo gi{};
    const int gl = gl_renderer_scale_info(&gi);
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    const int scale = gr_scale();
    int32_t dynamic = 0, level = 0, floor = 0;
    psx_dynres_summary(&dynamic, &level, &floor, nullptr);
    // Values pair with the format by position alone, so a new member needs its place in both
    // lists. internal_lines is the display height times the scale, with a scale below 1 taken as
    // 1: 240 lines at scale 4 give 960.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"dynamic\":%d,\"level\":%d,\"floor\":%d,\"alloc_scale\":%d,\"backend\":\"%s\","
        "\"preset\":%d,\"reference_lines\":%d,\"requested_scale\":%d,\"effective_scale\":%d,\"texture_filter\":%d,"
        "\"internal_lines\":%u,\"gl\":%d,\"gl_max_dim\":%d,\"gl_max_scale\":%d,\"gl_swap_interval\":%d,"
        "\"gl_clamp_reason\":%d,\"gl_alloc_retries\":%d,\"gl_budget_mib\":%d,\"fbo_w\":%d,\"fbo_h\":%d,"
        "\"hidpi_window\":%d,\"window_w\":%d,\"window_h\":%d,\"drawable_w\":%d,\"drawable_h\":%d,"
        "\"display_x\":%u,\"display_y\":%u,\"display_w\":%u,\"display_h\":%u,\"hr_scale\":%d,\"windowed\":%d,"
        "\"hires_window_x\":%d,\"hires_window_w\":%d,\"hires_fbo_w\":%d,\"hires_fbo_h\":%d,"
        "\"hires_window_grows\":%d,\"hires_window_tiles\":%d,\"hires_window_mib\":%d}",
        id, dynamic, level, floor, gl ? gi.alloc_scale : 0, backend_name(), preset, ref_lines, requested, scale,
        gr_texture_filter(), static_cast<unsigned>(d.height) * static_cast<unsigned>(scale < 1 ? 1 : scale), gl,
        gi.gl_max_dim, gi.gl_max_scale, present_effective_swap_interval(), gi.gl_clamp_reason, gi.gl_alloc_retries,
        gi.gl_budget_mib, gi.fbo_w, gi.fbo_h, hidpi, win_w, win_h, draw_w, draw_h,
        static_cast<unsigned>(d.display_x), static_cast<unsigned>(d.display_y), static_cast<unsigned>(d.width),
        static_cast<unsigned>(d.height), gi.hr_scale, gi.windowed, gi.hires_window_x, gi.hires_window_w,
        gi.hires_fbo_w, gi.hires_fbo_h, gi.hires_window_grows, gi.hires_window_tiles, gi.hires_window_mib);
}

void handle_hd_textures(int id, const char* line)
{
    // -1 means "leave as it is". With both at -1 and reload at 0 the command is a plain query and
    // goes straight to the report.
    const long replacements = arg_int(line, "replacements", -1), dump = arg_int(line, "dump", -1);
    const long reload = arg_int(line, "reload", 0);
    GpuHdTextureDiag diag{};
    gpu_hd_textures_get_diag(&diag);
    if (replacements != -1 || dump != -1 || reload != 0) {
        // Tested as long, before the casts to int below. reload has no range: any nonzero value
        // asks for it.
        if (replacements < -1 || replacements > 1 || dump < -1 || dump > 1) {
            send_error(id, "replacements and dump must be 0 or 1");
            return;
        }
        // Only a change needs a configured root; a query still answers without one, showing it as
        // an empty string.
        if (!diag.root || !diag.root[0]) {
            send_error(id, "no texture pack is configured; enable the mod and click Play");
            return;
        }
        char error[512] = "";
        int ok = 1;
        if (replacements != -1) {
            // The root is the session's own text, which configure replaces.
            const std::string root = diag.root;
            // configure takes both switches at once, so a dump setting the request did not name is
            // passed on with its current value.
            ok = gpu_hd_textures_configure(root.c_str(), static_cast<int>(replacements),
                                           dump != -1 ? static_cast<int>(dump) : diag.dump, error, sizeof error);
        } else {
            // This call gives no result to check, so a request that only changes dump leaves ok at
            // 1.
            if (dump != -1)
                gpu_hd_textures_set_dump_enabled(static_cast<int>(dump));
            if (reload != 0)
                ok = gpu_hd_textures_reload(error, sizeof error);
        }
        if (!ok) {
            // The message may contain quotes or backslashes, which would break the reply. The
            // buffer is twice the size of error, room for a backslash before every character.
            char escaped[1024];
            json_escape(escaped, sizeof escaped, error);
            send_error(id, escaped);
            return;
        }
        // Read again, because the copy taken at the top describes the state before the change.
        gpu_hd_textures_get_diag(&diag);
    }
    char root[8192], message[4096];
    json_escape(root, sizeof root, text_or_empty(diag.root));
    json_escape(message, sizeof message, text_or_empty(diag.last_message));
    const auto b = [](int32_t v) { return v ? "true" : "false"; };
    // A variadic %llu needs exactly unsigned long long, and uint64_t is a different type on some
    // platforms.
    const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    // replacement_backend_supported comes from the current back end, not from the diagnostics, so
    // replacements can read true while this reads false.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"root\":\"%s\",\"active\":%s,\"replacements\":%s,\"dump\":%s,\"format\":%d,"
        "\"backend\":\"%s\",\"replacement_backend_supported\":%s,\"replacement_count\":%llu,\"draw_queries\":%llu,"
        "\"matched_draws\":%llu,\"ready_draws\":%llu,\"applied_draws\":%llu,\"dumped_textures\":%llu,"
        "\"pending_dump_sources\":%llu,\"composition_hits\":%llu,\"composition_builds\":%llu,"
        "\"composition_pixels\":%llu,\"gl_uploads\":%llu,\"gl_evictions\":%llu,\"decoded_images\":%llu,"
        "\"decode_evictions\":%llu,\"decoded_bytes\":%llu,\"diagnostic\":\"%s\"}",
        id, root, b(diag.active), b(diag.replacements), b(diag.dump), diag.format, backend_name(),
        b(gr_backend() == GR_BACKEND_OPENGL), u(diag.replacement_count), u(diag.draw_queries),
        u(diag.matched_draws), u(diag.ready_draws), u(diag.applied_draws), u(diag.dumped_textures),
        u(diag.pending_dump_sources), u(diag.composition_hits), u(diag.composition_builds),
        u(diag.composition_pixels), u(diag.gl_uploads), u(diag.gl_evictions), u(diag.decoded_images),
        u(diag.decoded_evictions), u(diag.decoded_bytes), message);
}

void handle_dynres(int id, const char*)
{
    char members[2048];
    // Terminated before the call, so the %s below has a proper string even if nothing is written.
    members[0] = '\0';
    psx_dynres_status_json(members, sizeof members);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, members);
}

void handle_dynres_force(int id, const char* line)
{
    const long scale = arg_int(line, "scale", -1);
    // Zero is a valid request that releases the forced level, so only a negative or absent scale
    // is refused.
    if (scale < 0) {
        send_error(id, "need scale (0 releases)");
        return;
    }
    // Where long has 64 bits, a plain cast could wrap; 5000000000 becomes 2147483647 instead.
    const int32_t level = psx_dynres_force(static_cast<int32_t>(scale > 0x7FFFFFFF ? 0x7FFFFFFF : scale));
    if (level < 0) {
        send_error(id, "dynamic resolution is not on");
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"level\":%d,\"forced\":%d}", id, level, scale != 0 ? 1 : 0);
}

// Takes a comma-separated list of scales such as "1,3,2". Changing the internal scale must not
// alter what the guest sees, so every step is compared with the hash from before the first one. A
// lasting change therefore counts again at each later step.
void handle_dynres_check(int id, const char* line)
{
    char seq[256];
    if (!json_get_str(line, "seq", seq, sizeof seq)) {
        send_error(id, "need seq");
        return;
    }
    GlDynresStats st{};
    gl_renderer_dynres_stats(&st);
    // With a ceiling of 1 there is no second scale to step to.
    if (st.ceiling <= 1) {
        send_error(id, "runtime scale steps are not available");
        return;
    }
    // Saved before the loop, which overwrites st after each step.
    const int32_t restore = st.scale;
    const uint64_t hash0 = vram_hash();
    int mismatches = 0;
    std::string steps;
    // A step adds at most 159 characters, so stopping above 3935 keeps the list within 4094. Any
    // scales left in the sequence are then not run.
    for (const char* p = seq; *p && steps.size() <= 3935;) {
        // atoi stops at the comma by itself; an item without a number becomes 0 and is still
        // passed on.
        const int to = std::atoi(p);
        const int ok = gl_renderer_step_internal_scale_now(to);
        // level is taken from these fresh figures, so the reply shows the scale in effect even
        // where it differs from the one asked for.
        gl_renderer_dynres_stats(&st);
        const bool same = vram_hash() == hash0;
        mismatches += same ? 0 : 1;
        char step[160];
        std::snprintf(step, sizeof step, "%s{\"to\":%d,\"ok\":%d,\"level\":%d,\"same\":%d,\"ms\":%.3f,\"rects\":%d}",
                      steps.empty() ? "" : ",", to, ok, st.scale, same ? 1 : 0, st.last_ms, static_cast<int>(st.rects));
        steps += step;
        const char* comma = std::strchr(p, ',');
        if (!comma)
            break;
        // After a trailing comma p points at the terminator, which ends the loop.
        p = comma + 1;
    }
    gl_renderer_step_internal_scale_now(restore);
    // The way back is checked as well, so mismatches can be one more than the steps listed.
    if (vram_hash() != hash0)
        mismatches++;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"hash0\":\"%016llx\",\"mismatches\":%d,\"restored\":%d,"
                          "\"steps\":[%s]}",
                          id, static_cast<unsigned long long>(hash0), mismatches, restore, steps.c_str());
}

void handle_gpu_opcodes(int id, const char*)
{
    std::string list;
    // Only opcodes with a nonzero count are listed, so an absent one means 0.
    for (uint32_t op = 0; op < 256; op++)
        if (const uint32_t n = gpu_get_opcode_count(op)) {
            char member[32];
            std::snprintf(member, sizeof member, "%s\"0x%02X\":%u", list.empty() ? "" : ",", op, n);
            list += member;
        }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"opcodes\":{%s}}", id, list.c_str());
}

void handle_gpu_ring_stats(int id, const char*)
{
    uint32_t oldest = 0, newest = 0;
    gpu_gp0_ring_frame_span(&oldest, &newest);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"max_words\":%u,"
                          "\"oldest_frame\":%u,\"newest_frame\":%u}",
                          id, static_cast<unsigned long long>(gpu_gp0_ring_total()), gpu_gp0_ring_capacity(),
                          gpu_gp0_ring_max_words(), oldest, newest);
}

// The ring is an interface that records nothing here, so it has no record
// layout to list: the frame's command count and an empty list.
void handle_gpu_frame_dump(int id, const char* line)
{
    const long frame = arg_int(line, "frame", -1);
    // The upper bound keeps the cast below exact; 0x100000000 would otherwise be answered as frame
    // 0.
    if (frame < 0 || frame > 0xFFFFFFFFl) {
        send_error(id, "missing frame");
        return;
    }
    // A null buffer with room for 0 records asks for the count alone.
    const uint32_t n = gpu_gp0_ring_dump_frame(static_cast<uint32_t>(frame), nullptr, 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"count\":%d,\"max_words\":%u,\"entries\":[]}", id,
                          static_cast<unsigned>(frame), static_cast<int>(n), gpu_gp0_ring_max_words());
}

}  // namespace KestravinV4::dbg
