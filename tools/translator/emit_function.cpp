// One host function per guest function, in continuation style.
//
// A function counts its nesting depth on entry, resumes at a block head when
// the dispatcher names one in pc, and leaves with the next guest address in
// pc. Guest state lives in the context across every runtime call; the host
// locals (per-instruction temporaries, the branch decision and the static
// forms' bookkeeping below) a jump context may abandon with the frame.
//
// A game function is a body, which returns 1 when it left at a return whose
// commit and interrupt test found nothing (a caller that made the call inline
// then goes on at its return point without either), and the entry the tables
// hold. The body's locals that say what still holds:
//   clear  bit 0: the last block end's interrupt test found nothing and only
//          static forms ran since (no I/O store, no COP0 write, no device
//          service), so a block end skips its test; bit 1, set at a call's
//          static end: psx_tc_quiet holds, and the callee's first form is
//          entered past its slice and quiet tests.
//   known  bit 0: psx_tc_jump_ok held at a call or table-jump site; then a bit
//          per table jump's J_ entry whose tests held, and per static form of
//          more than one word whose words were found cached. Cleared wherever
//          clear is, and after an interrupt test that ran.
//   clk, lim  the static forms' clock (psx_tc_clock): the clock, written
//          through to memory at every commit, and the deadline where bit 0
//          of clear is set, else 0.
//   grN    guest registers a chained static end leaves unstored (see
//          emit_chain.cpp).
// A file copies a small function that calls nothing (_leaf) where it is
// called from few sites, for the compiler to put in place of the calls: the
// copy is part of its caller's body and counts no depth, and takes its
// caller's clk and lim. A copy of one block of register work and RAM loads
// that leaves ra alone returns 2 when its static form ran with no device
// due: it called nothing, so what the site tested before the call still
// holds, and the site goes on at its return point with no test (P_, past
// that point's quiet test where the copy left the scoreboard quiet).
#include "tools/translator/emitter.h"

