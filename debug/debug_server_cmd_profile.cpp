// Commands of the profilers (the phase sampler, its hot tables, the guest
// cycle profile, the host sampler and the reports of other subsystems) and
// of a few runtime shortcuts that a client may switch on and off.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config/game_options.h"
#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "frontend/debug_providers.h"
#include "overlay/data_shards.h"
#include "platform/clock.h"
#include "render/gl/vk_renderer.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_idle.h"
#include "runtime/core/psx_relaxed.h"
#include "runtime/core/psx_vsync_query.h"
#include "runtime/core/psx_xprobe.h"

namespace KestravinV4::dbg {

namespace {

long clamp_long(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

// A switch argument: applied only when it is 0 or 1.
bool switch_arg(const char* line, const char* key, int* out)
{
    // The default of -1 makes an absent key fail the same test as a bad value. In both cases out
    // is left untouched, so callers may read it only after a true result.
    const long v = arg_int(line, key, -1);
    if (v != 0 && v != 1)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// {"id":..,"ok":true,<members>} where the owner writes the members.
void send_members(int id, const char* members, bool extra_line_feed = false)
{
    // The comma before the members is part of the format, so the owners write theirs without a
    // leading one and without the outer braces.
    debug_server_send_fmt(extra_line_feed ? "{\"id\":%d,\"ok\":true,%s}\n" : "{\"id\":%d,\"ok\":true,%s}", id,
                          members);
}

// An empty total gives a share of 0. Dividing zero by zero would print as nan, which is not valid
// JSON.
double share(uint64_t part, uint64_t whole) { return whole ? double(part) / double(whole) : 0.0; }

}  // namespace

void handle_data_shards(int id, const char* line)
{
    int on = 0;
    // The switch is applied before the statistics are read, so the reply already shows the new
    // state. The other switch commands keep the same order.
    if (switch_arg(line, "enable", &on))
        ds_set_enabled(on);
    char members[1024];
    // The text is made an empty string first, so it is terminated even if the owner writes nothing
    // into it.
    members[0] = '\0';
    ds_stats_json(members, sizeof members);
    send_members(id, members);
}

void handle_vsync_query_hle(int id, const char* line)
{
    // One variable serves all three switches. That works because each use is guarded by its own
    // switch_arg result, so a value left by one key is not applied to the next.
    int on = 0;
    if (switch_arg(line, "enable", &on))
        psx_vsync_query_hle_set_enabled(on);
    if (switch_arg(line, "horizon", &on))
        psx_vsync_query_hle_set_horizon_enabled(on);
    if (switch_arg(line, "extra", &on))
        psx_vsync_query_hle_set_extra_horizon_enabled(on);
    char members[512];
    members[0] = '\0';
    psx_vsync_query_hle_stats_json(members, sizeof members);
    send_members(id, members);
}

void handle_warm_cd_route(int id, const char* line)
{
    int on = 0;
    if (switch_arg(line, "enable", &on))
        cdrom_warm_route_set_enabled(on);
    char members[512];
    members[0] = '\0';
    cdrom_warm_route_stats_json(members, sizeof members);
    // This reply alone asks send_members for the extra line feed at its end.
    send_members(id, members, true);
}

void handle_vk_perf(int id, const char* line)
{
    (void)arg_int(line, "count", 60);  // the Vulkan renderer keeps no frames here
    // Static because 48 KiB is a lot for a stack. The buffer is therefore shared by all calls, and
    // two of them must not run at once.
    static char json[49152];
    // A valid empty value goes in first, so the reply stays well-formed if the owner writes
    // nothing. Here it is a list, while the reports below start from an empty object.
    std::snprintf(json, sizeof json, "[]");
    vk_perf_json(json, sizeof json);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"vk_perf\":%s}", id, json);
}

void handle_game_options(int id, const char*)
{
    char json[3072];
    std::snprintf(json, sizeof json, "{}");
    game_options_debug_json(json, sizeof json);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"go\":%s}", id, json);
}

void handle_stack_profile(int id, const char*)
{
    // Static for its size, as in the Vulkan report, with the same limit to one call at a time. The
    // two larger reports below follow the same pattern.
    static char json[24576];
    std::snprintf(json, sizeof json, "{}");
    stack_profile_json(json, sizeof json);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sp\":%s}", id, json);
}

