// The cycle watch, the PC probe table and the recorded capture freeze
// frame. The cycle watch's hits are recorded at dirty-RAM dispatches
// (debug_hooks.cpp); nothing counts probe hits, so a probe reports its
// armed PCs with zero counters.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"

namespace KestravinV4::dbg {

namespace {

// Clears the top three address bits, which on this MIPS machine only select the cached or uncached
// view of the same memory. 0x80010000 and 0xA0010000 both become 0x00010000, so a watch matches
// whichever view the code runs from.
constexpr uint32_t k_phys_mask = 0x1FFFFFFFu;
// Zero means that no freeze frame is set, so frame 0 itself cannot be one.
uint32_t g_capture_freeze_frame = 0;

long clamp(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

// A clear, in the same steps for the command and for a re-arm.
void cyc_watch_reset(CycleWatch& w)
{
    // The limit and the last_phys and last_cycle markers are not reset here. An arm sets them
    // itself, and a dump after a clear still shows the max_hits of the watch before.
    w.armed = false;
    w.hits = 0;
    w.anchor = w.anchor_phys = 0;
    w.end = w.end_phys = 0;
    w.has_end = false;
    w.in_region = false;
    w.region_start = 0;
    std::memset(w.ring, 0, sizeof w.ring);
}

}  // namespace

void handle_cyc_watch(int id, const char* line)
{
    uint32_t pc = 0, end = 0;
    // The address is checked before anything is reset, so a request without a usable pc leaves a
    // running watch as it was.
    if (!arg_addr(line, "pc", &pc)) {
        send_error(id, "cyc_watch requires pc");
        return;
    }
    // The end is optional, so the result is not tested, and an end of 0 stands for none.
    arg_addr(line, "end", &end);
    CycleWatch& w = g_cyc_watch;
    cyc_watch_reset(w);
    w.anchor = pc;
    w.anchor_phys = pc & k_phys_mask;
    w.end = end;
    w.end_phys = end & k_phys_mask;
    // The test is on the masked address: an end of 0x80000000 masks to 0 and so also counts as no
    // region.
    w.has_end = w.end_phys != 0;
    // The limit is held between 1 and the number of ring entries, so the hits asked for can all be
    // kept.
    w.limit = static_cast<uint32_t>(clamp(arg_int(line, "n", 16), 1, k_cyc_watch_ring));
    // A masked address is at most 0x1FFFFFFF, so all ones cannot equal a real one, and the first
    // dispatch is not taken for a repeat of an earlier one.
    w.last_phys = ~0u;
    w.last_cycle = ~0ull;
    // Armed last, when the anchor, the end and the limit are all in place.
    w.armed = true;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                          "\"end_phys\":\"0x%08X\",\"region\":%d,\"max_hits\":%u}",
                          id, w.anchor, w.anchor_phys, w.end, w.end_phys, w.has_end ? 1 : 0, w.limit);
}

void handle_cyc_watch_dump(int id, const char*)
{
    // A dump only reads: the watch stays armed and its hits stay in the ring, so it can be polled.
    // The "region" value is worked out from end_phys and agrees with has_end after both an arm and
    // a clear.
    const CycleWatch& w = g_cyc_watch;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                          "\"end_phys\":\"0x%08X\",\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,\"entries\":[",
                          id, w.anchor, w.anchor_phys, w.end, w.end_phys, w.end_phys ? 1 : 0, w.armed ? 1 : 0, w.limit,
                          w.hits);
    // The hit counter may exceed the ring, so the loop is bounded by the smaller of the two.
    // Entries are printed in slot order, each with its own hit_index.
    const uint32_t n = w.hits < k_cyc_watch_ring ? w.hits : k_cyc_watch_ring;
    for (uint32_t i = 0; i < n; i++)
        debug_server_send_fmt("%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%llu}", i ? "," : "", w.ring[i].index,
                              w.ring[i].phys, static_cast<unsigned long long>(w.ring[i].cycles));
    debug_server_send_line("]}");
}

void handle_cyc_watch_clear(int id, const char*)
{
    cyc_watch_reset(g_cyc_watch);
    send_ok(id);
}

