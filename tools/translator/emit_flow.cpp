// A block's end: the branch's decision and link, its delay slot, the batch
// commit and the interrupt test at the address that runs next, and where it
// goes on.
//
// Game code makes calls, returns and computed jumps itself where the
// dispatcher would do nothing but enter the target: a call to a known
// function of the module (a plain C call of its body or its copy), a call
// through a register (the target the site last judged, through its row's
// pointer), a jump into another function (its body; the caller then leaves
// as it did) and a proven table jump (a switch straight to the target's
// block). Each site keeps the text guard's generation at which the runtime
// judged its targets and return point direct (psx_game_call_judge, _judge_to,
// psx_game_tail_judge, psx_game_jump_judge), so the common case tests the
// depth word and that generation; anything else takes the dispatcher's way
// (psx_game_call_at, psx_game_call, psx_game_jump). A table jump's static
// end comes in at its site's J_ entry, which, while that generation holds,
// enters the cases whose static forms expect the state the end leaves past
// their state tests (see emit_chain.cpp).
#include "tools/translator/emitter.h"

namespace KestravinV4::translator::emit {

// Continue at a block of this function, or leave with pc = target.
std::string Emitter::continue_at(const Function& f, uint32_t target, bool leave_only)
{
    char b[64];
    if (!leave_only && f.block_at(target))
        std::snprintf(b, sizeof b, "goto L_%08X;", target);
    else
        std::snprintf(b, sizeof b, "ctx->pc = 0x%08Xu; goto L_exit;", target);
    return b;
}

// Where a call that came back goes on (pc holds the resume address): the
// block at the link address itself, as the resume switch would choose it.
// What the call ran is not known here (the resume switch clears `clear`).
std::string Emitter::resume_at(const Function& f, uint32_t link)
{
    char b[64];
    if (link != f.entry && f.block_at(link))
        std::snprintf(b, sizeof b, "{ ctx->pc = 0; clear = known = 0u; goto L_%08X; }", link);
    else
        std::snprintf(b, sizeof b, "goto L_enter;");
    return b;
}

// psx_tc_jump_ok at a site that may go on inside self, held in bit 0 of
// `known` while only static forms and copies' quiet returns run.
static const char* const k_jump_known = "((known & 1u) || (psx_tc_jump_ok() && (known |= 1u)))";

// A call to a known function of this module, made inline where the
// dispatcher would do nothing but enter it: the site keeps the generation
// at which the runtime judged its target and link direct, so the common case
// tests two words, enters the callee with a plain call and, back at the
// link, goes on at the link's block. Anything else falls to the call below.
// The block end has committed the batch; a site whose interrupt test finds
// nothing makes the entry without its check.
bool Emitter::direct_call(const Function& f, uint32_t target, uint32_t link)
{
    uint32_t vt = row_number(target), vl = row_number(link);
    if (vt == 0 || vl == 0 || link == f.entry || !f.block_at(link))
        return false;
    const DispatchRow& t = m_p->rows[vt - 1];
    const DispatchRow& l = m_p->rows[vl - 1];
    if (m_p->functions[l.function].entry != f.entry || l.resume != link)
        return false;
    uint32_t t_entry = m_p->functions[t.function].entry;
    std::string fn = fn_name(t_entry), self = fn_name(f.entry);
    bool copy = t.resume == 0 && m_leaf_here.count(t_entry);
    // A copy that may come back having called nothing out of line has the
    // whole of the return's test made before the call: what it tests then
    // holds after such a return.
    Insn slot = decode(text().word(link - 4));
    bool plain = copy && m_leaf_plain.count(t_entry) && (is_store(slot.op) || plain_keeping_ra(slot));
    put("    if (((clear & 1u) || psx_tc_irq_quiet_out(ctx, 0x%08Xu)) && %s) {\n        static uint32_t s_site;\n", target,
        plain ? k_jump_known : "((known & 1u) || psx_tc_direct_ok())");
    put("        if (s_site == g_text_guard_gen ||\n"
        "            (%spsx_game_call_judge(&s_site, 0x%08Xu, 0x%08Xu, %s, 0x%08Xu, %s, 0x%08Xu))) {\n",
        judge_clears(), target, link, fn.c_str(), t.resume, self.c_str(), vt | vl << 16);
    std::string resume = resume_at(f, link);
    put("            ctx->pc = 0x%08Xu;\n", t.resume);
    // A copy is entered with the interrupt test known to find nothing and,
    // in bit 1, whether psx_tc_quiet holds (see fast_end). Back from a
    // quiet return nothing is pending.
    // A body is told the same where the call enters it at its entry.
    std::string callee = copy ? fn + "_leaf(ctx, clear | 1u, &clk, &lim)"
                              : body_name(t_entry) + (t.resume == 0 ? "(ctx, (clear & 2u) | 1u)" : "(ctx, 0u)");
    put("            switch (%s) {\n", callee.c_str());
    if (plain) {
        // Back at link with nothing run since the copy's interrupt test
        // found nothing: where the copy leaves the scoreboard quiet, the
        // static form there needs only its cache hits.
        put("            case 2:\n                ctx->pc = 0;\n                clear = 1u;\n");
        if (plain_entry(t_entry, link))
            put("                if (%s) goto P_%08X;\n", fast_hits(m_plans[link]).c_str(), link);
        put("                goto L_%08X;\n", link);
    }
    // A plain copy's return where ra was moved is only a quiet one.
    if (!plain && copy && m_leaf_plain.count(t_entry))
        put("            case 2:\n");
    put("            case 1:\n                if (psx_tc_back(ctx, 0x%08Xu, s_site)) { ctx->pc = 0; clear = 1u; known = 0u; goto L_%08X; }\n"
        "                break;\n",
        link, link);
    put("            default:\n");
    call_returned(f, link, "s_site", "                ", true);
    put("                break;\n            }\n");
    char to[16];
    std::snprintf(to, sizeof to, "0x%08Xu", target);
    call_return(f, to, link, vl, "            ");
    put("        }\n    }\n");
    return true;
}

// After an inline call whose callee did not leave quietly: the commit its
// exit would have made, then its common way back; out of line where that is
// the slow side of a call that mostly comes back quietly (cold).
void Emitter::call_returned(const Function& f, uint32_t link, const char* site, const char* in, bool cold)
{
    put("%s%s();\n%sif (%s(ctx, 0x%08Xu, %s)) %s\n", in, cold || !m_inline_step ? "psx_tc_flush" : "psx_cyc_batch_flush",
        in, cold ? "psx_tc_returned_out" : "psx_tc_returned", link, site, resume_at(f, link).c_str());
}

// The rest of the way back as the dispatcher judges it, else leave.
void Emitter::call_return(const Function& f, const char* target, uint32_t link, uint32_t vl, const char* in)
{
    put("%sif (psx_game_call_return(ctx, %s, 0x%08Xu, %s, %uu)) %s\n%sgoto L_exit;\n", in, target, link,
        fn_name(f.entry).c_str(), vl, resume_at(f, link).c_str(), in);
}

// The same at a call through a register: the site keeps the last target
// it judged, with the function and resume address its row holds.
bool Emitter::direct_call_to(const Function& f, uint32_t link)
{
    uint32_t vl = row_number(link);
    if (vl == 0 || link == f.entry || !f.block_at(link))
        return false;
    const DispatchRow& l = m_p->rows[vl - 1];
    if (m_p->functions[l.function].entry != f.entry || l.resume != link)
        return false;
    std::string self = fn_name(f.entry);
    put("    if (((clear & 1u) || psx_tc_irq_quiet_out(ctx, bt)) && ((known & 1u) || psx_tc_direct_ok())) {\n"
        "        static PsxCallSite s_site;\n");
    put("        if ((s_site.gen == g_text_guard_gen && s_site.target == bt) ||\n"
        "            psx_game_call_judge_to(&s_site, bt, 0x%08Xu, %s, %uu)) {\n",
        link, self.c_str(), vl);
    put("            ctx->pc = s_site.resume;\n            s_site.fn(ctx);\n");
    call_returned(f, link, "s_site.gen", "            ", false);
    call_return(f, "bt", link, vl, "            ");
    put("        }\n    }\n");
    return true;
}

// A jump out of f into another function, made inline where the dispatcher,
// once f had left, would do nothing but enter it: f then leaves as the
// target does, quietly when it did. No check is made on the way in (the
// test finds nothing pending); otherwise f leaves as it always did.
void Emitter::direct_tail(const Function& f, uint32_t target)
{
    uint32_t vt = row_number(target);
    if (f.block_at(target) || vt == 0)
        return;
    const DispatchRow& t = m_p->rows[vt - 1];
    uint32_t t_entry = m_p->functions[t.function].entry;
    if (t_entry == f.entry)
        return;
    put("    if (((clear & 1u) || psx_tc_irq_none_out(ctx)) && ((known & 1u) || psx_tc_jump_ok())) {\n"
        "        static uint32_t s_site;\n");
    put("        if (s_site == g_text_guard_gen || psx_game_tail_judge(&s_site, 0x%08Xu, %s, 0x%08Xu, %uu)) {\n", target,
        fn_name(t_entry).c_str(), t.resume, vt);
    put("            ctx->pc = 0x%08Xu;\n            if (%s(ctx, 0u))\n                return %s;\n            goto L_exit;\n        }\n    }\n",
        t.resume, body_name(t_entry).c_str(), m_leaf_copy ? "1" : "psx_tc_leave_quiet()");
}

// The targets of the proven table jump at pc that the dispatcher, entered
// there, would do nothing but resume f at.
std::vector<uint32_t> Emitter::jump_targets(const Function& f, uint32_t pc) const
{
    std::vector<uint32_t> to;
    auto it = f.tables.find(pc);
    if (it == f.tables.end())
        return to;
    for (uint32_t t : it->second) {
        uint32_t v = row_number(t);
        if (v == 0 || t == f.entry || !f.block_at(t))
            continue;
        const DispatchRow& r = m_p->rows[v - 1];
        if (m_p->functions[r.function].entry == f.entry && r.resume == t)
            to.push_back(t);
    }
    return to;
}

// A table jump's block b whose static form commits at its end: the cases
// whose static forms expect exactly the state it leaves.
std::set<uint32_t> Emitter::jump_chains(const Function& f, const Block& b) const
{
    std::set<uint32_t> in;
    auto it = m_plans.find(b.start);
    if (b.end != BlockEnd::Jump || b.count < 2 || it == m_plans.end() || it->second.end != 2)
        return in;
    uint32_t pc = b.start + 4 * (b.count - 2);
    Insn i = decode(text().word(pc));
    if (i.op != Op::Jr || i.rs == 31)
        return in;
    for (uint32_t t : jump_targets(f, pc))
        if (fast_chains(it->second, t))
            in.insert(t);
    return in;
}

// A proven table jump goes straight to its target's block where the
// dispatcher would do nothing but resume this function there: the site
// keeps the generation at which the runtime judged every target so. Its
// block is left open for the dispatcher's way (direct_jump_end).
bool Emitter::direct_jump(const Function& f, uint32_t pc)
{
    std::vector<uint32_t> to = jump_targets(f, pc);
    if (to.empty())
        return false;
    std::string list;
    for (uint32_t t : to) {
        char c[16];
        std::snprintf(c, sizeof c, "%s0x%08Xu", list.empty() ? "" : ", ", t);
        list += c;
    }
    put("    {\n    static uint32_t s_site;\n    static const uint32_t k_to[%zu] = {%s};\n", to.size(), list.c_str());
    put("    if (((clear & 1u) || psx_tc_irq_quiet_out(ctx, bt)) && %s) {\n", k_jump_known);
    put("        if (s_site == g_text_guard_gen || (%spsx_game_jump_judge(&s_site, k_to, %zuu, %s))) {\n", judge_clears(), to.size(),
        fn_name(f.entry).c_str());
    jump_cases(to, {}, "            ");
    put("        }\n    }\n");
    m_jump_to = to;
    return true;
}

// The word index of bt from the first target, rotated so that a misaligned
// one falls past the last case; the cases in `chained` entered past their
// state tests, with pc already 0 (else each case makes it 0).
void Emitter::jump_cases(const std::vector<uint32_t>& to, const std::set<uint32_t>& chained, const char* in,
                         const FastPlan* p)
{
    put("%suint32_t jd = bt - 0x%08Xu;\n%sswitch ((jd >> 2) | (jd << 30)) {\n", in, to.front(), in);
    for (uint32_t t : to) {
        // The site block's static end left part of its state to the
        // chained cases (see fast_defer); any other way stores the rest.
        auto d = p ? p->defer.find(t) : std::map<uint32_t, std::pair<uint64_t, int>>::const_iterator();
        if (p && d != p->defer.end())
            put("%scase %uu:\n%s%s        goto D%d_%08X;\n", in, (t - to.front()) >> 2,
                p->out.c(d->second.first & ~p->jump_write).c_str(), reg_loads(fast_loaded(m_plans.at(t))).c_str(),
                d->second.second, t);
        else if (p && !p->jump_rest.empty())
            put("%scase %uu:\n%s        goto %s_%08X;\n", in, (t - to.front()) >> 2, p->jump_rest.c_str(),
                chained.count(t) ? "C" : "L", t);
        else
            put("%scase %uu: %sgoto %s_%08X;\n", in, (t - to.front()) >> 2, chained.empty() ? "ctx->pc = 0; " : "",
                chained.count(t) ? "C" : "L", t);
    }
    put("%sdefault: break;\n%s}\n", in, in);
}

// The end of a table jump's site. Its block's static end, with no device
// serviced and the interrupt test skipped, comes in at J_: there, while the
// generation is still the one judged, the cases that expect the state that
// end leaves are entered past their state tests; anything else takes the
// whole site. Every way on from J_ writes pc before anything reads it (a
// case 0, the site's way with `clear` set: its cases 0, else the
// dispatcher's jump the target), so pc is made 0 once, before the switch.
// Where J_ has a bit of `known` (p.jump_bit), a J_ whose tests held sets
// it; while it stays set pc is still the 0 made then (nothing that keeps
// `known` writes pc but a copy's quiet return, whose site makes it 0
// again) and the generation has not moved (everything that can move it
// clears the bit: a judge, a store made out of line, a service, a call
// that did not come back quiet from a copy), so J_ then tests the bit alone.
void Emitter::direct_jump_end(const Function& f, const Block& b)
{
    std::set<uint32_t> chained = jump_chains(f, b);
    if (!chained.empty()) {
        const FastPlan& p = m_plans[b.start];
        if (p.jump_bit)
            // Marked likely: gcc then lays the switch out on the bit's way
            // (the same instructions, measured faster on the wall).
            put("  J_%08X:\n    if (PSX_CYC_LIKELY((known & 0x%Xu) != 0) ||\n"
                "        (ctx->pc = 0, %s && s_site == g_text_guard_gen && (known |= 0x%Xu))) {\n",
                b.start, p.jump_bit, k_jump_known, p.jump_bit);
        else
            put("  J_%08X:\n    ctx->pc = 0;\n    if (%s && s_site == g_text_guard_gen) {\n", b.start, k_jump_known);
        jump_cases(m_jump_to, chained, "        ", &p);
        put("    }\n%s    goto Q_flushed_%08X;\n", p.jump_rest.c_str(), b.start);
    }
    put("    }\n");
    m_jump_to.clear();
}

// A branch's step mask and, but for J and JAL, its decision as C.
uint32_t Emitter::branch_step(const Insn& i, std::string& cond)
{
    std::string rs = reg(i.rs), rt = reg(i.rt);
    uint32_t link = is_call(i.op) ? bit(31) : 0;
    switch (i.op) {
    case Op::Beq: cond = rs + " == " + rt; return bit(i.rs) | bit(i.rt);
    case Op::Bne: cond = rs + " != " + rt; return bit(i.rs) | bit(i.rt);
    case Op::Blez: cond = "(int32_t)" + rs + " <= 0"; return bit(i.rs);
    case Op::Bgtz: cond = "(int32_t)" + rs + " > 0"; return bit(i.rs);
    case Op::Bltz: case Op::Bltzal: cond = "(int32_t)" + rs + " < 0"; return bit(i.rs) | link;
    case Op::Bgez: case Op::Bgezal: cond = "(int32_t)" + rs + " >= 0"; return bit(i.rs) | link;
    case Op::J: return 0;
    case Op::Jal: return bit(31);
    case Op::Jr: cond = rs; return bit(i.rs);
    case Op::Jalr: cond = rs; return bit(i.rs) | bit(i.rd);
    default: return 0;
    }
}

// A block end: the branch decision and the link are made before the delay
// slot runs; after it the batch is flushed and interrupts are checked at the
// address that runs next. Game code makes calls and computed jumps itself
// where the dispatcher would do nothing but enter the target; otherwise they
// leave, the dispatcher enters the callee and the caller again at the return
// address.
void Emitter::branch(const Function& f, const Block& b, const Insn& i, uint32_t pc, const Block* following)
{
    bool leave_only = b.end == BlockEnd::JumpNoSlot;
    uint32_t link = pc + 8;
    // A reserved word in the slot raises its exception before the decision
    // is used; the decision is then not kept.
    bool slot_reserved = !leave_only && decode(text().word(pc + 4)).op == Op::Invalid;
    // Where the block's words are run (m_exact_run), the run made the
    // decision, the link and the delay slot.
    if (!m_exact_run) {
        std::string cond;
        put("    /* %08X %s */\n", pc, mnemonic(i.op));
        step(branch_step(i, cond));
        if (!cond.empty() && !slot_reserved)
            put("    bt = %s;\n", cond.c_str());
        unsigned link_reg = i.op == Op::Jalr ? i.rd : is_call(i.op) ? 31 : 0;
        if (link_reg != 0)
            put("    ctx->gpr[%u] = 0x%08Xu;\n", link_reg, link);
        if (leave_only) {
            put("    /* the delay slot cannot run here: the function leaves after the branch */\n");
        } else {
            uint32_t s = pc + 4;
            Insn slot = decode(text().word(s));
            if (slot.op == Op::Invalid) {
                reserved(s);
                return;
            }
            fast_label(s);
            if ((s & 15u) == 0 || guard_at(s) >= 0)
                fetch(s);
            m_slot_of = pc;
            insn(slot, s);
            m_slot_of = 0;
        }
    }

    if (m_fast_end == 1)
        put("Q_end_%08X:\n", b.start);
    flush();
    m_cold = false;
    if (m_fast_end == 2)
        put("Q_flushed_%08X:\n", b.start);
    switch (i.op) {
    case Op::J:
        if (game() && !leave_only)
            direct_tail(f, i.jump_target(pc));
        put("    %s\n", irq(i.jump_target(pc), game()).c_str());
        put("    %s\n", continue_at(f, i.jump_target(pc), leave_only).c_str());
        break;
    // Game code enters the callee itself, and goes on at the return
    // address, wherever the dispatcher would do nothing else.
    case Op::Jal:
        if (!(game() && !leave_only && direct_call(f, i.jump_target(pc), link)))
            put("    %s\n", irq(i.jump_target(pc), game()).c_str());
        if (game() && !leave_only)
            put("    if (psx_game_call_at(ctx, 0x%08Xu, 0x%08Xu, %s, 0x%08Xu)) %s\n    goto L_exit;\n", i.jump_target(pc),
                link, fn_name(f.entry).c_str(), row_number(i.jump_target(pc)) | row_number(link) << 16,
                resume_at(f, link).c_str());
        else
            put("    ctx->pc = 0x%08Xu; goto L_exit;\n", i.jump_target(pc));
        break;
    case Op::Jr:
    case Op::Jalr:
        // A return tells a caller that made the call inline when nothing
        // ran after its interrupt test found nothing.
        if (game() && !leave_only && i.op == Op::Jr && i.rs == 31) {
            put("    if ((clear & 1u) || psx_tc_irq_none_out(ctx)) { ctx->pc = bt; return %s; }\n",
                m_leaf_copy ? "1" : "psx_tc_leave_quiet()");
            put("    psx_check_interrupts_at(ctx, bt);\n    ctx->pc = bt; goto L_exit;\n");
            break;
        }
        if (!(game() && !leave_only && (i.op == Op::Jalr ? direct_call_to(f, link) : i.rs != 31 && direct_jump(f, pc))))
            put("    %s\n", irq("bt").c_str());
        if (game() && !leave_only && i.op == Op::Jalr)
            put("    if (psx_game_call(ctx, bt, 0x%08Xu, %s)) %s\n    goto L_exit;\n", link, fn_name(f.entry).c_str(),
                resume_at(f, link).c_str());
        else if (game() && !leave_only && i.rs != 31) {
            put("    if (psx_game_jump(ctx, bt, %s)) goto L_enter;\n    goto L_exit;\n", fn_name(f.entry).c_str());
            if (!m_jump_to.empty())
                direct_jump_end(f, b);
        }
        else
            put("    ctx->pc = bt; goto L_exit;\n");
        break;
    default: {
        uint32_t t = i.branch_target(pc);
        // A taken BLTZAL/BGEZAL is a call; not taken, it runs on like a branch.
        std::string taken = continue_at(f, t, leave_only || is_call(i.op));
        put("    if (bt) { %s %s }\n", irq(t, game()).c_str(), taken.c_str());
        put("    %s\n", irq(link, game()).c_str());
        if (leave_only || !following || following->start != link)
            put("    %s\n", continue_at(f, link, leave_only).c_str());
        break;
    }
    }
}

}  // namespace KestravinV4::translator::emit
