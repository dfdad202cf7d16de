// The native overlay loader's state, shared by its files (and read by its
// tests): the candidate table with its indexes, the owner table, the
// interrupt-check gate, the counters, the last-message buffer and the cache
// index that scanning fills. Everything is fixed-size and lives for the
// process; the emulation thread owns it, except the image-warm slots (see
// overlay_dll.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "config/hex_digit.h"
#include "overlay/overlay_abi.h"
#include "overlay/overlay_manifest.h"

namespace KestravinV4 {
struct HostModule;
}

namespace kv_overlay {

// ---- capacities --------------------------------------------------------------------------
constexpr int k_cand_cap = 32768;
constexpr int k_index_slots = 65536;
constexpr int k_pages = 2048;            // 4 KiB pages below 8 MiB
constexpr int k_page_link_cap = 262144;
constexpr int k_owner_cap = 4096;
constexpr int k_pair_cap = 4096;
constexpr int k_loaded_dll_cap = 4096;
constexpr int k_active_cap = 64;
constexpr uint32_t k_phys = 0x1FFFFFFFu;

// ---- candidates ---------------------------------------------------------------------------
enum : int32_t { k_cand_valid = 0, k_cand_stale = 1, k_cand_blacklisted = 2 };
enum : uint8_t { k_tier_other = 0, k_tier_tcc = 1, k_tier_gcc = 2 };

struct Candidate {
    uint32_t phys;                       // entry AND 0x1FFFFFFF
    uint32_t segment;                    // entry AND 0xE0000000
    void (*fn)(CPUState* ctx);
    uint32_t start[OVERLAY_MAN_MAX_RANGES];  // physical
    uint32_t len[OVERLAY_MAN_MAX_RANGES];
    int32_t nranges;
    uint32_t crc;
    uint32_t pagegen;                    // page-generation sum at the last validation
    int32_t state;
    uint32_t owner;
    uint8_t tier;
    int32_t next;                        // next candidate of the same address, -1 at the end
    uint32_t shadow_passes;
    int32_t interp_only;
};

struct IndexSlot {
    uint32_t phys;                       // 0 = empty
    int32_t head;
};

// Links are numbered from 1 (g_page_links[k - 1]); 0 ends a page's list.
struct PageLink {
    int32_t cand;
    int32_t next;
};

extern Candidate g_cands[k_cand_cap];
extern int32_t g_cand_count;
extern IndexSlot g_cand_index[k_index_slots];
extern int32_t g_page_head[k_pages];
extern PageLink g_page_links[k_page_link_cap];
extern int32_t g_page_link_count;
extern bool g_page_links_overflow;
extern uint32_t g_range_cand_gen;        // never 0
extern uint32_t g_exact_entry_bits[0x800000u / 4u / 32u];

// The index slot of phys, or -1 when it has no chain.
int32_t cand_index_find(uint32_t phys);
// Whether candidate c still describes the guest bytes in RAM (page
// generations first, then the CRC); updates its state and the counters.
bool cand_validate(int32_t c);
// The CRC of candidate c's ranges in RAM now (false, crc untouched, when one
// lies outside RAM) and their page-generation sum now; neither changes it.
bool cand_live_crc(int32_t c, uint32_t* crc);
uint32_t cand_pagegen_sum(int32_t c);

// ---- owners (one per registered library) ------------------------------------------------------
extern OverlayFlushFn g_owner_flush[k_owner_cap];
extern int32_t g_owner_count;

// ---- the interrupt-check gate of native code ---------------------------------------------------
struct IrqGate {
    int suppress;                        // only every rate-th check proceeds (none for rate 0)
    uint32_t rate;
    uint64_t calls, suppressed;
    uint32_t budget;                     // guest cycles between checks that proceed; 0 = none
    uint64_t last_cycle;                 // all ones = none yet
    int no_cdrom;                        // skip when the CD-ROM's is the only pending interrupt
    int defer_cdrom;                     // hide the CD-ROM's during a check
    uint64_t skip_unit, skip_suppress, skip_none, skip_sr, skip_delivery, entered;
    int post_pump;                       // check interrupts when a native dispatch returns
};
extern IrqGate g_irq_gate;

// ---- native calls in progress -------------------------------------------------------------------
extern int32_t g_active_stack[k_active_cap];
extern int32_t g_active_depth;
// Relaxed loads and stores: the debug server's phase sampler reads it from
// its own thread while native code runs.
extern std::atomic<uint32_t> g_native_inprogress;
extern int32_t g_native_bad_entry;
extern uint32_t g_bad_entry_owner, g_bad_entry_pc;

// Every native call, newest at (g_native_ring_seq - 1) % k_ring_cap; an entry
// whose seq is 0 was never written (sequence numbers start at 1).
constexpr int k_ring_cap = 16384;
struct RingEntry {
    uint32_t addr, crc, frame;
    uint64_t seq;
    int32_t returned;
};
extern RingEntry g_native_ring[k_ring_cap];
extern uint64_t g_native_ring_seq;       // the next sequence number

// Calls by dispatched address, kept only with PSX_RUNTIME_PERF_DIAG: a slot
// holds the last address that hashed there and its calls since.
constexpr int k_hot_cap = 256;
struct HotEntry {
    uint32_t addr;
    uint64_t calls;
};
extern HotEntry g_hot[k_hot_cap];
extern int g_hot_on;
inline uint32_t hot_slot(uint32_t addr) { return (addr / 4u * 177u) & (k_hot_cap - 1); }

// The distinct region bases lazy loading looked at, until the next rescan
// or state load.
constexpr int k_examined_cap = 256;
extern uint32_t g_examined[k_examined_cap];
extern int32_t g_examined_count;

// Shadow verification switches: on, and the one address it is kept to (0 = any).
struct DiffSwitches {
    int mode;
    uint32_t addr;
};
extern DiffSwitches g_diff;

// The best range candidate whose ranges hold segment|phys and whose code
// still matches (continuation-style builds resume inside native functions);
// -1 when none. Answers are cached per address until a candidate registers.
int32_t overlay_find_by_range(uint32_t segment, uint32_t phys);
// The region base lazy loading uses for phys: the start of the run of
// written pages that holds it, not below the floor.
uint32_t lazy_region_base(uint32_t phys);
bool range_candidate_matches(int32_t c, uint32_t segment, uint32_t phys);

// ---- native units and what they save ---------------------------------------------------------
// Every native call (and every call unit around one) saves the globals it
// changes here, with the exception-frame epoch it began in; a long jump out
// of native code puts back those of the units it abandoned.
struct UnitFrame {
    uint64_t epoch;
    int32_t phase;
    void (*flush)(void);
    uint32_t inprogress;
    int32_t active_depth, call_unit_depth;
};
constexpr int k_unit_cap = 128;
extern UnitFrame g_units[k_unit_cap];
extern int32_t g_unit_depth;
// The frame's number, or -1 when nesting is too deep to keep one (then an
// escape cannot put those globals back).
int32_t unit_enter();
inline void unit_leave(int32_t n)
{
    if (n >= 0)
        g_unit_depth = n;
}
// A long jump left every unit begun at or after epoch: their globals as the
// outermost of them found them.
void units_unwind(uint64_t epoch);
// The native function of candidate c run with its library's cycle flush
// armed and the overlay phase, both put back after.
void call_with_flush(CPUState* ctx, int32_t c);

// ---- footprints ---------------------------------------------------------------------------------
// The registers before and after every native call (PSX_OVERLAY_FP_LOG),
// the last k_fp_cap of them, oldest overwritten first; the ring is made when
// footprints are first wanted.
constexpr int k_fp_cap = 65536;
struct Footprint {
    uint64_t seq, cycle;
    uint32_t addr, in_crc, out_crc, native;
    uint32_t in_regs[34], out_regs[34];
};
extern Footprint* g_fp;
extern uint64_t g_fp_seq;                // records written so far
extern int g_fp_on;                      // -1 until the switch is read
extern int g_unit_defer;                 // -1 until the switch is read

// ---- shadow verification --------------------------------------------------------------------------
constexpr int k_shadow_rec_cap = 512;
constexpr int k_shadow_rec_per_addr = 16;
struct ShadowRecord {
    uint64_t seq;
    uint32_t addr;
    int32_t kind, index;
    uint64_t cycle_native, cycle_interp;
    uint32_t trace_ops;
    int32_t replay_ops, trace_kind;
    uint32_t trace_pc, trace_addr, trace_expected, trace_actual;
    int32_t reg;
    uint32_t reg_native, reg_interp;
    int32_t hi, lo;
};
// The first divergence's registers, native and interpreted.
struct ShadowDetail {
    int captured;
    uint32_t addr;
    uint32_t native[32], interp[32];
    uint32_t hi_native, hi_interp, lo_native, lo_interp;
};
struct ShadowState {
    int running;
    int32_t cand;                        // under native replay, -1 outside it
    uint64_t epoch;
    int bail;                            // a thread switch unwound the replay
    // Saved at the start, put back at the end or by an escape.
    int native_exec, suppress;
    int32_t mmio_watch, phase, call_bail;
    uint32_t func_addr;
    uint64_t irq_calls, irq_suppressed;
    uint32_t batch, batch_limit;         // the live cycle batch while the replay runs
    int batch_saved;
    uint64_t calls, divergences, skipped;
    uint32_t escapes, escapes_native;
};
extern ShadowState g_shadow;
extern ShadowRecord g_shadow_recs[k_shadow_rec_cap];
extern int32_t g_shadow_rec_count;
extern ShadowDetail g_shadow_detail;
// Compares candidate c at addr against the interpreter (see
// overlay_native.cpp): 1 when the interpreted run stands, 0 when the
// dispatcher must interpret instead.
int shadow_compare(CPUState* ctx, uint32_t addr, int32_t c);
void shadow_reset();

// ---- the probe of one address's dispatches ------------------------------------------------------
struct Probe {
    int armed;
    uint32_t addr;                       // physical
    uint64_t count;
    uint32_t found_addr;
    int32_t cand, ranges, matched, outcome, in_range;
};
extern Probe g_probe;
inline bool probed(uint32_t phys) { return g_probe.armed && phys == g_probe.addr; }
// A range lookup of the probed address found candidate r (-1 none).
void probe_found(uint32_t phys, int32_t r);

// ---- counters and the last message ------------------------------------------------------------
struct Counters {
    uint64_t no_manifest;                // func_ exports no manifest record describes
    uint64_t cand_overflow;              // candidates dropped or refused for lack of room
    uint64_t pair_aliases;               // duplicate pairs whose candidates were reused
    uint64_t native_dispatches, interp_dispatches, native_calls, bad_entries;
    uint64_t fast_hits, rehash, rehash_miss, revalidations, invalidations, stale_blocks;
    uint64_t would_run;                  // valid candidates left to the interpreter by a switch or the block list
    uint64_t alias_native, alias_interp; // dispatches of addresses outside KSEG0
    uint64_t self_mod;                   // candidates blacklisted by a store into their running code
    uint32_t self_mod_pc, self_mod_addr, self_mod_size;
    uint64_t diff_gated;                 // range candidates left to the interpreter by diff mode
    int32_t valid;                       // candidates in state 0
    uint64_t load_us_total, load_us_max, load_us_last;
    uint32_t last_crc;                   // of the last CRC the loader computed
    int32_t last_found;                  // lazy loading found a library to load
    uint32_t lazy_gen;                   // bumped by every load
};
extern Counters g_counters;
void set_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- the cache index (filled by scanning the cache) ------------------------------------------------
enum : int { k_warm_idle = 0, k_warm_queued = 1, k_warm_mapped = 2, k_warm_cancelled = 3, k_warm_failed = -1 };
constexpr uint32_t k_warm_region = 0x00010000u;

struct CacheEntry {
    std::string path;
    int rank = 0;                        // tier of its directory
    uint32_t region = 0;                 // the region base its name gives
    int records = 0;                     // manifest records
    int indexed = 0;                     // functions indexed for lazy loading
    uint32_t segment = OVERLAY_MAN_SEG_DEFAULT;  // of its directory
    uint32_t crc = 0;                    // the name's CRC field
    uint64_t modified = 0;               // last-write time (ns) when found
    bool manifest_indexed = false;       // manifest parsed and of the directory's segment
    bool load_failed = false;            // a lazy load failed; not tried again
    bool bios_resident = false;          // its ".resident" flag file says so
    bool suppressed = false;
    std::atomic<int> warm_state{k_warm_idle};
    std::atomic<KestravinV4::HostModule*> warm_handle{nullptr};
};
// Appends an entry; its number, or -1 when the index is full.
int cache_index_add(const std::string& path, int rank, uint32_t region, int records, int indexed);
int cache_index_count();
CacheEntry* cache_entry(int n);          // null outside the index
int cache_index_find(const char* path);  // -1 when absent
constexpr int k_cache_cap = 4096;
// Removes entry n by moving the last entry into its slot.
void cache_index_remove(int n);
// Whether path (compared without regard to case, '/' and '\\' alike) is in
// the list of loaded libraries.
bool loaded_path_known(const char* path);

// Queues the entries worth mapping ahead of use and starts the warming
// thread, which begins once the monotonic clock reaches not_before_ns (the
// loader's initialisation plus k_warm_delay_ns, so that start-up keeps the
// disc and the processor to itself); the number queued.
constexpr uint64_t k_warm_delay_ns = 5'000'000'000ull;
int image_warm_start(uint64_t not_before_ns);
// Cancels the entry's warm slot (a mapped library is closed again).
void image_warm_cancel(int entry);

// Every table back to its initial state (the loader's initialisation;
// tests). Libraries registered before stay mapped.
void loader_reset();
void loader_reset_libraries();
void loader_switches_reset();

}  // namespace kv_overlay
