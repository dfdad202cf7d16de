// Lockstep load/store verification: the access trace, its recording and
// replay, the overlay loader's shadow, and the function- and block-level
// checks with their divergence records.
#include "runtime/core/psx_lockstep.h"

#include <cstring>

#include "debug/debug_hooks.h"
#include "runtime/core/diag_json.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_interp.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_translated.h"

extern "C" {
// Both levels cut this count to 32 bits before comparing it with their frame windows.
extern uint64_t s_frame_count;

// A nesting depth, not a flag: ls_suppress_begin adds one, ls_suppress_end takes one off, and an
// escape sets it straight back to 0.
int32_t g_ls_suppress_record = 0;
// While nonzero, ls_at_leader opens no new block recording; one already open is still closed and
// checked.
int32_t g_ls_dirty_observe = 0;
// Derived by refresh_armed from the function-level window and divergence record, so a change to
// either must be followed by a call to it.
int32_t g_ls_func_armed = 0;
}

namespace {

constexpr uint32_t k_phys = 0x1FFFFFFFu;
constexpr uint32_t k_low_text = 0x10000u;

// ---- the trace ----------------------------------------------------------------------
LsTraceEntry s_ls_trace[LS_TRACE_CAP];
// Entries 0 to s_ls_trace_n - 1 are recorded; s_ls_trace_idx is the next one the replay must
// match. All levels share this one trace, so only one of them may record or replay at a time.
int32_t s_ls_trace_n = 0, s_ls_trace_idx = 0;
// s_ls_replay_done means the replay asked for an access after the last recorded one, not that it
// finished well. Overflow and unreplayable describe the recording, and so outlive a rewind.
uint8_t s_ls_overflow = 0, s_ls_unreplayable = 0, s_ls_mismatch = 0, s_ls_replay_done = 0;
// Details of the first mismatch only: the replay's side goes in s_ls_m_exp, the recorded side in
// s_ls_m_act.
uint32_t s_ls_m_kind = 0, s_ls_m_pc = 0, s_ls_m_addr = 0, s_ls_m_exp = 0, s_ls_m_act = 0;
uint32_t s_ls_cur_pc = 0;

// ---- the shadow ------------------------------------------------------------------------
int32_t s_ls_shadow_owner = 0;   // 0 free, 1 recording, 2 replaying
// Cleared when a shadow recording begins, and set only while one is running.
int32_t s_ls_shadow_saw_exception = 0;

// ---- function level ----------------------------------------------------------------------
uint32_t s_lsf_frame_lo = 0, s_lsf_frame_hi = 0;
// Active spans ls_func_enter to ls_func_exit. Recording starts later, at the first leader reached
// in between, so a function can be active with nothing recorded.
int32_t s_lsf_record_only = 0, s_lsf_active = 0, s_lsf_recording = 0, s_lsf_saw_irq = 0;
// The dispatch entry is the address ls_func_exit must name again. s_lsf_entry starts out equal to
// it but is replaced by the first leader's address, which is where the replay begins.
uint32_t s_lsf_dispatch_entry = 0, s_lsf_entry = 0, s_lsf_frame = 0;
// Registers as they stood at that first leader. The replay works on a copy, so the live context is
// never its target.
CPUState s_lsf_R0;
LsFuncDivergence s_lsf_div;
LsTraceEntry s_lsf_div_trace[LS_DIV_TRACE];
int32_t s_lsf_div_trace_n = 0, s_lsf_div_idx = 0;

// ---- block level -------------------------------------------------------------------------
uint32_t s_ls_frame_lo = 0, s_ls_frame_hi = 0;
int32_t s_ls_record_only = 0, s_ls_prev_valid = 0;
uint32_t s_ls_block = 0;
CPUState s_ls_R0;
LsBlockDivergence s_ls_div;
LsTraceEntry s_ls_div_trace[LS_DIV_TRACE];
int32_t s_ls_div_trace_n = 0, s_ls_div_idx = 0;

// Indexed by LsFuncDivergence::kind, so the order must follow the LSF_ values.
const char* const k_func_kinds[] = {"none",        "gpr",          "hi",       "lo",
                                    "pc",          "write-val",    "read-addr", "write-addr",
                                    "trace-exhausted", "trace-leftover", "path-cap", "unsupported"};
// Indexed by the block record's kind, and numbered differently from the table above: 4 is a write
// value here but the program counter there.
const char* const k_block_kinds[] = {"none",      "reg",        "hi",         "lo",
                                     "write-val", "read-addr",  "write-addr", "trace-exhausted",
                                     "compiled-extra-ops", "path-cap"};

void refresh_armed() { g_ls_func_armed = s_lsf_frame_hi != 0 && !s_lsf_div.found; }

// Starts a new recording. Old entries stay in the array but are out of reach once the count is 0.
void trace_reset()
{
    s_ls_trace_n = 0;
    s_ls_trace_idx = 0;
    s_ls_overflow = s_ls_unreplayable = s_ls_mismatch = s_ls_replay_done = 0;
    s_ls_m_kind = s_ls_m_pc = s_ls_m_addr = s_ls_m_exp = s_ls_m_act = 0;
}

// Keeps the entries with their overflow and unreplayable flags, so the same recording can be
// replayed from its first access.
void replay_rewind()
{
    s_ls_trace_idx = 0;
    s_ls_mismatch = s_ls_replay_done = 0;
    s_ls_m_kind = s_ls_m_pc = s_ls_m_addr = s_ls_m_exp = s_ls_m_act = 0;
}

void record(uint8_t kind, uint32_t addr, uint32_t size, uint32_t value)
{
    // A full trace drops the access and raises the flag, leaving a valid prefix that ends too
    // early. ls_shadow_record_end and ls_func_exit test the flag for that reason.
    if (s_ls_trace_n >= LS_TRACE_CAP) {
        s_ls_overflow = 1;
        return;
    }
    s_ls_trace[s_ls_trace_n++] = {kind, static_cast<uint8_t>(size), addr, value};
}

// Later differences are often only consequences of the first, so the first is kept until the next
// rewind or reset.
void mismatch(uint32_t kind, uint32_t addr, uint32_t exp, uint32_t act)
{
    if (s_ls_mismatch)
        return;
    s_ls_mismatch = 1;
    s_ls_m_kind = kind;
    s_ls_m_pc = s_ls_cur_pc;
    s_ls_m_addr = addr;
    s_ls_m_exp = exp;
    s_ls_m_act = act;
}

// Anything recording or replaying for any user.
bool busy()
{
    return s_ls_shadow_owner != 0 || g_ls_mode != 0 || g_ls_replay_active != 0 || s_lsf_active != 0 ||
           s_ls_prev_valid != 0;
}

// The segment bits are masked off first: 0x80010000 becomes 0x00010000 and passes, while
// 0x8000FFFC becomes 0x0000FFFC and fails, being below 64 KiB.
bool in_low_ram(uint32_t addr)
{
    const uint32_t p = addr & k_phys;
    return p >= k_low_text && p < g_psx_ram_size;
}

// Copies at most LS_DIV_TRACE entries from the start of the trace, so the divergence index saved
// beside them can point past the copied part.
void copy_trace_head(LsTraceEntry* out, int32_t* n)
{
    const int32_t k = s_ls_trace_n < LS_DIV_TRACE ? s_ls_trace_n : LS_DIV_TRACE;
    std::memcpy(out, s_ls_trace, sizeof(LsTraceEntry) * static_cast<size_t>(k));
    *n = k;
}

// Words the replay does not run: they would reach past the context copy
// (an exception's delivery, the coprocessor 0 state and RFE's escape).
bool replay_refuses(uint32_t w)
{
    const uint32_t op = w >> 26;
    // Primary opcode 0x10 is coprocessor 0; under opcode 0, function 0x0C is SYSCALL and 0x0D is
    // BREAK. The word 0x0000000C, for example, is refused as a SYSCALL.
    return op == 0x10 || (op == 0 && ((w & 63u) == 0x0Cu || (w & 63u) == 0x0Du));
}

// The state a replay borrows from the live machine, put back after it.
struct ReplaySave {
    uint8_t unsupported_seen;
    uint32_t unsupported_pc, unsupported_insn;
    const char* unsupported_reason;
    uint32_t last_store_pc, current_func;
    InterpLoadDelayState ld;

