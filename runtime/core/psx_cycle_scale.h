/* Guest cycle scale.
 *
 * With a scale of n every cycle guest instructions charge (instructions, load
 * timing, cache refills, multiply/divide and GTE latencies) counts as 1/n of
 * a cycle, while the vblank, root counters, CD-ROM, SPU and DMA keep their
 * own time: the guest CPU runs faster than the rest of the machine. A title
 * asks for it in its configuration. The scale can be gated by a switch that
 * mod code opens and closes, and by up to eight predicates over guest RAM
 * evaluated once per vblank; while a condition does not hold the live scale
 * is 1. Charges use the Q16 factor g_psx_gcs_recip_q16 and carry their
 * remainder in the low 16 bits of g_psx_gcs_frac (psx_cyc.h).
 *
 * Emulation thread only.
 */
#ifndef PSX_CYCLE_SCALE_H
#define PSX_CYCLE_SCALE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PSX_GCS_MAX_SCALE      64u
#define PSX_GCS_MAX_PREDICATES 8u
#define PSX_GCS_UNITY          0x10000u  /* the factor of scale 1 */

/* Savestate section 19 and render-pass checkpoints: 12 bytes, three LE u32
 * in this order. Stored format; cannot change. */
typedef struct GuestCycleScaleState {
    uint32_t frac;
    uint32_t mod_gate_open;
    uint32_t ram_gate_open;
} GuestCycleScaleState;
#define PSX_GCS_SECTION_SIZE 12u

/* Reads size (1, 2 or 4) bytes of guest RAM at a physical address. */
typedef uint32_t (*PsxGcsRamReader)(uint32_t phys_addr, uint32_t size);

/* ---- configure ------------------------------------------------------------- */

/* 0 counts as 1, values above 64 as 64. */
void psx_guest_cycle_scale_set(uint32_t n);
void psx_guest_cycle_scale_set_gated(int flag);
void psx_guest_cycle_scale_set_ram_reader(PsxGcsRamReader reader);
/* 1 when added; 0 for a ninth predicate, a size other than 1, 2 or 4, or an
 * address that is unaligned to the size or not in the 8 MiB RAM window. The
 * predicate holds when (value at addr & mask) == (value & mask); it is first
 * evaluated at the next vblank, and until then the scale is 1. */
int  psx_guest_cycle_scale_ram_gate_add(uint32_t addr, uint32_t size, uint32_t mask, uint32_t value);
void psx_guest_cycle_scale_ram_gate_clear(void);

/* ---- the mod gate ------------------------------------------------------------ */

void psx_guest_cycle_scale_gate_open(int flag);
/* The mod host API's form of the same. */
int  psx_mod_set_guest_cycle_scale_gate(int flag);

/* ---- run time ---------------------------------------------------------------- */

/* Once per guest vblank: evaluates the RAM predicates. */
void psx_guest_cycle_scale_vblank(void);

/* ---- query state ------------------------------------------------------------- */

uint32_t psx_guest_cycle_scale(void);        /* the live scale */
uint32_t psx_mod_guest_cycle_scale(void);
uint32_t psx_guest_cycle_scale_config(void); /* the configured scale */

/* ---- snapshot ---------------------------------------------------------------- */

void psx_guest_cycle_scale_snapshot(GuestCycleScaleState* out);
void psx_guest_cycle_scale_restore(const GuestCycleScaleState* in);

#ifdef __cplusplus
}
#endif

#endif
