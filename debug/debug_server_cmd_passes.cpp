// Commands of render passes, stereo pairs and the OpenXR interface: the
// transactions' statistics with the renderer's half of them, the image
// dumps and the forced refusal. The OpenXR records are the runtime layer's
// own; enable and recenter go through the mod-facing calls, which refuse
// whatever could disturb an open render pass or OpenXR frame.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_listing.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "frontend/input/mod_input.h"
#include "render/framegen/openxr.h"
#include "render/framegen/render_pass.h"
#include "render/framegen/render_pass_gl.h"
#include "render/framegen/render_pass_plan.h"
#include "render/framegen/render_stereo.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_timing.h"

namespace KestravinV4::dbg {

namespace {

// Writes text as a quoted JSON string, with a null pointer shown as an empty one. The cap limits
// the escaped form, not the source, and is itself held to the 1152 bytes of the local buffer, so a
// larger cap has no further effect.
void add_escaped(TextAppend& t, const char* text, size_t cap)
{
    char escaped[1152];
    json_escape(escaped, cap < sizeof escaped ? cap : sizeof escaped, text ? text : "");
    // The escaped text goes in as an argument and not as the format, so a percent sign in a driver
    // or runtime message is printed as it stands.
    t.add("\"%s\"", escaped);
}

// A text field of a record, which need not end in a NUL inside its array.
template <size_t N>
void add_field(TextAppend& t, const char (&field)[N], const char* if_empty)
{
    // One byte more than the field, so that a field filled to its last character still gets a
    // terminator here.
    char text[N + 1];
    std::memcpy(text, field, N);
    text[N] = '\0';
    add_escaped(t, text[0] ? text : if_empty, sizeof text * 6);
}

// Writes only the value, so the caller must already have written the key and its colon. The result
// is either null or a complete object with the renderer's half nested under "gl".
void add_last_failure(TextAppend& t, const RenderPassAttempt& f)
{
    // The reason pointer doubles as the mark that a failure was recorded: without it the other
    // members mean nothing and are not printed. The reason inside gl is separate and may be null
    // by itself, which add_escaped turns into an empty string.
    if (!f.reason) {
        t.add("null");
        return;
    }
    const PassBeginDiag& g = f.gl;
    t.add("{\"reason\":");
    add_escaped(t, f.reason, 256);
    // This opens the "gl" object and stops right after its "reason" key, as the two strings must
    // pass through add_escaped. The two closing braces at the end of the last format close "gl"
    // and then the failure object.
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

// Answers with the whole OpenXR state in one reply. The stats command and a successful control
// command share it, so a client sees the effect of its enable or recenter in the same form as a
// plain query.
void reply_openxr_stats(int id)
{
    // Everything in the reply comes from this one copy; the runtime layer is not asked again while
    // the text is being built.
    OpenXRStats st;
    psx_openxr_stats(&st);
    // The %.6f format never changes to an exponent, so a large value prints all its integer
    // digits: a float near 3.4e38 takes 46 characters. A new real in the formats below must be
    // counted into this size.
    char text[4096];  // every real at its widest
    TextAppend t{text, sizeof text};
    using ull = unsigned long long;
    t.add("{\"id\":%d,\"ok\":true,\"compiled\":%u,\"enabled\":%u,\"initialized\":%u,\"running\":%u,\"state\":%u,"
          "\"tracking\":%u,\"frame_open\":%u,\"result\":%d,\"stage\":",
          id, st.compiled, st.enabled, st.initialized, st.running, st.state, st.tracking, st.frame_open, st.result);
    add_field(t, st.stage, "off");
    t.add(",\"runtime\":");
    add_field(t, st.runtime, "");
    t.add(",\"last_failure\":");
    add_field(t, st.last_failure, "");
    // The arguments must follow the order of the format exactly. The 64-bit counters are cast
    // because a fixed-width type may be a different integer type from unsigned long long on some
    // platforms, while the format expects that one.
    t.add(",\"last_failure_result\":%d,\"view_flags\":%u,\"waits\":%llu,\"submitted\":%llu,\"empty\":%llu,"
          "\"failures\":%llu,\"predicted_time\":%lld,\"ipd_m\":%.6f,\"units_per_meter\":%.6f,\"gl_version\":%d,"
          "\"min_gl_version\":%d,\"max_gl_version\":%d,\"swapchain_format\":%u,\"submitted_layer\":%u,"
          "\"quad_submitted\":%llu,\"submitted_source\":%u,\"native_submitted\":%llu,\"submitted_native_frame\":%llu,"
          "\"quad_distance_m\":%.6f,\"quad_width_m\":%.6f,\"quad_height_m\":%.6f,\"losses\":%llu}",
          st.last_failure_result, st.view_flags, ull(st.waits), ull(st.submitted), ull(st.empty), ull(st.failures),
          static_cast<long long>(st.predicted_time), st.ipd_m, st.units_per_meter, st.gl_version, st.min_gl_version,
          st.max_gl_version, st.swapchain_format, st.submitted_layer, ull(st.quad_submitted), st.submitted_source,
          ull(st.native_submitted), ull(st.submitted_native_frame), st.quad_distance_m, st.quad_width_m,
          st.quad_height_m, ull(st.losses));
    reply_append(t.buf, t.len);
}

}  // namespace

// Gathers the counters of the pass transactions, the last span failure, the planner's admission
// figures and the renderer's diagnostics, then writes them as one object in several steps. The
// request line is not read, as the command has no arguments.
void handle_render_pass_stats(int id, const char*)
{
    // The records are zeroed before they are filled, so a member that its getter leaves alone
    // prints as 0 or null and not as stack contents.
    RenderPassStats s{};
    render_pass_get_stats(&s);
    DirtySpanFailure span{};
    dirty_ram_span_last_failure(&span);
    RenderPassPlanDiag plan{};
    gl_renderer_pass_plan_diag(&plan);
    RenderPassDiag diag{};
    gl_renderer_pass_diag(&diag);
    uint64_t image_bytes = 0;
    // One call gives two values: the texture count is returned and their size in bytes comes back
    // through the pointer, so it has to run before either is printed.
    const uint32_t image_textures = gl_renderer_pass_image_textures(&image_bytes);
    const uint64_t journaled = gl_renderer_pass_journaled(), backups_reused = gl_renderer_pass_backups_reused();
    // The ordinary pass and the local view have separate statuses, printed as "status" and
    // "local_status".
    const int32_t status = psx_mod_render_pass_status(), local_status = psx_mod_render_local_view_status();

    char text[8192];
    TextAppend t{text, sizeof text};
    using ull = unsigned long long;
    // The "dropped" object names the slots of an array indexed by the refusal codes, so a count is
    // tied to its code and not to its place in the text. The unmapped code is the one shown as
    // "other". The trailing comma leaves the object open for the next part.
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
    // This part mixes three origins: the renderer's diagnostics, the values fetched one by one
    // above, and the remaining attempt counters of the first record. It also ends in a comma, so
    // no part can be left out or moved to the end without mending the joins.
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
    // The planner's figures stand in their own object, since names such as "plans", "wanted" and
    // "planned" also occur at the top level, where they come from the pass counters. The format
    // ends with the "last_failure" key, so its value has to be written next.
    t.add("\"admission\":{\"plans\":%llu,\"frame\":%llu,\"zero_credit_refusals\":%llu,\"idle_ms\":%.3f,"
          "\"present_ms\":%.3f,\"prior_pass_ms\":%.3f,\"present_reserve_ms\":%.3f,\"spare_ms\":%.3f,\"frame_ms\":%.3f,"
          "\"cost_ms\":%.3f,\"budget_ms\":%.3f,\"wanted\":%u,\"planned\":%u},\"last_failure\":",
          ull(plan.plans), ull(plan.frame), ull(plan.zero_credit_refusals), plan.idle_ms, plan.present_ms,
          plan.prior_pass_ms, plan.present_reserve_ms, plan.spare_ms, plan.frame_ms, plan.cost_ms, plan.budget_ms,
          plan.wanted, plan.planned);
    add_last_failure(t, s.last_failure);
    t.add(",\"last_abort_detail\":");
    // The abort detail gets the full 1152 bytes of the escape buffer, where the short reasons get
    // 256: at six characters for an escape, 256 covers about 42 characters in the worst case and
    // 1152 about 191.
    add_escaped(t, s.last_abort_detail, 1152);
    // Two keys differ from the members they show: "stop" is the span's end and "after" is its
    // callee_pc. The last brace closes the whole reply.
    t.add(",\"span_fail\":{\"reason\":%d,\"pc\":\"0x%08X\",\"start\":\"0x%08X\",\"stop\":\"0x%08X\",\"ra\":\"0x%08X\","
          "\"after\":\"0x%08X\",\"insns\":%llu}}",
          span.reason, span.pc, span.start, span.end, span.ra, span.callee_pc, ull(span.insns));
    reply_append(t.buf, t.len);
}

void handle_openxr_stats(int id, const char*) { reply_openxr_stats(id); }

// Four lines: the head, each eye, the close.
void handle_openxr_views(int id, const char*)
{
    // One snapshot serves both eyes, so the two poses and the pair they were submitted with come
    // from the same call.
    OpenXRStats st;
    psx_openxr_stats(&st);
    using ll = long long;
    using ull = unsigned long long;
    // The head leaves the "eyes" array open. No line of this reply is valid JSON by itself, so a
    // client has to join them up to the closing one, and the handler must not return between the
    // sends.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"predicted_time\":%lld,\"submitted_pair_id\":%llu,"
                          "\"submitted_guest_cycle\":%llu,\"submitted_predicted_time\":%lld,\"eyes\":[",
                          id, ll(st.predicted_time), ull(st.submitted_pair_id), ull(st.submitted_guest_cycle),
                          ll(st.submitted_predicted_time));
    // Eye 0 carries the comma after it and eye 1 does not, which is why the separator is the last
    // argument here and not a prefix.
    for (int eye = 0; eye < 2; eye++) {
        const OpenXREyeStats& e = st.eyes[eye];
        // The nine rotation values are printed as one flat row, in their order in memory. The
        // key's q12 means 4096 stands for 1.0, and q16 in the projection means 65536 does.
        const int32_t* r = e.rotation_q12;
        debug_server_send_fmt("{\"eye\":%d,\"position_m\":[%.6f,%.6f,%.6f],\"orientation_xyzw\":[%.6f,%.6f,%.6f,%.6f],"
                              "\"fov_lrud\":[%.6f,%.6f,%.6f,%.6f],\"rotation_q12\":[%d,%d,%d,%d,%d,%d,%d,%d,%d],"
                              "\"translation\":[%d,%d,%d],\"projection_q16\":[%d,%d,%d,%d]}%s",
                              eye, e.position_m[0], e.position_m[1], e.position_m[2], e.orientation[0],
                              e.orientation[1], e.orientation[2], e.orientation[3], e.fov_lrud[0], e.fov_lrud[1],
                              e.fov_lrud[2], e.fov_lrud[3], r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8],
                              e.translation[0], e.translation[1], e.translation[2], e.projection_q16[0],
                              e.projection_q16[1], e.projection_q16[2], e.projection_q16[3], eye == 0 ? "," : "");
    }
    debug_server_send_fmt("]}");
}

