// Function discovery, block splitting and the dispatch rows.
#include "tools/translator/program.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "tools/translator/mips_decode.h"

namespace KestravinV4::translator {

Text make_text(const ElfImage& elf)
{
    Text t;
    if (elf.text.empty())
        return t;
    t.start = elf.text.front().addr;
    const TextChunk& last = elf.text.back();
    t.end = last.addr + 4 * (uint32_t)last.words.size();
    t.words.assign((t.end - t.start) / 4, 0);
    t.present.assign(t.words.size(), 0);
    for (const TextChunk& c : elf.text) {
        size_t base = (c.addr - t.start) / 4;
        for (size_t k = 0; k < c.words.size(); k++) {
            t.words[base + k] = c.words[k];
            t.present[base + k] = 1;
        }
    }
    return t;
}

const Block* Function::block_at(uint32_t addr) const
{
    auto it = std::lower_bound(blocks.begin(), blocks.end(), addr,
                               [](const Block& b, uint32_t a) { return b.start < a; });
    return it != blocks.end() && it->start == addr ? &*it : nullptr;
}

static std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

namespace {

class Analyser {
public:
    Analyser(const ElfImage& elf, bool jump_tables) : m_elf(elf), m_jump_tables(jump_tables) { m_p.text = make_text(elf); }

    Program run()
    {
        find_entries();
        for (uint32_t e : m_entries)
            m_p.functions.push_back(build_function(e));
        m_p.stubs.assign(m_stubs.begin(), m_stubs.end());
        build_rows();
        for (const auto& [addr, msg] : m_warned)
            m_p.warnings.push_back(msg);
        return std::move(m_p);
    }

private:
    const Text& text() const { return m_p.text; }

    void add_call_target(uint32_t t)
    {
        if (text().contains(t))
            m_entries.insert(t);
        else
            m_stubs.insert(t);
    }

    void find_entries()
    {
        if (text().contains(m_elf.entry))
            m_entries.insert(m_elf.entry);
        else
            m_stubs.insert(m_elf.entry);
        for (uint32_t s : m_elf.func_symbols)
            if (text().contains(s))
                m_entries.insert(s);
        // Every call in the text, reachable or not: a callee that is only
        // called from code reached through a register still gets its entry.
        for (uint32_t a = text().start; a < text().end; a += 4) {
            if (!text().contains(a))
                continue;
            Insn i = decode(text().word(a));
            if (i.op == Op::Jal)
                add_call_target(i.jump_target(a));
            else if (i.op == Op::Bltzal || i.op == Op::Bgezal)
                add_call_target(i.branch_target(a));
        }
    }

    bool other_entry(uint32_t a, uint32_t self) const { return a != self && m_entries.count(a) != 0; }

    // A delay slot that cannot run: another branch (its effect would depend
    // on pipeline details no compiler relies on) or a word outside the text.
    bool slot_ok(uint32_t branch_pc)
    {
        uint32_t s = branch_pc + 4;
        if (!text().contains(s)) {
            m_warned.emplace(branch_pc, "branch at " + hex(branch_pc) + " has no delay slot in the text; the function leaves after it");
            return false;
        }
        if (has_delay_slot(decode(text().word(s)).op)) {
            m_warned.emplace(branch_pc, "branch in the delay slot of " + hex(branch_pc) + " is not run; the function leaves after the first branch");
            return false;
        }
        return true;
    }

    // A register-indexed jump through a table of text addresses, as a C
    // switch compiles: the bound check (sltiu, beqz), idx << 2, the table
    // base from lui/addiu, addu, lw, jr. Proven over straight-line code
    // [start, jr_pc] that nothing else jumps into.
    struct TableJump {
        uint32_t jr_pc = 0, start = 0;
        std::vector<uint32_t> targets;
    };

