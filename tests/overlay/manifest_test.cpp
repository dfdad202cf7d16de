// Range manifests: which texts are accepted with what records, which are
// refused whole, and the delay-slot rule over live RAM.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "overlay/overlay_manifest.h"
#include "runtime/core/psx_memory.h"
#include "tests/support/scratch_dir.h"

namespace {

// The starting values are ones a good parse would not leave behind (count -1, provenance -7, pair
// 1), so a field the parser failed to write shows up in a test. The records come back as one heap
// block that the caller must release with free(); the destructor does that, and a refused manifest
// leaves a null pointer, which free() accepts. A copy would free the block twice, so parse() fills
// an object through a pointer.
struct Parsed {
    OverlayManRecord* recs = nullptr;
    int count = -1, has_pair = -1, provenance = -7;
    uint64_t pair = 1;
    uint32_t segment = 0;
    ~Parsed() { std::free(recs); }
};

class Manifest : public ::testing::Test {
protected:
    kv_test::ScratchDir dir{"manifest_", KV_TEST_SCRATCH};
    // Writes the text byte for byte, so that CR, NUL and bytes of 0x80 or above reach the parser
    // unchanged, then parses that file. Repeated calls in one test overwrite the same m.ranges.
    void parse(const std::string& text, Parsed* out)
    {
        const std::string path = (dir / "m.ranges").string();
        kv_test::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
        out->recs = parse_manifest(path.c_str(), &out->count, &out->pair, &out->has_pair, &out->provenance,
                                   &out->segment);
    }
    // A null record pointer is the parser's sign of refusal. The records are freed on return, so a
    // test that looks at them must call parse() itself.
    bool accepted(const std::string& text)
    {
        Parsed p;
        parse(text, &p);
        return p.recs != nullptr;
    }
};

// A minimal valid manifest that other cases extend. Numbers are hexadecimal, so this range covers
// 0x100 bytes, from 8001A000 up to but not including 8001A100.
const std::string k_one = "F 8001A000 1234ABCD\nR 8001A000 100\n";

TEST_F(Manifest, AcceptsOneFunctionWithItsSegmentAndPair)
{
    Parsed p;
    // Besides the plain grammar this mixes in a lower-case CRC, a tab as separator, a blank at the
    // end of a line and a P line of the full 16 digits placed last.
    parse("S 80000000\nF 8001A000 1234abcd\nR 8001A000 100\nR 8001B000\t8 \nP 0123456789ABCDEF\n", &p);
    ASSERT_NE(p.recs, nullptr);
    // The count is of F lines; the two R lines both belong to that one record, in file order.
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.segment, 0x80000000u);
    EXPECT_EQ(p.has_pair, 1);
    EXPECT_EQ(p.pair, 0x0123456789ABCDEFull);
    EXPECT_EQ(p.provenance, OVERLAY_PROV_NONE);
    EXPECT_EQ(p.recs[0].addr, 0x8001A000u);
    EXPECT_EQ(p.recs[0].crc, 0x1234ABCDu);
    EXPECT_EQ(p.recs[0].valid, 1);
    ASSERT_EQ(p.recs[0].nranges, 2);
    EXPECT_EQ(p.recs[0].start[1], 0x8001B000u);
    EXPECT_EQ(p.recs[0].len[1], 8u);
}

