// Instruction-cache model: the tag array, refill costs, isolated-cache
// stores, the lockstep shadow and savestate section 16.
#include "runtime/core/psx_icache.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/psx_cyc.h"

extern "C" {
uint32_t g_psx_icache_tv[PSX_ICACHE_WORDS];
int g_psx_icache_active = -1;
}

// PSX_ICACHE, read once.
static int s_icache_env = -1;

// Lockstep shadow: 0 idle, 1 recorded, 2 replaying.
static int s_icache_shadow_state = 0;
static uint32_t s_icache_shadow_entry[PSX_ICACHE_WORDS];
static uint32_t s_icache_shadow_live[PSX_ICACHE_WORDS];

static_assert(sizeof g_psx_icache_tv == PSX_ICACHE_SECTION_SIZE);

static int icache_env(void)
{
    if (s_icache_env < 0) {
        const char* v = std::getenv("PSX_ICACHE");
        s_icache_env = (v && v[0] == '0') ? 0 : 1;
    }
    return s_icache_env;
}

static inline int icache_on(void)
{
    if (PSX_CYC_UNLIKELY(g_psx_icache_active < 0))
        g_psx_icache_active = icache_env();
    return g_psx_icache_active;
}

// A lockstep replay runs against the recorded tags or not at all.
static inline int icache_replay_blocked(void)
{
    return g_ls_replay_active && s_icache_shadow_state != 2;
}

static inline void icache_fetch(CPUState* ctx, uint32_t pc)
{
    if (icache_replay_blocked() || !icache_on())
        return;
    uint32_t* tag = &g_psx_icache_tv[(pc >> 2) & 0x3FFu];
    if (PSX_CYC_LIKELY(*tag == pc))
        return;

    // The refill stall swallows whatever overlap a pending load had left.
    ctx->load_countdown[ctx->stall_index] = 0;
    ctx->stall_index = 0;

    uint32_t cost;
    if (pc >= 0xA0000000u) {
        cost = 4;  // uncached: one word from memory, tags untouched
    } else {
        // The refill streams from pc's word to the end of the line; the words
        // before it are fetched but not marked valid.
        uint32_t base = pc & ~0xFu;
        uint32_t* line = &g_psx_icache_tv[(base >> 2) & 0x3FFu];
        uint32_t w = (pc >> 2) & 3u;
        for (uint32_t i = 0; i < 4; i++)
            line[i] = (base + 4 * i) | (i < w ? 2u : 0u);
        cost = 7 - w;
    }
    psx_cpu_charge(cost);
}

extern "C" {

void psx_icache_fetch_miss(CPUState* ctx, uint32_t pc)
{
    icache_fetch(ctx, pc);
}

void psx_icache_fetch(CPUState* ctx, uint32_t pc)
{
    icache_fetch(ctx, pc);
}

void psx_icache_fetch_fn(CPUState* ctx, uint32_t pc)
{
    icache_fetch(ctx, pc);
}

void psx_icache_isc_store(uint32_t cache_ctrl, uint32_t addr, uint32_t value)
{
    if (icache_replay_blocked())
        return;
    // Only a test mode with the instruction cache enabled reaches the tags.
    if (!icache_on() || (cache_ctrl & 7u) == 0 || (cache_ctrl & 0x800u) == 0)
        return;
    uint32_t base = addr & ~0xFu;
    // Tag test mode writes the line's valid bits from the stored value; the
    // other test modes invalidate the whole line.
    uint32_t valid = (cache_ctrl & 4u) ? value << (8 * (addr & 3u)) : 0;
    uint32_t* line = &g_psx_icache_tv[(base >> 2) & 0x3FFu];
    for (uint32_t i = 0; i < 4; i++)
        line[i] = (base + 4 * i) | ((valid >> i) & 1u ? 0u : 2u);
}

void psx_icache_reset(void)
{
    g_psx_icache_active = icache_env();
    for (uint32_t i = 0; i < PSX_ICACHE_WORDS; i++)
        g_psx_icache_tv[i] = 1;
}

int psx_icache_enabled(void)
{
    return icache_env();
}

uint32_t psx_icache_save_tags(uint8_t out[PSX_ICACHE_SECTION_SIZE])
{
    for (uint32_t i = 0; i < PSX_ICACHE_WORDS; i++) {
        uint32_t v = g_psx_icache_tv[i];
        out[4 * i + 0] = (uint8_t)v;
        out[4 * i + 1] = (uint8_t)(v >> 8);
        out[4 * i + 2] = (uint8_t)(v >> 16);
        out[4 * i + 3] = (uint8_t)(v >> 24);
    }
    return PSX_ICACHE_SECTION_SIZE;
}

int psx_icache_load_tags(const uint8_t* data, uint32_t size)
{
    if (size != PSX_ICACHE_SECTION_SIZE || !data)
        return -1;
    for (uint32_t i = 0; i < PSX_ICACHE_WORDS; i++) {
        const uint8_t* p = data + 4 * i;
        g_psx_icache_tv[i] = p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
    }
    return 0;
}

int psx_icache_shadow_record_begin(void)
{
    if (s_icache_shadow_state != 0)
        return 0;
    std::memcpy(s_icache_shadow_entry, g_psx_icache_tv, sizeof g_psx_icache_tv);
    s_icache_shadow_state = 1;
    return 1;
}

int psx_icache_shadow_replay_begin(void)
{
    if (s_icache_shadow_state != 1)
        return 0;
    std::memcpy(s_icache_shadow_live, g_psx_icache_tv, sizeof g_psx_icache_tv);
    std::memcpy(g_psx_icache_tv, s_icache_shadow_entry, sizeof g_psx_icache_tv);
    s_icache_shadow_state = 2;
    return 1;
}

void psx_icache_shadow_replay_end(void)
{
    if (s_icache_shadow_state != 2)
        return;
    std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof g_psx_icache_tv);
    s_icache_shadow_state = 0;
}

void psx_icache_shadow_abort(void)
{
    if (s_icache_shadow_state == 2)
        std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof g_psx_icache_tv);
    s_icache_shadow_state = 0;
}

}  // extern "C"
