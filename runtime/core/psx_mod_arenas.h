/* Mod memory arenas: guest-visible memory that mods and plugins allocate
 * where the console has no RAM.
 *
 * Two bump allocators with no free: the mod arena (1 MiB in expansion
 * region 1) for data and code, and the GPU-DMA arena (8 MiB directly above
 * the 8 MiB RAM window) for GPU packets and ordering tables, which DMA
 * channel 2's walk and the GPU follow as if they lay in RAM. The bus serves
 * an access from an arena only when it lies wholly inside the part used so
 * far; the rest of each range is unmapped. The arenas live for the process:
 * memory_init keeps them, and only a savestate load replaces their
 * contents. During a render pass a store into an arena first journals its
 * 4 KiB page, so that the pass can be rolled back.
 *
 * Emulation thread only.
 */
#ifndef PSX_MOD_ARENAS_H
#define PSX_MOD_ARENAS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the two arenas (guest-visible layout) -------------------------------- */

#define PSX_MOD_MEMORY_BASE        0x1F000000u  /* physical; the allocator returns KSEG0 0x9F000000 + offset */
#define PSX_MOD_MEMORY_CAPACITY    0x100000u
#define PSX_MOD_GPU_DMA_BASE       0x00800000u  /* physical; the allocator returns 0x80800000 + offset */
#define PSX_MOD_GPU_DMA_CAPACITY   0x800000u
#define PSX_MOD_ARENA_PAGE         4096u

/* The buffers and their used sizes (the offset of the first free byte),
 * read by the bus on its decode. */
extern uint8_t mod_memory[PSX_MOD_MEMORY_CAPACITY];
extern uint8_t mod_gpu_dma_memory[PSX_MOD_GPU_DMA_CAPACITY];
extern uint32_t mod_memory_used;
extern uint32_t mod_gpu_dma_memory_used;

/* The n arena bytes a bus access at bus offset o reaches, or null when it
 * does not lie wholly inside the used part of an arena. */
static inline uint8_t* psx_mod_arena_span(uint32_t o, uint32_t n)
{
    uint32_t d = o - PSX_MOD_GPU_DMA_BASE;
    if (d < PSX_MOD_GPU_DMA_CAPACITY)
        return d < mod_gpu_dma_memory_used && mod_gpu_dma_memory_used - d >= n ? mod_gpu_dma_memory + d : 0;
    d = o - PSX_MOD_MEMORY_BASE;
    return d < mod_memory_used && mod_memory_used - d >= n ? mod_memory + d : 0;
}

/* ---- allocation --------------------------------------------------------------- */

/* len zeroed bytes at the next multiple of align (0: no alignment; at most
 * 4096, a power of two); the guest address, or 0 when len is 0, the
 * alignment is refused or the arena is full (nothing changes then). */
uint32_t psx_mod_memory_alloc(uint32_t len, uint32_t align);
uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t len, uint32_t align);

/* ---- packet addresses ----------------------------------------------------------- */

/* Word-aligned physical keys: a word of the used GPU-DMA arena (with 4
 * bytes left) keeps its address & 0xFFFFFC, anything else becomes a RAM
 * word (& RAM mask & 0x7FFFFC). The walk's form takes any 24-bit DMA
 * address with bit 23 set for the arena, the packet key only guest
 * addresses in the arena's window (& 0x1F800000 = 0x800000). */
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t addr);
uint32_t psx_gpu_packet_key(uint32_t addr);
/* 1 when [addr, addr + len) lies inside the used GPU-DMA arena. */
int psx_mod_gpu_dma_memory_contains(uint32_t addr, uint32_t len);

/* ---- snapshot (savestate section 17; a stored format, little-endian) ---------
 * u32 1, u32 0x800000, u32 mod arena used (M), u32 GPU-DMA arena used (G),
 * then M and G bytes; no chunk (0 bytes) while both are empty. A chunk fits
 * only arenas of exactly the sizes it was written with: mods must allocate
 * the same way on every run. The layout cookie, which savestate headers
 * keep, tells the same in one word. */
#define PSX_MOD_SNAPSHOT_HEADER 16u
uint32_t psx_mod_memory_snapshot_bytes(void);
/* Writes psx_mod_memory_snapshot_bytes() bytes; returns the count. */
uint32_t psx_mod_memory_snapshot_write(uint8_t* buffer);
int psx_mod_memory_snapshot_validate(const uint8_t* buffer, uint32_t size);
/* A valid chunk replaces both arenas' used bytes (journaled first during a
 * render pass; 0 and nothing copied when the journal cannot grow). */
int psx_mod_memory_snapshot_read(const uint8_t* buffer, uint32_t size);
uint32_t psx_mod_memory_layout_cookie(void);

/* ---- render passes --------------------------------------------------------------- */

/* An arena store of a render pass: 1 when addr is one (the page journaled
 * once per pass, then the bytes stored; when the journal cannot grow
 * nothing is stored), 0 when it is no arena store. */
int render_pass_arena_store(uint32_t addr, uint32_t value, uint32_t size);
/* Puts every journaled page back, newest first, and empties the journal
 * (its storage is kept for the next pass). */
void render_pass_mod_arenas_rollback(void);
/* FNV-1a over the used bytes of the mod arena, then of the GPU-DMA arena. */
uint64_t render_pass_mod_arenas_hash(void);
/* Pages journaled since start (never reset). */
extern uint64_t g_render_pass_mod_pages;

#ifdef __cplusplus
}
#endif

#endif
