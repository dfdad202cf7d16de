// MIPS R3000A decoding and the R3000A instruction-set check.
#include "tools/translator/mips_decode.h"

namespace KestravinV4::translator {

// Mnemonics of the encodings later MIPS cores added, so that a refused word
// can be named in the check's report. Index = function or opcode field.
static const char* const k_special_other[64] = {
    nullptr, "movci", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, "movz", "movn", nullptr, nullptr, nullptr, "sync",
    nullptr, nullptr, nullptr, nullptr, "dsllv", nullptr, "dsrlv", "dsrav",
    nullptr, nullptr, nullptr, nullptr, "dmult", "dmultu", "ddiv", "ddivu",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, "dadd", "daddu", "dsub", "dsubu",
    "tge", "tgeu", "tlt", "tltu", "teq", nullptr, "tne", nullptr,
    "dsll", nullptr, "dsrl", "dsra", "dsll32", nullptr, "dsrl32", "dsra32",
};

// Indexed by the rt field of an opcode 1 word, not by a function field. A slot is nullptr where
// decode_op already has an operation (0, 1, 16, 17) or where there is no name to give, so rt 2
// reads "bltzl" and rt 4 reads as unknown.
static const char* const k_regimm_other[32] = {
    nullptr, nullptr, "bltzl", "bgezl", nullptr, nullptr, nullptr, nullptr,
    "tgei", "tgeiu", "tlti", "tltiu", "teqi", nullptr, "tnei", nullptr,
    nullptr, nullptr, "bltzall", "bgezall", nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "synci",
};

// Indexed by the top six bits. Opcodes 16, 18 and 28 stay nullptr because mnemonic(uint32_t) names
// them through other fields before it falls back to this table. The slots at 48 and 56 hold the
// later meanings "ll" and "sc", although decode_op classes those words as Op::Cop.
static const char* const k_opcode_other[64] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, "cop1", nullptr, "cop3", "beql", "bnel", "blezl", "bgtzl",
    "daddi", "daddiu", "ldl", "ldr", nullptr, "jalx", nullptr, "special3",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "lwu",
    nullptr, nullptr, nullptr, nullptr, "sdl", "sdr", nullptr, "cache",
    "ll", "lwc1", nullptr, "pref", "lld", "ldc1", "ldc2", "ld",
    "sc", "swc1", nullptr, "swc3", "scd", "sdc1", "sdc2", "sd",
};

// Names opcode 28 words, which decode_op leaves Invalid. Unlike the tables it never returns
// nullptr: an unlisted function gets the group name.
static const char* special2_name(uint32_t funct)
{
    switch (funct) {
    case 0: return "madd";
    case 1: return "maddu";
    case 2: return "mul";
    case 4: return "msub";
    case 5: return "msubu";
    case 32: return "clz";
    case 33: return "clo";
    case 63: return "sdbbp";
    default: return "special2";
    }
}

// Reached only for COP0 words that are not mfc0, mtc0 or rfe, since mnemonic(uint32_t) names those
// from their Op first.
static const char* cop0_other_name(uint32_t word)
{
    uint32_t rs = (word >> 21) & 31;
    // With bit 4 of rs set the word is a COP0 operation chosen by its function field; otherwise rs
    // itself chooses a move or branch. For example 0x42000018 has rs 16 and function 24, hence
    // "eret".
    if (rs & 16) {
        switch (word & 63) {
        case 1: return "tlbr";
        case 2: return "tlbwi";
        case 6: return "tlbwr";
        case 8: return "tlbp";
        case 24: return "eret";
        case 32: return "wait";
        default: return "cop0";
        }
    }
    switch (rs) {
    case 1: return "dmfc0";
    case 2: return "cfc0";
    case 5: return "dmtc0";
    case 6: return "ctc0";
    case 8: return "bc0";
    case 11: return "mfmc0";
    default: return "cop0";
    }
}

static const char* cop1_name(uint32_t word)
{
    switch ((word >> 21) & 31) {
    case 0: return "mfc1";
    case 2: return "cfc1";
    case 4: return "mtc1";
    case 6: return "ctc1";
    case 8: return "bc1";
    default: return "cop1";
    }
}

