// The debug server's data that its hooks fill and its commands read: the
// read watch, the cycle watch, the dirty-RAM break, the fingerprint ring
// and the per-frame history. Only debug/ and its tests include this.
#pragma once

#include <cstdint>

#include "debug/debug_hooks.h"

namespace KestravinV4::dbg {

extern CPUState* s_cpu;  // the context debug_server_set_cpu was given

constexpr uint64_t k_fnv_basis = 0x14650FB0739D0383ull;

// ---- access recording ----------------------------------------------------------------
constexpr uint32_t k_access_records = 400000;
enum : uint8_t { k_access_ram_write, k_access_sp_write, k_access_mmio_write, k_access_mmio_read, k_access_ram_read };
struct AccessRecord {
    uint8_t kind;
    uint32_t addr, value, pc, ra;
    uint64_t cycle;
};
struct ReadWatch {
    int64_t rec_frame = -1;  // the frame whose reads are recorded, -1 off
    uint32_t lo = 0, hi = 0; // physical [lo, hi)
    AccessRecord* records = nullptr;  // made at the first record
    uint32_t count = 0, overflow = 0;
};
extern ReadWatch g_read_watch;

// ---- the cycle watch ----------------------------------------------------------------------
constexpr uint32_t k_cyc_watch_ring = 1024;
struct CycleWatchHit {
    uint32_t index, phys;
    uint64_t cycles;
};
struct CycleWatch {
    bool armed = false, has_end = false, in_region = false;
    uint32_t anchor = 0, end = 0, anchor_phys = 0, end_phys = 0;
    uint64_t region_start = 0;
    uint32_t limit = 16, hits = 0;
    uint32_t last_phys = ~0u;
    uint64_t last_cycle = ~0ull;
    CycleWatchHit ring[k_cyc_watch_ring] = {};
};
extern CycleWatch g_cyc_watch;

// ---- the dirty-RAM break ------------------------------------------------------------------
struct DirtyBreak {
    bool active = false;
    uint32_t lo = 0, hi = 0;  // guest addresses as dispatched, [lo, hi)
    uint64_t hits = 0;
    uint32_t target = 0, ra = 0, a[4] = {}, sp = 0, frame = 0;
};
extern DirtyBreak g_dirty_break;

// ---- frame fingerprints -----------------------------------------------------------------
constexpr uint32_t k_fp_ring = 32768;
struct Fingerprint {
    uint64_t wr = k_fnv_basis, pc = k_fnv_basis, wc = 0, ws = 0, mmio = k_fnv_basis, mc = 0, sp = k_fnv_basis,
             sc = 0, qc = 0;
};
struct FingerprintSlot {
    uint32_t frame;
    Fingerprint fp;
    uint64_t cycle;
};
void fingerprint_reset(Fingerprint& fp);
extern Fingerprint g_fp;
extern FingerprintSlot* g_fp_ring;  // made by init
extern uint32_t g_fp_head;
extern uint64_t g_fp_total;
extern bool g_fp_reset_on_load;

// ---- the BIOS-call ring and the unique tables ------------------------------------------
struct BiosCallEntry {
    uint64_t seq;
    uint32_t table, index, func, a0, a1, a2, a3, ra, current_func, frame;
    uint8_t in_exception;
};
struct BiosCallUnique {
    uint32_t table, index;
    uint64_t count;
};
struct UnknownUnique {
    uint32_t phys;
    uint64_t count;
};
const UnknownUnique* unknown_unique(uint32_t* count);  // 1024 slots
const BiosCallEntry* bioscall_ring(uint64_t* seq);      // 65536 entries
const BiosCallUnique* bioscall_unique(uint32_t* count); // 2048 slots
// The unique table afresh from the ring's held records, each counted as its
// recording counted it.
void unknown_unique_rebuild();

// ---- the per-frame history ---------------------------------------------------------------
constexpr uint32_t k_history_frames = 36000;
struct FrameRecord {
    uint32_t frame;
    int32_t verify;      // -1: no verification result
    int32_t diff_count;  // 0
    uint32_t gpr[32];
    uint32_t hi, lo, sr, cause, epc, i_stat, i_mask;
    uint16_t disp[4];
    uint8_t off;
    uint16_t pad, sio_stat, sio_ctrl;
    uint32_t dispatch_count;
    uint64_t total_dispatches;
    char last_func[16];
    uint32_t snap_addr[4];
    uint8_t snap[4][128];
};
extern FrameRecord* g_frame_history;  // made by init
extern uint64_t g_history_count;      // newest frame + 1

}  // namespace KestravinV4::dbg

