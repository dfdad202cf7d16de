// MIPS R3000A instruction decoding for the translator: one word becomes an
// operation and its fields, decoded by opcode and function fields alone as
// the R3000A does (fields the CPU ignores stay ignored). The R3000A check is
// stricter: it also refuses encodings a later MIPS compiler means
// differently (rotates), so that nothing built for another core slips in.
#pragma once

#include <cstdint>

namespace KestravinV4::translator {

enum class Op : uint8_t {
    Invalid,
    // SPECIAL
    Sll, Srl, Sra, Sllv, Srlv, Srav, Jr, Jalr, Syscall, Break,
    Mfhi, Mthi, Mflo, Mtlo, Mult, Multu, Div, Divu,
    Add, Addu, Sub, Subu, And, Or, Xor, Nor, Slt, Sltu,
    // REGIMM
    Bltz, Bgez, Bltzal, Bgezal,
    // jumps, branches, immediates
    J, Jal, Beq, Bne, Blez, Bgtz,
    Addi, Addiu, Slti, Sltiu, Andi, Ori, Xori, Lui,
    // coprocessors; Cop is any other coprocessor form (COP0 beyond the moves
    // and RFE, COP1, COP3, their loads and stores, LWC0/SWC0), which the CPU
    // runs as nothing once its usable bit lets it through
    Mfc0, Mtc0, Rfe, Mfc2, Cfc2, Mtc2, Ctc2, Cop2, Cop,
    // memory
    Lb, Lh, Lwl, Lw, Lbu, Lhu, Lwr, Sb, Sh, Swl, Sw, Swr, Lwc2, Swc2,
};

struct Insn {
    uint32_t word = 0;
    Op op = Op::Invalid;
    uint8_t rs = 0, rt = 0, rd = 0, sa = 0;
    uint16_t imm = 0;

    uint32_t simm() const { return (uint32_t)(int32_t)(int16_t)imm; }
    // Branch target of a PC-relative branch at `pc`.
    uint32_t branch_target(uint32_t pc) const { return pc + 4 + (simm() << 2); }
    // Target of J/JAL at `pc`: the 256 MiB region of the delay slot.
    uint32_t jump_target(uint32_t pc) const { return ((pc + 4) & 0xF0000000u) | ((word & 0x03FFFFFFu) << 2); }
};

Insn decode(uint32_t word);

// Lower-case mnemonic of any word the decoder or the R3000A check knows,
// including refused ones (beql, ll, lwc1, ...); nullptr when unknown.
const char* mnemonic(uint32_t word);
const char* mnemonic(Op op);

// True when the word belongs to the R3000A set: MIPS I with COP0 moves and
// RFE and the COP2 (GTE) moves, loads, stores and commands. Op::Cop words
// decode but stay outside it: no compiler for this CPU writes them.
bool is_r3000(uint32_t word);

// The coprocessor a coprocessor instruction names (0-3), and whether it is
// one of their loads and stores, which need the usable bit even for COP0.
inline unsigned cop_number(const Insn& i) { return (i.word >> 26) & 3u; }
inline bool cop_transfer(const Insn& i) { return (i.word >> 26) >= 48; }

// Control flow: every branch and jump has one delay slot.
bool is_branch(Op op);          // conditional branches, including the linking ones
bool is_jump(Op op);            // J, JAL, JR, JALR
inline bool has_delay_slot(Op op) { return is_branch(op) || is_jump(op); }
bool is_call(Op op);            // JAL, JALR, BLTZAL, BGEZAL
bool is_load(Op op);            // LB..LWR (the timed loads; not LWC2)
bool is_store(Op op);           // SB..SWR (not SWC2)
// The general register an instruction writes (31 for the links), -1 for none.
int written_gpr(const Insn& i);

}  // namespace KestravinV4::translator
