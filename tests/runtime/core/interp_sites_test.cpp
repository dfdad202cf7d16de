// The interpreter's site detectors: their per-PC caches (validated by the
// code generation and the word at the PC), their windows of guest code, and
// the backdrop pattern. The widescreen engine's window predicate is a
// link-time double that reports what it was shown.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_interp_sites.h"
#include "runtime/core/psx_memory.h"

extern "C" {
static int s_calls = 0;
static int32_t s_last_n = 0;
static uint32_t s_marker = 0;
// A window "has a screen cull" when it holds the marker word.
int __wrap_psx_ws_func_has_screen_cull(const uint32_t* words, int32_t n)
{
    s_calls++;
    s_last_n = n;
    for (int32_t i = 0; i < n; i++)
        if (s_marker != 0 && words[i] == s_marker)
            return 1;
    return 0;
}
}

namespace {

void poke(uint32_t addr, uint32_t v) { std::memcpy(g_psx_ram + ((addr & 0x1FFFFFFFu) & g_psx_ram_mask), &v, 4); }

class Sites : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(g_psx_ram, 0, PSX_RAM_SIZE_2MB);
        dirty_ram_reset_for_boot();
        s_calls = 0;
        s_marker = 0;
    }
};

TEST_F(Sites, ACachedAnswerHoldsUntilTheCodeGenerationOrTheWordChanges)
{
    const uint32_t pc = 0x80100000u;
    poke(pc, 0x24420001u);
    ws_cull_site(pc);
    ws_cull_site(pc);
    EXPECT_EQ(s_calls, 1);
    psx_write_word(0x80001000u, 1);   // dirties a kernel page: a new generation
    ws_cull_site(pc);
    EXPECT_EQ(s_calls, 2);
    poke(pc, 0x24420002u);            // no generation change, another word
    ws_cull_site(pc);
    EXPECT_EQ(s_calls, 3);
    ws_cull_site(pc);
    EXPECT_EQ(s_calls, 3);
}

TEST_F(Sites, PcsThatShareASlotEvictEachOtherWithoutWrongAnswers)
{
    const uint32_t a = 0x80100000u, b = a + 0x8000u;   // same slot, 32 KiB apart
    s_marker = 0x0BADC0DEu;
    poke(a + 16, s_marker);
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(ws_cull_site(a), 1);
        EXPECT_EQ(ws_cull_site(b), 0);
    }
    EXPECT_EQ(s_calls, 6);
}

TEST_F(Sites, WindowsStopAtTheEndsOfRam)
{
    ws_cull_site(0x80000010u);
    EXPECT_EQ(s_last_n, (0x10 + 512) / 4) << "from address 0";
    ws_cull_site(0x801FFFF0u);
    EXPECT_EQ(s_last_n, (512 + 16) / 4) << "cut at the RAM size";
    ws_cull_site(0x80100000u);
    EXPECT_EQ(s_last_n, 1024 / 4);
    EXPECT_EQ(ws_cull_site(0x1F800000u), 0) << "no window outside RAM";
}

// The game's parallax pattern: the camera half-word divided by five (a
// multiply by 0x66666667, the high half shifted by 5), added to two offsets.
void place_backdrop(uint32_t at, int16_t first, int16_t second)
{
    const uint32_t code[] = {
        0x3C016666u,   // lui   at, 0x6666
        0x34216667u,   // ori   at, at, 0x6667
        0x3C021F80u,   // lui   v0, 0x1F80
        0x84430176u,   // lh    v1, 0x176(v0)
        0x00610018u,   // mult  v1, at
        0x00004010u,   // mfhi  t0
        0x00084943u,   // sra   t1, t0, 5
        0x252A0000u | static_cast<uint16_t>(first),    // addiu t2, t1, first
        0x252B0000u | static_cast<uint16_t>(second),   // addiu t3, t1, second
    };
    for (uint32_t i = 0; i < sizeof code / 4; i++)
        poke(at + 4 * i, code[i]);
}

TEST_F(Sites, TheBackdropPatternMarksItsTwoOffsetsAndNothingElse)
{
    const uint32_t at = 0x80100000u;
    place_backdrop(at, 10, 30);
    int16_t delta = 0;
    EXPECT_EQ(ws_backdrop_site_kind(at + 28, &delta), 1) << "the smaller offset";
    EXPECT_EQ(delta, 20);
    EXPECT_EQ(ws_backdrop_site_kind(at + 32, &delta), 2) << "the larger one";
    EXPECT_EQ(delta, 20);
    EXPECT_EQ(ws_backdrop_site_kind(at + 24, &delta), 0);
    EXPECT_EQ(delta, 0);

    place_backdrop(at, 10, 10);
    psx_write_word(0x80001000u, 2);   // the generation tells the cache
    EXPECT_EQ(ws_backdrop_site_kind(at + 28, &delta), 0) << "equal offsets are no pattern";
    EXPECT_EQ(ws_backdrop_site_kind(at + 32, &delta), 0);

    // A multiply by anything else is not the divide.
    place_backdrop(at, 10, 30);
    poke(at + 4, 0x34216668u);
    dirty_ram_mark_executable_range(0x100000u, 4);
    EXPECT_EQ(ws_backdrop_site_kind(at + 28, &delta), 0);
}

TEST_F(Sites, TracersFollowConstantsAndTheCameraBack)
{
    const uint32_t w[] = {
        0x3C021F80u,   // lui   v0, 0x1F80
        0x24420100u,   // addiu v0, v0, 0x100
        0x00401825u,   // or    v1, v0, zero
        0x84640076u,   // lh    a0, 0x76(v1)
        0x00802821u,   // addu  a1, a0, zero
    };
    int32_t v = 0;
    ASSERT_EQ(psx_ws_bd_constant(w, 0x100000u, 3, 0, 3, 4, &v), 1);
    EXPECT_EQ(static_cast<uint32_t>(v), 0x1F800100u);
    EXPECT_EQ(psx_ws_bd_constant(w, 0x100000u, 3, 0, 3, 1, &v), 0) << "too shallow";
    EXPECT_EQ(psx_ws_bd_constant(w, 0x100000u, 3, 0, 0, 4, &v), 1) << "r0 is the constant 0";
    EXPECT_EQ(v, 0);
    EXPECT_EQ(psx_ws_bd_camera(w, 0x100000u, 5, 0, 5, 8), 1) << "a1 holds the camera half-word";
    EXPECT_EQ(psx_ws_bd_camera(w, 0x100000u, 5, 0, 4, 8), 1);
    EXPECT_EQ(psx_ws_bd_camera(w, 0x100000u, 5, 0, 2, 8), 0) << "v0 holds its address";
}

}  // namespace