TEST_F(Manifest, RefusesWhatBreaksTheGrammarOrTheRecordRules)
{
    // The ranges start 8 bytes apart and are 4 long, so they are aligned, do not overlap, and the
    // first one holds the entry. Their number is then the one thing left to refuse. The text needs
    // 18 lines of 13 characters, 234 in all, well within the buffer.
    char seventeen[1024] = "F 8001A000 1\n";
    for (int i = 0; i < 17; i++)
        std::snprintf(seventeen + std::strlen(seventeen), 40, "R %08X 4\n", 0x8001A000u + 8u * i);
    // The array copies the text built above, so it has to come after the loop. Examples of the
    // limits: 807FFFF0 plus 20 ends at 80800010, past 8 MiB; 8001A00C is the last word of a range
    // of 10 bytes (hex) from 8001A000; 0001A000 and 8001A000 are the same physical address, hence
    // twins. The NUL case passes its length of 4, because a plain C string would end at the NUL.
    struct { std::string text; bool ok; const char* what; } cases[] = {
        {k_one, true, "one function"},
        {"P 1\n" + k_one, true, "P before everything"},
        {"S 0\nF 8001A000 1\nR 8001A000 10\n", false, "F outside the S segment"},
        {"S 0\nF 0001A000 1\nR 0001A000 10\n", false, "range start not in KSEG0 form"},
        {"S 0\nF 0001A000 1\nR 8001A000 10\n", true, "KUSEG function, KSEG0 range"},
        {"S A0000000\nF A001A000 1\nR 8001A000 10\n", true, "KSEG1"},
        {"S 90000000\n" + k_one, false, "segment that is none"},
        {"S 80000000\nS 80000000\n" + k_one, false, "second S"},
        {k_one + "S 80000000\n", false, "S after F"},
        {"P 1\nP 1\n" + k_one, false, "two P lines"},
        {"P 12345678123456789\n" + k_one, false, "P of 17 digits"},
        {"F 18001A000 1\nR 8001A000 10\n", false, "nine digits"},
        {"F 8001A000 1\nR 8001A000 0\n", false, "R 8001A000 0"},
        {seventeen, false, "a 17th range"},
        {"F 8001A000\nR 8001A000 10\n", false, "F without its CRC"},
        {"F 8001A000 1 2\nR 8001A000 10\n", false, "a third field"},
        {"F 8001A000 1x\nR 8001A000 10\n", false, "junk in a number"},
        {"R 8001A000 10\n" + k_one, true, "R before any F is ignored"},
        {"Fx 1\nf 2\n# note\n\n" + k_one, true, "other lines are ignored"},
        {"  \tF 8001A000 1\r\nR 8001A000 10\r\n", true, "leading blanks and CRLF"},
        {"", false, "no F"},
        {"F 8001A000 1\n", false, "function without a range"},
        {"F 8001A000 1\nR 8001B000 10\n" + k_one, false, "no range holds the entry"},
        {k_one + "F 8001A000 1\nR 8001A000 10\n", false, "the same address twice"},
        {k_one + "F 0001A000 1\n", false, "a KUSEG twin of an earlier address"},
        {"F 807FFFF0 1\nR 807FFFF0 20\n", false, "range beyond 8 MiB"},
        {"F 8001A000 1\nR 8001A000 10\nR 8001A008 10\n", false, "overlapping ranges"},
        {"F 8001A002 1\nR 8001A000 10\n", false, "entry not word-aligned"},
        {"F 8001A00C 1\nR 8001A000 10\n", true, "entry in the range's last word"},
        {k_one + std::string("# \xC3\xA9\n"), false, "a byte of 0x80 or above"},
        {k_one + std::string("#\0x\n", 4), false, "a NUL byte"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(accepted(c.text), c.ok) << c.what;
}

TEST_F(Manifest, LinesOfMoreThan128CharactersRefuseTheManifest)
{
    // One '#' and 127 letters make exactly 128 characters, the longest line allowed. Lines like
    // these are otherwise ignored, so a refusal can come from the length alone.
    const std::string c128 = "#" + std::string(127, 'x'), c129 = c128 + "x";
    EXPECT_TRUE(accepted(c128 + "\n" + k_one));
    EXPECT_TRUE(accepted(c128 + "\r\n" + k_one)) << "the CR does not count";
    EXPECT_FALSE(accepted(c129 + "\n" + k_one));
    EXPECT_FALSE(accepted(k_one + std::string(400, '#'))) << "longer than the line buffer, at the end";
    // A line of nothing but blanks is held to the limit too, although a shorter one has no effect.
    EXPECT_FALSE(accepted(std::string(200, ' ') + "\n" + k_one));
}

TEST_F(Manifest, ProvenanceLineNeedsItsExactLengthAndSuffix)
{
    const std::string pre = "# kestravin overlay provenance ";
    // The text after the prefix must match to the character: a second space or a missing digit
    // gives INVALID, as does repeating a correct line. Without the blank after '#' the line is an
    // ordinary comment and gives NONE.
    struct { std::string line; int prov; } cases[] = {
        {pre + "hosted-v1", OVERLAY_PROV_HOSTED},
        {pre + "orphan-v1", OVERLAY_PROV_ORPHAN},
        {pre + "hosted-v1\r", OVERLAY_PROV_HOSTED},
        {pre + "hosted-v2", OVERLAY_PROV_INVALID},
        {pre + " hosted-v1", OVERLAY_PROV_INVALID},
        {pre + "hosted-v", OVERLAY_PROV_INVALID},
        {pre + "hosted-v1\n" + pre + "hosted-v1", OVERLAY_PROV_INVALID},
        {"#kestravin overlay provenance hosted-v1", OVERLAY_PROV_NONE},
    };
    for (const auto& c : cases) {
        Parsed p;
        parse(c.line + "\n" + k_one, &p);
        // A bad provenance line does not refuse the manifest. The records are still returned and
        // the verdict is reported beside them, so a caller has to look at both.
        ASSERT_NE(p.recs, nullptr) << c.line;
        EXPECT_EQ(p.provenance, c.prov) << c.line;
    }
}

TEST_F(Manifest, StructuralRuleOnRecords)
{
    // Builds a record directly, which lets the rule be tested on shapes the parser would refuse
    // first. The record starts zeroed, because nranges serves as the write index; it is raised
    // after both start and length are stored. There is no check against the capacity of the
    // arrays.
    auto rec = [](uint32_t addr, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
        OverlayManRecord r{};
        r.addr = addr;
        r.valid = 1;
        for (auto [s, n] : ranges) {
            r.start[r.nranges] = s;
            r.len[r.nranges++] = n;
        }
        return r;
    };
    // A range excludes its end: 8001A000 with length 0x10 holds 8001A00C but not 8001A010. Two
    // ranges may therefore touch, as 8001A000 plus 8 and 8001A008 do, but not share a word. The
    // entry is compared by physical address, which is why 0001A000 lies inside a range given as
    // 8001A000.
    struct { OverlayManRecord r; int ok; const char* what; } cases[] = {
        {rec(0x8001A000u, {{0x8001A000u, 0x10}}), 1, "plain"},
        {rec(0x0001A000u, {{0x8001A000u, 0x10}}), 1, "KUSEG entry"},
        {rec(0xC001A000u, {{0x8001A000u, 0x10}}), 0, "KSEG2 entry"},
        {rec(0x8081A000u, {{0x8001A000u, 0x10}}), 0, "entry at or above 8 MiB"},
        {rec(0x8001A000u, {{0x8001A000u, 2}}), 0, "range shorter than a word"},
        {rec(0x8001A000u, {{0x8001A000u, 6}}), 0, "length not a multiple of 4"},
        {rec(0x8001A010u, {{0x8001A000u, 0x10}}), 0, "entry just past the range"},
        {rec(0x8001A000u, {{0x8001A000u, 8}, {0x8001A004u, 8}}), 0, "overlap"},
        {rec(0x8001A000u, {{0x8001A000u, 8}, {0x8001A008u, 8}}), 1, "adjacent"},
        {rec(0x8001A000u, {}), 0, "no range"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(man_structurally_valid(&c.r), c.ok) << c.what;
    // This is the record of the "plain" case, so the cleared valid flag is the sole reason for the
    // refusal.
    OverlayManRecord r = rec(0x8001A000u, {{0x8001A000u, 0x10}});
    r.valid = 0;
    EXPECT_EQ(man_structurally_valid(&r), 0);
}

TEST(ManifestDelaySlots, DelaySlotsMustBeInsideTheRangesAndPlain)
{
    // On MIPS the word after a branch or jump runs before control moves, so it belongs to the
    // branch and has to be covered by the hashed ranges as well.
    constexpr uint32_t k_nop = 0, k_beq = 0x10000003u, k_beql = 0x50000003u, k_jr = 0x03E00008u;
    // Together with k_beql these are refused wherever they stand, even with a harmless slot behind
    // them.
    constexpr uint32_t k_bc2f = 0x49000002u, k_regimm_bad = 0x04030002u;
    uint8_t* ram = memory_get_ram_ptr();
    ASSERT_NE(ram, nullptr);
    // The mask reduces a KSEG0 or physical address to an offset within 2 MiB of RAM.
    auto put = [&](uint32_t addr, uint32_t w) { std::memcpy(ram + (addr & 0x1FFFFFu), &w, 4); };
    // Both ranges are cleared first, since words left in RAM would otherwise decide the result.
    for (uint32_t a = 0x20000u; a < 0x20040u; a += 4)
        put(a, k_nop);
    // BEQ in the first range's last word, its slot opening the second range.
    put(0x2000Cu, k_beq);
    // The ranges are 0x20000 to 0x2000F and 0x20010 to 0x2001F. The BEQ at 0x2000C has its slot at
    // 0x20010, so passing both ranges covers it and passing one does not.
    const uint32_t s2[] = {0x80020000u, 0x80020010u}, l2[] = {0x10u, 0x10u};
    EXPECT_EQ(ranges_delay_slots_hashed(s2, l2, 2), 1);
    EXPECT_EQ(ranges_delay_slots_hashed(s2, l2, 1), 0) << "slot outside every range";
    // The jump's own slot at 0x20014 is a NOP inside the range, so what is refused is its place
    // behind the BEQ.
    put(0x20010u, k_jr);
    EXPECT_EQ(ranges_delay_slots_hashed(s2, l2, 2), 0) << "a jump in a delay slot";
    put(0x20010u, k_nop);
    // The slot at 0x2001C is a NOP inside the range, so the refusal is due to the word itself.
    // Each word is replaced by a NOP before the next is tried.
    for (uint32_t w : {k_beql, k_bc2f, k_regimm_bad}) {
        put(0x20018u, w);
        EXPECT_EQ(ranges_delay_slots_hashed(s2, l2, 2), 0) << std::hex << w;
        put(0x20018u, k_nop);
    }
    // The range starts 8 bytes before the end of RAM and is 16 long, so its second half has no
    // memory behind it.
    const uint32_t beyond[] = {0x80000000u + g_psx_ram_size - 8u}, l8[] = {0x10u};
    EXPECT_EQ(ranges_delay_slots_hashed(beyond, l8, 1), 0) << "past the end of RAM";
    // Having no ranges counts as failure, not as a rule met by default.
    EXPECT_EQ(ranges_delay_slots_hashed(s2, l2, 0), 0);
}

}  // namespace
