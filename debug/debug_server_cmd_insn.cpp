// Commands of the watches for corrupted guest registers and code: the
// instruction-log freeze, the call/return watch over an address window
// (which the dispatch path records), and the register snapshots. Nothing
// in this build counts freeze arrivals, gates the instruction log or takes
// the freeze-on-target, s3-smear or ra-load snapshots: those settings are
// kept here and reported, their records stay empty.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_xprobe.h"

namespace KestravinV4::dbg {

namespace {

// Drops the top three address bits, so 0x80012344 and 0xA0012344 both become 0x00012344. Only the
// freeze address is reduced this way; the other addresses here are kept as given.
constexpr uint32_t k_phys_mask = 0x1FFFFFFFu;

// One register capture. valid is 0 while it is empty, and the replies print the fields either way,
// so a reader must look at valid first. extra and src depend on the owner, as noted at the two
// members below.
struct Snapshot {
    uint32_t valid = 0, pc = 0, insn = 0, extra = 0, src = 0;
    uint32_t gpr[32] = {};
};

// Settings and records kept between commands. The call/return window and the log's frozen flag are
// not here: they are the globals g_callret_lo, g_callret_hi and g_insn_log_frozen.
struct InsnWatches {
    uint32_t gate_lo = 0, gate_hi = 0;
    uint32_t freeze_addr = 0, freeze_nth = 0, freeze_count = 0;
    uint64_t insn_log_seq = 0;
    uint32_t freeze_on_target = 0;
    Snapshot target_snap;  // extra: the thread control block
    // There is no armed flag for this watch; the reply derives it from s3_hi > s3_lo.
    uint32_t s3_lo = 0, s3_hi = 0, s3_excl = 0, s3_valid = 0, s3_pc = 0, s3_insn = 0, s3_old = 0, s3_new = 0,
             s3_tgt = 0, s3_frame = 0;
    uint32_t ra_watch = 0;
    Snapshot ra_snap;  // extra: ra before the load, src: the loaded address
};
InsnWatches g_insn;

// Indexed by register number in step with gpr, so the order must not change.
const char* const k_reg_names[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                     "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                     "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Finishes a reply whose text already ends in an open "regs" object: adds the 32 registers, then
// closes that object and the outer one.
void append_regs(char* text, size_t size, size_t* at, const uint32_t* gpr)
{
    // snprintf returns the full length even when it cuts the text, so the position can pass size.
    // At 2040 of 2048, an 18-character entry moves it to 2058; the loop then ends and the last
    // line brings it back to 2047.
    for (int i = 0; i < 32 && *at < size; i++)
        *at += size_t(std::snprintf(text + *at, size - *at, "%s\"%s\":\"0x%08X\"", i ? "," : "", k_reg_names[i], gpr[i]));
    if (*at < size)
        *at += size_t(std::snprintf(text + *at, size - *at, "}}\n"));
    *at = *at < size ? *at : size - 1;
}

// A JSON true or a non-zero integer.
bool arg_true(const char* line, const char* key)
{
    char text[32];
    if (!json_get_str(line, key, text, sizeof text))
        return false;
    // Base 0 also accepts hex such as 0x1. Words other than "true" parse as 0 and so count as
    // false.
    return std::strcmp(text, "true") == 0 || std::strtol(text, nullptr, 0) != 0;
}

const char* yes(bool v) { return v ? "true" : "false"; }

}  // namespace

void handle_dirty_insn_gate(int id, const char* line)
{
    // Whether either bound was given is not checked; the reply shows what the gate holds
    // afterwards.
    arg_addr(line, "lo", &g_insn.gate_lo);
    arg_addr(line, "hi", &g_insn.gate_hi);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"gate_lo\":\"0x%08X\",\"gate_hi\":\"0x%08X\"}\n", id, g_insn.gate_lo,
                          g_insn.gate_hi);
}

// Every call arms afresh: the count returns to 0 and the log is released. Without addr the former
// address stays, but nth still falls back to 1. Use handle_insn_freeze_status to look without
// disturbing anything.
void handle_insn_freeze(int id, const char* line)
{
    uint32_t addr = 0;
    if (arg_addr(line, "addr", &addr))
        g_insn.freeze_addr = addr & k_phys_mask;
    // A negative nth wraps to a large unsigned number: -1 becomes 4294967295.
    g_insn.freeze_nth = static_cast<uint32_t>(arg_int(line, "nth", 1));
    g_insn.freeze_count = 0;
    g_insn_log_frozen = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u}\n", id, g_insn.freeze_addr,
                          g_insn.freeze_nth);
}

