// Motion sets over a guest memory of the test's own: the mod memory calls
// are wrapped (CMakeLists.txt), so a value the set read or wrote anywhere
// else would not be seen here. Pairing, its plausibility tests, the blends
// and what each kind writes back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "enhance/motion_track.h"

namespace {

// An address that has not been written reads as 0, because operator[] inserts a zero half. Keys
// are even: the wrapped calls mask the address, while put_half, put_word and the two readers use
// it as given and so need an aligned one.
std::map<uint32_t, uint16_t> g_mem;  // halves by address
// Counts calls of the wrapped writes, a word as one. put_half and put_word go round it, so seeding
// through them leaves the count alone.
int g_writes = 0;

}  // namespace

extern "C" {
uint16_t __wrap_psx_mod_read_half(uint32_t a) { return g_mem[a & ~1u]; }
// The low half sits at the aligned address and the high half two bytes on, the order put_word and
// word() use as well, so halves and words can be mixed at one address.
uint32_t __wrap_psx_mod_read_word(uint32_t a) { return g_mem[a & ~3u] | uint32_t(g_mem[(a & ~3u) + 2]) << 16; }
void __wrap_psx_mod_write_half(uint32_t a, uint32_t v)
{
    g_writes++;
    g_mem[a & ~1u] = uint16_t(v);
}
void __wrap_psx_mod_write_word(uint32_t a, uint32_t v)
{
    g_writes++;
    g_mem[a & ~3u] = uint16_t(v);
    g_mem[(a & ~3u) + 2] = uint16_t(v >> 16);
}
}

namespace {

constexpr uint32_t k_at = 0x80010000u;
constexpr double k_pi = 3.14159265358979323846;

void put_half(uint32_t a, int32_t v) { g_mem[a] = uint16_t(v); }
void put_word(uint32_t a, int32_t v)
{
    g_mem[a] = uint16_t(v);
    g_mem[a + 2] = uint16_t(uint32_t(v) >> 16);
}
int32_t word(uint32_t a) { return int32_t(g_mem[a] | uint32_t(g_mem[a + 2]) << 16); }
int16_t half(uint32_t a) { return int16_t(g_mem[a]); }

// Entries are fixed point with 4096 for 1.0, so a scale of 1.1 makes the last entry 4506. Of the
// translation just t[0] is set; the rest stays 0 from the value initialisation.
PSXMotionMatrix rot_z(double angle, int32_t tx = 0, double scale = 1.0)
{
    PSXMotionMatrix m{};
    const double c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    const double r[9] = {c, -s, 0, s, c, 0, 0, 0, scale};
    for (int i = 0; i < 9; i++)
        m.m[i] = int16_t(std::lround(r[i] * 4096.0));
    m.t[0] = tx;
    return m;
}

class Motion : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_mem.clear();
        g_writes = 0;
        // The refusal test depends on this capacity: it fills one frame with exactly 16 entries.
        set = psx_motion_set_create(16);
        ASSERT_NE(set, nullptr);
    }
    void TearDown() override { psx_motion_set_destroy(set); }

    // Two frames of one tracked value: the guest value before each begin.
    PSXMotionStats two_frames(uint32_t kind, const std::function<void()>& put_first,
                              const std::function<void()>& put_second, uint32_t gap = 1,
                              const PSXMotionLimits* limits = nullptr)
    {
        // Tracking takes the guest value at the time of the call, so each value has to be in
        // memory before its track.
        put_first();
        psx_motion_begin(set, 10);
        EXPECT_EQ(psx_motion_track(set, kind, k_at, 7), 1);
        put_second();
        // The sum wraps at 32 bits: a gap of 0xFFFFFFFF gives frame 9, one before the first, and a
        // gap of 0 repeats frame 10.
        psx_motion_begin(set, 10 + gap);
        EXPECT_EQ(psx_motion_track(set, kind, k_at, 7), 1);
        PSXMotionStats st;
        psx_motion_prepare(set, limits, &st);
        return st;
    }

    PSXMotionSet* set = nullptr;
};

