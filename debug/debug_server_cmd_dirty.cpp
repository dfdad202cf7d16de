// The dirty-RAM statistics and logs of the interpreter, the function-entry
// arm list and trace of the dispatcher, as the debug server reports and
// sets them.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_listing.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_interp.h"

namespace KestravinV4::dbg {

namespace {

// Dropping the top three address bits makes mirrored addresses equal: 0x80010000 and 0xA0010000
// both become 0x00010000.
constexpr uint32_t k_pc_mask = 0x1FFFFFFFu;
// Both limits are compared with the length of the whole reply, not of one list. The word lists
// have the higher limit because they come after the per-PC records.
constexpr size_t k_per_pc_text = 63487;  // per-PC records stop past this
constexpr size_t k_word_text = 65471;    // the word lists stop past this

// The separate declaration carries the format attribute, which lets the compiler check the
// arguments against the format string.
void add(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& s, const char* format, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, not what it stored. A text of 300
    // characters is therefore appended as its first 255, and a negative result appends nothing.
    if (n > 0)
        s.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

template <typename F>
void add_words(std::string& s, const char* key, uint32_t count, F word)
{
    add(s, ",\"%s\":[", key);
    // Reaching the text limit ends the list early but leaves it well formed, so a reader must not
    // assume that it holds count words.
    for (uint32_t i = 0; i < count && s.size() <= k_word_text; i++)
        add(s, "%s\"0x%08X\"", i ? "," : "", word(i));
    s += ']';
}

}  // namespace

void handle_dirty_ram_stats(int id, const char* line)
{
    uint32_t lo = 0, hi = 0xFFFFFFFFu;
    arg_addr(line, "lo", &lo);
    arg_addr(line, "hi", &hi);
    // The bounds are masked like the slot addresses below, so they may be given in any mirror. The
    // default upper bound becomes 0x1FFFFFFF.
    lo &= k_pc_mask;
    hi &= k_pc_mask;
    const long skip_arg = arg_int(line, "skip", 0);
    // A negative skip counts as 0. Converted directly to unsigned, it would become a huge number
    // and skip everything.
    const uint64_t skip = skip_arg > 0 ? static_cast<uint64_t>(skip_arg) : 0;

    std::string s;
    s.reserve(65536);
    add(s,
        "{\"id\":%d,\"ok\":true,\"blocks_run\":%llu,\"insns_run\":%llu,\"aborts\":%llu,\"guard_yields\":%llu,"
        "\"native_handoffs\":%llu,\"dirty_bitmap\":\"0x%08X\",\"per_pc\":[",
        id, static_cast<unsigned long long>(g_dirty_ram_blocks_run),
        static_cast<unsigned long long>(g_dirty_ram_insns_run), static_cast<unsigned long long>(g_dirty_ram_aborts),
        static_cast<unsigned long long>(g_dirty_ram_guard_yields),
        static_cast<unsigned long long>(g_dirty_ram_native_handoffs), dirty_ram_get_bitmap());
    uint64_t matching = 0, emitted = 0;
    for (const DirtyPcSlot& slot : g_dirty_ram_pc_table) {
        const uint32_t pc = slot.addr & k_pc_mask;
        // Slots without an address or without dispatches have nothing to report. They must be
        // dropped before matching is counted, or skip would step over empty slots too.
        if (!slot.addr || !slot.dispatches || pc < lo || pc >= hi)
            continue;
        // The increment has to come first, so that matching counts the skipped slots and those
        // past the text limit as well. With 10 matches and a skip of 4, the first four are passed
        // over and six are written. A client can page by adding the emitted count to skip.
        if (matching++ < skip || s.size() > k_per_pc_text)
            continue;
        // The address is printed as stored, with its top bits, although the filter used the masked
        // form.
        add(s,
            "%s{\"pc\":\"0x%08X\",\"hits\":%llu,\"insns\":%llu,\"entries\":%llu,\"occ_crc\":\"0x%08X\",\"occ_ok\":%u,"
            "\"ext_ra\":\"0x%08X\"}",
            emitted ? "," : "", slot.addr, static_cast<unsigned long long>(slot.dispatches),
            static_cast<unsigned long long>(slot.insns), static_cast<unsigned long long>(slot.fresh), slot.crc,
            slot.crc_valid, slot.r31);
        emitted++;
    }
    // The skipped count is capped by the matches: a skip of 20 with 10 matches reports 10.
    add(s, "],\"per_pc_matching\":%llu,\"per_pc_skipped\":%llu,\"per_pc_emitted\":%llu",
        static_cast<unsigned long long>(matching), static_cast<unsigned long long>(matching < skip ? matching : skip),
        static_cast<unsigned long long>(emitted));
    // One word count serves all three bitmaps, so equal positions in the lists belong together
    // unless the text limit cut one short.
    const uint32_t words = dirty_ram_get_bitmap_word_count();
    add_words(s, "dirty_bitmap_words", words, dirty_ram_get_bitmap_word);
    uint64_t mismatches = 0;
    // The five values are printed in array order: range, length, mismatch address, live value and
    // reference value.
    uint32_t last[5] = {};
    dirty_ram_text_exact_mismatch_stats(&mismatches, last);
    add(s,
        ",\"text_native_blocked\":%llu,\"text_diverged_pages\":%llu,\"text_exact_mismatches\":%llu,"
        "\"text_exact_last_range\":\"0x%08X\",\"text_exact_last_len\":%u,\"text_exact_last_mismatch\":\"0x%08X\","
        "\"text_exact_last_live\":%u,\"text_exact_last_ref\":%u",
        static_cast<unsigned long long>(dirty_ram_text_native_blocked()),
        static_cast<unsigned long long>(dirty_ram_text_diverged_pages()),
        static_cast<unsigned long long>(mismatches), last[0], last[1], last[2], last[3], last[4]);
    add_words(s, "text_modified_bitmap_words", words, dirty_ram_text_modified_bitmap_word);
    add_words(s, "text_diverged_bitmap_words", words, dirty_ram_text_diverged_bitmap_word);
    s += "}\n";  // the dirty-RAM replies end with a line break of their own
    debug_server_send_line(s.c_str());
}

void handle_dirty_ram_unsupported(int id, const char*)
{
    const DirtyMidblockRecord& r = g_dirty_ram_last_unsupported_entry;
    char reason[512];
    // The reason is free text placed between quotes, so it has to be escaped to keep the reply
    // valid JSON.
    json_escape(reason, sizeof reason, r.reason);
    std::string s;
    add(s,
        "{\"id\":%d,\"ok\":true,\"aborts\":%llu,\"midblock\":%llu,\"entry\":\"0x%08X\",\"entry_ra\":\"0x%08X\","
        "\"entry_sp\":\"0x%08X\",\"entry_insns\":%llu,\"last_pc\":\"0x%08X\",\"last_insn\":\"0x%08X\",\"reason\":\"",
        id, static_cast<unsigned long long>(g_dirty_ram_aborts),
        static_cast<unsigned long long>(g_dirty_ram_unsupported_midblock), r.entry, r.r31, r.sp,
        static_cast<unsigned long long>(r.insns), r.pc, r.insn);
    // The reason is appended directly because it may have up to 511 characters, and add would cut
    // it at 255.
    s += reason;
    s += "\"}\n";
    debug_server_send_line(s.c_str());
}

void handle_fntrace_arm(int id, const char* line)
{
    uint32_t target = 0;
    // A missing target is an error, while an explicit 0 is the request to disarm everything, so
    // the two are told apart here.
    if (!arg_addr(line, "target", &target)) {
        send_error(id, "missing target");
        return;
    }
    if (!target) {
        fntrace_arm_clear();
        send_ok(id);
        return;
    }
    // The entry is made before the reply reads the count, so "armed" describes the list after this
    // request.
    fntrace_arm(target);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"target\":\"0x%08X\",\"armed\":%u}", id, target,
                          fntrace_arm_count());
}

void handle_fntrace_arm_clear(int id, const char*)
{
    fntrace_arm_clear();
    send_ok(id);
}

void handle_fntrace_armed(int id, const char*)
{
    // The count is read once, so "count" and the number of listed addresses agree.
    const uint32_t n = fntrace_arm_count();
    std::string s;
    add(s, "{\"id\":%d,\"ok\":true,\"count\":%u,\"targets\":[", id, n);
    for (uint32_t i = 0; i < n; i++)
        add(s, "%s\"0x%08X\"", i ? "," : "", fntrace_arm_get(i));
    s += "]}";
    debug_server_send_line(s.c_str());
}

void handle_fntrace_clear(int id, const char*)
{
    fntrace_clear();
    send_ok(id);
}

}  // namespace KestravinV4::dbg