// Recenter first, then the enable or disable. A refused one, and an enable
// (there is no runtime to start), answer the error.
void handle_openxr_control(int id, const char* line)
{
    // A request without "recenter" leaves the origin as it is, and a nonzero number asks for it.
    // This runs even when the enable below is then refused.
    if (arg_int(line, "recenter", 0) != 0)
        psx_mod_openxr_recenter();
    // The default of -1 stands for "not asked", so a request can recenter or simply read the
    // state. Zero disables and a positive number enables: enable=5 is the same as enable=1.
    const long enable = arg_int(line, "enable", -1);
    if (enable >= 0 && !psx_mod_openxr_enable(enable != 0)) {
        send_error(id, "OpenXR enable refused (not compiled or rendering)");
        return;
    }
    reply_openxr_stats(id);
}

void handle_openxr_input(int id, const char*)
{
    OpenXRInput in;
    psx_openxr_input_snapshot(&in);
    // Each hand is formatted on its own and then placed whole in the reply, index 0 as "left" and
    // index 1 as "right". The order of the members here matches the order of the arguments for
    // both.
    char hands[2][640];  // every real at its widest
    for (int i = 0; i < 2; i++)
        std::snprintf(hands[i], sizeof hands[i],
                      "\"%s\":{\"active\":%u,\"stick\":[%.6f,%.6f],\"trigger\":%.6f,\"squeeze\":%.6f,"
                      "\"trigger_active\":%u,\"squeeze_active\":%u,\"buttons\":%u,\"buttons_active\":%u}",
                      i ? "right" : "left", in.active[i], in.stick[i][0], in.stick[i][1], in.trigger[i],
                      in.squeeze[i], in.trigger_active[i], in.squeeze_active[i], in.buttons[i], in.buttons_active[i]);
    // The controller source is asked for at index 0, which the reply calls p1, and is given as 0
    // or 1. It is read after the input snapshot and is not part of it.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sequence\":%llu,\"synthetic\":%u,\"focused\":%u,%s,%s,"
                          "\"p1_source\":%d}",
                          id, static_cast<unsigned long long>(in.sequence), in.synthetic, in.focused, hands[0],
                          hands[1], mod_controller_source_present(0) ? 1 : 0);
}

