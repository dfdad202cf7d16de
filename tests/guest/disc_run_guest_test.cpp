// Whole-machine runs: discs booted through our BIOS from the reset vector, as
// kestravin-run boots the game, each for a number of frames or to its end.
// The demo, after 300 frames, prints the same lines and shows the same
// picture from the gcc and the tcc build of its module, interpreted, and on
// every run - with no pad, and with a player's pad the test works frame by
// frame through the pad model; its displayed frame is written as a PNG
// beside the test and its hash is pinned here. A change of the picture
// fails with the PNG's path: look at it, and pin the new hash only when the
// picture is right. The demo's save: a player saves on the card in slot 1,
// and the next boot on that card image restores what was saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"
#include "tests/harness/disc_run.h"
#include "tests/harness/guest_harness.h"

namespace {

struct DiscCase {
    const char* name;
    std::string disc;     // a cue sheet
    const char* program;  // whose module serves the code
    const char* variant;
    uint32_t frames;      // the frame limit
    bool ends;            // the guest ends before the limit
    const char* prefix;   // the guest's own TTY lines start with it
    std::vector<std::string> lines;
    uint64_t hash;        // of the displayed frame; 0 for none pinned
    void (*pads)(uint32_t frame) = nullptr;  // works the pads at every vblank
    bool overlay = true;  // the demo's text shows
};

// The demo's lines of its first 300 frames (it prints every 180).
const std::vector<std::string> k_demo_lines = {
    "demo: Kestravin demo, 600 frames",
    "demo: loaded FONT.TIM, 2112 bytes",
    "demo: loaded TILES.TIM, 8352 bytes",
    "demo: frame 0, 6 objects, 122 triangles drawn, 64 culled, 171 packets",
    "demo: frame 180, 6 objects, 123 triangles drawn, 63 culled, 172 packets",
};
constexpr uint64_t k_demo_hash_300 = 0x3d95643a077cf46dull;

// A player, frame by frame from the boot (the demo's own frames start at
// about the 42nd): an analog pad plugged once the demo plays turns the
// camera with the d-pad and tilts it, then does both with the left stick,
// moves it away with the right stick, and hides the overlay with Start.
void demo_player(uint32_t frame)
{
    constexpr uint16_t k_start = 0x0008, k_up = 0x0010, k_right = 0x0020;
    if (frame < 60)
        return;
    if (frame == 60) {
        sio_set_pad_type(0, SIO_PAD_ANALOG, 0x80, 0x80, 0x80, 0x80);
        sio_set_pad_connected(0, 1);
    }
    uint16_t held = 0;
    uint8_t lx = 0x80, ly = 0x80, ry = 0x80;
    if (frame >= 70 && frame < 130)
        held |= k_right;
    if (frame >= 130 && frame < 150)
        held |= k_up;
    if (frame >= 160 && frame < 210)
        lx = 0x10, ly = 0xC0;
    if (frame >= 215 && frame < 230)
        ry = 0xFF;
    if (frame >= 270 && frame < 274)
        held |= k_start;
    sio_set_pad_state_slot(0, static_cast<uint16_t>(~held));
    sio_set_pad_sticks(0, lx, ly, 0x80, ry);
}
const std::vector<std::string> k_demo_player_lines = {
    "demo: Kestravin demo, 600 frames",
    "demo: loaded FONT.TIM, 2112 bytes",
    "demo: loaded TILES.TIM, 8352 bytes",
    "demo: frame 0, 6 objects, 122 triangles drawn, 64 culled, 171 packets",
    "demo: frame 180, 6 objects, 128 triangles drawn, 58 culled, 177 packets",
};
constexpr uint64_t k_demo_player_hash_300 = 0xa68197bdb24e91c5ull;

std::string demo_disc() { return guest::program_dir() + "/demo.cue"; }
std::string boot_disc(const char* name) { return std::string(KV_BOOT_DISCS) + "/" + name + ".cue"; }

const DiscCase k_cases[] = {
    {"demo_gcc", demo_disc(), "demo", "gcc", 300, false, "demo: ", k_demo_lines, k_demo_hash_300},
    {"demo_tcc", demo_disc(), "demo", "tcc", 300, false, "demo: ", k_demo_lines, k_demo_hash_300},
    {"demo_interpreted", demo_disc(), "demo", guest::k_interp, 300, false, "demo: ", k_demo_lines, k_demo_hash_300},
    {"demo_player_gcc", demo_disc(), "demo", "gcc", 300, false, "demo: ", k_demo_player_lines, k_demo_player_hash_300,
     demo_player, false},
    {"demo_player_tcc", demo_disc(), "demo", "tcc", 300, false, "demo: ", k_demo_player_lines, k_demo_player_hash_300,
     demo_player, false},
    {"demo_player_interpreted", demo_disc(), "demo", guest::k_interp, 300, false, "demo: ", k_demo_player_lines,
     k_demo_player_hash_300, demo_player, false},
    // The disc-boot test's program: it reads its files and starts a second
    // program by LoadExec, which ends the run.
    {"boot_gcc", boot_disc("boot"), "disc_main", "gcc", 240, true, "",
     {"main: args [hello world]", "main: starting the second program", "second: started by LoadExec"}, 0},
    // Nothing to boot: the shell says so and waits.
    {"blank_tcc", boot_disc("blank"), "disc_main", "tcc", 30, false, "",
     {"shell: no bootable disc: the disc has no ISO 9660 file system"}, 0},
};

void PrintTo(const DiscCase& c, std::ostream* os) { *os << c.name; }

class DiscRuns : public ::testing::TestWithParam<DiscCase> {};

INSTANTIATE_TEST_SUITE_P(Discs, DiscRuns, ::testing::ValuesIn(k_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The probes that say the picture is the demo's scene: the background's
// colour in the top corner, the white frame counter under the title (when
// the overlay shows), and many colours (textured, lit faces) across the
// middle.
void expect_demo_scene(const guest::DisplayedFrame& f, bool overlay)
{
    ASSERT_EQ(f.width, 320);
    ASSERT_EQ(f.height, 240);
    auto at = [&](int x, int y) { return f.rgb[size_t(y) * f.width + x]; };
    const uint32_t background = at(f.width - 2, f.height / 2 - 60);
    EXPECT_EQ(background, at(f.width - 2, 30));
    unsigned white = 0;
    for (int y = 20; y < 28; y++)
        for (int x = 8; x < 8 + 13 * 8; x++)
            white += (at(x, y) & 0xF0F0F0u) == 0xF0F0F0u;
    if (overlay) {
        EXPECT_GT(white, 60u) << "the frame counter";
    } else {
        EXPECT_EQ(white, 0u) << "no frame counter";
    }
    std::vector<uint32_t> seen;
    for (int y = 60; y < 200; y += 3)
        for (int x = 20; x < 300; x += 3)
            if (std::find(seen.begin(), seen.end(), at(x, y)) == seen.end())
                seen.push_back(at(x, y));
    EXPECT_GT(seen.size(), 100u) << "textured, lit objects";
}

}  // namespace

TEST_P(DiscRuns, PrintsAndShowsWhatItShould)
{
    const DiscCase& c = GetParam();
    const guest::DiscRun r = guest::run_disc(c.disc, c.program, c.variant, c.frames, c.pads);
    EXPECT_EQ(r.ended, c.ends);
    if (c.ends) {
        EXPECT_LT(r.frames, c.frames);
        EXPECT_GT(r.cycles, uint64_t(r.frames) * PSX_NTSC_VBLANK_CYCLES);
    } else {
        EXPECT_EQ(r.frames, c.frames);
        EXPECT_EQ(r.cycles, uint64_t(c.frames) * PSX_NTSC_VBLANK_CYCLES) << "stopped at the last frame's vblank";
    }

    std::vector<std::string> own;
    for (const std::string& l : r.tty)
        if (l.rfind(c.prefix, 0) == 0)
            own.push_back(l);
    EXPECT_EQ(own, c.lines);

    if (c.hash == 0)
        return;
    const std::string png = std::string(KV_TEST_OUT) + "/" + c.name + ".png";
    ASSERT_TRUE(guest::write_png(r.frame, png)) << png;
    expect_demo_scene(r.frame, c.overlay);
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%016" PRIx64, r.frame.hash);
    EXPECT_EQ(r.frame.hash, c.hash) << "the displayed frame changed (hash " << hex << "): see " << png;
}

namespace {

// ---- the demo's save ----------------------------------------------------------------------

// A player, once the demo plays on a card's boot (its directory is loaded
// first): turns the camera, hides the overlay, tilts, and presses Select.
constexpr uint32_t k_select_at = 150;
uint32_t s_saved_at = 0;  // the frame whose vblank found the save's line

void demo_saver(uint32_t frame)
{
    constexpr uint16_t k_select = 0x0001, k_start = 0x0008, k_up = 0x0010, k_right = 0x0020;
    if (frame < 100)
        return;
    if (frame == 100) {
        sio_set_pad_type(0, SIO_PAD_ANALOG, 0x80, 0x80, 0x80, 0x80);
        sio_set_pad_connected(0, 1);
    }
    uint16_t held = 0;
    if (frame >= 110 && frame < 140)
        held |= k_right;
    if (frame >= 120 && frame < 124)
        held |= k_start;
    if (frame >= 140 && frame < 145)
        held |= k_up;
    if (frame >= k_select_at && frame < k_select_at + 4)
        held |= k_select;
    sio_set_pad_state_slot(0, static_cast<uint16_t>(~held));
    if (s_saved_at == 0)
        for (const std::string& l : guest::tty_lines())
            if (l.rfind("demo: saved ", 0) == 0)
                s_saved_at = frame;
}

// The camera and the overlay a "saved" or "restored" line names; false for
// no such line.
struct SavedState {
    int yaw = 0, pitch = 0, distance = 0, overlay = 0;
    bool operator==(const SavedState&) const = default;
};
bool state_line(const std::vector<std::string>& tty, const char* verb, SavedState* out)
{
    const std::string head = std::string("demo: ") + verb + " yaw ";
    for (const std::string& l : tty)
        if (l.rfind(head, 0) == 0)
            return std::sscanf(l.c_str() + head.size(), "%d pitch %d distance %d overlay %d", &out->yaw, &out->pitch,
                               &out->distance, &out->overlay) == 4;
    return false;
}

class DemoSave : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        std::filesystem::remove_all(dir);
        s_saved_at = 0;
    }
    void TearDown() override { memcard_init_slots(nullptr, nullptr); }  // no cards for the next test
    const std::string dir = std::string(KV_TEST_OUT) + "/demo_save_" + GetParam();
};
INSTANTIATE_TEST_SUITE_P(Compilers, DemoSave, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(DemoSave, TheSecondBootRestoresWhatTheFirstSaved)
{
    memcard_init_slots(dir.c_str(), nullptr);  // a formatted card in each slot
    const guest::DiscRun first = guest::run_disc(demo_disc(), "demo", GetParam(), 300, demo_saver);
    SavedState saved, restored;
    EXPECT_FALSE(state_line(first.tty, "restored", &restored)) << "nothing to restore from a fresh card";
    ASSERT_TRUE(state_line(first.tty, "saved", &saved)) << "Select saved";
    EXPECT_GT(saved.yaw, 0) << "turned";
    EXPECT_LT(saved.pitch, 0) << "tilted";
    EXPECT_EQ(saved.overlay, 0) << "hidden";
    std::printf("[ demo save ] a one-block save took %u frames from the press of Select\n", s_saved_at - k_select_at);
    EXPECT_GE(s_saved_at - k_select_at, 64u) << "a sector a frame";
    EXPECT_LE(s_saved_at - k_select_at, 70u) << "a sector a frame while the demo draws";

    // The file as the card's format lays it out: block 1's directory frame
    // names it, one block long; its first frame is the title frame with one
    // icon frame.
    std::ifstream f(dir + "/card1.mcd", std::ios::binary);
    const std::vector<uint8_t> card((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(card.size(), MEMCARD_SIZE);
    const uint8_t* d = &card[0x80];
    EXPECT_EQ(d[0], 0x51) << "the first and last block of a file";
    EXPECT_EQ(d[4] | d[5] << 8 | d[6] << 16 | d[7] << 24, 0x2000);
    EXPECT_EQ(d[8] | d[9] << 8, 0xFFFF);
    EXPECT_STREQ(reinterpret_cast<const char*>(d + 10), "BAKVDM-00001DEMO");
    uint8_t sum = 0;
    for (int i = 0; i < 127; i++)
        sum ^= d[i];
    EXPECT_EQ(d[127], sum);
    const uint8_t* title = &card[0x2000];
    EXPECT_EQ(title[0], 'S');
    EXPECT_EQ(title[1], 'C');
    EXPECT_EQ(title[2], 0x11) << "one icon frame";
    EXPECT_EQ(title[3], 1) << "one block";

    memcard_init_slots(dir.c_str(), nullptr);  // the card image as the file holds it
    const guest::DiscRun second = guest::run_disc(demo_disc(), "demo", GetParam(), 200);
    ASSERT_TRUE(state_line(second.tty, "restored", &restored)) << "the second boot restored";
    EXPECT_EQ(restored, saved);
    EXPECT_FALSE(state_line(second.tty, "saved", &saved));
}

}  // namespace
