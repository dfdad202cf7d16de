// Load timing: region wait states, the load-delay scoreboard for loads that
// leave the inline RAM fast path, and the three load switches.
#include "runtime/core/psx_load_timing.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timing.h"

// A read of an I/O register that answers at once hands its value back within
// the load's delay slot, so the load costs only its issue; the bus is then
// busy for this many cycles, counted from the read. A load that finds it
// busy is held and starts one cycle after it frees. On the console a
// register read five instructions after another takes three cycles (it
// waits two), one six instructions after takes one (no wait), and an
// isolated one takes one.
static constexpr uint32_t k_io_read_recovery = 6;
static uint64_t s_bus_free_at = 0;

static inline uint64_t cpu_now()
{
    uint64_t n = psx_cycle_count + g_psx_cyc_batch;
    if (g_psx_cyc_local_acc)
        n += *g_psx_cyc_local_acc;
    return n;
}

// A load waits for the bus to recover from an I/O read before it, and one
// cycle more to be let on (a clock set back since, by a boot or a restore,
// leaves nothing to wait for).
static inline void wait_for_bus()
{
    g_psx_bus_recovering = 0;
    const uint64_t now = cpu_now();
    if (now < s_bus_free_at && s_bus_free_at - now <= k_io_read_recovery)
        psx_cpu_charge((uint32_t)(s_bus_free_at - now) + 1u);
}

// A switch that is on unless its value starts with the digit 0.
static int env_on(const char* name)
{
    const char* v = std::getenv(name);
    return (v && v[0] == '0') ? 0 : 1;
}

// Wait states of a read from a region on the external bus (BIOS ROM, the
// expansion regions), from its delay/size register: bit 12 makes the bus 16
// bits wide (else 8), so a load takes one access per bus width; the first
// takes the read delay (bits 4-7) and 3 cycles, each further one 1 less with
// address auto-increment (bit 13) and 2 more without, and 1 more for each of
// recovery, hold and float (bits 8-10). Fitted to the console's figures for
// the registers its BIOS sets.
static uint32_t bus_region_read_wait(uint32_t reg, uint32_t size)
{
    const uint32_t width = (reg & 0x1000u) ? 2u : 1u;
    const uint32_t accesses = (size + width - 1u) / width;
    const uint32_t first = ((reg >> 4) & 15u) + 3u;
    const uint32_t next = first + ((reg & 0x2000u) ? 0u : 3u) + ((reg >> 8) & 1u) + ((reg >> 9) & 1u) +
                          ((reg >> 10) & 1u) - 1u;
    return first + (accesses - 1u) * next;
}

// The delay/size register of the external-bus region at phys, or -1.
static int bus_region_register(uint32_t phys)
{
    if (phys >= 0x1FC00000u && phys <= 0x1FC7FFFFu)
        return 4;  // BIOS ROM, 0x1F801010
    if (phys >= PSX_EXP1_BASE && phys <= 0x1F7FFFFFu)
        return 2;  // expansion region 1, 0x1F801008
    if (phys >= 0x1FA00000u && phys <= 0x1FBFFFFFu)
        return 3;  // expansion region 3, 0x1F80100C
    if (phys >= 0x1F802000u && phys <= 0x1F802FFFu)
        return 7;  // expansion region 2, 0x1F80101C
    return -1;
}

// Whether a read at phys in 0x1F801000-0x1F801FFF reaches a register that
// answers at once (every device but the SPU and the CD-ROM drive).
static inline bool io_answers_at_once(uint32_t phys)
{
    return (phys & 0x1F803C00u) != 0x1F801C00u && (phys & 0x1F803FF0u) != 0x1F801800u;
}

// Wait states of a read from the SPU or the CD-ROM drive at phys.
static uint32_t psx_mmio_read_wait(uint32_t phys, uint32_t size)
{
    static int s_mw = -1;
    if (PSX_CYC_UNLIKELY(s_mw < 0))
        s_mw = env_on("PSX_MMIO_WAIT");
    if (!s_mw)
        return 0;
    if ((phys & 0x1F803C00u) == 0x1F801C00u)
        return size == 4 ? 36u : 16u;  // SPU: a word is two 16-bit bus cycles
    return 6u * size + 1u;             // CD-ROM: 8-bit port, six cycles a byte and one to start
}

// PSX_POLL_PROOF: extra cycles on every main-RAM load, 0 when off (-1
// unread: until then the inline byte loads, which add none, are closed).
static int32_t poll_proof_cycles(void)
{
    if (PSX_CYC_UNLIKELY(g_psx_poll_proof < 0)) {
        const char* v = std::getenv("PSX_POLL_PROOF");
        long n = 0;
        if (v) {
            errno = 0;
            n = std::strtol(v, nullptr, 10);
            if (errno == ERANGE || n > INT_MAX)
                n = n < 0 ? 0 : INT_MAX;
        }
        g_psx_poll_proof = n > 0 ? (int32_t)n : 0;
    }
    return g_psx_poll_proof;
}

