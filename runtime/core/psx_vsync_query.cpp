// VSync-query shortcut: the title's vertical-sync query, called with -1,
// answered by a host copy of its query path with the same guest-visible
// effects and the same charges; while the CD-ROM loads, from listed call
// sites, guest time first moves on to the next device event.
#include "runtime/core/psx_vsync_query.h"

#include <cstdio>

#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_interp.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_load_timing.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_translated.h"

namespace {

constexpr uint32_t k_query_mode = 0xFFFFFFFFu;
constexpr uint32_t k_gpustat_port = 0x1F801814u, k_timer1_port = 0x1F801110u;
constexpr uint32_t k_data_page = 0x80090000u;  // the high half every word of the path is loaded from
constexpr uint32_t k_max_sites = 48;
constexpr uint32_t k_min_advance = 65, k_max_advance = 1200000;
constexpr uint32_t k_v0 = 2, k_v1 = 3, k_a0 = 4, k_s0 = 16, k_s1 = 17, k_sp = 29, k_ra = 31;

// ---- configuration ----
uint32_t s_cfg_func = 0;  // 0: not configured
uint32_t s_cfg_counter = 0, s_cfg_gpustat_ptr = 0, s_cfg_timer1_ptr = 0, s_cfg_timer1_cache = 0;

// ---- switches ----
int s_enabled = 1, s_horizon_enabled = 1, s_extra_horizon_enabled = 1, s_horizon_any = 0;

// ---- call sites (return addresses) ----
uint32_t s_horizon_sites[k_max_sites], s_extra_horizon_sites[k_max_sites];
uint32_t s_horizon_site_count = 0, s_extra_horizon_site_count = 0;

// ---- counters ----
uint64_t s_calls = 0, s_handled = 0, s_fallback_mode = 0, s_fallback_diagnostic = 0, s_fallback_layout = 0;
uint64_t s_horizon_hits = 0, s_horizon_cycles = 0, s_extra_horizon_hits = 0, s_extra_horizon_cycles = 0;

constexpr uint32_t bit(uint32_t r) { return 1u << r; }

bool listed(const uint32_t* sites, uint32_t n, uint32_t ra)
{
    for (uint32_t k = 0; k < n; k++)
        if (sites[k] == ra)
            return true;
    return false;
}

void add_site(uint32_t* sites, uint32_t& n, uint32_t ra)
{
    if (ra == 0 || n == k_max_sites || listed(sites, n, ra))
        return;
    sites[n++] = ra;
}

// A device's distance as of now (the devices answer from where they were
// last brought up to date).
uint32_t from_now(uint32_t d)
{
    const uint64_t lag = psx_devices_lag();
    return d == 0xFFFFFFFFu ? d : d > lag ? d - static_cast<uint32_t>(lag) : 0;
}

// Guest time moved on to the next event while a load polls from a listed
// site.
void advance_horizon(uint32_t ra)
{
    if (!s_horizon_enabled || !cdrom_load_in_progress())
        return;
    const bool main_site = listed(s_horizon_sites, s_horizon_site_count, ra);
    const bool extra_site = !main_site && listed(s_extra_horizon_sites, s_extra_horizon_site_count, ra);
    if (!s_horizon_any && !main_site && !(extra_site && s_extra_horizon_enabled))
        return;
    uint32_t g = cycles_to_next_event();
    if (g < k_min_advance) {
        const uint32_t cd = from_now(cdrom_cycles_to_irq(0xFFFFFFFFu));
        if (cd >= k_min_advance && cd != 0xFFFFFFFFu)
            g = cd;
    }
    if (g < k_min_advance || g > k_max_advance)
        return;
    psx_advance_cycles(g);
    if (extra_site) {
        s_extra_horizon_hits++;
        s_extra_horizon_cycles += g;
    } else {
        s_horizon_hits++;
        s_horizon_cycles += g;
    }
}

// A single-cycle instruction reading the registers in mask.
inline void step(CPUState* ctx, uint32_t mask) { psx_cyc_step(ctx, mask); }

inline uint32_t load(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t base)
{
    return psx_cyc_load_word(ctx, addr, dest, bit(base));
}

// An I/O word load's timing, and what the access does to the devices, the
// port itself not read.
inline void io_load_timing(CPUState* ctx, uint32_t port, uint32_t dest, uint32_t base)
{
    psx_cyc_load_word_timing_only(ctx, port, dest, bit(base));
    psx_devices_mmio_sync();
    g_mmio_access_count++;
}

inline void store(CPUState* ctx, uint32_t pc, uint32_t addr, uint32_t rt)
{
    step(ctx, bit(k_sp) | bit(rt));
    g_debug_last_store_pc = pc;
    ctx->write_word(addr, ctx->gpr[rt]);
}

// A block end: the batch committed, then the check the compiled body makes
// with next as the resume address.
inline void block_end(CPUState* ctx, uint32_t next)
{
    psx_cyc_batch_flush();
    psx_tc_irq(ctx, next);
}

// The function's query path, as its compiled body runs it.
void query_path(CPUState* ctx)
{
    const uint32_t f = s_cfg_func;
    uint32_t* r = ctx->gpr;
    // +0
    psx_icache_fetch(ctx, f);
    step(ctx, 0);
    r[k_v0] = k_data_page;
    r[k_v0] = load(ctx, s_cfg_gpustat_ptr, k_v0, k_v0);
    step(ctx, 0);
    r[k_v1] = k_data_page;
    r[k_v1] = load(ctx, s_cfg_timer1_ptr, k_v1, k_v1);
    // +16
    psx_icache_fetch(ctx, f + 16);
    step(ctx, bit(k_sp));
    r[k_sp] -= 32;
    store(ctx, f + 20, r[k_sp] + 24, k_ra);
    store(ctx, f + 24, r[k_sp] + 20, k_s1);
    store(ctx, f + 28, r[k_sp] + 16, k_s0);
    // +32: GPUSTAT into s0 and root counter 1 into v0, values the path
    // drops again
    psx_icache_fetch(ctx, f + 32);
    io_load_timing(ctx, k_gpustat_port, k_s0, k_v0);
    r[k_s0] = 0;
    io_load_timing(ctx, k_timer1_port, k_v0, k_v1);
    r[k_v0] = 0;
    step(ctx, 0);
    r[k_v1] = k_data_page;
    r[k_v1] = load(ctx, s_cfg_timer1_cache, k_v1, k_v1);
    // +48: the branch on the argument, not taken in query mode
    psx_icache_fetch(ctx, f + 48);
    step(ctx, 0);
    step(ctx, bit(k_v0) | bit(k_v1));
    r[k_v0] -= r[k_v1];
    step(ctx, bit(k_a0));
    step(ctx, bit(k_v0));
    r[k_s1] = r[k_v0] & 0xFFFFu;
    block_end(ctx, f + 64);
    // +64
    psx_icache_fetch(ctx, f + 64);
    step(ctx, 0);
    r[k_v0] = k_data_page;
    r[k_v0] = load(ctx, s_cfg_counter, k_v0, k_v0);
    step(ctx, 0);
    step(ctx, 0);
    block_end(ctx, f + 304);
    // +304
    psx_icache_fetch(ctx, f + 304);
    r[k_ra] = load(ctx, r[k_sp] + 24, k_ra, k_sp);
    r[k_s1] = load(ctx, r[k_sp] + 20, k_s1, k_sp);
    r[k_s0] = load(ctx, r[k_sp] + 16, k_s0, k_sp);
    step(ctx, bit(k_sp));
    r[k_sp] += 32;
    // +320: the return and its delay slot
    psx_icache_fetch(ctx, f + 320);
    step(ctx, bit(k_ra));
    step(ctx, 0);
    const uint32_t ret = r[k_ra];
    block_end(ctx, ret);
    ctx->pc = ret;
}

int replace(CPUState* ctx)
{
    s_calls++;
    if (!s_enabled || ctx->gpr[k_a0] != k_query_mode) {
        s_fallback_mode++;
        return 0;
    }
    if (g_precise_mode) {
        s_fallback_diagnostic++;
        return 0;
    }
    // Any other layout than the one the path was written for runs the body.
    if (ctx->read_word(s_cfg_gpustat_ptr) != k_gpustat_port || ctx->read_word(s_cfg_timer1_ptr) != k_timer1_port) {
        s_fallback_layout++;
        return 0;
    }
    s_handled++;
    // Charges batch until a block end, as inside the compiled body.
    g_psx_cyc_bb_defer++;
    advance_horizon(ctx->gpr[k_ra]);
    query_path(ctx);
    g_psx_cyc_bb_defer--;
    return 1;
}

// What psx_vsync_query_hle_claims answers may have changed.
void claims_changed() { g_text_guard_gen++; }

}  // namespace