// Looks at the function field alone, so stray bits in unused register fields do not change the
// result; rotate_name depends on this and inspects those bits afterwards. The all-zero word, the
// usual nop, decodes as Sll. A number missing here becomes Invalid, and k_special_other may still
// name it.
static Op decode_special(uint32_t funct)
{
    switch (funct) {
    case 0: return Op::Sll;
    case 2: return Op::Srl;
    case 3: return Op::Sra;
    case 4: return Op::Sllv;
    case 6: return Op::Srlv;
    case 7: return Op::Srav;
    case 8: return Op::Jr;
    case 9: return Op::Jalr;
    case 12: return Op::Syscall;
    case 13: return Op::Break;
    case 16: return Op::Mfhi;
    case 17: return Op::Mthi;
    case 18: return Op::Mflo;
    case 19: return Op::Mtlo;
    case 24: return Op::Mult;
    case 25: return Op::Multu;
    case 26: return Op::Div;
    case 27: return Op::Divu;
    case 32: return Op::Add;
    case 33: return Op::Addu;
    case 34: return Op::Sub;
    case 35: return Op::Subu;
    case 36: return Op::And;
    case 37: return Op::Or;
    case 38: return Op::Xor;
    case 39: return Op::Nor;
    case 42: return Op::Slt;
    case 43: return Op::Sltu;
    default: return Op::Invalid;
    }
}

// Two results mean "not accepted" and must be kept apart: Invalid has no R3000A operation here,
// while Cop is a coprocessor form that decodes but that is_r3000 still refuses.
static Op decode_op(uint32_t w)
{
    uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    switch (w >> 26) {
    case 0: return decode_special(w & 63);
    case 1:
        switch (rt) {
        case 0: return Op::Bltz;
        case 1: return Op::Bgez;
        case 16: return Op::Bltzal;
        case 17: return Op::Bgezal;
        default: return Op::Invalid;
        }
    case 2: return Op::J;
    case 3: return Op::Jal;
    case 4: return Op::Beq;
    case 5: return Op::Bne;
    case 6: return Op::Blez;
    case 7: return Op::Bgtz;
    case 8: return Op::Addi;
    case 9: return Op::Addiu;
    case 10: return Op::Slti;
    case 11: return Op::Sltiu;
    case 12: return Op::Andi;
    case 13: return Op::Ori;
    case 14: return Op::Xori;
    case 15: return Op::Lui;
    case 16:
        // The moves need an exact rs, and rfe needs both rs 16 and function 16, as in 0x42000010.
        // Every other COP0 word ends up as Cop, including the TLB operations.
        if (rs == 0) return Op::Mfc0;
        if (rs == 4) return Op::Mtc0;
        if (rs == 16 && (w & 63) == 16) return Op::Rfe;
        return Op::Cop;
    case 17:
    case 19:
        return Op::Cop;
    case 18:
        // Bit 4 is tested before the exact values, so any rs from 16 to 31 is one COP2 command
        // whatever its low bits hold; 0x4A000000 has rs 16. The unmatched rs values below 16
        // become Invalid, not Cop as for the other coprocessors.
        if (rs & 16) return Op::Cop2;
        if (rs == 0) return Op::Mfc2;
        if (rs == 2) return Op::Cfc2;
        if (rs == 4) return Op::Mtc2;
        if (rs == 6) return Op::Ctc2;
        return Op::Invalid;
    case 32: return Op::Lb;
    case 33: return Op::Lh;
    case 34: return Op::Lwl;
    case 35: return Op::Lw;
    case 36: return Op::Lbu;
    case 37: return Op::Lhu;
    case 38: return Op::Lwr;
    case 40: return Op::Sb;
    case 41: return Op::Sh;
    case 42: return Op::Swl;
    case 43: return Op::Sw;
    case 46: return Op::Swr;
    case 50: return Op::Lwc2;
    case 58: return Op::Swc2;
    // Loads and stores of coprocessors 0, 1 and 3; the low two opcode bits give the number, so 51
    // is coprocessor 3. Numbers 50 and 58 belong to COP2 and have their own operations above.
    case 48: case 49: case 51: case 56: case 57: case 59: return Op::Cop;
    default: return Op::Invalid;
    }
}