// Whether a read may come straight from RAM instead of through the bus,
// which has its own view during lockstep, shard recording and DMA.
static inline bool direct_ram_ok(uint32_t addr)
{
    return g_ls_mode == 0 && !g_ls_replay_active && addr < 0xC0000000u && !g_ds_recording &&
           g_dma_exec_depth == 0;
}

extern "C" {

int psx_load_delay_enabled(void)
{
    poll_proof_cycles();
    if (g_psx_load_delay < 0)
        g_psx_load_delay = env_on("PSX_LOAD_DELAY");
    return g_psx_load_delay;
}

void psx_cyc_readmem(CPUState* ctx, uint32_t phys, uint32_t size, uint32_t base, uint32_t dest)
{
    // A load stalls the pipeline: any running overlap ends here.
    ctx->load_countdown[ctx->stall_index] = 0;
    ctx->stall_index = 0;

    if ((phys & 0x1FFFFC00u) == 0x1F800000u) {
        // The scratchpad answers within the cycle.
        ctx->inflight_latency = 0;
        ctx->inflight_target = (uint8_t)dest;
        return;
    }
    if (g_psx_bus_recovering)
        wait_for_bus();
    if (phys >= 0x1F801000u && phys <= 0x1F801FFFu && io_answers_at_once(phys)) {
        ctx->inflight_latency = 0;
        ctx->inflight_target = (uint8_t)dest;
        s_bus_free_at = cpu_now() + k_io_read_recovery;
        g_psx_bus_recovering = 1;
        return;
    }

    uint32_t w = 0;
    if (phys < 0x800000u) {
        w = PSX_CYC_RAM_READ_WAIT;
    } else if (const int reg = bus_region_register(phys); reg >= 0) {
        w = bus_region_read_wait(mem_ctrl[reg], size);
    } else if (phys >= 0x1F801000u && phys <= 0x1F801FFFu) {
        w = psx_mmio_read_wait(phys, size);
    }

    ctx->inflight_latency = base + w;
    // Two more when no load was in flight as this one issued.
    psx_cpu_charge(base + w + (((uint32_t)ctx->last_retired >> 4) & 2u));
    ctx->inflight_target = (uint8_t)dest;

    if (phys <= 0x7FFFFFu && !g_ls_replay_active) {
        int32_t p = poll_proof_cycles();
        if (p > 0) {
            // Below the service loop's fast bound no device can be due, so the
            // extra cycles need no deadline test.
            uint64_t to = psx_cycle_count + (uint32_t)p;
            if (g_psx_gcs_recip_q16 == 0x10000u && g_psx_cycle_fast_limit != 0 &&
                !g_event_step_conservative && to >= psx_cycle_count && to <= g_psx_cycle_fast_limit)
                psx_cycle_count = to;
            else
                psx_cpu_charge((uint32_t)p);
        }
    }
}

void psx_cyc_load_timing(CPUState* ctx, uint32_t addr, uint32_t size, uint32_t dest, uint32_t srcmask)
{
    if (PSX_CYC_UNLIKELY(g_psx_load_delay < 0))
        psx_load_delay_enabled();
    if (!g_psx_load_delay)
        return;
    psx_cyc_load_step(ctx, dest, srcmask);
    // The cache control register is the CPU's own and answers as the
    // scratchpad does.
    psx_cyc_readmem(ctx, addr >= 0xFFFE0000u ? 0x1F800000u : addr & 0x1FFFFFFFu, size, 2, dest);
}

void psx_cyc_load_word_timing_only(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)
{
    psx_cyc_load_timing(ctx, addr, 4, dest, srcmask);
}

uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)
{
    psx_cyc_load_timing(ctx, addr, 4, dest, srcmask);
    return psx_read_word(addr);
}

uint16_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)
{
    psx_cyc_load_timing(ctx, addr, 2, dest, srcmask);
    return psx_read_half(addr);
}

uint32_t psx_cyc_load_lanes(CPUState* ctx, uint32_t addr, uint32_t lanes, uint32_t dest, uint32_t srcmask)
{
    psx_cyc_load_timing(ctx, addr, lanes, dest, srcmask);
    return psx_read_word(addr);
}

uint8_t psx_cyc_load_byte_slow(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)
{
    psx_cyc_load_timing(ctx, addr, 1, dest, srcmask);
    uint32_t p = addr & 0x1FFFFFFFu;
    if (direct_ram_ok(addr) && p <= 0x7FFFFFu)
        return g_psx_ram[p & g_psx_ram_mask];
    return psx_read_byte(addr);
}

uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t addr)
{
    uint32_t p = addr & 0x1FFFFFFFu;
    psx_cyc_readmem(ctx, p, 4, 1, PSX_LOAD_NONE);
    if (direct_ram_ok(addr) && p < 0x800000u && (p & g_psx_ram_mask) <= g_psx_ram_mask - 3u) {
        uint32_t v;
        std::memcpy(&v, g_psx_ram + (p & g_psx_ram_mask), 4);
        return v;
    }
    return psx_read_word(addr);
}

}  // extern "C"