namespace KestravinV4::dbg {

// ---- input overrides (read by the server's own reports only) -----------------------------
constexpr uint32_t k_route_steps = 4096;
struct RouteStep {
    uint32_t frames;
    uint16_t buttons;
};
struct InputOverrides {
    int buttons = -1;  // -1 none, else 16 bits active low
    int frames = 0;    // frames left, 0 until changed
    int buttons2 = -1, frames2 = 0;
    bool axis = false;
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    int pad_type = -1;
    bool route_active = false;
    uint32_t route_index = 0, route_count = 0, route_left = 0;
    uint64_t route_start = 0;
    RouteStep route[k_route_steps] = {};
    bool host_pad = false;
    uint16_t host_buttons = 0xFFFF;
    uint32_t host_axes = 0;
    uint8_t host_lt = 0, host_rt = 0;
    bool trigger = false;
    int lt = 0, rt = 0;
    int turbo = 0;
};
extern InputOverrides g_input;

// ---- what init arms from the environment -------------------------------------------------
constexpr int k_wtrace_ranges = 64;
constexpr int k_wtrace_env_ranges = 8;
constexpr int k_rtrace_ranges = 8;
struct AddrRange {
    uint32_t lo, hi;
};
struct TraceRanges {
    AddrRange wtrace[k_wtrace_ranges] = {};
    int wtrace_count = 0;
    int boot_count = 0, trans_count = 0, env_count = 0;
    AddrRange env[k_wtrace_env_ranges] = {};
    char env_error[97] = {};  // why PSX_WTRACE_BOOT_RANGES was refused, empty when it was not
    AddrRange mmio_read[k_rtrace_ranges] = {};
    int mmio_read_count = 0;
};
extern TraceRanges g_ranges;

// ---- watchpoints and the trace buffers init makes ------------------------------------------
// Kept and reported by the commands. Guest stores to main RAM that an armed
// write-trace range or an active watchpoint covers are recorded in the
// write trace (debug_write_trace.cpp); no hook records into the other
// buffers, so only their capacities show.
constexpr int k_watchpoints = 8;
struct Watchpoint {
    uint32_t addr;
    uint8_t byte;  // read at the address when the slot was set
    uint32_t active;
};
extern Watchpoint g_watchpoints[k_watchpoints];

struct TraceEntry {
    uint64_t seq;
    uint32_t addr;   // physical
    uint32_t value;  // the bytes stored, in the low width bytes
    uint32_t old;    // the same bytes before the store
    uint32_t pc;     // the storing instruction
    uint32_t frame;  // low 32 bits of s_frame_count
    uint8_t width;   // 1, 2 or 4
};
struct TraceBuffer {
    const uint32_t capacity;
    TraceEntry* entries = nullptr;  // null until init makes it zero-filled
    uint64_t total = 0;             // entries recorded (none are, yet)
};
struct TraceBuffers {
    TraceBuffer wtrace{262144}, wtrace_boot{262144}, wtrace_all{4194304}, wtrace_trans{1048576},
        fn_entry{262144}, fn_exit{262144}, call_focus{1048576}, evcb{4096}, mmio_write{262144}, gp1{524288},
        mmio_read{262144};
};
extern TraceBuffers g_traces;
// Made zero-filled if missing (a second start keeps it and its contents).
void trace_make(TraceBuffer& b);
// Zero-fills what was recorded; a buffer never made stays missing.
void trace_reset(TraceBuffer& b);
// Gives the RAM pages that an armed write-trace range or an active
// watchpoint covers the store attention that sends their stores to the
// write trace, and takes it from every other page; none has it while the
// write trace's buffer is missing. Called after every change of either.
void wtrace_refresh_attention();

constexpr int k_pc_probe_slots = 16;
struct PcProbe {
    bool armed = false;
    int count = 0;
    uint32_t pcs[k_pc_probe_slots] = {};
    int sample_limit = 32;
};
extern PcProbe g_pc_probe;
// Adds addresses (physical, no duplicates, 16 at most) from a list split at
// ',', blanks and newlines; zero is skipped.
void pc_probe_parse_list(const char* text);
void pc_probe_arm_qv_intro_defaults();
void pc_probe_arm_qv_intro_ot_defaults();
void pc_probe_arm_qv_intro_wood_defaults();
void pc_probe_arm_qv_intro_depth_defaults();
void pc_probe_arm_qv_intro_wood_dl_defaults();

struct FnFilter {
    bool on = false;
    uint32_t lo = 0, hi = 0xFFFFFFFFu;
};
extern FnFilter g_fn_filter;

// PSX_WTRACE_BOOT_RANGES: the accepted count (0 for empty text), or -1 with
// the refusal in message (at most 96 characters).
int parse_wtrace_boot_ranges(const char* text, AddrRange* out, char* message, size_t size);
// The environment steps of init before the listener (pad type, recorded
// frame, read watch, PC probe, cycle watch) and those after it (buffers,
// function trace and filter, write-trace and MMIO read ranges).
void arm_before_listen();
void arm_after_listen();

}  // namespace KestravinV4::dbg

