// The freeze watchdog (see freeze_watchdog.h). The heartbeat thread owns the
// ring and the policy; the fatal dump, which may come from any thread and
// from a crash handler, reads them as they stand and takes the dump slot
// like any other writer. Texts are built in static buffers and written
// with plain system calls.
#include "frontend/freeze_watchdog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "debug/debug_hooks.h"
#include "frontend/crash_report.h"
#include "frontend/crash_text.h"
#include "frontend/pacing.h"
#include "platform/address_space.h"
#include "platform/clock.h"
#include "platform/crash_signals.h"
#include "platform/raw_file.h"
#include "platform/thread_sample.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_relaxed.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_traps.h"
#include "runtime/core/psx_translated.h"
#include "runtime/mdec/mdec.h"
#include "runtime/sio/sio.h"

using namespace KestravinV4;

namespace {

// Samples the runtime's counters about ten times a second on a detached thread, compares each
// sample with the one 19 passes earlier and writes a JSON dump when the pair looks wedged. A pass
// stores the sample in the ring, classifies the pair, asks the policy whether a dump is due, tells
// it how the dump went, and rewrites the status file last so that it shows the outcome. The fatal
// path goes straight to the dump writer, past the policy. Both paths meet at s_dump_in_progress,
// which admits one dump writer at a time.
constexpr int k_ring = 64;
// 19 intervals of 100 ms make about 1.9 s, a little more in practice because the loop sleeps after
// the work of each pass. The value must stay below k_ring, or the lookup in heartbeat_pass would
// land on the sample just stored.
constexpr int k_window = 19;           // intervals between the two samples judged
// About 2 s at one sample per 100 ms. The samples must be consecutive: a wedge sample in between
// restarts the count.
constexpr int k_healthy_to_end = 20;   // healthy samples that end an episode
constexpr uint32_t k_fail_limit = 3;
constexpr uint64_t k_period_ns = 100000000;
constexpr int k_soft_samples = 8;      // stack samples of a soft wedge
constexpr uint64_t k_soft_sample_gap_ns = 2000000;
constexpr unsigned k_sample_timeout_ms = 200;

// ---- state ------------------------------------------------------------------------------------
HeartbeatSample s_ring[k_ring];
std::atomic<int> s_ring_head{0};
// Valid samples, at most k_ring. A pass that finds the watchdog paused zeroes it, so later samples
// are not compared with those taken before that pass.
std::atomic<int> s_ring_count{0};
char s_backend[32] = "psx-runtime";
std::atomic<bool> s_started{false};
std::atomic<int> s_paused{0};
std::atomic<int> s_last_wedge_kind{0};
// The dump slot: 1 while a thread is inside freeze_dump_write and owns s_dump_buffer and s_piece.
std::atomic<int> s_dump_in_progress{0};
std::atomic<uint32_t> s_dump_sequence{0};
// Changed on the heartbeat thread alone. The fatal dump bypasses it and so appears in none of its
// counts.
FreezeDumpPolicy s_policy;
bool s_can_sample = false;

char s_status_text[65536];
char s_dump_buffer[65536];
char s_cpu_text[6144];
char s_piece[4096];

// ---- counters ------------------------------------------------------------------------------------
// Everything a pass reads: the ring's sample and the counters the files
// show beside it.
struct Counters {
    // Copied whole into the ring. A field added to the sample has to be filled in read_counters
    // and printed in add_ring_entry to reach the files.
    HeartbeatSample s;
    uint64_t total_checks = 0, dispatch_count = 0, cooldown = 0, exception_entries = 0;
    uint32_t sio_irq_pending = 0, sio_card_active = 0, i_mask = 0, tx_writes = 0;
    int32_t sio_irq_countdown = 0;
};

// Takes no lock and does not stop the emulation, so the values may stem from slightly different
// moments. That is enough for the classifier, which looks at changes over about two seconds.
Counters read_counters()
{
    Counters c;
    uint64_t diag[6];
    // The six slots are positional; the assignments below depend on the order in which
    // psx_get_freeze_diag fills them.
    psx_get_freeze_diag(diag);
    c.total_checks = diag[0];
    c.dispatch_count = diag[1];
    c.s.in_exception = static_cast<uint8_t>(diag[2]);
    c.cooldown = diag[3];
    c.exception_entries = diag[4];
    c.s.reentry_blocks = diag[5];
    uint32_t stat = 0, ctrl = 0;
    sio_get_freeze_diag(&c.sio_irq_pending, &c.sio_irq_countdown, &stat, &ctrl, &c.sio_card_active);
    c.s.sio_stat = static_cast<uint16_t>(stat);
    c.s.sio_ctrl = static_cast<uint16_t>(ctrl);
    c.s.mc_max_state = static_cast<uint8_t>(sio_get_mc_max_state());
    c.tx_writes = sio_get_tx_writes();
    c.s.frame = psx_relaxed_load(s_frame_count);
    c.s.cycles = psx_relaxed_load(psx_cycle_count);
    c.s.dirty_insns = psx_relaxed_load(g_dirty_ram_insns_run);
    c.s.current_func = psx_relaxed_load(g_debug_current_func_addr);
    c.s.last_store_pc = psx_relaxed_load(g_debug_last_store_pc);
    c.s.i_stat = psx_relaxed_load(i_stat);
    c.i_mask = psx_relaxed_load(i_mask);
    c.s.wall = static_cast<int64_t>(std::time(nullptr));
    c.s.tcp_stall_ms = debug_server_get_tcp_stall_ms();
    uint16_t t1 = 0;
    timers_get_debug(1, &t1, nullptr, nullptr, nullptr);
    c.s.t1_count = t1;
    c.s.t1_irq_fired = psx_relaxed_load(g_timer_irq_fired[1]);
    return c;
}

// ---- texts ------------------------------------------------------------------------------------------

bool add_ring_entry(CrashText& t, const HeartbeatSample& s)
{
    return t.add("{\"wall\":%lld,\"frame\":%llu,\"cyc\":%llu,\"exc_re\":%llu,\"dirty_insns\":%llu,\"cur_fn\":\"0x%08X\","
                 "\"store_pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\","
                 "\"in_exc\":%u,\"mc_max\":%u,\"t1_count\":%u,\"t1_irq_fired\":%llu,\"tcp_ms\":%llu}",
                 static_cast<long long>(s.wall), static_cast<unsigned long long>(s.frame),
                 static_cast<unsigned long long>(s.cycles), static_cast<unsigned long long>(s.reentry_blocks),
                 static_cast<unsigned long long>(s.dirty_insns), s.current_func, s.last_store_pc, s.i_stat,
                 s.sio_stat, s.sio_ctrl, s.in_exception, s.mc_max_state, s.t1_count,
                 static_cast<unsigned long long>(s.t1_irq_fired), static_cast<unsigned long long>(s.tcp_stall_ms));
}

// The valid samples, oldest first, one a line indented by four blanks.
bool add_ring(CrashText& t, const char* name)
{
    // The head is the slot to be written next, so the oldest valid sample lies count slots behind
    // it. With head 3 and count 5 the loop visits slots 62, 63, 0, 1 and 2. Adding k_ring keeps
    // the index from going negative, as count is at most k_ring.
    const int head = s_ring_head.load(), count = s_ring_count.load();
    bool ok = t.add("  \"%s\": [", name);
    for (int i = 0; ok && i < count; i++) {
        const HeartbeatSample s = s_ring[(head - count + i + k_ring) % k_ring];
        ok = t.put(i ? ",\n    " : "\n    ") && add_ring_entry(t, s);
    }
    // Ends in a comma even when the ring is empty, so the caller must write another member after
    // it.
    return ok && t.put(count ? "\n  ],\n" : "],\n");
}

// Opens the JSON object and leaves it open; the caller writes the closing brace.
bool add_common_head(CrashText& t, const Counters& c)
{
    return t.add("{\n  \"backend\": \"%s\",\n  \"wall_clock_epoch\": %lld,\n  \"frame_count\": %llu,\n"
                 "  \"psx_cycle_count\": %llu,\n  \"current_func\": \"0x%08X\",\n  \"last_store_pc\": \"0x%08X\",\n"
                 "  \"total_checks\": %llu,\n  \"dispatch_count\": %llu,\n  \"in_exception\": %u,\n",
                 s_backend, static_cast<long long>(c.s.wall), static_cast<unsigned long long>(c.s.frame),
                 static_cast<unsigned long long>(c.s.cycles), c.s.current_func, c.s.last_store_pc,
                 static_cast<unsigned long long>(c.total_checks), static_cast<unsigned long long>(c.dispatch_count),
                 c.s.in_exception);
}

// Reads the live counters, not c, so dirty_ram_insns can differ from the dirty_insns of the newest
// ring sample.
bool add_dirty_and_bails_tail(CrashText& t)
{
    return t.add("  \"dirty_ram_blocks\": %llu,\n  \"dirty_ram_insns\": %llu,\n  \"dirty_pump_max_gap_insns\": %llu,\n"
                 "  \"dirty_pump_count\": %llu,\n",
                 static_cast<unsigned long long>(psx_relaxed_load(g_dirty_ram_blocks_run)),
                 static_cast<unsigned long long>(psx_relaxed_load(g_dirty_ram_insns_run)),
                 static_cast<unsigned long long>(psx_relaxed_load(g_dirty_pump_max_gap_insns)),
                 static_cast<unsigned long long>(psx_relaxed_load(g_dirty_pump_count)));
}

bool add_bail_counts(CrashText& t, const Counters& c)
{
    return t.add("  \"tcp_send_stall_ms\": %llu,\n  \"tcp_clients_dropped\": 0,\n  \"bail_first\": %llu,\n"
                 "  \"bail_resolved\": %llu,\n  \"bail_flattened\": %llu,\n  \"bail_anomaly\": 0,\n",
                 static_cast<unsigned long long>(c.s.tcp_stall_ms),
                 static_cast<unsigned long long>(psx_relaxed_load(g_psx_bail_first)),
                 static_cast<unsigned long long>(psx_relaxed_load(g_psx_bail_resolved)),
                 static_cast<unsigned long long>(psx_relaxed_load(g_psx_bail_flattened)));
}

// The status file's text into s_status_text; 0 when its members do not fit.
size_t format_status(const Counters& c)
{
    CrashText t{s_status_text, sizeof s_status_text};
    s_status_text[0] = '\0';
    uint16_t t1_count = 0, t1_target = 0;
    uint32_t t1_mode = 0;
    // A second reading of timer 1, for the target and mode that the sample lacks. The t1_count
    // shown here can therefore differ from the one in the ring's last entry.
    timers_get_debug(1, &t1_count, &t1_target, &t1_mode, nullptr);
    uint32_t top_ra = 0, top_pc = 0, top_sp = 0, top_gsp = 0, unique = 0;
    uint64_t top_count = 0;
    psx_bail_ledger_top(&top_ra, &top_pc, &top_sp, &top_gsp, &top_count, &unique);
    PsxIrqStats irq{};
    psx_irq_get_stats(&irq);
    // Loaded once, so that the escaping here and the choice between text and null further down
    // agree even if another thread sets the reason in between. With no reason fatal_text stays
    // unfilled and is not read.
    const char* fatal = g_psx_fatal_reason.load();
    char fatal_text[crash_json_escape_room(k_crash_reason_max)];
    if (fatal)
        crash_json_escape(fatal_text, sizeof fatal_text, fatal, k_crash_reason_max, CrashEscape::blank_controls);
    // From here on ok stops the chain at the first member that does not fit, which makes the
    // function return 0 and leaves the previous status file in place.
    bool ok = add_common_head(t, c);
    ok = ok && t.add("  \"post_exception_cooldown\": %llu,\n  \"exception_entries\": %llu,\n"
                     "  \"exception_reentry_blocks\": %llu,\n  \"sio_irq_pending\": %u,\n  \"sio_irq_countdown\": %d,\n"
                     "  \"sio_stat\": \"0x%04X\",\n  \"sio_ctrl\": \"0x%04X\",\n  \"sio_card_active\": %u,\n"
                     "  \"i_stat\": \"0x%08X\",\n  \"i_mask\": \"0x%08X\",\n  \"mc_max_state\": %u,\n  \"tx_writes\": %u,\n",
                     static_cast<unsigned long long>(c.cooldown), static_cast<unsigned long long>(c.exception_entries),
                     static_cast<unsigned long long>(c.s.reentry_blocks), c.sio_irq_pending, c.sio_irq_countdown,
                     c.s.sio_stat, c.s.sio_ctrl, c.sio_card_active, c.s.i_stat, c.i_mask, c.s.mc_max_state,
                     c.tx_writes);
    ok = ok && add_dirty_and_bails_tail(t);
    // The clock source is bits 8 and 9 of the mode, the interrupt on target bit 4. A mode of
    // 0x0158 gives t1_clock_src 1 and t1_irq_on_target 1.
    ok = ok && t.add("  \"t1_count\": %u,\n  \"t1_target\": %u,\n  \"t1_mode\": \"0x%04X\",\n  \"t1_clock_src\": %u,\n"
                     "  \"t1_irq_on_target\": %u,\n  \"t1_irq_fired\": %llu,\n",
                     t1_count, t1_target, t1_mode & 0xFFFFu, (t1_mode >> 8) & 3u, (t1_mode >> 4) & 1u,
                     static_cast<unsigned long long>(c.s.t1_irq_fired));
    ok = ok && t.add("  \"bail_top_site_ra\": \"0x%08X\",\n  \"bail_top_wild_pc\": \"0x%08X\",\n"
                     "  \"bail_top_site_sp\": \"0x%08X\",\n  \"bail_top_guest_sp\": \"0x%08X\",\n  \"bail_top_count\": %llu,\n"
                     "  \"bail_unique_keys\": %u,\n  \"bail_first_site_ra\": \"0x%08X\",\n  \"bail_first_wild_pc\": \"0x%08X\",\n"
                     "  \"bail_first_frame\": %u,\n  \"bail_first_in_exc\": %u,\n",
                     top_ra, top_pc, top_sp, top_gsp, static_cast<unsigned long long>(top_count), unique,
                     psx_relaxed_load(g_bail_first_site_ra), psx_relaxed_load(g_bail_first_wild_pc), psx_relaxed_load(g_bail_first_frame),
                     psx_relaxed_load(g_bail_first_in_exc));
    ok = ok && t.add("  \"ra_tw_latched\": %u,\n  \"ra_tw_site\": \"0x%08X\",\n  \"ra_tw_pc\": \"0x%08X\",\n"
                     "  \"ra_tw_prev_ra\": \"0x%08X\",\n  \"ra_tw_frame\": %u,\n  \"ra_tw_in_exc\": %u,\n"
                     "  \"ra_tw_sp\": \"0x%08X\",\n",
                     psx_relaxed_load(g_ra_tw_latched), psx_relaxed_load(g_ra_tw_site), psx_relaxed_load(g_ra_tw_pc), psx_relaxed_load(g_ra_tw_prev_ra),
                     psx_relaxed_load(g_ra_tw_frame), psx_relaxed_load(g_ra_tw_in_exc), psx_relaxed_load(g_ra_tw_sp));
    ok = ok && t.add("  \"vblank_raise_count\": %llu,\n  \"vblank_deliver_count\": %llu,\n  \"vblank_ack_count\": %llu,\n"
                     "  \"irq_deliver_count\": %llu,\n",
                     static_cast<unsigned long long>(irq.vblanks_raised),
                     static_cast<unsigned long long>(irq.vblanks_delivered),
                     static_cast<unsigned long long>(psx_relaxed_load(g_vblank_ack_count)),
                     static_cast<unsigned long long>(irq.delivered));
    ok = ok && add_bail_counts(t, c);
    ok = ok && t.add("  \"automatic_freeze_dumps\": %u,\n  \"failed_freeze_dumps\": %u,\n"
                     "  \"suppressed_freeze_events\": %u,\n  \"automatic_freeze_dump_limit\": %u,\n",
                     psx_relaxed_load(s_policy.dumps_written), psx_relaxed_load(s_policy.dumps_failed), psx_relaxed_load(s_policy.suppressed),
                     k_freeze_automatic_dump_limit);
    ok = ok && (fatal ? t.add("  \"fatal\": \"%s\",\n", fatal_text) : t.put("  \"fatal\": null,\n"));
    if (!ok)
        return 0;
    // The ring and the CPU block may not fit whole: the members alone still
    // make a file, closed below.
    const size_t members = t.len;
    const size_t cpu = hb_format_cpu_scratchpad(s_cpu_text, sizeof s_cpu_text);
    if (!(add_ring(t, "ring") && cpu && t.put(s_cpu_text, cpu) && t.put("}\n"))) {
        // Cuts the text back to the end of the last plain member, dropping whatever part of the
        // ring or CPU block was added, and closes the object with an empty ring. The result is
        // still valid JSON, without the CPU block.
        t.len = members;
        if (!(t.put("  \"ring\": []\n}\n")))
            return 0;
    }
    return t.len;
}

// Writes a temporary file and renames it over the real one, so that a tool polling the status does
// not read a half-written text. If the write fails the temporary file is removed and the older
// status remains.
void write_status(const Counters& c)
{
    const size_t n = format_status(c);
    if (n == 0)
        return;
    char path[4200], tmp[4200];
    if (!crash_file_path(path, sizeof path, "psx_freeze_heartbeat.json") ||
        !crash_file_path(tmp, sizeof tmp, "psx_freeze_heartbeat.json.tmp"))
        return;
    if (host_raw_write_file(tmp, s_status_text, n))
        host_raw_rename(tmp, path);
    else
        host_raw_remove(tmp);
}

// ---- dumps ------------------------------------------------------------------------------------------

// A dump file through the 64 KiB buffer: pieces gather there and go out by
// whole buffers.
struct DumpSink {
    int fd;
    bool ok = true;
    CrashText t{s_dump_buffer, sizeof s_dump_buffer};