void handle_xprobe(int id, const char*)
{
    static char json[56000];
    std::snprintf(json, sizeof json, "{}");
    dirty_ram_xprobe_json(json, sizeof json);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"xprobe\":%s}", id, json);
}

void handle_ce_profile(int id, const char*)
{
    static char json[16384];
    std::snprintf(json, sizeof json, "{}");
    ce_profile_json(json, sizeof json);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"ce\":%s}", id, json);
}

void handle_xprobe_arm(int id, const char* line)
{
    // All three arguments default to 0 and are passed on even when absent, so each request
    // replaces the whole setting. The reply repeats the parsed values and does not read them back
    // from the probe.
    const int frame_trip = static_cast<int>(arg_int(line, "frame_trip", 0));
    const int stk_kb = static_cast<int>(arg_int(line, "stk_kb", 0));
    const int warmup = static_cast<int>(arg_int(line, "warmup", 0));
    dirty_ram_xprobe_arm(frame_trip, stk_kb, static_cast<uint32_t>(warmup));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame_trip\":%d,\"stk_kb\":%d,\"warmup\":%d}", id, frame_trip,
                          stk_kb, warmup);
}

void handle_xprobe_watch(int id, const char* line)
{
    char targets[512];
    // The targets are replaced only if the key is given. Without it the command just lists what is
    // being watched.
    if (json_get_str(line, "targets", targets, sizeof targets))
        dirty_ram_xprobe_watch_set(targets);
    const int32_t count = dirty_ram_xprobe_watch_count();
    std::string list;
    // An address takes 12 characters with its quotes and 13 with its comma, so the text is 740
    // long after 57 of them and the loop still adds a 58th before it stops. The "count" member
    // keeps the full number even when the list is shorter.
    for (int32_t i = 0; i < count && list.size() < 744; i++) {
        uint32_t addr = 0;
        if (!dirty_ram_xprobe_watch_get(i, &addr))
            break;
        char one[16];
        std::snprintf(one, sizeof one, "%s\"0x%08X\"", list.empty() ? "" : ",", addr);
        list += one;
    }
    // The note is added only when nothing is watched, so that an empty dump is not read as proof
    // that the game made no such calls.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"watching\":[%s]%s}", id, static_cast<int>(count),
                          list.c_str(),
                          count ? ""
                                : ",\"note\":\"no targets watched - the xprobe watched dump will be empty regardless "
                                  "of what the game calls; pass targets=0x... to watch\"");
}

void handle_idle_skip(int id, const char* line)
{
    int on = 0;
    if (switch_arg(line, "enable", &on))
        g_idle_skip_enabled = on;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"skips\":%llu,\"cycles_skipped\":%llu,"
                          "\"last_pc\":\"0x%08X\",\"last_quantum\":%u}",
                          id, g_idle_skip_enabled, static_cast<unsigned long long>(g_idle_skip_count),
                          static_cast<unsigned long long>(g_idle_skip_cycles), g_idle_skip_last_pc,
                          g_idle_skip_last_quantum);
}

