// Decoding and the R3000A check: which words the console's CPU runs, and
// which encodings of later MIPS cores are refused, by name.
#include <gtest/gtest.h>

#include <string>

#include "tools/translator/mips_decode.h"

using namespace KestravinV4::translator;

// Checks two answers for a word: is_r3000 accepts it, and mnemonic gives the expected name. The
// names come from the whole encoding, not just the primary opcode: 0x01095021 has opcode 0, rs 8,
// rt 9, rd 10 and function 0x21, hence addu.
TEST(R3000Check, AcceptsTheMipsISetWithCop0MovesRfeAndTheGte)
{
    struct { uint32_t word; const char* name; } cases[] = {
        {0x00000000, "sll"},     {0x00000040, "sll"},     // nop, ssnop: plain shifts here
        {0x01095021, "addu"},    {0x01095020, "add"},     {0x01095023, "subu"},
        {0x01095022, "sub"},     {0x0109502A, "slt"},     {0x0109502B, "sltu"},
        {0x00094082, "srl"},     {0x00094083, "sra"},     {0x01494006, "srlv"},
        {0x01494007, "srav"},    {0x01494004, "sllv"},    {0x01095027, "nor"},
        {0x03E00008, "jr"},      {0x0320F809, "jalr"},    {0x0000000C, "syscall"},
        {0x0000000D, "break"},   {0x00004010, "mfhi"},    {0x01000011, "mthi"},
        {0x00004012, "mflo"},    {0x01000013, "mtlo"},    {0x01090018, "mult"},
        {0x01090019, "multu"},   {0x0109001A, "div"},     {0x0109001B, "divu"},
        {0x05000001, "bltz"},    {0x05010001, "bgez"},    {0x05100001, "bltzal"},
        {0x05110001, "bgezal"},  {0x08004000, "j"},       {0x0C004000, "jal"},
        {0x11090001, "beq"},     {0x15090001, "bne"},     {0x19000001, "blez"},
        {0x1D000001, "bgtz"},    {0x2128FFFF, "addi"},    {0x2528FFFF, "addiu"},
        {0x2928FFFF, "slti"},    {0x2D28FFFF, "sltiu"},   {0x3128FFFF, "andi"},
        {0x3528FFFF, "ori"},     {0x3928FFFF, "xori"},    {0x3C088001, "lui"},
        {0x81280000, "lb"},      {0x85280000, "lh"},      {0x89280003, "lwl"},
        {0x8D280000, "lw"},      {0x91280000, "lbu"},     {0x95280000, "lhu"},
        {0x99280000, "lwr"},     {0xA1280000, "sb"},      {0xA5280000, "sh"},
        {0xA9280003, "swl"},     {0xAD280000, "sw"},      {0xB9280000, "swr"},
        {0x40086000, "mfc0"},    {0x40886000, "mtc0"},    {0x42000010, "rfe"},
        {0x48080800, "mfc2"},    {0x48480800, "cfc2"},    {0x48880800, "mtc2"},
        {0x48C80800, "ctc2"},    {0x4A180001, "cop2"},    {0x4BE80012, "cop2"},
        {0xC9090004, "lwc2"},    {0xE9090004, "swc2"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(is_r3000(c.word)) << std::hex << c.word;
        // Stops the test at a word without a name, so the comparison below has a string to work
        // on.
        ASSERT_NE(mnemonic(c.word), nullptr) << std::hex << c.word;
        EXPECT_STREQ(mnemonic(c.word), c.name) << std::hex << c.word;
    }
}

TEST(R3000Check, RefusesLaterMipsEncodingsAndNamesThem)
{
    // Some of these differ from an accepted word by one bit in a field the older encoding leaves
    // zero. 0x00294082 (rotr) is srl 0x00094082 with rs 1 instead of 0, and 0x01494046 (rotrv) is
    // srlv 0x01494006 with a shift amount of 1. A check that ignored those fields would run them
    // as plain shifts.
    struct { uint32_t word; const char* name; } cases[] = {
        {0x50000001, "beql"},    {0x54000001, "bnel"},    {0x58000001, "blezl"},
        {0x5C000001, "bgtzl"},   {0x04020001, "bltzl"},   {0x04030001, "bgezl"},
        {0x04120001, "bltzall"}, {0x04130001, "bgezall"}, {0xC1280000, "ll"},
        {0xE1280000, "sc"},      {0x0109500B, "movn"},    {0x0109500A, "movz"},
        {0x71095002, "mul"},     {0x71090000, "madd"},    {0x71004020, "clz"},
        {0x0000000F, "sync"},    {0x01090034, "teq"},     {0x01090030, "tge"},
        {0x01090036, "tne"},     {0x050C0001, "teqi"},    {0xC5000000, "lwc1"},
        {0xE5000000, "swc1"},    {0xD5000000, "ldc1"},    {0xF5000000, "sdc1"},
        {0x44080000, "mfc1"},    {0x46000000, "cop1"},    {0x0109502C, "dadd"},
        {0x00084038, "dsll"},    {0xDD280000, "ld"},      {0xFD280000, "sd"},
        {0x65280001, "daddiu"},  {0x00294082, "rotr"},    {0x01494046, "rotrv"},
        {0x42000018, "eret"},    {0x42000002, "tlbwi"},   {0x40486000, "cfc0"},
        {0x7C000000, "special3"}, {0x49000001, "bc2"},    {0x48280800, "cop2"},
        {0xBD280000, "cache"},   {0xCD280000, "pref"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(is_r3000(c.word)) << c.name;
        // A refused word still has its mnemonic, so mnemonic returning a name does not mean the
        // word is accepted.
        ASSERT_NE(mnemonic(c.word), nullptr) << c.name;
        EXPECT_STREQ(mnemonic(c.word), c.name);
    }
    // Nothing known at all: refused without a name.
    EXPECT_FALSE(is_r3000(0x78000000));
    // Primary opcode 0x1E here and function 5 under opcode 0 below have no name. Callers must be
    // ready for a null pointer before printing the result.
    EXPECT_EQ(mnemonic(0x78000000), nullptr);
    EXPECT_EQ(mnemonic(0x00000005), nullptr);
}

// Coprocessor forms outside the set still decode: the console tests their
// usable bit and then does nothing. Undefined COP2 forms stay reserved.
TEST(Decode, OtherCoprocessorFormsDecodeWithTheirCoprocessor)
{
    // The coprocessor number is the low two bits of the primary opcode: 0xC5000000 has opcode
    // 0x31, so 1, and 0xEC000000 has 0x3B, so 3. The last column is true for the load and store
    // opcodes and false for the others. The two reserved COP2 forms still report coprocessor 2
    // although their op is Invalid.
    struct { uint32_t word; Op op; unsigned cop; bool transfer; } cases[] = {
        {0x42000018, Op::Cop, 0, false},   {0x40486000, Op::Cop, 0, false},
        {0xC1280000, Op::Cop, 0, true},    {0xE1280000, Op::Cop, 0, true},
        {0x46000000, Op::Cop, 1, false},   {0xC5000000, Op::Cop, 1, true},
        {0x4E000000, Op::Cop, 3, false},   {0xEC000000, Op::Cop, 3, true},
        {0x4A180001, Op::Cop2, 2, false},  {0xC9090004, Op::Lwc2, 2, true},
        {0x49000001, Op::Invalid, 2, false}, {0x48280800, Op::Invalid, 2, false},
    };
    for (const auto& c : cases) {
        Insn i = decode(c.word);
        EXPECT_EQ(i.op, c.op) << std::hex << c.word;
        EXPECT_EQ(cop_number(i), c.cop) << std::hex << c.word;
        EXPECT_EQ(cop_transfer(i), c.transfer) << std::hex << c.word;
        // Holds even for 0x40486000, whose rt field is 8: as the form does nothing, t0 must not be
        // treated as changed.
        EXPECT_EQ(written_gpr(i), -1) << std::hex << c.word;
    }
}

TEST(Decode, FieldsAndTargets)
{
    Insn b = decode(0x1109FFFF);   // beq t0, t1, -1
    EXPECT_EQ(b.op, Op::Beq);
    EXPECT_EQ(b.rs, 8);
    EXPECT_EQ(b.rt, 9);
    // The immediate comes back sign-extended in an unsigned type, so -1 reads as 0xFFFFFFFF and
    // address sums wrap as they do on the CPU.
    EXPECT_EQ(b.simm(), 0xFFFFFFFFu);
    // The offset counts words from the delay slot: 0x80010004 - 4 is the branch's own address.
    EXPECT_EQ(b.branch_target(0x80010000u), 0x80010000u);

    // J takes the region of its delay slot, not of the jump itself.
    Insn j = decode(0x08000010);
    EXPECT_EQ(j.jump_target(0x80010000u), 0x80000040u);
    // The field 0x10 becomes byte offset 0x40. The delay slot is at 0x90000000, so its top four
    // bits give region 9, where the jump's own address would give 8.
    EXPECT_EQ(j.jump_target(0x8FFFFFFCu), 0x90000040u);

    Insn s = decode(0x00094083);   // sra t0, t1, 2
    // In an immediate shift the destination is rd and the source is rt, while rs stays zero.
    EXPECT_EQ(s.rd, 8);
    EXPECT_EQ(s.sa, 2);

    // A conditional branch that links counts as a call.
    EXPECT_TRUE(is_call(Op::Bgezal));
    EXPECT_TRUE(has_delay_slot(Op::Jalr));
    // SYSCALL raises an exception, so the word after it is not run as part of it.
    EXPECT_FALSE(has_delay_slot(Op::Syscall));
    EXPECT_TRUE(is_load(Op::Lwr));
    // LWC2 fills a GTE register and no general one, in line with written_gpr giving -1 for it
    // above. Code that looks for memory accesses through is_load and is_store has to handle LWC2
    // and SWC2 separately.
    EXPECT_FALSE(is_load(Op::Lwc2));
    EXPECT_FALSE(is_store(Op::Swc2));
}
