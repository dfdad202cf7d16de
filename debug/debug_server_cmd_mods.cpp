// Commands of the mod runtime's counters, the launch-stage timings, the
// resident packs, the netplay session, the capture freeze point, the
// present image ring, the render thread, the kernel shortcut statistics and
// a few presentation settings. Each asks the owner of its data; names and
// labels that come from mods are escaped before they enter a reply.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "frontend/debug_providers.h"
#include "frontend/mod_host.h"
#include "frontend/png_writer.h"
#include "mods/launch_timing.h"
#include "mods/mod_runtime.h"
#include "render/framegen/frame_generation.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"
#include "runtime/cdrom/resident.h"
#include "runtime/core/psx_kernel_bless.h"
#include "runtime/gpu/gpu_diag.h"
#include "state/netplay.h"

namespace KestravinV4::dbg {

namespace {

// The number of slots in the three arrays of handle_mod_counters, and so the most counters one
// reply can list.
constexpr int k_counters = 128;
constexpr size_t k_counter_name = 94;
// Room for a label after escaping, where one character can turn into several.
constexpr size_t k_label = 384;

}  // namespace

// A counter's name loses control characters, double quotes and
// backslashes (it is a mod's text) and is cut to 94 characters.
void handle_mod_counters(int id, const char*)
{
    const char* names[k_counters] = {};
    uint64_t values[k_counters] = {}, last[k_counters] = {}, overflow = 0;
    int used = psx_mod_counters_snapshot(names, values, last, k_counters, &overflow);
    // The returned count may be larger than the arrays, so it is cut to their size before it is
    // used as a loop bound.
    if (used > k_counters)
        used = k_counters;
    // The reply is collected here and handed over at the end. If memory runs out half way, the
    // client gets the error alone and not the start of a listing.
    std::string text;
    try {
        // The longest entry has a 94-character name and two 20-digit numbers and stays under 256
        // with its member names, so snprintf does not cut one in the middle of its JSON.
        char piece[256];
        std::snprintf(piece, sizeof piece, "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"counters\":[", id,
                      static_cast<unsigned long long>(s_frame_count));
        text += piece;
        for (int i = 0; i < used; i++) {
            char name[k_counter_name + 1];
            size_t n = 0;
            // A null name becomes an empty one. The limit applies to characters kept, so the
            // dropped ones do not count towards the 94.
            for (const char* p = names[i] ? names[i] : ""; *p && n < k_counter_name; p++) {
                // Without the cast, bytes above 0x7F would be negative where char is signed and
                // would be dropped as control characters; this way UTF-8 text passes.
                const unsigned char c = static_cast<unsigned char>(*p);
                if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\')
                    name[n++] = static_cast<char>(c);
            }
            name[n] = '\0';
            std::snprintf(piece, sizeof piece, "%s{\"name\":\"%s\",\"count\":%llu,\"last_frame\":%llu}", i ? "," : "",
                          name, static_cast<unsigned long long>(values[i]), static_cast<unsigned long long>(last[i]));
            text += piece;
        }
        std::snprintf(piece, sizeof piece, "],\"overflow\":%llu}", static_cast<unsigned long long>(overflow));
        text += piece;
    } catch (const std::bad_alloc&) {
        send_error(id, "alloc failed");
        return;
    }
    reply_append(text.data(), text.size());
}

void handle_host_launch_timings(int id, const char* line)
{
    const long want = arg_int(line, "count", HOST_LAUNCH_TIMING_RING);
    // With no count the whole ring is asked for. Values below 1 become 1 and larger ones are held
    // to the ring's size, so the allocation stays bounded.
    const uint32_t count = want < 1 ? 1u : want > long(HOST_LAUNCH_TIMING_RING) ? HOST_LAUNCH_TIMING_RING
                                                                                : static_cast<uint32_t>(want);
    std::unique_ptr<HostLaunchTimingEntry[]> entries(new (std::nothrow) HostLaunchTimingEntry[count]);
    if (!entries) {
        send_error(id, "alloc failed");
        return;
    }
    uint64_t total = 0, first_seq = 0;
    // first_seq is printed as "overwritten". If numbering starts at 0, a first sequence of 10
    // means that 0 to 9 are gone.
    const uint32_t got = host_launch_timing_snapshot(entries.get(), count, &total, &first_seq);
    std::string text;
    try {
        // Two escaped labels can take 768 characters, which leaves 432 for the numbers, the stage
        // name and the member names.
        char piece[1200];
        std::snprintf(piece, sizeof piece,
                      "{\"id\":%d,\"ok\":true,\"clock\":\"steady_us\",\"nested_durations_overlap\":true,"
                      "\"capacity\":%u,\"total\":%llu,\"overwritten\":%llu,\"entries\":[",
                      id, HOST_LAUNCH_TIMING_RING, static_cast<unsigned long long>(total),
                      static_cast<unsigned long long>(first_seq));
        text += piece;
        for (uint32_t i = 0; i < got; i++) {
            const HostLaunchTimingEntry& e = entries[i];
            const HostLaunchTimingRecord& r = e.record;
            // The labels are NUL-terminated in their fields; copied so that
            // a full field still ends.
            char package[HOST_LAUNCH_TIMING_LABEL + 1], feature[HOST_LAUNCH_TIMING_LABEL + 1];
            // Copies the full width of the field, whatever its content; the extra byte of each
            // local array takes the terminator set below.
            std::memcpy(package, r.package, HOST_LAUNCH_TIMING_LABEL);
            std::memcpy(feature, r.feature, HOST_LAUNCH_TIMING_LABEL);
            package[HOST_LAUNCH_TIMING_LABEL] = feature[HOST_LAUNCH_TIMING_LABEL] = '\0';
            char package_text[k_label + 1], feature_text[k_label + 1];
            json_escape(package_text, sizeof package_text, package);
            json_escape(feature_text, sizeof feature_text, feature);
            std::snprintf(piece, sizeof piece,
                          "%s{\"seq\":%llu,\"scope_id\":%llu,\"parent_id\":%llu,\"stage\":\"%s\",\"start_us\":%llu,"
                          "\"duration_us\":%llu,\"ok\":%u,\"package\":\"%s\",\"feature\":\"%s\","
                          "\"labels_truncated\":%u}",
                          i ? "," : "", static_cast<unsigned long long>(e.seq),
                          static_cast<unsigned long long>(r.scope_id), static_cast<unsigned long long>(r.parent_id),
                          host_launch_timing_stage_name(r.stage), static_cast<unsigned long long>(r.start_us),
                          static_cast<unsigned long long>(r.duration_us), r.ok, package_text, feature_text,
                          r.labels_truncated);
            text += piece;
        }
        text += "]}";
    } catch (const std::bad_alloc&) {
        send_error(id, "alloc failed");
        return;
    }
    reply_append(text.data(), text.size());
}

namespace {

// The owner's writer into a buffer that grows fourfold after each refusal,
// from first up to last bytes; null (with the buffer freed) when even the
// largest is refused or cannot be made.
template <typename Writer>
std::unique_ptr<char[]> grow_and_write(uint32_t first, uint32_t last, Writer write)
{
    // From 4 KiB to 4 MiB this makes six attempts: 4, 16, 64 and 256 KiB, then 1 and 4 MiB. For
    // last to be tried at all it must be first times a power of four. size is 32 bits wide, so
    // last must also stay small enough for one more fourfold step not to wrap.
    for (uint32_t size = first; size <= last; size *= 4) {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
        if (!buffer)
            return nullptr;
        // The writer has to return false when its text did not fit, because that is what leads to
        // the larger buffer. A refused buffer is freed before the next one is made.
        if (write(buffer.get(), size))
            return buffer;
    }
    return nullptr;
}

}  // namespace

void handle_resident_status(int id, const char*)
{
    auto json = grow_and_write(4u << 10, 4u << 20, [](char* b, uint32_t n) { return psx_resident_status_json(b, n); });
    if (!json) {
        send_error(id, "resident status too large");
        return;
    }
    // The owner's text goes in unquoted as the value of "packs", so it has to be complete JSON by
    // itself.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"packs\":%s}", id, json.get());
}

void handle_resident_events(int id, const char* line)
{
    long lo = arg_int(line, "frame_lo", 0), hi = arg_int(line, "frame_hi", -1);
    const long count = arg_int(line, "count", 4096);
    // A count below 1 is refused here, unlike the listings that raise it to 1.
    if (count < 1) {
        send_error(id, "count must be positive");
        return;
    }
    if (lo < 0)
        lo = 0;
    // A negative or missing frame_hi means no upper limit and becomes the largest 64-bit value.
    const uint64_t lo64 = static_cast<uint64_t>(lo), hi64 = hi < 0 ? ~0ull : static_cast<uint64_t>(hi);
    const uint32_t max = count > 0xFFFFFFFFl ? 0xFFFFFFFFu : static_cast<uint32_t>(count);
    auto json = grow_and_write(64u << 10, 16u << 20, [&](char* b, uint32_t n) {
        return psx_resident_events_json(b, n, lo64, hi64, max);
    });
    if (!json) {
        send_error(id, "resident events too large");
        return;
    }
    // The object's members follow the ok member: its opening brace goes.
    const char* members = json.get();
    // Leading blanks and newlines are stepped over so that the brace can be found. If the owner
    // writes {"a":[]}, the reply for id 7 becomes {"id":7,"ok":true,"a":[]}.
    while (*members == ' ' || *members == '\n')
        members++;
    if (*members == '{')
        members++;
    // The format has no closing brace of its own: the one at the end of the owner's text closes
    // the reply.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s", id, members);
}

// No netplay engine runs in this build: the interface's inactive answers.
void handle_netplay_status(int id, const char*)
{
    // The architecture and stall texts, both player counts, the desync tick and both hashes are
    // constants; the other members are asked from the interface.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%d,\"host\":%d,\"rollback\":%d,\"architecture\":\"%s\","
                          "\"max_players\":%d,\"players\":%d,\"tick\":%u,\"resolved_through\":%u,\"stall\":\"%s\","
                          "\"remote_lead\":%d,\"desync\":%d,\"desync_tick\":%u,\"local_hash\":%u,\"remote_hash\":%u}",
                          id, psx_netplay_active(), psx_netplay_is_host(), psx_netplay_rollback_mode(), "off", 0, 0,
                          psx_netplay_sim_tick(), psx_netplay_resolved_through(), "off", psx_netplay_remote_lead(),
                          psx_netplay_input_desync(), 0u, 0u, 0u);
}