    // What the walk knows of a register: an unknown value (each write of one
    // is a value of its own), a constant, 4 * value + c, the table word at
    // c + 4 * value, or the flag value < c.
    struct Val {
        enum Kind : uint8_t { Unknown, Const, Scaled, Word, Below } kind = Unknown;
        uint32_t id = 0, c = 0;
    };

    static int written_gpr(const Insn& i)
    {
        switch (i.op) {
        case Op::Sll: case Op::Srl: case Op::Sra: case Op::Sllv: case Op::Srlv: case Op::Srav:
        case Op::Mfhi: case Op::Mflo: case Op::Add: case Op::Addu: case Op::Sub: case Op::Subu:
        case Op::And: case Op::Or: case Op::Xor: case Op::Nor: case Op::Slt: case Op::Sltu:
            return i.rd;
        case Op::Addi: case Op::Addiu: case Op::Slti: case Op::Sltiu: case Op::Andi: case Op::Ori:
        case Op::Xori: case Op::Lui: case Op::Mfc0: case Op::Mfc2: case Op::Cfc2:
            return i.rt;
        default:
            return is_load(i.op) ? i.rt : -1;
        }
    }

    // Code that can run on into `a`: a conditional branch's fall-through
    // counts, a jump's or call's delay slot does not.
    bool runs_into(uint32_t a) const
    {
        uint32_t p = a - 4;
        if (!text().contains(p) || m_entries.count(a))
            return false;
        Op op = decode(text().word(p)).op;
        if (op == Op::Invalid || op == Op::Syscall || op == Op::Break || op == Op::Rfe)
            return false;
        if (has_delay_slot(op))   // `a` is its delay slot: reached after the branch itself
            return !is_call(op) && !is_jump(op) && !(text().contains(p - 4) && has_delay_slot(decode(text().word(p - 4)).op));
        if (text().contains(p - 4)) {
            Op before = decode(text().word(p - 4)).op;
            if (has_delay_slot(before) && (is_jump(before) || is_call(before)))
                return false;   // `p` is a jump's delay slot: `a` is not its successor
        }
        return true;
    }