void handle_insn_freeze_status(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u,\"count\":%u,\"frozen\":%d,"
                          "\"insn_log_seq\":%llu}\n",
                          id, g_insn.freeze_addr, g_insn.freeze_nth, g_insn.freeze_count, g_insn_log_frozen,
                          static_cast<unsigned long long>(g_insn.insn_log_seq));
}

void handle_insn_freeze_target(int id, const char* line)
{
    arg_addr(line, "target", &g_insn.freeze_on_target);
    // The same flag handle_insn_freeze clears, so setting a target also releases a log frozen for
    // the other reason.
    g_insn_log_frozen = 0;
    // Marks the old capture as empty; its registers are not wiped and still appear in the snapshot
    // reply.
    g_insn.target_snap.valid = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_on_target\":\"0x%08X\"}\n", id, g_insn.freeze_on_target);
}

void handle_s3_smear_watch(int id, const char* line)
{
    InsnWatches& w = g_insn;
    uint32_t lo = 0;
    // Only lo starts a new window. Without it the command just reports, and hi or excl given alone
    // are ignored.
    if (arg_addr(line, "lo", &lo)) {
        w.s3_lo = lo;
        // Cleared before reading, so bounds left over from an earlier window cannot combine with
        // the new lo. If hi is omitted it stays 0 and the watch is not armed.
        w.s3_hi = 0;
        w.s3_excl = 0;
        arg_addr(line, "hi", &w.s3_hi);
        arg_addr(line, "excl", &w.s3_excl);
        w.s3_valid = 0;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"excl\":\"0x%08X\","
                          "\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"s3_old\":\"0x%08X\","
                          "\"s3_new\":\"0x%08X\",\"call_target\":\"0x%08X\",\"frame\":%u}\n",
                          id, yes(w.s3_hi > w.s3_lo), w.s3_lo, w.s3_hi, w.s3_excl, static_cast<int>(w.s3_valid),
                          w.s3_pc, w.s3_insn, w.s3_old, w.s3_new, w.s3_tgt, w.s3_frame);
}

