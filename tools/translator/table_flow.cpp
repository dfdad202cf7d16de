// Jump-table proof by forward data flow over a function's blocks.
#include "tools/translator/table_flow.h"

#include <algorithm>

#include "tools/translator/mips_decode.h"

namespace KestravinV4::translator {

namespace {

constexpr uint32_t k_max_entries = 65536;
// Passes over the blocks before the pass gives up on a function (the states
// only lose precision, so a function needs a few passes per loop nest).
constexpr uint32_t k_max_rounds = 64;

// What is known of a register: nothing but which value it holds (each
// unknown value has an id), a constant, 4 * v + c, the table word at
// c + 4 * v, or the flag v < c.
struct Val {
    enum Kind : uint8_t { Unknown, Const, Scaled, Word, Below } kind = Unknown;
    uint32_t id = 0, c = 0;
    bool operator==(const Val& o) const { return kind == o.kind && id == o.id && c == o.c; }
    bool operator!=(const Val& o) const { return !(*this == o); }
};

struct State {
    bool reached = false;
    Val r[32];
    std::map<uint32_t, uint32_t> below;   // unknown value id -> every value it can have is below this
    std::map<uint32_t, uint32_t> not_below;   // unknown value id -> no value it can have is below this

    bool operator==(const State& o) const
    {
        return reached == o.reached && std::equal(r, r + 32, o.r) && below == o.below && not_below == o.not_below;
    }
};

// Registers a called function keeps (the MIPS calling convention): s0-s7,
// gp, sp and fp. Everything else is unknown after a call.
constexpr uint32_t k_callee_saved = 0x70FF0000u;

class Flow {
public:
    explicit Flow(const TableFlowInput& in) : m_in(in), m_blocks(*in.blocks) {}

    std::vector<TableJump> run()
    {
        if (!solve())
            return {};
        std::vector<TableJump> out;
        for (const Block& b : m_blocks) {
            if (b.end != BlockEnd::Jump && b.end != BlockEnd::JumpNoSlot)
                continue;
            uint32_t jr = last_branch(b);
            Insn i = decode(word(jr));
            if (i.op != Op::Jr)
                continue;
            State s = m_in_state[b.start];
            if (!s.reached)
                continue;
            m_loading = -1;
            for (uint32_t a = b.start; a < jr; a += 4)
                step(s, a);
            if (m_loading == (int)i.rs)   // the jump would read the register before the load lands
                continue;
            TableJump t;
            if (read_table(s, i.rs, t.targets)) {
                t.jr_pc = jr;
                t.table = s.r[i.rs].c;
                out.push_back(std::move(t));
            }
        }
        return out;
    }

private:
    uint32_t word(uint32_t a) const { return m_in.text->word(a); }

    static uint32_t last_branch(const Block& b)
    {
        return b.start + 4 * (b.end == BlockEnd::Jump ? b.count - 2 : b.count - 1);
    }

    // Ids of unknown values, one per place that makes one: an instruction's
    // result (tag 0), a register merged at a block head (tag 1 + r), a
    // register at the entry (tag 64 + r), a register after a call (tag
    // 128 + r), a read too early after a load (tag 255).
    uint32_t id(uint32_t site, uint32_t tag)
    {
        auto [it, fresh] = m_ids.emplace((uint64_t)site << 8 | tag, (uint32_t)m_ids.size() + 1);
        (void)fresh;
        return it->second;
    }

    static Val unknown(uint32_t v) { return {Val::Unknown, v, 0}; }
    static Val konst(uint32_t c) { return {Val::Const, 0, c}; }

    // Every value of `v` lies below the result, or 0 when nothing bounds it.
    static uint32_t bound_of(const State& s, const Val& v)
    {
        if (v.kind == Val::Const)
            return v.c < 0xFFFFFFFFu ? v.c + 1 : 0;
        if (v.kind != Val::Unknown)
            return 0;
        auto it = s.below.find(v.id);
        return it == s.below.end() ? 0 : it->second;
    }

    static void note_below(State& s, uint32_t v, uint32_t n)
    {
        auto [it, fresh] = s.below.emplace(v, n);
        if (!fresh)
            it->second = std::min(it->second, n);
    }