extern "C" {

void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                                   uint32_t timer1_ptr_addr, uint32_t timer1_cache_addr)
{
    s_cfg_func = func;
    s_cfg_counter = counter_addr;
    s_cfg_gpustat_ptr = gpustat_ptr_addr;
    s_cfg_timer1_ptr = timer1_ptr_addr;
    s_cfg_timer1_cache = timer1_cache_addr;
    claims_changed();
}

int psx_vsync_query_hle_try(CPUState* ctx, uint32_t addr)
{
    if (s_cfg_func == 0 || addr != s_cfg_func)
        return 0;
    return replace(ctx);
}

int psx_vsync_query_hle_claims(uint32_t addr) { return s_cfg_func != 0 && addr == s_cfg_func && s_enabled; }

int psx_vsync_query_hle_set_enabled(int on)
{
    s_enabled = on != 0;
    claims_changed();
    return s_enabled;
}

int psx_vsync_query_hle_set_horizon_enabled(int on) { return s_horizon_enabled = on != 0; }
int psx_vsync_query_hle_set_extra_horizon_enabled(int on) { return s_extra_horizon_enabled = on != 0; }
int psx_vsync_query_hle_set_horizon_any(int on) { return s_horizon_any = on != 0; }

void psx_vsync_query_hle_add_event_horizon_site(uint32_t ra) { add_site(s_horizon_sites, s_horizon_site_count, ra); }