TEST_F(Motion, AnAngleBlendsTheShortWayRoundThroughZero)
{
    const PSXMotionStats st = two_frames(
        PSX_MOTION_ANGLES, [] { put_half(k_at, 4090); }, [] { put_half(k_at, 10); });
    // With 4096 units to a turn, 4090 to 10 is 16 units forward or 4080 back, and the blend has to
    // take the 16.
    ASSERT_EQ(st.matched, 1u) << "4090 to 10 differs by 16";
    // Six of the sixteen steps reach the full turn, written back as 0.
    psx_motion_apply(set, 6.0 / 16.0);
    EXPECT_EQ(half(k_at), 0);
    // 4090 + 0.5 * 16 = 4098, which wraps to 2.
    psx_motion_apply(set, 0.5);
    EXPECT_EQ(half(k_at), 2) << "4098 within the turn";
    uint32_t out[3];
    // blend_at hands the value to the caller instead of writing it to the guest: 4090 + 0.25 * 16
    // = 4094. A plain interpolation would head down through the half turn.
    EXPECT_EQ(psx_motion_blend_at(set, PSX_MOTION_ANGLES, k_at, 0.25, out), 1);
    EXPECT_EQ(out[0], 4094u) << "never by way of 2048";
}

TEST_F(Motion, FramesMoreThanEightApartOrNotAfterOneAnotherPairNothing)
{
    // Second frames 10, 19 and 9 after a first frame 10: the same one, one too far on, and one
    // going backwards.
    for (const uint32_t gap : {0u, 9u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(gap);
        const PSXMotionStats st = two_frames(
            PSX_MOTION_SCALAR, [] { put_word(k_at, 5); }, [] { put_word(k_at, 6); }, gap);
        EXPECT_EQ(st.matched, 0u);
        EXPECT_EQ(st.unmatched, 1u);
        EXPECT_EQ(st.frame_delta, 0u);
    }
    // Eight is the widest gap that still pairs, and the delta is reported just when something did.
    const PSXMotionStats st = two_frames(
        PSX_MOTION_SCALAR, [] { put_word(k_at, 5); }, [] { put_word(k_at, 6); }, 8);
    EXPECT_EQ(st.matched, 1u);
    EXPECT_EQ(st.frame_delta, 8u);
}

TEST_F(Motion, TheSameAddressAndKindTwiceInAFrameKeepsTheLaterValue)
{
    psx_motion_begin(set, 1);
    put_word(k_at, 100);
    ASSERT_EQ(psx_motion_track(set, PSX_MOTION_SCALAR, k_at, 7), 1);
    psx_motion_begin(set, 2);
    put_word(k_at, 1);
    psx_motion_track(set, PSX_MOTION_SCALAR, k_at, 7);
    put_word(k_at, 200);
    psx_motion_track(set, PSX_MOTION_SCALAR, k_at, 7);
    psx_motion_track(set, PSX_MOTION_VEC32, k_at, 7);  // another kind: its own entry
    uint32_t v = 0;
    // Until prepare has paired the frames there is nothing to blend with, so the factor of 0.5 has
    // no effect and the result 0 marks an unblended value.
    EXPECT_EQ(psx_motion_blend_at(set, PSX_MOTION_SCALAR, k_at, 0.5, &v), 0) << "before prepare: the newest";
    EXPECT_EQ(v, 200u);
    PSXMotionStats st;
    // prepare returns the number of pairs. The frame holds two entries, scalar and vector, but the
    // vector has no partner in frame 1.
    EXPECT_EQ(psx_motion_prepare(set, nullptr, &st), 1u);
    EXPECT_EQ(st.entries, 2u);
    EXPECT_EQ(psx_motion_blend_at(set, PSX_MOTION_SCALAR, k_at, 0.5, &v), 1);
    // Halfway from 100 to 200. Had the first value of frame 2 been kept, the blend would lie near
    // 50.
    EXPECT_EQ(v, 150u);
    // An address without an entry gives -1, distinct from the 0 of an entry that is not blended.
    EXPECT_EQ(psx_motion_blend_at(set, PSX_MOTION_SCALAR, k_at + 4, 0.5, &v), -1);
}

TEST_F(Motion, ImplausibleJumpsAreRejectedAndLeftAlone)
{
    // The first limit bounds the move and the second the turn in radians; 0 switches a limit off,
    // as the last case shows with a turn of 3.0 and a move of 100000.
    const struct {
        const char* what;
        PSXMotionMatrix a, b;
        PSXMotionLimits limits;
        uint32_t matched;
    } cases[] = {
        {"a turn within the limit", rot_z(0.0), rot_z(0.5), {0.0, 0.6}, 1},
        {"a turn past the limit", rot_z(0.0), rot_z(0.7), {0.0, 0.6}, 0},
        {"a move within the limit", rot_z(0.0, 0), rot_z(0.0, 90), {100.0, 0.0}, 1},
        {"a move past the limit", rot_z(0.0, 0), rot_z(0.0, 110), {100.0, 0.0}, 0},
        {"no limits", rot_z(0.0, 0), rot_z(3.0, 100000), {0.0, 0.0}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PSXMotionStats st = two_frames(
            PSX_MOTION_MATRIX, [&] { psx_motion_write_matrix(k_at, &c.a, 1); },
            [&] { psx_motion_write_matrix(k_at, &c.b, 1); }, 1, &c.limits);
        EXPECT_EQ(st.matched, c.matched);
        EXPECT_EQ(st.rejected, 1u - c.matched);
        // The matrices were placed through the counted write calls, so the count restarts here to
        // see apply alone.
        g_writes = 0;
        psx_motion_apply(set, 0.5);
        EXPECT_EQ(g_writes > 0, c.matched == 1) << "a rejected value is not written";
    }
}

TEST_F(Motion, AReflectionPairedWithARotationIsRejected)
{
    // Negating the third row turns the rotation into a reflection. The turn is just 0.1 and no
    // limits are passed, so the rejection comes from the handedness and not from a limit.
    PSXMotionMatrix mirrored = rot_z(0.1);
    for (int i = 6; i < 9; i++)
        mirrored.m[i] = int16_t(-mirrored.m[i]);
    const PSXMotionStats st = two_frames(
        PSX_MOTION_ROTATION, [] { const PSXMotionMatrix a = rot_z(0.0); psx_motion_write_matrix(k_at, &a, 1); },
        [&] { psx_motion_write_matrix(k_at, &mirrored, 1); });
    EXPECT_EQ(st.rejected, 1u);
    EXPECT_EQ(st.matched, 0u);
}

TEST_F(Motion, MatricesBlendByQuaternionOrEntryByEntryWhenNotOrthonormal)
{
    PSXMotionMatrix out;
    // A quarter turn in half: an eighth turn, still a rotation.
    const PSXMotionMatrix a = rot_z(0.0, 0), b = rot_z(k_pi / 2, 100);
    // The quaternion path gives 2896 on the diagonal, 4096 * cos(45 degrees); blending entry by
    // entry would give 2048 and shrink the matrix. The check allows 1 for rounding.
    ASSERT_EQ(psx_motion_blend_matrix(&a, &b, 0.5, 0.0, &out), 1);
    const PSXMotionMatrix eighth = rot_z(k_pi / 4, 50);
    for (int i = 0; i < 9; i++)
        EXPECT_NEAR(out.m[i], eighth.m[i], 1) << i;
    EXPECT_EQ(out.t[0], 50);
    // Rows scaled by 1.1 are not a rotation: the entries are interpolated.
    const PSXMotionMatrix sa = rot_z(0.0, 0, 1.1), sb = rot_z(0.2, 0, 1.1);
    ASSERT_EQ(psx_motion_blend_matrix(&sa, &sb, 0.5, 0.0, &out), 1);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(out.m[i], int16_t(std::lround((sa.m[i] + sb.m[i]) / 2.0))) << i;
    // Beyond the largest angle nothing blends: out is b.
    EXPECT_EQ(psx_motion_blend_matrix(&a, &b, 0.5, 1.0, &out), 0);
    EXPECT_EQ(std::memcmp(&out, &b, sizeof out), 0);
}

TEST_F(Motion, EachKindWritesBackOnlyWhatItCarries)
{
    // A translation-only matrix keeps the guest's rotation.
    const PSXMotionMatrix a = rot_z(0.0, 10), b = rot_z(0.3, 30);
    two_frames(
        PSX_MOTION_TRANSLATION, [&] { psx_motion_write_matrix(k_at, &a, 1); },
        [&] { psx_motion_write_matrix(k_at, &b, 1); });
    // Changed after tracking, so that a rotation written back by apply would show.
    put_half(k_at, 1234);
    psx_motion_apply(set, 0.5);
    EXPECT_EQ(half(k_at), 1234) << "rotation untouched";
    // Nine halves and two bytes of padding put the translation at offset 20; halfway from 10 to 30
    // is 20.
    EXPECT_EQ(word(k_at + 20), 20);
    // Halves of a 16-bit vector stay halves: the word after is untouched.
    put_half(k_at + 6, 0x7777);
    two_frames(
        PSX_MOTION_VEC16, [] { put_half(k_at, -100); put_half(k_at + 2, 0); put_half(k_at + 4, 50); },
        [] { put_half(k_at, 100); put_half(k_at + 2, 0); put_half(k_at + 4, 50); });
    psx_motion_apply(set, 0.75);
    // -100 + 0.75 * 200 = 50. The vector ends at offset 6, so writing its last component as a word
    // would destroy the marker there.
    EXPECT_EQ(half(k_at), 50);
    EXPECT_EQ(half(k_at + 6), 0x7777);
}

TEST_F(Motion, RefusalsAndTheIdentityKey)
{
    EXPECT_EQ(psx_motion_set_create(0), nullptr);
    EXPECT_EQ(psx_motion_track(set, 1, k_at, 0), 0) << "before any begin";
    psx_motion_begin(set, 1);
    EXPECT_EQ(psx_motion_track(set, 0, k_at, 0), 0);
    EXPECT_EQ(psx_motion_track(set, 8, k_at, 0), 0);
    // The refused calls above took no room: all 16 entries of the frame are still free.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(psx_motion_track(set, 6, k_at + 4 * i, 0), 1);
    EXPECT_EQ(psx_motion_track(set, 6, k_at + 64, 0), 0) << "the frame is full";
    // An invalidated set pairs nothing across the gap.
    psx_motion_invalidate(set);
    // Frame 2 directly follows frame 1, which held the same address, kind and identity, so without
    // the invalidation this entry would pair.
    psx_motion_begin(set, 2);
    psx_motion_track(set, 6, k_at, 0);
    PSXMotionStats st;
    EXPECT_EQ(psx_motion_prepare(set, nullptr, &st), 0u);
    EXPECT_EQ(st.unmatched, 1u);
    // FNV-1a over the bytes 01 00 00 00 (and zeros).
    uint32_t h = 0x811C9DC5u;
    // Three 32-bit words in little-endian order, the first of them 1; the remaining bytes are zero
    // but still go through the multiplication.
    const uint8_t bytes[12] = {1};
    for (uint8_t c : bytes)
        h = (h ^ c) * 16777619u;
    EXPECT_EQ(psx_motion_identity(1, 0, 0), h);
    // The position of an argument counts, not just its value.
    EXPECT_NE(psx_motion_identity(1, 0, 0), psx_motion_identity(0, 1, 0));
}

}  // namespace