// mark freezes the GP0 ring, the present image ring and the GPU timeline
// once (a second mark reports the first); release thaws them and keeps the
// mark's frame, count and picture path.
void handle_capture_mark(int id, const char* line)
{
    // A request that names no op is a status query and changes nothing.
    char op[16] = "status";
    json_get_str(line, "op", op, sizeof op);
    if (std::strcmp(op, "mark") == 0) {
        debug_server_capture_mark();
    } else if (std::strcmp(op, "release") == 0) {
        // The flag and the three rings are released together. A ring left out here would stay
        // frozen while the status reported the capture as released.
        g_capture_frozen = false;
        gpu_gp0_ring_set_frozen(0);
        present_image_ring_set_frozen(0);
        gpu_timeline_set_frozen(0);
    } else if (std::strcmp(op, "status") != 0) {
        // An unknown op returns before the spans are gathered, and no ring has been touched by
        // then.
        send_error(id, "op must be status|mark|release");
        return;
    }
    uint32_t gp0_first = 0, gp0_last = 0;
    gpu_gp0_ring_frame_span(&gp0_first, &gp0_last);
    // Must come before g_disp_ring is read. The present image ring's handlers below make the same
    // call ahead of their own reads.
    gl_rth_acquire("display_ring");
    uint32_t disp_lo = 0, disp_hi = 0;
    bool any = false;
    for (const DisplayRingSlot& s : g_disp_ring) {
        if (!s.valid)
            continue;
        // The slots are not assumed to be in frame order, so the span is found by comparing every
        // valid one. The first valid slot sets both ends, which lets frame 0 count as a real
        // frame. With no valid slot the span is [0,0].
        if (!any || s.frame < disp_lo)
            disp_lo = s.frame;
        if (!any || s.frame > disp_hi)
            disp_hi = s.frame;
        any = true;
    }
    char path[sizeof g_capture.wide_path * 6];
    json_escape(path, sizeof path, g_capture.wide_path);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frozen\":%d,\"mark_frame\":%llu,\"count\":%llu,\"wide_path\":\"%s\","
                          "\"wide_ok\":%d,\"display_ring\":[%u,%u],\"gp0_ring\":[%u,%u],\"frame\":%llu}",
                          id, g_capture_frozen ? 1 : 0, static_cast<unsigned long long>(g_capture.frame),
                          static_cast<unsigned long long>(g_capture.count), path, g_capture.wide_ok ? 1 : 0, disp_lo,
                          disp_hi, gp0_first, gp0_last, static_cast<unsigned long long>(s_frame_count));
}