    void flush()
    {
        // The write stands left of the && so that it is tried even after an earlier failure. Once
        // ok is false it stays false, and freeze_dump_write then deletes the file.
        if (t.len)
            ok = host_raw_write(fd, t.buf, t.len) && ok;
        t.len = 0;
        t.buf[0] = '\0';
    }
    void put(const char* p, size_t n)
    {
        if (t.put(p, n))
            return;
        // Flushing before the second try keeps the pieces in order. A text that does not fit even
        // the empty buffer, such as a big chunk from a trace section, is written directly.
        flush();
        if (!t.put(p, n))
            ok = host_raw_write(fd, p, n) && ok;
    }
    void put(const char* p) { put(p, std::strlen(p)); }
    // A piece that the text itself builds (a few lines at most).
    template <typename F>
    void piece(F&& build)
    {
        // The text is built in s_piece first and then copied to the sink, so one piece is limited
        // to 4096 bytes. A builder that runs out of room marks the whole dump as failed.
        CrashText p{s_piece, sizeof s_piece};
        s_piece[0] = '\0';
        if (!build(p))
            ok = false;
        put(p.buf, p.len);
    }
};

// The names of the frames, once the thread they came from runs again.
void put_frames(DumpSink& out, const uintptr_t* frames, int n)
{
    for (int i = 0; i < n; i++) {
        HostSymbol sym;
        // Lookup and the strings below can need the heap or other locks. Done while the sampled
        // thread was stopped, they could wait for a lock which that thread holds.
        const bool known = host_symbol_lookup(frames[i], &sym);
        static char s_name[crash_json_escape_room(510)];
        static char s_module[crash_json_escape_room(k_crash_module_path_max)];
        out.piece([&](CrashText& p) {
            bool ok = p.add("%s{\"depth\":%d,\"addr\":\"0x%016llX\"", i ? "," : "", i,
                            static_cast<unsigned long long>(frames[i]));
            if (ok && known && !sym.name.empty()) {
                crash_json_escape(s_name, sizeof s_name, sym.name.c_str(), 510, CrashEscape::underscore);
                ok = p.add(",\"symbol\":\"%s\",\"displacement\":%llu", s_name,
                           static_cast<unsigned long long>(sym.displacement));
            }
            if (ok && known && !sym.module.empty()) {
                // Keeps only the file name of the module, without its directories; a path without
                // a slash is used whole.
                const size_t slash = sym.module.rfind('/');
                const std::string base = slash == std::string::npos ? sym.module : sym.module.substr(slash + 1);
                crash_json_escape(s_module, sizeof s_module, base.c_str(), k_crash_module_path_max,
                                  CrashEscape::drop_controls);
                // The offset from the module's load address stays comparable between runs that
                // load it elsewhere: frame 0x7F0000012345 in a module based at 0x7F0000010000
                // gives 0x2345.
                ok = p.add(",\"module\":\"%s\",\"rva\":\"0x%llX\"", s_module,
                           static_cast<unsigned long long>(frames[i] - sym.module_base));
            }
            return ok && p.put("}");
        });
    }
}

// One walk of the watched thread: [] when it cannot be taken.
void put_walk(DumpSink& out)
{
    uintptr_t frames[k_host_sample_frames];
    const int n = s_can_sample ? host_thread_sample(frames, k_host_sample_frames, k_sample_timeout_ms) : -1;
    out.put("[");
    if (n > 0)
        put_frames(out, frames, n);
    out.put("]");
}

// A hard freeze gets one walk in main_stack. The three soft wedges get eight walks in
// main_stack_samples, because their thread is still moving and a single walk could catch it
// anywhere; frames that recur show where it spends its time. Both members are written in every
// case, empty for a fatal dump or when no sampler is ready.
void put_main_stack(DumpSink& out, int kind)
{
    const bool other_thread = s_can_sample && host_thread_sampler_ready();
    out.put("  \"main_stack\": ");
    if (kind == k_wedge_hard_freeze && other_thread)
        put_walk(out);
    else
        out.put("[]");
    out.put(",\n  \"main_stack_samples\": [");
    if (other_thread && (kind == k_wedge_reentry_storm || kind == k_wedge_slow_frames || kind == k_wedge_spin_freeze)) {
        for (int i = 0; i < k_soft_samples; i++) {
            out.put(i ? ",\n    " : "\n    ");
            put_walk(out);
            // With eight gaps of 2 ms the pauses add 16 ms, on top of the walks, each of which is
            // given a 200 ms timeout.
            host_sleep_ns(k_soft_sample_gap_ns);
        }
        out.put("\n  ");
    }
    out.put("],\n");
}

// The debug server's sections of a dump, in their order, with the entry
// limit each is written with.
struct TraceSection {
    const char* name;
    const char* cap_name;
    int section, cap;
};
// The name is the member that holds the section, while cap_name is its key under "caps"; they
// differ for some, as with frame_history and frames. A reader can compare a section's length with
// its cap to see whether it may have been cut.
constexpr TraceSection k_trace_sections[] = {
    {"wtrace_all", "wtrace_all", DEBUG_FREEZE_WTRACE_ALL, 262144},
    {"wtrace", "wtrace", DEBUG_FREEZE_WTRACE, 65536},
    {"frame_history", "frames", DEBUG_FREEZE_FRAME_HISTORY, 3600},
    {"sio_pc_trace", "sio_pc", DEBUG_FREEZE_SIO_PC, 65536},
    {"thread_trace", "thread", DEBUG_FREEZE_THREAD_TRACE, 65536},
    {"restore_trace", "restore", DEBUG_FREEZE_RESTORE_TRACE, 65536},
    {"fn_entry", "fn_entry", DEBUG_FREEZE_FN_ENTRY, 65536},
    {"dirty_block", "dirty_block", DEBUG_FREEZE_DIRTY_BLOCK, 262144},
};

// Lets the debug server's plain callback reach the DumpSink, passed through as an untyped pointer.
void put_to_sink(void* sink, const char* text, size_t n) { static_cast<DumpSink*>(sink)->put(text, n); }

// Returns true only when the complete file was written and closed. If another dump holds the slot
// it returns false at once without waiting, which the heartbeat books as a failed dump.
bool freeze_dump_write(const Counters& c, int kind)
{
    int idle = 0;
    if (!s_dump_in_progress.compare_exchange_strong(idle, 1))
        return false;
    char name[128], path[4200];
    // The number keeps apart two dumps of the same second, whose names would otherwise be equal. A
    // failed attempt uses one up too.
    const unsigned seq = s_dump_sequence.fetch_add(1);
    bool ok = freeze_dump_format_path(name, sizeof name, s_backend, static_cast<long long>(c.s.wall), seq) &&
              crash_file_path(path, sizeof path, name);
    const int fd = ok ? host_raw_create(path) : -1;
    if (fd >= 0) {
        DumpSink out{fd};
        out.piece([&](CrashText& t) { return add_common_head(t, c); });
        out.piece([&](CrashText& t) {
            return t.add("  \"exception_entries\": %llu,\n  \"exception_reentry_blocks\": %llu,\n"
                         "  \"sio_stat\": \"0x%04X\",\n  \"sio_ctrl\": \"0x%04X\",\n  \"sio_card_active\": %u,\n"
                         "  \"i_stat\": \"0x%08X\",\n  \"i_mask\": \"0x%08X\",\n  \"mc_max_state\": %u,\n"
                         "  \"tx_writes\": %u,\n",
                         static_cast<unsigned long long>(c.exception_entries),
                         static_cast<unsigned long long>(c.s.reentry_blocks), c.s.sio_stat, c.s.sio_ctrl,
                         c.sio_card_active, c.s.i_stat, c.i_mask, c.s.mc_max_state, c.tx_writes);
        });
        out.piece([&](CrashText& t) { return add_dirty_and_bails_tail(t) && add_bail_counts(t, c); });
        out.piece([&](CrashText& t) {
            return t.add("  \"present_slow_count\": %u,\n  \"present_vsync_disabled\": %d,\n  \"wedge_kind\": %d,\n"
                         "  \"wedge_kind_name\": \"%s\",\n",
                         psx_relaxed_load(g_present_slow_count), psx_relaxed_load(g_present_vsync_disabled), kind,
                         freeze_wedge_kind_name(kind));
        });
        out.piece([](CrashText& t) {
            bool ok = t.put("  \"caps\": {");
            for (const TraceSection& s : k_trace_sections)
                ok = ok && t.add("%s\"%s\":%d", &s == k_trace_sections ? "" : ",", s.cap_name, s.cap);
            return ok && t.put("},\n");
        });
        // The ring is the one piece larger than a few lines: it gets the
        // buffer to itself.
        out.flush();
        out.ok = add_ring(out.t, "heartbeat_ring") && out.ok;
        // The debug server's trace rings, each at most its cap.
        for (const TraceSection& t : k_trace_sections) {
            // Each section adds its own trailing comma, as does the stack part after it. This
            // works because the CPU block always follows as the last content before the closing
            // brace.
            out.put("  \"");
            out.put(t.name);
            out.put("\": ");
            debug_server_freeze_dump_section(t.section, t.cap, put_to_sink, &out);
            out.put(",\n");
        }
        put_main_stack(out, kind);
        const size_t cpu = hb_format_cpu_scratchpad(s_cpu_text, sizeof s_cpu_text);
        out.ok = cpu > 0 && out.ok;
        out.put(s_cpu_text, cpu);
        out.put("}\n");
        out.flush();
        // The close comes first so that the descriptor is released even when a write has failed,
        // and an error reported only on closing counts as well. An incomplete file is removed, so
        // the dumps left on disk are whole.
        ok = host_raw_close(fd) && out.ok;
        if (!ok)
            host_raw_remove(path);
    } else {
        ok = false;
    }
    // Each path after the claim passes here. An early return added above would keep the slot taken
    // and block every later dump, the fatal one included.
    s_dump_in_progress.store(0);
    return ok;
}

// ---- the heartbeat -----------------------------------------------------------------------------------

void heartbeat_pass()
{
    const Counters c = read_counters();
    const int head = s_ring_head.load();
    // The sample is stored before the head moves past it, so a fatal dump on another thread that
    // sees the new head finds that slot filled.
    s_ring[head] = c.s;
    s_ring_head.store((head + 1) % k_ring);
    const int n = s_ring_count.load();
    const bool paused = s_paused.load(std::memory_order_relaxed) != 0;
    int kind = k_wedge_none;
    // Sampling goes on during a pause, but nothing is judged and the policy is not asked. After
    // the pause 19 samples must gather before the next comparison; the policy counts those passes
    // as healthy.
    if (paused) {
        s_ring_count.store(0);
        s_last_wedge_kind.store(0);
    } else {
        if (n < k_ring)
            s_ring_count.store(n + 1);
        // n is the count before this sample, so n >= 19 means that a sample 19 intervals old
        // exists. With head 5 the older one is in slot (5 - 19 + 64) % 64 = 50.
        if (n >= k_window)
            kind = freeze_classify(c.s, s_ring[(head - k_window + k_ring) % k_ring], mdec_recently_active);
        if (freeze_dump_policy_observe(&s_policy, kind, g_psx_fatal_reason.load() != nullptr)) {
            s_last_wedge_kind.store(kind);
            // A granted request must be answered with its result. Without the answer neither the
            // written count nor the closing of the wedge class would advance.
            freeze_dump_policy_record_result(&s_policy, freeze_dump_write(c, kind));
        }
    }
    write_status(c);
}

void heartbeat_loop()
{
    host_crash_thread_prepare();
    for (;;) {
        heartbeat_pass();
        // The pause starts when the pass has ended, so a long dump delays the next sample instead
        // of letting several follow in a burst.
        host_sleep_ns(k_period_ns);
    }
}

}  // namespace

