// A function's static forms together, and each form's end.
//
// Entry states: a block's form is worked out for the state the static forms
// running into it leave (a table jump's cases included; quiet where one
// leaves it quiet), chosen again over a few rounds as new forms leave new
// states.
// Chains: where the next block's form expects exactly the state a form
// leaves, the form's branch end with no device serviced skips the interrupt
// test and goes on past the next form's state test (C_; its cache hits are
// still tested). Only a linear end that runs into the next form fills the
// cycle batch, so only a form such an end enters takes the batch at its
// first commit (batch_in); every other commit adds its cycles to clk and
// compares with lim (psx_tc_tick), whose slow side services a device due or
// goes the unchained way.
// Deferred state: a chained end stores only the fields of the scoreboard it
// leaves that the next form's ways out read (those they leave as they are
// and those they copy); the next form's ways out overwrite the rest, and it
// is entered at a D_ entry that stores them where its cache hits fail (one
// D_ per distinct rest; a table jump's J_ stores each case's part). Guest
// registers go the same way: a chained end leaves a register it wrote in a
// local (grN), unstored, to a next form that writes it before any way out of
// its own; that form reads the local, its D_ entry stores it, and its other
// ways in load the locals it reads. A form keeps in locals the registers it
// leaves so and those it writes twice, and stores those it wrote at each way
// out and before a store instruction (whose inline path may call out).
// Warm blocks: those whose static form all but surely leaves for the exact
// form on every run keep that exact form compiled (see warm_blocks).
#include "tools/translator/emitter.h"

