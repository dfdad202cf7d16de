// A mod's controller sources and pad transforms as a plugin registering
// through the C calls sees them: what is delivered for its answers, the
// neutral frames of a removal, the refused registrations, the rate of the
// invalid-answer messages, and the live gate.
#include <gtest/gtest.h>

#include <string>

#include "frontend/input/mod_input.h"

namespace {

constexpr PSXModControllerState k_neutral = {28, 0xFFFF, 128, 128, 128, 128, 1};

bool same(const PSXModControllerState& a, const PSXModControllerState& b)
{
    return a.struct_size == b.struct_size && a.buttons == b.buttons && a.lx == b.lx && a.ly == b.ly &&
           a.rx == b.rx && a.ry == b.ry && a.analog == b.analog;
}

// The test plugin: a source answering what the test sets, counting its calls,
// and a transform doing the same.
struct Plugin {
    static inline PSXModControllerState answer = k_neutral;
    static inline int fills = 1;
    static inline int calls = 0;
    static int source(PSXModControllerState* s)
    {
        calls++;
        if (fills)
            *s = answer;
        return fills;
    }
    static int other_source(PSXModControllerState* s) { return source(s); }

    static inline PSXModPadOutput output{};
    static inline int transforms = 0;
    static inline int transform_answer = 1;
    static inline PSXModPadOutput seen{};
    static int transform(const PSXModPadFrame*, PSXModPadOutput* out)
    {
        transforms++;
        seen = *out;
        if (transform_answer)
            *out = output;
        return transform_answer;
    }
};

class ModInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        Plugin::answer = k_neutral;
        Plugin::fills = 1;
        Plugin::calls = 0;
        Plugin::transforms = 0;
        Plugin::transform_answer = 1;
    }
    void TearDown() override
    {
        // Removed, with their release frames taken.
        for (uint32_t p = 0; p < 2; p++) {
            psx_mod_set_controller_source(p, nullptr);
            psx_mod_set_pad_transform(p, nullptr);
        }
        mod_controller_source_begin_frame();
        PSXModControllerState s;
        PSXModPadOutput o;
        for (uint32_t p = 0; p < 2; p++) {
            mod_controller_source_sample(p, &s, nullptr);
            mod_pad_transform_run(p, &k_frame, nullptr, &o);
        }
    }
    // One vblank's sample of player 0: true when a state was delivered.
    static bool sample(PSXModControllerState* out, int* released)
    {
        mod_controller_source_begin_frame();
        return mod_controller_source_sample(0, out, released) == 1;
    }
    static constexpr PSXModPadFrame k_frame = {44, 0, 0xBFFF, 10, 20, 30, 40, 1, 0, 0, 0};
    static PSXModPadTransform transform_record(uint32_t allowed, uint32_t initial)
    {
        return {24, allowed, initial, 0, Plugin::transform};
    }
};

TEST_F(ModInput, ASourcesAnswerIsDeliveredOncePerVblankAndADigitalOneHasCentredSticks)
{
    ASSERT_EQ(psx_mod_set_controller_source(0, Plugin::source), 1);
    EXPECT_EQ(mod_controller_source_present(0), 1);
    Plugin::answer = {28, 0xBFFF, 10, 20, 30, 40, 0};
    PSXModControllerState got;
    int released = -1;
    ASSERT_TRUE(sample(&got, &released));
    EXPECT_TRUE(same(got, {28, 0xBFFF, 128, 128, 128, 128, 0}));
    EXPECT_EQ(released, 0);
    // A second sample in the same vblank is the cached answer.
    Plugin::answer.buttons = 0x0000;
    PSXModControllerState again;
    ASSERT_EQ(mod_controller_source_sample(0, &again, &released), 1);
    EXPECT_EQ(Plugin::calls, 1);
    EXPECT_TRUE(same(again, got));
    EXPECT_EQ(released, 0);
    // Nothing this frame: the neutral state, no message.
    Plugin::fills = 0;
    ASSERT_TRUE(sample(&got, &released));
    EXPECT_TRUE(same(got, k_neutral));
    EXPECT_EQ(Plugin::calls, 2);

    // Bad players.
    EXPECT_EQ(psx_mod_set_controller_source(2, Plugin::source), 0);
    EXPECT_EQ(mod_controller_source_sample(2, &got, &released), 0);
    EXPECT_EQ(mod_controller_source_sample(0, nullptr, &released), 0);
    EXPECT_EQ(mod_controller_source_present(2), 0);
    // The other player has no source: its local device plays.
    EXPECT_EQ(mod_controller_source_sample(1, &got, &released), 0);
}

