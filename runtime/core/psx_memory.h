/* Memory map and bus.
 *
 * Owns the guest's physical memory - main RAM, the 1 KiB scratchpad and the
 * 512 KiB BIOS ROM - and decodes every guest load and store. Translated code
 * reaches it through the six memory callbacks of the CPU context (and reads
 * main RAM words and half-words without it, through g_psx_ram and
 * g_psx_ram_mask); the interpreter, DMA and host tools call the same
 * functions. I/O port addresses go on to the register decoder (psx_mmio.h).
 *
 * Address terms: the physical address is the virtual one & 0x1FFFFFFF (KUSEG,
 * KSEG0 and KSEG1 alias); the bus offset is the physical address masked with
 * g_psx_ram_mask below 8 MiB, else the physical address unchanged. Guest data
 * is little-endian. A multi-byte access never leaves its host buffer: the part
 * of a misaligned access that would run past a buffer's end reads as 0 and
 * stores nothing, as the unmapped space beyond each region would.
 *
 * Emulation thread only; no locks.
 */
#ifndef PSX_MEMORY_H
#define PSX_MEMORY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the memory map (console layout) ------------------------------------- */

/* Main RAM is always an 8 MiB buffer; 2 MiB or 8 MiB of it are in effect and
 * the rest of the 8 MiB window mirrors them. Savestates carry RAM and the
 * scratchpad (sections 2 and 3) through the two pointers below. */
#define PSX_RAM_BUFFER_SIZE   0x800000u
#define PSX_RAM_SIZE_2MB      0x200000u
#define PSX_RAM_SIZE_8MB      0x800000u
#define PSX_SCRATCHPAD_BASE   0x1F800000u
#define PSX_SCRATCHPAD_SIZE   0x400u
#define PSX_BIOS_ROM_BASE     0x1FC00000u
#define PSX_BIOS_ROM_SIZE     0x80000u     /* a BIOS file must hold this much */
#define PSX_EXP1_BASE         0x1F000000u  /* expansion region 1: reads all ones */
#define PSX_EXP1_END          0x1F7FFFFFu
#define PSX_IO_BASE           0x1F801000u
#define PSX_IO_END            0x1F803FFFu
#define PSX_CACHE_CTRL_ADDR   0xFFFE0130u  /* virtual; word accesses only */
#define PSX_KSEG2_BASE        0xC0000000u

/* ---- shared state --------------------------------------------------------- */

extern uint8_t* g_psx_ram;      /* host pointer to guest physical 0 */
extern uint32_t g_psx_ram_size; /* 0x200000 or 0x800000 */
extern uint32_t g_psx_ram_mask; /* g_psx_ram_size - 1 */
extern uint32_t cache_ctrl;     /* the cache control register */

extern uint64_t g_guest_store_count;   /* raw stores made */
extern int32_t  g_host_store_depth;    /* non-zero: the store comes from host code */
extern uint64_t g_kseg2_ignored_reads; /* accesses at or above 0xC0000000 */
extern uint64_t g_kseg2_ignored_writes;
/* Stores render passes refused, by reason (RENDER_PASS_REFUSED_*). */
extern uint64_t g_render_pass_dropped_writes[6];

/* The word watch at RAM 0x79D44: one entry per guest store there. */
typedef struct D44WatchEntry {
    uint64_t seq;
    uint32_t new_value;
    uint32_t old_value;
    uint32_t store_pc;
    uint32_t dma_depth;
    uint32_t dma_channel;
    uint32_t dma_madr;
    uint32_t dma_bcr;
    uint32_t frame;
} D44WatchEntry;
#define PSX_D44_RING_SIZE 32u
#define PSX_D44_WATCH_OFFSET 0x79D44u
/* The kernel instruction whose word stores the bus judges by their pc. */
#define PSX_GUARDED_STORE_PC 0x00001CE4u
extern uint64_t g_d44_seq;
extern D44WatchEntry g_d44_ring[PSX_D44_RING_SIZE];