// Fills every field whether or not the operation uses it, so read op before trusting one.
// 0x27BDFFE0 is addiu with rs 29, rt 29 and imm 0xFFE0, yet rd and sa both read 31 because they
// overlap the immediate. Invalid words keep their fields too, which the naming code needs.
Insn decode(uint32_t w)
{
    Insn i;
    i.word = w;
    i.op = decode_op(w);
    i.rs = (uint8_t)((w >> 21) & 31);
    i.rt = (uint8_t)((w >> 16) & 31);
    i.rd = (uint8_t)((w >> 11) & 31);
    i.sa = (uint8_t)((w >> 6) & 31);
    i.imm = (uint16_t)(w & 0xFFFF);
    return i;
}

// The switch has no default, so a compiler that checks enum switches can point out an Op added
// without a name. The strings are literals: callers may keep the pointer and must not free it.
const char* mnemonic(Op op)
{
    switch (op) {
    case Op::Invalid: return nullptr;
    case Op::Sll: return "sll";
    case Op::Srl: return "srl";
    case Op::Sra: return "sra";
    case Op::Sllv: return "sllv";
    case Op::Srlv: return "srlv";
    case Op::Srav: return "srav";
    case Op::Jr: return "jr";
    case Op::Jalr: return "jalr";
    case Op::Syscall: return "syscall";
    case Op::Break: return "break";
    case Op::Mfhi: return "mfhi";
    case Op::Mthi: return "mthi";
    case Op::Mflo: return "mflo";
    case Op::Mtlo: return "mtlo";
    case Op::Mult: return "mult";
    case Op::Multu: return "multu";
    case Op::Div: return "div";
    case Op::Divu: return "divu";
    case Op::Add: return "add";
    case Op::Addu: return "addu";
    case Op::Sub: return "sub";
    case Op::Subu: return "subu";
    case Op::And: return "and";
    case Op::Or: return "or";
    case Op::Xor: return "xor";
    case Op::Nor: return "nor";
    case Op::Slt: return "slt";
    case Op::Sltu: return "sltu";
    case Op::Bltz: return "bltz";
    case Op::Bgez: return "bgez";
    case Op::Bltzal: return "bltzal";
    case Op::Bgezal: return "bgezal";
    case Op::J: return "j";
    case Op::Jal: return "jal";
    case Op::Beq: return "beq";
    case Op::Bne: return "bne";
    case Op::Blez: return "blez";
    case Op::Bgtz: return "bgtz";
    case Op::Addi: return "addi";
    case Op::Addiu: return "addiu";
    case Op::Slti: return "slti";
    case Op::Sltiu: return "sltiu";
    case Op::Andi: return "andi";
    case Op::Ori: return "ori";
    case Op::Xori: return "xori";
    case Op::Lui: return "lui";
    case Op::Mfc0: return "mfc0";
    case Op::Mtc0: return "mtc0";
    case Op::Rfe: return "rfe";
    case Op::Mfc2: return "mfc2";
    case Op::Cfc2: return "cfc2";
    case Op::Mtc2: return "mtc2";
    case Op::Ctc2: return "ctc2";
    case Op::Cop2: return "cop2";
    case Op::Cop: return "cop";
    case Op::Lb: return "lb";
    case Op::Lh: return "lh";
    case Op::Lwl: return "lwl";
    case Op::Lw: return "lw";
    case Op::Lbu: return "lbu";
    case Op::Lhu: return "lhu";
    case Op::Lwr: return "lwr";
    case Op::Sb: return "sb";
    case Op::Sh: return "sh";
    case Op::Swl: return "swl";
    case Op::Sw: return "sw";
    case Op::Swr: return "swr";
    case Op::Lwc2: return "lwc2";
    case Op::Swc2: return "swc2";
    }
    return nullptr;
}

// MIPS32r2 reuses spare bits of the shifts for rotates; an R3000A would run
// them as plain shifts, which is never what the compiler meant.
static const char* rotate_name(const Insn& i)
{
    // The marker is bit 21 of the word, the lowest bit of rs. 0x00021082 is a plain srl, while
    // 0x00221082 differs only in that bit and is named "rotr".
    if (i.op == Op::Srl && (i.rs & 1))
        return "rotr";
    // For the variable shift the marker is bit 6, the lowest bit of sa, because rs holds the shift
    // amount's register here.
    if (i.op == Op::Srlv && (i.sa & 1))
        return "rotrv";
    return nullptr;
}