// The age is shown in 32 bits unsigned, so "no data" (-1) reads 4294967295.
void handle_openxr_hands(int id, const char*)
{
    // Zeroing the record also clears its size, so struct_size has to be set after this and before
    // the call.
    OpenXRHands hd{};
    hd.struct_size = OPENXR_HANDS_SIZE;
    // On failure nothing of the record is shown: the client gets an error and not a reply full of
    // zeros that could pass for a hand at the origin.
    if (!psx_openxr_hands(&hd)) {
        send_error(id, "hand snapshot unavailable");
        return;
    }
    // The poses are built apart because they sit in a nested array whose commas depend on two
    // loops. They are printed with nine decimals, against six in the eye views.
    char pose[4096];  // every real at its widest
    TextAppend p{pose, sizeof pose};
    for (int hand = 0; hand < 2; hand++) {
        p.add("%s[", hand ? "," : "");
        for (int k = 0; k < 2; k++) {
            // The four poses lie flat in memory, two for each hand: hand 1 with k 0 is poses[2]
            // and hand 1 with k 1 is poses[3]. The reply nests them as pose[hand][k].
            const OpenXRHandPose& q = hd.poses[hand * 2 + k];
            p.add("%s{\"active\":%u,\"flags\":%u,\"position_m\":[%.9f,%.9f,%.9f],"
                  "\"orientation_xyzw\":[%.9f,%.9f,%.9f,%.9f]}",
                  k ? "," : "", q.active, q.flags, q.position_m[0], q.position_m[1], q.position_m[2],
                  q.orientation[0], q.orientation[1], q.orientation[2], q.orientation[3]);
        }
        p.add("]");
    }
    // The finished array is passed as a C string and not by its length, so this line relies on
    // TextAppend keeping the text terminated.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sequence\":%llu,\"synthetic\":%u,\"focused\":%u,"
                          "\"origin_valid\":%u,\"predicted_time\":%llu,\"age_ms\":%u,"
                          "\"origin_position_m\":[%.9f,%.9f,%.9f],"
                          "\"origin_orientation_xyzw\":[%.9f,%.9f,%.9f,%.9f],\"pose\":[%s]}",
                          id, static_cast<unsigned long long>(hd.sequence), hd.synthetic, hd.focused, hd.origin_valid,
                          static_cast<unsigned long long>(hd.predicted_time), static_cast<uint32_t>(hd.age_ms),
                          hd.origin_position_m[0], hd.origin_position_m[1], hd.origin_position_m[2],
                          hd.origin_orientation[0], hd.origin_orientation[1], hd.origin_orientation[2],
                          hd.origin_orientation[3], pose);
}

