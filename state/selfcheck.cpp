// The determinism self-check. A window: wait for a safe address and take a
// raw snapshot (phase 2), record span frames of pads and digest rows
// (phase 3), then reload (phase 4) and replay (phase 5): PRIME warm-up
// passes, then three counted ones. Pass 1 is compared with the recording
// (restore drift), pass 2 with pass 1 (cold), pass 3 with pass 2 (warm):
// the warm comparison decides PASS or FAIL. Every load first takes a raw
// rollback snapshot, so a load that fails midway puts the machine back and
// only loses its window.
#include "state/selfcheck.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "frontend/savestate_hooks.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_idle.h"
#include "runtime/core/psx_kernel_bless.h"
#include "runtime/core/psx_lockstep.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/spu/spu.h"
#include "state/boot_state.h"
#include "state/netplay.h"
#include "state/savestate.h"
#include "state/state_digest.h"

// A phase machine kept in file-wide state is driven from three hooks. psx_selfcheck_finish_frame
// runs once per host frame, advances s_boundary and opens, records, replays or abandons a window.
// The snapshot is taken in psx_selfcheck_poll, and an armed load is done from
// psx_selfcheck_flush_load, after which do_load hands control to the scheduler at the restored pc.
// Pads reach the recording through psx_selfcheck_note_pad and are fed back by replay_frame, which
// compares digest rows and arms the next load until the third counted pass is reported. Until
// psx_selfcheck_init has run with the check switched on, the phase is k_off and the hooks do
// nothing.
static_assert(sizeof(PsxSelfcheckRow) == 132);
// A row is 64 bytes of pads plus 17 digests of 4 bytes, 132 in all, so it has no padding and
// memcmp on whole rows compares only real data. A pad record must be 8 bytes because the staged
// array is copied straight onto the row's pads[8][8].
static_assert(sizeof(PsxNetPad) == 8);

namespace {

// Both the size of the row arrays and the upper clamp of the span setting, so an index below the
// span stays inside the arrays.
constexpr uint32_t k_max_span = 120;
constexpr uint32_t k_first_window = 900;
constexpr uint32_t k_arm_frames = 10;
// The twelve bits from 4 to 15, each once. Start, bit 3, is kept apart because the masher draws it
// with its own, lower chance.
constexpr uint16_t k_mash_bits[12] = {16, 64, 128, 32, 4096, 8192, 16384, 32768, 1024, 2048, 256, 512};
constexpr uint16_t k_start = 1u << 3;

// The order matters: the query functions at the end test ranges, such as >= k_snap for an open
// window and >= k_record for locked input. A new phase has to be placed with those tests in mind.
enum Phase { k_off, k_waiting, k_snap, k_record, k_load, k_replay };

PsxSelfcheckSettings s_cfg;
int s_phase = k_off;
// s_boundary counts frames finished since init. It is not rewound by a load, unlike s_frame_count,
// so deadlines and the interval go on counting through replays.
uint32_t s_boundary = 0, s_next_window = 0, s_arm_deadline = 0, s_window_no = 0;
CPUState* s_cpu = nullptr;
uint32_t s_bios_checksum = 0, s_entry_pc = 0;

// Filled by take_snapshot and kept through every warm-up and counted load of the window, since
// each one restores the same bytes. free_blob releases it when the window is reported or aborted.
uint8_t* s_blob = nullptr;
size_t s_blob_len = 0;
uint32_t s_snap_boundary = 0, s_snap_csv = 0;
uint64_t s_snap_host_frame = 0;
PsxNetPad s_staged[8];

// s_rec holds the recording. The s_r1 arrays hold the last counted pass that called keep_r1: pass
// 1 while pass 2 runs, then pass 2 while pass 3 runs.
PsxSelfcheckRow s_rec[k_max_span], s_r1[k_max_span];
uint32_t s_r1_gpr[k_max_span][32], s_r1_csv[k_max_span], s_r1_pc[k_max_span];
uint64_t s_r1_cyc[k_max_span];
// The state right after the load of pass 1. It is not replaced later, so the loads of passes 2 and
// 3 are both compared with it, which tells an uneven restore from a divergence that arises during
// the replay.
PsxSelfcheckRow s_post_load_r1;
uint32_t s_post_load_r1_gpr[32], s_post_load_r1_pc = 0;
uint64_t s_post_load_r1_cyc = 0, s_post_load_r1_host_frame = 0;
bool s_post_load_r1_valid = false;

uint32_t s_pass = 0, s_prime_left = 0, s_replay_idx = 0;
bool s_warming = false, s_load_after_present = false;

uint32_t s_drift = 0, s_drift_first_idx = 0;
char s_drift_parts[128];
uint32_t s_cold_mismatches = 0, s_cold_first_idx = 0, s_mismatches = 0, s_first_bad_idx = 0;
uint32_t s_windows_pass = 0, s_windows_fail = 0;

PsxSelfcheckMash s_mash;

// A decimal number in [lo, hi]; anything that is not a whole number takes
// the default, and the clamp takes what lies outside.
uint32_t env_number(const char* name, uint32_t def, uint32_t lo, uint32_t hi)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return def;
    char* end = nullptr;
    // strtoll reports overflow only by setting errno, so it has to be cleared first. With text
    // such as "32x" end stops at the x and the default is returned.
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    if (end == v || *end)
        return def;
    // Text too large for long long is still a whole number, so it is clamped by its sign like any
    // other value out of range.
    if (errno == ERANGE)
        return n < 0 ? lo : hi;
    return n < static_cast<long long>(lo) ? lo : n > static_cast<long long>(hi) ? hi : static_cast<uint32_t>(n);
}