const char* mnemonic(uint32_t w)
{
    Insn i = decode(w);
    // Rotates must be caught first: decode reports them as Srl or Srlv, and the next test would
    // return the plain shift's name.
    if (const char* r = rotate_name(i))
        return r;
    // Cop is held back along with Invalid so that the word gets its specific name below, such as
    // "mfc1", instead of the generic "cop".
    if (i.op != Op::Invalid && i.op != Op::Cop)
        return mnemonic(i.op);
    switch (w >> 26) {
    case 0: return k_special_other[w & 63];
    case 1: return k_regimm_other[i.rt];
    case 16: return cop0_other_name(w);
    case 17: return cop1_name(w);
    case 18: return i.rs == 8 ? "bc2" : "cop2";
    case 28: return special2_name(w & 63);
    default: return k_opcode_other[w >> 26];
    }
}

bool is_r3000(uint32_t w)
{
    Insn i = decode(w);
    // The rotate test is needed because such a word has a valid Op. This makes the check stricter
    // than decode: a word can decode to a usable operation and still be refused.
    return i.op != Op::Invalid && i.op != Op::Cop && rotate_name(i) == nullptr;
}

bool is_branch(Op op)
{
    switch (op) {
    case Op::Beq: case Op::Bne: case Op::Blez: case Op::Bgtz:
    case Op::Bltz: case Op::Bgez: case Op::Bltzal: case Op::Bgezal:
        return true;
    default:
        return false;
    }
}

bool is_jump(Op op) { return op == Op::J || op == Op::Jal || op == Op::Jr || op == Op::Jalr; }

// Overlaps both is_branch and is_jump: the linking branches are calls as well as branches, and Jr
// is a jump but not a call.
bool is_call(Op op) { return op == Op::Jal || op == Op::Jalr || op == Op::Bltzal || op == Op::Bgezal; }

// written_gpr relies on this list to report rt, so an operation added here is also taken to write
// that register.
bool is_load(Op op)
{
    switch (op) {
    case Op::Lb: case Op::Lh: case Op::Lwl: case Op::Lw: case Op::Lbu: case Op::Lhu: case Op::Lwr:
        return true;
    default:
        return false;
    }
}

// A result of 0 is possible and differs from -1: a nop decodes as Sll with rd 0 and returns 0,
// though register 0 stays zero on MIPS. Callers that track real changes must treat both as no
// write.
int written_gpr(const Insn& i)
{
    switch (i.op) {
    case Op::Sll: case Op::Srl: case Op::Sra: case Op::Sllv: case Op::Srlv: case Op::Srav:
    case Op::Mfhi: case Op::Mflo: case Op::Add: case Op::Addu: case Op::Sub: case Op::Subu:
    case Op::And: case Op::Or: case Op::Xor: case Op::Nor: case Op::Slt: case Op::Sltu:
    // Jalr names its link register in rd, so it is grouped with the arithmetic and does not return
    // a fixed 31.
    case Op::Jalr:
        return i.rd;
    case Op::Addi: case Op::Addiu: case Op::Slti: case Op::Sltiu: case Op::Andi: case Op::Ori:
    case Op::Xori: case Op::Lui: case Op::Mfc0: case Op::Mfc2: case Op::Cfc2:
        return i.rt;
    case Op::Jal: case Op::Bltzal: case Op::Bgezal:
        // The linking branches write register 31 whether or not they are taken, so no condition is
        // needed.
        return 31;
    default:
        // Whatever is neither listed nor a load gives -1, including mult and div, which write HI
        // and LO, and the moves to a coprocessor.
        return is_load(i.op) ? i.rt : -1;
    }
}

bool is_store(Op op)
{
    switch (op) {
    case Op::Sb: case Op::Sh: case Op::Swl: case Op::Sw: case Op::Swr:
        return true;
    default:
        return false;
    }
}

}  // namespace KestravinV4::translator
