// What the machine core uses of the native overlay loader: its call-unit
// depth, its say in guest thread switches and scheduler escapes, and the
// notes of writes into watched code. No native overlay code runs in this
// build, so the loader never objects and has nothing to revalidate.
#pragma once

#include <cstdint>

#include "enhance/pgxp_hooks.h"
#include "runtime/core/psx_cpu.h"

extern "C" {

// Nesting of overlay call units (native code calling back into guest code).
extern int32_t g_call_unit_depth;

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
// that is running there is self-modifying.
void overlay_loader_active_write_check(uint32_t o, uint32_t n);
// RAM was restored wholesale: every candidate validates again.
void overlay_loader_resync_validation_after_restore(void);
// ---- start-up and shutdown --------------------------------------------------------
// Prepares the capture store, finds the autocompile toolchain and builds its
// command line; runs on a thread of its own while start-up waits. The
// native-code pipeline is not in this build: overlays stay interpreted.
void overlay_cache_setup(void);
// Stop the autocompile process and the capture writers and write the capture
// list; nothing was started when the pipeline is absent.
void autocompile_shutdown(void);
void overlay_autocapture_shutdown(void);
void overlay_capture_wait_pending(void);
int overlay_capture_write_json(void);

// Native overlay code for interpreted addresses: whether phys is the entry of
// a known native function, running it for a dispatch or for an interpreted
// call (1 when it ran; the next address is then in pc), the footprint log
// with its register snapshots, and the CRC of the last validated copy. No
// candidate exists in this build.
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
// Non-zero when the autocompile toolchain's C compiler is there (then BIOS
// modules are built with it too); never in this build.
int autocompile_toolchain_available(void);
// Non-zero while an autocompile process runs; never in this build.
int autocompile_busy(void);
// The service table handed to native code at its initialisation (BIOS
// modules keep it; their translation binds to the runtime's exported
// symbols). Native overlay code calls the five PGXP CPU hooks through the
// table it points at, after each matching instruction, as translated code
// does; the widescreen hooks join it with the native-code pipeline.
typedef struct OverlayCallbacks {
    const PgxpHookTable* pgxp_hooks;
} OverlayCallbacks;
const OverlayCallbacks* overlay_loader_callbacks(void);

}  // extern "C"