    // The pending load delay belongs to the live machine, so it is saved and then dropped, and the
    // replay starts with none. The two mode flags are set last, once everything borrowed has been
    // saved.
    ReplaySave()
        : unsupported_seen(g_unsupported_seen), unsupported_pc(g_unsupported_pc),
          unsupported_insn(g_unsupported_insn), unsupported_reason(g_unsupported_reason),
          last_store_pc(g_debug_last_store_pc), current_func(g_debug_current_func_addr)
    {
        dirty_ram_ld_delay_save(&ld);
        dirty_ram_ld_delay_discard();
        replay_rewind();
        g_ls_replay_active = 1;
        g_ls_mode = 2;
    }
    // The trace cursor and the mismatch fields are left as the replay set them, because the
    // callers judge the result after this scope has closed.
    ~ReplaySave()
    {
        g_ls_mode = 0;
        g_ls_replay_active = 0;
        dirty_ram_ld_delay_restore(&ld);
        g_unsupported_seen = unsupported_seen;
        g_unsupported_pc = unsupported_pc;
        g_unsupported_insn = unsupported_insn;
        g_unsupported_reason = unsupported_reason;
        g_debug_last_store_pc = last_store_pc;
        g_debug_current_func_addr = current_func;
    }
};

// Ran means the instruction fell through to next. Transfer means exec_one_fetched returned
// nonzero, in which case next is ignored and the caller goes on from c.pc. Refused means the
// replay cannot continue.
enum Step { k_step_ran = 0, k_step_transfer = 1, k_step_refused = 2 };

// One interpreted instruction of a replay on c; *word gets a refused word.
Step replay_step(CPUState& c, uint32_t* word)
{
    // A word that cannot be fetched or is refused here has not executed, so c and the trace cursor
    // are unchanged.
    const uint32_t pc = c.pc;
    uint32_t w = 0;
    if (!interp_fetch(pc, &w) || replay_refuses(w)) {
        *word = w;
        return k_step_refused;
    }
    // Set before execution so that a mismatch raised in the hooks is recorded against this
    // instruction.
    s_ls_cur_pc = pc;
    // Cleared for each instruction, so a set flag afterwards can only come from this one.
    // ReplaySave puts the live value back.
    g_unsupported_seen = 0;
    uint32_t next = pc + 4;
    const int r = exec_one_fetched(&c, pc, w, &next);
    if (g_unsupported_seen) {
        *word = w;
        return k_step_refused;
    }
    if (r == 0) {
        c.pc = next;
        return k_step_ran;
    }
    return k_step_transfer;
}

// Must run before the trace is reset, since it takes its counts and its copy of the entries from
// it. Setting found ends function-level checking until ls_reset, and refresh_armed passes that on
// to g_ls_func_armed.
void set_func_divergence(uint32_t kind, uint32_t pc, uint32_t addr, uint32_t interp, uint32_t native, uint32_t reg,
                         uint32_t frame, uint32_t entry, uint32_t steps)
{
    LsFuncDivergence& d = s_lsf_div;
    d.found = 1;
    d.kind = kind;
    d.frame = frame;
    d.entry = entry;
    d.pc = pc;
    d.addr = addr;
    d.interp_value = interp;
    d.native_value = native;
    d.reg = reg;
    d.trace_ops = static_cast<uint32_t>(s_ls_trace_n);
    d.replay_ops = static_cast<uint32_t>(s_ls_trace_idx);
    d.steps = steps;
    copy_trace_head(s_lsf_div_trace, &s_lsf_div_trace_n);
    s_lsf_div_idx = s_ls_trace_idx;
    refresh_armed();
}

// One entry takes about 23 characters, such as a comma and "W4:80010000=00000001" in quotes, so
// stopping below 48 leaves room for the closing brackets.
void trace_json(DiagJson& j, const LsTraceEntry* t, int32_t n)
{
    j.put("\"trace\":[");
    for (int32_t i = 0; i < n && j.left() >= 48; i++)
        j.put("%s\"%c%d:%08X=%08X\"", i ? "," : "", t[i].kind ? 'W' : 'R', t[i].size, t[i].addr, t[i].value);
    // Closes the array and also the object that the caller opened.
    j.put("]}");
}

}  // namespace