#include "runtime/gpu/gpu.h"

namespace KestravinV4::dbg {

// ---- the display ring and the RAM snapshots --------------------------------------------
constexpr uint32_t k_disp_ring = 64;
constexpr size_t k_vram_words = 1024 * 512;
struct DisplayRingSlot {
    uint32_t frame;
    uint8_t valid;
    GpuDisplayInfo info;
};
extern DisplayRingSlot g_disp_ring[k_disp_ring];
extern uint16_t* g_disp_images;  // 64 VRAM images in one store, made on first use
extern bool g_capture_frozen;
struct RamSnapshots {
    uint32_t addr[4] = {};
    bool enabled[4] = {};
};
extern RamSnapshots g_snapshots;

}  // namespace KestravinV4::dbg

namespace KestravinV4::dbg {

// ---- the phase sampler ---------------------------------------------------------------
// Written by the sampler's thread, read by commands on the emulation thread:
// every access goes through psx_relaxed_load and psx_relaxed_store.
constexpr uint32_t k_hot_slots = 4096;
struct HotSlot {
    uint32_t addr;
    uint64_t count;
};
struct HotTable {
    HotSlot slots[k_hot_slots];
    uint64_t drops;
};
struct PhaseSampler {
    uint64_t sec[64];
    uint32_t total[64], interp[64], native[64], stat[64], gpu[64], exc[64];
    uint64_t samples_all, interp_all, native_total, static_total;
    HotTable native_hot, static_hot;
};
extern PhaseSampler g_phase;
// Counts address in its hot table (16 probes from its hash, then a drop).
void phot_add_to(HotTable& t, uint32_t address);
// One sample at host millisecond ms.
void phase_sample(uint64_t ms);
void phase_sampler_start();

}  // namespace KestravinV4::dbg

namespace KestravinV4::dbg {

// ---- the capture freeze point (g_capture_frozen above) ------------------------------------
struct CaptureMark {
    uint64_t frame = 0, count = 0;
    char wide_path[512] = {};
    bool wide_ok = false;
};
extern CaptureMark g_capture;

}  // namespace KestravinV4::dbg
