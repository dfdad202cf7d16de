// The last-run report and the crash line (see crash_report.h for what they
// hold and who writes them). Everything from the report's once flag on runs
// in whatever state the process is in, a crash handler on its own stack
// included: static buffers, snprintf, plain system calls.
#include "frontend/crash_report.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "frontend/crash_text.h"
#include "frontend/freeze_watchdog.h"
#include "frontend/stop_request.h"
#include "platform/address_space.h"
#include "platform/crash_signals.h"
#include "platform/raw_file.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_relaxed.h"
#include "runtime/core/psx_segment_miss.h"
#include "runtime/core/psx_translated.h"

using namespace KestravinV4;

std::atomic<const char*> g_psx_fatal_reason{nullptr};

namespace {

std::atomic<const char*> s_exit_origin{"unknown"};
static_assert(std::atomic<const char*>::is_always_lock_free, "a signal handler stores the origin");

// ---- where the files go -------------------------------------------------------------------
// The directory's prefix ("" or ending in '/'), built once in one of two
// buffers and published by a pointer, so that a handler never reads a half
// written one.
constexpr size_t k_dir_bytes = 4096;
char s_dir_text[2][k_dir_bytes] = {"", ""};
std::atomic<const char*> s_dir{s_dir_text[0]};

// ---- the report's storage ---------------------------------------------------------------------
std::atomic<bool> s_report_taken{false};
char s_report[k_crash_report_bytes];
HostRegionTable s_regions;

// Room for the escaped texts of one member.
char s_escaped[crash_json_escape_room(k_crash_autocompile_reason_max)];

const char* escaped(const char* s, size_t max_in, CrashEscape how = CrashEscape::drop_controls)
{
    crash_json_escape(s_escaped, sizeof s_escaped, s, max_in, how);
    return s_escaped;
}

// "%Y-%m-%dT%H:%M:%SZ" of the real-time clock, worked out here: the C
// library's conversions take the time-zone lock, which a crash may hold.
bool utc_timestamp(char* out, size_t cap)
{
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0)
        return false;
    const int64_t secs = ts.tv_sec;
    int64_t days = secs / 86400;
    const int64_t rem = secs % 86400;
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    days += 719468;
    const int64_t era = days / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const int n = std::snprintf(out, cap, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                                static_cast<long long>(month), static_cast<long long>(day),
                                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                                static_cast<long long>(rem % 60));
    return n > 0 && static_cast<size_t>(n) < cap;
}

const char* access_name(HostFaultAccess a)
{
    switch (a) {
    case HostFaultAccess::read: return "read";
    case HostFaultAccess::write: return "write";
    case HostFaultAccess::execute: return "execute";
    default: return "?";
    }
}

const char* base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// A word of readable memory at a (8-aligned), per the region table. The
// stack walk reads every slot, AddressSanitizer's redzones between frames
// too: the read is left uninstrumented, and is the builtin relaxed load,
// which an uninstrumented function inlines (psx_relaxed_load it would call,
// instrumented).
__attribute__((no_sanitize("address"))) bool read_slot(uintptr_t a, uintptr_t* out)
{
    const HostRegion* r = host_region_find(&s_regions, a);
    if (!r || !r->read || a + 8 > r->hi)
        return false;
    *out = __atomic_load_n(reinterpret_cast<const uintptr_t*>(a), __ATOMIC_RELAXED);
    return true;
}

// ---- members -------------------------------------------------------------------------------------

