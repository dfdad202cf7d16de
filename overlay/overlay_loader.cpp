// The overlay loader's entry points the machine core calls: its part in
// thread switches and escapes, and running native candidates for the
// addresses the second dispatcher offers. A candidate runs only while its
// guest bytes still match (overlay_candidates.cpp); otherwise, and for any
// address without one, the interpreter runs the code. No shadow
// comparison, lazy loading or miss cache yet: candidates come from
// load_one_dll.
#include "overlay/overlay_loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "overlay/overlay_cache.h"
#include "overlay/overlay_internal.h"
#include "platform/clock.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dirty_ram.h"

namespace kv_overlay {

int32_t g_active_stack[k_active_cap];
int32_t g_active_depth = 0;
uint32_t g_native_inprogress = 0;
int32_t g_native_bad_entry = 0;
uint32_t g_bad_entry_owner = 0, g_bad_entry_pc = 0;

}  // namespace kv_overlay

using namespace kv_overlay;

namespace {

constexpr int k_block_cap = 64;
constexpr int k_miss_slots = 16384;

int s_native_exec = 1;
uint32_t s_block[k_block_cap];
int s_block_count = 0;
uint64_t s_block_hits = 0;

struct MissEntry {
    uint32_t addr, dirty_gen, watch_gen, lazy_gen;
};
MissEntry s_miss[k_miss_slots];
uint32_t s_watch_gen = 1;

// A switch variable is on when set, non-empty and not beginning with '0'.
bool env_on(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] && v[0] != '0';
}

void miss_clear() { std::memset(s_miss, 0, sizeof s_miss); }

bool block_has(uint32_t phys)
{
    for (int i = 0; i < s_block_count; i++)
        if (s_block[i] == phys)
            return true;
    return false;
}

void seed_native_block(const char* text)
{
    const char* p = text;
    while (*p) {
        if (*p == ' ' || *p == '\t' || *p == ',') {
            p++;
            continue;
        }
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 0);
        if (end == p) {  // not a number: skip the word
            while (*p && *p != ' ' && *p != '\t' && *p != ',')
                p++;
            continue;
        }
        p = end;
        if (v != 0)
            overlay_loader_native_block_add(static_cast<uint32_t>(v));
    }
    set_msg("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", s_block_count, s_block_count == 1 ? "y" : "ies",
            text);
}

bool plain_segment(uint32_t seg) { return seg == 0 || seg == 0x80000000u || seg == 0xA0000000u; }

// The first valid candidate of addr's segment in its chain, or -1.
int32_t find_valid(uint32_t addr)
{
    const int32_t slot = cand_index_find(addr & k_phys);
    if (slot < 0)
        return -1;
    const uint32_t seg = addr & 0xE0000000u;
    for (int32_t c = g_cand_index[slot].head; c >= 0; c = g_cands[c].next)
        if (g_cands[c].segment == seg && g_cands[c].state != k_cand_blacklisted && cand_validate(c))
            return c;
    return -1;
}

bool has_candidate(uint32_t addr)
{
    const int32_t slot = cand_index_find(addr & k_phys);
    if (slot < 0)
        return false;
    for (int32_t c = g_cand_index[slot].head; c >= 0; c = g_cands[c].next)
        if (g_cands[c].segment == (addr & 0xE0000000u))
            return true;
    return false;
}