bool active_phase_for_mash() { return s_phase == k_waiting || s_phase == k_snap || s_phase == k_record; }

// A phase that waits for the interrupt check (the snapshot, a load the
// present does not take) asks for its turn at every check.
void enter(int phase)
{
    s_phase = phase;
    psx_irq_want_poll(PSX_POLL_SELFCHECK, phase == k_snap || (phase == k_load && !s_load_after_present));
}

void free_blob()
{
    std::free(s_blob);
    s_blob = nullptr;
    s_blob_len = 0;
}

void next_window_from_now()
{
    enter(k_waiting);
    s_next_window = s_boundary + s_cfg.interval;
}

// Gives up the open window without counting it as a pass or a fail. It drops the snapshot, lifts
// the overlay load freeze and clears the load and warm-up flags, then waits a full interval from
// the current frame.
void abort_window(const char* why)
{
    std::fprintf(stderr, "kestravin: selfcheck win#%u aborted (%s)\n", s_window_no, why);
    free_blob();
    overlay_loader_set_load_freeze(0);
    s_load_after_present = false;
    s_warming = false;
    next_window_from_now();
}

// Asks for the load at the present step. If it has not happened within ten frames,
// psx_selfcheck_finish_frame aborts the window: armed at boundary 100, the deadline is 110 and the
// abort comes at 111.
void arm_load()
{
    s_load_after_present = true;
    enter(k_load);
    s_arm_deadline = s_boundary + k_arm_frames;
}

void dump_gpr_diff(const uint32_t stored[32], const CPUState* ctx, const char* label)
{
    // At most twelve registers are listed, each taking up to 22 characters, 264 in all, so the
    // list and the closing " ..." fit and the running offset stays inside the buffer.
    char list[512];
    size_t at = 0;
    int n = 0;
    list[0] = 0;
    for (int r = 0; r < 32; r++) {
        if (stored[r] == ctx->gpr[r])
            continue;
        if (++n > 12) {
            std::snprintf(list + at, sizeof list - at, " ...");
            break;
        }
        const int w = std::snprintf(list + at, sizeof list - at, "%sr%d=%08x/%08x", n > 1 ? " " : "", r, stored[r],
                                    ctx->gpr[r]);
        at += w > 0 ? size_t(w) : 0;
    }
    std::fprintf(stderr, "kestravin: selfcheck %s gpr_diff n=%d %s%s\n", label, n > 12 ? 12 : n, n ? "" : "(none)",
                 list);
}

// The first candidate a snapshot can resume at: aligned, dispatchable,
// not an exception vector, in ROM or in RAM above the kernel's page, and
// where a restore may resume (no mod hook or host call running, and the
// recorded resume site's own address when one is recorded), as for a save.
uint32_t pick_snap_pc(const CPUState* ctx, uint32_t resume_pc)
{
    const uint32_t candidates[] = {resume_pc, psx_last_irq_check_pc(), psx_compiled_irq_resume_pc(), ctx->gpr[31],
                                   ctx->pc};
    for (uint32_t pc : candidates) {
        if (!pc || (pc & 3u) || pc == 0xBFC00180u || pc == 0x80000000u || pc == 0x80000080u ||
            !psx_is_dispatchable(pc))
            continue;
        // Drops the segment bits so that one range test serves the RAM mirrors: 0x80012344 becomes
        // 0x00012344. The ROM test uses the unmasked address and so accepts only the 0xBFC00000
        // range.
        const uint32_t phys = pc & 0x1FFFFFFCu;
        if (((pc >= 0xBFC00000u && pc <= 0xBFCFFFFFu) || (phys >= 0x1000u && phys < g_psx_ram_size)) &&
            psx_irq_resume_context_snapshot_safe_at(pc))
            return pc;
    }
    return 0;
}