namespace KestravinV4::dbg {

namespace {

// This is enough because a log reply or dump file holds one record at most.
constexpr size_t k_log_text = 4096;

// The dirty-RAM replies and their errors end with a line break of their own.
void dirty_error(int id, const char* text)
{
    char escaped[256];
    json_escape(escaped, sizeof escaped, text);
    debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}\n", id, escaped);
}

// lo <= v < hi of two address arguments (0 and 0xFFFFFFFF when absent).
struct Range {
    // The constructor ignores the results of arg_addr, so these initial values act as the defaults
    // for absent keys.
    uint32_t lo = 0, hi = 0xFFFFFFFFu;
    Range(const char* line, const char* lo_key, const char* hi_key)
    {
        arg_addr(line, lo_key, &lo);
        arg_addr(line, hi_key, &hi);
    }
    // Addresses are compared unmasked, unlike in the statistics. An empty or reversed range
    // matches nothing, and 0xFFFFFFFF itself lies outside the default range.
    bool has(uint32_t v) const { return v >= lo && v < hi; }
};

// The flag only moves sp before or after the three t registers. The keys and values are the same
// in both forms.
void add_block(Text& t, const DirtyBlockLogRecord& r, bool file_order)
{
    t.add("{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
          "\"a3\":\"0x%08X\",",
          static_cast<unsigned long long>(r.seq), r.target, r.ra, r.a0, r.a1, r.a2, r.a3);
    if (file_order)
        t.add("\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"sp\":\"0x%08X\",", r.t0, r.t1, r.t2, r.sp);
    else
        t.add("\"sp\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",", r.sp, r.t0, r.t1, r.t2);
    t.add("\"frame\":%u}", r.frame);
}

void add_flow(Text& t, const DirtyFlowLogRecord& r)
{
    t.add("{\"seq\":%llu,\"pc\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
          "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
          static_cast<unsigned long long>(r.seq), r.pc, r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.sp, r.frame);
}

// The listing has the task fields the file leaves out.
void add_insn(Text& t, const DirtyInsnLogRecord& r, bool listing)
{
    t.add("{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
          "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\","
          "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\","
          "\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",",
          static_cast<unsigned long long>(r.seq), r.pc, r.insn, r.next_pc, r.target, r.before_s0, r.after_s0, r.sp,
          r.ra, r.v0, r.v1, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.t2);
    // These fields sit before the frame so that both forms share the same ending, which also
    // closes the object.
    if (listing)
        t.add("\"at\":\"0x%08X\",\"k0\":\"0x%08X\",\"k1\":\"0x%08X\",\"current_tcb\":\"0x%08X\",\"task_ptr\":\"0x%08X\","
              "\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",",
              r.at, r.k0, r.k1, r.current_tcb, r.task_ptr, r.task_mode, r.task_submode);
    t.add("\"frame\":%u,\"transferred\":%u}", r.frame, r.transferred);
}

// The header of a log listing up to its range, then the range keys.
void log_head(Text& t, int id, uint64_t total, const char* lo_key, const char* hi_key, const Range& r)
{
    // The object is left open: the caller adds its entries array and log_send closes both.
    // "available" is 1 or 0 because only the latest record is kept.
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%d,\"%s\":\"0x%08X\",\"%s\":\"0x%08X\"", id,
          static_cast<unsigned long long>(total), total ? 1 : 0, lo_key, r.lo, hi_key, r.hi);
}

void log_send(Text& t, bool emitted)
{
    t.add("],\"emitted\":%d}\n", emitted ? 1 : 0);
    t.send();
}

// The log file at the requested path inside the debug folder: "[", the
// record if there is one, "]" and a line break.
template <typename Write>
void dump_file(int id, const char* line, const char* default_name, bool has_record, Write write)
{
    char requested[512] = {};
    if (!json_get_str(line, "path", requested, sizeof requested))
        std::snprintf(requested, sizeof requested, "%s", default_name);
    char path[600];
    // A null result means that path now holds the name to use. Otherwise the result is the reason
    // for the refusal, which goes to the client as the error text.
    if (const char* refused = debug_output_path(requested, path, sizeof path)) {
        dirty_error(id, refused);
        return;
    }
    Text t(k_log_text);
    if (!t.buf) {
        dirty_error(id, "oom");
        return;
    }
    // The text is complete before the file is opened. Opening with "w" empties an existing file,
    // so a failed allocation must be noticed earlier to leave that file intact.
    t.add("[");
    if (has_record)
        write(t);
    t.add("]\n");
    FILE* f = std::fopen(path, "w");
    // A short write counts as a failure, and the null check keeps fwrite from being called without
    // a file.
    const bool written = f && std::fwrite(t.buf, 1, t.len, f) == t.len;
    // fclose writes out what is still buffered, so an error such as a full disk may appear only
    // here. Clearing f sends that case to the error reply. The file is closed after a failed write
    // too.
    if (f && std::fclose(f) != 0)
        f = nullptr;
    // The one message covers failures in opening, writing and closing.
    if (!f || !written) {
        dirty_error(id, "open failed");
        return;
    }
    char escaped[1024];
    json_escape(escaped, sizeof escaped, path);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id, escaped, has_record ? 1 : 0);
}

}  // namespace

