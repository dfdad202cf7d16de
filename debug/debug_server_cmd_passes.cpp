// Commands of render passes, stereo pairs and the OpenXR interface: the
// transactions' statistics with the renderer's half of them, the image
// dumps and the forced refusal.
//
// Stereo pairs are not rendered in this build, so their statistics and
// capture records read zero and no pair is ever published for a dump to
// write. OpenXR output is compiled out: nothing here loads a runtime, and
// the interface answers as a compiled-out one does (every record zero; an
// enable refused; a disable accepted while no pass is open, after which
// the statistics name the stage "not_compiled"; a recenter that only steps
// the hand state's sequence).
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "frontend/input/mod_input.h"
#include "render/framegen/render_pass.h"
#include "render/framegen/render_pass_gl.h"
#include "render/framegen/render_pass_plan.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_timing.h"

namespace KestravinV4::dbg {

namespace {

// What the compiled-out OpenXR interface keeps.
struct OpenXrStandIn {
    bool stage_set = false;   // an enable or disable was accepted
    uint64_t hand_sequence = 0;
};
OpenXrStandIn s_openxr;

void add_escaped(TextAppend& t, const char* text, size_t cap)
{
    char escaped[1152];
    json_escape(escaped, cap < sizeof escaped ? cap : sizeof escaped, text ? text : "");
    t.add("\"%s\"", escaped);
}

void add_last_failure(TextAppend& t, const RenderPassAttempt& f)
{
    if (!f.reason) {
        t.add("null");
        return;
    }
    const PassBeginDiag& g = f.gl;
    t.add("{\"reason\":");
    add_escaped(t, f.reason, 256);
    t.add(",\"attempt\":%llu,\"plan\":%llu,\"guest_cycle\":%llu,\"status\":%u,\"alpha_q16\":%u,\"struct_size\":%u,"
          "\"rect\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u},\"gl\":{\"reason\":",
          static_cast<unsigned long long>(f.attempt), static_cast<unsigned long long>(f.plan),
          static_cast<unsigned long long>(f.guest_cycle), f.status, f.alpha_q16, f.struct_size, f.x, f.y, f.w, f.h);
    add_escaped(t, g.reason, 256);
    t.add(",\"resource\":");
    add_escaped(t, g.resource, 256);
    t.add(",\"status\":%u,\"active\":%d,\"open_gen\":%d,\"generation\":%d,\"valid\":%d,\"promoted\":%d,"
          "\"hr_scale\":%d,\"out_scale\":%d,\"source_path\":%d,\"wide\":%d,\"requested_w\":%d,\"requested_h\":%d,"
          "\"capture_w\":%d,\"capture_h\":%d,\"generation_rect\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d},"
          "\"fbo_status\":%u,\"gl_error_before\":%u,\"gl_error\":%u}}",
          g.status, g.active, g.open_gen, g.generation, g.valid, g.promoted, g.hr_scale, g.out_scale, g.source_path,
          g.wide, g.requested_w, g.requested_h, g.capture_w, g.capture_h, g.gen_x, g.gen_y, g.gen_w, g.gen_h,
          g.fbo_status, g.gl_error_before, g.gl_error);
}

void reply_openxr_stats(int id)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"compiled\":0,\"enabled\":0,\"initialized\":0,"
                          "\"running\":0,\"state\":0,"
                          "\"tracking\":0,\"frame_open\":0,\"result\":0,\"stage\":\"%s\","
                          "\"runtime\":\"\",\"last_failure\":\"\","
                          "\"last_failure_result\":0,\"view_flags\":0,\"waits\":0,"
                          "\"submitted\":0,\"empty\":0,\"failures\":0,"
                          "\"predicted_time\":0,\"ipd_m\":%.6f,\"units_per_meter\":%.6f,"
                          "\"gl_version\":0,\"min_gl_version\":0,"
                          "\"max_gl_version\":0,\"swapchain_format\":0,\"submitted_layer\":0,\"quad_submitted\":0,"
                          "\"submitted_source\":0,\"native_submitted\":0,\"submitted_native_frame\":0,"
                          "\"quad_distance_m\":%.6f,"
                          "\"quad_width_m\":%.6f,\"quad_height_m\":%.6f,\"losses\":0}",
                          id, s_openxr.stage_set ? "not_compiled" : "off", 0.0, 0.0, 0.0, 0.0, 0.0);
}

}  // namespace

