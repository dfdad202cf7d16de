// CPU traps, the unknown-address stop and the crash line.
//
// A target nothing can run is either a trampoline the translator could not
// follow (a jump through a register, an A0/B0/C0 call stub, a jump table),
// which is emulated here, or a discovery gap of the translation, which stops
// the process at once by default so that it is fixed rather than survived.
#include "runtime/core/psx_traps.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "debug/debug_hooks.h"
#include "frontend/fatal_halt.h"
#include "platform/text_append.h"
#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_scheduler.h"

extern "C" {

// ---- call-bail ledger ----------------------------------------------------------------------
static BailLedgerSlot s_bail_ledger[PSX_BAIL_LEDGER_SLOTS];
static uint32_t s_bail_unique = 0;
static bool s_bail_first_latched = false;
uint32_t g_bail_first_site_ra = 0, g_bail_first_wild_pc = 0, g_bail_first_site_sp = 0, g_bail_first_guest_sp = 0;
uint32_t g_bail_first_frame = 0, g_bail_first_in_exc = 0;

// ---- ra tripwire ----------------------------------------------------------------------------
uint32_t g_ra_tw_latched = 0, g_ra_tw_site = 0, g_ra_tw_pc = 0, g_ra_tw_prev_ra = 0, g_ra_tw_frame = 0,
         g_ra_tw_in_exc = 0, g_ra_tw_sp = 0;

// ---- unknown-dispatch switch: -1 unread, 0 survive and log, 1 fail fast -------------------------
static int s_fail_fast_unknown = -1;

}  // extern "C"

namespace {

constexpr uint32_t k_a0 = 4, k_a1 = 5, k_a2 = 6, k_a3 = 7, k_v0 = 2, k_s0 = 16, k_s1 = 17, k_s2 = 18, k_t9 = 25,
                   k_sp = 29, k_ra = 31;
constexpr uint32_t k_exception_vector = 0x80000080u;
constexpr uint32_t k_boot_exception_vector = 0xBFC00180u;
constexpr uint32_t k_sr_bev = 0x400000u;
// A kernel key whose dispatch only means "nothing left to run".
constexpr uint32_t k_quiet_end_key = 0xE10u;
// The title's callback table and mask word, printed with every address error.
constexpr uint32_t k_callback_table = 0x800DFEE0u;
constexpr uint32_t k_callback_mask = 0x800DFF0Cu;

[[noreturn]] void crash_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void crash_fmt(const char* fmt, ...)
{
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    trap_crash(line);
}

// Appends to a fixed report buffer; stops quietly near its end.
using Report = KestravinV4::TextAppend;

bool fail_fast_unknown()
{
    if (s_fail_fast_unknown < 0) {
        const char* v = std::getenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
        s_fail_fast_unknown = !(v && v[0] == '0');
    }
    return s_fail_fast_unknown != 0;
}

uint32_t sext16(uint32_t w) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w & 0xFFFFu))); }
uint32_t op_of(uint32_t w) { return w >> 26; }
uint32_t rs_of(uint32_t w) { return (w >> 21) & 31u; }
uint32_t rt_of(uint32_t w) { return (w >> 16) & 31u; }
uint32_t rd_of(uint32_t w) { return (w >> 11) & 31u; }
uint32_t sa_of(uint32_t w) { return (w >> 6) & 31u; }
uint32_t funct_of(uint32_t w) { return w & 63u; }
bool is_jr(uint32_t w) { return op_of(w) == 0 && funct_of(w) == 8; }
bool is_jr_of(uint32_t w, uint32_t r) { return is_jr(w) && rs_of(w) == r; }