    bool read_jump_table(uint32_t jr_pc, uint32_t entry, TableJump& out)
    {
        constexpr uint32_t k_walk = 32;   // instructions looked at before the jr
        constexpr uint32_t k_max_entries = 65536;
        uint32_t start = jr_pc;
        for (uint32_t n = 0; n < k_walk && start != entry && runs_into(start); n++)
            start -= 4;

        Val v[32];
        uint32_t ids = 0;
        for (Val& r : v)
            r = {Val::Unknown, ids++, 0};
        v[0] = {Val::Const, 0, 0};
        std::map<uint32_t, uint32_t> bound;   // value id -> entries
        // A load's value reaches the instruction after its delay slot only.
        int loading = -1;
        if (text().contains(start - 4)) {
            Insn before = decode(text().word(start - 4));
            if (is_load(before.op))
                loading = before.rt;
        }
        for (uint32_t a = start;; a += 4) {
            Insn i = decode(text().word(a));
            if (loading > 0 && (i.rs == loading || i.rt == loading))
                return false;
            if (a == jr_pc)
                break;
            loading = is_load(i.op) ? i.rt : -1;
            if (i.op == Op::Beq || i.op == Op::Bne) {
                const Val& f = i.rt == 0 ? v[i.rs] : v[i.rt];
                if ((i.rt == 0 || i.rs == 0) && f.kind == Val::Below) {
                    if (i.op == Op::Bne)   // run on when out of range: not a table
                        return false;
                    auto [it, fresh] = bound.emplace(f.id, f.c);
                    if (!fresh)
                        it->second = std::min(it->second, f.c);
                }
                continue;
            }
            int rd = written_gpr(i);
            if (rd <= 0)
                continue;
            const Val &s = v[i.rs], &t = v[i.rt];
            Val r{Val::Unknown, ids++, 0};
            switch (i.op) {
            case Op::Lui:
                r = {Val::Const, 0, (uint32_t)i.imm << 16};
                break;
            case Op::Addiu:
                if (s.kind == Val::Const || s.kind == Val::Scaled)
                    r = {s.kind, s.id, s.c + i.simm()};
                else if (s.kind == Val::Unknown && i.imm == 0)
                    r = s;
                break;
            case Op::Ori:
                if (s.kind == Val::Const)
                    r = {Val::Const, 0, s.c | i.imm};
                break;
            case Op::Addu:
            case Op::Or:
                if (s.kind == Val::Const && t.kind == Val::Const)
                    r = {Val::Const, 0, i.op == Op::Addu ? s.c + t.c : s.c | t.c};
                else if (t.kind == Val::Const && t.c == 0)
                    r = s;
                else if (s.kind == Val::Const && s.c == 0)
                    r = t;
                else if (i.op == Op::Addu && s.kind == Val::Const && t.kind == Val::Scaled)
                    r = {Val::Scaled, t.id, t.c + s.c};
                else if (i.op == Op::Addu && s.kind == Val::Scaled && t.kind == Val::Const)
                    r = {Val::Scaled, s.id, s.c + t.c};
                break;
            case Op::Sll:
                if (t.kind == Val::Unknown && i.sa == 2)
                    r = {Val::Scaled, t.id, 0};
                break;
            case Op::Sltiu:
                if (s.kind == Val::Unknown && i.simm() <= k_max_entries)
                    r = {Val::Below, s.id, i.simm()};
                break;
            case Op::Lw:
                if (s.kind == Val::Scaled)
                    r = {Val::Word, s.id, s.c + i.simm()};
                break;
            default:
                break;
            }
            v[rd] = r;
        }

        const Val& w = v[decode(text().word(jr_pc)).rs];
        if (w.kind != Val::Word || (w.c & 3u))
            return false;
        auto limit = bound.find(w.id);
        bool bounded = limit != bound.end();
        uint32_t count = bounded ? limit->second : k_max_entries;
        auto next = m_entries.upper_bound(entry);
        uint32_t reach_end = next != m_entries.end() ? *next : text().end;
        out.jr_pc = jr_pc;
        out.start = start;
        for (uint32_t k = 0; k < count && (uint64_t)w.c + 4ull * k + 4 <= 0x100000000ull; k++) {
            uint32_t word;
            bool plausible = rodata_word(m_elf, w.c + 4 * k, word) && text().contains(word) &&
                             word >= entry && word < reach_end;
            if (!plausible) {
                if (bounded)   // a table the bound says is longer: the reading is wrong
                    return false;
                break;
            }
            out.targets.push_back(word);
        }
        return !out.targets.empty() && (!bounded || out.targets.size() == count);
    }

    // Heads of the function at `entry`, and the addresses control reaches
    // other than by running on (branch and jump targets, return points).
    struct Heads {
        std::set<uint32_t> heads, targets;
        std::vector<TableJump> tables;
    };

    Heads find_heads(uint32_t entry, const std::set<uint32_t>& refused)
    {
        Heads h;
        h.heads.insert(entry);
        std::set<uint32_t> scanned;
        std::vector<uint32_t> work{entry}, jrs;
        auto add = [&](uint32_t t) {
            if (text().contains(t) && !other_entry(t, entry) && h.heads.insert(t).second)
                work.push_back(t);
        };
        auto add_target = [&](uint32_t t) {
            h.targets.insert(t);
            add(t);
        };
        for (;;) {
            while (!work.empty()) {
                uint32_t a = work.back();
                work.pop_back();
                while (text().contains(a) && scanned.insert(a).second) {
                    Insn i = decode(text().word(a));
                    if (i.op == Op::Invalid)
                        break;
                    if (has_delay_slot(i.op)) {
                        // Successors of a branch whose slot cannot run become
                        // resume points too, so the dispatcher can go on there.
                        slot_ok(a);
                        switch (i.op) {
                        case Op::Beq: case Op::Bne: case Op::Blez: case Op::Bgtz: case Op::Bltz: case Op::Bgez:
                            add_target(i.branch_target(a));
                            add(a + 8);
                            break;
                        case Op::J:
                            add_target(i.jump_target(a));
                            break;
                        case Op::Jr:
                            if (m_jump_tables && !refused.count(a))
                                jrs.push_back(a);
                            break;
                        default:   // calls come back to the address after their delay slot
                            add_target(a + 8);
                            break;
                        }
                        break;
                    }
                    if (other_entry(a + 4, entry))
                        break;
                    a += 4;
                }
            }
            if (jrs.empty())
                return h;
            // Tables are read once the code around them is known; their
            // targets may lead to more code and more tables.
            for (uint32_t jr_pc : jrs) {
                TableJump t;
                if (!read_jump_table(jr_pc, entry, t))
                    continue;
                for (uint32_t target : t.targets)
                    add_target(target);
                h.tables.push_back(std::move(t));
            }
            jrs.clear();
        }
    }

