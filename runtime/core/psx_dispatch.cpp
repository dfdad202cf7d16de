// Dispatch: the BIOS module's dispatcher, the two entries host code uses to
// run guest code, and the game module's table.
//
// The BIOS dispatcher owns the continuation chain: it enters the function for
// each target, reads the next address from pc and goes on until the chain
// ends, a dispatch call reaches its return point, or a bail unwinds to an
// enclosing dispatcher. Thread switches and exception returns leave it by
// long jumps; the loop or the exception frame they reach resets the depth.
#include "runtime/core/psx_dispatch.h"

#include <algorithm>
#include <vector>

#include "debug/debug_hooks.h"
#include "mods/mod_runtime.h"
#include "runtime/core/psx_bios_hle.h"
#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_kernel_bless.h"
#include "runtime/core/psx_segment_miss.h"
#include "runtime/core/psx_vsync_query.h"

extern "C" {

// ---- dispatcher state ------------------------------------------------------------
int32_t g_psx_dispatch_depth = 0;
int32_t g_psx_call_bail = 0;
uint64_t g_psx_bail_first = 0;
uint64_t g_psx_bail_resolved = 0;
uint64_t g_psx_bail_flattened = 0;
uint64_t g_dispatch_static_hits = 0;
uint32_t g_psx_cps_mode = 0;
uint32_t g_psx_last_block = 0;

// ---- the game module ----------------------------------------------------------------
static const PsxGameModule* s_game = nullptr;
// Per row: the text guard's generation at which its ranges were last found
// intact (0 = not since). A row accepted at the current generation needs
// no new comparison.
static std::vector<uint32_t> s_native_gen;
// Per row: the generation at which every condition of a direct entry that
// only the text guard's generation can change held, for the outer module
// below (0 = not since).
static std::vector<uint32_t> s_direct_gen;
static const PsxBiosModule* s_direct_module = nullptr;

// ---- the outermost BIOS dispatcher, for direct entries ---------------------------------
static const PsxBiosModule* s_outer_module = nullptr;
static uint32_t s_outer_ret = 0;
// Whether some row of the outer module has a key inside the game text
// (then the dispatcher would look there first); for the pair below.
static const PsxBiosModule* s_overlap_module = nullptr;
static const PsxGameModule* s_overlap_game = nullptr;
static bool s_overlap = true;

static constexpr uint32_t k_phys_mask = 0x1FFFFFFFu;
static constexpr uint32_t k_ram_window = 0x800000u;  // physical addresses that mirror main RAM
static constexpr uint32_t k_t0 = 8, k_sp = 29, k_ra = 31;

// ---- entries ---------------------------------------------------------------------------

// With no BIOS back end (a bare guest program) the chain runs through the
// second dispatcher - the game module's table, else the interpreter - so
// that an exception delivered to it reaches its handler and an RFE or the
// sentinel's dispatch can unwind from it. It is the outermost dispatcher: a
// bail ends here.
static int s_bare_chain = 0;  // a bare chain is running (direct entries may be made)

static void dispatch_bare_chain(CPUState* ctx, uint32_t a)
{
    const int outer = s_bare_chain;
    s_bare_chain = 1;
    psx_dispatch_direct_refresh();
    while (a != 0) {
        if (!dirty_ram_dispatch(ctx, a, 0))
            psx_unknown_dispatch(ctx, a, a & k_phys_mask);
        psx_rfe_escape_check(ctx);
        if (g_psx_call_bail) {
            g_psx_call_bail = 0;
            g_psx_bail_flattened++;
        }
        a = ctx->pc;
    }
    s_bare_chain = outer;
    psx_dispatch_direct_refresh();
}

void psx_dispatch(CPUState* ctx, uint32_t addr)
{
    const PsxBiosBackend* b = psx_bios_active;
    if (b && b->dispatch)
        b->dispatch(ctx, addr);
    else if (!b)
        dispatch_bare_chain(ctx, addr);
}

void psx_dispatch_call(CPUState* ctx, uint32_t addr, uint32_t return_addr)
{
    const PsxBiosBackend* b = psx_bios_active;
    if (b && b->dispatch_call)
        b->dispatch_call(ctx, addr, return_addr);
}

// ---- the A0/B0/C0 trampolines ----------------------------------------------------------

static int32_t sext16(uint32_t w) { return static_cast<int16_t>(w & 0xFFFFu); }

// Charges one emulated trampoline instruction as translated code would.
static void charge_insn(CPUState* ctx, uint32_t pc, uint32_t mask)
{
    psx_icache_fetch(ctx, pc);
    psx_cyc_step(ctx, mask);
}

// The BIOS's vector words are one of two jumps through t0; anything else (a
// patched vector) goes through the tables like any address.
static int vector_trampoline(CPUState* ctx, uint32_t a, uint32_t phys)
{
    const uint32_t w0 = ctx->read_word(phys), w1 = ctx->read_word(phys + 4);
    const uint32_t w2 = ctx->read_word(phys + 8), w3 = ctx->read_word(phys + 12);
    constexpr uint32_t jr_t0 = 0x01000008u;
    uint32_t target;
    if ((w0 & 0xFFFF0000u) == 0x3C080000u && (w1 & 0xFFFF0000u) == 0x25080000u && w2 == jr_t0 && w3 == 0) {
        // lui t0, hi / addiu t0, t0, lo / jr t0 / nop
        target = (w0 << 16) + static_cast<uint32_t>(sext16(w1));
        charge_insn(ctx, a, 0x100u);
        charge_insn(ctx, a + 4, 0x100u);
        charge_insn(ctx, a + 8, 0x101u);
        charge_insn(ctx, a + 12, 0x001u);
    } else if ((w0 & 0xFFFF0000u) == 0x24080000u && w1 == jr_t0 && w2 == 0 && w3 == 0) {
        // addiu t0, zero, imm / jr t0 / nop
        target = static_cast<uint32_t>(sext16(w0));
        charge_insn(ctx, a, 0x101u);
        charge_insn(ctx, a + 4, 0x101u);
        charge_insn(ctx, a + 8, 0x001u);
    } else {
        return 0;
    }
    ctx->gpr[k_t0] = target;
    ctx->pc = target;
    return 1;
}

// ---- keys and homes --------------------------------------------------------------------

static bool in_window(uint32_t x, uint32_t start, uint32_t size) { return x - start < size; }

static uint32_t bios_key(const PsxBiosModule* m, uint32_t phys)
{
    uint32_t k = phys & (phys < k_ram_window ? g_psx_ram_mask : k_phys_mask);
    if (in_window(k, m->kernel_rom, m->kernel_size))
        k = m->kernel_key + (k - m->kernel_rom);
    if (in_window(k, m->shell_ram, m->shell_size))
        k = m->shell_key + (k - m->shell_ram);
    return k;
}

// The segment in which the code of a key normally runs: the kernel in KUSEG,
// the shell in KSEG0 RAM, the rest of the ROM in KSEG1; 0 = none.
static uint32_t bios_home(const PsxBiosModule* m, uint32_t key)
{
    if (in_window(key, m->kernel_key, m->kernel_size))
        return key;
    if (in_window(key, m->shell_key, m->shell_size))
        return 0x80000000u | (m->shell_ram + (key - m->shell_key));
    if ((key & 0x1FF80000u) == 0x1FC00000u)
        return key | 0xA0000000u;
    return 0;
}

static const BiosDispatchRow* bios_find(const PsxBiosModule* m, uint32_t key)
{
    int64_t lo = 0, hi = static_cast<int64_t>(m->row_count) - 1;
    while (lo <= hi) {
        const int64_t mid = (lo + hi) / 2;
        const uint32_t k = m->rows[mid].key;
        if (k == key)
            return &m->rows[mid];
        if (k > key)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return nullptr;
}

static bool in_scratchpad_first_kib(uint32_t a) { return (a & 0xFFFFFC00u) == 0x1F800000u; }

// ---- the BIOS dispatcher -------------------------------------------------------------

// Runs one target: hooks, trampolines, game-text routing, then the table.
static void dispatch_target(const PsxBiosModule* m, CPUState* ctx, uint32_t a, uint32_t ret)
{
    fntrace_record(ctx, a);
    ctx->pc = 0;
    const uint32_t phys = a & k_phys_mask;

    if (g_psx_mod_guest_functions != 0 && psx_mod_dispatch_guest_function(ctx, a))
        return;
    if (g_psx_bios_hle_hook && g_psx_bios_hle_hook(ctx, phys)) {
        ctx->pc = ctx->gpr[k_ra];
        return;
    }
    if (((a & 0x1FFFFFEFu) == PSX_VECTOR_A0 || phys == PSX_VECTOR_C0) && vector_trampoline(ctx, a, phys))
        return;

    // The shell window overlaps the game's text: once the game has started,
    // or wherever its text may run natively, the second dispatcher owns it.
    const bool in_shell = in_window(phys, m->shell_ram, m->shell_size);
    const bool in_text = psx_game_address_in_text(a) != 0;
    const bool native = in_shell && in_text && dirty_ram_text_native_ok(phys);
    if (((in_shell && fntrace_is_game_started()) || native || (in_text && dirty_ram_is_dirty(phys))) &&
        dirty_ram_dispatch(ctx, a, ret))
        return;

    const uint32_t key = bios_key(m, phys);
    const BiosDispatchRow* row = bios_find(m, key);
    if (row && in_window(key, m->kernel_key, m->kernel_size) && !psx_kernel_bless_dispatchable(key))
        row = nullptr;
    if (!row) {
        if (!dirty_ram_dispatch(ctx, a, ret))
            psx_unknown_dispatch(ctx, a, key);
        return;
    }
    g_debug_current_func_addr = key;
    debug_server_trace_dispatch(key);
    const uint32_t home = bios_home(m, key);
    if (home != 0 && (home ^ a) >= 0x20000000u)
        psx_segment_miss_record_kind(a, home, ctx->gpr[k_ra], ctx->gpr[k_sp], static_cast<uint32_t>(s_frame_count), 1);
    g_psx_last_block = a;
    row->function(ctx);
    g_dispatch_static_hits++;
}

void psx_dispatch_impl(const PsxBiosModule* m, CPUState* ctx, uint32_t addr, uint32_t ret)
{
    const bool nested = g_psx_dispatch_depth != 0;
    if (!nested) {
        s_outer_module = m;
        s_outer_ret = ret;
        psx_dispatch_direct_refresh();
    }
    g_psx_dispatch_depth++;
    const uint32_t sp_in = ctx->gpr[k_sp];

    // Every path out takes back exactly the 1 added above.
    for (uint32_t a = addr;;) {
        dispatch_target(m, ctx, a, ret);
        psx_rfe_escape_check(ctx);

        const uint32_t next = ctx->pc;
        const uint32_t sp = ctx->gpr[k_sp], ra = ctx->gpr[k_ra];
        if (g_psx_call_bail) {
            if (ret != 0 && next == ret && sp == sp_in) {
                g_psx_call_bail = 0;
                g_psx_bail_resolved++;
                break;
            }
            if (nested) {
                g_psx_dispatch_depth--;
                return;
            }
            g_psx_call_bail = 0;
            g_psx_bail_flattened++;
            a = next;
            continue;
        }
        if (next == 0 && ret == 0) {
            g_psx_dispatch_depth--;
            if (!nested)
                psx_check_interrupts(ctx);
            return;
        }
        if (next == 0) {
            if (ra == ret && sp == sp_in)
                break;
            // The callee returned somewhere else than the caller waits for.
            g_psx_bail_first++;
            g_psx_call_bail = 1;
            ctx->pc = ra;
            if (nested) {
                g_psx_dispatch_depth--;
                return;
            }
            g_psx_call_bail = 0;
            g_psx_bail_flattened++;
            a = ra;
            continue;
        }
        if (next != ret) {
            a = next;
            continue;
        }
        // Back at the return address: done when on the caller's stack, or
        // when the callee only moved between RAM and the scratchpad stack.
        if (sp == sp_in || (ra == ret && in_scratchpad_first_kib(sp) != in_scratchpad_first_kib(sp_in)))
            break;
        a = ret;
    }

    ctx->pc = 0;
    g_psx_dispatch_depth--;
    if (!nested) {
        psx_check_interrupts_at(ctx, ret);
        if (ctx->pc == ret)
            ctx->pc = 0;
    }
}

// ---- the game module's table ------------------------------------------------------------

void psx_game_module_register(const PsxGameModule* module)
{
    s_game = module;
    // Call sites keep the generation at which they were judged against the
    // module's rows.
    g_text_guard_gen++;
    s_native_gen.assign(module ? module->row_count : 0, 0u);
    s_direct_gen.assign(module ? module->row_count : 0, 0u);
}
const PsxGameModule* psx_game_module(void) { return s_game; }

static inline const GameDispatchRow* game_lookup(uint32_t a)
{
    const PsxGameModule* m = s_game;
    if (!m || (a & 3u))
        return nullptr;
    const uint32_t d = (a & k_phys_mask) - (m->index_base & k_phys_mask);
    if (d / 4 >= m->index_count)
        return nullptr;
    const uint16_t v = m->index[d / 4];
    if (v == 0 || v > m->row_count)
        return nullptr;
    const GameDispatchRow* row = &m->rows[v - 1];
    // All 32 bits must match: KUSEG and KSEG1 aliases of game text are no rows.
    return row->address == a ? row : nullptr;
}

const GameDispatchRow* psx_game_lookup(uint32_t a) { return game_lookup(a); }

int psx_game_is_function_entry(uint32_t addr) { return psx_game_lookup(addr) != nullptr; }

int psx_game_address_in_text(uint32_t addr)
{
    const PsxGameModule* m = s_game;
    if (!m || m->text_size == 0)
        return 0;
    const uint32_t lo = m->text_start & k_phys_mask;
    const uint64_t hi = static_cast<uint64_t>(lo) + m->text_size;
    const uint32_t r = (addr & k_phys_mask) & ~0x1FFu;
    return r >= (lo & ~0x1FFu) && r < hi ? 1 : 0;
}

// The row of a native test: exact, with code ranges the module knows.
static const GameDispatchRow* native_row(uint32_t addr)
{
    const GameDispatchRow* row = psx_game_lookup(addr);
    if (!row || row->range_count == 0 || row->first_range >= s_game->range_count ||
        row->range_count > s_game->range_count - row->first_range)
        return nullptr;
    return row;
}

static const uint32_t* row_ranges(const GameDispatchRow* row)
{
    static_assert(sizeof(GameCodeRange) == 2 * sizeof(uint32_t), "ranges are {address, length} pairs");
    return &s_game->ranges[row->first_range].start;
}

int psx_game_text_native_ok(uint32_t addr)
{
    const GameDispatchRow* row = native_row(addr);
    if (!row)
        return 0;
    const size_t k = static_cast<size_t>(row - s_game->rows);
    const uint32_t gen = g_text_guard_gen;
    if (k < s_native_gen.size() && s_native_gen[k] == gen)
        return 1;
    if (!dirty_ram_text_native_ok_ranges_from(row_ranges(row), row->range_count))
        return 0;
    // A comparison may have learned pages (and moved the generation); the
    // answer holds for the state it saw.
    if (k < s_native_gen.size())
        s_native_gen[k] = g_text_guard_gen;
    return 1;
}

int psx_game_text_native_ok_full(uint32_t addr)
{
    const GameDispatchRow* row = native_row(addr);
    return row && dirty_ram_text_native_ok_ranges(row_ranges(row), row->range_count) ? 1 : 0;
}

int psx_dispatch_game_compiled(CPUState* ctx, uint32_t addr)
{
    const GameDispatchRow* row = native_row(addr);
    if (!row || !psx_game_text_native_ok(addr))
        return 0;
    psx_check_interrupts_dispatch_entry(ctx, addr);
    g_psx_last_block = addr;
    // A resume row makes the function jump to its resume point.
    ctx->pc = row->resume;
    if (!psx_vsync_query_hle_try(ctx, addr))
        row->function(ctx);
    return 1;
}

// ---- direct entries between translated functions -------------------------------------
//
// A call, return or computed jump of game code goes through the dispatcher,
// which runs a chain of hooks, routes and checks before it enters the
// target's function. When every one of them would let it through untouched
// - the outermost chain, no trace, hook, trampoline, table row, span or
// changed text in the way - the translated function makes the entry itself,
// doing exactly what the dispatcher would still do (the interrupt check at
// entry, the resume address, the flush of an outermost exit), and continues
// inline when the callee comes back to its return address. Anything else
// leaves the way it always did. The host stack grows with the guest's call
// depth, so past a bound the dispatcher takes over.

static constexpr int32_t k_direct_depth = PSX_DIRECT_DEPTH;

static bool outer_rows_overlap_text(const PsxBiosModule* m)
{
    if (m == s_overlap_module && s_game == s_overlap_game)
        return s_overlap;
    s_overlap_module = m;
    s_overlap_game = s_game;
    s_overlap = true;
    if (!s_game || s_game->text_size == 0)
        return s_overlap;
    const uint32_t lo = (s_game->text_start & k_phys_mask) & ~0x1FFu;
    const uint64_t hi = static_cast<uint64_t>(s_game->text_start & k_phys_mask) + s_game->text_size;
    // Outside the shell window (tested per target) a game text key is its
    // RAM offset.
    if (hi > k_ram_window)
        return s_overlap;
    uint32_t a = 0, b = m->row_count;
    while (a < b) {
        const uint32_t mid = (a + b) / 2;
        if (m->rows[mid].key < lo)
            a = mid + 1;
        else
            b = mid;
    }
    s_overlap = a < m->row_count && m->rows[a].key < hi;
    return s_overlap;
}


// The conditions that can change only when the text guard's generation
// does (or with the outer module).
static bool direct_static_ok(const PsxBiosModule* m, uint32_t a)
{
    if (m) {
        const uint32_t phys = a & k_phys_mask;
        if ((a & 0x1FFFFFEFu) == PSX_VECTOR_A0 || phys == PSX_VECTOR_C0 || in_window(phys, m->shell_ram, m->shell_size))
            return false;
        if (!dirty_ram_is_dirty(phys) && outer_rows_overlap_text(m) && bios_find(m, bios_key(m, phys)))
            return false;
    }
    return !psx_vsync_query_hle_claims(a) && dirty_ram_direct_row(a) != nullptr;
}

// The dispatch depth at which the dispatcher would do nothing but enter a
// game row, as far as its own state and configuration decide: 1 in the
// outermost BIOS dispatcher's plain chain, 0 in a bare chain, -1 never.
// Every input is set outside guest code or by the dispatcher itself, which
// refreshes it; a depth that moved since (a nested dispatch, an exception
// frame, a long jump) no longer matches.
int32_t g_psx_direct_depth = -1;

void psx_dispatch_direct_refresh(void)
{
    int32_t d = -1;
    const PsxBiosBackend* b = psx_bios_active;
    const PsxBiosModule* m = nullptr;
    if (!g_psx_fast_form) {
        d = -1;
    } else if (b) {
        m = s_outer_module;
        if (s_outer_ret == 0 && m && b->dispatch && g_psx_mod_guest_functions == 0 && !g_psx_bios_hle_hook)
            d = 1;
    } else if (s_bare_chain) {
        d = 0;
    }
    if (d >= 0 && m != s_direct_module) {
        std::fill(s_direct_gen.begin(), s_direct_gen.end(), 0u);
        s_direct_module = m;
        g_text_guard_gen++;   // and every call site's judgement
    }
    g_psx_direct_depth = d;
}

// The row the dispatcher would enter for a, with nothing else happening
// on the way, or null. v: the row's number in the module as its index holds
// it, when the caller knows it (0 = not known); a number the registered
// module does not give to a is only not used.
[[gnu::always_inline]] static inline const GameDispatchRow* direct_row(uint32_t a, uint32_t v = 0)
{
    if (g_psx_direct_depth != g_psx_dispatch_depth || g_psx_cyc_bb_defer >= k_direct_depth || !g_psx_fast_form)
        return nullptr;
    const PsxGameModule* m = s_game;
    const GameDispatchRow* row =
        m && v - 1u < m->row_count && m->rows[v - 1u].address == a ? &m->rows[v - 1u] : game_lookup(a);
    if (!row)
        return nullptr;
    const size_t k = static_cast<size_t>(row - s_game->rows);
    if (k >= s_direct_gen.size())
        return nullptr;
    if (s_direct_gen[k] == g_text_guard_gen)
        return row;
    if (!direct_static_ok(s_direct_module, a))
        return nullptr;
    s_direct_gen[k] = g_text_guard_gen;
    return row;
}

// Comes back from the dispatcher's point of view to `at` in self: 1 when
// the dispatcher would resume self there (pc holds the resume address).
// The vsync shortcut claims no direct row, so it is not asked here.
static int resume_self(CPUState* ctx, uint32_t at, PsxTranslatedFn self, uint32_t v = 0)
{
    if (g_psx_call_bail || ctx->pc != at)
        return 0;
    const GameDispatchRow* row = direct_row(at, v);
    if (!row || row->function != self)
        return 0;
    psx_tc_enter(ctx, at, row->resume);
    return 1;
}

int psx_game_call(CPUState* ctx, uint32_t target, uint32_t link, PsxTranslatedFn self)
{
    return psx_game_call_at(ctx, target, link, self, 0);
}

int psx_game_call_return(CPUState* ctx, uint32_t target, uint32_t link, PsxTranslatedFn self, uint32_t link_row)
{
    if (ctx->pc == 0)
        dirty_ram_note_pc_zero(ctx, target);
    if (g_rfe_escape_pending)
        psx_rfe_escape_check(ctx);
    return resume_self(ctx, link, self, link_row);
}

int psx_game_call_at(CPUState* ctx, uint32_t target, uint32_t link, PsxTranslatedFn self, uint32_t rows)
{
    // The caller has left from the dispatcher's point of view: an outermost
    // exit commits the batch (a call that leaves commits it as it exits),
    // and the dispatcher judges the target after that.
    psx_cyc_batch_flush();
    const GameDispatchRow* row = direct_row(target, rows & 0xFFFFu);
    if (!row) {
        ctx->pc = target;
        return 0;
    }
    psx_tc_enter(ctx, target, row->resume);
    row->function(ctx);
    psx_cyc_batch_flush();
    return psx_game_call_return(ctx, target, link, self, rows >> 16);
}

}  // extern "C"

// A site's rows judged together: the generation they all held at, or 0
// (the site takes the dispatcher's way). A judging that moved the
// generation (pages learned) is made again.
template <class Each>
static uint32_t judge_rows(Each each)
{
    for (int tries = 0; tries < 2; tries++) {
        const uint32_t gen = g_text_guard_gen;
        if (!each())
            return 0;
        if (g_text_guard_gen == gen)
            return gen;
    }
    return 0;
}

extern "C" {

static bool direct_as(uint32_t a, uint32_t v, PsxTranslatedFn fn, uint32_t resume)
{
    const GameDispatchRow* row = direct_row(a, v);
    return row && row->function == fn && row->resume == resume;
}

int psx_game_call_judge(uint32_t* site, uint32_t target, uint32_t link, PsxTranslatedFn fn, uint32_t resume,
                        PsxTranslatedFn self, uint32_t rows)
{
    const uint32_t gen = judge_rows([&] {
        return direct_as(target, rows & 0xFFFFu, fn, resume) && direct_as(link, rows >> 16, self, link);
    });
    *site = gen;
    return gen != 0;
}

int psx_game_call_judge_to(PsxCallSite* site, uint32_t target, uint32_t link, PsxTranslatedFn self,
                           uint32_t link_row)
{
    const GameDispatchRow* row = nullptr;
    const uint32_t gen = judge_rows([&] {
        row = direct_row(target);
        return row && direct_as(link, link_row, self, link);
    });
    site->gen = gen;
    if (gen != 0) {
        site->target = target;
        site->resume = row->resume;
        site->fn = row->function;
    }
    return gen != 0;
}

int psx_game_tail_judge(uint32_t* site, uint32_t target, PsxTranslatedFn fn, uint32_t resume, uint32_t row)
{
    const uint32_t gen = judge_rows([&] { return direct_as(target, row, fn, resume); });
    *site = gen;
    return gen != 0;
}

int psx_game_jump_judge(uint32_t* site, const uint32_t* targets, uint32_t n, PsxTranslatedFn self)
{
    const uint32_t gen = judge_rows([&] {
        for (uint32_t k = 0; k < n; k++)
            if (!direct_as(targets[k], 0, self, targets[k]))
                return false;
        return true;
    });
    *site = gen;
    return gen != 0;
}

int psx_game_jump(CPUState* ctx, uint32_t target, PsxTranslatedFn self)
{
    ctx->pc = target;
    if (!g_psx_fast_form)
        return 0;
    psx_cyc_batch_flush();
    if (g_rfe_escape_pending)
        psx_rfe_escape_check(ctx);
    return resume_self(ctx, target, self);
}

}  // extern "C"