void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t ra)
{
    add_site(s_extra_horizon_sites, s_extra_horizon_site_count, ra);
}

void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles)
{
    if (hits)
        *hits = s_horizon_hits + s_extra_horizon_hits;
    if (cycles)
        *cycles = s_horizon_cycles + s_extra_horizon_cycles;
}

int psx_vsync_query_hle_stats_json(char* buf, int size)
{
    return std::snprintf(buf, size > 0 ? static_cast<size_t>(size) : 0,
                         "\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,"
                         "\"calls\":%llu,\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,"
                         "\"fallback_layout\":%llu,\"horizon_sites\":%u,\"horizon_hits\":%llu,\"horizon_cycles\":%llu,"
                         "\"extra_horizon_sites\":%u,\"extra_horizon_hits\":%llu,\"extra_horizon_cycles\":%llu",
                         s_enabled, s_horizon_enabled, s_extra_horizon_enabled, s_horizon_any,
                         static_cast<unsigned long long>(s_calls), static_cast<unsigned long long>(s_handled),
                         static_cast<unsigned long long>(s_fallback_mode),
                         static_cast<unsigned long long>(s_fallback_diagnostic),
                         static_cast<unsigned long long>(s_fallback_layout), s_horizon_site_count,
                         static_cast<unsigned long long>(s_horizon_hits),
                         static_cast<unsigned long long>(s_horizon_cycles), s_extra_horizon_site_count,
                         static_cast<unsigned long long>(s_extra_horizon_hits),
                         static_cast<unsigned long long>(s_extra_horizon_cycles));
}

}  // extern "C"