void handle_pc_probe_arm(int id, const char* line)
{
    PcProbe& p = g_pc_probe;
    // The old list is cleared before the new arguments are read, unlike in the cycle watch: a
    // request that names no PCs leaves the probe empty and disarmed.
    p.armed = false;
    p.count = 0;
    std::memset(p.pcs, 0, sizeof p.pcs);
    p.sample_limit = static_cast<int>(clamp(arg_int(line, "n", 32), 1, 64));
    long preset = 0;
    // The buffer is used twice, first for the short preset number and then in full for the PC
    // list, so the preset has to be parsed before the list is read.
    char text[512];
    if (json_get_str(line, "qv_intro", text, 64)) {
        char* end = nullptr;
        // Base 0 accepts decimal, hex and octal, so "0x3" is 3. Text without a leading number
        // leaves end at the start and the preset at 0.
        const long v = std::strtol(text, &end, 0);
        if (end != text)
            preset = v;
    }
    switch (preset) {
    case 0: break;
    case 2: pc_probe_arm_qv_intro_ot_defaults(); break;
    case 3: pc_probe_arm_qv_intro_wood_defaults(); break;
    case 4: pc_probe_arm_qv_intro_depth_defaults(); break;
    case 5: pc_probe_arm_qv_intro_wood_dl_defaults(); break;
    // Any other nonzero number lands here, so 1 is the documented choice but 7 or -1 arms the same
    // list.
    default: pc_probe_arm_qv_intro_defaults(); break;
    }
    // The list is read after the preset has been armed, so one request may give both.
    if (json_get_str(line, "pcs", text, sizeof text))
        pc_probe_parse_list(text);
    if (p.count == 0) {
        send_error(id, "pc_probe_arm needs pcs=... and/or qv_intro=1..5");
        return;
    }
    p.armed = true;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":1,\"n_pcs\":%d,\"sample_max\":%d,\"qv_intro\":%ld}", id,
                          p.count, p.sample_limit, preset);
}

void handle_pc_probe_dump(int id, const char*)
{
    const PcProbe& p = g_pc_probe;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%d,\"samples_n\":0,"
                          "\"slots\":[",
                          id, p.armed ? 1 : 0, p.count, p.sample_limit);
    // The loop is bounded by count, so unused entries of the table are not shown.
    for (int i = 0; i < p.count; i++)
        debug_server_send_fmt("%s{\"pc\":\"0x%08X\",\"count\":0,\"t0_zero\":0,\"t0_nonzero\":0,"
                              "\"last_t0\":\"0x00000000\",\"last_fp\":\"0x00000000\",\"last_v0\":\"0x00000000\","
                              "\"last_mode\":\"0x00000000\",\"last_depth\":\"0x00000000\","
                              "\"last_ot_base\":\"0x00000000\",\"last_ot_index\":\"0x00000000\",\"last_frame\":0}",
                              i ? "," : "", p.pcs[i]);
    // The slots array ends and an empty samples array opens in one line, and the next line closes
    // it together with the reply.
    debug_server_send_line("],\"samples\":[");
    debug_server_send_line("]}");
}

void handle_pc_probe_clear(int id, const char*)
{
    PcProbe& p = g_pc_probe;
    // The sample limit keeps its last value, which a later dump still reports.
    p.armed = false;
    p.count = 0;
    std::memset(p.pcs, 0, sizeof p.pcs);
    send_ok(id);
}

void handle_capture_freeze(int id, const char* line)
{
    // Without a frame, or with a negative one, the command only reports the current setting. A
    // frame of 0 lifts the freeze.
    const long frame = arg_int(line, "frame", -1);
    if (frame >= 0)
        g_capture_freeze_frame = static_cast<uint32_t>(frame);
    const uint32_t cur = static_cast<uint32_t>(s_frame_count);
    // Frozen means that the set frame has been reached: with 500 set, frame 499 answers 0 and
    // frame 500 answers 1.
    const bool frozen = g_capture_freeze_frame != 0 && g_capture_freeze_frame <= cur;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_frame\":%u,\"cur_frame\":%u,\"frozen\":%d}", id,
                          g_capture_freeze_frame, cur, frozen ? 1 : 0);
}

}  // namespace KestravinV4::dbg
