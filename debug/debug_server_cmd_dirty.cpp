// The dirty-RAM statistics of the interpreter and the function-entry arm
// list of the dispatcher, as the debug server reports and sets them.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_interp.h"

namespace KestravinV4::dbg {

namespace {

constexpr uint32_t k_pc_mask = 0x1FFFFFFFu;
constexpr size_t k_per_pc_text = 63487;  // per-PC records stop past this
constexpr size_t k_word_text = 65471;    // the word lists stop past this

void add(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& s, const char* format, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n > 0)
        s.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

template <typename F>
void add_words(std::string& s, const char* key, uint32_t count, F word)
{
    add(s, ",\"%s\":[", key);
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
    lo &= k_pc_mask;
    hi &= k_pc_mask;
    const long skip_arg = arg_int(line, "skip", 0);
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
        if (!slot.addr || !slot.dispatches || pc < lo || pc >= hi)
            continue;
        if (matching++ < skip || s.size() > k_per_pc_text)
            continue;
        add(s,
            "%s{\"pc\":\"0x%08X\",\"hits\":%llu,\"insns\":%llu,\"entries\":%llu,\"occ_crc\":\"0x%08X\",\"occ_ok\":%u,"
            "\"ext_ra\":\"0x%08X\"}",
            emitted ? "," : "", slot.addr, static_cast<unsigned long long>(slot.dispatches),
            static_cast<unsigned long long>(slot.insns), static_cast<unsigned long long>(slot.fresh), slot.crc,
            slot.crc_valid, slot.r31);
        emitted++;
    }
    add(s, "],\"per_pc_matching\":%llu,\"per_pc_skipped\":%llu,\"per_pc_emitted\":%llu",
        static_cast<unsigned long long>(matching), static_cast<unsigned long long>(matching < skip ? matching : skip),
        static_cast<unsigned long long>(emitted));
    const uint32_t words = dirty_ram_get_bitmap_word_count();
    add_words(s, "dirty_bitmap_words", words, dirty_ram_get_bitmap_word);
    uint64_t mismatches = 0;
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
    json_escape(reason, sizeof reason, r.reason);
    std::string s;
    add(s,
        "{\"id\":%d,\"ok\":true,\"aborts\":%llu,\"midblock\":%llu,\"entry\":\"0x%08X\",\"entry_ra\":\"0x%08X\","
        "\"entry_sp\":\"0x%08X\",\"entry_insns\":%llu,\"last_pc\":\"0x%08X\",\"last_insn\":\"0x%08X\",\"reason\":\"",
        id, static_cast<unsigned long long>(g_dirty_ram_aborts),
        static_cast<unsigned long long>(g_dirty_ram_unsupported_midblock), r.entry, r.r31, r.sp,
        static_cast<unsigned long long>(r.insns), r.pc, r.insn);
    s += reason;
    s += "\"}\n";
    debug_server_send_line(s.c_str());
}

void handle_fntrace_arm(int id, const char* line)
{
    uint32_t target = 0;
    if (!arg_addr(line, "target", &target)) {
        send_error(id, "missing target");
        return;
    }
    if (!target) {
        fntrace_arm_clear();
        send_ok(id);
        return;
    }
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