// One command to arm, disarm and read, told apart by its arguments. The order of the tests
// matters: disarm wins over any bounds, then both bounds, then lo alone. Whatever is left,
// including hi alone, returns the recorded entries.
void handle_callret_watch(int id, const char* line)
{
    uint32_t lo = 0, hi = 0;
    const bool has_lo = arg_addr(line, "lo", &lo), has_hi = arg_addr(line, "hi", &hi);
    if (arg_true(line, "disarm")) {
        g_callret_lo = g_callret_hi = 0;
        g_callret_seq = 0;
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}\n", id);
        return;
    }
    // An empty window, such as lo equal to hi, is stored as well but reported as not armed with a
    // note. Resetting the sequence keeps entries of the previous window out of later reads.
    if (has_lo && has_hi) {
        g_callret_lo = lo;
        g_callret_hi = hi;
        g_callret_seq = 0;
        const bool armed = lo < hi;
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"armed\":%s%s}\n", id, lo,
                              hi, yes(armed), armed ? "" : ",\"note\":\"empty window (hi <= lo) - NOT recording\"");
        return;
    }
    // A lone non-zero lo is an error, and the reply includes the window still in force.
    if (has_lo && lo != 0) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"lo without hi\",\"armed\":%s,\"lo\":\"0x%08X\","
                              "\"hi\":\"0x%08X\",\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to "
                              "stop; window left unchanged\"}\n",
                              id, yes(g_callret_lo < g_callret_hi), g_callret_lo, g_callret_hi);
        return;
    }
    // Only lo=0 gets this far, and it disarms just as disarm=true does.
    if (has_lo) {
        g_callret_lo = g_callret_hi = 0;
        g_callret_seq = 0;
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\","
                              "\"note\":\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"}\n",
                              id);
        return;
    }
    const uint64_t total = g_callret_seq;
    // Only the newest CALLRET_RING entries remain. With 10 more than that recorded, the dump
    // starts at sequence 10.
    const uint64_t n = total < CALLRET_RING ? total : CALLRET_RING;
    const size_t size = size_t(n) * 512 + 512;
    // The nothrow form returns null when memory is short, so the client gets an error reply
    // instead of an exception being thrown.
    std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
    if (!text) {
        send_error(id, "oom");
        return;
    }
    char* t = text.get();
    size_t at = size_t(std::snprintf(t, size,
                                     "{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\","
                                     "\"total\":%llu,\"entries\":[",
                                     id, yes(g_callret_lo < g_callret_hi), g_callret_lo, g_callret_hi,
                                     static_cast<unsigned long long>(total)));
    // An entry is started only while more than 600 bytes remain. With no entries n * 512 - 88
    // would wrap, but s < total is already false and is tested first.
    for (uint64_t s = total - n; s < total && at < size_t(n) * 512 - 88; s++) {
        // The mask replaces a modulo, which requires CALLRET_RING to be a power of two.
        const CallRetEntry& e = g_callret_ring[s & (CALLRET_RING - 1)];
        // Names ending in _b carry the registers stored before the call and those ending in _a the
        // ones after it, so a register changed across the call shows up as a differing pair.
        at += size_t(std::snprintf(
            t + at, size - at,
            "%s{\"cyc\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"tgt\":\"0x%08X\",\"path\":%u,\"sp_b\":\"0x%08X\","
            "\"ra_b\":\"0x%08X\",\"s0_b\":\"0x%08X\",\"s3_b\":\"0x%08X\",\"pc_a\":\"0x%08X\",\"ra_a\":\"0x%08X\","
            "\"sp_a\":\"0x%08X\",\"s0_a\":\"0x%08X\",\"s3_a\":\"0x%08X\",\"v0_a\":\"0x%08X\",\"bail\":%u,\"rfe\":%u,"
            "\"esc\":%u,\"in_exc\":%u,\"dstatic\":%u,\"dblocks\":%u,\"dexc\":%u,\"last_func\":\"0x%08X\"}",
            s > total - n ? "," : "", static_cast<unsigned long long>(e.cycle), e.frame, e.call_pc, e.target, e.code,
            e.sp, e.r31, e.s0, e.s3, e.pc_after, e.r31_after, e.sp_after, e.s0_after, e.s3_after, e.r2_after, e.bail,
            e.rfe_pending, e.escape_reason, e.in_exception, e.static_hits, e.interp_blocks, e.exception_entries,
            e.last_func));
    }
    at += size_t(std::snprintf(t + at, size - at, "]}"));
    // The length is capped because the position counts what snprintf wanted to write, not what it
    // stored.
    reply_append(t, at < size ? at : size - 1);
}

void handle_insn_freeze_snapshot(int id, const char*)
{
    // The reply's target is the current setting, not part of the capture. After
    // handle_insn_freeze_target it is already the new one while valid is 0.
    const Snapshot& s = g_insn.target_snap;
    // The registers take just under 600 characters, which leaves ample room for the header.
    char text[2048];
    size_t at = size_t(std::snprintf(text, sizeof text,
                                     "{\"id\":%d,\"ok\":true,\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\","
                                     "\"tcb\":\"0x%08X\",\"target\":\"0x%08X\",\"regs\":{",
                                     id, static_cast<int>(s.valid), s.pc, s.insn, s.extra, g_insn.freeze_on_target));
    append_regs(text, sizeof text, &at, s.gpr);
    reply_append(text, at);
}

void handle_ra_load_watch(int id, const char* line)
{
    uint32_t value = 0;
    // Giving a value sets the watch and discards the old capture; without one the command only
    // reads. The reply shows the capture's extra as before_ra and its src as src_addr.
    if (arg_addr(line, "value", &value)) {
        g_insn.ra_watch = value;
        g_insn.ra_snap.valid = 0;
    }
    const Snapshot& s = g_insn.ra_snap;
    char text[2048];
    size_t at = size_t(std::snprintf(text, sizeof text,
                                     "{\"id\":%d,\"ok\":true,\"watch\":\"0x%08X\",\"valid\":%d,\"load_pc\":\"0x%08X\","
                                     "\"insn\":\"0x%08X\",\"before_ra\":\"0x%08X\",\"src_addr\":\"0x%08X\",\"regs\":{",
                                     id, g_insn.ra_watch, static_cast<int>(s.valid), s.pc, s.insn, s.extra, s.src));
    append_regs(text, sizeof text, &at, s.gpr);
    reply_append(text, at);
}

}  // namespace KestravinV4::dbg