namespace {

// The limit covers the capture array alone. The caller's buffer is this plus 4096 bytes for
// everything else in the reply, so the two must grow together.
constexpr size_t k_captures_max = 32 * 1024;

// The dump records as a JSON array in at most 32 KiB; false when one would
// not fit.
bool add_captures(TextAppend& t)
{
    StereoCaptureRecord rec[STEREO_CAPTURES_MAX];
    // The renderer returns how many records it wrote, at most the array's size, and the loop reads
    // no further than that.
    const uint32_t n = gl_renderer_stereo_capture_records(rec, STEREO_CAPTURES_MAX);
    size_t used = 2;  // the brackets
    t.add("[");
    for (uint32_t i = 0; i < n; i++) {
        const StereoCaptureRecord& c = rec[i];
        // The widest record takes 226 characters, with 20 digits for each 64-bit number and 11 for
        // each signed offset, so none is cut short.
        char one[320];
        const int len = std::snprintf(
            one, sizeof one,
            "%s{\"pair_id\":%llu,\"guest_cycle\":%llu,\"width\":%u,\"height\":%u,\"left_eye\":0,\"right_eye\":1,"
            "\"view_offset\":[[%d,%d,%d],[%d,%d,%d]]}",
            i ? "," : "", static_cast<unsigned long long>(c.pair_id), static_cast<unsigned long long>(c.guest_cycle),
            c.width, c.height, c.eye_views[0][0], c.eye_views[0][1], c.eye_views[0][2], c.eye_views[1][0],
            c.eye_views[1][1], c.eye_views[1][2]);
        // The length is tested before the record is added, against the exact byte count: with
        // 32700 bytes used, a record of 68 still fits and one of 69 does not. On false the array
        // has been opened and not closed, so the caller must throw the text away.
        if (len < 0 || used + size_t(len) > k_captures_max)
            return false;
        used += size_t(len);
        t.add("%s", one);
    }
    t.add("]");
    return true;
}

}  // namespace