// The jumps guest trampolines are made of. Sets pc and returns true when the
// words at a are one of them.
bool emulate_trampoline(CPUState* ctx, uint32_t a)
{
    const uint32_t w0 = ctx->read_word(a), w1 = ctx->read_word(a + 4), w2 = ctx->read_word(a + 8);
    if (is_jr(w0)) {
        ctx->pc = ctx->gpr[rs_of(w0)];
        return true;
    }
    if (op_of(w0) == 9 && rs_of(w0) == 0 && is_jr_of(w1, rt_of(w0))) {
        // The A0/B0/C0 call stub: addiu t2, zero, vector / jr t2 / addiu t1, zero, function.
        ctx->pc = sext16(w0);
        if ((w2 & 0xFFE00000u) == 0x24000000u && rt_of(w2) != 0)
            ctx->gpr[rt_of(w2)] = sext16(w2);
        return true;
    }
    if (op_of(w0) == 2) {
        ctx->pc = (a & 0xF0000000u) | ((w0 & 0x3FFFFFFu) << 2);
        return true;
    }
    if (op_of(w0) != 15)
        return false;
    const uint32_t r = rt_of(w0), hi = (w0 & 0xFFFFu) << 16;
    const bool same = rs_of(w1) == r && rt_of(w1) == r;
    uint32_t value;
    if (op_of(w1) == 13 && same)
        value = hi | (w1 & 0xFFFFu);
    else if (op_of(w1) == 9 && same)
        value = hi + sext16(w1);
    else
        return false;
    if (is_jr_of(w2, r)) {
        ctx->pc = value;
        return true;
    }
    // Jump table: sll d, i, 2 / addu r, r, d / lw r, off(r) / [nop] / jr r.
    if ((w2 & 0xFFE0003Fu) != 0 || sa_of(w2) != 2)
        return false;
    const uint32_t d = rd_of(w2), i = rt_of(w2);
    const uint32_t w3 = ctx->read_word(a + 12), w4 = ctx->read_word(a + 16), w5 = ctx->read_word(a + 20);
    const bool add = op_of(w3) == 0 && (funct_of(w3) == 0x21 || funct_of(w3) == 0x20) && rd_of(w3) == r &&
                     rs_of(w3) == r && rt_of(w3) == d;
    const bool lw = op_of(w4) == 0x23 && rs_of(w4) == r && rt_of(w4) == r;
    if (!add || !lw)
        return false;
    if (!is_jr_of(w5, r) && !(w5 == 0 && is_jr_of(ctx->read_word(a + 24), r)))
        return false;
    ctx->pc = ctx->read_word(value + 4 * ctx->gpr[i] + sext16(w4));
    return true;
}

void ram_scan(Report& rep, uint32_t value)
{
    rep.add("\n  RAM scan for 0x%08X:\n", value);
    const uint32_t size = g_psx_ram_mask + 1;
    int found = 0;
    for (uint32_t off = 0; off + 4 <= size && found < 16; off += 4) {
        uint32_t w;
        __builtin_memcpy(&w, g_psx_ram + off, 4);
        if (w == value) {
            rep.add("    RAM[0x%08X] = 0x%08X\n", 0x80000000u | off, w);
            found++;
        }
    }
    if (found == 0)
        rep.add("    (not found in live PSX RAM)\n");
}

[[noreturn]] void misaligned_target(CPUState* ctx, uint32_t a)
{
    static char text[16384];
    Report rep{text, sizeof text};
    rep.add("DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
            "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n  $v0:          0x%08X\n"
            "  $a0:          0x%08X\n  $a1:          0x%08X\n  $a2:          0x%08X\n  $a3:          0x%08X\n"
            "  COP0_EPC:     0x%08X\n  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
            a, a & ~3u, a & 0x1FFFFFFFu, ctx->pc, ctx->gpr[k_ra], ctx->gpr[k_t9], ctx->gpr[k_v0], ctx->gpr[k_a0],
            ctx->gpr[k_a1], ctx->gpr[k_a2], ctx->gpr[k_a3], ctx->cop0[PSX_COP0_EPC], ctx->cop0[PSX_COP0_SR],
            ctx->cop0[PSX_COP0_CAUSE]);
    const uint64_t seq = crash_trace_dispatch_seq_get();
    const int n = seq < 32 ? static_cast<int>(seq) : 32;
    rep.add("\n  dispatch_tail (last %d of %llu):\n", n, static_cast<unsigned long long>(seq));
    for (int i = 0; i < n; i++)
        rep.add("    [%3d] 0x%08X\n", i, crash_trace_dispatch_ring_get(static_cast<uint16_t>(seq - n + i)));
    ram_scan(rep, a);
    ram_scan(rep, a & ~3u);
    std::fputs(text, stderr);
    trap_crash(text);
}

}  // namespace