bool add_head(CrashText& t, const char* reason)
{
    char stamp[32] = "";
    if (!utc_timestamp(stamp, sizeof stamp))
        stamp[0] = '\0';
    const char* why = reason && *reason ? reason : "(unknown)";
    bool ok = t.put("{\n") && t.add("  \"reason\": \"%s\",\n", escaped(why, k_crash_reason_max));
    ok = ok && t.add("  \"exit_origin\": \"%s\",\n", escaped(psx_crash_trace_exit_origin(), k_crash_reason_max));
    // No overlay autocompiler in this build: never degraded.
    ok = ok && t.put("  \"autocompile_degraded\": 0,\n  \"autocompile_degraded_reason\": \"\",\n");
    ok = ok && t.add("  \"build\": \"unknown (%s %s)\",\n  \"timestamp\": \"%s\",\n", __DATE__, __TIME__, stamp);
    ok = ok && t.add("  \"frame\": %llu,\n  \"dispatch_depth\": %d,\n  \"last_func_addr\": \"0x%08X\",\n"
                     "  \"last_store_pc\": \"0x%08X\",\n",
                     static_cast<unsigned long long>(psx_relaxed_load(s_frame_count)), psx_relaxed_load(g_psx_dispatch_depth),
                     psx_relaxed_load(g_debug_current_func_addr), psx_relaxed_load(g_debug_last_store_pc));
    const DirtyMidblockRecord& u = g_dirty_ram_last_unsupported_entry;
    const char* ureason = psx_relaxed_load(u.reason);
    ok = ok && t.add("  \"interp_unsupported\": {\n    \"midblock_count\": %llu,\n    \"pc\": \"0x%08X\",\n"
                     "    \"insn\": \"0x%08X\",\n",
                     static_cast<unsigned long long>(psx_relaxed_load(g_dirty_ram_unsupported_midblock)), psx_relaxed_load(u.pc),
                     psx_relaxed_load(u.insn));
    ok = ok && t.add("    \"reason\": \"%s\",\n", escaped(ureason ? ureason : "(none)", k_crash_reason_max));
    ok = ok && t.add("    \"block_entry\": \"0x%08X\",\n    \"entry_ra\": \"0x%08X\",\n    \"entry_sp\": \"0x%08X\",\n"
                     "    \"insns_into_block\": %llu\n  },\n",
                     psx_relaxed_load(u.entry), psx_relaxed_load(u.r31), psx_relaxed_load(u.sp), static_cast<unsigned long long>(psx_relaxed_load(u.insns)));
    return ok;
}

bool add_seh(CrashText& t, const HostFault& f)
{
    // The bounds of the stack the fault happened on (the handler's own is
    // the thread's handler stack).
    uintptr_t stack_lo = 0, stack_hi = 0;
    if (const HostRegion* r = host_region_find(&s_regions, f.sp)) {
        stack_lo = r->lo;
        stack_hi = r->hi;
    }
    const HostRegion* code = host_region_find(&s_regions, f.pc);
    const char* module = code && code->path ? host_region_path(&s_regions, code) : nullptr;
    const uintptr_t module_base = module ? code->module_base : 0;
    bool ok = t.add("  \"seh\": {\n    \"code\": \"0x%08lX\",\n    \"address\": \"0x%llx\",\n    \"access\": \"%s\",\n"
                    "    \"fault_addr\": \"0x%llx\",\n",
                    static_cast<unsigned long>(f.signal), static_cast<unsigned long long>(f.pc),
                    f.memory ? access_name(f.access) : "?",
                    static_cast<unsigned long long>(f.memory ? f.data_address : 0));
    ok = ok && t.add("    \"rip\": \"0x%llX\",\n    \"rsp\": \"0x%llX\",\n    \"stack_base\": \"0x%llX\",\n"
                     "    \"stack_limit\": \"0x%llX\",\n    \"thread_id\": %ld,\n",
                     static_cast<unsigned long long>(f.pc), static_cast<unsigned long long>(f.sp),
                     static_cast<unsigned long long>(stack_hi), static_cast<unsigned long long>(stack_lo), f.thread_id);
    ok = ok && t.add("    \"registers\": {\"rax\":\"0x%llX\",\"rcx\":\"0x%llX\",\"rdx\":\"0x%llX\",\"r8\":\"0x%llX\","
                     "\"r9\":\"0x%llX\"},\n",
                     static_cast<unsigned long long>(f.rax), static_cast<unsigned long long>(f.rcx),
                     static_cast<unsigned long long>(f.rdx), static_cast<unsigned long long>(f.r8),
                     static_cast<unsigned long long>(f.r9));
    ok = ok && t.add("    \"module\": \"%s\",\n", module ? escaped(module, k_crash_module_path_max) : "?");
    ok = ok && t.add("    \"module_base\": \"0x%llx\",\n    \"module_offset\": \"0x%llX\",\n    \"stack_scan\": [",
                     static_cast<unsigned long long>(module_base),
                     static_cast<unsigned long long>(module ? f.pc - module_base : 0));
    // Code addresses in the slots above the fault's stack pointer.
    int found = 0;
    uintptr_t a = f.sp & ~uintptr_t(7);
    for (int slot = 0; ok && slot < 512 && found < 24; slot++, a += 8) {
        uintptr_t v;
        if (!read_slot(a, &v))
            break;
        if (v < 0x10000)
            continue;
        const HostRegion* r = host_region_find(&s_regions, v);
        if (!r || !r->exec || !r->path)
            continue;
        ok = t.add("%s\n      {\"module\": \"%s\", \"offset\": \"0x%llX\"}", found ? "," : "",
                   escaped(base_name(host_region_path(&s_regions, r)), k_crash_module_path_max),
                   static_cast<unsigned long long>(v - r->module_base));
        found++;
    }
    return ok && t.put(found ? "\n    ]\n  },\n" : "]\n  },\n");
}