void handle_present_image_ring_stats(int id, const char*)
{
    gl_rth_acquire("present_image_ring");
    uint32_t lo = 0, hi = 0, seq_lo = 0, seq_hi = 0;
    int count = 0;
    // The span is given by frame number and by sequence number, since the get command below
    // accepts either as its key.
    present_image_ring_span(&lo, &hi, &count);
    present_image_ring_sequence_span(&seq_lo, &seq_hi);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"oldest\":%u,\"newest\":%u,\"count\":%d,\"oldest_sequence\":%u,"
                          "\"newest_sequence\":%u,\"frozen\":%d,\"capacity\":%d,\"height\":%d}",
                          id, lo, hi, count, seq_lo, seq_hi, present_image_ring_frozen(),
                          static_cast<int>(PRESENT_IMAGE_RING_ENTRIES), static_cast<int>(PRESENT_IMAGE_ROWS));
}

void handle_present_image_ring_get(int id, const char* line)
{
    const long frame = arg_int(line, "frame", -1), sequence = arg_int(line, "sequence", -1);
    char requested[512] = "";
    json_get_str(line, "path", requested, sizeof requested);
    // An absent number reads as -1, so one of the two keys must be zero or more. When both are
    // given, the sequence decides.
    if ((frame < 0 && sequence < 0) || !requested[0]) {
        send_error(id, "need frame or sequence and path");
        return;
    }
    // A client names the file; it lands in the debug folder.
    char path[600];
    // A null result means the path was accepted; otherwise it is the reason to report. Checking
    // before the image is fetched means there is nothing to free on this way out.
    if (const char* refused = debug_output_path(requested, path, sizeof path)) {
        send_error(id, refused);
        return;
    }
    gl_rth_acquire("present_image_ring");
    uint8_t* pixels = nullptr;
    int width = 0, height = 0;
    // For a lookup by frame this is the key itself. For one by sequence the ring fills it in, so
    // the reply names a frame in both cases.
    uint32_t shown = frame < 0 ? 0u : static_cast<uint32_t>(frame);
    const int found = sequence >= 0
                          ? present_image_ring_get_sequence_rgb(static_cast<uint32_t>(sequence), &pixels, &width,
                                                                &height, &shown)
                          : present_image_ring_get_rgb(shown, &pixels, &width, &height);
    if (!found || !pixels) {
        // free accepts null, so this covers both a failed lookup and one that returned no pixels.
        std::free(pixels);
        send_error(id, "image not in presented-image ring");
        return;
    }
    FILE* f = std::fopen(path, "wb");
    const int ok = f && png_write_rgb(f, pixels, width, height);
    if (f)
        std::fclose(f);
    // The pixels belong to this handler once the lookup returns. They are released before the
    // result is tested, so the failure and success replies need no cleanup of their own.
    std::free(pixels);
    if (!ok) {
        send_error(id, "png write failed");
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"sequence\":%d,\"width\":%d,\"height\":%d}", id, shown,
                          sequence >= 0 ? static_cast<int>(sequence) : -1, width, height);
}