    // Operand value, with the load-delay rule: the instruction right after
    // a load must not depend on which value of the register it reads.
    Val operand(const State& s, unsigned r, uint32_t a, int loading)
    {
        if (r == 0)
            return konst(0);
        if (loading == (int)r)
            return unknown(id(a, 255));
        return s.r[r];
    }

    void step(State& s, uint32_t a)
    {
        Insn i = decode(word(a));
        const int loading = m_loading;
        m_loading = -1;
        int rd = written_gpr(i);
        if (rd <= 0)
            return;
        const Val src = operand(s, i.rs, a, loading), tgt = operand(s, i.rt, a, loading);
        Val r = unknown(id(a, 0));
        switch (i.op) {
        case Op::Lui:
            r = konst((uint32_t)i.imm << 16);
            break;
        case Op::Addiu:
        case Op::Addi:
            if (src.kind == Val::Const || src.kind == Val::Scaled)
                r = {src.kind, src.id, src.c + i.simm()};
            else if (src.kind == Val::Unknown && i.imm == 0)
                r = src;
            break;
        case Op::Ori:
            if (src.kind == Val::Const)
                r = konst(src.c | i.imm);
            else if (i.imm == 0)
                r = src;
            break;
        case Op::Andi:
            if (src.kind == Val::Const) {
                r = konst(src.c & i.imm);
            } else if (((uint32_t)i.imm & ((uint32_t)i.imm + 1)) == 0) {
                s.r[rd] = r;
                note_below(s, r.id, (uint32_t)i.imm + 1);
                return;
            }
            break;
        case Op::Addu:
        case Op::Add:
        case Op::Or:
            if (src.kind == Val::Const && tgt.kind == Val::Const)
                r = konst(i.op == Op::Or ? src.c | tgt.c : src.c + tgt.c);
            else if (tgt.kind == Val::Const && tgt.c == 0)
                r = src;
            else if (src.kind == Val::Const && src.c == 0)
                r = tgt;
            else if (i.op != Op::Or && src.kind == Val::Const && tgt.kind == Val::Scaled)
                r = {Val::Scaled, tgt.id, tgt.c + src.c};
            else if (i.op != Op::Or && src.kind == Val::Scaled && tgt.kind == Val::Const)
                r = {Val::Scaled, src.id, src.c + tgt.c};
            break;
        case Op::Sll:
            if (tgt.kind == Val::Unknown && i.sa == 2)
                r = {Val::Scaled, tgt.id, 0};
            else if (tgt.kind == Val::Const)
                r = konst(tgt.c << i.sa);
            break;
        case Op::Sltiu:
            if (src.kind == Val::Unknown && i.simm() <= k_max_entries)
                r = {Val::Below, src.id, i.simm()};
            else if (src.kind == Val::Const)
                r = konst(src.c < i.simm() ? 1 : 0);
            break;
        case Op::Sltu:
            if (src.kind == Val::Unknown && tgt.kind == Val::Const && tgt.c <= k_max_entries)
                r = {Val::Below, src.id, tgt.c};
            else if (src.kind == Val::Const && tgt.kind == Val::Const)
                r = konst(src.c < tgt.c ? 1 : 0);
            break;
        case Op::Lw:
            if (src.kind == Val::Scaled)
                r = {Val::Word, src.id, src.c + i.simm()};
            break;
        case Op::Lbu:
        case Op::Lhu:
            s.r[rd] = r;
            note_below(s, r.id, i.op == Op::Lbu ? 0x100u : 0x10000u);
            m_loading = rd;
            return;
        default:
            break;
        }
        s.r[rd] = r;
        if (is_load(i.op))
            m_loading = rd;
    }

    // The state after a block, on each edge out of it.
    struct Edge {
        uint32_t to;
        State s;
    };