void take_snapshot(CPUState* ctx, uint32_t resume_pc)
{
    const uint32_t pc = pick_snap_pc(ctx, resume_pc);
    if (!pc)
        return;  // the next check may stand somewhere better
    // The chosen pc goes into a copy, because the guest goes on running from the live context
    // after the snapshot.
    CPUState copy = *ctx;
    copy.pc = pc;
    free_blob();
    if (!boot_state_save_buffer_raw(&copy, s_bios_checksum, s_entry_pc, &s_blob, &s_blob_len)) {
        abort_window("snap save failed");
        return;
    }
    s_snap_boundary = s_boundary;
    // The cycles since VBlank and the host frame count are kept beside the blob and put back by
    // do_load, so each replay starts at the same point of the frame as the recording.
    s_snap_csv = interrupts_get_cycles_since_vblank();
    s_snap_host_frame = s_frame_count;
    enter(k_record);
    std::fprintf(stderr, "kestravin: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n",
                 s_window_no, s_boundary, pc, s_blob_len, s_cfg.span, s_snap_csv,
                 static_cast<unsigned long long>(s_snap_host_frame), pc != resume_pc ? " (picked)" : "");
}

// Prints the surrounding state before the load changes it. s_pass is raised only after a
// successful load, so the line shows s_pass + 1, the pass about to start, or 0 for a warm-up.
void load_diag_line(const char* via)
{
    uint64_t freeze[6], kb[8];
    psx_get_freeze_diag(freeze);
    psx_kernel_bless_stats(kb);
    std::fprintf(stderr,
                 "kestravin: selfcheck win#%u load ambient pre pass=%d via=%s dirty_resume=%08x irq_resume=%08x "
                 "irq_chk_pc=%08x irq_chk_cyc=%llu tot_chk=%llu fast_m=%u code_gen=%u stores=%llu irqctx=%llu "
                 "ls_sup=%d ls_mode=%d idle_skip=%d ovl=%d txt_div=%u kb_clean=%llu kb_mism=%llu\n",
                 s_window_no, s_warming ? 0 : int(s_pass + 1), via, g_dirty_safe_resume_pc,
                 psx_compiled_irq_resume_pc(), psx_last_irq_check_pc(),
                 static_cast<unsigned long long>(psx_last_irq_check_cycle()),
                 static_cast<unsigned long long>(freeze[0]), psx_interrupt_fast_maintenance(), g_dirty_ram_code_gen,
                 static_cast<unsigned long long>(g_guest_store_count), static_cast<unsigned long long>(g_irqctx_seq),
                 int(g_ls_suppress_record), int(g_ls_mode), psx_idle_skip_is_enabled(),
                 int(overlay_loader_registered_count()),
                 static_cast<uint32_t>(dirty_ram_text_diverged_pages()), static_cast<unsigned long long>(kb[1]),
                 static_cast<unsigned long long>(kb[2]));
}

void post_load_row(CPUState* cpu)
{
    PsxSelfcheckRow row;
    psx_selfcheck_take_row(cpu, &row);
    const uint64_t cyc = psx_get_cycle_count();
    if (s_pass == 1) {
        s_post_load_r1 = row;
        std::memcpy(s_post_load_r1_gpr, cpu->gpr, sizeof s_post_load_r1_gpr);
        s_post_load_r1_pc = cpu->pc;
        s_post_load_r1_cyc = cyc;
        s_post_load_r1_host_frame = s_frame_count;
        s_post_load_r1_valid = true;
        std::fprintf(stderr,
                     "kestravin: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x "
                     "cpu=%08x clk=%08x cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
                     s_window_no, cpu->pc, s_cfg.span, row.d[PSX_SC_CORE], row.d[PSX_SC_RAM], row.d[PSX_SC_CPU],
                     row.d[PSX_SC_CLK], static_cast<unsigned long long>(cyc),
                     static_cast<unsigned long long>(s_frame_count), int(overlay_loader_registered_count()),
                     overlay_loader_load_frozen());
        return;
    }
    if (!s_post_load_r1_valid)
        return;
    const PsxSelfcheckRow& a = s_post_load_r1;
    char parts[128];
    const int n = psx_selfcheck_diff_parts(&a, &row, parts);
    // The registers are compared as well as the digests so that a difference can be shown register
    // by register. The pc needs its own check below because psx_selfcheck_take_row digests it as
    // 0.
    const bool gpr_same = std::memcmp(s_post_load_r1_gpr, cpu->gpr, sizeof s_post_load_r1_gpr) == 0;
    std::fprintf(stderr,
                 "kestravin: selfcheck win#%u replay#%u begin pc=0x%08x span=%u post_load %s parts=%s "
                 "core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu ovl=%d "
                 "freeze=%d\n",
                 s_window_no, s_pass, cpu->pc, s_cfg.span, n ? "MISMATCH" : "MATCH", n ? parts : "-",
                 a.d[PSX_SC_CORE], row.d[PSX_SC_CORE], a.d[PSX_SC_RAM], row.d[PSX_SC_RAM], a.d[PSX_SC_CPU],
                 row.d[PSX_SC_CPU], a.d[PSX_SC_CLK], row.d[PSX_SC_CLK],
                 static_cast<unsigned long long>(s_post_load_r1_cyc), static_cast<unsigned long long>(cyc),
                 static_cast<unsigned long long>(s_post_load_r1_host_frame),
                 static_cast<unsigned long long>(s_frame_count), int(overlay_loader_registered_count()),
                 overlay_loader_load_frozen());
    char label[48];
    if (n || !gpr_same) {
        std::snprintf(label, sizeof label, n ? "win#%u post_load" : "win#%u post_load_gpr", s_window_no);
        dump_gpr_diff(s_post_load_r1_gpr, cpu, label);
    }
    if (s_post_load_r1_pc != cpu->pc)
        std::fprintf(stderr, "kestravin: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", s_window_no,
                     s_post_load_r1_pc, cpu->pc);
}