bool add_cpu(CrashText& t)
{
    const CPUState* ctx = crash_cpu_context();
    const CrashCpu c = crash_cpu_read(ctx);
    bool ok = true;
    if (!c.present) {
        ok = t.put("  \"cpu\": null,\n");
    } else {
        ok = t.add("  \"cpu\": {\n    \"pc\": \"0x%08X\",\n    \"hi\": \"0x%08X\",\n    \"lo\": \"0x%08X\",\n"
                   "    \"sr\": \"0x%08X\",\n    \"cause\": \"0x%08X\",\n    \"epc\": \"0x%08X\",\n"
                   "    \"iec\": %u,\n    \"im2\": %u,\n    \"gpr\": [",
                   c.pc, c.hi, c.lo, c.sr, c.cause, c.epc, c.sr & 1u, (c.sr >> 10) & 1u);
        for (int i = 0; ok && i < 32; i++)
            ok = t.add("%s\"0x%08X\"", i ? "," : "", c.gpr[i]);
        ok = ok && t.put("]\n  },\n");
    }
    return ok && t.put("  \"ram_peeks\": ") && crash_append_ram_peeks(t, crash_guest_memory(), c, true) &&
           t.put(",\n");
}

// The owners of these (the overlay loader, the recent-function ring and the
// dispatch sites of the machine core) keep nothing in this build.
bool add_loader_and_rings(CrashText& t)
{
    return t.put("  \"overlay_loader\": {\n    \"inprogress\": \"0x00000000\",\n    \"load_freeze\": 0,\n"
                 "    \"resimulating\": 0,\n    \"loads_allowed\": 1,\n    \"active\": 0,\n    \"valid_count\": 0,\n"
                 "    \"registered\": 0,\n    \"regions_checked\": 0,\n    \"last_crc\": \"0x00000000\",\n"
                 "    \"last_file_found\": 0,\n    \"loads\": 0,\n    \"invalidations\": 0,\n    \"revalidations\": 0,\n"
                 "    \"stale_blocked\": 0,\n    \"disp_native\": 0,\n    \"disp_interp\": 0\n  },\n") &&
           t.put("  \"recursion_func\": \"0x00000000\",\n  \"recent_fn\": {\"total\": 0, \"count\": 0, \"addrs\": []},\n") &&
           t.put("  \"reentry_interp_8001A954\": {\"count\": 0},\n  \"dispatch_8001A954\": {\"count\": 0},\n"
                 "  \"dispatch_80046264\": {\"count\": 0},\n");
}

