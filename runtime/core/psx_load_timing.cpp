// Load timing. Minimal form: every region is timed like main RAM.
#include <cstdlib>

#include "runtime/core/psx_translated.h"

extern "C" {
int g_psx_load_delay = -1;

int psx_load_delay_enabled(void)
{
    if (g_psx_load_delay < 0) {
        const char* v = std::getenv("PSX_LOAD_DELAY");
        g_psx_load_delay = (v && v[0] == '0') ? 0 : 1;
    }
    return g_psx_load_delay;
}

static void timed(CPUState* ctx, uint32_t dest, uint32_t srcmask)
{
    if (psx_load_delay_enabled())
        psx_cyc_load_fast_timing(ctx, dest, srcmask);
}

uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)
{
    timed(ctx, dest, srcmask);
    return ctx->read_word(addr);
}
uint16_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)
{
    timed(ctx, dest, srcmask);
    return ctx->read_half(addr);
}
uint8_t psx_cyc_load_byte(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)
{
    timed(ctx, dest, srcmask);
    return ctx->read_byte(addr);
}
uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t addr)
{
    return ctx->read_word(addr);
}
}
