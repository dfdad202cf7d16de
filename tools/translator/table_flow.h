// Jump tables: a `jr` whose target is provably a word of a table of code
// addresses, indexed by a value the code bounds, as a C switch compiles.
//
// The proof is a forward data-flow pass over the function's blocks: every
// register holds a small symbolic value (a constant, 4 * v + c, the table
// word at c + 4 * v, the flag v < c, or an unknown value v), merged at block
// heads over every way into them, so that a bound check or a table base
// computed before a loop still holds at a jump inside it. A path the pass
// cannot see into (an indirect jump it did not resolve) reaches no block.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "tools/translator/program.h"

namespace KestravinV4::translator {

struct TableJump {
    uint32_t jr_pc = 0;
    uint32_t table = 0;              // address of the first table word
    std::vector<uint32_t> targets;   // in table order, duplicates kept
};

struct TableFlowInput {
    const Text* text = nullptr;
    uint32_t entry = 0;
    const std::vector<Block>* blocks = nullptr;   // the function's blocks so far, sorted by start
    // Jumps already resolved: their edges into the table targets.
    const std::map<uint32_t, std::vector<uint32_t>>* known = nullptr;
    // A word of read-only data (false when there is none at the address).
    std::function<bool(uint32_t addr, uint32_t& word)> table_word;
    // Whether a table word can be a target of this function's jump.
    std::function<bool(uint32_t target)> plausible;
};

// Every `jr` of the blocks that reads a table, with its targets.
std::vector<TableJump> find_table_jumps(const TableFlowInput& in);

}  // namespace KestravinV4::translator