// The last window whole seconds of the sampler's 64 buckets (the running
// second is left out); a bucket counts only while it still holds that second.
void handle_phase_profile(int id, const char* line)
{
    // At most 62 of the 64 buckets are read, so each second in the window has a bucket of its own.
    // With the clock at second 100 and a window of 10, seconds 99 down to 90 come from buckets 35
    // down to 26.
    const int window = static_cast<int>(clamp_long(arg_int(line, "window", 10), 1, 62));
    const PhaseSampler& p = g_phase;
    const uint64_t now = host_clock_mono_ns() / 1'000'000'000u;
    uint32_t total = 0, interp = 0, native = 0, stat = 0, gpu = 0, exc = 0;
    // The second condition matters just after the clock's start: without it the unsigned
    // subtraction below would wrap to a huge second.
    for (int k = 1; k <= window && uint64_t(k) <= now; k++) {
        const uint64_t second = now - uint64_t(k);
        const uint32_t b = static_cast<uint32_t>(second & 63);
        // Bucket 35 serves second 35 as well as second 99. If the sampler wrote nothing during the
        // wanted second, the bucket still carries the older number and its counts must stay out.
        if (psx_relaxed_load(p.sec[b]) != second)
            continue;
        total += psx_relaxed_load(p.total[b]);
        interp += psx_relaxed_load(p.interp[b]);
        native += psx_relaxed_load(p.native[b]);
        stat += psx_relaxed_load(p.stat[b]);
        gpu += psx_relaxed_load(p.gpu[b]);
        exc += psx_relaxed_load(p.exc[b]);
    }
    // The exc samples are left out of this sum and get a share of their own. The interp, native,
    // static, gpu and other shares make up the whole between them, and the exc share comes on top.
    const uint32_t busy = interp + gpu + stat + native;
    // The counters are loaded one by one while they may be changing, so busy can come out above
    // total. With 100 and 101 the plain subtraction would wrap to 4294967295; here it gives 0.
    const uint32_t other = total > busy ? total - busy : 0;
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"window_s\":%d,\"samples\":%u,\"interp_samples\":%u,\"interp_share\":%.4f,"
        "\"native_samples\":%u,\"native_share\":%.4f,\"static_samples\":%u,\"static_share\":%.4f,"
        "\"gpu_samples\":%u,\"gpu_share\":%.4f,\"other_samples\":%u,\"other_share\":%.4f,\"exc_samples\":%u,"
        "\"exc_share\":%.4f,\"samples_total\":%llu,\"interp_total\":%llu}",
        id, window, total, interp, share(interp, total), native, share(native, total), stat, share(stat, total), gpu,
        share(gpu, total), other, share(other, total), exc, share(exc, total),
        static_cast<unsigned long long>(psx_relaxed_load(p.samples_all)),
        static_cast<unsigned long long>(psx_relaxed_load(p.interp_all)));
}

void handle_phase_hot(int id, const char* line)
{
    const size_t top = size_t(clamp_long(arg_int(line, "top", 20), 1, 64));
    char set[16] = "";
    json_get_str(line, "set", set, sizeof set);
    // Only the first letter counts: anything that starts with "s" selects the static table, and
    // any other text or none selects the native one.
    const bool stat = set[0] == 's';
    const PhaseSampler& p = g_phase;
    const HotTable& t = stat ? p.static_hot : p.native_hot;
    const uint64_t all = psx_relaxed_load(stat ? p.static_total : p.native_total);
    // Largest first; an equal count keeps the slot met first ahead.
    std::vector<HotSlot> best;
    // Room for one more than asked for, since a new entry is inserted before the smallest is
    // dropped.
    best.reserve(top + 1);
    for (uint32_t i = 0; i < k_hot_slots; i++) {
        // The slot is copied once, so the tests and the sort work on values that cannot change
        // under them.
        const HotSlot s{psx_relaxed_load(t.slots[i].addr), psx_relaxed_load(t.slots[i].count)};
        if (s.addr == 0 || s.count == 0)
            continue;
        // Once the list is full, a count that is not above the smallest cannot enter. This also
        // keeps a later slot from pushing out an earlier one with an equal count.
        if (best.size() == top && s.count <= best.back().count)
            continue;
        // With the order reversed, upper_bound finds the place after all entries of the same
        // count. In 9, 5, 5 a new 7 goes second and a new 5 goes last.
        auto at = std::upper_bound(best.begin(), best.end(), s,
                                   [](const HotSlot& a, const HotSlot& b) { return a.count > b.count; });
        best.insert(at, s);
        if (best.size() > top)
            best.pop_back();
    }
    char text[4096];
    int n = std::snprintf(text, sizeof text,
                          "{\"id\":%d,\"ok\":true,\"set\":\"%s\",\"phase_samples_total\":%llu,\"hash_drops\":%llu,"
                          "\"top\":[",
                          id, stat ? "static" : "native", static_cast<unsigned long long>(all),
                          static_cast<unsigned long long>(psx_relaxed_load(t.drops)));
    // The widest entry takes 68 characters, so one that begins at 3999 ends at 4067 and the
    // closing brackets still fit in 4096. Past that mark the list ends early but stays valid JSON.
    for (size_t i = 0; i < best.size() && n < 4000; i++)
        n += std::snprintf(text + n, sizeof text - size_t(n), "%s{\"addr\":\"0x%08X\",\"samples\":%llu,\"share\":%.4f}",
                           i ? "," : "", best[i].addr, static_cast<unsigned long long>(best[i].count),
                           share(best[i].count, all));
    n += std::snprintf(text + n, sizeof text - size_t(n), "]}");
    reply_append(text, size_t(n));
}

