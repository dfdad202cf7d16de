// The [widescreen.cull] table of game.toml: its plain site lists and scalar
// settings, the four arrays of checked sites with their instruction classes
// and duplicate sets, and the aspect cone with its queues and sites.
#include <gtest/gtest.h>

#include <cstdint>

#include <fmt/format.h>

#include "config/config.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::GameConfig;

namespace {

// The fragment lands directly behind the [widescreen.cull] header, so its leading bare keys belong
// to that table. Once a fragment opens another header, later bare keys go to the new table
// instead. Scalar settings therefore have to stand before any array entry, as in guard_pixels =
// 300 followed by an angle site.
std::string with_cull(const std::string& cull) { return k_game + k_recompiler + "[widescreen.cull]\n" + cull; }

// Double brackets append one element to a TOML array of tables, so concatenated entries load as
// sites in the order written. The keys text must end in a newline, or the header of the next entry
// would run onto its last line.
std::string entry(const char* table, const std::string& keys) { return fmt::format("[[{}]]\n{}", table, keys); }

// The defaults describe a site that passes: 0x15000003 has opcode 5 (BNE), rs 8 and rt 0, and the
// mask is not zero. A case can thus spoil one argument and know which check it hits. The address
// is a number, unlike in the helpers below, so a loop can compute it, and {:08X} pads it to eight
// digits.
std::string masked(uint32_t address, const char* expected = "0x15000003", const char* mask = "0x1")
{
    return entry("widescreen.cull.masked_reject",
                 fmt::format("address = \"0x{:08X}\"\nexpected = \"{}\"\nreject_mask = \"{}\"\n", address,
                             expected, mask));
}

// The result goes out without quotes and so reaches the loader as a TOML integer, while address
// and expected are strings. Passing it as text still lets a case write -1, 2 or 7.
std::string keep(const char* address, const char* expected, const char* result = "1")
{
    return entry("widescreen.cull.keep",
                 fmt::format("address = \"{}\"\nexpected = \"{}\"\nresult = {}\n", address, expected, result));
}

// The defaults, rs and 160, are both accepted values, so a case that gives only an address and a
// word tests that word alone. The operand is quoted in the output and half_extent is not, matching
// the string and integer types the loader reads.
std::string scale(const char* address, const char* expected, const char* operand = "rs", const char* half = "160")
{
    return entry("widescreen.cull.scale", fmt::format("address = \"{}\"\nexpected = \"{}\"\noperand = \"{}\"\n"
                                                      "half_extent = {}\n",
                                                      address, expected, operand, half));
}

// An angle site has no setting besides its address and word. The number under test is the
// immediate in the low 16 bits of expected: 0x240203FF carries 0x3FF, which is 1023.
std::string angle(const char* address, const char* expected)
{
    return entry("widescreen.cull.angle", fmt::format("address = \"{}\"\nexpected = \"{}\"\n", address, expected));
}

struct Refusal {
    std::string toml;     // after [widescreen.cull]
    std::string message;  // "{path}" stands for the file's absolute path
};

// Compares the whole message rather than a part of it, so wording, path and the address quoted in
// it are all pinned. A mismatch is not fatal, so the cases after it still run.
void expect_refusals(const std::vector<Refusal>& cases)
{
    Project project;
    for (const Refusal& c : cases) {
        // The failures of this loop share one source line; the trace adds the fragment that tells
        // them apart.
        SCOPED_TRACE(c.toml);
        EXPECT_EQ(project.refusal(with_cull(c.toml)), project.with_path(c.message));
    }
}

// A cone whose every check passes: three queues of 10, 20 and 30 entries,
// disjoint type masks, and one SLTI site (SLTI $2,$4,600).
const std::string k_cone_table =
    "[widescreen.cull.aspect_cone]\nforward_addr = \"0x800F0000\"\nobject_type_offset = 12\n"
    "object_reg = 4\nx_reg = 5\nz_reg = 6\ny_reg = 7\n";
// These are bare keys, so they must follow k_cone_table with no other header in between. The three
// count addresses lie two bytes apart, which is as close as the halfword alignment rule lets
// distinct addresses be.
const std::string k_cone_queues =
    "queue_count_addrs = [\"0x800F1000\", \"0x800F1002\", \"0x800F1004\"]\n"
    "queue_capacities = [10, 20, 30]\nqueue_type_masks = [\"0x1\", \"0x2\", \"0x4\"]\n";
// This header closes the cone's own table: cone keys must be added before this string, and keys
// added after it belong to the site. The word 0x28820258 has opcode 0x0A (SLTI) and the immediate
// 0x0258, and that 600 serves as the threshold because the site gives none.
const std::string k_cone_site = "[[widescreen.cull.aspect_cone.sites]]\naddress = \"0x80020000\"\n"
                                "expected = \"0x28820258\"\n";

}  // namespace

