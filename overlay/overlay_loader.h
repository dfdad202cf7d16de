// What the rest of the runtime uses of the native overlay loader: its
// call-unit depth, its say in guest thread switches and scheduler escapes,
// the notes of writes into watched code, the service table, loading one
// overlay library into native candidates and running them for interpreted
// addresses. Emulation thread only, except where a line says otherwise.
#pragma once

#include <atomic>
#include <cstdint>

#include "overlay/autocompile.h"
#include "overlay/overlay_abi.h"
#include "overlay/overlay_manifest.h"
#include "runtime/core/psx_cpu.h"

extern "C" {

// Nesting of overlay call units (native code calling back into guest code).
extern int32_t g_call_unit_depth;
// Guest address of the native overlay function running now, 0 when none.
uint32_t overlay_loader_native_inprogress(void);
uint32_t overlay_loader_get_inprogress(void);
int32_t overlay_loader_call_unit_depth(void);
// Native calls in progress (their depth, the innermost's address), as a
// render-pass checkpoint keeps and restores them; a depth outside 0..64 is
// ignored.
void overlay_loader_native_nesting(int32_t* depth, uint32_t* inprogress);
void overlay_loader_set_native_nesting(int32_t depth, uint32_t inprogress);

// 1 while a shadow comparison of native code runs: it then raises the call
// bail and the caller abandons the thread switch.
int overlay_loader_shadow_native_thread_switch_bail(void);
// Clean-up before an unwind to the scheduler loop.
void overlay_loader_shadow_scheduler_escape_fixup(void);

// CD-ROM DMA into RAM: before it overwrites [addr, addr + len), and after
// with the loaded bytes. The capture pipeline is off in this build.
void overlay_capture_before_dma(uint32_t addr, uint32_t len);
void overlay_capture_on_dma(uint32_t addr, uint32_t len, const uint8_t* bytes);

// Watched guest code was written (the overlay watch saw a store there).
void overlay_loader_note_code_write(void);
// A store of n bytes at RAM offset o hit a watched page: a native candidate
// that is running there is self-modifying (blacklisted for good, with the
// store's PC kept). Answers the depth of native calls in progress.
int overlay_loader_active_write_check(uint32_t o, uint32_t n);
// RAM was restored wholesale: every candidate validates again.
void overlay_loader_resync_validation_after_restore(void);
// ---- start-up and shutdown --------------------------------------------------------
// Prepares the capture store, finds the autocompile toolchain and builds its
// command line; runs on a thread of its own while start-up waits. The
// native-code pipeline is not in this build: overlays stay interpreted.
void overlay_cache_setup(void);
// Stop the capture writers and write the capture list, after
// autocompile_shutdown (autocompile.h); nothing was started when the
// pipeline is absent.
void overlay_autocapture_shutdown(void);
void overlay_capture_wait_pending(void);
int overlay_capture_write_json(void);

// Native overlay code for interpreted addresses: whether phys is the entry of
// a known native function, running it for a dispatch or for an interpreted
// call (1 when it ran; the next address is then in pc), the footprint log
// with its register snapshots, and the CRC of the last validated copy.
// Candidates exist once load_one_dll registered some.
typedef struct OverlayRegsSnap {
    uint32_t gpr[32];
    uint32_t pc;
} OverlayRegsSnap;
extern int32_t g_overlay_native_candidates;   /* registered candidates; 0 = nothing to ask */
int overlay_loader_is_candidate(uint32_t phys);
int overlay_loader_dispatch(CPUState* ctx, uint32_t addr);
int overlay_loader_call_native(CPUState* ctx, uint32_t target);
int overlay_fp_enabled(void);
void overlay_regs_snap(OverlayRegsSnap* out, const CPUState* ctx);
void overlay_fp_log(uint32_t addr, const OverlayRegsSnap* before, CPUState* ctx, int ran);
uint32_t psx_overlay_resident_crc_at(uint32_t addr, uint32_t* valid);

// 1 while a shadow comparison of native code replays guest code (the GTE
// then makes no precise NCLIP decision); never in this build.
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
// 1 when the cache holds a library of region and CRC field whose every
// function is indexed and matches RAM now.
int overlay_loader_has_cached_crc(uint32_t region, uint32_t crc);
// The loader's last message (a 256-byte buffer; empty until one was set).
const char* overlay_loader_last_msg(void);

}  // extern "C"