    void block_edges(const Block& b, State s, std::vector<Edge>& out)
    {
        m_loading = -1;
        if (b.end != BlockEnd::Jump && b.end != BlockEnd::JumpNoSlot) {
            for (uint32_t k = 0; k < b.count; k++)
                step(s, b.start + 4 * k);
            if (b.end == BlockEnd::Linear)
                out.push_back({b.next, s});
            return;
        }
        uint32_t br = last_branch(b);
        for (uint32_t a = b.start; a < br; a += 4)
            step(s, a);
        Insn i = decode(word(br));
        // The branch reads its operands before the slot runs.
        Val x = operand(s, i.rs, br, m_loading), y = operand(s, i.rt, br, m_loading);
        step(s, br);
        if (b.end == BlockEnd::Jump)
            step(s, br + 4);
        State not_taken = s, taken = s;
        if ((i.op == Op::Beq || i.op == Op::Bne) && (i.rs == 0 || i.rt == 0)) {
            const Val& f = i.rt == 0 ? x : y;
            if (f.kind == Val::Below) {
                State& in_range = i.op == Op::Beq ? not_taken : taken;
                State& out_of_range = i.op == Op::Beq ? taken : not_taken;
                note_below(in_range, f.id, f.c);
                auto [it, fresh] = out_of_range.not_below.emplace(f.id, f.c);
                if (!fresh)
                    it->second = std::max(it->second, f.c);
            }
        }
        uint32_t after = br + 8;
        switch (i.op) {
        case Op::Beq: case Op::Bne: case Op::Blez: case Op::Bgtz: case Op::Bltz: case Op::Bgez:
            out.push_back({i.branch_target(br), taken});
            out.push_back({after, not_taken});
            break;
        case Op::J:
            out.push_back({i.jump_target(br), s});
            break;
        case Op::Jr: {
            auto it = m_in.known->find(br);
            if (it != m_in.known->end())
                for (uint32_t t : it->second)
                    out.push_back({t, s});
            break;
        }
        default:
            // Calls come back after their slot with what the callee keeps.
            if (is_call(i.op)) {
                for (unsigned r = 1; r < 32; r++)
                    if (!(k_callee_saved >> r & 1))
                        s.r[r] = unknown(id(after, 128 + r));
                if (i.op == Op::Bltzal || i.op == Op::Bgezal)
                    s.r[31] = konst(after);
                out.push_back({after, s});
            }
            break;
        }
    }

    // The value of register r at head h, from every way in.
    Val merge_reg(uint32_t h, const std::vector<const State*>& in, unsigned r, State& out)
    {
        const Val& first = in[0]->r[r];
        bool same = std::all_of(in.begin(), in.end(), [&](const State* s) { return s->r[r] == first; });
        if (same) {
            if (first.kind != Val::Const) {
                uint32_t n = 0;
                bool all = true;
                for (const State* s : in) {
                    auto it = s->below.find(first.id);
                    if (it == s->below.end()) {
                        all = false;
                        break;
                    }
                    n = std::max(n, it->second);
                }
                if (all)
                    note_below(out, first.id, n);
                uint32_t m = 0xFFFFFFFFu;
                for (const State* s : in) {
                    auto it = s->not_below.find(first.id);
                    m = it == s->not_below.end() ? 0 : std::min(m, it->second);
                }
                if (m != 0)
                    out.not_below[first.id] = m;
            }
            return first;
        }
        Val phi = unknown(id(h, 1 + r));
        uint32_t n = 0;
        for (const State* s : in) {
            uint32_t b = bound_of(*s, s->r[r]);
            if (b == 0) {
                n = 0;
                break;
            }
            n = std::max(n, b);
        }
        if (n != 0)
            note_below(out, phi.id, n);
        return phi;
    }

    // A flag v < c that holds on every way in, about the value of one
    // register q in each of them.
    bool merge_below(uint32_t h, const std::vector<const State*>& in, unsigned r, Val& out)
    {
        uint32_t c = 0;
        for (const State* s : in)
            if (s->r[r].kind == Val::Below) {
                c = s->r[r].c;
                break;
            }
        if (c == 0)
            return false;
        for (unsigned q = 1; q < 32; q++) {
            if (q == r)
                continue;
            bool ok = true;
            for (const State* s : in) {
                const Val &f = s->r[r], &v = s->r[q];
                bool flag = f.kind == Val::Below && f.c == c && v.kind == Val::Unknown && v.id == f.id;
                bool known = f.kind == Val::Const && v.kind == Val::Const && f.c == (v.c < c ? 1u : 0u);
                if (!flag && !known) {
                    ok = false;
                    break;
                }
            }
            if (!ok)
                continue;
            const Val& q0 = in[0]->r[q];
            bool q_same = std::all_of(in.begin(), in.end(), [&](const State* s) { return s->r[q] == q0; });
            out = {Val::Below, q_same ? q0.id : id(h, 1 + q), c};
            return true;
        }
        return false;
    }

