// The [widescreen] tables of game.toml: the table's own keys in their order
// with the signed screen-edge sites, the background streamer, the backdrop
// and the dome.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>

#include "config/config.h"
#include "config/config_internal.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::GameConfig;

namespace {

// Adds no header of its own, unlike with_cull, so each fragment must open its table itself. That
// lets one document hold several tables in a chosen order.
std::string with_widescreen(const std::string& tables) { return k_game + k_recompiler + tables; }

// Pairs a fragment, headers included, with the complete message the loader must give for it.
struct Refusal {
    std::string tables;
    std::string message;  // "{path}" stands for the file's absolute path
};

// The caller passes its project in, so the same one can serve further checks after the list. A
// wrong message does not stop the loop, and the trace names the fragment it belongs to.
void expect_refusals(const Project& project, const std::vector<Refusal>& cases)
{
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.tables);
        EXPECT_EQ(project.refusal(with_widescreen(c.tables)), project.with_path(c.message));
    }
}

}  // namespace

// Most values in the document differ from the defaults, so a key the loader skipped would leave a
// field that fails its check.
TEST(WidescreenTable, DefaultsAndEveryKeyAsWritten)
{
    const GameConfig d;
    EXPECT_TRUE(d.widescreen_native_wide);
    EXPECT_TRUE(d.widescreen_offer);
    EXPECT_FALSE(d.widescreen_offer_ultrawide);
    EXPECT_EQ(d.widescreen_auto_ui_anchor, 0);
    // A scale of 0 is accepted although it lies outside [100, 400], so a file may write the
    // default out.
    EXPECT_EQ(d.widescreen_nw_textured_edge_scale, 0);

    Project project;
    // Addresses and state values are quoted because the loader reads them as hex strings, while
    // the scale is a plain integer. The settings that depend on each other, such as the tag list
    // and its anchor, are given together here.
    const GameConfig w = project.load(with_widescreen(R"([widescreen]
sprite_tag_funcs = ["0x80010000", "0x00010000"]
sprite_anchor_addr = "0xA0020000"
hud_sprt_squash = true
auto_ui_squash = true
auto_ui_anchor = "in_place"
auto_ui_size = "proportional"
full_2d = true
gte_game_mode = true
precise_nclip = true
gameplay_state_addr = "0x80030000"
gameplay_state_values = ["2", "0x10"]
native_wide = false
nw_hud_corners = true
nw_left_hud_packet_lo = "0x10"
nw_left_hud_packet_hi = "0x80000000"
nw_backdrop = true
clear_reveal = true
nw_flat_backdrop = true
nw_phase_backdrop = true
nw_textured_edges = true
nw_textured_edge_scale = 400
nw_full_mirror = true
offer = false
offer_ultrawide = true
adaptive_view = true
)"));
    // Both entries are the same physical address, 0x00010000, and both are kept: this list is
    // neither masked nor searched for duplicates.
    EXPECT_EQ(w.widescreen_sprite_tag_funcs, (std::vector<uint32_t>{0x80010000u, 0x00010000u}));
    EXPECT_EQ(w.widescreen_sprite_anchor_addr, 0xA0020000u);
    EXPECT_TRUE(w.widescreen_hud_sprt_squash);
    EXPECT_TRUE(w.widescreen_auto_ui_squash);
    // The name in_place is stored as 1, and so is proportional for the size below.
    EXPECT_EQ(w.widescreen_auto_ui_anchor, 1);
    EXPECT_EQ(w.widescreen_auto_ui_size, 1);
    EXPECT_TRUE(w.widescreen_full_2d && w.widescreen_gte_game_mode && w.widescreen_precise_nclip);
    EXPECT_EQ(w.widescreen_gameplay_state_addr, 0x80030000u);
    EXPECT_EQ(w.widescreen_gameplay_state_values, (std::vector<uint32_t>{2, 0x10}));
    EXPECT_FALSE(w.widescreen_native_wide);
    EXPECT_TRUE(w.widescreen_nw_hud_corners);
    EXPECT_EQ(w.widescreen_nw_left_hud_packet_lo, 0x10u);  // compared unsigned
    // As a signed number 0x80000000 would be negative and so lie below 0x10, and the range would
    // be refused as reversed.
    EXPECT_EQ(w.widescreen_nw_left_hud_packet_hi, 0x80000000u);
    EXPECT_TRUE(w.widescreen_nw_backdrop && w.widescreen_clear_reveal && w.widescreen_nw_flat_backdrop &&
                w.widescreen_nw_phase_backdrop && w.widescreen_nw_textured_edges && w.widescreen_nw_full_mirror);
    EXPECT_EQ(w.widescreen_nw_textured_edge_scale, 400);
    EXPECT_FALSE(w.widescreen_offer);
    EXPECT_TRUE(w.widescreen_offer_ultrawide);
    EXPECT_TRUE(w.widescreen_adaptive_view);

    // An empty tag list needs no anchor; 0 and the range's ends are scales.
    for (const char* scale : {"0", "100", "400"})
        EXPECT_NO_THROW(project.load(with_widescreen(std::string("[widescreen]\nsprite_tag_funcs = []\n") +
                                                     "nw_textured_edge_scale = " + scale + "\n")));
}

// Most fragments have a single fault. The one with three shows which check runs first, and the
// messages for paired keys show that what counts is whether a key is written, not what it holds.
TEST(WidescreenTable, EveryRefusalHasItsMessageInReadingOrder)
{
    const std::string ws = "[widescreen]\n";
    // Lacks only its anchor, so adding faults to it tests whether the anchor check still comes
    // first.
    const std::string tagged = ws + "sprite_tag_funcs = [\"0x80010000\"]\n";
    const std::string scale_msg = "{path}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]";
    Project project;
    // An anchor of 0 counts as no anchor, so it gets the same message as a missing one. For the
    // state keys presence decides: an empty values list alone breaks the pairing rule, and only
    // with the address beside it is the list refused for being empty. A packet range with equal
    // ends, 0x80010000 twice, is refused as empty, so the upper end has to lie above the lower.
    // Names are matched exactly, so "Edges" fails for its capital. The scale is refused at 99 and
    // 401, one step outside each end.
    expect_refusals(project, {
        {tagged, "{path}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
        {tagged + "sprite_anchor_addr = \"0\"\n", "{path}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
        // The sprite check comes first of all.
        {tagged + "nw_textured_edge_scale = 99\nauto_ui_anchor = \"Edges\"\n",
         "{path}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
        {ws + "auto_ui_anchor = \"Edges\"\n",
         "{path}: [widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"Edges\""},
        {ws + "auto_ui_size = \"\"\n",
         "{path}: [widescreen] auto_ui_size must be \"original\" or \"proportional\", got \"\""},
        {ws + "gameplay_state_values = []\n",
         "{path}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
        {ws + "gameplay_state_addr = \"0x80030000\"\n",
         "{path}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
        {ws + "gameplay_state_addr = \"0x80030000\"\ngameplay_state_values = []\n",
         "{path}: [widescreen] gameplay_state_values must not be empty"},
        {ws + "nw_left_hud_packet_hi = \"0x80010000\"\n",
         "{path}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
        {ws + "nw_left_hud_packet_lo = \"0x80010000\"\nnw_left_hud_packet_hi = \"0x80010000\"\n",
         "{path}: [widescreen] nw_left_hud_packet range is empty or reversed"},
        {ws + "nw_left_hud_packet_lo = \"0x80010004\"\nnw_left_hud_packet_hi = \"0x80010000\"\n",
         "{path}: [widescreen] nw_left_hud_packet range is empty or reversed"},
        {ws + "nw_textured_edge_scale = 99\n", scale_msg},
        {ws + "nw_textured_edge_scale = 401\n", scale_msg},
        {ws + "nw_textured_edge_scale = -5\n", scale_msg},
        {ws + "gameplay_state_addr = \"0\"\ngameplay_state_values = [\"1\", \"g\"]\n",
         "config field 'widescreen.gameplay_state_values': expected hex string, got 'g' (stoul: no conversion)"},
        {ws + "nw_left_hud_packet_lo = \"lo\"\nnw_left_hud_packet_hi = \"0x1\"\n",
         "config field 'widescreen.nw_left_hud_packet_lo': expected hex string, got 'lo' (stoul: no conversion)"},
    });
    // A TOML integer does not stand in for a boolean, not even 1.
    EXPECT_FALSE(project.type_refusal(with_widescreen(ws + "native_wide = 1\n")).empty());
    // Without quotes the address is a valid TOML integer, and it is refused all the same because
    // the loader wants a string.
    EXPECT_FALSE(project.type_refusal(with_widescreen(ws + "sprite_anchor_addr = 0x80010000\n")).empty());
}

// First loads one site of each accepted kind, then spoils one property at a time: the opcode, the
// source register, the target register, the immediate and the address.
TEST(WidescreenSignedBounds, OnlyEdgeConstantLoadsPassAndOnePerPhysicalWord)
{
    // Brings its own header, so calls can be joined into an array or placed behind a [widescreen]
    // table.
    const auto bound = [](const char* address, const char* expected) {
        return std::string("[[widescreen.signed_x_bound]]\naddress = \"") + address + "\"\nexpected = \"" +
               expected + "\"\n";
    };
    Project project;
    // LUI $0,0 needs nothing more; ADDIU $8,$0,-64 and ORI $8,$0,1 load an edge.
    const GameConfig ok = project.load(with_widescreen(bound("0x80001002", "0x3C000000") +
                                                       bound("0x80001004", "0x2408FFC0") +
                                                       bound("0x00001008", "0x34080001")));
    // Guards the indexing below. The three physical addresses, 0x1002, 0x1004 and 0x1008, differ,
    // so the duplicate check lets them through.
    ASSERT_EQ(ok.widescreen_signed_x_bound.size(), 3u);
    EXPECT_EQ(ok.widescreen_signed_x_bound[0].address, 0x80001002u);  // no alignment asked
    EXPECT_EQ(ok.widescreen_signed_x_bound[1].expected, 0x2408FFC0u);
    // The address stays as written and is not moved to the 0x80000000 segment.
    EXPECT_EQ(ok.widescreen_signed_x_bound[2].address, 0x00001008u);

    const std::string head = "{path}: [[widescreen.signed_x_bound]] ";
    // ADDI, opcode 8, is refused here although the cull angle sites accept it. The word 0x34880001
    // has rs 4, so its result would depend on a register; 0x24000005 writes $zero and so loads
    // nothing; 0x34080000 has an edge of 0. The duplicate pair shares the physical address
    // 0x00001000, and the second address is quoted as written. The case with offer = 1 also holds
    // a wrong type, but the site's message comes out because offer is read later.
    expect_refusals(project, {
        {bound("0x80001000", "0x20080001"), head + "expected must be LUI or ADDIU/ORI"},  // ADDI
        {bound("0x80001000", "0x8C080000"), head + "expected must be LUI or ADDIU/ORI"},  // LW
        {bound("0x80001000", "0x34880001"), head + "ADDIU/ORI expected must use rs=$zero"},
        {bound("0x80001000", "0x24000005"), head + "ADDIU/ORI expected must not write $zero"},
        {bound("0x80001000", "0x34080000"), head + "ADDIU/ORI expected must have a non-zero signed screen edge"},
        {bound("0x80001000", "0x3C000000") + bound("0xA0001000", "0x3C000000"),
         "{path}: duplicate [[widescreen.signed_x_bound]] address 0xA0001000"},
        // Read and checked inside the first pass: before offer, whatever it holds.
        {"[widescreen]\noffer = 1\n" + bound("0x80001000", "0x20080001"), head + "expected must be LUI or ADDIU/ORI"},
        {bound("0x80001000", "e"),
         "{path}: [[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI"},  // "e" is 0xE
        {bound("0x80001000", "x"),
         "config field 'widescreen.signed_x_bound.expected': expected hex string, got 'x' (stoul: no conversion)"},
    });
    // With expected left out, the lookup throws std::out_of_range, so the type is checked and not
    // a message.
    write_text(project.config(), with_widescreen("[[widescreen.signed_x_bound]]\naddress = \"0x80001000\"\n"));
    EXPECT_THROW(KestravinV4::load_game_config(project.config()), std::out_of_range);
}

// Checks the built-in numbers, then a document that overrides them, then the counts that are
// refused.
TEST(WidescreenBackground, DefaultsAreTheTitlesOwnAndCountsArePositive)
{
    const GameConfig d;
    EXPECT_EQ(d.widescreen_bg2d_count_site, 0u);
    EXPECT_EQ(d.widescreen_bg2d_cap_site, 0u);
    EXPECT_EQ(d.widescreen_bg2d_init_func, 0u);
    EXPECT_EQ(d.widescreen_bg2d_layer_base, 0x800971F8u);
    EXPECT_EQ(d.widescreen_bg2d_ring_base, 0x800A21B8u);
    EXPECT_EQ(d.widescreen_bg2d_map_size_addr, 0x800CD338u);
    EXPECT_EQ(d.widescreen_bg2d_layer_stride_addr, 0x8008EC10u);
    // The default obeys the loader's own rule for this key, being a power of two.
    EXPECT_EQ(d.widescreen_bg2d_ring_cols, 64u);
    EXPECT_EQ(d.widescreen_bg2d_layer_count, 3u);
    EXPECT_EQ(d.widescreen_bg2d_layer_struct_stride, 84u);
    EXPECT_EQ(d.widescreen_bg2d_packet_cap, 1000u);

    Project project;
    // The counts sit on the edges of what is accepted: 1 is the smallest, and 4294967295 is the
    // largest that fits in 32 bits.
    const GameConfig b = project.load(with_widescreen(R"([widescreen.bg2d]
count_site = "0x80010000"
startcol_site = "0x80010004"
startx_site = "0x80010008"
stream_left_site = "0x8001000C"
stream_right_site = "0x80010010"
bufbase_site = "0x80010014"
cap_site = "0x80010018"
layer_base = "0"
ring_base = "0x80100000"
map_size_addr = "0x80100004"
layer_stride_addr = "0x80100008"
ring_cols = 1
layer_count = 4294967295
layer_struct_stride = 1
packet_cap = 2
init_func = "0x80020000"
)"));
    EXPECT_EQ(b.widescreen_bg2d_count_site, 0x80010000u);
    EXPECT_EQ(b.widescreen_bg2d_stream_right_site, 0x80010010u);
    EXPECT_EQ(b.widescreen_bg2d_cap_site, 0x80010018u);
    EXPECT_EQ(b.widescreen_bg2d_layer_base, 0u);  // written as 0: not the default
    EXPECT_EQ(b.widescreen_bg2d_layer_stride_addr, 0x80100008u);
    // A single column passes both checks, since 1 is positive and is 2 to the power 0.
    EXPECT_EQ(b.widescreen_bg2d_ring_cols, 1u);
    EXPECT_EQ(b.widescreen_bg2d_layer_count, 0xFFFFFFFFu);
    EXPECT_EQ(b.widescreen_bg2d_packet_cap, 2u);
    EXPECT_EQ(b.widescreen_bg2d_init_func, 0x80020000u);

    const std::string bg = "[widescreen.bg2d]\n";
    Project p2;
    // The number 48 is 32 + 16, two bits set, and so no power of two. The number 4294967296 is
    // one, but it needs 33 bits, so the range check refuses it; cut to 32 bits it would be 0.
    // These messages name the key in full and carry no {path}.
    expect_refusals(p2, {
        {bg + "ring_cols = 48\n", "widescreen.bg2d.ring_cols must be a power of two"},
        {bg + "ring_cols = 0\n", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
        {bg + "ring_cols = 4294967296\n", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
        {bg + "layer_count = 0\n", "widescreen.bg2d.layer_count must be a positive 32-bit integer"},
        // Every count is read before the power of two is asked.
        {bg + "ring_cols = 48\npacket_cap = -1\n", "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
        {bg + "ring_base = \"ring\"\n",
         "config field 'widescreen.bg2d.ring_base': expected hex string, got 'ring' (stoul: no conversion)"},
    });
}

// Gives the backdrop table one key at a time to show that neither needs the other, then checks
// that bad entries are reported under the right key.
TEST(WidescreenBackdropAndDome, ListsAreKeptAsWrittenAndEachKeyIsOptional)
{
    Project project;
    const GameConfig g = project.load(with_widescreen(R"([widescreen.backdrop]
unsquash_funcs = ["0x80010000", "0x80010000"]
[widescreen.dome]
call_sites = ["0xA0012346", "0x00012344"]
)"));
    // Its sibling key was written and this one was not, so the list stays empty and nothing is
    // refused.
    EXPECT_TRUE(g.widescreen_backdrop_x_sites.empty());
    EXPECT_EQ(g.widescreen_backdrop_unsquash_funcs, (std::vector<uint32_t>{0x80010000u, 0x80010000u}));
    // Not masked, not aligned, not de-duplicated: the GTE masks its own copy.
    EXPECT_EQ(g.widescreen_dome_call_sites, (std::vector<uint32_t>{0xA0012346u, 0x00012344u}));
    EXPECT_EQ(project.load(with_widescreen("[widescreen.backdrop]\nx_sites = [\"0x80011000\"]\n"))
                  .widescreen_backdrop_x_sites,
              (std::vector<uint32_t>{0x80011000u}));
    EXPECT_EQ(project.refusal(with_widescreen("[widescreen.dome]\ncall_sites = [\"zz\"]\n")),
              "config field 'widescreen.dome.call_sites': expected hex string, got 'zz' (stoul: no conversion)");
    EXPECT_EQ(project.refusal(with_widescreen("[widescreen.backdrop]\nunsquash_funcs = [\"u\"]\n")),
              "config field 'widescreen.backdrop.unsquash_funcs': expected hex string, got 'u' (stoul: no "
              "conversion)");
    // The background pass comes before the backdrop's.
    EXPECT_EQ(project.refusal(with_widescreen("[widescreen.backdrop]\nx_sites = [\"x\"]\n[widescreen.bg2d]\n"
                                              "ring_cols = 3\n")),
              "widescreen.bg2d.ring_cols must be a power of two");
}

// Calls the readers directly on a parsed value, which reaches inputs a config file cannot give,
// such as a default that is itself out of range.
TEST(GameConfigReaders, WidescreenValueReadersCheckAndName)
{
    // Used only to build messages here, so the file does not have to exist.
    const fs::path cfg = "/p/game.toml";
    const toml::value t = doc(R"(
two = ["1", "2"]
four = ["1", "2", "3", "4"]
three = ["0x10", "20", "-1"]
bad = ["1", "x", "3"]
reg = 31
big = 32
zero = 0
huge = 4294967296
max = 4294967295
hex = "0x80010000"
list = ["0x1", "0x2"]
)");
    using namespace KestravinV4;
    // The cases below capture this array by reference and share it; they check only what is
    // thrown, not what is left in it.
    std::array<uint32_t, 3> triple{};
    read_cone_hex_triple(t, cfg, "three", triple);
    // The digits are read as hex with or without 0x, so "20" gives 0x20, not 20. For "-1"
    // std::stoul wraps to the largest unsigned value, whose low 32 bits are 0xFFFFFFFF.
    EXPECT_EQ(triple, (std::array<uint32_t, 3>{0x10u, 0x20u, 0xFFFFFFFFu}));
    // Holding each call as a function delays it until the loop can catch what it throws. An empty
    // message marks a case that must end in the library's type error.
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { read_cone_hex_triple(t, cfg, "two", triple); },
         "/p/game.toml: [widescreen.cull.aspect_cone] two must contain exactly three values"},
        {[&] { read_cone_hex_triple(t, cfg, "four", triple); },
         "/p/game.toml: [widescreen.cull.aspect_cone] four must contain exactly three values"},
        {[&] { read_cone_hex_triple(t, cfg, "bad", triple); },
         "config field 'widescreen.cull.aspect_cone.bad': expected hex string, got 'x' (stoul: "
         "no conversion)"},
        {[&] { read_site_reg(t, cfg, "big", 0); },
         "/p/game.toml: [[widescreen.cull.aspect_cone.sites]] big must be in [0, 31]"},
        {[&] { read_site_reg(t, cfg, "absent", 32); },
         "/p/game.toml: [[widescreen.cull.aspect_cone.sites]] absent must be in [0, 31]"},
        {[&] { read_bg2d_positive(t, "zero", 5); },
         "widescreen.bg2d.zero must be a positive 32-bit integer"},
        {[&] { read_bg2d_positive(t, "huge", 5); },
         "widescreen.bg2d.huge must be a positive 32-bit integer"},
        {[&] { read_bg2d_hex(t, "reg"); }, ""},  // an integer: the library's type error
        {[&] {
             // The reader writes into a vector passed by reference, so the call needs one of its
             // own, even though its contents are not looked at.
             std::vector<uint32_t> out;
             read_cull_hex_list(t, "bad", out);
         },
         "config field 'widescreen.cull.bad': expected hex string, got 'x' (stoul: no "
         "conversion)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The wording of a type error belongs to the library, so only the exception type is
        // asserted.
        if (c.message.empty())
            EXPECT_THROW(c.call(), toml::type_error);
        else
            EXPECT_EQ(runtime_error_of(c.call), c.message);
    }
    // The triple has no default, so an absent key is an error here, unlike in the readers below.
    EXPECT_THROW(read_cone_hex_triple(t, cfg, "absent", triple), std::out_of_range);
    EXPECT_EQ(read_site_reg(t, cfg, "reg", 0), 31);
    // An absent key yields the given default. That default is range-checked too: the case above
    // with 32 is refused although the key is missing.
    EXPECT_EQ(read_site_reg(t, cfg, "absent", 4), 4);
    // Here the default is returned unchecked: a written 0 is refused, but a default of 0 comes
    // back as it is.
    EXPECT_EQ(read_bg2d_positive(t, "absent", 0), 0u);
    EXPECT_EQ(read_bg2d_positive(t, "max", 5), 0xFFFFFFFFu);
    EXPECT_EQ(read_bg2d_hex(t, "hex"), 0x80010000u);
    EXPECT_EQ(read_bg2d_hex(t, "absent"), 0u);
    // The 7 already in the list shows that entries are appended and that an absent key changes
    // nothing. A caller whose field starts with defaults must clear it first if the file's values
    // are to replace them.
    std::vector<uint32_t> list{7};
    read_cull_hex_list(t, "list", list);
    read_cull_hex_list(t, "absent", list);
    EXPECT_EQ(list, (std::vector<uint32_t>{7, 1, 2}));
}
