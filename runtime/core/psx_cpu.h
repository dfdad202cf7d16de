/* The guest CPU context.
 *
 * Every translated function, runtime hook and device that touches guest
 * registers takes a CPUState*. Its layout is a binary contract: translated
 * modules, BIOS modules and overlay modules address fields by offset, and the
 * first 524 bytes are stored verbatim in savestates. Nothing here may move.
 *
 * This header is C so that translated code compiled by tcc can include it.
 */
#ifndef PSX_CPU_H
#define PSX_CPU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* COP0 register numbers the runtime touches. */
#define PSX_COP0_SR    12
#define PSX_COP0_CAUSE 13
#define PSX_COP0_EPC   14

/* Scoreboard slot meaning "no register": the spare countdown. */
#define PSX_LOAD_NONE 32

typedef struct CPUState {
    uint32_t gpr[32];          /* 0x000 r0 is never written by translated code */
    uint32_t pc;               /* 0x080 resume address on entry, next address on return */
    uint32_t hi;               /* 0x084 */
    uint32_t lo;               /* 0x088 */
    uint32_t cop0[32];         /* 0x08C */
    uint32_t gte_data[32];     /* 0x10C canonical (MFC2) form */
    uint32_t gte_ctrl[32];     /* 0x18C canonical (CFC2) form */
    uint32_t pad_callbacks;    /* 0x20C alignment of the callbacks */
    uint32_t (*read_word)(uint32_t addr);                 /* 0x210 */
    void     (*write_word)(uint32_t addr, uint32_t value); /* 0x218 */
    uint16_t (*read_half)(uint32_t addr);                 /* 0x220 */
    void     (*write_half)(uint32_t addr, uint16_t value); /* 0x228 */
    uint8_t  (*read_byte)(uint32_t addr);                 /* 0x230 */
    void     (*write_byte)(uint32_t addr, uint8_t value);  /* 0x238 */
    uint64_t muldiv_ready;     /* 0x240 cycle at which HI/LO are ready */
    uint64_t gte_ready;        /* 0x248 cycle at which the GTE is idle */
    uint8_t  load_countdown[33]; /* 0x250 per register, [32] is the spare */
    uint8_t  stall_index;      /* 0x271 countdown that pays the next issue cycle */
    uint8_t  last_retired;     /* 0x272 target retired by the last step, 32 = none */
    uint8_t  inflight_target;  /* 0x273 load issued by the previous instruction, 32 = none */
    uint32_t inflight_latency; /* 0x274 its latency; low byte goes to the countdown */
} CPUState;                    /* 632 bytes */

/* Savestate section sizes (stored format). */
#define PSX_CPU_SECTION_REGS_SIZE   524u
#define PSX_CPU_SECTION_TIMING_SIZE 48u

/* ---- lifecycle -------------------------------------------------------- */

/* Puts the context into its power-on form: zeroed (the GTE file canonical,
 * LZCR 32), no load in flight, the six callbacks on the memory bus, pc at
 * the reset vector and BEV set. */
void psx_cpu_init(CPUState* ctx);

/* ---- savestate sections 1 (registers) and 20 (timing) ----------------- */

/* Number of leading bits of v equal to its sign bit (LZCR from LZCS). */
uint32_t psx_cpu_lzcr_of(uint32_t lzcs);

/* Write the section into out (its exact size); returns bytes written. */
uint32_t psx_cpu_save_regs(const CPUState* ctx, uint8_t out[PSX_CPU_SECTION_REGS_SIZE]);
uint32_t psx_cpu_save_timing(const CPUState* ctx, uint8_t out[PSX_CPU_SECTION_TIMING_SIZE]);
/* Restore from a section payload; 0 on success, -1 when the size is wrong
 * (the context is then unchanged). */
int psx_cpu_load_regs(CPUState* ctx, const uint8_t* data, uint32_t size);
int psx_cpu_load_timing(CPUState* ctx, const uint8_t* data, uint32_t size);

/* Set by the section 20 reader; the post-restore resync keeps the context's
 * timing fields when it is set, and clears it. */
extern int g_boot_state_cpu_timing_restored;

#ifdef __cplusplus
}
#endif

#endif