    Function build_function(uint32_t entry)
    {
        // A table whose index code something else jumps into is not proven:
        // the registers there may hold anything. Its jump is refused and the
        // function built again without it.
        std::set<uint32_t> refused;
        Heads h;
        for (;;) {
            h = find_heads(entry, refused);
            bool proven = true;
            for (const TableJump& t : h.tables) {
                auto it = h.targets.upper_bound(t.start);
                if (it != h.targets.end() && *it <= t.jr_pc) {
                    refused.insert(t.jr_pc);
                    proven = false;
                }
            }
            if (proven)
                break;
        }
        const std::set<uint32_t>& heads = h.heads;

        Function f;
        f.entry = entry;
        f.lo = 0xFFFFFFFFu;
        for (uint32_t h : heads) {
            Block b;
            b.start = h;
            uint32_t a = h;
            for (;;) {
                Insn i = decode(text().word(a));
                b.count++;
                if (i.op == Op::Invalid) {
                    b.end = BlockEnd::Reserved;
                    break;
                }
                if (has_delay_slot(i.op)) {
                    if (slot_ok(a)) {
                        b.count++;
                        b.end = BlockEnd::Jump;
                    } else {
                        b.end = BlockEnd::JumpNoSlot;
                    }
                    break;
                }
                uint32_t n = a + 4;
                if (other_entry(n, entry)) {
                    b.end = BlockEnd::FallThrough;
                } else if (!text().contains(n)) {
                    b.end = BlockEnd::OffText;
                } else if (heads.count(n)) {
                    b.end = BlockEnd::Linear;
                } else {
                    a = n;
                    continue;
                }
                b.next = n;
                break;
            }
            f.lo = std::min(f.lo, b.start);
            f.hi = std::max(f.hi, b.start + 4 * b.count);
            f.blocks.push_back(b);
        }
        return f;
    }

    // Entry rows win over resume rows at the same address; a resume point
    // shared by several functions goes to the lowest entry.
    void build_rows()
    {
        std::map<uint32_t, DispatchRow> rows;
        for (uint32_t k = 0; k < m_p.functions.size(); k++)
            rows[m_p.functions[k].entry] = {m_p.functions[k].entry, 0, k};
        for (uint32_t k = 0; k < m_p.functions.size(); k++) {
            for (const Block& b : m_p.functions[k].blocks) {
                if (rows.count(b.start) == 0) {
                    rows[b.start] = {b.start, b.start, k};
                    m_p.resume_rows++;
                }
            }
        }
        for (const auto& [addr, row] : rows)
            m_p.rows.push_back(row);
    }

    const ElfImage& m_elf;
    const bool m_jump_tables;
    Program m_p;
    std::set<uint32_t> m_entries;
    std::set<uint32_t> m_stubs;
    std::map<uint32_t, std::string> m_warned;
};

}  // namespace

Program analyse(const ElfImage& elf, bool jump_tables) { return Analyser(elf, jump_tables).run(); }

}  // namespace KestravinV4::translator
