/* User BIOS modules: a player's own BIOS image, run as translated code.
 *
 * The runtime runs a BIOS only as translated code, so it accepts an image
 * only when it is one of four known dumps (size and CRC-32), and then needs
 * a BIOS module for it: a shared object that carries the translated BIOS
 * and exports its back-end descriptor. Modules live in a cache below the
 * executable's directory. When the module for a known image is missing, the
 * module builder of the toolchain beside the executable (bios_module_build.py,
 * run with an argument vector at lowered priority) translates the image once;
 * its output lines become progress for start-up, which shows "Preparing your
 * BIOS". A loaded module must answer the ABI tag and this build's
 * code-generation hash, and describe the very image it was built for (its
 * descriptor's CRC-32 and size are the file's); a cached module that does
 * not is deleted and built again, once. A loaded module is never unloaded.
 *
 * A module binds to the runtime's exported symbols, as every translated
 * module does; the two tables its initialisation receives say which
 * services it may use. This header is also the modules' own: C, for tcc.
 *
 * Start-up's main thread only (it is the emulation thread); a build blocks it.
 */
#ifndef PSX_BIOS_MODULE_H
#define PSX_BIOS_MODULE_H

#include <stddef.h>
#include <stdint.h>
#include "psx_translated.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the known dumps -------------------------------------------------------------- */
/* One dump a module can be built for; identified by size and CRC-32. The
 * model is the file stem of its module and of its description. */
typedef struct PsxKnownBiosImage {
    const char* model;  /* "SCPH1001" */
    const char* label;  /* "SCPH-1001" */
    uint32_t crc32;
    uint32_t size;
} PsxKnownBiosImage;

#define PSX_KNOWN_BIOS_IMAGE_COUNT 4u
extern const PsxKnownBiosImage psx_known_bios_images[PSX_KNOWN_BIOS_IMAGE_COUNT];

/* ---- the module contract (a module's exports and what it is handed) ---------------- */
/* Bumped when the exports or the tables below change; the code-generation
 * hash (psx_bios_module_codegen.h, made at build time from the translator
 * and the translated-code headers) changes with the code in a module. */
#define PSX_BIOS_MODULE_ABI_TAG 0x00020002u
#define PSX_BIOS_MODULE_FORMAT 2u
#define PSX_BIOS_MODULE_FLAVOR 2u

/* Handed to psx_bios_module_init: exactly the services the built-in
 * dispatcher uses (binary layout: 192 bytes, in this order). */
typedef struct BiosModuleCallbacks {
    uint32_t size; /* 192 */
    uint32_t reserved;
    void (*arith_overflow)(CPUState* ctx);
    void (*break_trap)(CPUState* ctx, uint32_t code, uint32_t pc);
    void (*unaligned_access)(CPUState* ctx, uint32_t addr, uint32_t pc);
    void (*rfe_escape_check)(CPUState* ctx);
    int (*dirty_ram_dispatch)(CPUState* ctx, uint32_t addr, uint32_t ret);
    int (*dirty_ram_is_dirty)(uint32_t addr);
    int (*dirty_ram_text_native_ok)(uint32_t phys);
    int (*kernel_bless_dispatchable)(uint32_t phys);
    int (*game_address_in_text)(uint32_t addr);
    int (*fntrace_is_game_started)(void);
    void (*fntrace_record)(CPUState* ctx, uint32_t addr);
    void (*debug_trace_dispatch)(uint32_t key);
    void (*debug_log_probe)(uint32_t kind, uint32_t addr, uint32_t value);
    void (*segment_miss_record_kind)(uint32_t addr, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame,
                                     uint32_t kind);
    int (**bios_hle_hook)(CPUState* ctx, uint32_t phys);
    int32_t* dispatch_depth;
    uint64_t* dispatch_static_hits;
    uint32_t* debug_current_func_addr;
    uint64_t* bail_flattened;
    uint32_t* ram_mask;
    uint64_t* frame_count;
    uint32_t* mod_guest_functions;
    int (*mod_dispatch_guest_function)(CPUState* ctx, uint32_t addr);
} BiosModuleCallbacks;

/* The exports (all four required):
 *   uint32_t psx_bios_module_abi(void)                    PSX_BIOS_MODULE_ABI_TAG
 *   uint32_t psx_bios_module_codegen_hash(void)           the runtime's hash
 *   int psx_bios_module_init(const void* services, const BiosModuleCallbacks*)
 *                                                         non-zero: accepted; services is the
 *                                                         overlay service table (OverlayCallbacks)
 *   const PsxBiosBackend* psx_bios_module_backend(void)   image, dispatch and dispatch_call set */
typedef uint32_t (*PsxBiosModuleAbiFn)(void);
typedef uint32_t (*PsxBiosModuleHashFn)(void);
typedef int (*PsxBiosModuleInitFn)(const void* services, const BiosModuleCallbacks* callbacks);
typedef const PsxBiosBackend* (*PsxBiosModuleBackendFn)(void);

/* ---- start-up's calls ----------------------------------------------------------------- */
/* 1 when the built-in back end is registered and the toolchain beside the
 * executable in exe_dir is usable. */
int psx_bios_module_supported(const char* exe_dir);
/* The label of the known dump with this CRC-32 and size, else null. */
const char* psx_bios_module_known_id(uint32_t crc32, uint64_t size);
/* 1 when the file is a known dump whose module is a regular file in the cache. */
int psx_bios_module_is_cached(const char* bios_path, const char* exe_dir);
/* A registered back end for the known image at bios_path: already
 * registered, loaded from the cache, or built (blocking, when allow_build);
 * null with a one-line reason in message otherwise. */
const PsxBiosBackend* psx_bios_module_acquire(const char* bios_path, const char* exe_dir, int allow_build,
                                              char* message, size_t message_size);

/* ---- the pieces ------------------------------------------------------------------------- */
/* "<exe_dir>/cache/bios/linux-x64/bm<format>_<hash>_f<flavor>/<stem>_<CRC>.so":
 * 1 when written whole into buf (shorter than size), 0 for null arguments
 * or a cut. Looked up or built only when shorter than PSX_BIOS_MODULE_PATH_MAX. */
#define PSX_BIOS_MODULE_PATH_MAX 1400u
int psx_bios_module_cache_path(const char* exe_dir, const char* stem, uint32_t crc32, char* buf, size_t size);
/* Loads, checks, initialises and registers the module at path; null with a
 * reason in message when any step fails, and the library is unloaded again. */
const PsxBiosBackend* psx_bios_module_load(const char* path, char* message, size_t message_size);
/* The table psx_bios_module_init is handed. */
void psx_bios_module_fill_callbacks(BiosModuleCallbacks* table);

/* ---- progress and notes --------------------------------------------------------------------- */
/* fraction: 0 to 1, or -1 for a line that says nothing of how far it is. */
typedef void (*PsxBiosModuleProgressFn)(void* ctx, float fraction, const char* text);
void psx_bios_module_set_progress(PsxBiosModuleProgressFn fn, void* ctx);
/* The last note (each is also printed as "psx_bios_module: ..." on standard output). */
const char* psx_bios_module_last_message(void);

#ifdef __cplusplus
}
#endif

#endif