// Runs candidate c with its library's cycle flush armed; false when its code
// reported an entry it cannot serve (the interpreter then runs it).
bool run_native(CPUState* ctx, int32_t c)
{
    const Candidate& cand = g_cands[c];
    g_counters.native_calls++;
    const uint32_t inprogress = g_native_inprogress;
    g_native_inprogress = cand.phys | cand.segment;
    const bool pushed = g_active_depth < k_active_cap;
    if (pushed)
        g_active_stack[g_active_depth++] = c;
    g_counters.native_dispatches++;

    const int32_t phase = g_exec_phase;
    void (*const pending)(void) = g_overlay_flush_pending_cycles;
    if (pending)
        pending();  // the enclosing library's cycles first
    g_overlay_flush_pending_cycles = cand.owner < static_cast<uint32_t>(k_owner_cap) ? g_owner_flush[cand.owner] : nullptr;
    g_exec_phase = PSX_PHASE_OVERLAY;
    cand.fn(ctx);
    if (g_overlay_flush_pending_cycles)
        g_overlay_flush_pending_cycles();
    g_overlay_flush_pending_cycles = pending;
    g_exec_phase = phase;

    if (pushed)
        g_active_depth--;
    g_native_inprogress = inprogress;
    if (g_native_bad_entry) {
        g_native_bad_entry = 0;
        g_counters.native_dispatches--;
        return false;
    }
    return true;
}

}  // namespace

namespace kv_overlay {

void lazy_generation_bump()
{
    if (++g_counters.lazy_gen == 0) {
        miss_clear();
        g_counters.lazy_gen = 1;
    }
}

void loader_switches_reset()
{
    s_native_exec = 1;
    s_block_count = 0;
    s_block_hits = 0;
    s_watch_gen = 1;
    miss_clear();
    cache_config_reset();
}

}  // namespace kv_overlay