// A return address: V - 5 a call rel32; V - 3 ff /2 with a register; V - 6
// ff 15 (rip-relative); V - 4 ff /2 with a disp8.
bool after_call(uintptr_t v)
{
    const auto* p = reinterpret_cast<const uint8_t*>(v);
    return p[-5] == 0xE8 || (p[-3] == 0xFF && ((p[-2] & 0xF8) == 0x10 || (p[-2] & 0xF8) == 0xD0)) ||
           (p[-6] == 0xFF && p[-5] == 0x15) || (p[-4] == 0xFF && (p[-3] & 0xF8) == 0x50);
}

struct StackRun {
    uint32_t rva, n;
};
StackRun s_runs[256];
StackRun s_histogram[24];

bool add_native_stack(CrashText& t, uintptr_t sp)
{
    const HostImageText& image = host_image_text();
    const uintptr_t lo = image.base + image.text_lo, hi = image.base + image.text_hi;
    size_t runs = 0, distinct = 0;
    uint64_t hits = 0;
    uintptr_t a = sp & ~uintptr_t(7);
    const HostRegion* stack = host_region_find(&s_regions, a);
    const uintptr_t end = stack ? stack->hi : a;
    for (; image.known && a + 8 <= end && hits < 300000; a += 8) {
        uintptr_t v;
        if (!read_slot(a, &v))
            break;
        if (v < lo + 7 || v >= hi || !after_call(v))
            continue;
        hits++;
        const auto rva = static_cast<uint32_t>(v - image.base);
        if (runs > 0 && s_runs[runs - 1].rva == rva)
            s_runs[runs - 1].n++;
        else if (runs < 256)
            s_runs[runs++] = {rva, 1};
        size_t k = 0;
        while (k < distinct && s_histogram[k].rva != rva)
            k++;
        if (k < distinct)
            s_histogram[k].n++;
        else if (distinct < 24)
            s_histogram[distinct++] = {rva, 1};
    }
    bool ok = t.add("  \"native_stack\": {\n    \"module_base\": \"0x%llX\",\n    \"text_lo_rva\": \"0x%llX\",\n"
                    "    \"text_hi_rva\": \"0x%llX\",\n    \"frames\": [",
                    static_cast<unsigned long long>(image.base), static_cast<unsigned long long>(image.text_lo),
                    static_cast<unsigned long long>(image.text_hi));
    for (size_t i = 0; ok && i < runs; i++)
        ok = t.add("%s{\"rva\":\"0x%X\",\"n\":%u}", i ? "," : "", s_runs[i].rva, s_runs[i].n);
    ok = ok && t.add("],\n    \"total_frames\": %llu,\n    \"runs_emitted\": %zu,\n    \"histogram\": [",
                     static_cast<unsigned long long>(hits), runs);
    for (size_t i = 0; ok && i < distinct; i++)
        ok = t.add("%s{\"rva\":\"0x%X\",\"n\":%u}", i ? "," : "", s_histogram[i].rva, s_histogram[i].n);
    return ok && t.put("]\n  },\n");
}

// The newest 50 dispatches to addresses nothing could run, oldest first.
// The emulation thread may be recording one as this runs: an entry whose
// slot already holds a later one is left out.
UnknownDispatchEntry s_unknown_tail[50];

bool add_unknown_dispatch_tail(CrashText& t)
{
    const uint64_t seq = crash_trace_unknown_seq_get();
    const uint64_t want = seq < 50 ? seq : 50;
    unsigned n = 0;
    for (uint64_t i = seq - want; i < seq; i++) {
        crash_trace_unknown_get(&s_unknown_tail[n], i);
        if (s_unknown_tail[n].seq == i)
            n++;
    }
    bool ok = t.add("  \"unknown_dispatch_tail\": {\"total\": %llu, \"count\": %u, \"entries\": [",
                    static_cast<unsigned long long>(seq), n);
    for (unsigned i = 0; ok && i < n; i++) {
        const UnknownDispatchEntry& e = s_unknown_tail[i];
        ok = t.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                   "\"a1\":\"0x%08X\",\"frame\":%u}",
                   i ? "," : "", static_cast<unsigned long long>(e.seq), e.addr, e.phys, e.ra, e.a0, e.a1, e.frame);
    }
    return ok && t.put("]},\n");
}