void handle_stereo_stats(int id, const char*)
{
    // The buffer is 32768 + 4096 = 36864 bytes, too much to put on the stack lightly, so it is
    // allocated and the allocation is checked.
    Text t(k_captures_max + 4096);
    if (!t.buf) {
        send_error(id, "alloc failed");
        return;
    }
    RenderStereoStats s;
    render_stereo_get_stats(&s);
    StereoDiag d;
    gl_renderer_stereo_diag(&d);
    const int32_t status = psx_mod_render_stereo_status();
    using ull = unsigned long long;
    // The eye hashes are printed as strings of 16 hex digits. As JSON numbers they would lose
    // their low bits in a client that reads numbers as doubles, which are exact only up to 2^53.
    t.add("{\"id\":%d,\"ok\":true,\"attempts\":%llu,\"pairs\":%llu,\"refused\":%llu,\"failed\":%llu,\"shed\":%llu,"
          "\"status\":%d,\"last_pair_id\":%llu,\"last_guest_cycle\":%llu,\"eye_cycles\":[%llu,%llu],"
          "\"eye_hashes\":[\"%016llx\",\"%016llx\"],\"eye_view\":[[%d,%d,%d],[%d,%d,%d]],\"last_eye\":%d,"
          "\"last_failure\":",
          id, ull(s.attempts), ull(s.pairs), ull(s.refused), ull(s.failed), ull(s.shed), status, ull(s.last_pair_id),
          ull(s.last_guest_cycle), ull(s.eye_cycles[0]), ull(s.eye_cycles[1]), ull(s.eye_hashes[0]),
          ull(s.eye_hashes[1]), s.eye_view[0][0], s.eye_view[0][1], s.eye_view[0][2], s.eye_view[1][0],
          s.eye_view[1][1], s.eye_view[1][2], s.last_eye);
    add_escaped(t, s.last_failure, 256);
    // The last failed attempt has its own number, eye and reason, printed beside "last_failure",
    // which is a separate text of the same record.
    t.add(",\"last_failed_attempt\":%llu,\"last_failed_eye\":%d,\"last_failed_reason\":", ull(s.last_failed_attempt),
          s.last_failed_eye);
    add_escaped(t, s.last_failed_reason, 256);
    // Up to this point the values come from the transaction side. The "published" object is the
    // renderer's side, so a client can compare its pair_id with last_pair_id.
    t.add(",\"retained_pair_id\":%llu,\"last_pair_ms\":%.3f,\"avg_pair_ms\":%.3f,\"published\":{\"valid\":%d,"
          "\"pair_id\":%llu,\"guest_cycle\":%llu,\"width\":%d,\"height\":%d,\"staged_mask\":%d,\"mode\":%d,"
          "\"presents\":%llu},\"captures\":",
          ull(s.retained_pair_id), s.last_pair_ms, s.avg_pair_ms, d.valid, ull(d.pair_id), ull(d.guest_cycle), d.width,
          d.height, d.staged_mask, d.mode, ull(d.presents));
    // Nothing has been sent yet, so the half-built text can still be dropped and an error sent as
    // the only reply. Sending in parts, as the eye views do, would rule that out.
    if (!add_captures(t)) {
        send_error(id, "capture metadata response overflow");
        return;
    }
    t.add("}");
    t.send();
}

