// Function discovery, block splitting and the dispatch rows.
#include "tools/translator/program.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "tools/translator/mips_decode.h"
#include "tools/translator/table_flow.h"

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
    Analyser(const ElfImage& elf, const AnalyseOptions& o) : m_elf(elf), m_o(o), m_jump_tables(o.jump_tables)
    {
        m_p.text = make_text(elf);
    }

    Program run()
    {
        if (m_o.discovery == Discovery::Symbols)
            find_entries();
        else
            discover();
        for (uint32_t e : m_entries)
            m_p.functions.push_back(build_function(e));
        m_p.stubs.assign(m_stubs.begin(), m_stubs.end());
        build_rows();
        note_code();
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

    size_t index(uint32_t a) const { return (a - text().start) / 4; }

    // Entries found by following code from the entry point and the seeds:
    // every call of reached code is an entry. Whole-image discovery then
    // looks for function starts that no call names, as a game reaches its
    // callbacks and handler tables: addresses the code builds with a LUI and
    // an ADDIU or ORI, words of data that hold a text address, and the first
    // word after a function's last instruction (past padding). A candidate
    // becomes an entry only when it is plausible code (plausible_start);
    // everything else stays data, however it decodes.
    void discover()
    {
        const bool whole = m_o.discovery == Discovery::WholeImage;
        m_code.assign(text().words.size(), 0);
        m_data.assign(text().words.size(), 0);
        std::set<uint32_t> queue, found, tried;
        auto entry = [&](uint32_t a) {
            if (!text().contains(a))
                m_stubs.insert(a);
            else if (m_entries.insert(a).second)
                queue.insert(a);
        };
        // Lowest first, so that the order of the seeds changes nothing.
        auto drain = [&] {
            while (!queue.empty()) {
                uint32_t e = *queue.begin();
                queue.erase(queue.begin());
                Heads h = find_heads(e);
                for (const TableJump& t : h.tables)
                    for (size_t k = 0; k < t.targets.size(); k++)
                        if (text().contains(t.table + 4 * (uint32_t)k))
                            m_data[index(t.table + 4 * (uint32_t)k)] = 1;
                uint32_t hi = e;
                for (const Block& b : make_blocks(e, h.heads)) {
                    hi = std::max(hi, b.start + 4 * b.count);
                    scan_block(b, whole ? &found : nullptr, entry);
                }
                if (whole) {
                    while (text().contains(hi) && text().word(hi) == 0)
                        hi += 4;
                    found.insert(hi);
                }
            }
        };
        if (m_o.entry_point)
            entry(m_elf.entry);
        for (uint32_t s : m_o.seeds)
            entry(s);
        drain();
        if (!whole)
            return;
        // One candidate at a time: the code an accepted one reaches is known
        // before the next is judged, so a pointer into the middle of a
        // function found this way does not split it. What code builds and
        // what follows a function come first (lowest first); then words of
        // data, one at a time in address order, each followed by the
        // candidates its code yields: a function whose jump table is not
        // proven yet could otherwise lose a case label to the data scan.
        auto consider = [&](uint32_t c) {
            if (!text().contains(c) && (c & 3u) == 0 && c != 0)
                m_outside.insert(c);
            if (!tried.insert(c).second || m_entries.count(c) || !plausible_start(c))
                return false;
            entry(c);
            drain();
            return true;
        };
        found.insert(m_o.candidates.begin(), m_o.candidates.end());
        for (uint32_t a = text().start;;) {
            while (!found.empty()) {
                std::set<uint32_t> round;
                round.swap(found);
                for (uint32_t c : round)
                    consider(c);
            }
            // Words before a are tried already, and code only grows.
            for (; a < text().end; a += 4)
                if (text().contains(a) && !m_code[index(a)] && !m_data[index(a)] && consider(text().word(a)))
                    break;
            if (a >= text().end && found.empty())
                break;
        }
        m_p.outside_refs.assign(m_outside.begin(), m_outside.end());
    }

    // Marks a reached block as code, makes its calls entries and collects
    // the addresses it builds that it does not use as a memory base.
    template <class Entry>
    void scan_block(const Block& b, std::set<uint32_t>* candidates, Entry& entry)
    {
        uint32_t hi16[32] = {};
        uint32_t known = 0;       // registers holding a LUI value
        uint32_t built[32] = {};
        uint32_t pending = 0;     // registers holding an address built here
        auto flush = [&](unsigned r) {
            if (candidates && (pending >> r & 1))
                candidates->insert(built[r]);
            pending &= ~(1u << r);
            known &= ~(1u << r);
        };
        for (uint32_t k = 0; k < b.count; k++) {
            uint32_t a = b.start + 4 * k;
            m_code[index(a)] = 1;
            Insn i = decode(text().word(a));
            if (i.op == Op::Jal)
                entry(i.jump_target(a));
            else if (i.op == Op::Bltzal || i.op == Op::Bgezal)
                entry(i.branch_target(a));
            if (!candidates)
                continue;
            // An address used as the base of a load or store is data.
            if ((is_load(i.op) || is_store(i.op) || i.op == Op::Lwc2 || i.op == Op::Swc2) && (pending >> i.rs & 1)) {
                pending &= ~(1u << i.rs);
                known &= ~(1u << i.rs);
            }
            int w = written_gpr(i);
            if (i.op == Op::Lui) {
                flush(i.rt);
                hi16[i.rt] = (uint32_t)i.imm << 16;
                known |= 1u << i.rt;
            } else if ((i.op == Op::Addiu || i.op == Op::Ori) && (known >> i.rs & 1) && i.rt != 0) {
                uint32_t v = i.op == Op::Addiu ? hi16[i.rs] + i.simm() : hi16[i.rs] | i.imm;
                flush(i.rt);
                built[i.rt] = v;
                pending |= 1u << i.rt;
            } else if (w > 0) {
                flush((unsigned)w);
            }
        }
        for (unsigned r = 1; r < 32; r++)
            flush(r);
    }

    // A candidate is plausible code when its body, followed through its
    // branches, is R3000A instructions only, lies in no code or table found
    // so far, holds no word that is a text address, ends every path in a
    // jump, and branches and calls only into the text. Tables and strings
    // fail one of these within a few words.
    bool plausible_start(uint32_t c)
    {
        if (!text().contains(c) || m_code[index(c)] || m_data[index(c)] || text().word(c) == 0)
            return false;
        // What a rejected candidate would have warned about is no concern.
        std::map<uint32_t, std::string> warned = m_warned;
        struct Restore {
            std::map<uint32_t, std::string>& to;
            std::map<uint32_t, std::string>& from;
            ~Restore() { to.swap(from); }
        } restore{m_warned, warned};
        Heads h = find_heads(c);
        for (uint32_t t : h.targets)
            if (!text().contains(t) || (m_code[index(t)] && !m_entries.count(t)))
                return false;
        for (const Block& b : make_blocks(c, h.heads)) {
            if (b.end != BlockEnd::Jump && b.end != BlockEnd::Linear)
                return false;
            for (uint32_t k = 0; k < b.count; k++) {
                uint32_t a = b.start + 4 * k;
                uint32_t w = text().word(a);
                // A word that is itself a text address is a pointer table:
                // as code it would be a byte load from low RAM into $at,
                // which no compiler writes.
                if (m_code[index(a)] || m_data[index(a)] || !is_r3000(w) || text().contains(w))
                    return false;
                Insn i = decode(w);
                if (i.op == Op::J || i.op == Op::Jal) {
                    uint32_t t = i.jump_target(a);
                    if (!text().contains(t) || (i.op == Op::Jal && m_code[index(t)] && !m_entries.count(t)))
                        return false;
                } else if (is_branch(i.op) && !text().contains(i.branch_target(a))) {
                    return false;
                }
            }
        }
        return true;
    }

    // Which text words translated code covers, and the reached words that
    // cannot be translated.
    void note_code()
    {
        std::vector<uint8_t> code(text().words.size(), 0);
        std::set<uint32_t> bad;
        for (const Function& f : m_p.functions) {
            for (const Block& b : f.blocks) {
                for (uint32_t k = 0; k < b.count; k++) {
                    uint32_t a = b.start + 4 * k;
                    code[index(a)] = 1;
                    if (!is_r3000(text().word(a)))
                        bad.insert(a);
                }
            }
        }
        for (uint8_t c : code)
            m_p.code_words += c;
        m_p.untranslatable.assign(bad.begin(), bad.end());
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

    // Heads of the function at `entry`, and the addresses control reaches
    // other than by running on (branch and jump targets, return points).
    struct Heads {
        std::set<uint32_t> heads, targets;
        std::vector<TableJump> tables;
    };

    Heads find_heads(uint32_t entry)
    {
        Heads h;
        h.heads.insert(entry);
        std::set<uint32_t> scanned;
        std::vector<uint32_t> work{entry};
        std::map<uint32_t, std::vector<uint32_t>> known;   // table jumps found so far
        auto add = [&](uint32_t t) {
            if (text().contains(t) && !other_entry(t, entry) && h.heads.insert(t).second)
                work.push_back(t);
        };
        auto add_target = [&](uint32_t t) {
            h.targets.insert(t);
            add(t);
        };
        for (;;) {
            bool jrs = false;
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
                            // `b` (beq with one register twice, or a
                            // compare of r0 that always holds) never runs
                            // on: what follows it may be data.
                            if (!(i.op == Op::Beq && i.rs == i.rt) && !((i.op == Op::Bgez || i.op == Op::Blez) && i.rs == 0))
                                add(a + 8);
                            break;
                        case Op::J:
                            add_target(i.jump_target(a));
                            break;
                        case Op::Jr:
                            jrs = jrs || i.rs != 31;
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
            if (!m_jump_tables || !jrs)
                return h;
            // Tables are proven over the code known so far; their targets
            // may lead to more code, whose paths the next proof covers too.
            std::vector<Block> blocks = make_blocks(entry, h.heads);
            auto next = m_entries.upper_bound(entry);
            const uint32_t reach_end = next != m_entries.end() ? *next : text().end;
            TableFlowInput in;
            in.text = &text();
            in.entry = entry;
            in.blocks = &blocks;
            in.known = &known;
            in.table_word = [this](uint32_t addr, uint32_t& w) { return rodata_word(m_elf, addr, w); };
            in.plausible = [&](uint32_t t) { return text().contains(t) && t >= entry && t < reach_end; };
            h.tables = find_table_jumps(in);
            bool grew = false;
            for (const TableJump& t : h.tables) {
                std::vector<uint32_t>& edges = known[t.jr_pc];
                if (edges == t.targets)
                    continue;
                edges = t.targets;
                grew = true;
                for (uint32_t target : t.targets)
                    add_target(target);
            }
            if (!grew)
                return h;
        }
    }

    // Blocks from a set of heads: each runs to its branch and delay slot, to
    // the next head, to another function's entry or off the text.
    std::vector<Block> make_blocks(uint32_t entry, const std::set<uint32_t>& heads)
    {
        std::vector<Block> blocks;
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
            blocks.push_back(b);
        }
        return blocks;
    }

    Function build_function(uint32_t entry)
    {
        Function f;
        f.entry = entry;
        Heads h = find_heads(entry);
        f.blocks = make_blocks(entry, h.heads);
        for (const TableJump& t : h.tables) {
            std::vector<uint32_t>& v = f.tables[t.jr_pc];
            v = t.targets;
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
        }
        f.lo = 0xFFFFFFFFu;
        for (const Block& b : f.blocks) {
            f.lo = std::min(f.lo, b.start);
            f.hi = std::max(f.hi, b.start + 4 * b.count);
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
    const AnalyseOptions& m_o;
    const bool m_jump_tables;
    std::set<uint32_t> m_outside;
    std::vector<uint8_t> m_code, m_data;   // discovery: words known as code, words of jump tables
    Program m_p;
    std::set<uint32_t> m_entries;
    std::set<uint32_t> m_stubs;
    std::map<uint32_t, std::string> m_warned;
};

}  // namespace

Program analyse(const ElfImage& elf, const AnalyseOptions& options) { return Analyser(elf, options).run(); }

}  // namespace KestravinV4::translator