/* ---- init ----------------------------------------------------------------- */

/* Applies the RAM size request, zeroes RAM, the scratchpad and the I/O
 * registers, resets the dirty-RAM trackers and the kernel copy check, and
 * loads the BIOS image. Leaves cache_ctrl and the mod arenas alone.
 * A file that cannot be opened, or holds fewer than 512 KiB, stops the
 * process with status 1; a longer file gives its first 512 KiB. */
void memory_init(const char* bios_path);
void memory_set_sr_ptr(uint32_t* sr);
/* The status register the bus tests for cache isolation: the one set above,
 * else a zero word (never null). */
extern uint32_t* g_psx_sr;
/* Zeroes the first 16 bytes of RAM (the game's start clears boot scratch). */
void memory_clear_low_boot_scratch(void);

/* ---- main-RAM size ----------------------------------------------------------- */

/* 2 MiB (the console's) unless 8 MiB were asked for before boot: start-up
 * clears the request before plugins are activated, a plugin may set it, and
 * memory_init applies it; the size then holds for the run. Savestates record
 * whether 8 MiB were in effect. */
int  psx_mod_set_main_ram_8mb(int flag);  /* asks for 8 MiB when flag != 0; returns 1 */
void psx_ram_reset_size_request(void);
void psx_ram_apply_size_request(void);    /* sets g_psx_ram_size and g_psx_ram_mask */
int  psx_ram_8mb_active(void);            /* 1 when more than 2 MiB are in effect */

/* ---- the six callbacks of the CPU context ---------------------------------- */

uint32_t psx_read_word(uint32_t addr);
void     psx_write_word(uint32_t addr, uint32_t value);
uint16_t psx_read_half(uint32_t addr);
void     psx_write_half(uint32_t addr, uint16_t value);
uint8_t  psx_read_byte(uint32_t addr);
void     psx_write_byte(uint32_t addr, uint8_t value);

/* A narrow store carries the store instruction's whole register on the bus:
 * memory takes its low bytes and the 32-bit I/O registers latch all of it
 * (psx_mmio.h). The callbacks have the value alone, as if the register's
 * upper bits were zero; translated code and the interpreter store through
 * psx_sh and psx_sb (psx_translated.h), which hand the bus the register. */

/* ---- the undecorated decode ------------------------------------------------ */

uint32_t psx_read_word_raw(uint32_t addr);
uint16_t psx_read_half_raw(uint32_t addr);
void     psx_write_word_raw(uint32_t addr, uint32_t value);
void     psx_write_half_raw(uint32_t addr, uint32_t value);
void     psx_write_byte_raw(uint32_t addr, uint32_t value);

/* ---- host access on the guest's behalf ------------------------------------ */

/* Stores made by host code: they bypass cache isolation. */
void psx_host_write_word(uint32_t addr, uint32_t value);
void psx_host_write_half(uint32_t addr, uint32_t value);
void psx_host_write_byte(uint32_t addr, uint32_t value);
uint32_t psx_guest_read_word(uint32_t addr);
uint16_t psx_guest_read_half(uint32_t addr);
uint8_t  psx_guest_read_byte(uint32_t addr);
/* Side-effect-free aligned word read of RAM, scratchpad or ROM: 1 and *out
 * (when out is non-null) on success, 0 for anything else. */
int psx_peek_word(uint32_t addr, uint32_t* out);

/* ---- query state ---------------------------------------------------------- */

uint8_t* memory_get_ram_ptr(void);        /* valid for offsets below 8 MiB */
uint8_t* memory_get_scratchpad_ptr(void);
const uint8_t* memory_get_bios_rom_ptr(void);  /* 512 KiB */
uint32_t memory_get_ram_bytes(void);      /* g_psx_ram_size */
uint32_t memory_get_sr(void);             /* 0 until a pointer is given */
/* 32-bit wrapping sum of the ROM's little-endian words; keys savestates. */
uint32_t memory_get_bios_checksum(void);

#ifdef __cplusplus
}
#endif

#endif