namespace {

// A renderer report's members in the reply, or the fallback when it wrote none.
void send_members(int id, int (*report)(char*, int), const char* fallback)
{
    // A report writes bare members, such as "active":0, without braces around them. The first byte
    // is cleared beforehand, so a report that writes nothing is recognised as empty and the
    // fallback takes its place.
    char members[4096];
    members[0] = '\0';
    if (report(members, sizeof members) < 1 || !members[0])
        std::snprintf(members, sizeof members, "%s", fallback);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, members);
}

}  // namespace

void handle_render_thread(int id, const char*) { send_members(id, gl_renderer_render_thread_json, "\"active\":0"); }

void handle_frame_gen(int id, const char*) { send_members(id, gl_renderer_frame_gen_json, "\"enabled\":0"); }

void handle_kernel_bless(int id, const char*)
{
    // The statistics arrive by position: s[0] is printed as entries, s[1] as clean, and so on to
    // s[7] as patch_skips. The order here must follow the one psx_kernel_bless_stats uses.
    uint64_t s[8] = {};
    psx_kernel_bless_stats(s);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"entries\":%llu,\"clean\":%llu,\"mismatch\":%llu,\"native_hits\":%llu,"
                          "\"verifies\":%llu,\"invalidations\":%llu,\"patch_ranges\":%llu,\"patch_skips\":%llu}",
                          id, static_cast<unsigned long long>(s[0]), static_cast<unsigned long long>(s[1]),
                          static_cast<unsigned long long>(s[2]), static_cast<unsigned long long>(s[3]),
                          static_cast<unsigned long long>(s[4]), static_cast<unsigned long long>(s[5]),
                          static_cast<unsigned long long>(s[6]), static_cast<unsigned long long>(s[7]));
}