extern "C" {

// ---- the hooks --------------------------------------------------------------------------------

uint32_t ls_read_hook(uint32_t addr, uint32_t size, uint32_t value)
{
    if (g_ls_mode == 1) {
        record(0, addr, size, value);
        return value;
    }
    if (g_ls_mode != 2)
        return value;
    if (s_ls_trace_idx >= s_ls_trace_n) {
        s_ls_replay_done = 1;
        return 0;
    }
    const LsTraceEntry& e = s_ls_trace[s_ls_trace_idx];
    if (e.kind == 0 && e.size == size && e.addr == addr) {
        s_ls_trace_idx++;
        return e.value;
    }
    // The cursor stays on the unmatched entry. If the trace holds a read of 0x80010000 and the
    // replay reads 0x80010004, the expected field gets 0x80010004 and the actual field 0x80010000.
    // The two can be equal when only the size or the direction differs.
    mismatch(LS_MISMATCH_READ, addr, addr, e.addr);
    return 0;
}

// In a replay the store is only compared with the trace; nothing is written from here.
void ls_write_hook(uint32_t addr, uint32_t size, uint32_t value)
{
    if (g_ls_mode == 1) {
        record(1, addr, size, value);
        return;
    }
    if (g_ls_mode != 2)
        return;
    if (s_ls_trace_idx >= s_ls_trace_n) {
        s_ls_replay_done = 1;
        return;
    }
    const LsTraceEntry& e = s_ls_trace[s_ls_trace_idx];
    if (e.kind == 1 && e.size == size && e.addr == addr) {
        // A wrong value at the right address still uses up its entry, which keeps the cursor in
        // step with the accesses.
        if (e.value != value)
            mismatch(LS_MISMATCH_WRITE_VALUE, addr, value, e.value);
        s_ls_trace_idx++;
        return;
    }
    mismatch(LS_MISMATCH_WRITE_ADDR, addr, addr, e.addr);
}

void ls_suppress_begin(void) { g_ls_suppress_record++; }

// Returns the depth still open, and stays at 0 when there is no begin to match.
int32_t ls_suppress_end(void)
{
    if (g_ls_suppress_record > 0)
        g_ls_suppress_record--;
    return g_ls_suppress_record;
}

// ---- the shadow ----------------------------------------------------------------------------------

int ls_shadow_record_begin(void)
{
    if (busy())
        return 0;
    trace_reset();
    s_ls_shadow_saw_exception = 0;
    s_ls_shadow_owner = 1;
    g_ls_mode = 1;
    return 1;
}

// The trace stays in place for ls_shadow_replay_begin. The result is 1 only for a complete,
// replayable recording; an exception is reported separately and does not change it. Either pointer
// may be null.
int ls_shadow_record_end(int32_t* entries, int32_t* saw_exception)
{
    if (s_ls_shadow_owner != 1)
        return 0;
    g_ls_mode = 0;
    s_ls_shadow_owner = 0;
    if (entries)
        *entries = s_ls_trace_n;
    if (saw_exception)
        *saw_exception = s_ls_shadow_saw_exception;
    return !s_ls_overflow && !s_ls_unreplayable;
}

// Sticks until the next recording resets the trace.
void ls_shadow_record_unreplayable(void) { s_ls_unreplayable = 1; }

// Sets only the cursor, the owner and the mode flags. Unlike ReplaySave it saves no interpreter
// state, so that remains with the caller.
int ls_shadow_replay_begin(void)
{
    if (busy() || s_ls_overflow || s_ls_unreplayable)
        return 0;
    replay_rewind();
    s_ls_shadow_owner = 2;
    g_ls_replay_active = 1;
    g_ls_mode = 2;
    return 1;
}

int ls_shadow_replay_end(int32_t* consumed, int32_t* kind, uint32_t* pc, uint32_t* addr, uint32_t* expected,
                         uint32_t* actual)
{
    if (s_ls_shadow_owner != 2)
        return 0;
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    s_ls_shadow_owner = 0;
    if (consumed)
        *consumed = s_ls_trace_idx;
    if (kind)
        *kind = static_cast<int32_t>(s_ls_m_kind);
    if (pc)
        *pc = s_ls_m_pc;
    if (addr)
        *addr = s_ls_m_addr;
    if (expected)
        *expected = s_ls_m_exp;
    if (actual)
        *actual = s_ls_m_act;
    // All three tests are needed. A replay that matched 4 of 5 entries has no mismatch and no
    // overrun, yet it skipped an access, so the result is 0 with kind 0.
    return s_ls_trace_idx == s_ls_trace_n && !s_ls_mismatch && !s_ls_replay_done;
}

void ls_shadow_abort(void)
{
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    s_ls_shadow_owner = 0;
    s_ls_shadow_saw_exception = 0;
}

// For a replay driven from outside; replay_step sets the same variable itself.
void ls_replay_set_pc(uint32_t pc) { s_ls_cur_pc = pc; }

// The handler's accesses may be mixed into the recording, so the shadow is told of it and the
// function level skips its comparison.
void ls_note_exception_entry(void)
{
    if (s_ls_shadow_owner == 1)
        s_ls_shadow_saw_exception = 1;
    if (s_lsf_active)
        s_lsf_saw_irq = 1;
}

// For control that leaves without passing the matching end calls: the suppress depth could never
// unwind, and an open function or block check would have no valid end. The mode flags are cleared
// only when the shadow does not own them.
void ls_escape_fixup(void)
{
    g_ls_suppress_record = 0;
    if (s_lsf_active || s_ls_prev_valid) {
        s_lsf_active = s_lsf_recording = 0;
        s_ls_prev_valid = 0;
        if (s_ls_shadow_owner == 0) {
            g_ls_mode = 0;
            g_ls_replay_active = 0;
        }
    }
}

// ---- function level --------------------------------------------------------------------------------

void ls_func_set_window(uint32_t first_frame, uint32_t last_frame)
{
    s_lsf_frame_lo = first_frame;
    s_lsf_frame_hi = last_frame;
    refresh_armed();
}

void ls_func_set_record_only(int on) { s_lsf_record_only = on != 0; }

// Returns 1 when a check is opened, which the matching ls_func_exit must close. The order of the
// tests decides which skip counter an entry lands in; a disabled call, a found divergence or an
// address outside the checked RAM is not counted.
int ls_func_enter(uint32_t addr, int enabled)
{
    if (!enabled || s_lsf_frame_hi == 0 || s_lsf_div.found)
        return 0;
    LsFuncDivergence& d = s_lsf_div;
    if (g_ls_replay_active || g_ls_mode != 0 || s_lsf_active) {
        d.skipped_conflict++;
        return 0;
    }
    if (psx_get_in_exception()) {
        d.skipped_irq++;
        return 0;
    }
    const uint32_t frame = static_cast<uint32_t>(s_frame_count);
    if (frame < s_lsf_frame_lo || frame > s_lsf_frame_hi) {
        d.skipped_disabled++;
        return 0;
    }
    if (!in_low_ram(addr))
        return 0;
    s_lsf_active = 1;
    s_lsf_dispatch_entry = addr;
    s_lsf_entry = addr;
    s_lsf_frame = frame;
    s_lsf_saw_irq = 0;
    // Recording waits for ls_at_leader, which has the register context the replay must start from.
    s_lsf_recording = 0;
    return 1;
}

void ls_func_exit(uint32_t addr, CPUState* ctx, int ran)
{
    if (!s_lsf_active)
        return;
    // Read before the flags are cleared. The check is closed first whatever the outcome, so even
    // an exit naming another address ends it, counted as a conflict.
    const bool recording = s_lsf_recording != 0;
    s_lsf_active = s_lsf_recording = 0;
    g_ls_mode = 0;
    LsFuncDivergence& d = s_lsf_div;
    if (addr != s_lsf_dispatch_entry)
        d.skipped_conflict++;
    else if (!recording || !ctx || !ran)
        d.skipped_unhandled++;
    else if (s_lsf_saw_irq)
        d.skipped_irq++;
    else if (s_ls_overflow)
        d.skipped_overflow++;
    else if (s_lsf_record_only)
        d.segments_checked++;
    else
        lsf_replay_and_compare(ctx, s_lsf_frame, s_lsf_entry);
}

// Runs the interpreter from the saved registers against the recorded accesses, then compares its
// final state with ctx, which holds the native result. The first difference found is the one
// reported.
void lsf_replay_and_compare(CPUState* ctx, uint32_t frame, uint32_t entry)
{
    CPUState c = s_lsf_R0;
    const uint32_t expected = ctx->pc;
    uint32_t steps = 0, refused_word = 0;
    bool refused = false, capped = false;
    {
        ReplaySave save;
        c.pc = entry;
        for (;;) {
            if (s_ls_mismatch || s_ls_replay_done)
                break;
            // Reaching the expected address is not enough, since a loop may pass through it
            // earlier; the trace must be used up as well. Segments are ignored, so 0x00012340
            // matches 0x80012340. An expected address of 0 is left to the test after the step.
            if (expected != 0 && ((c.pc ^ expected) & k_phys) == 0 && s_ls_trace_idx == s_ls_trace_n)
                break;
            if (steps >= LS_FUNC_STEP_CAP) {
                capped = true;
                break;
            }
            const Step st = replay_step(c, &refused_word);
            if (st == k_step_refused) {
                refused = true;
                break;
            }
            steps++;
            if (c.pc == 0)
                break;
        }
    }
    // The scope above has closed, so the live interpreter state is back before anything is judged.
    LsFuncDivergence& d = s_lsf_div;
    d.segments_checked++;
    if (d.found)
        return;
    // Turns the mismatch kinds 1 to 3 into LSF_ kinds. The chain below goes from the most direct
    // evidence to the least: registers are compared only when the accesses and the final address
    // agree, because otherwise they would differ as a consequence.
    static constexpr uint32_t k_from_mismatch[] = {LSF_NONE, LSF_READ_ADDR, LSF_WRITE_ADDR, LSF_WRITE_VAL};
    if (s_ls_mismatch)
        set_func_divergence(k_from_mismatch[s_ls_m_kind & 3u], s_ls_m_pc, s_ls_m_addr, s_ls_m_exp, s_ls_m_act, 0,
                            frame, entry, steps);
    else if (s_ls_replay_done)
        set_func_divergence(LSF_TRACE_EXHAUSTED, c.pc, 0, static_cast<uint32_t>(s_ls_trace_n),
                            static_cast<uint32_t>(s_ls_trace_idx), 0, frame, entry, steps);
    else if (capped)
        set_func_divergence(LSF_PATH_CAP, c.pc, 0, expected, c.pc, 0, frame, entry, steps);
    else if (refused)
        set_func_divergence(LSF_UNSUPPORTED, c.pc, 0, 0, refused_word, 0, frame, entry, steps);
    else if (s_ls_trace_idx < s_ls_trace_n)
        set_func_divergence(LSF_TRACE_LEFTOVER, c.pc, 0, static_cast<uint32_t>(s_ls_trace_idx),
                            static_cast<uint32_t>(s_ls_trace_n), 0, frame, entry, steps);
    else if (((c.pc ^ expected) & k_phys) != 0)
        set_func_divergence(LSF_PC, c.pc, 0, c.pc, expected, 0, frame, entry, steps);
    else {
        // Reports the lowest-numbered differing register and stops, so HI and LO are compared only
        // when all 32 agree.
        for (uint32_t r = 0; r < 32; r++) {
            if (c.gpr[r] != ctx->gpr[r]) {
                set_func_divergence(LSF_GPR, c.pc, 0, c.gpr[r], ctx->gpr[r], r, frame, entry, steps);
                return;
            }
        }
        if (c.hi != ctx->hi)
            set_func_divergence(LSF_HI, c.pc, 0, c.hi, ctx->hi, 0, frame, entry, steps);
        else if (c.lo != ctx->lo)
            set_func_divergence(LSF_LO, c.pc, 0, c.lo, ctx->lo, 0, frame, entry, steps);
    }
}

// Null pointers are skipped. The trace buffer must hold LS_DIV_TRACE entries, because the whole
// array is copied whatever the count says.
void ls_get_func_divergence(LsFuncDivergence* out, LsTraceEntry* trace, int32_t* trace_n)
{
    if (out)
        *out = s_lsf_div;
    if (trace)
        std::memcpy(trace, s_lsf_div_trace, sizeof s_lsf_div_trace);
    if (trace_n)
        *trace_n = s_lsf_div_trace_n;
}

int32_t ls_get_func_json(char* buf, int32_t size)
{
    const LsFuncDivergence& d = s_lsf_div;
    DiagJson j(buf, size);
    // A kind beyond the table is printed as "none".
    const uint32_t k = d.kind < sizeof k_func_kinds / sizeof *k_func_kinds ? d.kind : 0;
    j.put("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
          "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,\"segments_checked\":%llu,"
          "\"skipped_irq\":%llu,\"skipped_overflow\":%llu,\"skipped_unhandled\":%llu,\"skipped_conflict\":%llu,"
          "\"skipped_disabled\":%llu,\"window\":[%u,%u],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,"
          "\"div_idx\":%d,",
          static_cast<int>(d.found), k_func_kinds[k], d.frame, d.entry, d.pc, d.addr, d.interp_value,
          d.native_value, static_cast<int>(d.reg), static_cast<unsigned long long>(d.segments_checked),
          static_cast<unsigned long long>(d.skipped_irq), static_cast<unsigned long long>(d.skipped_overflow),
          static_cast<unsigned long long>(d.skipped_unhandled), static_cast<unsigned long long>(d.skipped_conflict),
          static_cast<unsigned long long>(d.skipped_disabled), s_lsf_frame_lo, s_lsf_frame_hi, d.trace_ops,
          d.replay_ops, d.steps, s_lsf_div_idx);
    trace_json(j, s_lsf_div_trace, s_lsf_div_trace_n);
    return j.len;
}

// ---- block level ------------------------------------------------------------------------------------

void ls_set_window(uint32_t first_frame, uint32_t last_frame)
{
    s_ls_frame_lo = first_frame;
    s_ls_frame_hi = last_frame;
}

void ls_set_record_only(int on) { s_ls_record_only = on != 0; }

// Each leader closes the recording of the block before it, replays that block, and then opens a
// recording for the block that starts here. While a function-level check is active, the block
// level stands aside.
void ls_at_leader(uint32_t addr, const CPUState* ctx)
{
    if (!ctx)
        return;
    // The function-level entry's first leader starts its recording.
    if (s_lsf_active) {
        // Only the first leader gets in; later ones in the same function find the recording
        // running and just return.
        if (!s_lsf_recording && g_ls_mode == 0 && !g_ls_replay_active) {
            s_lsf_R0 = *ctx;
            s_lsf_entry = addr | 0x80000000u;
            trace_reset();
            g_ls_mode = 1;
            s_lsf_recording = 1;
        }
        return;
    }
    if (s_ls_frame_hi == 0 || g_ls_replay_active || s_ls_div.found)
        return;
    const uint32_t frame = static_cast<uint32_t>(s_frame_count);
    if (frame < s_ls_frame_lo || frame > s_ls_frame_hi) {
        // A recording still open when the frame leaves the window is dropped unchecked.
        if (s_ls_prev_valid) {
            s_ls_prev_valid = 0;
            g_ls_mode = 0;
        }
        return;
    }
    if (s_ls_prev_valid) {
        // Closed before the replay, which needs the trace and the mode for itself.
        s_ls_prev_valid = 0;
        g_ls_mode = 0;
        if (!s_ls_record_only) {
            CPUState c = s_ls_R0;
            {
                ReplaySave save;
                c.pc = s_ls_block | 0x80000000u;
                uint32_t word = 0;
                // The replay ends at the current leader, at a transfer, at a refused word, at the
                // step cap or at the end of the trace. None of these counts as a divergence; only
                // a mismatched access does.
                for (uint32_t steps = 0; steps <= LS_BLOCK_STEP_CAP && !s_ls_mismatch && !s_ls_replay_done; steps++) {
                    if (((c.pc ^ addr) & k_phys) == 0 || replay_step(c, &word) != k_step_ran)
                        break;
                }
            }
            if (s_ls_mismatch) {
                // Maps read address, write address and write value to entries 5, 6 and 4 of
                // k_block_kinds.
                static constexpr uint32_t k_from_mismatch[] = {0, 5, 6, 4};
                LsBlockDivergence& d = s_ls_div;
                d.found = 1;
                d.kind = k_from_mismatch[s_ls_m_kind & 3u];
                d.frame = frame;
                d.block = s_ls_block;
                d.pc = s_ls_m_pc;
                d.addr = s_ls_m_addr;
                d.interp_value = s_ls_m_exp;
                d.native_value = s_ls_m_act;
                copy_trace_head(s_ls_div_trace, &s_ls_div_trace_n);
                s_ls_div_idx = s_ls_trace_idx;
            }
        }
        // Counts record-only blocks and blocks whose replay stopped early as well.
        s_ls_div.blocks_checked++;
    }
    // Tests found again because the replay just above may have set it, and the evidence should not
    // be followed by another recording.
    if (in_low_ram(addr) && !g_ls_dirty_observe && !s_ls_div.found && g_ls_mode == 0 && s_ls_shadow_owner == 0) {
        s_ls_R0 = *ctx;
        s_ls_block = addr;
        trace_reset();
        g_ls_mode = 1;
        s_ls_prev_valid = 1;
    }
}

void ls_get_block_divergence(LsBlockDivergence* out)
{
    if (out)
        *out = s_ls_div;
}

// Has the layout of the function-level report, with reg always 0 because this level compares no
// registers.
int32_t ls_get_diverge_json(char* buf, int32_t size)
{
    const LsBlockDivergence& d = s_ls_div;
    DiagJson j(buf, size);
    const uint32_t k = d.kind < sizeof k_block_kinds / sizeof *k_block_kinds ? d.kind : 0;
    j.put("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
          "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,\"blocks_checked\":%llu,"
          "\"window\":[%u,%u],\"div_idx\":%d,",
          static_cast<int>(d.found), k_block_kinds[k], d.frame, d.block, d.pc, d.addr, d.interp_value,
          d.native_value, 0, static_cast<unsigned long long>(d.blocks_checked), s_ls_frame_lo, s_ls_frame_hi,
          s_ls_div_idx);
    trace_json(j, s_ls_div_trace, s_ls_div_trace_n);
    return j.len;
}

// ---- read-outs ----------------------------------------------------------------------------------------

int32_t ls_trace_count(void) { return s_ls_trace_n; }
int ls_trace_overflowed(void) { return s_ls_overflow; }

// Reads the shared trace, whose entries last only until the next recording starts.
int ls_trace_get(int32_t i, LsTraceEntry* out)
{
    if (i < 0 || i >= s_ls_trace_n || !out)
        return 0;
    *out = s_ls_trace[i];
    return 1;
}

// Drops open checks, both windows, the record-only settings and both divergence records. The saved
// register contexts are left alone, since each is overwritten before a replay uses it.
void ls_reset(void)
{
    trace_reset();
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    g_ls_suppress_record = 0;
    g_ls_dirty_observe = 0;
    s_ls_cur_pc = 0;
    s_ls_shadow_owner = s_ls_shadow_saw_exception = 0;
    s_lsf_frame_lo = s_lsf_frame_hi = 0;
    s_lsf_record_only = s_lsf_active = s_lsf_recording = s_lsf_saw_irq = 0;
    s_lsf_dispatch_entry = s_lsf_entry = s_lsf_frame = 0;
    s_lsf_div = {};
    s_lsf_div_trace_n = s_lsf_div_idx = 0;
    s_ls_frame_lo = s_ls_frame_hi = 0;
    s_ls_record_only = s_ls_prev_valid = 0;
    s_ls_block = 0;
    s_ls_div = {};
    s_ls_div_trace_n = s_ls_div_idx = 0;
    // Comes last because it works from the window and the found flag cleared above, and so leaves
    // the function level disarmed.
    refresh_armed();
}

}  // extern "C"