// Restores the snapshot and starts a replay. s_pass and the counters are touched only once the
// load has succeeded, and a failure goes through abort_window.
void do_load(const char* via)
{
    CPUState* cpu = s_cpu;
    if (!cpu) {
        abort_window("load with null cpu");
        return;
    }
    if (!s_blob) {
        abort_window("no snap blob");
        return;
    }
    s_load_after_present = false;
    load_diag_line(via);
    // The way back if the load fails midway; without one nothing is loaded.
    uint8_t* rollback = nullptr;
    size_t rollback_len = 0;
    if (!boot_state_save_buffer_raw(cpu, s_bios_checksum, s_entry_pc, &rollback, &rollback_len)) {
        abort_window("no rollback snapshot");
        return;
    }
    if (!boot_state_load_buffer(s_blob, s_blob_len, s_bios_checksum, s_entry_pc, cpu)) {
        if (boot_state_load_buffer(rollback, rollback_len, s_bios_checksum, s_entry_pc, cpu)) {
            psx_cycles_resync_after_restore(cpu);
            interrupts_resync_after_restore();
        }
        std::free(rollback);
        abort_window("snap load failed");
        return;
    }
    std::free(rollback);
    psx_cycles_resync_after_restore(cpu);
    interrupts_resync_after_restore();
    // Set after the resync calls, so that the value saved with the snapshot is the one that stands
    // when the guest resumes.
    interrupts_set_cycles_since_vblank(s_snap_csv);
    s_frame_count = s_snap_host_frame;
    overlay_loader_clear_lazy_miss();
    spu_cd_audio_reset();
    psx_frontend_on_rb_snap_loaded();
    gpu_vblank_clear_deferred_present();
    s_replay_idx = 0;
    enter(k_replay);
    if (s_warming) {
        std::fprintf(stderr, "kestravin: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n",
                     s_window_no, cpu->pc, s_cfg.span, via);
    } else {
        // The first counted pass clears the window's results, so nothing from the previous window
        // reaches this report. Warm-up passes leave s_pass alone and are not compared.
        if (++s_pass == 1) {
            s_drift = s_drift_first_idx = 0;
            s_drift_parts[0] = 0;
            s_cold_mismatches = s_cold_first_idx = s_mismatches = s_first_bad_idx = 0;
            s_post_load_r1_valid = false;
        }
        post_load_row(cpu);
    }
    // The guest goes on from the restored pc, so the frees, the phase change and the counters all
    // come before this call.
    psx_scheduler_resume_at(cpu->pc);
}

