// The CPU context's lifecycle and its two savestate sections.
#include "runtime/core/psx_cpu.h"

#include <cstddef>
#include <cstring>

#include "runtime/core/gte.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_translated.h"

static_assert(sizeof(CPUState) == 632);
static_assert(offsetof(CPUState, pc) == 0x080);
static_assert(offsetof(CPUState, read_word) == 0x210);
static_assert(offsetof(CPUState, inflight_latency) == 0x274);

extern "C" {

int g_boot_state_cpu_timing_restored = 0;

void psx_cpu_init(CPUState* ctx)
{
    std::memset(ctx, 0, sizeof *ctx);
    // The GTE file starts canonical as every load leaves it: LZCR is what
    // LZCS makes it, 32 for a zero, or the first load would change it.
    ctx->gte_data[31] = psx_cpu_lzcr_of(0);
    ctx->inflight_target = PSX_LOAD_NONE;
    psx_icache_reset();
    ctx->read_word = psx_read_word;
    ctx->write_word = psx_write_word;
    ctx->read_half = psx_read_half;
    ctx->write_half = psx_write_half;
    ctx->read_byte = psx_read_byte;
    ctx->write_byte = psx_write_byte;
    ctx->pc = 0xBFC00000u;
    ctx->cop0[PSX_COP0_SR] = 0x00400000u;
    memory_set_sr_ptr(&ctx->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&ctx->cop0[PSX_COP0_CAUSE]);
}

uint32_t psx_cpu_lzcr_of(uint32_t lzcs)
{
    uint32_t v = (lzcs & 0x80000000u) ? ~lzcs : lzcs;
    return v == 0 ? 32u : static_cast<uint32_t>(__builtin_clz(v));
}

static void put_u32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

static uint32_t get_u32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t psx_cpu_save_regs(const CPUState* ctx, uint8_t out[PSX_CPU_SECTION_REGS_SIZE])
{
    uint32_t words[131];
    std::memcpy(words, ctx, sizeof words);
    // LZCR is stored as derived from LZCS, whatever the context holds.
    words[(offsetof(CPUState, gte_data) / 4) + 31] = psx_cpu_lzcr_of(ctx->gte_data[30]);
    for (int i = 0; i < 131; i++)
        put_u32(out + 4 * i, words[i]);
    return PSX_CPU_SECTION_REGS_SIZE;
}

int psx_cpu_load_regs(CPUState* ctx, const uint8_t* data, uint32_t size)
{
    if (size != PSX_CPU_SECTION_REGS_SIZE)
        return -1;
    uint32_t words[131];
    for (int i = 0; i < 131; i++)
        words[i] = get_u32(data + 4 * i);
    std::memcpy(ctx, words, sizeof words);
    // The GTE's moves and translated code's direct reads take the file as
    // canonical; a stored file whatever its origin is made so.
    gte_canonicalize_cpu_state(ctx);
    return 0;
}

static uint32_t cycles_left(uint64_t ready)
{
    return ready > psx_cycle_count ? static_cast<uint32_t>(ready - psx_cycle_count) : 0u;
}

uint32_t psx_cpu_save_timing(const CPUState* ctx, uint8_t out[PSX_CPU_SECTION_TIMING_SIZE])
{
    std::memset(out, 0, PSX_CPU_SECTION_TIMING_SIZE);
    put_u32(out + 0, cycles_left(ctx->gte_ready));
    put_u32(out + 4, cycles_left(ctx->muldiv_ready));
    std::memcpy(out + 8, ctx->load_countdown, 33);
    out[41] = ctx->stall_index;
    out[42] = ctx->last_retired;
    out[43] = ctx->inflight_target;
    put_u32(out + 44, ctx->inflight_latency);
    return PSX_CPU_SECTION_TIMING_SIZE;
}

int psx_cpu_load_timing(CPUState* ctx, const uint8_t* data, uint32_t size)
{
    if (size != PSX_CPU_SECTION_TIMING_SIZE)
        return -1;
    ctx->gte_ready = psx_cycle_count + get_u32(data + 0);
    ctx->muldiv_ready = psx_cycle_count + get_u32(data + 4);
    std::memcpy(ctx->load_countdown, data + 8, 33);
    ctx->stall_index = data[41];
    ctx->last_retired = data[42];
    ctx->inflight_target = data[43];
    ctx->inflight_latency = get_u32(data + 44);
    g_boot_state_cpu_timing_restored = 1;
    return 0;
}

}  // extern "C"
