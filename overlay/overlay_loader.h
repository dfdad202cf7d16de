// What the rest of the runtime uses of the native overlay loader: its
// call-unit depth, its say in guest thread switches and scheduler escapes,
// the notes of writes into watched code, the service table, loading one
// overlay library into native candidates and running them for interpreted
// addresses. Emulation thread only, except where a line says otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "overlay/autocompile.h"
#include "overlay/overlay_abi.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_manifest.h"
#include "runtime/core/psx_cpu.h"

extern "C" {

// Nesting of overlay call units (native code calling back into guest code).
extern int32_t g_call_unit_depth;
// Guest address of the native overlay function running now, 0 when none.
// Any thread (the debug server's phase sampler reads it while native code
// runs).
uint32_t overlay_loader_native_inprogress(void);
uint32_t overlay_loader_get_inprogress(void);
int32_t overlay_loader_call_unit_depth(void);
// Native calls in progress (their depth, the innermost's address), as a
// render-pass checkpoint keeps and restores them; a depth outside 0..64 is
// ignored.
void overlay_loader_native_nesting(int32_t* depth, uint32_t* inprogress);
void overlay_loader_set_native_nesting(int32_t depth, uint32_t inprogress);

// 1 while a shadow comparison replays native code: it then raises the call
// bail and the caller abandons the thread switch.
int overlay_loader_shadow_native_thread_switch_bail(void);
// Clean-up after a long jump out of native code: to the exception frame of
// target_epoch (psx_exception_setjmp_epoch when it was set up), or to the
// scheduler loop. Both put back what the native calls and a shadow
// comparison left behind saved.
void overlay_loader_shadow_escape_fixup(uint64_t target_epoch);
void overlay_loader_shadow_scheduler_escape_fixup(void);

// Watched guest code was written (the overlay watch saw a store there).
void overlay_loader_note_code_write(void);
// A store of n bytes at RAM offset o hit a watched page: a native candidate
// that is running there is self-modifying (blacklisted for good, with the
// store's PC kept). Answers the depth of native calls in progress.
int overlay_loader_active_write_check(uint32_t o, uint32_t n);
// RAM was restored wholesale: every candidate validates again.
void overlay_loader_resync_validation_after_restore(void);
// Native overlay code for interpreted addresses: whether phys is the entry of
// a known native function, running it for a dispatch or for an interpreted
// call (1 when it ran; the next address is then in pc), the footprint log
// with its register snapshots (registers 0..31, HI, LO), and the CRC of the
// last validated copy. Candidates exist once load_one_dll registered some.
typedef struct OverlayRegsSnap {
    uint32_t gpr[32];
    uint32_t hi, lo;
} OverlayRegsSnap;
extern int32_t g_overlay_native_candidates;   /* registered candidates; 0 = nothing to ask */
int overlay_loader_is_candidate(uint32_t phys);
int overlay_loader_dispatch(CPUState* ctx, uint32_t addr);
int overlay_loader_call_native(CPUState* ctx, uint32_t target);
// PSX_OVERLAY_FP_LOG and PSX_OVERLAY_UNIT_DEFER, each read once.
int overlay_fp_enabled(void);
int overlay_unit_defer_enabled(void);
void overlay_regs_snap(OverlayRegsSnap* out, const CPUState* ctx);
// Appends a footprint of the call at phys addr; the after CRC.
uint32_t overlay_fp_log(uint32_t addr, const OverlayRegsSnap* before, CPUState* ctx, int native);
// CRC-32 of registers 1..31, HI and LO, each as four little-endian bytes.
uint32_t overlay_regs_crc(const CPUState* ctx);
// The last footprints, oldest first, as one JSON array: the number written,
// -1 when the file cannot be written.
int overlay_loader_write_fp_file(const char* path);
// The last CRC the loader computed (valid, and addr, are not used: 0).
uint32_t psx_overlay_resident_crc_at(uint32_t addr, uint32_t* valid);

// Diff mode: native candidates compared against the interpreter first. The
// new flag.
int overlay_loader_set_diff_mode(int on);
// 1 while a shadow comparison of native code runs (the GTE then makes no
// precise NCLIP decision).
int psx_overlay_shadow_diff_active(void);

// Data-shard recording note of a legacy guest thread switch (data_shards.cpp).
void ds_note_thread_switch(void);

// ---- what BIOS modules share with the pipeline ---------------------------------------
// The cache architecture tag of module caches: "linux-x64".
const char* overlay_loader_arch_abi(void);
// ---- the service table (overlay_abi.h) --------------------------------------------------
// The one static table, filled on every call with the same values; callers
// (the BIOS module loader among them) keep the pointer for the process.
const OverlayCallbacks* overlay_loader_callbacks(void);
// The cycle flush of the library whose code runs now (null when none):
// memory accessors call it before they read the cycle counter.
extern void (*g_overlay_flush_pending_cycles)(void);
// The loader's own slots: a guest call from native code and back; the
// interrupt check at a block boundary, and with the compiled resume PC;
// a cycle charge (scaled, folding the batch); an entry native code cannot
// serve (the loader then leaves the dispatch to the interpreter).
void overlay_dispatch_call_probed(CPUState* ctx, uint32_t target, uint32_t ret);
void overlay_ci_wrapper(CPUState* ctx);
void overlay_ci_at_wrapper(CPUState* ctx, uint32_t pc);
void overlay_cpu_charge(uint32_t cycles);
void psx_native_bad_entry(CPUState* ctx, uint32_t owner, uint32_t pc);
// Interrupt checks of native code: with suppression on, only every
// rate_limit-th goes on (none for 0); the counts restart. The new flag.
int overlay_loader_set_irq_suppress(int on, uint32_t rate_limit);
void overlay_loader_get_irq_suppress(int* on, uint32_t* rate_limit, uint64_t* suppressed);

// ---- loading libraries ---------------------------------------------------------------------
// Loads the library at path (preloaded: an opened module the call takes
// over, or null) with its ".ranges" manifest, checks it whole and registers
// one candidate per manifest function it exports: the number registered;
// 0 when refused (the library is closed, nothing of it stays); -1 for a
// duplicate of a pair already loaded. The reason is the last message.
int load_one_dll(const char* path, void* preloaded);
// One candidate for phys: 1 registered, 0 refused (table full, record
// unusable).
int cand_register(uint32_t phys, void (*fn)(CPUState*), const OverlayManRecord* rec, uint32_t owner, uint8_t tier);
// Loaded library/manifest pairs: the index of an identical one, or -1; and
// adding one.
int loaded_pair_find(uint8_t tier, int provenance, uint64_t pair_id, const OverlayManRecord* recs, int count);
void loaded_pair_commit(uint8_t tier, int provenance, uint64_t pair_id, const OverlayManRecord* recs, int count);
// 1 when the cache-index entry is (now) refused for want of needed free
// candidate slots.
int cache_entry_suppress_for_shortfall(int entry, int needed);
// The image-warming thread's body (its queue, which it frees).
void overlay_image_warm_main(void* queue);
extern std::atomic<int32_t> g_overlay_image_warm_pending;
extern std::atomic<int32_t> g_overlay_image_warm_loaded;
// ---- the loader ------------------------------------------------------------------------------
// Starts the loader on the cache at root for game (one directory name) and
// configuration hash: scans it, loads BIOS-resident shards, queues image
// warming and reads the PSX_NATIVE_BLOCK and PSX_OVERLAY_* switches. 0 (with
// the last message) when the game id is refused; the loader stays inactive.
int overlay_loader_init(const char* root, const char* game, uint32_t hash);
// Native exec off: valid candidates are counted as would-run and left to the
// interpreter. Load freeze: no lazy loads, rescans or commits. New values.
int overlay_loader_set_native_exec(int on);
int overlay_loader_get_native_exec(void);
int overlay_loader_set_load_freeze(int on);
int overlay_loader_load_frozen(void);
// Addresses (29 bits) that never run natively: at most 64. add answers the
// new count, the same count for a duplicate, -1 when full; list copies up to
// capacity and answers the full count.
int overlay_loader_native_block_add(uint32_t addr);
void overlay_loader_native_block_clear(void);
int overlay_loader_native_block_list(uint32_t* out, int capacity);
uint64_t overlay_loader_native_block_hits(void);
// After a state load: remembered misses and examined regions are forgotten.
void overlay_loader_clear_lazy_miss(void);
// Scans the cache directories again, loads BIOS-resident libraries that are
// new and forgets remembered misses: 1 when it did; 0 while the loader is
// inactive, -1 while loading is frozen, -2 while netplay resimulates.
int overlay_loader_rescan(void);
// 1 when the cache holds a library of region and CRC field whose every
// function is indexed and matches RAM now.
int overlay_loader_has_cached_crc(uint32_t region, uint32_t crc);
// ---- diagnostics (overlay_diag.cpp) ---------------------------------------------------------
// Every out-pointer may be null (that value is skipped). Text copies hold at
// most size - 1 characters and are terminated; regions receives up to cap
// bases.
// The loader's last message (at most 255 characters; empty until one was
// set): the calling thread's own copy, taken under the message lock (the
// autocompile prepare thread sets messages too) and kept until that thread
// asks again. Any thread.
const char* overlay_loader_last_msg(void);
void overlay_loader_get_status(int* active, int32_t* valid, int32_t* examined, char* root, size_t root_size,
                               char* game, size_t game_size, uint32_t* regions, int32_t cap, int32_t* region_count,
                               uint32_t* last_crc, int32_t* last_found);
void overlay_loader_get_counters(uint32_t* dlls, uint32_t* invalidations, uint32_t* no_manifest,
                                 uint64_t* native_dispatches, uint64_t* interp_dispatches, uint64_t* stale_blocks,
                                 uint32_t* self_mod_pc, uint32_t* self_mod_addr, uint32_t* self_mod_size,
                                 uint32_t* dlls_again, uint32_t* revalidations);
void overlay_loader_get_reload_debug(int32_t* valid, uint32_t* self_mod, int32_t* candidates, int32_t* dlls,
                                     uint32_t* last_crc, uint32_t* rehash, uint32_t* rehash_miss,
                                     uint32_t* last_crc_again);
void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us);
void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* suppress, uint64_t* none, uint64_t* sr,
                                     uint64_t* delivery, uint64_t* entered);