// Only s_mismatches, the third pass against the second, chooses between PASS and FAIL; drift and
// cold mismatches are printed for information. The totals are raised before printing and so
// include this window.
void report()
{
    const uint32_t span = s_cfg.span;
    char drift[200];
    if (s_drift)
        std::snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", s_drift, span,
                      s_drift_first_idx, s_drift_parts);
    else
        std::snprintf(drift, sizeof drift, "restore-drift 0/%u", span);
    if (s_mismatches) {
        s_windows_fail++;
        std::fprintf(stderr,
                     "kestravin: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; "
                     "cold(#1vs#2) mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)",
                     s_window_no, s_mismatches, span, s_first_bad_idx, s_cold_mismatches, span, s_cold_first_idx,
                     drift, s_windows_pass, s_windows_fail);
    } else {
        s_windows_pass++;
        std::fprintf(stderr,
                     "kestravin: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s "
                     "(pass=%u fail=%u)",
                     s_window_no, span, span, s_cold_mismatches, span, drift, s_windows_pass, s_windows_fail);
    }
    if (s_cfg.mash)
        std::fprintf(stderr, " mash_edges=%u", s_mash.edges);
    std::fprintf(stderr, "\n");
    overlay_loader_set_load_freeze(0);
}

void keep_r1(uint32_t i, const PsxSelfcheckRow& row)
{
    s_r1[i] = row;
    std::memcpy(s_r1_gpr[i], s_cpu->gpr, sizeof s_r1_gpr[i]);
    s_r1_cyc[i] = psx_get_cycle_count();
    s_r1_csv[i] = interrupts_get_cycles_since_vblank();
    s_r1_pc[i] = s_cpu->pc;
}

// Handles one replayed frame: applies its recorded pads, takes a digest row, compares it as the
// pass requires, and after the last frame arms the next load or closes the window.
void replay_frame()
{
    const uint32_t i = s_replay_idx, span = s_cfg.span;
    for (uint32_t port = 0; port < 8; port++) {
        PsxNetPad pad;
        std::memcpy(&pad, s_rec[i].pads[port], sizeof pad);
        if (!pad.valid)
            continue;
        // Only the local copy is changed; the recorded pad keeps its type.
        if (pad.pad_type >= 4)
            pad.pad_type = 0;
        psx_pad_apply_to_sio(port, &pad);
    }
    PsxSelfcheckRow row;
    psx_selfcheck_take_row(s_cpu, &row);
    // The row takes over the recorded pads, so a memcmp of whole rows can differ only in the
    // digests.
    std::memcpy(row.pads, s_rec[i].pads, sizeof row.pads);
    char parts[128];
    if (s_warming) {
        // warm-up passes only count their frames
    } else if (s_pass == 1) {
        // The count is raised only when the rows differ, and the old value 0 marks the first.
        // Differences at frames 5 and 9 give s_drift 2 and s_drift_first_idx 5.
        if (std::memcmp(&row, &s_rec[i], sizeof row) != 0 && s_drift++ == 0) {
            s_drift_first_idx = i;
            psx_selfcheck_diff_parts(&s_rec[i], &row, s_drift_parts);
        }
        keep_r1(i, row);
    } else if (s_pass == 2) {
        if (std::memcmp(&row, &s_r1[i], sizeof row) != 0 && s_cold_mismatches++ == 0) {
            s_cold_first_idx = i;
            psx_selfcheck_diff_parts(&s_r1[i], &row, parts);
            std::fprintf(stderr, "kestravin: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n", s_window_no,
                         i, parts, s_r1_pc[i], s_cpu->pc);
            char label[48];
            std::snprintf(label, sizeof label, "win#%u cold idx=%u", s_window_no, i);
            dump_gpr_diff(s_r1_gpr[i], s_cpu, label);
            interrupts_log_last_vblank_irqctx("selfcheck-cold");
        }
        // Replaces the rows of pass 1 after the comparison, so that pass 3 is measured against
        // pass 2.
        keep_r1(i, row);
    } else if (std::memcmp(&row, &s_r1[i], sizeof row) != 0) {
        const PsxSelfcheckRow& a = s_r1[i];
        psx_selfcheck_diff_parts(&a, &row, parts);
        const uint64_t cyc = psx_get_cycle_count();
        // Every differing frame of pass 3 gets a line, but the register dump is made only for the
        // first, since later ones tend to follow from it. The cycle difference is cast to signed,
        // so 100 against 104 prints as -4.
        std::fprintf(stderr,
                     "kestravin: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x "
                     "cpu=%08x/%08x clk=%08x/%08x av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu "
                     "d_cyc=%lld csv=%u/%u host_f=%llu raw_pc=%08x/%08x\n",
                     s_window_no, i, parts, a.d[PSX_SC_CORE], row.d[PSX_SC_CORE], a.d[PSX_SC_RAM], row.d[PSX_SC_RAM],
                     a.d[PSX_SC_CPU], row.d[PSX_SC_CPU], a.d[PSX_SC_CLK], row.d[PSX_SC_CLK], a.d[PSX_SC_AV],
                     row.d[PSX_SC_AV], a.d[PSX_SC_CD], row.d[PSX_SC_CD], a.d[PSX_SC_SIO_T], row.d[PSX_SC_SIO_T],
                     static_cast<unsigned long long>(s_r1_cyc[i]), static_cast<unsigned long long>(cyc),
                     static_cast<long long>(cyc - s_r1_cyc[i]), s_r1_csv[i], interrupts_get_cycles_since_vblank(),
                     static_cast<unsigned long long>(s_frame_count), s_r1_pc[i], s_cpu->pc);
        if (s_mismatches++ == 0) {
            s_first_bad_idx = i;
            char label[48];
            std::snprintf(label, sizeof label, "win#%u idx=%u", s_window_no, i);
            dump_gpr_diff(s_r1_gpr[i], s_cpu, label);
            interrupts_log_last_vblank_irqctx("selfcheck-diverge");
        }
    }
    if (++s_replay_idx < span)
        return;
    if (s_warming) {
        // s_warming is set only with at least one warm-up pass, so this cannot wrap. With two
        // passes it goes to 1 and loads again, then to 0, and the load armed next begins counted
        // pass 1.
        if (--s_prime_left > 0) {
            std::fprintf(stderr, "kestravin: selfcheck win#%u ambient-prime pass done (%u left)\n", s_window_no,
                         s_prime_left);
        } else {
            std::fprintf(stderr, "kestravin: selfcheck win#%u ambient-prime done — starting counted resims\n",
                         s_window_no);
            s_warming = false;
            s_pass = 0;
        }
        arm_load();
        return;
    }
    if (s_pass == 1 && s_cfg.fault) {
        // Changes the stored row in the middle of the span, row 16 of 32. Pass 2 compares against
        // it, so the flip shows up in the cold count.
        s_r1[span / 2].d[PSX_SC_RAM] ^= 1u;
        std::fprintf(stderr, "kestravin: selfcheck win#%u fault injected idx=%u\n", s_window_no, span / 2);
    }
    if (s_pass < 3) {
        arm_load();
        return;
    }
    // The report reads the counters of this window and lifts the overlay freeze. The interval then
    // runs from this frame, not from the window's start.
    report();
    free_blob();
    next_window_from_now();
}

}  // namespace