    State merge(uint32_t h, const std::vector<const State*>& in)
    {
        State out;
        out.reached = true;
        for (unsigned r = 1; r < 32; r++) {
            Val v = merge_reg(h, in, r, out);
            if (v.kind == Val::Unknown && v.id == id(h, 1 + r)) {
                Val f;
                if (merge_below(h, in, r, f))
                    v = f;
            }
            out.r[r] = v;
        }
        out.r[0] = konst(0);
        return out;
    }

    // Blocks in address order, each merged from the latest states of its
    // predecessors, until no state changes: straight code settles in one
    // pass, each loop in a few more.
    bool solve()
    {
        std::map<uint32_t, size_t> at;
        for (size_t k = 0; k < m_blocks.size(); k++)
            at[m_blocks[k].start] = k;
        State entry;
        entry.reached = true;
        for (unsigned r = 1; r < 32; r++)
            entry.r[r] = unknown(id(m_in.entry, 64 + r));
        entry.r[0] = konst(0);

        std::vector<State> in_state(m_blocks.size());
        std::vector<std::vector<Edge>> out(m_blocks.size());
        std::vector<std::vector<size_t>> preds(m_blocks.size());
        for (size_t k = 0; k < m_blocks.size(); k++) {
            std::vector<Edge> probe;
            block_edges(m_blocks[k], entry, probe);
            for (const Edge& e : probe) {
                auto it = at.find(e.to);
                if (it != at.end() && std::find(preds[it->second].begin(), preds[it->second].end(), k) ==
                                          preds[it->second].end())
                    preds[it->second].push_back(k);
            }
        }
        for (uint32_t round = 0; round < k_max_rounds; round++) {
            bool changed = false;
            for (size_t k = 0; k < m_blocks.size(); k++) {
                const uint32_t h = m_blocks[k].start;
                std::vector<const State*> in;
                if (h == m_in.entry)
                    in.push_back(&entry);
                for (size_t p : preds[k])
                    for (const Edge& e : out[p])
                        if (e.to == h)
                            in.push_back(&e.s);
                if (in.empty())
                    continue;
                State s = merge(h, in);
                if (s == in_state[k])
                    continue;
                in_state[k] = std::move(s);
                out[k].clear();
                block_edges(m_blocks[k], in_state[k], out[k]);
                changed = true;
            }
            if (!changed) {
                for (size_t k = 0; k < m_blocks.size(); k++)
                    m_in_state[m_blocks[k].start] = in_state[k];
                return true;
            }
        }
        return false;
    }

    bool read_table(const State& s, unsigned rs, std::vector<uint32_t>& targets)
    {
        const Val& w = s.r[rs];
        if (w.kind != Val::Word || (w.c & 3u) || s.not_below.count(w.id))
            return false;   // no table, or an index known to lie past its end
        auto limit = s.below.find(w.id);
        bool bounded = limit != s.below.end();
        uint32_t count = bounded ? limit->second : k_max_entries;
        for (uint32_t k = 0; k < count && (uint64_t)w.c + 4ull * k + 4 <= 0x100000000ull; k++) {
            uint32_t word;
            if (!m_in.table_word(w.c + 4 * k, word) || !m_in.plausible(word)) {
                if (bounded)   // a table the bound says is longer: the reading is wrong
                    return false;
                break;
            }
            targets.push_back(word);
        }
        return !targets.empty() && (!bounded || targets.size() == count);
    }

    const TableFlowInput& m_in;
    const std::vector<Block>& m_blocks;
    std::map<uint32_t, State> m_in_state;
    std::map<uint64_t, uint32_t> m_ids;
    int m_loading = -1;
};

}  // namespace

std::vector<TableJump> find_table_jumps(const TableFlowInput& in) { return Flow(in).run(); }

}  // namespace KestravinV4::translator