void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divergences, uint32_t* first_addr);
void overlay_loader_bad_entry_stats(uint32_t* owner, uint32_t* pc, uint64_t* count);
// With PSX_RUNTIME_PERF_DIAG: the address called most since the last take
// (the first of equal maxima) and its calls, every count then 0.
void overlay_loader_take_hot_native(uint32_t* addr, uint64_t* calls);
int32_t overlay_loader_registered_count(void);
uint64_t overlay_loader_gen_fastpath(void);
int32_t overlay_loader_range_link_count(void);
int overlay_loader_range_index_overflow(void);
int32_t overlay_loader_lazy_manifest_count(void);
int overlay_loader_lazy_manifest_overflow(void);
uint64_t overlay_loader_candidate_overflow(void);
uint64_t overlay_loader_pair_aliases(void);
uint64_t overlay_loader_segment_alias_interp(void);
uint64_t overlay_loader_segment_native(void);
// The probe of one physical address's dispatches in continuation-style
// builds: arming resets its record.
void overlay_loader_cps_probe_set(uint32_t addr);
void overlay_loader_cps_probe_get(uint32_t* addr, uint64_t* count, uint32_t* found_addr, int32_t* cand,
                                  int32_t* ranges, int32_t* matched, int32_t* outcome, int32_t* in_range);
// JSON without spaces into buf (at most size bytes, terminated when size is
// not 0): each answers the length the whole text would have, and stops
// adding items when what it wrote comes near the end.
int overlay_loader_dump_native_ring(char* buf, size_t size);
int overlay_loader_dump_candidates(char* buf, size_t size);
int overlay_loader_dump_candidates_at(uint32_t addr, char* buf, size_t size);
int overlay_loader_dump_lazy_at(uint32_t addr, char* buf, size_t size);
int overlay_loader_dump_shadow(char* buf, size_t size);
int overlay_loader_dump_shadow_detail(char* buf, size_t size);

}  // extern "C"
