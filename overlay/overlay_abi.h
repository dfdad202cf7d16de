/* The interface between the runtime and an overlay library (and a user BIOS
 * module, which receives the same service table): what a library exports
 * and the table of runtime entry points and variable addresses it is handed
 * once at its initialisation. Translated code cannot link against the
 * runtime's internals by position, so the slot order below is a contract
 * shared with the library builder: it cannot change without a new ABI tag.
 * C, so that library sources built by gcc or tcc include it too.
 *
 * Exports of an overlay library (all plain C):
 *   uint32_t overlay_abi(void)               OVERLAY_ABI_TAG
 *   uint64_t overlay_pair_id(void)           exactly when its manifest has a P line, and equal to it
 *   void overlay_init(const OverlayCallbacks*)  called once, after every check, before any function runs
 *   void overlay_flush_cycles(void)          charges the cycles its code counted but did not charge yet
 *   void func_XXXXXXXX(CPUState*)            one per manifest function ("func_%08X", full guest address)
 *
 * A func_ export has the translated-function form: ctx->pc holds 0 for a
 * call at its entry, or a resume address inside it; on return the next guest
 * address, or 0. Entered where it has no resume point, it calls
 * bad_entry (slot 16) and returns at once; the interpreter then takes the
 * address. */
#ifndef OVERLAY_ABI_H
#define OVERLAY_ABI_H

#include <stdint.h>

#include "runtime/core/psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- identity of the libraries this runtime accepts (also in the cache path
 * and the savestate header) ---------------------------------------------------- */
#define OVERLAY_ABI_TAG 0x0002001Eu
#define OVERLAY_CODEGEN_VERSION 18u
#define OVERLAY_CODEGEN_HASH 0x0BEA7895u
#define OVERLAY_CACHE_FORMAT 2u

struct PgxpHookTable;

/* The service table: 52 pointer-sized slots in this order. */
typedef struct OverlayCallbacks {
    /* 0-3: the loader's own entry points */
    void (*dispatch_call_probed)(CPUState* ctx, uint32_t target, uint32_t ret);
    void (*ci_wrapper)(CPUState* ctx);
    void (*ci_at_wrapper)(CPUState* ctx, uint32_t pc);
    void (*cpu_charge)(uint32_t cycles);
    /* 4-11 */
    void (*gte_execute)(CPUState* ctx, uint32_t command);
    int (*syscall)(CPUState* ctx, uint32_t arg);
    void (*unknown_dispatch)(CPUState* ctx, uint32_t addr, uint32_t key);
    const void* reserved7; /* always null */
    void (*restore_state_escape)(void);
    int32_t* call_bail;
    uint64_t* bail_first;
    uint64_t* bail_resolved;
    /* 12-15: widescreen hooks */
    int32_t (*ws_backdrop_x)(int16_t x);
    int32_t (*ws_x_margin)(void);
    void (*ws_sprite_tag)(CPUState* ctx);
    int32_t (*ws_backdrop_value)(uint32_t value, int right_edge, int32_t delta);
    /* 16 */
    void (*bad_entry)(CPUState* ctx, uint32_t owner, uint32_t pc);
    /* 17-28: timing */
    uint32_t (*load_word_slow)(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask);
    uint16_t (*load_half_slow)(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask);
    uint8_t (*load_byte)(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask);
    uint32_t (*lwc2_read)(CPUState* ctx, uint32_t addr);
    void (*icache_fetch)(CPUState* ctx, uint32_t pc);
    void (*muldiv_set)(CPUState* ctx, uint32_t latency);
    void (*muldiv_stall)(CPUState* ctx);
    uint32_t (*mult_latency_s)(uint32_t rs);
    uint32_t (*mult_latency_u)(uint32_t rs);
    void (*gte_stall)(CPUState* ctx);
    void (*gte_read)(CPUState* ctx, uint32_t dest);
    int (*slice_block)(CPUState* ctx, uint32_t block, uint32_t count, int32_t force);
    /* 29-33 */
    uint32_t (*gte_read_data)(CPUState* ctx, uint8_t reg);
    uint32_t (*gte_read_ctrl)(CPUState* ctx, uint8_t reg);
    void (*gte_write_data)(CPUState* ctx, uint8_t reg, uint32_t value);
    void (*gte_write_ctrl)(CPUState* ctx, uint8_t reg, uint32_t value);
    void (*rfe_mark_escape)(void);
    /* 34-41 */
    uint32_t (*ws_player_x_bound)(uint32_t value);
    void (*gte_precision_store_word)(uint32_t addr, uint8_t reg);
    int32_t (*ws_depth_bound)(int32_t imm);
    uint32_t (*ws_plane_nx)(uint32_t value);
    uint32_t (*ws_xclip_bound)(uint32_t value);
    int (*ws_cull_keep_result)(int vanilla, int forced);
    int (*ws_aspect_cone_result)(uint32_t pc, int vanilla, uint32_t object, int32_t x, int32_t z, int32_t y);
    int32_t (*ws_angle_widen)(int32_t angle);
    /* 42-51 */
    int (*game_text_native_ok)(uint32_t addr);
    const struct PgxpHookTable* pgxp_hooks; /* load, store, ALU, multiply/divide, COP2 */
    int32_t (*ws_screen_x_bound)(uint32_t imm16);
    int (*mod_function_entry)(CPUState* ctx, uint32_t addr);
    uint32_t* debug_last_store_pc;
    int (*ws_masked_reject)(uint32_t outcode, uint32_t mask);
    int (*ws_nclip_branch)(uint32_t pc, uint32_t insn, int32_t rs_value, int taken);
    int32_t (*ws_cull_scale)(int32_t value, int32_t half);
    int32_t (*gte_nclip_exact_sign)(int32_t value, uint32_t site);
    void (*mod_instruction)(CPUState* ctx, uint32_t pc, uint32_t insn);
} OverlayCallbacks;

#define OVERLAY_CALLBACK_SLOTS 52

typedef uint32_t (*OverlayAbiFn)(void);
typedef uint64_t (*OverlayPairIdFn)(void);
typedef void (*OverlayInitFn)(const OverlayCallbacks* services);
typedef void (*OverlayFlushFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* OVERLAY_ABI_H */