namespace {

// The block and flow logs: their latest record when its target lies in
// "target_lo".."target_hi".
template <typename Record, typename Add>
void target_log(int id, const char* line, uint64_t total, const Record& record, Add add)
{
    const Range r(line, "target_lo", "target_hi");
    Text t(k_log_text);
    if (!t.buf) {
        dirty_error(id, "oom");
        return;
    }
    log_head(t, id, total, "target_lo", "target_hi", r);
    t.add(",\"entries\":[");
    // total is tested first because a log without records still has a target field. A zero there
    // would lie inside the default range and be listed as if it had happened.
    const bool listed = total && r.has(record.target);
    if (listed)
        add(t, record);
    log_send(t, listed);
}

}  // namespace

void handle_dirty_block_log(int id, const char* line)
{
    // The lambda fixes the field order of the listing, which gives add_block the two-argument form
    // that target_log calls.
    target_log(id, line, g_dirty_ram_block_log_seq, g_dirty_ram_block_log,
               [](Text& t, const DirtyBlockLogRecord& r) { add_block(t, r, false); });
}

void handle_dirty_flow_log(int id, const char* line)
{
    target_log(id, line, g_dirty_ram_flow_log_seq, g_dirty_ram_flow_log, add_flow);
}

void handle_dirty_insn_log(int id, const char* line)
{
    const Range r(line, "pc_lo", "pc_hi");
    const long changed_only = arg_int(line, "changed_only", 0);
    Text t(k_log_text);
    if (!t.buf) {
        dirty_error(id, "oom");
        return;
    }
    // The header and the decision to list use the same reading of the counter, so they cannot
    // contradict each other.
    const uint64_t total = g_dirty_ram_insn_log_seq;
    const DirtyInsnLogRecord& e = g_dirty_ram_insn_log;
    log_head(t, id, total, "pc_lo", "pc_hi", r);
    t.add(",\"changed_only\":%ld,\"entries\":[", changed_only);
    // The filter is on the instruction's own pc, not its target. With changed_only set, a record
    // whose s0 is 5 before and after is left out.
    const bool listed = total && r.has(e.pc) && (!changed_only || e.before_s0 != e.after_s0);
    if (listed)
        add_insn(t, e, true);
    log_send(t, listed);
}

