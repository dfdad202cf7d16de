/* I/O register decode.
 *
 * The bus hands every access to physical 0x1F801000-0x1F803FFF to one of six
 * functions, one per direction and width. They keep the registers no device
 * owns (memory control, RAM_SIZE, I_STAT, I_MASK), forward everything else to
 * the device models, bring the devices up to the CPU's time before each
 * access, and count accesses that hit no register (open bus: reads give 0,
 * writes are ignored). Narrow reads use the byte lane of their address.
 * Expansion region 2 (0x1F802000-0x1F802FFF) holds only the TTY's data port
 * (psx_guest_tty.h): it reads all ones at every width, uncounted.
 *
 * Emulation thread only; the counters and the trace ring are plain variables
 * that diagnostics read without synchronisation.
 */
#ifndef PSX_MMIO_H
#define PSX_MMIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- registers held here (zeroed by memory_init) -------------------------- */

#define PSX_MEM_CTRL_WORDS 16u
extern uint32_t mem_ctrl[PSX_MEM_CTRL_WORDS]; /* 0x1F801000-0x1F80103F, stored only */
extern uint32_t ram_size_reg;                 /* 0x1F801060, does not resize RAM */
extern uint32_t i_stat;                       /* 0x1F801070, lines 0-10 */
extern uint32_t i_mask;                       /* 0x1F801074, lines 0-10 */

/* ---- diagnostics ------------------------------------------------------------ */

extern uint64_t g_mmio_access_count;    /* decoded accesses */
extern int32_t  g_shadow_mmio_watch;    /* added to g_shadow_mmio_hits per access */
extern uint64_t g_shadow_mmio_hits;
extern uint64_t g_io_openbus_reads;
extern uint64_t g_io_openbus_writes;
extern uint64_t g_vblank_ack_count;     /* I_STAT writes that cleared a set bit 0 */

/* One I_MASK write, as the debug server reads it. */
typedef struct ImaskTraceEntry {
    uint32_t old_mask;  /* all 32 bits */
    uint32_t new_mask;  /* & 0x7FF */
    uint32_t func_addr;
    uint32_t store_pc;
    uint8_t  width;     /* 32, 16 or 8 */
    uint8_t  bit7_set;
    uint8_t  bit7_clear;
    uint8_t  in_exception;
} ImaskTraceEntry;
#define PSX_IMASK_TRACE_SIZE 4096u
extern ImaskTraceEntry imask_trace[PSX_IMASK_TRACE_SIZE];
extern int32_t  imask_trace_idx;   /* next slot */
extern uint32_t imask_trace_count; /* writes so far */
extern uint32_t imask_bit7_set_count;
extern uint32_t imask_bit7_clear_count;

/* ---- guest ports (addr physical) ------------------------------------------ */

uint32_t mmio_read32(uint32_t addr);
uint16_t mmio_read16(uint32_t addr);
uint8_t  mmio_read8(uint32_t addr);
/* Narrow writes take the store's whole register: the 32-bit registers of the
 * interrupt controller, DMA and the root counters latch it shifted to the
 * store's lane, as a word write (the lanes below it 0); the SIO takes it at
 * its register's width; memory control, RAM_SIZE and MDEC merge the lane;
 * the other devices take the low 16 or 8 bits. */
void mmio_write32(uint32_t addr, uint32_t value);
void mmio_write16(uint32_t addr, uint32_t value);
void mmio_write8(uint32_t addr, uint32_t value);
/* A register store of size 1, 2 or 4 made on a render pass's behalf. */
void render_pass_mmio_write(uint32_t addr, uint32_t value, uint32_t size);

/* I_MASK = (old & ~mask) | (value & mask), cut to 11 bits; traced. */
void interrupt_write_mask_masked(uint32_t value, uint32_t mask, uint8_t width);

/* ---- diagnostics read-outs ------------------------------------------------ */

uint32_t memory_get_imask_bit7_set_count(void);
uint32_t memory_get_imask_bit7_clear_count(void);
/* The trace ring; either out may be null. */
const ImaskTraceEntry* memory_get_imask_trace(int32_t* out_index, int32_t* out_count);

#ifdef __cplusplus
}
#endif

#endif