// The 50 addresses that missed most often. The summary is taken from the
// emulation thread's tables as they are; a miss recorded meanwhile may be
// counted or not.
uint32_t s_miss_addrs[50], s_miss_homes[50], s_miss_kinds[50];
uint64_t s_miss_counts[50];

bool add_segment_misses(CrashText& t)
{
    const uint32_t n = psx_segment_miss_summary(s_miss_addrs, s_miss_homes, s_miss_counts, s_miss_kinds, 50);
    bool ok = t.add("  \"segment_misses\": {\"total\": %llu, \"unique\": %u, \"top\": [",
                    static_cast<unsigned long long>(psx_segment_miss_total()),
                    static_cast<unsigned>(psx_segment_miss_unique()));
    for (uint32_t i = 0; ok && i < n; i++)
        ok = t.add("%s{\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"count\":%llu,\"kind\":\"%s\"}", i ? "," : "",
                   s_miss_addrs[i], s_miss_homes[i], static_cast<unsigned long long>(s_miss_counts[i]),
                   psx_segment_miss_kind_name(s_miss_kinds[i]));
    return ok && t.put("]},\n");
}

// The block log keeps its newest record only.
bool add_dirty_block_tail(CrashText& t)
{
    DirtyBlockLogRecord r;
    const uint64_t total = psx_relaxed_load(g_dirty_ram_block_log_seq);
    const bool have = total != 0 && dirty_ram_block_log_latest(&r);
    bool ok = t.add("  \"dirty_block_tail\": {\"total\": %llu, \"count\": %u, \"entries\": [",
                    static_cast<unsigned long long>(total), have ? 1u : 0u);
    if (ok && have)
        ok = t.add("{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                   "\"frame\":%u}",
                   static_cast<unsigned long long>(r.seq), r.target, r.ra, r.a0, r.a1, r.frame);
    return ok && t.put("]}\n");
}

bool add_tails(CrashText& t)
{
    const uint64_t seq = crash_trace_dispatch_seq_get();
    const unsigned n = seq < 256 ? static_cast<unsigned>(seq) : 256;
    bool ok = t.add("  \"dispatch_tail\": {\"total\": %llu, \"count\": %u, \"addrs\": [",
                    static_cast<unsigned long long>(seq), n);
    for (unsigned i = 0; ok && i < n; i++)
        ok = t.add("%s\"0x%08X\"", i ? "," : "", crash_trace_dispatch_ring_get(static_cast<uint16_t>(seq - n + i)));
    ok = ok && t.put("]},\n") && add_unknown_dispatch_tail(t);
    return ok && add_segment_misses(t) && add_dirty_block_tail(t) && t.put("}\n");
}

// The text, then its own ending when the writer wants the file complete
// whatever came before; written to a temporary name and moved over the
// report, so that a reader never sees a part of it.
void write_report(const CrashText& t, const char* ending)
{
    char path[k_dir_bytes + 64], tmp[k_dir_bytes + 64];
    if (!crash_file_path(path, sizeof path, k_crash_report_file) ||
        !crash_file_path(tmp, sizeof tmp, "psx_last_run_report.json.tmp"))
        return;
    const int fd = host_raw_create(tmp);
    if (fd < 0)
        return;
    bool ok = host_raw_write(fd, t.buf, t.len);
    if (ending)
        ok = host_raw_write(fd, ending, std::strlen(ending)) && ok;
    ok = host_raw_close(fd) && ok;
    if (!ok || !host_raw_rename(tmp, path))
        host_raw_remove(tmp);
}

}  // namespace

// ---- where the files go -------------------------------------------------------------------