const char* freeze_wedge_kind_name(int kind)
{
    switch (kind) {
    case k_wedge_hard_freeze: return "hard_freeze";
    case k_wedge_reentry_storm: return "reentry_storm";
    case k_wedge_slow_frames: return "slow_frames";
    case k_wedge_fatal: return "fatal";
    case k_wedge_spin_freeze: return "spin_freeze";
    default: return "unknown";
    }
}

// Judges two samples by their differences, and the order of the tests matters: the first match
// wins. Only the end points are compared, so what happened between them goes unseen. A null
// mdec_recent skips the movie decoder test.
int freeze_classify(const HeartbeatSample& now, const HeartbeatSample& then, int (*mdec_recent)(uint32_t))
{
    // A frame count that went backwards also lands here. Past this test frames is at least 1,
    // which the division below relies on.
    if (now.frame <= then.frame)
        return k_wedge_hard_freeze;
    const uint64_t frames = now.frame - then.frame;
    const uint64_t reentries = now.reentry_blocks > then.reentry_blocks ? now.reentry_blocks - then.reentry_blocks : 0;
    // Integer division, so the quotient must reach 20001: over 10 frames, 200010 blocked entries
    // count as a storm and 200009 do not. Tested before the frame rate, so a storm that also slows
    // the frames is still named a storm.
    if (reentries / frames > 20000)
        return k_wedge_reentry_storm;
    // Fewer than 10 frames in about 1.9 s, roughly five a second or less.
    if (frames < 10)
        return k_wedge_slow_frames;
    // Frames advance normally from here on. A change in any one of the three counts as progress; a
    // spin needs all of them to be equal.
    if (now.current_func != then.current_func || now.last_store_pc != then.last_store_pc ||
        now.dirty_insns != then.dirty_insns)
        return k_wedge_none;
    // Recent decoder activity excuses an unchanged function and store address. The span asked
    // about is the frames between the samples plus one.
    if (mdec_recent && mdec_recent(static_cast<uint32_t>(frames + 1)))
        return k_wedge_none;
    return k_wedge_spin_freeze;
}

