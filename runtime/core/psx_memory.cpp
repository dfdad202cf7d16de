// Memory map and bus: the guest's RAM, scratchpad and BIOS ROM, and the decode
// of every guest load and store. The decode is a fixed sequence of range
// tests with RAM first, then the mod arenas (psx_mod_arenas.cpp), which
// answer only inside their used parts; the hooks that are normally off cost
// one flag test. While a render pass runs, every store goes to
// render_pass_store instead.
#include "runtime/core/psx_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_kernel_bless.h"
#include "runtime/core/psx_lockstep.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_mod_arenas.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_translated.h"
#include "debug/debug_hooks.h"
#include "enhance/pgxp_hooks.h"
#include "render/framegen/render_pass.h"

extern "C" {
// Data-shard recording, the store being executed and the frame count.
void ds_note_read(unsigned addr, unsigned size);
void ds_note_write(unsigned addr, unsigned size);
void ds_note_dma_write(void);
extern uint32_t g_debug_last_store_pc;
extern uint64_t s_frame_count;
}

// Guest memory, static for the life of the process.
alignas(8) static uint8_t ram[PSX_RAM_BUFFER_SIZE];
alignas(8) static uint8_t scratchpad[PSX_SCRATCHPAD_SIZE];
alignas(8) static uint8_t bios_rom[PSX_BIOS_ROM_SIZE];

extern "C" {
uint8_t* g_psx_ram = ram;
uint32_t g_psx_ram_size = PSX_RAM_SIZE_2MB;
uint32_t g_psx_ram_mask = PSX_RAM_SIZE_2MB - 1u;
uint32_t cache_ctrl = 0;

// Store and KSEG2 counters.
uint64_t g_guest_store_count = 0;
uint64_t g_render_pass_dropped_writes[RENDER_PASS_REFUSALS] = {};
int32_t g_host_store_depth = 0;
uint64_t g_kseg2_ignored_reads = 0;
uint64_t g_kseg2_ignored_writes = 0;

// The word watch at RAM 0x79D44.
uint64_t g_d44_seq = 0;
D44WatchEntry g_d44_ring[PSX_D44_RING_SIZE];
}

// COP0 SR of the one CPU context, for cache isolation; a zero word while
// there is none, so that translated code's inline stores can read it as is.
static uint32_t s_no_sr = 0;
extern "C" {
uint32_t* g_psx_sr = &s_no_sr;
}
static uint32_t s_bios_checksum = 0;

// 8 MiB of main RAM asked for before boot; memory_init applies it.
static uint8_t s_ram_8mb_requested = 0;

// ---- bounded little-endian host access -----------------------------------

// n bytes at off of a buffer of size len; bytes past its end read as 0 (only
// a misaligned access at the very end gets there).
static inline uint32_t load_le(const uint8_t* buf, uint32_t len, uint32_t off, uint32_t n)
{
    if (__builtin_expect(off + n <= len, 1)) {
        if (n == 4) {
            uint32_t v;
            std::memcpy(&v, buf + off, 4);
            return v;
        }
        if (n == 2) {
            uint16_t v;
            std::memcpy(&v, buf + off, 2);
            return v;
        }
        return buf[off];
    }
    uint32_t v = 0;
    for (uint32_t i = 0; i < n && off + i < len; i++)
        v |= static_cast<uint32_t>(buf[off + i]) << (8 * i);
    return v;
}