void handle_render_pass_stats(int id, const char*)
{
    RenderPassStats s{};
    render_pass_get_stats(&s);
    DirtySpanFailure span{};
    dirty_ram_span_last_failure(&span);
    RenderPassPlanDiag plan{};
    gl_renderer_pass_plan_diag(&plan);
    RenderPassDiag diag{};
    gl_renderer_pass_diag(&diag);
    uint64_t image_bytes = 0;
    const uint32_t image_textures = gl_renderer_pass_image_textures(&image_bytes);
    const uint64_t journaled = gl_renderer_pass_journaled(), backups_reused = gl_renderer_pass_backups_reused();
    const int32_t status = psx_mod_render_pass_status(), local_status = psx_mod_render_local_view_status();

    char text[8192];
    TextAppend t{text, sizeof text};
    using ull = unsigned long long;
    t.add("{\"id\":%d,\"ok\":true,\"plans\":%llu,\"planned\":%llu,\"wanted\":%llu,\"refused\":%llu,\"passes\":%llu,"
          "\"aborted\":%llu,\"discarded\":%llu,\"watchdog\":%llu,\"vram_leaks\":%llu,\"nesting_repairs\":%llu,"
          "\"device_reads\":%llu,\"last_device_read\":\"0x%08X\",\"last_device_read_width\":%u,\"verify_checks\":%llu,"
          "\"verify_mismatch\":%llu,\"dropped\":{\"spu\":%llu,\"cd\":%llu,\"timer\":%llu,\"dma\":%llu,\"gpu\":%llu,"
          "\"other\":%llu},\"last_pass_ms\":%.3f,\"avg_pass_ms\":%.3f,\"avg_begin_ms\":%.3f,\"avg_guest_ms\":%.3f,"
          "\"avg_end_ms\":%.3f,\"avg_restore_ms\":%.3f,\"guest_cycles_last\":%llu,\"disabled\":%d,",
          id, ull(s.plans), ull(s.planned), ull(s.wanted), ull(s.refused), ull(s.passes), ull(s.aborted),
          ull(s.discarded), ull(s.watchdog), ull(s.vram_leaks), ull(s.nesting_repairs), ull(s.device_reads),
          s.last_device_read, s.last_device_read_width, ull(s.verify_checks), ull(s.verify_mismatch),
          ull(s.dropped[RENDER_PASS_REFUSED_SPU]), ull(s.dropped[RENDER_PASS_REFUSED_CDROM]),
          ull(s.dropped[RENDER_PASS_REFUSED_TIMERS]), ull(s.dropped[RENDER_PASS_REFUSED_DMA]),
          ull(s.dropped[RENDER_PASS_REFUSED_GPU_PORT]), ull(s.dropped[RENDER_PASS_REFUSED_UNMAPPED]), s.last_pass_ms,
          s.avg_pass_ms, s.avg_begin_ms, s.avg_guest_ms, s.avg_end_ms, s.avg_restore_ms, ull(s.guest_cycles_last),
          s.disabled);
    t.add("\"promotions\":%llu,\"pass_presents\":%llu,\"blended_presents\":%llu,\"expired\":%llu,"
          "\"late_presents\":%llu,\"unmatched_flips\":%llu,\"early_presents\":%llu,\"cost_us\":%llu,"
          "\"cost_rewarms\":%llu,\"frame_images\":%llu,\"journaled\":%llu,\"image_textures\":%u,\"image_bytes\":%llu,"
          "\"status\":%d,\"backups_reused\":%llu,\"pass_attempts\":%llu,\"argument_refused\":%llu,"
          "\"status_refused\":%llu,\"begin_refused\":%llu,\"checkpoint_refused\":%llu,\"spans\":%llu,"
          "\"span_failures\":%llu,\"local_views\":%llu,\"local_attempts\":%llu,\"local_status\":%d,",
          ull(diag.promotions), ull(diag.pass_presents), ull(diag.blended_presents), ull(diag.expired),
          ull(diag.late_presents), ull(diag.unmatched_flips), ull(diag.early_presents), ull(diag.cost_us),
          ull(diag.cost_rewarms), ull(diag.frame_images), ull(journaled), image_textures, ull(image_bytes), status,
          ull(backups_reused), ull(s.pass_attempts), ull(s.argument_refused), ull(s.status_refused),
          ull(s.begin_refused), ull(s.checkpoint_refused), ull(s.spans), ull(s.span_failures), ull(s.local_views),
          ull(s.local_attempts), local_status);
    t.add("\"admission\":{\"plans\":%llu,\"frame\":%llu,\"zero_credit_refusals\":%llu,\"idle_ms\":%.3f,"
          "\"present_ms\":%.3f,\"prior_pass_ms\":%.3f,\"present_reserve_ms\":%.3f,\"spare_ms\":%.3f,\"frame_ms\":%.3f,"
          "\"cost_ms\":%.3f,\"budget_ms\":%.3f,\"wanted\":%u,\"planned\":%u},\"last_failure\":",
          ull(plan.plans), ull(plan.frame), ull(plan.zero_credit_refusals), plan.idle_ms, plan.present_ms,
          plan.prior_pass_ms, plan.present_reserve_ms, plan.spare_ms, plan.frame_ms, plan.cost_ms, plan.budget_ms,
          plan.wanted, plan.planned);
    add_last_failure(t, s.last_failure);
    t.add(",\"last_abort_detail\":");
    add_escaped(t, s.last_abort_detail, 1152);
    t.add(",\"span_fail\":{\"reason\":%d,\"pc\":\"0x%08X\",\"start\":\"0x%08X\",\"stop\":\"0x%08X\",\"ra\":\"0x%08X\","
          "\"after\":\"0x%08X\",\"insns\":%llu}}",
          span.reason, span.pc, span.start, span.end, span.ra, span.callee_pc, ull(span.insns));
    reply_append(t.buf, t.len);
}