extern "C" {

void psx_selfcheck_read_settings(PsxSelfcheckSettings* out)
{
    if (!out)
        return;
    const char* on = std::getenv("PSX_RB_SELFCHECK");
    out->on = on && *on && *on != '0';
    out->interval = env_number("PSX_RB_SELFCHECK_INTERVAL", 600, 120, 1000000);
    out->span = env_number("PSX_RB_SELFCHECK_SPAN", 32, 4, k_max_span);
    out->fault = env_number("PSX_RB_SELFCHECK_FAULT", 0, 0, UINT32_MAX) != 0;
    out->prime = env_number("PSX_RB_SELFCHECK_PRIME", 1, 0, 4);
    out->mash = env_number("PSX_RB_SELFCHECK_MASH", 0, 0, UINT32_MAX) != 0;
    out->mash_rate = env_number("PSX_RB_SELFCHECK_MASH_RATE", 75, 1, 100);
    out->mash_seed = env_number("PSX_RB_SELFCHECK_MASH_SEED", 12648430, 1, UINT32_MAX);
}

uint32_t psx_selfcheck_xorshift(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Zero would map to itself for ever, so it is replaced. An input of 1 gives 270369.
    return x ? x : 0xA5A5A5A5u;
}

void psx_selfcheck_mash_reset(PsxSelfcheckMash* m, uint32_t seed)
{
    *m = {};
    m->rng = seed;
    m->word = 0xFFFF;
}

// Holds the current word while hold_left lasts, then draws a new press or a release. The latch
// makes repeated calls within one frame answer alike without using up random numbers or hold time.
uint16_t psx_selfcheck_mash_step(PsxSelfcheckMash* m, uint32_t rate, uint32_t boundary)
{
    if (m->latched && m->latched_boundary == boundary)
        return m->word;
    m->latched = 1;
    m->latched_boundary = boundary;
    const uint16_t before = m->word;
    if (m->hold_left) {
        m->hold_left--;
        return m->word;
    }
    const uint32_t a = psx_selfcheck_xorshift(m->rng);
    if (a % 100 < rate) {
        // With seed 1 and rate 75 the first draw is 270369, and 69 < 75 means a press. The next
        // draws give one extra button, then table entries 9 and 11, 2048 and 512. Start is not
        // drawn (33 is not below 8), so the active-low word is 0xF5FF. The last draw gives
        // hold_left 2, three frames in all.
        uint32_t x = psx_selfcheck_xorshift(a);
        const uint32_t extra = x % 3;
        x = psx_selfcheck_xorshift(x);
        uint16_t buttons = k_mash_bits[x % 12];
        for (uint32_t k = 0; k < extra; k++) {
            x = psx_selfcheck_xorshift(x);
            buttons |= k_mash_bits[x % 12];
        }
        x = psx_selfcheck_xorshift(x);
        if (x % 100 < 8)
            buttons |= k_start;
        m->word = static_cast<uint16_t>(~buttons);
        x = psx_selfcheck_xorshift(x);
        m->rng = x;
        m->hold_left = x % 3 + 1;
    } else {
        const uint32_t g = psx_selfcheck_xorshift(a);
        m->word = 0xFFFF;
        m->rng = g;
        // A release lasts one to three frames, while a press lasts two to four because its hold
        // count starts at 1.
        m->hold_left = g % 3;
    }
    if (m->word != before)
        m->edges++;
    return m->word;
}

void psx_selfcheck_take_row(const CPUState* ctx, PsxSelfcheckRow* out)
{
    // Clearing the whole row gives a defined result for a null context and leaves the pads zero
    // for the caller to fill.
    std::memset(out, 0, sizeof *out);
    if (!ctx)
        return;
    CPUState c = *ctx;
    c.pc = 0;
    // The core digests are written from the start of d and the SIO digests from PSX_SC_SIO_R, so
    // the order of the PSX_SC_ enum has to match what these two calls write.
    netplay_core_digest_parts(&c, out->d);
    out->d[PSX_SC_AV] = netplay_av_digest();
    out->d[PSX_SC_AUX] = netplay_aux_digest();
    out->d[PSX_SC_CD] = netplay_cdrom_digest();
    out->d[PSX_SC_SPAD] = netplay_spad_digest();
    out->d[PSX_SC_DMA] = netplay_dma_digest();
    netplay_sio_digest_parts(out->d + PSX_SC_SIO_R);
}

int psx_selfcheck_diff_parts(const PsxSelfcheckRow* a, const PsxSelfcheckRow* b, char text[128])
{
    static const struct {
        int index;
        const char* name;
    } k_parts[] = {{PSX_SC_CPU, "cpu"},   {PSX_SC_CLK, "clk"},     {PSX_SC_TIM, "tim"},     {PSX_SC_RAM, "ram"},
                   {PSX_SC_DIRTY, "dirty"}, {PSX_SC_AV, "av"},     {PSX_SC_AUX, "aux"},     {PSX_SC_CD, "cd"},
                   {PSX_SC_SPAD, "spad"}, {PSX_SC_DMA, "dma"},     {PSX_SC_SIO_R, "sioR"},  {PSX_SC_SIO_P, "sioP"},
                   {PSX_SC_SIO_M, "sioM"}, {PSX_SC_SIO_T, "sioT"}};
    int n = 0;
    size_t at = 0;
    text[0] = 0;
    for (const auto& p : k_parts) {
        if (a->d[p.index] == b->d[p.index])
            continue;
        const int w = std::snprintf(text + at, 128 - at, "%s%s", n ? "," : "", p.name);
        // The offset moves on only when the piece fitted whole. The count rises for each differing
        // part, so a difference in clk and ram gives "clk,ram" and 2. Rows that differ only in an
        // unlisted digest give 0 here, though memcmp tells them apart.
        if (w > 0 && at + size_t(w) < 128)
            at += size_t(w);
        n++;
    }
    return n;
}

void psx_selfcheck_init(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc)
{
    PsxSelfcheckSettings cfg;
    psx_selfcheck_read_settings(&cfg);
    if (!cfg.on)
        return;
    // Checked before any state is set, so a refused start leaves the phase at k_off and the hooks
    // idle.
    if (!psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "kestravin: selfcheck disabled — requires the HLE scheduler (rewind longjmp)\n");
        return;
    }
    s_cfg = cfg;
    s_cpu = ctx;
    s_bios_checksum = bios_checksum;
    s_entry_pc = entry_pc;
    psx_selfcheck_mash_reset(&s_mash, cfg.mash_seed);
    s_boundary = 0;
    s_window_no = 0;
    s_next_window = k_first_window;
    if (psx_idle_skip_is_enabled()) {
        psx_idle_skip_set_enabled(0);
        std::fprintf(stderr, "kestravin: selfcheck — idle_skip forced off\n");
    }
    enter(k_waiting);
    std::fprintf(stderr, "kestravin: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n",
                 cfg.interval, cfg.span, cfg.fault, cfg.prime, cfg.mash, cfg.mash_rate, cfg.mash_seed);
}

