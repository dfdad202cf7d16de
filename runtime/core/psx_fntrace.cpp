// Function-entry trace and game-start detection (see the header).
//
// fntrace_record runs on every dispatch, so its usual path is stores into
// the dispatch tail and a handful of tests of plain globals, each cold path
// behind one predictable branch: the stack-switch entry, the text
// translator (only while its gate is open), the parity trace,
// the bail hand-off, the start test (only until the game has started) and
// the function-entry record (only while something is armed; PSX_FNTRACE_ALL
// is read at the first dispatch, never again).
#include "runtime/core/psx_fntrace.h"

#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "enhance/text_xlate.h"
#include "mods/mod_runtime.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_traps.h"
#include "state/boot_state.h"

#define FNTRACE_UNLIKELY(x) __builtin_expect(!!(x), 0)

extern "C" {

// ---- the rings ------------------------------------------------------------------------
DispTailEntry g_disp_tail[PSX_DISP_TAIL_SIZE];
uint64_t g_disp_tail_seq = 0;
SpdomEntry g_spdom_ring[PSX_SPDOM_RING_SIZE];
uint64_t g_spdom_seq = 0;
static uint32_t s_spdom_prev_sp = 0;
FnTraceRecord g_fntrace_ring[PSX_FNTRACE_RING_SIZE];
uint64_t g_fntrace_seq = 0;
int32_t g_insn_log_frozen = 0;

// ---- what arms the function-entry ring ------------------------------------------------------
static uint32_t s_arm_targets[PSX_FNTRACE_ARM_MAX];
static uint32_t s_arm_count = 0;
static int32_t s_arm_record_all = 0;
static int32_t s_boot_all = -1;    // PSX_FNTRACE_ALL, -1 until read
static int32_t s_entry_gate = -1;  // anything armed at all; -1 until PSX_FNTRACE_ALL is read

// ---- the bail hand-off ------------------------------------------------------------------------
static uint64_t s_last_flat = 0;  // g_psx_bail_flattened at the last dispatch

// ---- game start ---------------------------------------------------------------------------------
static uint32_t s_game_entry_phys = 0;  // 0: detection off
static int32_t s_game_started = 0;

static constexpr uint32_t k_phys_mask = 0x1FFFFFFFu;
static constexpr uint32_t k_freeze_below = 0x40u;  // physical addresses that freeze the log
static constexpr uint32_t k_pcb_pointer = 0x108u;  // guest word: the process control block's address
static constexpr uint32_t k_ra = 31, k_sp = 29, k_a0 = 4, k_s3 = 19;

// ---- the arm list ------------------------------------------------------------------------------

static int32_t boot_all(void)
{
    if (s_boot_all < 0) {
        const char* v = std::getenv("PSX_FNTRACE_ALL");
        s_boot_all = v && v[0] && v[0] != '0';
    }
    return s_boot_all;
}

static bool listed(uint32_t pc)
{
    for (uint32_t i = 0; i < s_arm_count; i++)
        if (s_arm_targets[i] == pc)
            return true;
    return false;
}

static bool entry_traced(uint32_t addr) { return boot_all() || s_arm_record_all || listed(addr); }

// Whatever changes what is traced also changes which entries are plain, so
// direct entries judged before are judged again.
static void arm_changed(void)
{
    s_entry_gate = boot_all() || s_arm_record_all || s_arm_count != 0;
    g_text_guard_gen++;
}

void fntrace_arm(uint32_t pc)
{
    if (pc == 0xFFFFFFFFu) {
        s_arm_record_all = 1;
    } else if (pc == 0) {
        s_arm_count = 0;
        s_arm_record_all = 0;
    } else if (!listed(pc) && s_arm_count < PSX_FNTRACE_ARM_MAX) {
        s_arm_targets[s_arm_count++] = pc;
    }
    arm_changed();
}

void fntrace_arm_clear(void) { fntrace_arm(0); }
uint32_t fntrace_arm_count(void) { return s_arm_count; }
uint32_t fntrace_arm_get(uint32_t i) { return i < s_arm_count ? s_arm_targets[i] : 0; }
void fntrace_clear(void) { g_fntrace_seq = 0; }

static bool is_separator(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';'; }

// A token in C notation that fits 32 bits, or -1 (as 0xFFFFFFFF).
static bool token_number(const char* p, size_t n, uint32_t* out)
{
    char text[24];
    const bool negative = n > 0 && p[0] == '-';
    if (negative) {
        p++;
        n--;
    }
    if (n == 0 || n >= sizeof text || p[0] < '0' || p[0] > '9')
        return false;
    std::memcpy(text, p, n);
    text[n] = '\0';
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (*end != '\0' || v > 0xFFFFFFFFull || (negative && v != 1))
        return false;
    *out = negative ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    return true;
}

void fntrace_arm_from_env(const char* variable)
{
    const char* text = variable ? std::getenv(variable) : nullptr;
    if (!text)
        return;
    for (const char* p = text; *p;) {
        if (is_separator(*p)) {
            p++;
            continue;
        }
        const char* end = p;
        while (*end && !is_separator(*end))
            end++;
        const size_t n = static_cast<size_t>(end - p);
        uint32_t v = 0;
        if (n == 3 && (p[0] | 0x20) == 'a' && (p[1] | 0x20) == 'l' && (p[2] | 0x20) == 'l')
            fntrace_arm(0xFFFFFFFFu);
        else if (token_number(p, n, &v))
            fntrace_arm(v);
        p = end;
    }
}

// ---- game start ------------------------------------------------------------------------------------

// The start test's two ways: the executable's entry in any segment, or
// translated game text that may run, once its image is there to say so
// (the BIOS's own code in RAM never matches the image).
static bool starts_at(uint32_t addr)
{
    return (addr & k_phys_mask) == s_game_entry_phys ||
           (dirty_ram_text_image_registered() && psx_game_address_in_text(addr) && psx_game_text_native_ok(addr));
}

static void start_game(CPUState* ctx)
{
    s_game_started = 1;
    g_text_guard_gen++;  // entries that were not plain before the start may be now
    dirty_ram_clear_image_baseline();
    memory_clear_low_boot_scratch();
    cdrom_notify_game_started();
    boot_state_trigger_capture(ctx);
}

void fntrace_maybe_mark_game_started(CPUState* ctx, uint32_t addr)
{
    if (!s_game_started && s_game_entry_phys && starts_at(addr))
        start_game(ctx);
}

void fntrace_mark_game_started(CPUState* ctx)
{
    if (!s_game_started)
        start_game(ctx);
}

void fntrace_set_game_range(uint32_t entry, uint32_t)
{
    s_game_entry_phys = entry & k_phys_mask;
    s_game_started = 0;
    g_text_guard_gen++;
}

int fntrace_is_game_started(void) { return s_game_started; }

int fntrace_restore_game_started(int flag)
{
    s_game_started = flag != 0;
    g_text_guard_gen++;
    return s_game_started;
}

int fntrace_entry_is_plain(uint32_t addr)
{
    // The translator must see every entry while its gate is open.
    if ((addr & k_phys_mask) < k_freeze_below || g_text_xlate_gate || entry_traced(addr))
        return 0;
    return s_game_started || !s_game_entry_phys || !starts_at(addr);
}

// ---- the per-dispatch hook ------------------------------------------------------------------------------

static void note_stack_switch(CPUState* ctx, uint32_t addr, uint32_t sp, uint64_t cycle)
{
    const uint32_t prev = s_spdom_prev_sp;
    s_spdom_prev_sp = sp;
    if (prev == 0)
        return;
    const uint32_t pcb = psx_read_word(k_pcb_pointer);
    const uint32_t tcb = pcb ? psx_read_word(pcb) : 0;
    const uint64_t seq = g_spdom_seq;
    g_spdom_ring[seq % PSX_SPDOM_RING_SIZE] =
        SpdomEntry{seq, cycle, prev, sp, addr, ctx->gpr[k_ra], tcb, static_cast<uint32_t>(s_frame_count)};
    g_spdom_seq = seq + 1;
}

static void record_entry(CPUState* ctx, uint32_t addr)
{
    if (s_entry_gate < 0)
        arm_changed();
    if (!entry_traced(addr))
        return;
    const uint32_t* r = ctx->gpr;
    g_fntrace_ring[g_fntrace_seq % PSX_FNTRACE_RING_SIZE] =
        FnTraceRecord{static_cast<uint32_t>(s_frame_count), addr, r[k_ra], r[k_a0], r[k_a0 + 1], r[k_a0 + 2],
                      r[k_a0 + 3], r[k_s3], r[k_sp]};
    g_fntrace_seq++;
}

void fntrace_record(CPUState* ctx, uint32_t addr)
{
    mod_runtime_on_dispatch(addr);

    const uint64_t cycle = psx_get_cycle_count();
    const uint32_t ra = ctx->gpr[k_ra], sp = ctx->gpr[k_sp];
    g_disp_tail[g_disp_tail_seq % PSX_DISP_TAIL_SIZE] = DispTailEntry{cycle, addr, ra, sp};
    g_disp_tail_seq++;
    if (FNTRACE_UNLIKELY((sp ^ s_spdom_prev_sp) > 0xFFFFu))
        note_stack_switch(ctx, addr, sp, cycle);

    if (FNTRACE_UNLIKELY(g_text_xlate_gate))
        text_xlate_on_dispatch(ctx, addr);
    if (FNTRACE_UNLIKELY(g_parity_trace_armed))
        parity_trace_record(0, addr, ra, sp, addr, parity_rw_cb, ctx);
    if (FNTRACE_UNLIKELY(g_psx_bail_flattened != s_last_flat)) {
        s_last_flat = g_psx_bail_flattened;
        psx_bail_record(g_debug_current_func_addr, sp, addr, ra);
    }
    if (FNTRACE_UNLIKELY(!s_game_started && s_game_entry_phys))
        fntrace_maybe_mark_game_started(ctx, addr);

    const int32_t was_frozen = g_insn_log_frozen;
    if (FNTRACE_UNLIKELY((addr & k_phys_mask) < k_freeze_below))
        g_insn_log_frozen = 1;
    if (FNTRACE_UNLIKELY(s_entry_gate != 0) && !was_frozen)
        record_entry(ctx, addr);
}

// ---- time stamps and the word reader of the traces ----------------------------------------------------

uint32_t parity_host_frame(void) { return static_cast<uint32_t>(s_frame_count); }
uint64_t parity_host_cycle(void) { return psx_get_cycle_count(); }
uint32_t parity_rw_cb(CPUState* ctx, uint32_t addr) { return ctx->read_word(addr); }

}  // extern "C"