void handle_openxr_stats(int id, const char*) { reply_openxr_stats(id); }

// Every view of the compiled-out interface is zero. Four lines: the head,
// each eye, the close.
void handle_openxr_views(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"predicted_time\":0,\"submitted_pair_id\":0,"
                          "\"submitted_guest_cycle\":0,"
                          "\"submitted_predicted_time\":0,\"eyes\":[",
                          id);
    for (int eye = 0; eye < 2; eye++)
        debug_server_send_fmt("{\"eye\":%d,\"position_m\":[%.6f,%.6f,%.6f],\"orientation_xyzw\":[%.6f,%.6f,%.6f,%.6f],"
                              "\"fov_lrud\":[%.6f,%.6f,%.6f,%.6f],\"rotation_q12\":[0,0,0,0,0,0,0,0,0],"
                              "\"translation\":[0,0,0],"
                              "\"projection_q16\":[0,0,0,0]}%s",
                              eye, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, eye == 0 ? "," : "");
    debug_server_send_fmt("]}");
}

void handle_openxr_control(int id, const char* line)
{
    if (arg_int(line, "recenter", 0) != 0)
        s_openxr.hand_sequence++;
    const long enable = arg_int(line, "enable", -1);
    if (enable >= 0) {
        // Accepted only between passes (no OpenXR frame is ever open); an
        // enable has nothing to start.
        const bool accepted = !g_psx_render_pass_active;
        if (accepted)
            s_openxr.stage_set = true;
        if (!accepted || enable != 0) {
            send_error(id, "OpenXR enable refused (not compiled or rendering)");
            return;
        }
    }
    reply_openxr_stats(id);
}

void handle_openxr_input(int id, const char*)
{
    char hands[2][512];
    for (int i = 0; i < 2; i++)
        std::snprintf(hands[i], sizeof hands[i],
                      "\"%s\":{\"active\":0,\"stick\":[%.6f,%.6f],\"trigger\":%.6f,\"squeeze\":%.6f,"
                      "\"trigger_active\":0,\"squeeze_active\":0,\"buttons\":0,\"buttons_active\":0}",
                      i ? "right" : "left", 0.0, 0.0, 0.0, 0.0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sequence\":0,\"synthetic\":0,\"focused\":0,%s,%s,\"p1_source\":%d}",
                          id, hands[0], hands[1], mod_controller_source_present(0) ? 1 : 0);
}

