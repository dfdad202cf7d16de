// I/O register decode: the registers no device owns, the forwarding of every
// other register to its device at the width the device expects, and the
// open-bus count of accesses that hit nothing. Nothing answers reads in
// expansion region 2 (the TTY's data port only takes bytes), so they see the
// console's floating bus: all ones.
#include "runtime/core/psx_mmio.h"

#include "render/framegen/render_pass.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_guest_tty.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/mdec/mdec.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"

extern "C" {
// Registers held here.
uint32_t mem_ctrl[PSX_MEM_CTRL_WORDS];
// A guest write changes only what later reads of this register return; the RAM size in effect is
// g_psx_ram_size, which nothing here touches.
uint32_t ram_size_reg = 0;
// Guest stores can only clear bits here, because ack_i_stat ANDs the written value into the old
// one.
uint32_t i_stat = 0;
uint32_t i_mask = 0;

// Access and open-bus counters.
uint64_t g_mmio_access_count = 0;
int32_t g_shadow_mmio_watch = 0;
uint64_t g_shadow_mmio_hits = 0;
uint64_t g_io_openbus_reads = 0;
uint64_t g_io_openbus_writes = 0;
uint64_t g_vblank_ack_count = 0;

// The I_MASK write trace.
ImaskTraceEntry imask_trace[PSX_IMASK_TRACE_SIZE];
// Wraps at PSX_IMASK_TRACE_SIZE, while imask_trace_count keeps counting, so the count tells a
// reader whether the ring has filled.
int32_t imask_trace_idx = 0;
uint32_t imask_trace_count = 0;
uint32_t imask_bit7_set_count = 0;
uint32_t imask_bit7_clear_count = 0;

// Diagnostics of the dispatcher and of the store being executed.
extern uint32_t g_debug_current_func_addr;
extern uint32_t g_debug_last_store_pc;
}

// Register windows.
static constexpr uint32_t k_mem_ctrl_base = 0x1F801000u, k_mem_ctrl_end = 0x1F80103Fu;
static constexpr uint32_t k_sio_base = 0x1F801040u, k_sio_end = 0x1F80105Fu;
static constexpr uint32_t k_ram_size_addr = 0x1F801060u;
static constexpr uint32_t k_i_stat_addr = 0x1F801070u;
static constexpr uint32_t k_i_mask_addr = 0x1F801074u;
static constexpr uint32_t k_dma_base = 0x1F801080u, k_dma_end = 0x1F8010FFu;
static constexpr uint32_t k_timers_base = 0x1F801100u, k_timers_end = 0x1F80112Fu;
static constexpr uint32_t k_cdrom_base = 0x1F801800u, k_cdrom_end = 0x1F801803u;
// Word accesses must match one of the two register addresses exactly; narrow ones may hit any byte
// up to k_mdec_end and are aligned down first.
static constexpr uint32_t k_mdec_data = 0x1F801820u, k_mdec_ctrl = 0x1F801824u, k_mdec_end = 0x1F801827u;
static constexpr uint32_t k_spu_base = 0x1F801C00u, k_spu_end = 0x1F801FFFu;
static constexpr uint32_t k_exp2_base = 0x1F802000u, k_exp2_end = 0x1F802FFFu;

static inline bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }
// Bit position of the addressed byte in its 32-bit register: 0x1F801072 gives 2 * 8 = 16.
static inline uint32_t lane8(uint32_t addr) { return (addr & 3u) * 8u; }
// Bit 0 of the address is ignored, so a half-word lane is 0 or 16 and a shift never splits a lane:
// an address ending in 3 gives 16, as one ending in 2 does.
static inline uint32_t lane16(uint32_t addr) { return (addr & 2u) * 8u; }
// Replaces the bits of mask in reg with value.
static inline uint32_t merge(uint32_t reg, uint32_t value, uint32_t mask) { return (reg & ~mask) | (value & mask); }

// The caller must have checked the window, since the index is not tested. The shift drops the low
// two bits, so 0x1F80103C to 0x1F80103F all give word 15, the last one.
static inline uint32_t& mem_ctrl_word(uint32_t addr) { return mem_ctrl[(addr - k_mem_ctrl_base) >> 2]; }

static inline uint32_t open_read(void)
{
    g_io_openbus_reads++;
    return 0;
}
static inline void open_write(void) { g_io_openbus_writes++; }