// Nothing records into the starvation ring in this build.
void handle_starv_ring(int id, const char* line)
{
    (void)clamp_long(arg_int(line, "count", 128), 1, 2048);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"returned\":%d,\"entries\":[]}", id, 0ull, 0);
}

// The host sampler is not supported here, so its report stays empty: the
// arguments are read for their limits only.
void handle_host_profile(int id, const char* line)
{
    (void)clamp_long(arg_int(line, "top", 60), 1, 400);
    // The support flag, sequence and image base are asked from the sampler, while the sample
    // counts and the list are constants.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"supported\":%d,\"seq\":%llu,\"image_base\":\"0x%llX\","
                          "\"samples\":%llu,\"unbinned\":%llu,\"top\":[]}",
                          id, host_sampler_supported(), static_cast<unsigned long long>(host_sampler_seq()),
                          static_cast<unsigned long long>(host_sampler_image_base()), 0ull, 0ull);
}

void handle_gcp_ring(int id, const char* line)
{
    long frame_lo = arg_int(line, "frame_lo", 0), frame_hi = arg_int(line, "frame_hi", -1);
    // A negative start means from the first frame, and a negative end means no upper limit, which
    // becomes the largest 32-bit frame number.
    if (frame_lo < 0)
        frame_lo = 0;
    if (frame_hi < 0)
        frame_hi = -1;
    const uint32_t lo = static_cast<uint32_t>(frame_lo);
    const uint32_t hi = frame_hi < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(frame_hi);
    char path[512] = "", key[16] = "";
    json_get_str(line, "path", path, sizeof path);
    json_get_str(line, "key", key, sizeof key);
    const size_t top = size_t(clamp_long(arg_int(line, "top", 32), 1, 256));

    const uint64_t total = guest_cycle_profile_total();
    const uint64_t oldest = guest_cycle_profile_oldest();
    GcpSample first{}, last{};
    // The profile holds the samples from oldest up to, but not including, total. If the two are
    // equal there is none, and the zeroed records give 0 for the frames and cycles in the head.
    if (total > oldest) {
        guest_cycle_profile_get(oldest, &first);
        guest_cycle_profile_get(total - 1, &last);
    }
    // The head has no braces of its own because it starts each of the three successful replies:
    // the CSV export, the bare summary and the table by key. A path takes precedence over a key.
    char head[512];
    std::snprintf(head, sizeof head,
                  "\"id\":%d,\"ok\":true,\"period\":%u,\"total\":%llu,\"capacity\":%u,\"oldest_frame\":%u,"
                  "\"newest_frame\":%u,\"oldest_cycle\":%llu,\"newest_cycle\":%llu",
                  id, guest_cycle_profile_period(), static_cast<unsigned long long>(total),
                  guest_cycle_profile_capacity(), first.frame, last.frame,
                  static_cast<unsigned long long>(first.cycle), static_cast<unsigned long long>(last.cycle));
    if (path[0]) {
        // A client names the file; it lands in the debug folder.
        char where[600];
        // A null result means that the name was accepted and where holds the full path. Otherwise
        // it is the reason, which goes to the client unchanged.
        const char* refused = debug_output_path(path, where, sizeof where);
        uint64_t rows = 0, weight = 0;
        if (refused) {
            send_error(id, refused);
            return;
        }
        if (!guest_cycle_profile_write_csv(where, lo, hi, &rows, &weight)) {
            send_error(id, "cannot open path");
            return;
        }
        debug_server_send_fmt("{%s,\"rows\":%llu,\"weight\":%llu}", head, static_cast<unsigned long long>(rows),
                              static_cast<unsigned long long>(weight));
        return;
    }
    if (!key[0]) {
        debug_server_send_fmt("{%s}", head);
        return;
    }
    // The size must stay a power of two, as the masks below use k_slots - 1 to wrap an index.
    constexpr uint32_t k_slots = 16384;
    struct Slot {
        uint32_t value;
        bool used;
        uint64_t weight;
    };
    // The empty parentheses zero the table, so each slot starts as unused. At 16 bytes a slot it
    // takes 256 KiB, and the nothrow form turns a failed allocation into an error reply and not an
    // exception.
    std::unique_ptr<Slot[]> table(new (std::nothrow) Slot[k_slots]());
    if (!table) {
        send_error(id, "oom");
        return;
    }
    uint64_t rows = 0, weight = 0, drops = 0;
    for (uint64_t seq = oldest; seq < total; seq++) {
        GcpSample s;
        // A sample that can no longer be fetched is skipped like one outside the frame range, and
        // neither counts as a row.
        if (!guest_cycle_profile_get(seq, &s) || s.frame < lo || s.frame > hi)
            continue;
        // Rows and weight are counted before the table is tried, so they include samples that find
        // no slot. The shares below are parts of this full weight.
        rows++;
        weight += s.weight;
        // The first letter of the key picks the column: r for ra, n for native, b for block, d for
        // disp. Any other key groups by fn, even though the reply repeats the key as it was given.
        const uint32_t v = key[0] == 'r' ? s.ra : key[0] == 'n' ? s.native : key[0] == 'b' ? s.block
                                                                : key[0] == 'd' ? s.disp : s.fn;
        // MIPS instructions lie four bytes apart, so dividing by 4 drops bits that carry nothing.
        // The multiplier is odd, so 16384 consecutive instructions start at 16384 different slots:
        // 0x80010000 starts at 0 and 0x80010004 at 14769. Overflow does no harm, as only the low
        // 14 bits are kept.
        const uint32_t start = ((v / 4) * 14769u) & (k_slots - 1);
        bool placed = false;
        // Collisions move on to the next slot, wrapping at the end, for at most 64 tries. Slots
        // are never freed, so an unused one proves that the value is not in the table yet.
        for (uint32_t i = 0; i < 64 && !placed; i++) {
            Slot& slot = table[(start + i) & (k_slots - 1)];
            if (!slot.used) {
                // A claimed slot starts with no weight and then passes the comparison below, so
                // new and known values are added by the same line.
                slot = {v, true, 0};
            }
            if (slot.value == v) {
                slot.weight += s.weight;
                placed = true;
            }
        }
        // The reported drops are the weight that found no slot, not a number of samples.
        if (!placed)
            drops += s.weight;
    }
    // These are pointers into the table, which therefore has to live until the reply text is
    // built.
    std::vector<const Slot*> best;
    for (uint32_t i = 0; i < k_slots; i++)
        if (table[i].used)
            best.push_back(&table[i]);
    // The stable sort keeps equal weights in slot order, so the same samples give the same list
    // each time.
    std::stable_sort(best.begin(), best.end(), [](const Slot* a, const Slot* b) { return a->weight > b->weight; });
    if (best.size() > top)
        best.resize(top);
    std::string text = "{";
    text += head;
    // The key can hold 15 characters and its terminator, and six bytes for each leaves room for
    // the longest escape. It needs escaping because the client's own text goes back into the
    // reply.
    char one[256], key_text[16 * 6];
    json_escape(key_text, sizeof key_text, key);
    std::snprintf(one, sizeof one, ",\"key\":\"%s\",\"rows\":%llu,\"weight\":%llu,\"drops\":%llu,\"top\":[", key_text,
                  static_cast<unsigned long long>(rows), static_cast<unsigned long long>(weight),
                  static_cast<unsigned long long>(drops));
    text += one;
    for (size_t i = 0; i < best.size(); i++) {
        // The share is taken of all the weight counted, so the listed shares add up to less than 1
        // when entries were cut by top or samples were dropped.
        std::snprintf(one, sizeof one, "%s{\"addr\":\"0x%08X\",\"weight\":%llu,\"share\":%.4f}", i ? "," : "",
                      best[i]->value, static_cast<unsigned long long>(best[i]->weight), share(best[i]->weight, weight));
        text += one;
    }
    text += "]}";
    // The text grows in a string and is sent by its length, so even 256 entries need no fixed
    // reply buffer here.
    reply_append(text.data(), text.size());
}

}  // namespace KestravinV4::dbg