TEST_F(ModInput, RemovingASourceGivesExactlyOneReleasedNeutralFrame)
{
    PSXModControllerState got;
    int released = 0;
    // Removed before it was ever sampled.
    psx_mod_set_controller_source(0, Plugin::source);
    psx_mod_set_controller_source(0, nullptr);
    EXPECT_EQ(mod_controller_source_present(0), 0);
    ASSERT_TRUE(sample(&got, &released));
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(same(got, k_neutral));
    // Sampled again in that vblank: the same release frame.
    ASSERT_EQ(mod_controller_source_sample(0, &got, &released), 1);
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(sample(&got, &released));
    EXPECT_EQ(Plugin::calls, 0);

    // A null source where there is none changes nothing.
    EXPECT_EQ(psx_mod_set_controller_source(0, nullptr), 1);
    EXPECT_FALSE(sample(&got, &released));
    // One callback replacing another is no release.
    psx_mod_set_controller_source(0, Plugin::source);
    psx_mod_set_controller_source(0, nullptr);
    psx_mod_set_controller_source(0, Plugin::other_source);
    ASSERT_TRUE(sample(&got, &released));
    EXPECT_EQ(released, 0);
    EXPECT_EQ(Plugin::calls, 1);
    // The start-up reset turns an installed source into a pending release.
    mod_controller_source_reset();
    ASSERT_TRUE(sample(&got, &released));
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(sample(&got, &released));
}

TEST_F(ModInput, InvalidSourceStatesAreNeutralAndReportedAtTheFirstAndEvery600th)
{
    psx_mod_set_controller_source(1, Plugin::source);
    const PSXModControllerState bad[] = {
        {27, 0xFFFF, 128, 128, 128, 128, 1}, {28, 0x10000, 128, 128, 128, 128, 1},
        {28, 0xFFFF, 256, 128, 128, 128, 1}, {28, 0xFFFF, 128, 128, 128, 999, 1},
        {28, 0xFFFF, 128, 128, 128, 128, 2},
    };
    PSXModControllerState got;
    for (const PSXModControllerState& b : bad) {
        psx_mod_set_controller_source(1, Plugin::source);  // restarts the count
        Plugin::answer = b;
        mod_controller_source_begin_frame();
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(mod_controller_source_sample(1, &got, nullptr), 1);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("delivering neutral (1 so far)"), std::string::npos);
        EXPECT_TRUE(same(got, k_neutral));
    }
    // 601 in a row: the first and the 601st are reported.
    psx_mod_set_controller_source(1, Plugin::source);
    Plugin::answer = {28, 0xFFFF, 128, 128, 128, 128, 7};
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 601; i++) {
        mod_controller_source_begin_frame();
        mod_controller_source_sample(1, &got, nullptr);
    }
    const std::string line = "kestravin: mod controller source (player 1) returned an invalid state (struct_size 28, "
                             "expected 28; buttons 0xffff lx 128 ly 128 rx 128 ry 128 analog 7); delivering neutral (";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + "1 so far)\n" + line + "601 so far)\n");
}