namespace {

// The dump's folder: required, at most 399 characters.
bool dump_path(int id, const char* line, char* path, size_t size)
{
    // An absent path and an empty one are refused alike. The error is sent from here, so a caller
    // that gets false must return without sending anything more.
    if (!json_get_str(line, "path", path, size) || !path[0]) {
        send_error(id, "missing path");
        return false;
    }
    return true;
}

// The renderer's arm calls report a refused name only through their result, so both dump commands
// answer it with this one text.
constexpr const char k_plain_folder[] = "path must be a plain folder name (no '/', '\\\\', ':' or leading '.')";

}  // namespace

// The client names the folder: it must stay inside the debug folder and be
// a plain name the renderer places in its dump folder there. A refused
// name leaves the dump disarmed.
void handle_stereo_dump(int id, const char* line)
{
    char path[400], out[512];
    if (!dump_path(id, line, path, sizeof path))
        return;
    // The count is tested before the folder and is refused when out of range, not clamped, so a
    // client learns that it asked for too much.
    const long count = arg_int(line, "count", 1);
    if (count < 1 || count > 100) {
        send_error(id, "count must be 1..100");
        return;
    }
    // The call returns null when the path is acceptable and otherwise the reason to show. It
    // serves as a check only: the resolved path in out is not used afterwards, and the renderer is
    // given the name as the client wrote it.
    if (const char* why = debug_output_path(path, out, sizeof out)) {
        send_error(id, why);
        return;
    }
    if (!gl_renderer_stereo_dump_arm(path, int32_t(count))) {
        send_error(id, k_plain_folder);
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
    // Where long has 64 bits, narrowing alone could turn a large count into something else:
    // 4294967296 would become 0 and disarm the dump. Clamped first, it becomes 2147483647.
    count = count < INT32_MIN ? INT32_MIN : count > INT32_MAX ? INT32_MAX : count;
    const int32_t stored = gl_renderer_pass_dump_arm(path, int32_t(count));
    // A stored count of 0 means a refused name only if the client asked for at least one dump. For
    // a count of 0 or less it is the expected result of disarming, so the sign has to be tested as
    // well.
    if (count > 0 && stored == 0) {
        send_error(id, k_plain_folder);
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%ld}", id, count);
}

void handle_render_pass_refuse(int id, const char* line)
{
    // The bare command switches the refusal on. To end it, a client has to send on=0.
    const int on = arg_int(line, "on", 1) != 0;
    gl_renderer_pass_force_refuse(on);
    // The status is read after the switch has been set, so the reply shows what the mod-facing
    // query now answers.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"status\":%d}", id, on, psx_mod_render_pass_status());
}

}  // namespace KestravinV4::dbg