void handle_display_aspect(int id, const char* line)
{
    // A missing term is -1 and becomes 4294967295 in the cast, far outside the 1 to 99 named in
    // the refusal. The range is left for psx_debug_display_aspect to judge.
    const long num = arg_int(line, "num", -1), den = arg_int(line, "den", -1);
    const int adaptive = arg_int(line, "adaptive", 0) != 0;
    if (!psx_debug_display_aspect(static_cast<uint32_t>(num), static_cast<uint32_t>(den), adaptive)) {
        send_error(id, "invalid display aspect (4:3 or wider, terms 1..99)");
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d,\"adaptive\":%d}", id, static_cast<int>(num),
                          static_cast<int>(den), adaptive);
}

void handle_window_size(int id, const char* line)
{
    const long w = arg_int(line, "w", -1), h = arg_int(line, "h", -1);
    const auto fits = [](long v) { return v >= 64 && v <= 16384; };
    // The window is asked to change only after both sizes have passed, so one bad size leaves it
    // as it was. A missing size is -1 and fails the range. A refusal by the window gets the same
    // error reply.
    if (!fits(w) || !fits(h) || !psx_debug_window_size(static_cast<int32_t>(w), static_cast<int32_t>(h))) {
        send_error(id, "need a window and 64<=w,h<=16384");
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"w\":%d,\"h\":%d}", id, static_cast<int>(w), static_cast<int>(h));
}

void handle_debug_key(int id, const char* line)
{
    const long key = arg_int(line, "key", -1);
    char state[256] = "";
    int ok = 0;
    char name[2] = {};
    // 0 to 9 become the characters '0' to '9', and 110 to 112 become 'b', 'c' and 'd', since 110 -
    // 12 is 98. name has a second zero byte, so it is a complete string after one character is
    // set.
    if (key >= 0 && key <= 9)
        name[0] = static_cast<char>('0' + key);
    else if (key >= 110 && key <= 112)
        name[0] = static_cast<char>(key - 12);
    // For another key number name stays empty and nothing is toggled; the reply then has ok false
    // and an empty state.
    if (name[0])
        ok = psx_debug_toggle_key(name, state, sizeof state);
    // The state text is made fit for a JSON string in place, one character for one, so it cannot
    // outgrow its buffer as escaping might. Quotes and backslashes become apostrophes and control
    // characters become blanks.
    for (char* p = state; *p; p++)
        if (*p == '"' || *p == '\\')
            *p = '\'';
        else if (static_cast<unsigned char>(*p) < 0x20)
            *p = ' ';
    debug_server_send_fmt("{\"id\":%d,\"ok\":%s,\"state\":\"%s\"}", id, ok ? "true" : "false", state);
}

void handle_scanline(int id, const char* line)
{
    const long on = arg_int(line, "on", -1), pct = arg_int(line, "pct", -1);
    float strength = 0.0f;
    const int current = psx_video_get_scanlines(&strength);
    // A strength outside 0..100 keeps the stored one (the setter ignores
    // one outside 0..1).
    psx_video_set_scanlines(on != -1 ? on != 0 : current, pct >= 0 && pct <= 100 ? float(pct) / 100.0f : -1.0f);
    // Read back after the change, so the reply shows what is in force even when an argument was
    // ignored.
    const int now = psx_video_get_scanlines(&strength);
    // Rounds instead of cutting, because a stored fraction times 100 can land just below the whole
    // number and would then be reported one too low.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"scanlines\":%d,\"strength_pct\":%d}", id, now,
                          static_cast<int>(std::lround(strength * 100.0f)));
}

}  // namespace KestravinV4::dbg