void psx_selfcheck_poll(CPUState* ctx, uint32_t resume_pc)
{
    if (s_phase != k_snap && s_phase != k_load)
        return;
    if (!ctx || psx_netplay_active())
        return;
    if (s_phase == k_snap)
        take_snapshot(ctx, resume_pc);
    else if (!s_load_after_present)
        do_load("poll");
}

void psx_selfcheck_flush_load(void)
{
    if (s_phase == k_load && s_load_after_present && !psx_netplay_active())
        do_load("present");
}

// Runs the per-frame part of the phase machine. Active netplay ends the check for good, because
// only psx_selfcheck_init leads out of k_off.
void psx_selfcheck_finish_frame(int hold)
{
    if (s_phase == k_off)
        return;
    if (psx_netplay_active()) {
        std::fprintf(stderr, "kestravin: selfcheck off (netplay active)\n");
        free_blob();
        overlay_loader_set_load_freeze(0);
        enter(k_off);
        return;
    }
    if (s_phase == k_replay)
        psx_scheduler_top_level_resume_clear();
    s_boundary++;
    switch (s_phase) {
    case k_waiting:
        // The test is >= and not ==, so a window held back by one of the other conditions opens on
        // the first frame that allows it.
        if (!hold && s_boundary >= s_next_window && fntrace_is_game_started() && !gpu_display_is_depth24() &&
            !savestate_pending()) {
            s_window_no++;
            std::memset(s_staged, 0, sizeof s_staged);
            // The freeze is held across recording and all passes, and is lifted by report, by
            // abort_window or when netplay turns the check off.
            overlay_loader_set_load_freeze(1);
            enter(k_snap);
            s_arm_deadline = s_boundary + k_arm_frames;
        }
        break;
    case k_snap:
        // While the snapshot is awaited, pads of finished frames are dropped. Those noted in the
        // frame of the snapshot itself survive into row 0, even if they came before it.
        std::memset(s_staged, 0, sizeof s_staged);
        if (s_boundary > s_arm_deadline)
            abort_window("no BB-edge save opportunity");
        break;
    case k_record: {
        if (savestate_pending()) {
            abort_window("user savestate during record");
            break;
        }
        // With the snapshot at boundary 1000, the next finished frame is 1001 and gives index 0; a
        // span of 32 ends at boundary 1032 with index 31.
        const uint32_t i = s_boundary - s_snap_boundary - 1;
        if (i < s_cfg.span) {
            std::memcpy(s_rec[i].pads, s_staged, sizeof s_rec[i].pads);
            PsxSelfcheckRow row;
            psx_selfcheck_take_row(s_cpu, &row);
            std::memcpy(s_rec[i].d, row.d, sizeof row.d);
        }
        // Cleared for each frame, so a port without a pad this time is recorded with valid 0 and
        // skipped in the replay.
        std::memset(s_staged, 0, sizeof s_staged);
        if (i + 1 >= s_cfg.span) {
            s_pass = 0;
            s_prime_left = s_cfg.prime;
            s_warming = s_cfg.prime != 0;
            arm_load();
        }
        break;
    }
    case k_load:
        if (s_boundary > s_arm_deadline)
            abort_window("no BB-edge load opportunity");
        break;
    case k_replay:
        if (savestate_pending()) {
            abort_window("user savestate during replay");
            break;
        }
        if (s_replay_idx >= s_cfg.span) {
            next_window_from_now();
            break;
        }
        replay_frame();
        break;
    }
}