void psx_crash_trace_set_directory(const char* dir)
{
    char* next = s_dir.load() == s_dir_text[0] ? s_dir_text[1] : s_dir_text[0];
    size_t n = dir ? std::strlen(dir) : 0;
    if (n + 2 > k_dir_bytes)
        return;
    std::memcpy(next, dir, n);
    if (n > 0 && next[n - 1] != '/')
        next[n++] = '/';
    next[n] = '\0';
    // Every launch names it again; the same folder is left as it is, so a
    // reader of the buffer in use never sees it rewritten.
    if (std::strcmp(next, s_dir.load()) != 0)
        s_dir.store(next);
}

bool crash_file_path(char* out, size_t cap, const char* name)
{
    const int n = std::snprintf(out, cap, "%s%s", s_dir.load(), name);
    return n > 0 && static_cast<size_t>(n) < cap;
}

extern "C" {

// ---- the exit origin ---------------------------------------------------------------------------

void psx_crash_trace_set_exit_origin(const char* text)
{
    if (text)
        s_exit_origin.store(text);
}

const char* psx_crash_trace_exit_origin(void) { return s_exit_origin.load(); }

// ---- the report ----------------------------------------------------------------------------------

void psx_crash_trace_dump(const char* reason, const HostFault* fault)
{
    if (s_report_taken.exchange(true))
        return;
    // Where the scan starts: the interrupted code's stack or the caller's.
    const uintptr_t sp = fault ? fault->sp : reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    host_regions_read(&s_regions);
    CrashText t{s_report, sizeof s_report};
    s_report[0] = '\0';
    bool ok = add_head(t, reason);
    if (ok && fault)
        ok = add_seh(t, *fault);
    ok = ok && add_cpu(t) && add_loader_and_rings(t);
    (void)ok;  // a full buffer keeps what fit
    // The checkpoint: complete but for the host stack.
    write_report(t, "  \"native_stack\": null\n}\n");
    if (add_native_stack(t, sp))
        add_tails(t);
    write_report(t, nullptr);
}

const char* psx_crash_trace_record_fatal(const char* reason)
{
    const char* none = nullptr;
    if (g_psx_fatal_reason.compare_exchange_strong(none, reason))
        return reason;
    return none;
}

// ---- the crash line ------------------------------------------------------------------------------

void psx_crash_trace_crash_line(const char* text)
{
    char path[k_dir_bytes + 64];
    if (!crash_file_path(path, sizeof path, k_crash_line_file))
        return;
    const int fd = host_raw_create(path);
    if (fd < 0)
        return;
    if (text)
        host_raw_write(fd, text, std::strlen(text));
    host_raw_write(fd, "\n", 1);
    host_raw_close(fd);
}

// ---- the handlers --------------------------------------------------------------------------------

void psx_signal_handler(int signal)
{
    static char s_reason[64];
    std::snprintf(s_reason, sizeof s_reason, "signal_%d", signal);
    psx_crash_trace_dump(s_reason, nullptr);
    psx_crash_trace_record_fatal(s_reason);
    freeze_heartbeat_fatal_dump(s_reason);
}

void psx_seh_handler(const HostFault& fault)
{
    psx_crash_trace_dump("seh", &fault);
    psx_crash_trace_record_fatal("seh");
    freeze_heartbeat_fatal_dump("seh");
}

void psx_atexit_handler(void)
{
    if (!g_psx_fatal_reason.load())
        psx_crash_trace_dump("atexit", nullptr);
}

// ---- install -------------------------------------------------------------------------------

void psx_crash_trace_install_handlers(void)
{
    static bool s_installed = false;
    if (s_installed)
        return;
    s_installed = true;
    stop_request_install();
    // Read now, outside any handler: the image's code section and the
    // unwinder the watchdog's samples use.
    host_image_text();
    host_crash_handlers_install({psx_seh_handler, psx_signal_handler});
    std::atexit(psx_atexit_handler);
}

}  // extern "C"