// The same for stores: bytes past the end are dropped.
static inline void store_le(uint8_t* buf, uint32_t len, uint32_t off, uint32_t n, uint32_t value)
{
    if (__builtin_expect(off + n <= len, 1)) {
        if (n == 4) {
            std::memcpy(buf + off, &value, 4);
        } else if (n == 2) {
            uint16_t h = static_cast<uint16_t>(value);
            std::memcpy(buf + off, &h, 2);
        } else {
            buf[off] = static_cast<uint8_t>(value);
        }
        return;
    }
    for (uint32_t i = 0; i < n && off + i < len; i++)
        buf[off + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Physical address, then the RAM mirror below 8 MiB.
static inline uint32_t bus_offset(uint32_t addr)
{
    uint32_t p = addr & 0x1FFFFFFFu;
    return p <= 0x7FFFFFu ? (p & g_psx_ram_mask) : p;
}

static inline bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }

static inline bool isolated_store(void)
{
    return (*g_psx_sr & 0x10000u) && g_dma_exec_depth == 0 && g_host_store_depth == 0;
}

// ---- the decode -----------------------------------------------------------

// A RAM word read while the debug server's read watch is armed: out of
// line, so that the unarmed read pays one flag test.
static __attribute__((noinline, cold)) uint32_t watched_ram_word(uint32_t o)
{
    const uint32_t v = load_le(ram, PSX_RAM_BUFFER_SIZE, o, 4);
    debug_server_trace_ram_read_watch(o, v);
    return v;
}

// Loads of n bytes. RAM reads are contiguous in the 8 MiB buffer from the
// mirrored offset, exactly as the inline fast path of translated code reads.
static inline uint32_t read_decode(uint32_t addr, uint32_t n)
{
    if (n == 4 && addr == PSX_CACHE_CTRL_ADDR)
        return cache_ctrl;
    if (addr >= PSX_KSEG2_BASE) {
        g_kseg2_ignored_reads++;
        return 0;
    }
    uint32_t o = bus_offset(addr);
    if (o <= 0x7FFFFFu) {
        if (n == 4 && __builtin_expect(g_ram_read_watch_active != 0, 0))
            return watched_ram_word(o);
        return load_le(ram, PSX_RAM_BUFFER_SIZE, o, n);
    }
    if (const uint8_t* a = psx_mod_arena_span(o, n))
        return load_le(a, n, 0, n);
    if (in(o, PSX_EXP1_BASE, PSX_EXP1_END))
        return n == 4 ? 0xFFFFFFFFu : (n == 2 ? 0xFFFFu : 0xFFu);
    if (in(o, PSX_SCRATCHPAD_BASE, PSX_SCRATCHPAD_BASE + PSX_SCRATCHPAD_SIZE - 1u))
        return load_le(scratchpad, PSX_SCRATCHPAD_SIZE, o - PSX_SCRATCHPAD_BASE, n);
    if (in(o, PSX_IO_BASE, PSX_IO_END))
        return n == 4 ? mmio_read32(o) : (n == 2 ? mmio_read16(o) : mmio_read8(o));
    if (in(o, PSX_BIOS_ROM_BASE, PSX_BIOS_ROM_BASE + PSX_BIOS_ROM_SIZE - 1u))
        return load_le(bios_rom, PSX_BIOS_ROM_SIZE, o - PSX_BIOS_ROM_BASE, n);
    return 0;
}

// ---- store guards ------------------------------------------------------------

// The SCPH-1001 BIOS copies some of its code into RAM; a few of those copies
// and a few game routines clear low kernel words or a memory-card event's
// status after the game has started. The guards drop those stores while the
// instruction at the store's PC is still the word the BIOS copied there.
static constexpr uint32_t k_scph1001_crc32 = 0x37157331u;

static bool scph1001_relocated_store(uint32_t ram_off, uint32_t rom_off)
{
    return psx_bios_image.crc32 == k_scph1001_crc32 &&
           load_le(ram, PSX_RAM_BUFFER_SIZE, ram_off, 4) == load_le(bios_rom, PSX_BIOS_ROM_SIZE, rom_off, 4);
}

// PSX_VELK_CARD_EVCB_PROTECT=1...: keep the card event's status; read once.
static bool card_event_protect_on(void)
{
    static int s_on = -1;
    if (s_on < 0) {
        const char* v = std::getenv("PSX_VELK_CARD_EVCB_PROTECT");
        s_on = (v && v[0] == '1') ? 1 : 0;
    }
    return s_on == 1;
}

// Word stores into RAM at bus offset o; true: drop the store.
static bool store_guarded(uint32_t o, uint32_t value)
{
    const uint32_t pc = g_debug_last_store_pc;
    if ((o > 15 && pc != PSX_GUARDED_STORE_PC) || !fntrace_is_game_started())
        return false;
    if (o <= 15 && pc == 0x00000F00u && scph1001_relocated_store(0xF00u, 0x10A00u))
        return true;
    if (o == 0) {
        switch (pc) {
        case 0x80012434u: case 0x800125ACu: case 0xBFC04E90u:
        case 0xBFC04EF0u: case 0xBFC05164u: case 0xBFC0D634u:
            return true;
        case 0x80056EB4u: return scph1001_relocated_store(0x56EB4u, 0x3EEB4u);
        case 0x800585E4u: return scph1001_relocated_store(0x585E4u, 0x405E4u);
        case 0x80058788u: return scph1001_relocated_store(0x58788u, 0x40788u);
        case 0x80059C50u: return scph1001_relocated_store(0x59C50u, 0x41C50u);
        default: break;
        }
    }
    // The class, status, event spec and mode words of a kernel event control
    // block: a memory-card event (class 0xF0000011) going from 0x4000 to 0x2000.
    if (pc == PSX_GUARDED_STORE_PC && value == 0x2000u && o >= 4 && o <= 0x7FFFF7u && card_event_protect_on() &&
        scph1001_relocated_store(0x1CE4u, 0x117E4u)) {
        uint32_t ev_spec = load_le(ram, PSX_RAM_BUFFER_SIZE, o + 4, 4);
        return load_le(ram, PSX_RAM_BUFFER_SIZE, o - 4, 4) == 0xF0000011u &&
               load_le(ram, PSX_RAM_BUFFER_SIZE, o, 4) == 0x4000u &&
               load_le(ram, PSX_RAM_BUFFER_SIZE, o + 8, 4) == 0x2000u &&
               (ev_spec == 4u || ev_spec == 0x100u || ev_spec == 0x200u || ev_spec == 0x2000u || ev_spec == 0x8000u);
    }
    return false;
}

static void d44_note(uint32_t old_word, uint32_t new_value)
{
    uint64_t s = g_d44_seq++;
    D44WatchEntry& e = g_d44_ring[s & (PSX_D44_RING_SIZE - 1u)];
    e.seq = s;
    e.new_value = new_value;
    e.old_value = old_word;
    e.store_pc = g_debug_last_store_pc;
    e.dma_depth = static_cast<uint32_t>(g_dma_exec_depth);
    e.dma_channel = static_cast<uint32_t>(g_dma_cur_ch);
    e.dma_madr = g_dma_cur_madr;
    e.dma_bcr = g_dma_cur_bcr;
    e.frame = static_cast<uint32_t>(s_frame_count);
}

// With the cache isolated a CPU store reaches only the cache: the
// instruction cache's tags, or the data cache (the scratchpad) when it is
// the one selected.
static void isolated_cache_store(uint32_t addr, uint32_t value, uint32_t n)
{
    psx_icache_isc_store(cache_ctrl, addr, value);
    if ((cache_ctrl & 0x81u) == 0x80u) {
        for (uint32_t i = 0; i < n; i++)
            scratchpad[(addr + i) & (PSX_SCRATCHPAD_SIZE - 1u)] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// A store of n bytes; reg is the store's whole register, which only the I/O
// registers see (memory takes its low n bytes).
static inline void write_decode(uint32_t addr, uint32_t reg, uint32_t n)
{
    const uint32_t value = n == 4 ? reg : reg & (n == 2 ? 0xFFFFu : 0xFFu);
    g_guest_store_count++;
    if (isolated_store()) {
        if (g_ls_mode == 1)
            ls_shadow_record_unreplayable();
        isolated_cache_store(addr, value, n);
        return;
    }
    if (n == 4 && addr == PSX_CACHE_CTRL_ADDR) {
        cache_ctrl = value;
        return;
    }
    if (addr >= PSX_KSEG2_BASE) {
        g_kseg2_ignored_writes++;
        return;
    }
    uint32_t o = bus_offset(addr);
    if (o <= 0x7FFFFFu) {
        if (n == 4) {
            if (store_guarded(o, value))
                return;
            if (o == PSX_D44_WATCH_OFFSET)
                d44_note(load_le(ram, PSX_RAM_BUFFER_SIZE, o, 4), value);
        }
        dirty_ram_note_store(o, value, n);
        store_le(ram, PSX_RAM_BUFFER_SIZE, o, n, value);
        return;
    }
    if (uint8_t* a = psx_mod_arena_span(o, n)) {
        store_le(a, n, 0, n, value);
        return;
    }
    if (in(o, PSX_SCRATCHPAD_BASE, PSX_SCRATCHPAD_BASE + PSX_SCRATCHPAD_SIZE - 1u)) {
        store_le(scratchpad, PSX_SCRATCHPAD_SIZE, o - PSX_SCRATCHPAD_BASE, n, value);
        return;
    }
    if (in(o, PSX_IO_BASE, PSX_IO_END)) {
        if (n == 4)
            mmio_write32(o, reg);
        else if (n == 2)
            mmio_write16(o, reg);
        else
            mmio_write8(o, reg);
    }
    // Expansion region 1, the BIOS ROM and everything else: dropped.
}

// The usual store: the RAM store translated code makes inline, under the
// same rules, and never for the guarded kernel instruction. False: nothing
// was done, the full decode makes the store. Inline in every store function,
// as translated code's own is.
static inline __attribute__((always_inline)) bool ram_store(uint32_t addr, uint32_t value, uint32_t n)
{
    if (n == 4 && g_debug_last_store_pc == PSX_GUARDED_STORE_PC)
        return false;
    return psx_tc_store_ram(addr, value, n) != 0;
}

extern "C" int psx_tc_store_ram_out(uint32_t a, uint32_t v, uint32_t n) { return psx_tc_store_ram(a, v, n); }

static __attribute__((noinline)) void write_decode_full(uint32_t addr, uint32_t reg, uint32_t n)
{
    write_decode(addr, reg, n);
}

// A render pass's store: arena stores are journaled; the rest goes where
// the pass lets it, a store with the cache isolated to the cache alone.
static __attribute__((noinline)) void render_pass_store(uint32_t addr, uint32_t value, uint32_t n)
{
    if (render_pass_arena_store(addr, value, n))
        return;
    const bool isolated = isolated_store();
    if (isolated)
        isolated_cache_store(addr, value, n);
    const RenderPassStoreTarget target = {ram, g_psx_ram_size, scratchpad, PSX_SCRATCHPAD_SIZE, isolated,
                                          render_pass_mmio_write};
    const int r = render_pass_store_to(&target, addr, value, n);
    if (r >= 0 && r < RENDER_PASS_REFUSALS)
        g_render_pass_dropped_writes[r]++;
}

// Data-shard notes skip DMA transfers and guest exception handlers.
static inline void note_read(uint32_t addr, uint32_t n)
{
    if (__builtin_expect(g_ds_recording != 0, 0) && g_dma_exec_depth == 0 && !psx_get_in_exception())
        ds_note_read(addr, n);
}

static inline void note_write(uint32_t addr, uint32_t n)
{
    if (__builtin_expect(g_ds_recording != 0, 0)) {
        if (g_dma_exec_depth != 0)
            ds_note_dma_write();
        else if (!psx_get_in_exception())
            ds_note_write(addr, n);
    }
}

// A DMA transfer's or host code's store reaches no CPU hook: precision
// tracking drops the word's shadow, which would otherwise outlive the data
// it belonged to. Out of line behind the one flag test.
static __attribute__((noinline, cold)) void pgxp_note_bypass(uint32_t addr)
{
    if (g_dma_exec_depth != 0 || g_host_store_depth != 0)
        pgxp_invalidate_word(addr);
}

static inline void note_bypass(uint32_t addr)
{
    if (__builtin_expect(g_pgxp_active != 0, 0))
        pgxp_note_bypass(addr);
}

// ---- lockstep verification -----------------------------------------------------
// Out of line behind one flag test of every callback: a replay performs
// nothing and takes the recorded values; a recording notes the access (not
// during DMA, while suppressed, for an access nested in one being recorded,
// or, in the trace, while an exception handler runs).
static uint8_t s_ls_op_active = 0;

static inline bool ls_records(void)
{
    return g_ls_mode == 1 && !s_ls_op_active && g_ls_suppress_record == 0 && g_dma_exec_depth == 0;
}

static __attribute__((noinline, cold)) uint32_t ls_read(uint32_t addr, uint32_t n, bool shard)
{
    if (g_ls_mode == 2)
        return ls_read_hook(addr, n, 0);
    if (shard)
        note_read(addr, n);
    if (!ls_records())
        return read_decode(addr, n);
    s_ls_op_active = 1;
    const uint32_t v = read_decode(addr, n);
    s_ls_op_active = 0;
    return psx_get_in_exception() ? v : ls_read_hook(addr, n, v);
}

static __attribute__((noinline, cold)) void ls_write(uint32_t addr, uint32_t reg, uint32_t n, bool shard)
{
    const uint32_t value = n == 4 ? reg : reg & (n == 2 ? 0xFFFFu : 0xFFu);
    if (g_ls_mode == 2) {
        ls_write_hook(addr, n, value);
        return;
    }
    if (shard)
        note_write(addr, n);
    const bool rec = ls_records();
    if (rec && !psx_get_in_exception())
        ls_write_hook(addr, n, value);
    s_ls_op_active = rec ? 1 : s_ls_op_active;
    if (!ram_store(addr, value, n))
        write_decode_full(addr, reg, n);
    if (rec)
        s_ls_op_active = 0;
}

extern "C" {

// ---- the undecorated decode -----------------------------------------------

uint32_t psx_read_word_raw(uint32_t addr) { return read_decode(addr, 4); }
uint16_t psx_read_half_raw(uint32_t addr) { return static_cast<uint16_t>(read_decode(addr, 2)); }
// No CPU hook follows these: the word's precise shadow goes.
void psx_write_word_raw(uint32_t addr, uint32_t value)
{
    write_decode(addr, value, 4);
    pgxp_invalidate_word(addr);
}
void psx_write_half_raw(uint32_t addr, uint32_t value)
{
    write_decode(addr, value & 0xFFFFu, 2);
    pgxp_invalidate_word(addr);
}
void psx_write_byte_raw(uint32_t addr, uint32_t value)
{
    write_decode(addr, value & 0xFFu, 1);
    pgxp_invalidate_word(addr);
}

// ---- the callbacks -----------------------------------------------------------

uint32_t psx_read_word(uint32_t addr)
{
    if (__builtin_expect(g_ls_mode != 0, 0))
        return ls_read(addr, 4, true);
    note_read(addr, 4);
    return read_decode(addr, 4);
}

uint16_t psx_read_half(uint32_t addr)
{
    if (__builtin_expect(g_ls_mode != 0, 0))
        return static_cast<uint16_t>(ls_read(addr, 2, true));
    note_read(addr, 2);
    return static_cast<uint16_t>(read_decode(addr, 2));
}

uint8_t psx_read_byte(uint32_t addr)
{
    if (__builtin_expect(g_ls_mode != 0, 0))
        return static_cast<uint8_t>(ls_read(addr, 1, false));
    return static_cast<uint8_t>(read_decode(addr, 1));
}

void psx_write_word(uint32_t addr, uint32_t value)
{
    if (__builtin_expect(g_psx_render_pass_active != 0, 0))
        return render_pass_store(addr, value, 4);
    note_bypass(addr);
    if (__builtin_expect(g_ls_mode != 0, 0))
        return ls_write(addr, value, 4, true);
    note_write(addr, 4);
    if (!ram_store(addr, value, 4))
        write_decode_full(addr, value, 4);
}

// The narrow stores with the store's whole register: RAM takes its low
// bytes inline, anything else goes to the full decode with all of it.
static inline __attribute__((always_inline)) void write_half(uint32_t addr, uint32_t reg)
{
    if (__builtin_expect(g_psx_render_pass_active != 0, 0))
        return render_pass_store(addr, reg & 0xFFFFu, 2);
    note_bypass(addr);
    if (__builtin_expect(g_ls_mode != 0, 0))
        return ls_write(addr, reg, 2, true);
    note_write(addr, 2);
    if (!ram_store(addr, reg & 0xFFFFu, 2))
        write_decode_full(addr, reg, 2);
}

static inline __attribute__((always_inline)) void write_byte(uint32_t addr, uint32_t reg)
{
    if (__builtin_expect(g_psx_render_pass_active != 0, 0))
        return render_pass_store(addr, reg & 0xFFu, 1);
    note_bypass(addr);
    if (__builtin_expect(g_ls_mode != 0, 0))
        return ls_write(addr, reg, 1, false);
    if (!ram_store(addr, reg & 0xFFu, 1))
        write_decode_full(addr, reg, 1);
}

void psx_write_half(uint32_t addr, uint16_t value) { write_half(addr, value); }
void psx_write_byte(uint32_t addr, uint8_t value) { write_byte(addr, value); }

// SH and SB of translated code and the interpreter: the bus's own stores
// take the store's whole register.
void psx_sh(CPUState* ctx, uint32_t addr, uint32_t rt)
{
    if (ctx->write_half == psx_write_half)
        write_half(addr, rt);
    else
        ctx->write_half(addr, static_cast<uint16_t>(rt));
}

void psx_sb(CPUState* ctx, uint32_t addr, uint32_t rt)
{
    if (ctx->write_byte == psx_write_byte)
        write_byte(addr, rt);
    else
        ctx->write_byte(addr, static_cast<uint8_t>(rt));
}

// ---- host access -----------------------------------------------------------

void psx_host_write_word(uint32_t addr, uint32_t value)
{
    g_host_store_depth++;
    psx_write_word(addr, value);
    g_host_store_depth--;
}

void psx_host_write_half(uint32_t addr, uint32_t value)
{
    g_host_store_depth++;
    psx_write_half(addr, static_cast<uint16_t>(value));
    g_host_store_depth--;
}

void psx_host_write_byte(uint32_t addr, uint32_t value)
{
    g_host_store_depth++;
    psx_write_byte(addr, static_cast<uint8_t>(value));
    g_host_store_depth--;
}

uint32_t psx_guest_read_word(uint32_t addr) { return psx_read_word(addr); }
uint16_t psx_guest_read_half(uint32_t addr) { return psx_read_half(addr); }
uint8_t psx_guest_read_byte(uint32_t addr) { return psx_read_byte(addr); }

int psx_peek_word(uint32_t addr, uint32_t* out)
{
    if (addr >= PSX_KSEG2_BASE || (addr & 3u))
        return 0;
    uint32_t p = addr & 0x1FFFFFFCu;
    uint32_t v;
    if (p <= 0x7FFFFFu) {
        uint32_t o = p & g_psx_ram_mask;
        if (o + 4 > g_psx_ram_size)
            return 0;
        v = load_le(ram, PSX_RAM_BUFFER_SIZE, o, 4);
    } else if (in(p, PSX_SCRATCHPAD_BASE, PSX_SCRATCHPAD_BASE + PSX_SCRATCHPAD_SIZE - 4u)) {
        v = load_le(scratchpad, PSX_SCRATCHPAD_SIZE, p - PSX_SCRATCHPAD_BASE, 4);
    } else if (in(p, PSX_BIOS_ROM_BASE, PSX_BIOS_ROM_BASE + PSX_BIOS_ROM_SIZE - 4u)) {
        v = load_le(bios_rom, PSX_BIOS_ROM_SIZE, p - PSX_BIOS_ROM_BASE, 4);
    } else {
        return 0;
    }
    if (out)
        *out = v;
    return 1;
}

// ---- init and query ------------------------------------------------------------

void memory_init(const char* bios_path)
{
    // The size first: the trackers reset below are sized by it.
    psx_ram_apply_size_request();
    std::memset(ram, 0, sizeof ram);
    std::memset(scratchpad, 0, sizeof scratchpad);
    std::memset(mem_ctrl, 0, sizeof mem_ctrl);
    ram_size_reg = 0;
    i_stat = 0;
    i_mask = 0;
    dirty_ram_reset_for_boot();
    psx_kernel_bless_reset_for_boot();
    // The mod arenas are kept: mods allocate them before boot.

    std::FILE* f = std::fopen(bios_path, "rb");
    if (!f) {
        std::fprintf(stderr, "FATAL: cannot open BIOS file: %s\n", bios_path);
        std::exit(1);
    }
    size_t got = std::fread(bios_rom, 1, sizeof bios_rom, f);
    std::fclose(f);
    if (got < sizeof bios_rom) {
        std::fprintf(stderr, "FATAL: BIOS file %s is %zu bytes (expected %d)\n", bios_path, got,
                     static_cast<int>(PSX_BIOS_ROM_SIZE));
        std::exit(1);
    }

    uint32_t sum = 0;
    for (uint32_t i = 0; i < PSX_BIOS_ROM_SIZE; i += 4)
        sum += load_le(bios_rom, PSX_BIOS_ROM_SIZE, i, 4);
    s_bios_checksum = sum;
}

void memory_set_sr_ptr(uint32_t* sr) { g_psx_sr = sr ? sr : &s_no_sr; }
uint32_t memory_get_sr(void) { return *g_psx_sr; }
void memory_clear_low_boot_scratch(void) { std::memset(ram, 0, 16); }

uint8_t* memory_get_ram_ptr(void) { return ram; }
uint8_t* memory_get_scratchpad_ptr(void) { return scratchpad; }
const uint8_t* memory_get_bios_rom_ptr(void) { return bios_rom; }
uint32_t memory_get_ram_bytes(void) { return g_psx_ram_size; }
uint32_t memory_get_bios_checksum(void) { return s_bios_checksum; }

// ---- main-RAM size -----------------------------------------------------------

int psx_mod_set_main_ram_8mb(int flag)
{
    s_ram_8mb_requested = flag != 0;
    return 1;
}

void psx_ram_reset_size_request(void) { s_ram_8mb_requested = 0; }

void psx_ram_apply_size_request(void)
{
    g_psx_ram_size = s_ram_8mb_requested ? PSX_RAM_SIZE_8MB : PSX_RAM_SIZE_2MB;
    g_psx_ram_mask = g_psx_ram_size - 1u;
    dirty_ram_store_class_rebuild();
}

int psx_ram_8mb_active(void) { return g_psx_ram_size > PSX_RAM_SIZE_2MB; }

}  // extern "C"