// Stages a pad during k_snap and k_record only, so the pads fed back in a replay are not recorded
// again. A second call for a port in the same frame replaces the first.
void psx_selfcheck_note_pad(int port, uint16_t buttons, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t type)
{
    if ((s_phase != k_snap && s_phase != k_record) || port < 0 || port > 7)
        return;
    s_staged[port] = {buttons, {a0, a1, a2, a3}, type, 1};
}

// The masher works only while waiting, awaiting the snapshot or recording. During loads and
// replays the recorded pads, mashed ones included, drive the guest, so its generator stands still.
int psx_selfcheck_mash_override(uint16_t* buttons)
{
    if (!s_cfg.mash || !active_phase_for_mash() || !buttons)
        return 0;
    *buttons = psx_selfcheck_mash_step(&s_mash, s_cfg.mash_rate, s_boundary);
    return 1;
}

int psx_selfcheck_enabled(void) { return s_phase != k_off; }
int psx_selfcheck_resim_active(void) { return s_phase >= k_record; }
int psx_selfcheck_input_locked(void) { return s_phase >= k_record; }
int psx_selfcheck_replay_input(void) { return s_phase == k_load || s_phase == k_replay; }
int psx_selfcheck_defer_present(void) { return s_phase >= k_snap; }

}  // extern "C"