extern "C" {
int32_t g_call_unit_depth = 0;
int32_t g_overlay_native_candidates = 0;

void overlay_cache_setup(void)
{
    std::printf("kestravin: overlay cache is not available in this build; loaded code stays interpreted\n");
}
void autocompile_shutdown(void) {}
void overlay_autocapture_shutdown(void) {}
void overlay_capture_wait_pending(void) {}
int overlay_capture_write_json(void) { return 0; }

int overlay_loader_shadow_native_thread_switch_bail(void) { return 0; }
int psx_overlay_shadow_diff_active(void) { return 0; }
void overlay_loader_shadow_scheduler_escape_fixup(void) {}
void overlay_capture_before_dma(uint32_t, uint32_t) {}
void overlay_capture_on_dma(uint32_t, uint32_t, const uint8_t*) {}
void overlay_loader_note_code_write(void)
{
    if (++s_watch_gen == 0) {
        miss_clear();
        s_watch_gen = 1;
    }
}

int overlay_loader_init(const char* root, const char* game, uint32_t hash)
{
    if (!root || !root[0] || !cache_game_id_valid(game)) {
        set_msg("overlay cache: game id '%s' does not name one directory below the cache root -- overlays stay "
                "interpreted",
                game ? game : "");
        return 0;
    }
    const uint64_t start_ns = KestravinV4::host_clock_mono_ns();
    g_page_links_overflow = false;
    g_range_cand_gen++;
    if (g_range_cand_gen == 0)
        g_range_cand_gen = 1;
    g_cfg.root.assign(root, std::min<size_t>(std::strlen(root), 511));
    g_cfg.game.assign(game, std::min<size_t>(std::strlen(game), 63));
    g_cfg.hash = hash;
    g_cfg.active = 1;  // scanning and preloading need it; nothing dispatches before init returns
    overlay_loader_callbacks();
    scan_cache_dir();
    load_bios_resident_shards();
    image_warm_start(start_ns + k_warm_delay_ns);

    if (const char* blk = std::getenv("PSX_NATIVE_BLOCK"); blk && blk[0])
        seed_native_block(blk);
    if (env_on("PSX_OVERLAY_NATIVE_OFF")) {
        s_native_exec = 0;
        set_msg("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
    }
    if (env_on("PSX_OVERLAY_IRQ_SUPPRESS")) {
        overlay_loader_set_irq_suppress(1, 0);
        set_msg("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
    } else if (const char* r = std::getenv("PSX_OVERLAY_IRQ_RATELIMIT"); r && r[0]) {
        uint32_t rate = static_cast<uint32_t>(std::strtoul(r, nullptr, 0));
        if (rate == 0)
            rate = 1;
        overlay_loader_set_irq_suppress(1, rate);
        set_msg("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", rate);
    }
    if (const char* b = std::getenv("PSX_OVERLAY_IRQ_BUDGET"); b && b[0]) {
        g_irq_gate.budget = static_cast<uint32_t>(std::strtoul(b, nullptr, 0));
        g_irq_gate.last_cycle = ~0ull;
        set_msg("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", g_irq_gate.budget);
    }
    if (env_on("PSX_OVERLAY_IRQ_NO_CDROM")) {
        g_irq_gate.no_cdrom = 1;
        set_msg("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
    }
    if (env_on("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
        g_irq_gate.defer_cdrom = 1;
        set_msg("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
    }
    return 1;
}

int overlay_loader_set_native_exec(int on) { return s_native_exec = on ? 1 : 0; }
int overlay_loader_get_native_exec(void) { return s_native_exec; }
int overlay_loader_set_load_freeze(int on) { return g_cfg.load_freeze = on ? 1 : 0; }
int overlay_loader_load_frozen(void) { return g_cfg.load_freeze; }

int overlay_loader_native_block_add(uint32_t addr)
{
    const uint32_t phys = addr & k_phys;
    if (block_has(phys))
        return s_block_count;
    if (s_block_count >= k_block_cap)
        return -1;
    s_block[s_block_count++] = phys;
    return s_block_count;
}
void overlay_loader_native_block_clear(void)
{
    s_block_count = 0;
    s_block_hits = 0;
}
int overlay_loader_native_block_list(uint32_t* out, int capacity)
{
    for (int i = 0; i < s_block_count && i < capacity && out; i++)
        out[i] = s_block[i];
    return s_block_count;
}
uint64_t overlay_loader_native_block_hits(void) { return s_block_hits; }

void overlay_loader_clear_lazy_miss(void) { lazy_generation_bump(); }
int overlay_loader_is_candidate(uint32_t addr)
{
    const uint32_t p = addr & k_phys;
    return p < 0x800000u && (p & 3u) == 0 && ((g_exact_entry_bits[p >> 7] >> ((p >> 2) & 31u)) & 1u);
}

int overlay_loader_dispatch(CPUState* ctx, uint32_t addr)
{
    if (plain_segment(addr & 0xE0000000u)) {
        const int32_t c = find_valid(addr);
        if (c >= 0 && !g_cands[c].interp_only) {
            if (!s_native_exec || block_has(g_cands[c].phys)) {
                if (s_native_exec)
                    s_block_hits++;
                g_counters.would_run++;
            } else if (run_native(ctx, c)) {
                if ((addr & 0xE0000000u) != 0x80000000u)
                    g_counters.alias_native++;
                return 1;
            }
        }
    }
    g_counters.interp_dispatches++;
    if ((addr & 0xE0000000u) != 0x80000000u)
        g_counters.alias_interp++;
    return 0;
}

int overlay_loader_call_native(CPUState* ctx, uint32_t target)
{
    if (!plain_segment(target & 0xE0000000u) || !has_candidate(target))
        return 0;
    return overlay_loader_dispatch(ctx, target);
}
int overlay_fp_enabled(void) { return 0; }
void overlay_regs_snap(OverlayRegsSnap* out, const CPUState* ctx)
{
    for (int i = 0; i < 32; i++)
        out->gpr[i] = ctx->gpr[i];
    out->pc = ctx->pc;
}
void overlay_fp_log(uint32_t, const OverlayRegsSnap*, CPUState*, int) {}
uint32_t psx_overlay_resident_crc_at(uint32_t, uint32_t* valid)
{
    if (valid)
        *valid = 0;
    return 0;
}
void overlay_loader_active_write_check(uint32_t, uint32_t) {}

const char* overlay_loader_arch_abi(void) { return "linux-x64"; }
int autocompile_toolchain_available(void) { return 0; }
int autocompile_busy(void) { return 0; }
void overlay_loader_resync_validation_after_restore(void) {}
}