extern "C" {

// ---- the crash line -------------------------------------------------------------------------

void trap_crash(const char* text)
{
    psx_crash_trace_crash_line(text);
    psx_fatal_halt(text);
}

// ---- traps called by translated code --------------------------------------------------------

int psx_syscall(CPUState* ctx, uint32_t)
{
    const uint32_t code = ctx->gpr[k_a0];
    uint32_t& sr = ctx->cop0[PSX_COP0_SR];
    switch (code) {
    case 1:  // enter critical section
        ctx->gpr[k_v0] = sr & 1u;
        sr &= ~1u;
        g_pc0_reason = 3;
        ctx->pc = 0;
        return 0;
    case 2:  // exit critical section
        sr |= 0x401u;
        g_pc0_reason = 3;
        ctx->pc = 0;
        return 0;
    case 3:  // ChangeThread
        return psx_sched_change_thread(ctx, ctx->gpr[k_a1]);
    default:
        break;
    }
    if (ctx->read_word(k_exception_vector) == 0)
        crash_fmt("SYSCALL %u with no handler @ PC=0x%08X", code, ctx->pc);
    ctx->cop0[PSX_COP0_EPC] = ctx->pc;
    ctx->cop0[PSX_COP0_CAUSE] = (ctx->cop0[PSX_COP0_CAUSE] & ~0x7Cu) | 0x20u;
    const bool bev = (sr & k_sr_bev) != 0;
    sr = (sr & ~0x3Fu) + ((sr & 0xFu) << 2);
    const uint32_t vector = bev ? k_boot_exception_vector : k_exception_vector;
    // The handler returns past the SYSCALL, where the caller's block goes
    // on: its dispatch ends there, so that no dispatcher outlives the call
    // and the code after the SYSCALL runs once, in the caller.
    const PsxBiosBackend* b = psx_bios_active;
    if (b && b->dispatch_call) {
        psx_dispatch_call(ctx, vector, ctx->pc + 4);
        if (g_psx_call_bail)
            return 1;  // it went elsewhere: the dispatcher takes pc
        ctx->pc = 0;
        return 0;
    }
    psx_dispatch(ctx, vector);
    return 1;
}

void psx_break(CPUState*, uint32_t code, uint32_t pc) { crash_fmt("BREAK @ PC=0x%08X, code=0x%05X", pc, code); }

void psx_arith_overflow(CPUState* ctx) { crash_fmt("OVERFLOW @ PC=0x%08X", ctx->pc); }

void psx_unaligned_access(CPUState* ctx, uint32_t bad_addr, uint32_t pc)
{
    char text[1024];
    Report rep{text, sizeof text};
    rep.add("ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n"
            "  Callback table at 0x800DFEE0:",
            bad_addr, pc, ctx->gpr[k_ra], ctx->gpr[k_v0], ctx->gpr[k_a0], ctx->gpr[k_t9], 1);
    for (int i = 0; i < 11; i++)
        rep.add(" [%d]=0x%08X", i, ctx->read_word(k_callback_table + 4u * static_cast<uint32_t>(i)));
    rep.add("\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X", ctx->read_word(k_callback_mask), ctx->gpr[k_s0],
            ctx->gpr[k_s1], ctx->gpr[k_s2]);
    trap_crash(text);
}

void psx_unknown_dispatch(CPUState* ctx, uint32_t a, uint32_t key)
{
    if (a == PSX_EXC_RETURN_SENTINEL) {
        // The resume address of an exception that found no safe one.
        if (psx_get_in_exception()) {
            ctx->pc = 0;
            psx_exception_longjmp();
            return;
        }
        g_sentinel_reach_traps++;
        if (g_async_rfe_resume_pc != 0) {
            g_async_rfe_fire_count++;
            ctx->pc = g_async_rfe_resume_pc;
            return;
        }
    } else if (a == 0) {
        g_pc0_reason = 4;
        ctx->pc = 0;
        return;
    }
    if (key == k_quiet_end_key) {
        ctx->pc = 0;
        return;
    }
    if (a & 3u)
        misaligned_target(ctx, a);
    if (emulate_trampoline(ctx, a))
        return;

    const uint32_t ra = ctx->gpr[k_ra], a0 = ctx->gpr[k_a0], a1 = ctx->gpr[k_a1];
    psx_unknown_dispatch_record(a, key, ra, a0, a1);
    if (!fail_fast_unknown()) {
        g_pc0_reason = 4;
        ctx->pc = 0;
        return;
    }
    psx_crash_trace_dump("fail_fast_unknown_dispatch", nullptr);
    // The whole text, remedy included: a 256-byte bound would cut its last line.
    char line[384];
    std::snprintf(line, sizeof line,
                  "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X \xE2\x80\x94 see "
                  "psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM, seed it \xE2\x80\x94 "
                  "recompiler/seeds/ \xE2\x80\x94 and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log "
                  "instead)\n",
                  a, key, ra, a0, a1);
    trap_crash(line);
}

// ---- call-bail ledger -----------------------------------------------------------------------

void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp)
{
    const uint32_t frame = static_cast<uint32_t>(s_frame_count);
    if (!s_bail_first_latched) {
        s_bail_first_latched = true;
        g_bail_first_site_ra = site_ra;
        g_bail_first_wild_pc = wild_pc;
        g_bail_first_site_sp = site_sp;
        g_bail_first_guest_sp = guest_sp;
        g_bail_first_frame = frame;
        g_bail_first_in_exc = static_cast<uint32_t>(psx_get_in_exception());
    }
    const uint32_t hash = (site_ra * 433u) ^ (wild_pc * 567u);
    for (uint32_t k = 0; k < PSX_BAIL_LEDGER_PROBES; k++) {
        BailLedgerSlot& s = s_bail_ledger[(hash + k) & (PSX_BAIL_LEDGER_SLOTS - 1)];
        if (!s.used) {
            s = BailLedgerSlot{site_ra, wild_pc, site_sp, guest_sp, 1, frame, 1};
            s_bail_unique++;
            return;
        }
        if (s.site_ra == site_ra && s.wild_pc == wild_pc) {
            s.count++;
            return;
        }
    }
    // The probe window is full of other sites: the home slot absorbs it.
    s_bail_ledger[hash & (PSX_BAIL_LEDGER_SLOTS - 1)].count++;
}