// Steps every access takes before it decodes; false: a read refused inside
// a render pass, which returns 0 and counts nothing.
static inline bool begin_read(uint32_t addr, uint32_t size)
{
    // The refusal comes before the device sync and the counters, so a refused read moves neither
    // the devices nor the statistics.
    if (g_psx_render_pass_active && !render_pass_mmio_read_allowed(addr, size))
        return false;
    psx_devices_mmio_sync();
    g_mmio_access_count++;
    // The watch value is signed. Widening it through int64_t first keeps the sign, so -1 takes one
    // off the total instead of adding 4294967295.
    g_shadow_mmio_hits += static_cast<uint64_t>(static_cast<int64_t>(g_shadow_mmio_watch));
    return true;
}

static inline void begin_write(void)
{
    // Unlike begin_read, this has no refusal path: a store that reaches the write functions during
    // a render pass is decoded like any other.
    psx_devices_mmio_sync();
    g_mmio_access_count++;
    g_shadow_mmio_hits += static_cast<uint64_t>(static_cast<int64_t>(g_shadow_mmio_watch));
}

// A due SIO acknowledge must be visible in the I_STAT value read.
static inline uint32_t read_i_stat(void)
{
    // Inside a render pass the tick is skipped, so the read returns I_STAT as it stands and does
    // not advance the SIO.
    if (!g_psx_render_pass_active)
        sio_tick(0);
    return i_stat;
}

// A zero bit in the written lane acknowledges its line; everything outside the
// lane and bits 11-31 stay.
static void ack_i_stat(uint32_t w, uint32_t m)
{
    // The AND keeps a line only if it was set and its written bit is 1, so writing 1 never raises
    // a line. With old = 0x005, w = 0xFFFFFFFE and a full mask, the result is 0x004 and the vblank
    // acknowledge is counted.
    uint32_t old = i_stat;
    i_stat = old & ((w & m) | ~m | 0xFFFFF800u);
    if ((old & 1u) && !(i_stat & 1u))
        g_vblank_ack_count++;
    // Must follow the update of i_stat, since acknowledging the last pending line can change the
    // CPU's interrupt input.
    psx_irq_refresh_cause_ip2();
}

static void write_gp0(uint32_t value)
{
    // The source is set before the word is written, so that the GPU handles the word with the
    // port's address as its origin.
    gpu_set_gp0_source(GPU_GP0_PORT_ADDR);
    gpu_write_gp0(value);
}