void handle_dirty_insn_dump_file(int id, const char* line)
{
    // The file takes no range or change filter: the latest record is written whenever the log has
    // had one.
    dump_file(id, line, "dirty_insn_log.json", g_dirty_ram_insn_log_seq != 0,
              [](Text& t) { add_insn(t, g_dirty_ram_insn_log, false); });
}

void handle_dirty_block_dump_file(int id, const char* line)
{
    dump_file(id, line, "dirty_block_log.json", g_dirty_ram_block_log_seq != 0,
              [](Text& t) { add_block(t, g_dirty_ram_block_log, true); });
}

}  // namespace KestravinV4::dbg

namespace KestravinV4::dbg {

namespace {

constexpr size_t k_fntrace_buf = 4u << 20;
// This lies 256 bytes below the buffer size, which leaves space for a record started at the limit
// and for the closing text.
constexpr size_t k_fntrace_text = 4194048;  // no record is started past this

// A sequence argument: a string of at most 31 characters in C notation.
bool seq_arg(const char* line, const char* key, uint64_t* out)
{
    char text[32];
    // When the key is absent, *out stays untouched, so the caller's zero remains in force.
    if (!json_get_str(line, key, text, sizeof text))
        return false;
    *out = std::strtoull(text, nullptr, 0);
    return true;
}

}  // namespace

// Newest first without a sequence window; with one, oldest first from the
// oldest record still held (or seq_lo) to seq_hi (or the total).
void handle_fntrace_dump(int id, const char* line)
{
    const Range r(line, "target_lo", "target_hi");
    uint64_t seq_lo = 0, seq_hi = 0;
    // The single | is needed because both arguments must be read. With ||, a present seq_lo would
    // keep seq_hi from being parsed.
    const bool windowed = seq_arg(line, "seq_lo", &seq_lo) | seq_arg(line, "seq_hi", &seq_hi);
    const uint64_t count = static_cast<uint64_t>(clamp_arg(line, "count", 256, 1, PSX_FNTRACE_RING_SIZE));
    Text t(k_fntrace_buf);
    if (!text_ok(id, t))
        return;
    const uint64_t total = g_fntrace_seq;
    // The held records are total - available up to total - 1. If the ring had 4 places and total
    // were 10, these would be 6 to 9.
    const uint64_t available = total < PSX_FNTRACE_RING_SIZE ? total : PSX_FNTRACE_RING_SIZE;
    uint64_t start = 0, end = 0;
    if (windowed) {
        // A seq_hi of 0, or one past the total, means up to the newest record. The end itself is
        // exclusive.
        end = seq_hi >= 1 && seq_hi <= total ? seq_hi : total;
        // A seq_lo older than the ring still holds is raised to the oldest held record, as its
        // place has been overwritten since.
        start = seq_lo > total - available ? seq_lo : total - available;
        // A window wholly outside the held records becomes empty instead of reversed, and the
        // reply then shows equal bounds.
        if (start > end)
            start = end;
    }
    using ull = unsigned long long;
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
          "\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\",\"armed\":%u,\"entries\":[",
          id, static_cast<ull>(total), static_cast<ull>(available), static_cast<ull>(start), static_cast<ull>(end),
          r.lo, r.hi, fntrace_arm_count());
    uint64_t emitted = 0;
    // The result tells the loops whether to go on. A record outside the target range returns true
    // without being counted, so count limits matches and not records visited.
    auto list = [&](uint64_t seq) {
        // A sequence number maps to its place by the remainder, which is right only for numbers
        // still held. Both loops stay within that range.
        const FnTraceRecord& e = g_fntrace_ring[seq % PSX_FNTRACE_RING_SIZE];
        if (!r.has(e.addr))
            return true;
        if (emitted >= count || t.len > k_fntrace_text)
            return false;
        t.add("%s{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
              "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
              emitted ? "," : "", static_cast<ull>(seq), e.addr, e.r31, e.a0, e.a1, e.a2, e.a3, e.s3, e.sp, e.frame);
        emitted++;
        return true;
    };
    if (windowed) {
        // The work happens in the condition: list writes the record and ends the loop by returning
        // false, so the body stays empty.
        for (uint64_t seq = start; seq < end && list(seq); seq++) {
        }
    } else {
        // seq stays one above the record visited, so the unsigned counter never drops below zero.
        // With total and available both 3, the records 2, 1 and 0 are visited and the loop ends at
        // seq 0.
        for (uint64_t seq = total; seq > total - available && list(seq - 1); seq--) {
        }
    }
    t.add("],\"emitted\":%llu}\n", static_cast<ull>(emitted));
    t.send();
}

}  // namespace KestravinV4::dbg
