// The boundary probe with its rings and trip, the call/return watch and the
// per-frame site counters, with their JSON for the debug server.
#include "runtime/core/psx_xprobe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "debug/debug_hooks.h"
#include "platform/stack.h"
#include "runtime/core/diag_json.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_traps.h"

extern "C" {
extern uint64_t s_frame_count;

// Thresholds of zero or less are off, and a frame below the warmup never trips.
int32_t g_xprobe_frame_trip = 0, g_xprobe_stk_kb = 0;
uint32_t g_xprobe_warmup = 0;
// Both probe rings work alike: the sequence number counts every entry written since the last
// reset, the entry goes to sequence modulo ring size, and readers take the smaller of the two as
// the number held.
XprobeDetail g_xdet[XPROBE_DETAIL_RING];
uint64_t g_xdet_seq = 0;
XprobeSummary g_xsum[XPROBE_SUMMARY_RING];
uint64_t g_xsum_seq = 0;
// A half-open range of call addresses; equal bounds leave the call/return watch off.
uint32_t g_callret_lo = 0, g_callret_hi = 0;
uint64_t g_callret_seq = 0;
CallRetEntry g_callret_ring[CALLRET_RING];
// Frame 0xFFFFFFFF means no frame has been counted yet, so the first step has nothing to close.
SiteCounter g_site_interp = {{}, 0, 0, 0xFFFFFFFFu, 0}, g_site_dd954 = {{}, 0, 0, 0xFFFFFFFFu, 0},
            g_site_dd264 = {{}, 0, 0, 0xFFFFFFFFu, 0};
}

namespace {

// Drops the top three address bits, so the cached and uncached views of one word compare equal:
// 0x8001A954 and 0xA001A954 both become 0x0001A954.
constexpr uint32_t k_phys = 0x1FFFFFFFu;
constexpr uint32_t k_site_954 = 0x8001A954u;
constexpr uint32_t k_none = 0xFFFFFFFFu;

uint8_t s_xprobe_tripped = 0;
uint32_t s_xprobe_watch[XPROBE_WATCH_MAX];
int32_t s_xprobe_watch_n = 0;
// Set once the environment has been consulted or a list was given by call, so the variable cannot
// replace an explicit list later.
uint8_t s_xprobe_watch_env_done = 0;
uint8_t s_xprobe_env_done = 0;

// The frame being counted.
uint32_t s_xf_frame = k_none;
uint32_t s_xf_crossings = 0, s_xf_a954 = 0, s_xf_depth_max = 0, s_xf_stk_max_kb = 0;
uint64_t s_xf_cyc_start = 0;
uint64_t s_xf_first_seq = 0;   // the detail entry that opened the frame
// Latched at the first watched call with a depth of at least 1, and kept across frames until the
// reset.
uint32_t s_xf_first_depth_frame = k_none;
uint64_t s_xf_first_depth_cycle = 0;

const char* const k_ops[] = {"JAL", "JALR", "JR", "J", "DD", "BR", "RES"};

// Stores the running totals without closing the frame; the caller decides whether a new one
// starts. The cycles run from the frame's first watched call to this push, which may happen in a
// later frame.
void push_summary()
{
    g_xsum[g_xsum_seq % XPROBE_SUMMARY_RING] = {s_xf_frame, s_xf_crossings, s_xf_a954, s_xf_depth_max,
                                               s_xf_stk_max_kb, psx_get_cycle_count() - s_xf_cyc_start};
    g_xsum_seq++;
}

void read_env_int(const char* name, int32_t* out)
{
    // An unset or empty variable leaves the current value alone, while text that is not a number
    // reads as 0.
    const char* v = std::getenv(name);
    if (v && *v)
        *out = std::atoi(v);
}

// Parses one number with the usual prefixes; false at anything else.
bool parse_number(const char*& p, uint32_t* out)
{
    // Base 0 takes 0x as hex and a leading 0 as octal. The number must end at a separator or the
    // end of the text, so 12ab is refused whole, and p moves only on success.
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, 0);
    if (end == p || errno != 0 || (*end && !std::strchr(" \t,;", *end)))
        return false;
    *out = static_cast<uint32_t>(v);
    p = end;
    return true;
}