extern "C" {

// ---- I_MASK ----------------------------------------------------------------

void interrupt_write_mask_masked(uint32_t value, uint32_t mask, uint8_t width)
{
    // Kept whole for the trace and for the edge tests on bit 7. For example, old = 0x00D, value =
    // 0x080 and mask = 0xFF give 0x080, which sets set7 and leaves clear7 false.
    uint32_t old = i_mask;
    uint32_t next = (old & ~mask) | (value & mask);
    // The cut to 11 bits comes before the bit 7 tests and the trace, so both describe the stored
    // mask and not the written value.
    i_mask = next & 0x7FFu;
    bool set7 = !(old & 0x80u) && (i_mask & 0x80u);
    bool clear7 = (old & 0x80u) && !(i_mask & 0x80u);
    // The slot is filled before the index moves on. Once the ring is full, this overwrites the
    // oldest entry.
    ImaskTraceEntry& e = imask_trace[imask_trace_idx];
    e.old_mask = old;
    e.new_mask = i_mask;
    e.func_addr = g_debug_current_func_addr;
    e.store_pc = g_debug_last_store_pc;
    e.width = width;
    e.bit7_set = set7 ? 1 : 0;
    e.bit7_clear = clear7 ? 1 : 0;
    e.in_exception = psx_get_in_exception() ? 1 : 0;
    if (set7)
        imask_bit7_set_count++;
    if (clear7)
        imask_bit7_clear_count++;
    imask_trace_idx = static_cast<int32_t>((static_cast<uint32_t>(imask_trace_idx) + 1u) % PSX_IMASK_TRACE_SIZE);
    imask_trace_count++;
    // The SIO gets the old mask and the stored one, so it can see which lines changed. The
    // interrupt refresh comes after it and therefore works on the state the handoff leaves.
    sio_card_handoff_on_imask(old, i_mask);
    psx_irq_refresh_cause_ip2();
}

// ---- reads -------------------------------------------------------------------

uint32_t mmio_read32(uint32_t addr)
{
    // The tests run in ascending address order over windows that do not overlap. RAM_SIZE, I_STAT,
    // I_MASK, the GPU ports and the MDEC need their exact address, so a word read at 0x1F801071
    // ends as open bus.
    if (!begin_read(addr, 4))
        return 0;
    // A misaligned word inside the window reads the word that holds its first byte, so 0x1F801002
    // gives word 0. From 0x1F80103D on, the access would run past the window and counts as open
    // bus.
    if (in(addr, k_mem_ctrl_base, k_mem_ctrl_end))
        return addr <= 0x1F80103Cu ? mem_ctrl_word(addr) : open_read();
    if (in(addr, k_sio_base, k_sio_end))
        return sio_read(addr);
    if (addr == k_ram_size_addr)
        return ram_size_reg;
    if (addr == k_i_stat_addr)
        return read_i_stat();
    if (addr == k_i_mask_addr)
        return i_mask;
    if (in(addr, k_dma_base, k_dma_end))
        return dma_read(addr);
    if (in(addr, k_timers_base, k_timers_end))
        return timers_read(addr);
    if (in(addr, k_cdrom_base, k_cdrom_end))
        return cdrom_read(addr);
    if (addr == GPU_GP0_PORT_ADDR)
        return gpu_read_gpuread();
    if (addr == GPU_GP1_PORT_ADDR)
        return gpu_read_gpustat();
    if (addr == k_mdec_data || addr == k_mdec_ctrl)
        return mdec_read(addr);
    if (in(addr, k_spu_base, k_spu_end))
        return spu_read(addr);
    if (in(addr, k_exp2_base, k_exp2_end))
        return 0xFFFFFFFFu;
    return open_read();
}

uint16_t mmio_read16(uint32_t addr)
{
    if (!begin_read(addr, 2))
        return 0;
    // Registers held here, DMA and the MDEC are read as whole words and shifted down by s, so a
    // half-word at 0x1F801072 gives bits 16-31 of I_STAT. The SIO, root counters and SPU get the
    // address itself and their value is used unshifted.
    uint32_t s = lane16(addr);
    uint32_t v;
    if (in(addr, k_mem_ctrl_base, k_mem_ctrl_end))
        v = mem_ctrl_word(addr) >> s;
    else if (in(addr, k_sio_base, k_sio_end))
        v = sio_read(addr);
    else if (in(addr, k_ram_size_addr, k_ram_size_addr + 3))
        v = ram_size_reg >> s;
    else if (in(addr, k_i_stat_addr, k_i_stat_addr + 2))
        v = read_i_stat() >> s;
    else if (in(addr, k_i_mask_addr, k_i_mask_addr + 2))
        v = i_mask >> s;
    else if (in(addr, k_dma_base, k_dma_end))
        v = dma_read(addr & ~3u) >> s;
    else if (in(addr, k_timers_base, k_timers_end))
        v = timers_read(addr);
    else if (in(addr, k_mdec_data, k_mdec_end))
        v = mdec_read(addr & ~3u) >> s;
    else if (in(addr, k_spu_base, k_spu_end))
        v = spu_read(addr);
    else if (in(addr, k_exp2_base, k_exp2_end))
        v = 0xFFFFu;
    else
        v = open_read();  // CD-ROM and GPU included
    // The cut happens once, here: at lane 0 v may still carry the register's upper half.
    return static_cast<uint16_t>(v);
}

uint8_t mmio_read8(uint32_t addr)
{
    if (!begin_read(addr, 1))
        return 0;
    // A byte read of DMA or the MDEC still makes a full word read of the device, so reading the
    // four bytes of an MDEC register one by one calls mdec_read four times. The CD-ROM gets the
    // unaligned address, because its four ports are one byte apart.
    uint32_t s = lane8(addr);
    uint32_t v;
    if (in(addr, k_mem_ctrl_base, k_mem_ctrl_end))
        v = mem_ctrl_word(addr) >> s;
    else if (in(addr, k_sio_base, 0x1F80104Fu))
        v = sio_read(addr & ~3u);
    else if (in(addr, k_ram_size_addr, k_ram_size_addr + 3))
        v = ram_size_reg >> s;
    else if (in(addr, k_i_stat_addr, k_i_stat_addr + 3))
        v = read_i_stat() >> s;
    else if (in(addr, k_i_mask_addr, k_i_mask_addr + 3))
        v = i_mask >> s;
    else if (in(addr, k_dma_base, k_dma_end))
        v = dma_read(addr & ~3u) >> s;
    else if (in(addr, k_cdrom_base, k_cdrom_end))
        v = cdrom_read(addr);
    else if (in(addr, k_mdec_data, k_mdec_end))
        v = mdec_read(addr & ~3u) >> s;
    else if (in(addr, k_exp2_base, k_exp2_end))
        v = 0xFFu;
    else
        v = open_read();  // SIO 0x1F801050-5F, root counters, GPU, SPU included
    return static_cast<uint8_t>(v);
}

// ---- writes -------------------------------------------------------------------

void mmio_write32(uint32_t addr, uint32_t value)
{
    begin_write();
    if (in(addr, k_mem_ctrl_base, k_mem_ctrl_end)) {
        // Same limit as in mmio_read32: a word starting in the last three bytes of the window
        // would leave it, so it is counted as open bus and changes nothing.
        if (addr <= 0x1F80103Cu)
            mem_ctrl_word(addr) = value;
        else
            open_write();
    } else if (in(addr, k_sio_base, k_sio_end)) {
        sio_write(addr, value);
    } else if (addr == k_ram_size_addr) {
        ram_size_reg = value;
    } else if (addr == k_i_stat_addr) {
        // The full mask lets a word store acknowledge any of the 11 lines at once; a value of 0
        // clears them all.
        ack_i_stat(value, 0xFFFFFFFFu);
    } else if (addr == k_i_mask_addr) {
        interrupt_write_mask_masked(value, 0xFFFFFFFFu, 32);
    } else if (in(addr, k_dma_base, k_dma_end)) {
        dma_write(addr, value);
    } else if (in(addr, k_timers_base, k_timers_end)) {
        timers_write(addr, value);
    } else if (in(addr, k_cdrom_base, k_cdrom_end)) {
        cdrom_write(addr, value);
    } else if (addr == GPU_GP0_PORT_ADDR) {
        write_gp0(value);
    } else if (addr == GPU_GP1_PORT_ADDR) {
        gpu_write_gp1(value);
    } else if (addr == k_mdec_data || addr == k_mdec_ctrl) {
        mdec_write(addr, value);
    } else if (in(addr, k_spu_base, k_spu_end)) {
        spu_write(addr, value);
    } else if (!in(addr, k_exp2_base, k_exp2_end)) {
        // Word stores to expansion region 2 fail the test above and are dropped without being
        // counted.
        open_write();
    }
}

// A narrow store puts its whole register on the bus, shifted to the store's
// lane; the 32-bit registers of the interrupt controller, DMA and the root
// counters latch all of it, as a word store of that value (bits below the
// lane are 0). The registers held here merge the lane; devices with narrow
// registers take the register's low bits.
void mmio_write16(uint32_t addr, uint32_t value)
{
    begin_write();
    // s and m select the lane for registers that merge; bus is what the latching registers
    // receive. Storing a register holding 0x00010002 at offset 2 of a word gives half = 0x0002, m
    // = 0xFFFF0000 and bus = 0x00020000, the upper 16 bits having been shifted out. At offset 0
    // bus is the whole 0x00010002.
    const uint32_t s = lane16(addr), m = 0xFFFFu << s;
    const uint32_t half = value & 0xFFFFu, bus = value << s;
    if (in(addr, k_mem_ctrl_base, k_mem_ctrl_end)) {
        uint32_t& r = mem_ctrl_word(addr);
        r = merge(r, half << s, m);
    } else if (in(addr, k_sio_base, k_sio_end)) {
        // The SIO gets the register unshifted and with its own address, since it picks the width
        // itself.
        sio_write(addr, value);
    } else if (in(addr, k_ram_size_addr, k_ram_size_addr + 3)) {
        ram_size_reg = merge(ram_size_reg, half << s, m);
    } else if (in(addr, k_i_stat_addr, k_i_stat_addr + 2)) {
        // Because bus has zeros below the lane, a half-word store at 0x1F801072 acknowledges all
        // 11 lines, whatever its value.
        ack_i_stat(bus, 0xFFFFFFFFu);
    } else if (in(addr, k_i_mask_addr, k_i_mask_addr + 2)) {
        // The mask is full although the store is narrow, so the whole I_MASK is replaced; the
        // width only goes into the trace.
        interrupt_write_mask_masked(bus, 0xFFFFFFFFu, 16);
    } else if (in(addr, k_dma_base, k_dma_end)) {
        dma_write(addr & ~3u, bus);
    } else if (in(addr, k_timers_base, k_timers_end)) {
        timers_write(addr & ~3u, bus);
    } else if (in(addr, k_mdec_data, k_mdec_end)) {
        // mdec_write takes whole words, so the other lane has to come from a read of the same
        // register. Each narrow store therefore makes one mdec_read before its write.
        uint32_t r = addr & ~3u;
        mdec_write(r, merge(mdec_read(r), half << s, m));
    } else if (in(addr, k_spu_base, k_spu_end)) {
        spu_write(addr, half);
    } else {
        open_write();  // CD-ROM, GPU and expansion region 2 included
    }
}

void mmio_write8(uint32_t addr, uint32_t value)
{
    begin_write();
    // For example, a register holding 0x83 stored at 0x1F801075 gives s = 8 and bus = 0x8300, and
    // I_MASK becomes 0x300 after the cut to 11 bits; its old low byte is lost.
    const uint32_t s = lane8(addr), m = 0xFFu << s;
    const uint32_t byte = value & 0xFFu, bus = value << s;
    if (in(addr, k_mem_ctrl_base, k_mem_ctrl_end)) {
        uint32_t& r = mem_ctrl_word(addr);
        r = merge(r, byte << s, m);
    } else if (in(addr, k_sio_base, k_sio_end)) {
        sio_write(addr & ~3u, value);
    } else if (in(addr, k_ram_size_addr, k_ram_size_addr + 3)) {
        ram_size_reg = merge(ram_size_reg, byte << s, m);
    } else if (in(addr, k_i_stat_addr, k_i_stat_addr + 3)) {
        ack_i_stat(bus, 0xFFFFFFFFu);
    } else if (in(addr, k_i_mask_addr, k_i_mask_addr + 3)) {
        interrupt_write_mask_masked(bus, 0xFFFFFFFFu, 8);
    } else if (in(addr, k_dma_base, k_dma_end)) {
        dma_write(addr & ~3u, bus);
    } else if (in(addr, k_timers_base, k_timers_end)) {
        timers_write(addr & ~3u, bus);
    } else if (in(addr, k_cdrom_base, k_cdrom_end)) {
        // The port number is in the low address bits, so the address stays unaligned and the byte
        // unshifted.
        cdrom_write(addr, byte);
    } else if (in(addr, k_mdec_data, k_mdec_end)) {
        uint32_t r = addr & ~3u;
        mdec_write(r, merge(mdec_read(r), byte << s, m));
    } else if (addr == PSX_GUEST_TTY_PORT) {
        // Tested ahead of the region check below, which lets every other byte store to expansion
        // region 2 vanish uncounted.
        psx_guest_tty_putchar(byte);
    } else if (!in(addr, k_exp2_base, k_exp2_end)) {
        open_write();  // GPU and SPU included
    }
}

void render_pass_mmio_write(uint32_t addr, uint32_t value, uint32_t size)
{
    // Sizes other than 2 and 4 take the byte path. The value is passed on whole, so the latching
    // registers see the same bus value as for a guest store.
    if (size == 2)
        mmio_write16(addr, value);
    else if (size == 4)
        mmio_write32(addr, value);
    else
        mmio_write8(addr, value);
}

// ---- diagnostics read-outs ------------------------------------------------

uint32_t memory_get_imask_bit7_set_count(void) { return imask_bit7_set_count; }
uint32_t memory_get_imask_bit7_clear_count(void) { return imask_bit7_clear_count; }

const ImaskTraceEntry* memory_get_imask_trace(int32_t* out_index, int32_t* out_count)
{
    // The index is the next slot to be written, and the count is the total number of writes, not
    // of valid entries. Below 4096 writes, the entries run from slot 0 up to the index; from then
    // on all slots are valid and the oldest entry is at the index.
    if (out_index)
        *out_index = imask_trace_idx;
    if (out_count)
        *out_count = static_cast<int32_t>(imask_trace_count);
    return imask_trace;
}

}  // extern "C"