namespace KestravinV4::translator::emit {

// A static form's end. Inside a static form nothing changes what the
// interrupt test reads or the modes (no I/O store, no COP0 write), and a
// hit changes no tag; only a device service at the commit may. So with no
// service and `clear` set, a branch skips the test, and where the next
// block's static form expects the state this one leaves, goes on past its
// state test (its fetches are still tested). A call or return says in bit 1
// of `clear` whether psx_tc_quiet holds for the site or the caller.
void Emitter::fast_end(const Function& f, const Block& b, const FastPlan& p)
{
    // Where a next form is entered chained and stores part of the state
    // this one leaves itself, the state is stored on each way on after
    // the commit (a device service reads no scoreboard), only in part on
    // those ways; otherwise it is stored once, first.
    bool part = !p.defer.empty();
    if (!part)
        *m_out += p.out.c() + reg_stores(fast_stored(p));
    if (p.end == 0) {
        *m_out += part ? fast_go(b.next, p) : "        " + fast_go(b.next, p) + "\n";
        return;
    }
    if (p.end == 1) {
        put("        clear = known = 0u;\n        goto Q_end_%08X;\n", b.start);
        return;
    }
    uint32_t pc = b.start + 4 * (b.count - 2);
    Insn i = decode(text().word(pc));
    if (m_leaf_plain_now && p.quiet) {
        // A small function's copy that ran this far called nothing: when
        // no device is due and no interrupt either, it tells its caller so.
        // Short of lim, bit 0 of `clear` is set.
        put("        if (PSX_CYC_UNLIKELY(psx_tc_tick(&clk, lim, %uu, %s))) {\n"
            "            if (psx_tc_service(&clk, &lim)) { clear = known = 0u; goto Q_flushed_%08X; }\n"
            "            if (psx_tc_irq_none_out(ctx)) { *up_clk = clk; *up_lim = lim; ctx->pc = bt; return 2; }\n"
            "            goto Q_flushed_%08X;\n        }\n"
            "        *up_clk = clk;\n        *up_lim = lim;\n        ctx->pc = bt;\n        return 2;\n",
            p.cycles, fast_batch(p), b.start, b.start);
        return;
    }
    if (i.op == Op::Jal || i.op == Op::Jalr || i.op == Op::Jr) {
        // Bit 1 is for a callee alone: past a table jump or a return no
        // one reads it (a call's own end sets it again).
        const char* keep = fast_quiet_exit(p) && i.op != Op::Jr ? "clear = (clear & 1u) | 2u;" : "clear &= 1u;";
        if (jump_chains(f, b).empty()) {
            put("        if (%s) clear = known = 0u;\n        else %s\n", fast_commit(p.cycles, fast_batch(p)).c_str(), keep);
        } else {
            // The commit short of lim goes on at J_ (bit 0 of `clear` set).
            put("        if (PSX_CYC_UNLIKELY(psx_tc_tick(&clk, lim, %uu, %s))) {\n"
                "            if (psx_tc_service(&clk, &lim)) clear = known = 0u;\n            else %s\n        } else {\n"
                "            %s\n%s            goto J_%08X;\n        }\n",
                p.cycles, fast_batch(p), keep, keep,
                part ? (p.out.c(p.jump_write) + reg_stores(fast_stored(p))).c_str() : "", b.start);
        }
    } else {
        std::string go;
        if (i.op == Op::J) {
            if (f.block_at(i.jump_target(pc)))
                go = fast_go(i.jump_target(pc), p);
        } else {
            uint32_t t = i.branch_target(pc);
            bool taken = !is_call(i.op) && f.block_at(t), on = f.block_at(pc + 8) != nullptr;
            if (taken)
                go = part ? "        if (bt) {\n" + fast_go(t, p) + "        }\n" : "if (bt) " + fast_go(t, p) + (on ? " " : "");
            if (on)
                go += taken || part ? fast_go(pc + 8, p) : "if (!bt) " + fast_go(pc + 8, p);
            if (part && on && !taken)
                go = "        if (!bt) {\n" + go + "        }\n";
        }
        // The commit short of lim: no device due and bit 0 of `clear` set.
        if (go.empty())
            put("        if (%s) clear = known = 0u;\n", fast_commit(p.cycles, fast_batch(p)).c_str());
        else
            put("        if (PSX_CYC_UNLIKELY(psx_tc_tick(&clk, lim, %uu, %s))) {\n"
                "            if (psx_tc_service(&clk, &lim)) clear = known = 0u;\n        }\n%s",
                p.cycles, fast_batch(p), (part ? "        else {\n" + go + "        }\n" : "        else { " + go + " }\n").c_str());
    }
    if (part)
        *m_out += p.out.c() + reg_stores(fast_stored(p));
    put("        goto Q_flushed_%08X;\n", b.start);
}

// The way from a static form's end into block a: the jump, and where the
// form stores its state in part (see fast_end), first the stores of the
// way, only those a's static form needs where a is entered chained and
// stores the rest itself (at its D_ entry), as lines.
std::string Emitter::fast_go(uint32_t a, const FastPlan& p) const
{
    if (p.defer.empty())
        return "goto " + fast_next(a, p) + ";";
    auto it = p.defer.find(a);
    if (it == p.defer.end())
        return p.out.c() + reg_stores(fast_stored(p)) + "        goto " + fast_next(a, p) + ";\n";
    char t[48];
    std::snprintf(t, sizeof t, "        goto D%d_%08X;\n", it->second.second, a);
    auto r = p.defer_regs.find(a);
    uint32_t left = r != p.defer_regs.end() ? r->second : 0;
    return p.out.c(it->second.first) + reg_stores(fast_stored(p) & ~left) +
           reg_loads(fast_loaded(m_plans.at(a)) & ~(p.regs & p.local)) + t;
}

// The blocks of f a branch or a run of its own enters after b (not its
// calls' returns nor its jumps through registers).
static std::vector<uint32_t> successors(const Program& p, const Function& f, const Block& b)
{
    std::vector<uint32_t> to;
    if (b.end == BlockEnd::Linear)
        to.push_back(b.next);
    if (b.end == BlockEnd::Jump) {
        uint32_t a = b.start + 4 * (b.count - 2);
        Insn i = decode(p.text.word(a));
        if (i.op == Op::J)
            to.push_back(i.jump_target(a));
        else if (is_branch(i.op) && !is_call(i.op)) {
            to.push_back(i.branch_target(a));
            to.push_back(a + 8);
        }
    }
    std::vector<uint32_t> in;
    for (uint32_t t : to)
        if (f.block_at(t))
            in.push_back(t);
    return in;
}

// The entry states the static forms of f leave for each block they run
// into (a table jump's cases included): one for each such form that leaves
// the same countdowns and load in flight in every entry variant, with its
// stall index and latency where those are constants.
std::map<uint32_t, std::vector<Emitter::FastEntry>> Emitter::fast_into(const Function& f) const
{
    std::map<uint32_t, std::vector<FastEntry>> into;
    for (const Block& b : f.blocks) {
        auto it = m_plans.find(b.start);
        if (it == m_plans.end())
            continue;
        const Score* x = it->second.exit;
        FastEntry e;
        bool ok = true;
        for (int v = 1; v < k_variants; v++)
            ok = ok && std::memcmp(x[v].cd, x[0].cd, 32) == 0 && x[v].target == x[0].target;
        if (!ok)
            continue;
        std::memcpy(e.cd, x[0].cd, sizeof e.cd);
        e.target = x[0].target;
        bool stall = true, latency = true;
        for (int v = 1; v < k_variants; v++) {
            stall = stall && x[v].stall == x[0].stall;
            latency = latency && x[v].latency == x[0].latency;
        }
        e.stall = stall ? x[0].stall : -1;
        e.latency = latency ? (int64_t)x[0].latency : -1;
        for (uint32_t t : successors(*m_p, f, b))
            into[t].push_back(e);
        if (it->second.end == 2 && decode(text().word(b.start + 4 * (b.count - 2))).op == Op::Jr)
            for (uint32_t t : jump_targets(f, b.start + 4 * (b.count - 2)))
                into[t].push_back(e);
    }
    return into;
}

// The entry state each block's static form is worked out for: quiet, or,
// where no block with a static form that runs into it leaves it quiet, the
// state most of them leave (the first of those). A form worked out for a
// new entry state leaves a new state in its turn, so the choice is made
// again over a few rounds, until it settles.
void Emitter::fast_plan(const Function& f)
{
    m_plans.clear();
    m_jump_bits = 0;
    m_jump_site = false;
    warm_blocks(f);
    hot_heads(f);
    for (const Block& b : f.blocks)
        if (b.end == BlockEnd::Jump && b.count >= 2) {
            uint32_t pc = b.start + 4 * (b.count - 2);
            Insn i = decode(text().word(pc));
            m_jump_site |= i.op == Op::Jr && i.rs != 31 && !jump_targets(f, pc).empty();
        }
    FastEntry quiet;
    for (const Block& b : f.blocks) {
        FastPlan plan;
        if (fast_block(b, quiet, plan))
            m_plans[b.start] = plan;
    }
    auto same = [](const FastEntry& a, const FastEntry& b) {
        return std::memcmp(a.cd, b.cd, sizeof a.cd) == 0 && a.target == b.target && a.stall == b.stall &&
               a.latency == b.latency;
    };
    for (int round = 0; round < 4; round++) {
        bool moved = false;
        for (const auto& [start, entries] : fast_into(f)) {
            const FastEntry* want = &quiet;
            if (std::none_of(entries.begin(), entries.end(), [](const FastEntry& e) { return e.quiet(); })) {
                size_t most = 0;
                for (const FastEntry& e : entries) {
                    size_t n = std::count_if(entries.begin(), entries.end(), [&](const FastEntry& o) { return same(o, e); });
                    if (n > most) {
                        most = n;
                        want = &e;
                    }
                }
            }
            auto it = m_plans.find(start);
            if (it != m_plans.end() ? same(it->second.entry, *want) : !want->quiet())
                continue;
            FastPlan plan;
            if (fast_block(*f.block_at(start), *want, plan)) {
                m_plans[start] = plan;
                moved = true;
            }
        }
        if (!moved)
            break;
    }
    for (const Block& b : f.blocks) {
        auto it = m_plans.find(b.start);
        if (it == m_plans.end() || it->second.end == 1)
            continue;
        for (uint32_t t : successors(*m_p, f, b))
            if (fast_chains(it->second, t)) {
                it->second.chain.insert(t);
                m_plans[t].chained = true;
            }
    }
    for (const Block& b : f.blocks)
        for (uint32_t t : jump_chains(f, b))
            m_plans[t].chained = true;
    fast_defer(f);
    for (auto& [a, p] : m_plans)
        if (p.end == 0)
            for (uint32_t t : p.chain)
                m_plans[t].batch_in = true;
    // Bits 1 up of a body's `known` for the table jumps' J_ entries, then
    // for the forms that test more than one word, those entered from other
    // forms first (a copy has none).
    if (m_leaf_copy)
        return;
    uint64_t tag = 2;
    for (const Block& b : f.blocks)
        if (!jump_chains(f, b).empty() && tag <= 0x80000000u) {
            m_plans[b.start].jump_bit = (uint32_t)tag;
            m_jump_bits |= (uint32_t)tag;
            tag <<= 1;
        }
    for (bool chained : {true, false})
        for (auto& [a, p] : m_plans)
            if (p.chained == chained && p.hits.size() >= 2 && tag <= 0x80000000u) {
                p.tag = (uint32_t)tag;
                tag <<= 1;
            }
}

// The blocks whose static form is all but sure to leave for its exact form
// on every run: a load or store of theirs reaches outside main RAM (an I/O
// register, the scratchpad, the BIOS ROM) by a base register that holds a
// constant there, as polling loops and device code have them. Their exact
// form is then the warm way and stays compiled in the module; the others
// run their words through psx_tc_exact. The constants are the LUI, ORI,
// ADDIU and ADDI of constants along the function's own branches and runs,
// merged at block heads; a head entered only otherwise (a call's return, a
// resume) knows none. A guess alone: both ways are exact.
void Emitter::warm_blocks(const Function& f)
{
    struct Known {
        uint32_t mask = 1;   // r0 always
        uint32_t v[32] = {};
        bool seen = false;
    };
    auto step = [](Known& k, const Insn& i) {
        int w = written_gpr(i);
        if (w <= 0)
            return;
        uint32_t bit = 1u << w, src = 1u << i.rs;
        if (i.op == Op::Lui) {
            k.mask |= bit;
            k.v[w] = (uint32_t)i.imm << 16;
        } else if ((i.op == Op::Ori || i.op == Op::Addiu || i.op == Op::Addi) && (k.mask & src)) {
            k.v[w] = i.op == Op::Ori ? k.v[i.rs] | i.imm : k.v[i.rs] + i.simm();
            k.mask |= bit;
        } else {
            k.mask &= ~bit;
        }
    };
    std::map<uint32_t, Known> at;
    at[f.entry].seen = true;
    for (bool moved = true; moved;) {
        moved = false;
        for (const Block& b : f.blocks) {
            auto it = at.find(b.start);
            if (it == at.end() || !it->second.seen)
                continue;
            Known k = it->second;
            for (uint32_t n = 0; n < b.count; n++)
                step(k, decode(text().word(b.start + 4 * n)));
            for (uint32_t t : successors(*m_p, f, b)) {
                Known& d = at[t];
                Known m = k;
                if (d.seen) {
                    m.mask = d.mask & k.mask;
                    for (unsigned r = 1; r < 32; r++)
                        if ((m.mask >> r & 1u) && d.v[r] != k.v[r])
                            m.mask &= ~(1u << r);
                }
                if (!d.seen || m.mask != d.mask) {
                    d = m;
                    d.seen = true;
                    moved = true;
                }
            }
        }
    }
    m_warm.clear();
    for (const Block& b : f.blocks) {
        Known k = at.count(b.start) ? at[b.start] : Known{};
        for (uint32_t n = 0; n < b.count; n++) {
            Insn i = decode(text().word(b.start + 4 * n));
            if ((is_load(i.op) || is_store(i.op)) && (k.mask >> i.rs & 1u)) {
                uint32_t a = k.v[i.rs] + i.simm();
                if ((a & 0x1FFFFFFFu) >= 0x800000u || a >= 0xC0000000u)
                    m_warm.insert(b.start);
            }
            step(k, i);
        }
    }
}

// The blocks whose static form's test stays inline: those a way in that
// comes back on every round reaches by the test - the function's entry, a
// loop's head (the target of a branch or jump from its own block or a later
// one), the return point of a call and the cases of a table jump. Elsewhere
// (a block run into, or branched to forward) the test is mostly reached
// once after an exact form or an interrupt test, and its inline code, the
// longest part of a block's head, costs the compiler more than the call
// costs the run.
void Emitter::hot_heads(const Function& f)
{
    m_hot.clear();
    m_hot.insert(f.entry);
    for (const Block& b : f.blocks) {
        if (b.end != BlockEnd::Jump || b.count < 2)
            continue;
        uint32_t pc = b.start + 4 * (b.count - 2);
        Insn i = decode(text().word(pc));
        if (is_call(i.op))
            m_hot.insert(pc + 8);
        if (i.op == Op::J && i.jump_target(pc) <= pc)
            m_hot.insert(i.jump_target(pc));
        else if (is_branch(i.op) && i.branch_target(pc) <= pc)
            m_hot.insert(i.branch_target(pc));
        else if (i.op == Op::Jr && i.rs != 31)
            for (uint32_t t : jump_targets(f, pc))
                m_hot.insert(t);
    }
}

// A static form whose end enters the next form chained stores only the
// fields of the state it leaves that the next form's ways out read (those
// they leave as they are and those they copy): each of those ways out
// writes the rest as it writes its own state, so the stores the chain's
// forms overwrite unread are made once, where it is left. The next form
// is then entered at a D_ entry of its own, which, where its words miss,
// stores the rest before its exact form runs; one D_ entry for each rest
// its chained ways in leave. The fields a form's ways out read are right
// whichever way it was entered, so what a form stores is right too.
void Emitter::fast_defer(const Function& f)
{
    auto later = [this](uint32_t t, const std::string& rest) {
        std::vector<std::string>& l = m_plans[t].later;
        auto it = std::find(l.begin(), l.end(), rest);
        if (it != l.end())
            return (int)(it - l.begin());
        l.push_back(rest);
        return (int)l.size() - 1;
    };
    // Only a form whose end goes on chained itself gains: any other stores
    // the whole state at its end in any case.
    auto goes_on = [&](uint32_t t) {
        const FastPlan& n = m_plans[t];
        return !n.chain.empty() || !jump_chains(f, *f.block_at(t)).empty();
    };
    for (auto& [a, p] : m_plans)
        p.local = p.regs_twice;
    for (const Block& b : f.blocks) {
        auto it = m_plans.find(b.start);
        if (it == m_plans.end())
            continue;
        FastPlan& p = it->second;
        uint64_t w = p.out.written();
        for (uint32_t t : p.chain) {
            uint64_t s = p.out.closed(m_plans[t].reads);
            uint32_t regs = p.regs_dirty & m_plans[t].regs_in;
            bool state = (w & ~s) != 0 && goes_on(t);
            if (!state && regs == 0) {
                m_plans[t].whole = true;
                continue;
            }
            if (!state)
                s = w;
            p.defer[t] = {s, later(t, p.out.c(w & ~s) + reg_stores(regs))};
            p.defer_regs[t] = regs;
            p.local |= regs;
            m_plans[t].local_in |= regs;
        }
        // A table jump's end stores before J_ what every case it enters
        // chained needs, each case the rest of what it needs.
        uint64_t all = w;
        for (uint32_t t : jump_chains(f, b)) {
            uint64_t s = p.out.closed(m_plans[t].reads);
            if ((w & ~s) == 0 || !goes_on(t)) {
                m_plans[t].whole = true;
                continue;
            }
            all &= s;
            p.defer[t] = {s, later(t, p.out.c(w & ~s))};
        }
        if (all != w) {
            p.jump_write = all;
            p.jump_rest = p.out.c(w & ~all);
        }
    }
}

}  // namespace KestravinV4::translator::emit