TEST_F(ModInput, ATransformRecordIsRefusedWithItsReasonAndTheEarlierOneStays)
{
    const PSXModPadTransform good = transform_record(0x2, 1);
    ASSERT_EQ(psx_mod_set_pad_transform(0, &good), 1);
    EXPECT_EQ(mod_pad_transform_initial_type(0), 1);
    const struct {
        PSXModPadTransform record;
        const char* line;
    } cases[] = {
        {{24, 0, 0, 0, Plugin::transform}, "struct_size 24 (expected 24), callback set, allowed_types 0x0, initial_type 0"},
        {{24, 16, 0, 0, Plugin::transform}, "allowed_types 0x10, initial_type 0"},
        {{24, 15, 4, 0, Plugin::transform}, "allowed_types 0xf, initial_type 4"},
        {{24, 0x2, 0, 0, Plugin::transform}, "allowed_types 0x2, initial_type 0"},
        {{23, 15, 0, 0, Plugin::transform}, "struct_size 23 (expected 24)"},
        {{24, 15, 0, 0, nullptr}, "callback NULL"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(psx_mod_set_pad_transform(0, &c.record), 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("kestravin: mod pad transform (player 0) rejected: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_EQ(mod_pad_transform_initial_type(0), 1) << c.line;
    }
    EXPECT_EQ(psx_mod_set_pad_transform(2, &cases[0].record), 0);
    EXPECT_EQ(mod_pad_transform_initial_type(2), -1);
    EXPECT_EQ(mod_pad_transform_initial_type(1), -1);
}

TEST_F(ModInput, ATransformsAnswerIsCheckedAndItsRemovalGivesOneNeutralFrame)
{
    const PSXModPadTransform record = transform_record(0x2, 1);
    psx_mod_set_pad_transform(1, &record);
    PSXModPadFrame frame = k_frame;
    frame.player = 1;
    PSXModPadOutput out;

    // A valid answer is delivered.
    Plugin::output = {40, 0xEFFF, 1, {1, 2, 3, 4}, {0, 0, 0}};
    ASSERT_EQ(mod_pad_transform_run(1, &frame, nullptr, &out), 1);
    EXPECT_EQ(out.buttons, 0xEFFFu);
    EXPECT_EQ(out.axis[3], 4u);
    // The callback saw the frame's pad as its preset, or the prior output.
    EXPECT_EQ(Plugin::seen.buttons, 0xBFFFu);
    EXPECT_EQ(Plugin::seen.axis[2], 30u);
    const PSXModPadOutput prior = {40, 0x7FFF, 1, {9, 9, 9, 9}, {0, 0, 0}};
    Plugin::transform_answer = 0;
    ASSERT_EQ(mod_pad_transform_run(1, &frame, &prior, &out), 1);
    EXPECT_EQ(Plugin::seen.buttons, 0x7FFFu);
    EXPECT_EQ(out.buttons, 0x7FFFu) << "0 passes the input through";
    Plugin::transform_answer = 1;

    // A type outside the allowed ones, an axis or an extra too large.
    const PSXModPadOutput bad[] = {
        {40, 0xFFFF, 2, {0, 0, 0, 0}, {0, 0, 0}},
        {40, 0xFFFF, 1, {0, 256, 0, 0}, {0, 0, 0}},
        {40, 0xFFFF, 1, {0, 0, 0, 0}, {0, 0, 300}},
        {39, 0xFFFF, 1, {0, 0, 0, 0}, {0, 0, 0}},
        {40, 0x1FFFF, 1, {0, 0, 0, 0}, {0, 0, 0}},
    };
    ::testing::internal::CaptureStderr();
    for (const PSXModPadOutput& b : bad) {
        Plugin::output = b;
        ASSERT_EQ(mod_pad_transform_run(1, &frame, nullptr, &out), 1);
        EXPECT_EQ(out.buttons, 0xFFFFu);
        EXPECT_EQ(out.type, 1u) << "the frame's type";
        EXPECT_EQ(out.axis[0], 0x80u);
        EXPECT_EQ(out.extra[2], 0u);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kestravin: mod pad transform (player 1) returned an invalid frame (struct_size 40, type 2, buttons "
              "0xffff); delivering neutral (1 so far)\n");

    // Removed: one neutral frame of the frame's type, then nothing.
    psx_mod_set_pad_transform(1, nullptr);
    EXPECT_EQ(mod_pad_transform_engaged(1), 1);
    frame.type = 0;
    ASSERT_EQ(mod_pad_transform_run(1, &frame, nullptr, &out), 1);
    EXPECT_EQ(out.buttons, 0xFFFFu);
    EXPECT_EQ(out.type, 0u);
    EXPECT_EQ(out.axis[1], 0x80u);
    EXPECT_EQ(mod_pad_transform_run(1, &frame, nullptr, &out), 0);
    EXPECT_EQ(mod_pad_transform_engaged(1), 0);
    EXPECT_EQ(mod_pad_transform_run(2, &frame, nullptr, &out), 0);
    EXPECT_EQ(mod_pad_transform_run(1, nullptr, nullptr, &out), 0);
}

TEST(LiveGate, InputIsLiveOnlyWhenEveryConditionIsClear)
{
    EXPECT_EQ(pad_ext_live(nullptr), 0);
    const PadExtLiveGate clear{};
    EXPECT_EQ(pad_ext_live(&clear), 1);
    for (size_t i = 0; i < sizeof(PadExtLiveGate) / sizeof(int32_t); i++) {
        PadExtLiveGate g{};
        reinterpret_cast<int32_t*>(&g)[i] = 1;
        EXPECT_EQ(pad_ext_live(&g), 0) << "condition " << i;
    }
}

}  // namespace