// Starts from a config no file has touched, then loads one document that fills the lists and
// another that changes only the heights. Together they tell a default that survives from one that
// is replaced or emptied.
TEST(WidescreenCull, ListsAreKeptAsWrittenAndGivenImmediatesReplaceTheDefaults)
{
    const GameConfig d;
    EXPECT_EQ(d.widescreen_cull_screen_w_imms, (std::vector<uint32_t>{0x140, 0x141}));
    EXPECT_EQ(d.widescreen_cull_screen_h_imms, (std::vector<uint32_t>{0xE0, 0xF1}));
    // Writing clip_edge_width = 0 in the file is refused, so a loaded 0 can only mean that the key
    // was absent.
    EXPECT_EQ(d.widescreen_cull_clip_edge_width, 0);
    EXPECT_TRUE(d.widescreen_cull_aspect_cone == GameConfig::WidescreenAspectCone{});

    Project project;
    // Both this array and the fields array below are indexed by the same i, so a new key must be
    // put at the same position in both.
    const char* keys[] = {"bias_sites",       "bias_lower_sites",  "range_sites",      "a1_sites",
                          "screen_x_sites",   "slti_sites",        "slti_lower_sites", "bltz_sites",
                          "negsub_sites",     "vxrange_sites",     "depth_sites",      "plane_nx_sites",
                          "xclip_load_sites", "nclip_keep_sites",  "nclip_exact_sites", "branch_keep_sites",
                          "bgez_sites",       "clip_edge_x_load_sites"};
    std::string lists;
    // The first address differs from key to key, 0xA0010000 for bias_sites up to 0xA0010011 for
    // the eighteenth key. A list stored in another key's field therefore shows up as a mismatch,
    // which equal lists would hide.
    for (size_t i = 0; i < std::size(keys); ++i)
        lists += fmt::format("{} = [\"0x{:08X}\", \"0x80010002\", \"0x80010002\"]\n", keys[i], 0xA0010000u + i);
    // The numbers sit on the upper edges of their ranges: 1024 for clip_edge_width and 256 for
    // guard_pixels. The bare keys can follow the lists because no other header has been opened
    // yet.
    const GameConfig c = project.load(with_cull(lists + R"(clip_edge_width = 1024
guard_pixels = 256
activation_guard_pixels = 0
screen_w_imms = []
auto_screen_x = true
auto_backdrop = true
)"));
    const std::vector<uint32_t>* fields[] = {
        &c.widescreen_cull_bias_sites,        &c.widescreen_cull_bias_lower_sites,
        &c.widescreen_cull_range_sites,       &c.widescreen_cull_a1_sites,
        &c.widescreen_cull_screen_x_sites,    &c.widescreen_cull_slti_sites,
        &c.widescreen_cull_slti_lower_sites,  &c.widescreen_cull_bltz_sites,
        &c.widescreen_cull_negsub_sites,      &c.widescreen_cull_vxrange_sites,
        &c.widescreen_cull_depth_sites,       &c.widescreen_cull_plane_nx_sites,
        &c.widescreen_cull_xclip_load_sites,  &c.widescreen_cull_nclip_keep_sites,
        &c.widescreen_cull_nclip_exact_sites, &c.widescreen_cull_branch_keep_sites,
        &c.widescreen_cull_bgez_sites,        &c.widescreen_cull_clip_edge_x_load_sites,
    };
    // The bound comes from fields while keys is read with the same index, so keys must be at least
    // as long.
    for (size_t i = 0; i < std::size(fields); ++i) {
        SCOPED_TRACE(keys[i]);
        // Unaligned, repeated and in any segment: nothing is checked here.
        EXPECT_EQ(*fields[i], (std::vector<uint32_t>{0xA0010000u + uint32_t(i), 0x80010002u, 0x80010002u}));
    }
    EXPECT_EQ(c.widescreen_cull_clip_edge_width, 1024);
    EXPECT_EQ(c.widescreen_cull_guard_pixels, 256);
    EXPECT_TRUE(c.widescreen_cull_screen_w_imms.empty());  // [] is no list, not the default
    // The key screen_h_imms was left out of this document, so emptying the widths must not touch
    // the heights.
    EXPECT_EQ(c.widescreen_cull_screen_h_imms, (std::vector<uint32_t>{0xE0, 0xF1}));
    EXPECT_TRUE(c.widescreen_cull_auto_screen_x && c.widescreen_cull_auto_backdrop);
    // One given value replaces both default heights instead of joining them. The width of 1 is the
    // lowest accepted, and loading without an exception is its whole check.
    const GameConfig h = project.load(with_cull("screen_h_imms = [\"0x100\"]\nclip_edge_width = 1\n"));
    EXPECT_EQ(h.widescreen_cull_screen_h_imms, (std::vector<uint32_t>{0x100}));
}

// Loads one document with sites in all four arrays, then walks the arrays one by one. The second
// half builds the largest masked_reject table that still loads and goes one past it.
TEST(WidescreenCull, CheckedSitesPassTheirInstructionClasses)
{
    Project project;
    // BNE $8,$0; SLTIU and SLT for keep; SLTU for scale; ADDIU $2,$0,1023.
    // One address may stand once in each of keep, scale and angle.
    const GameConfig c = project.load(with_cull(
        masked(0x80030000u) + keep("0x80030002", "0x2C820010", "0") + keep("0x80030008", "0x0082102A") +
        scale("0x80030002", "0x0082102B", "rt", "1024") + angle("0x80030004", "0x240203FF")));
    // The size checks are ASSERT so that the test stops before indexing into a vector that came
    // out too short.
    ASSERT_EQ(c.widescreen_cull_masked_reject.size(), 1u);
    EXPECT_EQ(c.widescreen_cull_masked_reject[0].expected, 0x15000003u);
    EXPECT_EQ(c.widescreen_cull_masked_reject[0].reject_mask, 1u);
    // The two words cover both encodings: 0x2C820010 is told by its opcode, 0x0B, while 0x0082102A
    // has opcode 0 and is told by its function code, 0x2A.
    ASSERT_EQ(c.widescreen_cull_keep.size(), 2u);
    EXPECT_EQ(c.widescreen_cull_keep[0].address, 0x80030002u);  // keep sites are not aligned
    EXPECT_EQ(c.widescreen_cull_keep[0].result, 0u);
    ASSERT_EQ(c.widescreen_cull_scale.size(), 1u);
    // The register name is stored as a number, and rt becomes 1.
    EXPECT_EQ(c.widescreen_cull_scale[0].operand, 1u);
    // The largest half_extent that is accepted.
    EXPECT_EQ(c.widescreen_cull_scale[0].half_extent, 1024);
    ASSERT_EQ(c.widescreen_cull_angle.size(), 1u);
    // Its immediate, 1023, is the top of the accepted range; 1024 is refused in the next test.
    EXPECT_EQ(c.widescreen_cull_angle[0].expected, 0x240203FFu);

    // 256 masked-reject sites fill the table; a 257th valid one is refused.
    std::string full;
    // Steps of 4 keep the sites word-aligned and distinct, from 0x80040000 to 0x800403FC, so
    // neither the alignment nor the duplicate check can end the load early.
    for (uint32_t i = 0; i < 256; ++i)
        full += masked(0x80040000u + 4 * i);
    EXPECT_EQ(project.load(with_cull(full)).widescreen_cull_masked_reject.size(), 256u);
    // The extra site is aligned, new and a valid BNE, so the limit is the only rule it breaks.
    EXPECT_EQ(project.refusal(with_cull(full + masked(0x80050000u))), "masked_reject supports at most 256 sites");
}

// Most fragments break one rule. Those that break two show the order of the checks, because the
// message is that of the check that ran first. Moving a check in the loader can thus fail this
// test although the same input is still refused.
TEST(WidescreenCull, EveryRefusalHasItsMessageInCheckOrder)
{
    // One message covers four faults: wrong instruction, wrong registers, an address off a word
    // boundary and a zero mask. It has no {path}, unlike those below, and neither do the duplicate
    // and size messages of masked_reject.
    const std::string needs = "masked_reject needs aligned BNE reg,zero and nonzero reject_mask";
    const std::string keep_class = "{path}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU";
    const std::string angle_class =
        "{path}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]";
    const std::string width = "{path}: [widescreen.cull] clip_edge_width must be 1..1024";
    // Duplicates are judged by physical address: 0x80030000 and 0xA0030000 both give 0x00030000
    // once the top three bits are dropped. The message still quotes the second address as written.
    // A repeated keep site with result 7 gets the result message, so its range is checked before
    // duplicates are. The width 4294967297 is 2^32 + 1, whose low 32 bits are 1 and would pass if
    // the value were narrowed first. For angle sites ADDI and ADDIU are both accepted, so the pair
    // 0x200203FF and 0x240203FF fails only for its shared address.
    expect_refusals({
        {"clip_edge_width = 0\n", width},
        {"clip_edge_width = 1025\n", width},
        {"clip_edge_width = -1\n", width},
        {"clip_edge_width = 4294967297\n", width},  // checked whole, not by its low bits
        {masked(0x80030000u, "0x14080003"), needs},  // BNE $0,$8
        {masked(0x80030000u, "0x15090003"), needs},  // BNE $8,$9
        {masked(0x80030000u, "0x11000003"), needs},  // BEQ $8,$0
        {masked(0x80030000u, "0x15000003", "0"), needs},
        {masked(0x80030002u), needs},
        {masked(0x80030000u) + masked(0xA0030000u), "duplicate masked_reject address"},
        {masked(0x80030000u, "zz"),
         "config field 'widescreen.cull.masked_reject.expected': expected hex string, got 'zz' (stoul: no "
         "conversion)"},
        {keep("0x80030000", "0x24820010"), keep_class},  // ADDIU
        {keep("0x80030000", "0x2C820010", "-1"), "{path}: [[widescreen.cull.keep]] result must be 0 or 1"},
        {keep("0x80030000", "0x24820010", "2"), keep_class},  // the class first
        {keep("0x80030000", "0x2C820010") + keep("0x00030000", "0x2C820010", "7"),
         "{path}: [[widescreen.cull.keep]] result must be 0 or 1"},
        {keep("0x80030000", "0x2C820010") + keep("0x00030000", "0x2A820010"),
         "{path}: duplicate [[widescreen.cull.keep]] address 0x00030000"},
        {scale("0x80030000", "0x0082102A", "RS"), "{path}: [[widescreen.cull.scale]] operand must be rs or rt"},
        {scale("0x80030000", "0x0082102A", "rt", "0"), "{path}: [[widescreen.cull.scale]] half_extent must be 1..1024"},
        // An SLTI is no scale site, told only after operand and extent passed.
        {scale("0x80030000", "0x28820010", "rt", "1024"),
         "{path}: [[widescreen.cull.scale]] expected must be SLT/SLTU"},
        {scale("0x80030000", "0x28820010", "r", "1024"), "{path}: [[widescreen.cull.scale]] operand must be rs or rt"},
        {scale("0x80030000", "0x0082102A") + scale("0xA0030000", "0x0082102B"),
         "{path}: duplicate [[widescreen.cull.scale]] address 0xA0030000"},
        {angle("0x80030000", "0x24020400"), angle_class},  // 1024
        {angle("0x80030000", "0x24020000"), angle_class},  // 0
        {angle("0x80030000", "0x2402FFFF"), angle_class},  // -1
        {angle("0x80030000", "0x248203FF"), angle_class},  // rs = $4
        {angle("0x80030006", "0x240203FF"), "{path}: cull-angle address 0x80030006 is not instruction-aligned"},
        {angle("0x80030004", "0x200203FF") + angle("0x00030004", "0x240203FF"),
         "{path}: duplicate cull-angle address 0x00030004"},
        {"guard_pixels = 257\n", "{path}: [widescreen.cull] guard_pixels must be in [0, 256]"},
        {"guard_pixels = -1\n", "{path}: [widescreen.cull] guard_pixels must be in [0, 256]"},
        {"activation_guard_pixels = -1\n", "{path}: [widescreen.cull] activation_guard_pixels must be in [0, 256]"},
        {"screen_w_imms = [\"w\"]\n",
         "config field 'widescreen.cull.screen_w_imms': expected hex string, got 'w' (stoul: no conversion)"},
        {"bias_sites = [\"0x1\", \"q\"]\n",
         "config field 'widescreen.cull.bias_sites': expected hex string, got 'q' (stoul: no conversion)"},
        // The arrays in their order: the masked-reject sites before the keep sites.
        {keep("0x80030000", "0x24820010") + masked(0x80030002u), needs},
        {"guard_pixels = 300\n" + angle("0x80030002", "0x240203FF"),
         "{path}: cull-angle address 0x80030002 is not instruction-aligned"},
    });
    Project project;
    // Wrong TOML types are refused by the library, in its own words. This check asks only that
    // there is a message.
    EXPECT_FALSE(project.type_refusal(with_cull("guard_pixels = \"8\"\n")).empty());
    // An integer where a table or an array element should be fails at the first lookup of a key in
    // it, so just that prefix of the library's message is compared.
    EXPECT_NE(project.type_refusal(k_game + k_recompiler + "[widescreen]\ncull = 1\n")
                  .find("toml::value::contains(key): "),
              std::string::npos);
    EXPECT_NE(project.type_refusal(with_cull("masked_reject = [1]\n")).find("toml::value::contains(key): "),
              std::string::npos);
    // Both operand and half_extent are left out. The word 0 is not an SLT either, so getting
    // out_of_range here shows that the missing key is met before the instruction class is checked.
    write_text(project.config(), with_cull(entry("widescreen.cull.scale", "address = \"0\"\nexpected = \"0\"\n")));
    EXPECT_THROW(KestravinV4::load_game_config(project.config()), std::out_of_range);
}

// The first site names no registers and takes the cone's; the second names its own. A second
// document then puts the values on the limits of their ranges.
TEST(WidescreenAspectCone, TheTableAndItsSitesWithTheRegistersTheyInherit)
{
    Project project;
    // A hysteresis of 256 is the largest accepted, and a reserve of 9 is just below the smallest
    // capacity, 10. Both keys stand before the site header, since after it they would belong to
    // the site.
    const GameConfig c = project.load(with_cull(
        k_cone_table + "hysteresis_pixels = 256\nqueue_reserve = 9\n" + k_cone_queues + k_cone_site +
        // SLT $2,$4,$5 with its own threshold, registers and guard.
        "[[widescreen.cull.aspect_cone.sites]]\naddress = \"0xA0020004\"\nexpected = \"0x0085102A\"\n"
        "cosine_threshold = 1023\nobject_reg = 0\nx_reg = 31\nz_reg = 8\ny_reg = 9\nqueue_guard = false\n"));
    const GameConfig::WidescreenAspectCone& cone = c.widescreen_cull_aspect_cone;
    EXPECT_EQ(cone.forward_addr, 0x800F0000u);
    EXPECT_EQ(cone.object_type_offset, 12u);
    EXPECT_EQ(cone.object_reg, 4u);
    EXPECT_EQ(cone.x_reg, 5u);
    EXPECT_EQ(cone.z_reg, 6u);
    EXPECT_EQ(cone.y_reg, 7u);
    EXPECT_EQ(cone.hysteresis_pixels, 256u);
    EXPECT_EQ(cone.queue_reserve, 9u);
    EXPECT_EQ(cone.queue_count_addrs, (std::array<uint32_t, 3>{0x800F1000u, 0x800F1002u, 0x800F1004u}));
    EXPECT_EQ(cone.queue_capacities, (std::array<uint32_t, 3>{10, 20, 30}));
    EXPECT_EQ(cone.queue_type_masks, (std::array<uint32_t, 3>{1, 2, 4}));
    ASSERT_EQ(cone.sites.size(), 2u);
    const KestravinV4::WidescreenAspectConeSite& slti = cone.sites[0];
    EXPECT_EQ(slti.cosine_threshold, 600);  // the SLTI's own immediate
    // These four numbers are the cone's own registers, copied into the site because it names none.
    EXPECT_EQ(slti.object_reg, 4);
    EXPECT_EQ(slti.x_reg, 5);
    EXPECT_EQ(slti.z_reg, 6);
    EXPECT_EQ(slti.y_reg, 7);
    // The guard is on unless a site turns it off.
    EXPECT_TRUE(slti.queue_guard);
    const KestravinV4::WidescreenAspectConeSite& slt = cone.sites[1];
    EXPECT_EQ(slt.address, 0xA0020004u);
    EXPECT_EQ(slt.cosine_threshold, 1023);
    // Register 0 is a valid choice, so a written 0 must win over the cone's 4 and may not be taken
    // for a missing key.
    EXPECT_EQ(slt.object_reg, 0);
    EXPECT_EQ(slt.x_reg, 31);
    EXPECT_EQ(slt.z_reg, 8);
    EXPECT_EQ(slt.y_reg, 9);
    EXPECT_FALSE(slt.queue_guard);

    // The edges of every range pass.
    const GameConfig edges = project.load(with_cull(
        "[widescreen.cull.aspect_cone]\nforward_addr = \"0x800F0002\"\nobject_type_offset = 65535\n"
        "object_reg = 0\nx_reg = 31\nz_reg = 0\ny_reg = 31\nqueue_reserve = 256\n"
        "queue_count_addrs = [\"0\", \"2\", \"4\"]\nqueue_capacities = [257, 300, 32767]\n"
        "queue_type_masks = [\"0\", \"0\", \"0xFFFFFFFF\"]\n" +
        k_cone_site));
    // Loading at all proves the rest. The reserve of 256 is below the smallest capacity, 257; the
    // masks 0, 0 and 0xFFFFFFFF share no bit; and forward_addr ends in 2, which is enough for
    // halfword alignment.
    EXPECT_EQ(edges.widescreen_cull_aspect_cone.queue_capacities[2], 32767u);
}

// Starts each case from a cone that would load and changes as little as possible, so the message
// can be traced to that change. Cases with two faults fix the order of the checks.
TEST(WidescreenAspectCone, EveryRefusalHasItsMessageInCheckOrder)
{
    const std::string head = "{path}: [widescreen.cull.aspect_cone] ";
    const std::string sites = "{path}: [[widescreen.cull.aspect_cone.sites]] ";
    // The cone's message does not say which register is wrong, whereas the one for a site names
    // the key.
    const std::string regs = head + "register indices must be in [0, 31]";
    const std::string ranges = head + "hysteresis_pixels and queue_reserve must be in [0, 256]";
    // Shared by three faults: an SLTI immediate out of range, a written threshold out of range,
    // and an SLT with no threshold, which has no immediate to fall back on.
    const std::string cosine = sites + "cosine_threshold must be in [1, 1023] (and is required for SLT)";
    const std::string signed_only = sites + "expected must be signed SLTI or SLT";
    // The cone with one key's line replaced.
    const auto cone = [](const std::string& key, const std::string& line) {
        // Works on a copy, so one case cannot affect the next.
        std::string text = k_cone_table + k_cone_queues;
        // The key has to be present: with npos as its position, replace would itself throw
        // std::out_of_range.
        const size_t at = text.find(key + " = ");
        // The newline is kept, so an empty line argument removes the key and leaves a blank line,
        // as the last check of this test needs.
        text.replace(at, text.find('\n', at) - at, line);
        return text;
    };
    // Anything in more follows expected inside the same site, and must bring its own newline if
    // another site is to follow.
    const auto site = [](const char* address, const char* expected, const std::string& more = "") {
        return fmt::format("[[widescreen.cull.aspect_cone.sites]]\naddress = \"{}\"\nexpected = \"{}\"\n{}", address,
                           expected, more);
    };
    const std::string good = k_cone_table + k_cone_queues;
    // Queues are checked one after another, each by address, then capacity, then mask. With masks
    // 0x3, 0x4, 0x1 the overlap lies in the third queue, so its odd address 0x800F1005 is reported
    // first; with 0x3, 0x1, 0x4 the second queue already overlaps and the third address is not
    // reached. The position found in good also fits the edited text, because the address line
    // stands before the masks line. With a reserve of 5 and capacities 10, 5, 20, the first queue
    // passes and the second fails, since 5 is not below 5.
    expect_refusals({
        {cone("object_type_offset", "object_type_offset = 65536") + k_cone_site,
         head + "object_type_offset must be in [0, 65535]"},
        {cone("x_reg", "x_reg = 32") + k_cone_site, regs},
        {cone("y_reg", "y_reg = -1") + k_cone_site, regs},
        {good + "hysteresis_pixels = 257\n" + k_cone_site, ranges},
        {good + "queue_reserve = -1\n" + k_cone_site, ranges},
        {cone("forward_addr", "forward_addr = \"0x800F0001\"") + k_cone_site,
         head + "forward_addr must be halfword-aligned"},
        {cone("queue_count_addrs", "queue_count_addrs = [\"0\", \"2\"]") + k_cone_site,
         head + "queue_count_addrs must contain exactly three values"},
        {cone("queue_count_addrs", "queue_count_addrs = [\"0\", \"2\", \"4\", \"6\"]") + k_cone_site,
         head + "queue_count_addrs must contain exactly three values"},
        {cone("queue_capacities", "queue_capacities = [10, 20]") + k_cone_site,
         head + "queue_capacities must contain exactly three values"},
        {cone("queue_capacities", "queue_capacities = [10, -1, 30]") + k_cone_site,
         head + "queue_capacities values must be non-negative"},
        {cone("queue_capacities", "queue_capacities = [0, 20, 30]") + k_cone_site,
         head + "queue_capacities values must be in [1, 32767]"},
        {cone("queue_capacities", "queue_capacities = [10, 20, 32768]") + k_cone_site,
         head + "queue_capacities values must be in [1, 32767]"},
        {cone("queue_type_masks", "queue_type_masks = [\"1\", \"2\"]") + k_cone_site,
         head + "queue_type_masks must contain exactly three values"},
        // Reported at the second queue, the first having passed.
        {cone("queue_capacities", "queue_capacities = [10, 5, 20]") + "queue_reserve = 5\n" + k_cone_site,
         head + "queue_reserve must be smaller than every queue capacity"},
        // 0x3, 0x4, 0x1: the third queue overlaps the first, and only its own
        // address and capacity come before that check.
        {cone("queue_type_masks", "queue_type_masks = [\"0x3\", \"0x4\", \"0x1\"]") + k_cone_site,
         head + "queue_type_masks must not overlap"},
        {cone("queue_type_masks", "queue_type_masks = [\"0x3\", \"0x4\", \"0x1\"]")
                 .replace(good.find("0x800F1004"), 10, "0x800F1005") +
             k_cone_site,
         head + "queue_count_addrs values must be halfword-aligned"},
        {cone("queue_type_masks", "queue_type_masks = [\"0x3\", \"0x1\", \"0x4\"]")
                 .replace(good.find("0x800F1004"), 10, "0x800F1005") +
             k_cone_site,
         head + "queue_type_masks must not overlap"},
        {good, head + "requires at least one [[...sites]] entry"},
        {good + "sites = []\n", head + "requires at least one [[...sites]] entry"},
        {good + site("0x80020000", "0x0082102B"), signed_only},  // SLTU
        {good + site("0x80020000", "0x2C820258"), signed_only},  // SLTIU
        {good + site("0x80020000", "0x0082106A"), signed_only},  // SLT with a shift of 1
        {good + site("0x80020000", "0x2882FFFF"), cosine},       // SLTI's -1 read as 65535
        {good + site("0x80020000", "0x0082102A"), cosine},       // SLT without a threshold
        {good + site("0x80020000", "0x28820258", "cosine_threshold = 0\n"), cosine},
        {good + site("0x80020000", "0x28820258", "x_reg = 40\n"), sites + "x_reg must be in [0, 31]"},
        {good + site("0x80020000", "0x28820258", "object_reg = -1\n"), sites + "object_reg must be in [0, 31]"},
        {good + site("0x80020002", "0x28820258"), "{path}: aspect-cone address 0x80020002 is not instruction-aligned"},
        {good + site("0x80020000", "0x28820258") + site("0xA0020000", "0x28820258"),
         "{path}: duplicate aspect-cone address 0xA0020000"},
        {good + site("0x80020000", "s"),
         "config field 'widescreen.cull.aspect_cone.sites.expected': expected hex string, got 's' (stoul: no "
         "conversion)"},
        {cone("queue_type_masks", "queue_type_masks = [\"1\", \"m\", \"4\"]") + k_cone_site,
         "config field 'widescreen.cull.aspect_cone.queue_type_masks': expected hex string, got 'm' (stoul: no "
         "conversion)"},
        // Read between the angle sites and guard_pixels.
        {"guard_pixels = 999\n" + good + site("0x80020002", "0x28820258"),
         "{path}: aspect-cone address 0x80020002 is not instruction-aligned"},
    });
    Project project;
    EXPECT_FALSE(project.type_refusal(with_cull(cone("x_reg", "x_reg = \"5\"") + k_cone_site)).empty());
    EXPECT_FALSE(
        project.type_refusal(with_cull(cone("queue_capacities", "queue_capacities = [\"1\", \"2\", \"3\"]"))).empty());
    // A number in place of the cone's table fails at the first key lookup, like the wrong types in
    // the cull table.
    EXPECT_NE(project.type_refusal(with_cull("aspect_cone = 1\n")).find("toml::value::contains(key): "),
              std::string::npos);
    // The y register has no default in the cone, so leaving it out ends in std::out_of_range from
    // the lookup. A site may omit it, because it then takes the cone's.
    write_text(project.config(), with_cull(cone("y_reg", "") + k_cone_site));
    EXPECT_THROW(KestravinV4::load_game_config(project.config()), std::out_of_range);
}