void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* count, uint32_t* unique)
{
    const BailLedgerSlot* top = nullptr;
    for (const BailLedgerSlot& s : s_bail_ledger)
        if (s.used && (!top || s.count > top->count))
            top = &s;
    const BailLedgerSlot none{};
    if (!top)
        top = &none;
    if (site_ra)
        *site_ra = top->site_ra;
    if (wild_pc)
        *wild_pc = top->wild_pc;
    if (site_sp)
        *site_sp = top->site_sp;
    if (guest_sp)
        *guest_sp = top->guest_sp;
    if (count)
        *count = top->count;
    if (unique)
        *unique = s_bail_unique;
}

// ---- ra tripwire ----------------------------------------------------------------------------

void psx_ra_tripwire(CPUState* ctx, uint32_t prev_ra, uint32_t pc, uint32_t site)
{
    if (g_ra_tw_latched || prev_ra == 1 || ctx->gpr[k_ra] != 1)
        return;
    g_ra_tw_latched = 1;
    g_ra_tw_site = site;
    g_ra_tw_pc = pc;
    g_ra_tw_prev_ra = prev_ra;
    g_ra_tw_frame = static_cast<uint32_t>(s_frame_count);
    g_ra_tw_in_exc = static_cast<uint32_t>(psx_get_in_exception());
    g_ra_tw_sp = ctx->gpr[k_sp];
}

uint32_t traps_parity_rw(CPUState* ctx, uint32_t addr) { return ctx->read_word(addr); }

// ---- debug-interpreter interface (inactive) ---------------------------------------------------

void interp_init(void) {}
void interp_break_clear_all(void) {}
void interp_trace_enable(void) {}
int interp_step(void) { return 0; }
int interp_run(void) { return 0; }
int interp_hit_breakpoint(void) { return 0; }
int interp_break_remove(void) { return 0; }
int interp_trace_count(void) { return 0; }
int interp_trace_get(void) { return 0; }
int interp_break_add(void) { return -1; }

}  // extern "C"