void handle_openxr_hands(int id, const char*)
{
    char pose[1024];
    TextAppend p{pose, sizeof pose};
    for (int hand = 0; hand < 2; hand++) {
        p.add("%s[", hand ? "," : "");
        for (int k = 0; k < 2; k++)
            p.add("%s{\"active\":0,\"flags\":0,\"position_m\":[%.9f,%.9f,%.9f],"
                  "\"orientation_xyzw\":[%.9f,%.9f,%.9f,%.9f]}",
                  k ? "," : "", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
        p.add("]");
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sequence\":%llu,\"synthetic\":0,\"focused\":0,\"origin_valid\":0,"
                          "\"predicted_time\":0,\"age_ms\":%u,\"origin_position_m\":[%.9f,%.9f,%.9f],"
                          "\"origin_orientation_xyzw\":[%.9f,%.9f,%.9f,%.9f],\"pose\":[%s]}",
                          id, static_cast<unsigned long long>(s_openxr.hand_sequence), 0xFFFFFFFFu, 0.0, 0.0, 0.0, 0.0,
                          0.0, 0.0, 0.0, pose);
}

// No stereo pair is rendered: the counts are zero, nothing is published
// and no capture is recorded. The status is the renderer's availability
// for stereo eyes.
void handle_stereo_stats(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"attempts\":0,\"pairs\":0,\"refused\":0,\"failed\":0,\"shed\":0,"
                          "\"status\":%d,"
                          "\"last_pair_id\":0,\"last_guest_cycle\":0,\"eye_cycles\":[0,0],"
                          "\"eye_hashes\":[\"0000000000000000\",\"0000000000000000\"],\"eye_view\":[[0,0,0],[0,0,0]],"
                          "\"last_eye\":0,\"last_failure\":\"\",\"last_failed_attempt\":0,\"last_failed_eye\":0,"
                          "\"last_failed_reason\":\"\",\"retained_pair_id\":0,"
                          "\"last_pair_ms\":%.3f,\"avg_pair_ms\":%.3f,"
                          "\"published\":{\"valid\":0,\"pair_id\":0,\"guest_cycle\":0,\"width\":0,"
                          "\"height\":0,\"staged_mask\":0,"
                          "\"mode\":0,\"presents\":0},\"captures\":[]}",
                          id, gl_renderer_stereo_unavailable(), 0.0, 0.0);
}

namespace {

// The dump's folder: required, at most 399 characters, and kept inside
// the server's output folder.
bool dump_path(int id, const char* line, char* path, size_t size)
{
    if (!json_get_str(line, "path", path, size) || !path[0]) {
        send_error(id, "missing path");
        return false;
    }
    return true;
}

}  // namespace

// No pair is published in this build, so an armed dump writes nothing;
// the folder is checked as it would be used.
void handle_stereo_dump(int id, const char* line)
{
    char path[400], out[512];
    if (!dump_path(id, line, path, sizeof path))
        return;
    const long count = arg_int(line, "count", 1);
    if (count < 1 || count > 100) {
        send_error(id, "count must be 1..100");
        return;
    }
    if (const char* why = debug_output_path(path, out, sizeof out)) {
        send_error(id, why);
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%ld}", id, count);
}

// The renderer keeps the pass dumps inside the debug folder and takes only
// a plain folder name there: a name it refuses is an error, not an armed
// dump. A count of 0 or less disarms.
void handle_render_pass_dump(int id, const char* line)
{
    char path[400];
    if (!dump_path(id, line, path, sizeof path))
        return;
    long count = arg_int(line, "count", 1);
    count = count < INT32_MIN ? INT32_MIN : count > INT32_MAX ? INT32_MAX : count;
    const int32_t stored = gl_renderer_pass_dump_arm(path, int32_t(count));
    if (count > 0 && stored == 0) {
        send_error(id, "path must be a plain folder name (no '/', '\\\\', ':' or leading '.')");
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%ld}", id, count);
}

void handle_render_pass_refuse(int id, const char* line)
{
    const int on = arg_int(line, "on", 1) != 0;
    gl_renderer_pass_force_refuse(on);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"status\":%d}", id, on, psx_mod_render_pass_status());
}

}  // namespace KestravinV4::dbg