namespace KestravinV4::translator::emit {

// Inlining the step everywhere multiplies code size and makes gcc's time on
// a large function grow faster than its length; past this many instructions
// a function calls the module's own copy of the step instead.
static constexpr uint32_t k_inline_step_limit = 500;
// The largest function (in instructions) a caller's file copies to have it
// in place of its calls, when it calls nothing, and the most calls of it a
// file may have for that (each is a copy to compile).
static constexpr uint32_t k_leaf_limit = 8;
static constexpr uint32_t k_leaf_sites = 4;

void Emitter::block(const Function& f, const Block& b, const Block* following)
{
    put("L_%08X:\n", b.start);
    m_cu2_tested = false;
    // A precise slice may end the run at a block's head. Its mode is one the
    // static form's test requires off, so a block with one makes the slice
    // test only where that test failed.
    char slice[128];
    std::snprintf(slice, sizeof slice, "    if (g_psx_precise_slice && psx_slice_block_impl(ctx, 0x%08Xu, %uu, 0)) goto L_exit;\n",
                  b.start, b.count);
    auto plan = m_plans.find(b.start);
    if (game() && plan == m_plans.end())
        *m_out += slice;
    m_fast_at.clear();
    m_fast_end = 0;
    bool run = plan != m_plans.end() && !m_warm.count(b.start);
    if (auto it = plan; it != m_plans.end()) {
        const FastPlan& p = it->second;
        std::string test = p.quiet && !m_hot.count(b.start) ? "psx_tc_quiet_out(ctx)" : p.test;
        // Entered by its test, the form loads its clock (see psx_tc_clock);
        // every other way in but a chained end's loads it itself.
        if (p.chained && p.whole)
            put("    if (%s) {\n%s      C_%08X:\n        if (%s) {\n", test.c_str(), k_clock_in, b.start, fast_hits(p).c_str());
        else
            put("    if (%s && %s) {\n%s", test.c_str(), fast_hits(p).c_str(), k_clock_in);
        if (m_plain_links.count(b.start))
            put("P_%08X:\n", b.start);
        *m_out += reg_loads(fast_loaded(p));
        if (!p.later.empty())
            put("      H_%08X:\n", b.start);
        *m_out += fast_batch_in(fast_resolve(p.body, p), p);
        fast_end(f, b, p);
        *m_out += fast_resolve(p.bails, p);
        for (size_t k = 0; k < p.later.size(); k++)
            put("      D%zu_%08X:\n        if (%s) goto H_%08X;\n%s        goto X_%08X;\n", k, b.start,
                fast_hits(p).c_str(), b.start, p.later[k].c_str(), b.start);
        // Past a chained entry whose hits failed the test was not made.
        if (p.chained && p.whole)
            put("        }\n        goto X_%08X;\n    }\n", b.start);
        else
            put("    }\n");
        *m_out += slice;
        if (!p.later.empty() || (p.chained && p.whole))
            put("X_%08X:\n", b.start);
        m_fast_at = p.at;
        m_fast_end = p.end;
    }
    // The exact form may change what the interrupt test reads.
    if (game())
        put("    clear = known = 0u;\n");
    m_cold = game() && (run || !m_inline_step);
    if (run) {
        exact_run(b, !plan->second.at.empty());
        if (b.end == BlockEnd::Jump) {
            uint32_t pc = b.start + 4 * (b.count - 2);
            m_exact_run = true;
            branch(f, b, decode(text().word(pc)), pc, following);
            m_exact_run = false;
            return;
        }
    }
    for (uint32_t k = 0; !run && k < b.count; k++) {
        uint32_t a = b.start + 4 * k;
        Insn i = decode(text().word(a));
        if (i.op == Op::Invalid) {
            reserved(a);
            return;
        }
        // A guarded branch is checked together with its delay slot, so that
        // a patched slot never runs after its branch was decided.
        uint32_t slot = has_delay_slot(i.op) && b.end == BlockEnd::Jump ? a + 4 : 0;
        bool guarded = guard_at(a) >= 0 || (slot != 0 && guard_at(slot) >= 0);
        if (guarded)
            guard_check(a, slot);
        fast_label(a);
        if (k == 0 || (a & 15u) == 0 || guarded)
            fetch(a);
        if (m_run_left == 0 && !m_cold)
            run_begin(b, k);
        if (has_delay_slot(i.op)) {
            branch(f, b, i, a, following);
            run_check();
            return;
        }
        insn(i, a);
    }
    run_check();
    m_cold = false;
    switch (b.end) {
    case BlockEnd::Linear:
        if (!following || following->start != b.next)
            put("    goto L_%08X;\n", b.next);
        break;
    // Straight into the next function: a direct host call when its text is
    // still the translated one, else the dispatcher takes it from pc. No
    // flush and no interrupt check here.
    case BlockEnd::FallThrough:
        if (m_fast_end == 1)
            put("Q_end_%08X:\n", b.start);
        if (game()) {
            put("    if (psx_game_text_native_ok(0x%08Xu)) func_%08X(ctx); else ctx->pc = 0x%08Xu;\n", b.next, b.next,
                b.next);
            put("    goto L_exit;\n");
        } else {
            // The BIOS form never calls across functions: running into the
            // next one is a block end like any other.
            flush();
            put("    psx_tc_irq(ctx, 0x%08Xu);\n", b.next);
            put("    ctx->pc = 0x%08Xu; goto L_exit;\n", b.next);
        }
        break;
    case BlockEnd::OffText:
        put("    /* runs off the end of the text */\n");
        put("    ctx->pc = 0x%08Xu; goto L_exit;\n", b.next);
        break;
    default:
        break;
    }
}

// The exact form of a block with a static form: its words run by
// psx_tc_exact, from the first or, where the form left for it (bails), from
// the word it left at; the branch's decision comes back in bt.
void Emitter::exact_run(const Block& b, bool bails)
{
    std::string words;
    for (uint32_t k = 0; k < b.count; k++) {
        char w[16];
        std::snprintf(w, sizeof w, "%s0x%08Xu", k ? ", " : "", text().word(b.start + 4 * k));
        words += w;
    }
    std::string cond;
    if (b.end == BlockEnd::Jump)
        branch_step(decode(text().word(b.start + 4 * (b.count - 2))), cond);
    if (bails)
        put("    xi = 0u;\n  E_%08X:\n", b.start);
    put("    { static const uint32_t k_x[%u] = {%s};\n      %spsx_tc_exact(ctx, k_x, 0x%08Xu, %s, %uu); }\n", b.count,
        words.c_str(), cond.empty() ? "" : "bt = ", b.start, bails ? "xi" : "0u", b.count);
}

// Game code that enters other functions itself (calls, computed jumps)
// comes back through the resume test at the head.
static bool enters_directly(const Program& p, const Function& f)
{
    for (const Block& b : f.blocks) {
        if (b.end != BlockEnd::Jump)
            continue;
        if (decode(p.text.word(b.start + 4 * (b.count - 1))).op == Op::Invalid)
            continue;
        Insn i = decode(p.text.word(b.start + 4 * (b.count - 2)));
        if (i.op == Op::Jal || i.op == Op::Jalr || (i.op == Op::Jr && i.rs != 31))
            return true;
    }
    return false;
}

static bool uses_branch_value(const Program& p, const Function& f)
{
    for (const Block& b : f.blocks) {
        if (b.end != BlockEnd::Jump && b.end != BlockEnd::JumpNoSlot)
            continue;
        uint32_t a = b.start + 4 * (b.end == BlockEnd::Jump ? b.count - 2 : b.count - 1);
        Op op = decode(p.text.word(a)).op;
        bool slot_reserved = b.end == BlockEnd::Jump && decode(p.text.word(a + 4)).op == Op::Invalid;
        if (op != Op::J && op != Op::Jal && !slot_reserved)
            return true;
    }
    return false;
}

// A function small enough to copy that calls nothing: no call, register
// jump or run into the next function.
bool Emitter::leaf(const Function& f) const
{
    if (!game() || insn_count(f) > k_leaf_limit)
        return false;
    for (const Block& b : f.blocks) {
        if (b.end == BlockEnd::FallThrough)
            return false;
        if (b.end != BlockEnd::Jump || b.count < 2)
            continue;
        Insn i = decode(text().word(b.start + 4 * (b.count - 2)));
        if (i.op == Op::Jal || i.op == Op::Jalr || (i.op == Op::Jr && i.rs != 31))
            return false;
    }
    return true;
}

// A leaf whose copy may come back to its caller having called nothing out
// of line: one block of register work and main-RAM loads (no store, which
// may move the text guard's generation) ending at jr ra, with ra written by
// nothing in it, so that it returns to its link. Its static form tells the
// caller when it ran to the end with no device due and no interrupt.
bool Emitter::plain_leaf(const Function& f) const
{
    if (f.blocks.size() != 1)
        return false;
    const Block& b = f.blocks.front();
    if (b.start != f.entry || b.end != BlockEnd::Jump || b.count < 2)
        return false;
    for (uint32_t k = 0; k < b.count; k++) {
        Insn i = decode(text().word(b.start + 4 * k));
        if (k + 2 == b.count ? i.op != Op::Jr || i.rs != 31 : !plain_keeping_ra(i))
            return false;
    }
    return true;
}

// Whether the return point link of a call of the copy of leaf has a static
// form worked out for the quiet entry, which such a copy's return enters
// past its quiet test (label P_): the modes and the batch are as the copy's
// test and commit left them, its scoreboard quiet. The return point comes
// after the call, so its form is still to be written.
bool Emitter::plain_entry(uint32_t leaf, uint32_t link)
{
    auto it = m_plans.find(link);
    if (!m_leaf_plain[leaf] || it == m_plans.end() || !it->second.quiet)
        return false;
    if (m_emitted.count(link))
        return false;
    m_plain_links.insert(link);
    return true;
}

// The static copies of the leaves the functions fs call from few enough
// sites, for the compiler to put in place of the calls: the same code, so
// the same behaviour.
void Emitter::leaf_copies(const std::vector<const Function*>& fs)
{
    std::map<uint32_t, uint32_t> sites;
    m_leaf_here.clear();
    m_leaf_plain.clear();
    for (const Function* g : fs)
        for (const Block& b : g->blocks) {
            if (b.end != BlockEnd::Jump || b.count < 2)
                continue;
            uint32_t pc = b.start + 4 * (b.count - 2);
            Insn i = decode(text().word(pc));
            uint32_t v = i.op == Op::Jal ? row_number(i.jump_target(pc)) : 0;
            if (v == 0 || m_p->rows[v - 1].resume != 0)
                continue;
            const Function& t = m_p->functions[m_p->rows[v - 1].function];
            if (t.entry == i.jump_target(pc) && leaf(t))
                sites[t.entry]++;
        }
    for (const Function& f : m_p->functions) {
        auto it = sites.find(f.entry);
        if (it != sites.end() && it->second <= k_leaf_sites) {
            m_leaf_here.insert(f.entry);
            function(f, true);
        }
    }
}

void Emitter::function(const Function& f, bool leaf_copy)
{
    uint32_t count = 0;
    for (const Block& b : f.blocks)
        count += b.count;
    m_inline_step = count <= k_inline_step_limit;
    // A game function is its body, which tells a caller that made the call
    // inline whether it left quietly, and the entry the tables hold.
    // clear (bit 0): the interrupt test would find nothing (see fast_end);
    // a copy is entered with it set and, in bit 1, whether psx_tc_quiet
    // holds (the caller's static form left it so), and tells its caller the
    // same of its return. known (bit 0): psx_tc_jump_ok held at a call site
    // and only static forms and copies' quiet returns ran since (they change
    // no depth, bail or escape); bits 1 up: a static form's words are cached
    // (see fast_hits). It is cleared wherever `clear` is, and where an
    // interrupt test ran. A copy entered so takes its caller's form's clock
    // (see psx_tc_clock) from up_clk and up_lim, and its quiet return gives
    // its own back.
    if (leaf_copy)
        put("PSX_TC_LEAF int %s_leaf(CPUState* ctx, uint32_t clear, uint64_t* up_clk, uint64_t* up_lim)\n{\n",
            fn_name(f.entry).c_str());
    else if (game())
        put("int %s(CPUState* ctx, uint32_t clear)\n{\n", body_name(f.entry).c_str());
    else
        put("void %s(CPUState* ctx)\n{\n", fn_name(f.entry).c_str());
    if (uses_branch_value(*m_p, f))
        put("    uint32_t bt = 0;\n");
    if (game())
        put("    uint32_t known = 0;\n    uint64_t clk = 0, lim = 0;\n    (void)clear;\n    (void)known;\n    (void)clk;\n    (void)lim;\n%s",
            leaf_copy ? "    (void)up_clk;\n    (void)up_lim;\n" : "");
    // A copy in place of a call is part of its caller's body (which counts
    // the depth), and it adds no host frame.
    m_leaf_copy = leaf_copy;
    m_leaf_plain_now = leaf_copy && plain_leaf(f);
    fast_plan(f);
    // The locals of the registers static forms write (see fast_regs).
    uint32_t regs = 0;
    for (const auto& [a, p] : m_plans)
        regs |= p.local | p.local_in;
    for (unsigned r = 1; r < 32; r++)
        if (regs >> r & 1u)
            put("    uint32_t gr%u = 0;\n", r);
    // The word a static form left its block's run at (see exact_run).
    if (std::any_of(m_plans.begin(), m_plans.end(),
                    [this](const auto& p) { return !p.second.at.empty() && !m_warm.count(p.first); }))
        put("    uint32_t xi = 0;\n");
    // An entry block whose static form was worked out for the quiet entry
    // is entered past its slice and quiet tests where the caller says, in
    // bit 1, that they hold (its own static form ran up to the call).
    auto entry = m_plans.find(f.entry);
    bool known = game() && entry != m_plans.end() && entry->second.entry.quiet();
    if (known)
        entry->second.chained = entry->second.whole = true;
    if (!leaf_copy)
        put("    g_psx_cyc_bb_defer++;\n");
    // A body is entered so at its entry only (pc 0), with bits 0 and 1.
    if (game() && !leaf_copy) {
        if (known)
            put("    if (clear & 2u) {\n        g_psx_last_fn_entry = 0x%08Xu;\n%s        goto C_%08X;\n    }\n", f.entry,
                k_clock_in, f.entry);
        put("    clear = 0u;\n");
    }
    // The label goes again below when no site of the body came to use it.
    std::string* enter_out = nullptr;
    size_t enter_at = 0;
    if (game() && enters_directly(*m_p, f)) {
        enter_out = m_out;
        enter_at = m_out->size();
        put("L_enter:\n    clear = known = 0u;\n");
    }
    // The BIOS form names its key at every entry, a resume included.
    if (!game())
        put("    g_psx_last_fn_entry = 0x%08Xu;\n", key(f.entry));
    // A resume address this function does not know is a normal entry.
    put("    if (ctx->pc != 0) {\n        uint32_t r = ctx->pc;\n        ctx->pc = 0;\n%s        switch (r) {\n",
        leaf_copy ? "        clear = known = 0u;\n" : "");
    for (const Block& b : f.blocks)
        put("        case 0x%08Xu: goto L_%08X;\n", game() ? b.start : resume_name(b.start), b.start);
    // An overlay function entered where it cannot resume says so and leaves:
    // the loader then hands the address to the interpreter.
    if (overlay())
        put("        default: psx_overlay_bad_entry(ctx, r); goto L_exit;\n        }\n    }\n");
    else
        put("        default: break;\n        }\n    }\n");
    if (game())
        put("    g_psx_last_fn_entry = 0x%08Xu;\n", f.entry);
    if (leaf_copy && known)
        put("    if (clear & 2u) {\n        clk = *up_clk;\n        lim = *up_lim;\n        goto C_%08X;\n    }\n", f.entry);
    if (f.blocks.front().start != f.entry)
        put("    goto L_%08X;\n", f.entry);
    if (m_leaf_plain_now) {
        auto it = m_plans.find(f.entry);
        if (it != m_plans.end() && it->second.quiet && it->second.end == 2)
            m_leaf_plain[f.entry] = fast_quiet_exit(it->second);
    }
    m_plain_links.clear();
    m_emitted.clear();
    for (size_t k = 0; k < f.blocks.size(); k++) {
        block(f, f.blocks[k], k + 1 < f.blocks.size() ? &f.blocks[k + 1] : nullptr);
        m_emitted.insert(f.blocks[k].start);
    }
    if (enter_out == m_out && m_out->find("goto L_enter;", enter_at) == std::string::npos)
        m_out->erase(enter_at, std::strlen("L_enter:\n    clear = known = 0u;\n"));
    put("L_exit:\n");
    m_leaf_copy = false;
    m_leaf_plain_now = false;
    if (!leaf_copy)
        put("    %s();\n", m_inline_step ? "psx_cyc_bb_defer_cleanup" : "psx_tc_exit");
    if (leaf_copy)
        put("    return 0;\n}\n\n");
    else if (game())
        put("    return 0;\n}\n\nvoid %s(CPUState* ctx)\n{\n    (void)%s(ctx, 0u);\n}\n\n", fn_name(f.entry).c_str(),
            body_name(f.entry).c_str());
    else
        put("}\n\n");
}

}  // namespace KestravinV4::translator::emit