void detail_json(DiagJson& j, const XprobeDetail& e, bool watched)
{
    // The table has seven names. The watched list may use them all, the plain detail list only the
    // first six, and an op outside the limit prints as a question mark.
    const char* op = e.op < (watched ? 7 : 6) ? k_ops[e.op] : "?";
    j.put("{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\",\"ds\":\"0x%08X\","
          "\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u",
          e.frame, static_cast<unsigned long long>(e.cycle), op, e.site, e.source, e.target, e.data, e.sp, e.r31,
          e.depth, e.stk_kb);
    if (!watched)
        j.put(",\"ist\":\"0x%X\",\"imk\":\"0x%X\"", e.istat, e.imask);
    j.put("}");
}

// Saturates rather than wraps, so a huge value cannot turn into a small one.
uint32_t clip32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

}  // namespace

extern "C" {

// ---- the probe -------------------------------------------------------------------------------

void dirty_ram_xprobe_arm(int32_t frame_trip, int32_t stk_kb, uint32_t warmup)
{
    // Arming alone records nothing: calls count only once their target is on the watch list. The
    // first watched call then reads the environment, whose values replace these where set; arming
    // after that call overrides them.
    g_xprobe_frame_trip = frame_trip;
    g_xprobe_stk_kb = stk_kb;
    g_xprobe_warmup = warmup;
    s_xprobe_tripped = 0;
}

void dirty_ram_xprobe_watch_set(const char* text)
{
    // Replaces the whole list; null or empty text clears it. Parsing stops at the first bad item
    // and keeps those before it: "0x8001A954, 0x80046264; x" leaves 0x0001A954 and 0x00046264.
    s_xprobe_watch_env_done = 1;
    s_xprobe_watch_n = 0;
    const char* p = text ? text : "";
    while (s_xprobe_watch_n < XPROBE_WATCH_MAX) {
        while (*p && std::strchr(" \t,;", *p))
            p++;
        uint32_t v;
        if (!*p || !parse_number(p, &v))
            break;
        s_xprobe_watch[s_xprobe_watch_n++] = v & k_phys;
    }
}

int dirty_ram_xprobe_watch_get(int32_t i, uint32_t* out)
{
    // The address comes back in its masked form, not as it was typed.
    if (i < 0 || i >= s_xprobe_watch_n)
        return 0;
    if (out)
        *out = s_xprobe_watch[i];
    return 1;
}

int32_t dirty_ram_xprobe_watch_count(void) { return s_xprobe_watch_n; }

int g_xprobe_watch(uint32_t addr)
{
    if (!s_xprobe_watch_env_done) {
        // Marked done before the read, so a missing variable is not looked up again on every call.
        s_xprobe_watch_env_done = 1;
        if (const char* v = std::getenv("PSX_XPROBE_WATCH"))
            dirty_ram_xprobe_watch_set(v);
    }
    const uint32_t p = addr & k_phys;
    for (int32_t i = 0; i < s_xprobe_watch_n; i++)
        if (s_xprobe_watch[i] == p)
            return 1;
    return 0;
}

void dirty_ram_xprobe_call_note(CPUState* ctx, uint32_t target, uint32_t source, uint32_t site)
{
    // This runs before any bookkeeping, so unwatched calls cost one list scan and change no
    // totals.
    if (!g_xprobe_watch(target))
        return;
    const uint32_t frame = static_cast<uint32_t>(s_frame_count);
    if (frame != s_xf_frame) {
        // A frame is closed only when a watched call arrives in a later one, so frames without
        // watched calls get no summary.
        if (s_xf_frame != k_none)
            push_summary();
        s_xf_frame = frame;
        // The call that opens the frame is its first crossing.
        s_xf_crossings = 1;
        s_xf_a954 = s_xf_depth_max = s_xf_stk_max_kb = 0;
        s_xf_cyc_start = psx_get_cycle_count();
        // The index of the entry written further down, from which the JSON finds the start of this
        // frame.
        s_xf_first_seq = g_xdet_seq;
        // Nesting left over from earlier frames is dropped, so depth is measured within the frame
        // and its opening call records 0.
        g_mixed_depth = 0;
    } else {
        s_xf_crossings++;
    }
    if (target == k_site_954)
        s_xf_a954++;
    // The shared depth is signed; a negative value counts as 0.
    const uint32_t depth = g_mixed_depth > 0 ? static_cast<uint32_t>(g_mixed_depth) : 0;
    if (depth > s_xf_depth_max)
        s_xf_depth_max = depth;
    if (depth >= 1 && s_xf_first_depth_frame == k_none) {
        s_xf_first_depth_frame = frame;
        s_xf_first_depth_cycle = psx_get_cycle_count();
    }
    const uint32_t stk_kb = clip32(KestravinV4::host_stack_in_use() / 1024u);
    if (stk_kb > s_xf_stk_max_kb)
        s_xf_stk_max_kb = stk_kb;

    // The entry is stored before the trip test, so the call that trips is in the ring.
    XprobeDetail& e = g_xdet[g_xdet_seq % XPROBE_DETAIL_RING];
    g_xdet_seq++;
    // The data word is register 2 (v0) for a non-zero site and register 4 (a0) for site 0. Sites
    // are stored with 20 added, so site 3 shows as 23, and the depth saturates at 0xFFFF to fit 16
    // bits.
    e = {frame, psx_get_cycle_count(), source, target, ctx->gpr[site != 0 ? 2 : 4], ctx->gpr[29], ctx->gpr[31],
         stk_kb, i_stat, i_mask, static_cast<uint16_t>(depth > 0xFFFFu ? 0xFFFFu : depth), 6,
         static_cast<uint8_t>(site + 20)};

    // Read once, at the first watched call after start or reset, and before the test below so that
    // this call already obeys the values.
    if (!s_xprobe_env_done) {
        s_xprobe_env_done = 1;
        read_env_int("PSX_XPROBE_FRAME_TRIP", &g_xprobe_frame_trip);
        read_env_int("PSX_XPROBE_STK_KB", &g_xprobe_stk_kb);
        int32_t w = static_cast<int32_t>(g_xprobe_warmup);
        read_env_int("PSX_XPROBE_WARMUP", &w);
        g_xprobe_warmup = static_cast<uint32_t>(w);
    }
    if (s_xprobe_tripped || frame < g_xprobe_warmup)
        return;
    // Both limits must be exceeded, not just reached: a frame trip of 3 fires on the fourth
    // watched call of a frame.
    if ((g_xprobe_frame_trip >= 1 && s_xf_crossings > static_cast<uint32_t>(g_xprobe_frame_trip)) ||
        (g_xprobe_stk_kb >= 1 && stk_kb > static_cast<uint32_t>(g_xprobe_stk_kb))) {
        // Set first because trap_crash does not return.
        s_xprobe_tripped = 1;
        trap_crash("xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed "
                   "threshold \xE2\x80\x94 see xprobe rings)");
    }
}

int dirty_ram_xprobe_tripped(void) { return s_xprobe_tripped; }

int32_t dirty_ram_xprobe_json(char* buf, int32_t size)
{
    // The open frame is pushed as it stands so that the summary includes it. It stays open, so it
    // can appear again with larger totals after another request or when it closes.
    if (s_xf_frame != k_none)
        push_summary();
    DiagJson j(buf, size);
    j.put("{\n    \"tripped\":%d,\"trip_frame\":%u,\"mixed_depth_now\":%d,\n    \"first_depth_frame\":%u,"
          "\"first_depth_cycle\":%llu,\n    \"frame_trip\":%d,\"stk_kb_trip\":%d,\"warmup\":%d,\n",
          s_xprobe_tripped, s_xf_frame, g_mixed_depth, s_xf_first_depth_frame,
          static_cast<unsigned long long>(s_xf_first_depth_cycle), g_xprobe_frame_trip, g_xprobe_stk_kb,
          static_cast<int>(g_xprobe_warmup));
    const uint64_t held = g_xdet_seq < XPROBE_DETAIL_RING ? g_xdet_seq : XPROBE_DETAIL_RING;
    j.put("    \"watched\":[");
    bool first = true;
    // Runs from oldest to newest and stops while there is still room for the closing parts.
    for (uint64_t s = g_xdet_seq - held; s < g_xdet_seq && j.left() > 240; s++) {
        const XprobeDetail& e = g_xdet[s % XPROBE_DETAIL_RING];
        // Entries with op 6, the kind recorded above, pass even if the watch list has changed
        // since.
        if (e.op != 6 && !g_xprobe_watch(e.target))
            continue;
        j.put(first ? "" : ",");
        first = false;
        detail_json(j, e, true);
    }
    j.put("],\n    \"summary\":[");
    const uint64_t sums = g_xsum_seq < XPROBE_SUMMARY_RING ? g_xsum_seq : XPROBE_SUMMARY_RING;
    for (uint64_t s = g_xsum_seq - sums; s < g_xsum_seq && j.left() > 160; s++) {
        const XprobeSummary& m = g_xsum[s % XPROBE_SUMMARY_RING];
        j.put("%s{\"f\":%u,\"cr\":%u,\"a954\":%u,\"dmax\":%d,\"stk\":%u,\"cyc\":%llu}", s == g_xsum_seq - sums ? "" : ",",
              m.frame, m.crossings, m.a954, static_cast<int>(m.depth_max), m.stk_max_kb,
              static_cast<unsigned long long>(m.cycles));
    }
    j.put("],\n    \"detail\":[");
    // Starts 24 entries before the current frame opened, to show what led up to it: an opening
    // entry of 100 starts the list at 76. Without a frame it takes the last 24.
    uint64_t from = s_xf_frame != k_none ? (s_xf_first_seq >= 24 ? s_xf_first_seq - 24 : 0)
                                         : (g_xdet_seq >= 24 ? g_xdet_seq - 24 : 0);
    // Older entries have been overwritten, so the start moves up to the oldest one held.
    if (from < g_xdet_seq - held)
        from = g_xdet_seq - held;
    for (uint64_t s = from; s < g_xdet_seq; s++) {
        j.put(s == from ? "" : ",");
        detail_json(j, g_xdet[s % XPROBE_DETAIL_RING], false);
    }
    j.put("]\n  }");
    return j.len;
}

// ---- the call/return watch --------------------------------------------------------------------------

int callret_armed(void) { return g_callret_lo < g_callret_hi; }

int32_t callret_begin(CPUState* ctx, uint32_t pc, uint32_t target)
{
    // The caller hands the result to callret_end, which ignores the -1 given here for calls
    // outside the range.
    if (!callret_armed() || pc < g_callret_lo || pc >= g_callret_hi)
        return -1;
    const int32_t slot = static_cast<int32_t>(g_callret_seq % CALLRET_RING);
    g_callret_seq++;
    uint64_t freeze[6];
    psx_get_freeze_diag(freeze);
    CallRetEntry& e = g_callret_ring[slot];
    // Cleared so that a call that has not returned shows zeros, not the results of the slot's
    // previous user.
    e = {};
    e.cycle = psx_get_cycle_count();
    e.frame = static_cast<uint32_t>(s_frame_count);
    e.call_pc = pc;
    e.target = target;
    e.sp = ctx->gpr[29];
    e.r31 = ctx->gpr[31];
    e.s0 = ctx->gpr[16];
    e.s3 = ctx->gpr[19];
    // These three hold the counters' starting values until callret_end turns them into
    // differences.
    e.static_hits = static_cast<uint32_t>(g_dispatch_static_hits);
    e.interp_blocks = static_cast<uint32_t>(g_dirty_ram_blocks_run);
    e.exception_entries = static_cast<uint32_t>(freeze[4]);
    return slot;
}

void callret_end(int32_t slot, CPUState* ctx, int32_t code)
{
    if (slot < 0 || slot >= static_cast<int32_t>(CALLRET_RING))
        return;
    CallRetEntry& e = g_callret_ring[slot];
    uint64_t freeze[6];
    psx_get_freeze_diag(freeze);
    e.code = static_cast<uint32_t>(code);
    e.pc_after = ctx->pc;
    // sp, s0 and s3 are registers a callee must preserve under the MIPS convention, so comparing
    // them with the values from the start shows a call that came back unbalanced.
    e.r31_after = ctx->gpr[31];
    e.sp_after = ctx->gpr[29];
    e.s0_after = ctx->gpr[16];
    e.s3_after = ctx->gpr[19];
    e.r2_after = ctx->gpr[2];
    e.bail = static_cast<uint32_t>(g_psx_call_bail);
    e.rfe_pending = static_cast<uint32_t>(g_rfe_escape_pending);
    e.escape_reason = static_cast<uint32_t>(g_exc_escape_reason);
    e.in_exception = static_cast<uint32_t>(psx_get_in_exception());
    // Unsigned 32-bit subtraction stays right when a counter wraps; 1000 at the start and 1003 now
    // give 3.
    e.static_hits = static_cast<uint32_t>(g_dispatch_static_hits) - e.static_hits;
    e.interp_blocks = static_cast<uint32_t>(g_dirty_ram_blocks_run) - e.interp_blocks;
    e.exception_entries = static_cast<uint32_t>(freeze[4]) - e.exception_entries;
    e.last_func = g_debug_current_func_addr;
}

// ---- the site counters --------------------------------------------------------------------------------

void site_step(SiteCounter* c)
{
    const uint32_t frame = static_cast<uint32_t>(s_frame_count);
    if (frame == c->frame) {
        c->count++;
        return;
    }
    // The previous frame is filed on the first hit in a new one. Five hits in frame 10 and then
    // one in frame 12 file frame 10 with 5 and restart at 1; frame 11 gets no entry. The maximum
    // therefore leaves out the frame still being counted.
    if (c->frame != k_none) {
        c->history[c->seq % SITE_HISTORY] = {c->frame, c->count, psx_get_cycle_count()};
        c->seq++;
        if (c->count > c->max_per_frame)
            c->max_per_frame = c->count;
    }
    c->frame = frame;
    c->count = 1;
}

int32_t site_json(char* buf, int32_t size, const char* name, const SiteCounter* c)
{
    DiagJson j(buf, size);
    j.put("  \"%s\":{\"max_per_frame\":%u,\"cur_frame\":%u,\"cur_count\":%u,\"history\":[", name, c->max_per_frame,
          c->frame, c->count);
    const uint64_t held = c->seq < SITE_HISTORY ? c->seq : SITE_HISTORY;
    for (uint64_t s = c->seq - held; s < c->seq && j.left() > 96; s++) {
        const SiteCounter::SiteHistory& h = c->history[s % SITE_HISTORY];
        j.put("%s{\"f\":%u,\"n\":%u,\"cyc\":%llu}", s == c->seq - held ? "" : ",", h.frame, h.count,
              static_cast<unsigned long long>(h.cycle));
    }
    // The trailing comma lets the members follow one another, so the caller must add something
    // after the last.
    j.put("]},\n");
    return j.len;
}

int32_t dirty_ram_re954_json(char* buf, int32_t size)
{
    if (!buf || size <= 0)
        return 0;
    // Each part starts where the last one ended, with the size reduced to match.
    int32_t n = site_json(buf, size, "reentry_interp_8001A954", &g_site_interp);
    n += site_json(buf + n, size - n, "dispatch_8001A954", &g_site_dd954);
    n += site_json(buf + n, size - n, "dispatch_80046264", &g_site_dd264);
    return n;
}

void dirty_ram_xprobe_reset(void)
{
    g_xprobe_frame_trip = g_xprobe_stk_kb = 0;
    g_xprobe_warmup = 0;
    s_xprobe_tripped = 0;
    s_xprobe_watch_n = 0;
    // Clearing these makes the next watch check and the next watched call read the environment
    // again.
    s_xprobe_watch_env_done = s_xprobe_env_done = 0;
    s_xf_frame = k_none;
    s_xf_crossings = s_xf_a954 = s_xf_depth_max = s_xf_stk_max_kb = 0;
    s_xf_cyc_start = s_xf_first_seq = 0;
    s_xf_first_depth_frame = k_none;
    s_xf_first_depth_cycle = 0;
    // Zero sequence numbers are enough to empty the rings, since readers go by them; the old
    // entries stay in memory.
    g_xdet_seq = g_xsum_seq = g_callret_seq = 0;
    g_callret_lo = g_callret_hi = 0;
    for (SiteCounter* c : {&g_site_interp, &g_site_dd954, &g_site_dd264})
        *c = {{}, 0, 0, k_none, 0};
}

}  // extern "C"