extern "C" {

// Returns 1 when a dump should be written now. Consecutive wedge samples form one episode, which
// asks once, and once more if a soft wedge turns hard. Slow frames, for example, open an episode
// and get a dump; if the frames then stop altogether a hard dump follows, and further samples
// return 0 until 20 healthy ones end the episode.
int freeze_dump_policy_observe(FreezeDumpPolicy* p, int kind, int fatal_seen)
{
    // After a fatal reason no automatic dump is asked for and the state stays as it was; that dump
    // comes from freeze_heartbeat_fatal_dump.
    if (!p || fatal_seen)
        return 0;
    if (kind == k_wedge_none) {
        if (p->episode_active && ++p->healthy >= k_healthy_to_end) {
            p->healthy = 0;
            p->episode_kind = 0;
            p->episode_active = 0;
        }
        return 0;
    }
    if (kind != k_wedge_hard_freeze && kind != k_wedge_reentry_storm && kind != k_wedge_slow_frames &&
        kind != k_wedge_spin_freeze)
        return 0;
    p->healthy = 0;
    if (p->episode_active) {
        // Within an episode only a soft wedge turning hard asks again.
        if (kind != k_wedge_hard_freeze || p->episode_kind == k_wedge_hard_freeze)
            return 0;
        // Stays hard for the rest of the episode, so easing back to a soft wedge and freezing
        // again asks for nothing more.
        p->episode_kind = k_wedge_hard_freeze;
    } else {
        p->episode_active = 1;
        p->episode_kind = static_cast<uint32_t>(kind);
    }
    const bool hard = p->episode_kind == k_wedge_hard_freeze;
    // Hard and soft wedges are closed separately, so a soft dump early in the run does not use up
    // the hard one. The suppressed count rises once for an episode or escalation, not once a
    // sample, because later samples return above.
    if (hard ? p->hard_closed : p->soft_closed) {
        p->suppressed++;
        return 0;
    }
    // Marks the request as open until freeze_dump_policy_record_result clears it.
    p->requested_kind = p->episode_kind;
    return 1;
}

// Does nothing unless a request is open, so a second call for the same dump is not counted. One
// success closes the class for the run; so does the third failure.
void freeze_dump_policy_record_result(FreezeDumpPolicy* p, int ok)
{
    if (!p || p->requested_kind == 0)
        return;
    const bool hard = p->requested_kind == k_wedge_hard_freeze;
    if (ok) {
        p->dumps_written++;
        (hard ? p->hard_closed : p->soft_closed) = 1;
    } else {
        p->dumps_failed++;
        // Failures add up over the whole run and are not cleared by a healthy stretch. Ending the
        // episode below is what allows another try, since an active one of the same kind would not
        // ask again.
        uint32_t& failures = hard ? p->hard_failures : p->soft_failures;
        if (++failures >= k_fail_limit)
            (hard ? p->hard_closed : p->soft_closed) = 1;
        // The next wedge sample asks again.
        p->healthy = 0;
        p->episode_kind = 0;
        p->episode_active = 0;
    }
    p->requested_kind = 0;
}

bool freeze_dump_format_path(char* buffer, size_t size, const char* backend, long long epoch, unsigned sequence)
{
    if (size == 0)
        return false;
    const int n = std::snprintf(buffer, size, "psx_freeze_dump_%s_%lld_%u.json", backend ? backend : "", epoch,
                                sequence);
    // False for an encoding error, for a name cut short by the buffer, and for one of 128
    // characters or more even in a larger buffer.
    return n > 0 && static_cast<size_t>(n) < size && n < 128;
}

void freeze_heartbeat_start(const char* backend)
{
    static bool s_once = false;
    if (s_once)
        return;
    // Set before anything can fail, so a failed start is not tried again by a later call.
    s_once = true;
    if (backend && *backend) {
        // Keeps at most 31 characters; strncpy leaves a longer name without its terminator, which
        // the next line adds.
        std::strncpy(s_backend, backend, sizeof s_backend - 1);
        s_backend[sizeof s_backend - 1] = '\0';
    }
    // This and the backend name are set before the thread is created, so the heartbeat thread sees
    // both without further locking.
    s_can_sample = host_thread_sampler_register();
    try {
        std::thread(heartbeat_loop).detach();
        s_started.store(true);
    } catch (const std::system_error&) {
        // No watchdog this run.
    }
}

// Takes effect at the next pass, and a dump already being written runs on. Relaxed order is enough
// because no other data is handed over with the flag. Returns the stored value, 1 for any nonzero
// flag.
int freeze_heartbeat_set_paused(int flag)
{
    const int v = flag ? 1 : 0;
    s_paused.store(v, std::memory_order_relaxed);
    return v;
}

void freeze_heartbeat_fatal_dump(const char*)
{
    static std::atomic<bool> s_done{false};
    // The flag is set before the dump begins, so a second fatal condition, even one raised while
    // dumping, returns here instead of recursing.
    if (s_done.exchange(true))
        return;
    // Takes fresh counters on the calling thread and adds no sample to the ring, so the dump's
    // head can be newer than the last entry of its heartbeat_ring.
    const Counters c = read_counters();
    s_last_wedge_kind.store(k_wedge_fatal);
    freeze_dump_write(c, k_wedge_fatal);
}

}  // extern "C"
