// The shadow mix: what switches it on; the verifier on synthetic input
// (a gain calibrated from three windows that agree, the shadow replacing
// the mix only once it is judged equivalent, the degrade message, the
// doubling streak); and the mix of a playing voice, untouched while the
// verifier has not judged and the shadow's once it has.
#include <cmath>
#include <cstdlib>
#include <string>

#include "runtime/spu/spu_internal.h"
#include "tests/runtime/spu/spu_fixture.h"

namespace {

constexpr uint32_t k_window = 65536;

class SpuShadow : public spufix::Spu {
protected:
    void SetUp() override
    {
        unsetenv("PSX_AUDIO_SHADOW");
        spu_shadow_set_enabled(1);
        Spu::SetUp();
    }
    void TearDown() override
    {
        unsetenv("PSX_AUDIO_SHADOW");
        spu_shadow_set_enabled(0);
    }

    // One window of a square wave whose level rises and falls, the shadow
    // at `ratio` times it; returns the frames as the verifier left them.
    std::vector<int16_t> window(float ratio)
    {
        std::vector<int16_t> frames(2 * k_window);
        std::vector<float> shadow(2 * k_window);
        for (uint32_t f = 0; f < k_window; f++, t++) {
            const float amp = 0.2f + 0.15f * std::sin(float(t) * 2.0f * 3.14159265f / 40000.0f);
            const float c = (t / 50) % 2 ? amp : -amp;
            frames[2 * f] = int16_t(c * 32768.0f);
            frames[2 * f + 1] = int16_t(-c * 16384.0f);
            shadow[2 * f] = frames[2 * f] / 32768.0f * ratio;
            shadow[2 * f + 1] = frames[2 * f + 1] / 32768.0f * ratio;
        }
        canon = frames;
        spu_shadow_verify_chunk(frames.data(), shadow.data(), k_window);
        return frames;
    }
    static SpuShadowInfo info()
    {
        SpuShadowInfo i;
        spu_shadow_get_info(&i);
        return i;
    }

    uint64_t t = 0;
    std::vector<int16_t> canon;  // the last window's frames as they came
};

TEST_F(SpuShadow, TheEnvironmentDecidesWhenSetAndTheSettingOtherwise)
{
    const struct {
        const char* env;
        int setting, on;
    } cases[] = {{nullptr, 1, 1}, {nullptr, 0, 0}, {"1", 0, 1}, {"yes", 0, 1}, {"On", 0, 1},
                 {"T", 0, 1},     {"0", 1, 0},     {"no", 1, 0}, {"", 1, 0}};
    for (const auto& c : cases) {
        if (c.env)
            setenv("PSX_AUDIO_SHADOW", c.env, 1);
        else
            unsetenv("PSX_AUDIO_SHADOW");
        EXPECT_EQ(spu_shadow_set_enabled(c.setting), c.setting);
        EXPECT_EQ(spu_shadow_enabled(), c.on) << (c.env ? c.env : "unset") << " " << c.setting;
    }
}

// Three windows where the shadow follows at half the level give it a gain
// of 2 and no verdict; a window judged good then lets it play, from the
// frame after the verdict.
TEST_F(SpuShadow, AGainIsCalibratedFromThreeWindowsAndTheShadowPlaysOnlyOnceJudgedGood)
{
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(window(0.5f), canon) << "window " << i << ": nothing replaced before a verdict";
        EXPECT_EQ(info().active, 0);
    }
    EXPECT_NEAR(info().gain, 2.0f, 1e-3);
    EXPECT_NEAR(info().ratio, 0.5f, 1e-3);
    EXPECT_NEAR(info().correlation, 1.0f, 1e-3);

    const std::vector<int16_t> judged = window(1.1f);
    EXPECT_EQ(info().active, 1);
    EXPECT_TRUE(std::equal(judged.begin(), judged.end() - 2, canon.begin())) << "the mix untouched until the verdict";
    EXPECT_NE(judged[judged.size() - 2], canon[canon.size() - 2]) << "the shadow from the verdict on";
    const std::vector<int16_t> played = window(1.1f);
    for (size_t i = 0; i < played.size(); i++)
        ASSERT_NEAR(played[i], canon[i] * 1.1, 1.5) << i;
}

// A calibrated, active shadow that falls to half the level for three
// windows gives the mix back with the message; it then needs two good
// windows in a row to play again, after the next fall four, up to sixteen.
TEST_F(SpuShadow, AShadowFoundWrongGivesTheMixBackAndMustProveItselfTwiceAsLong)
{
    for (int i = 0; i < 3; i++)
        window(1.25f);
    ASSERT_NEAR(info().gain, 0.8f, 1e-3);
    window(1.0f);
    ASSERT_EQ(info().active, 1);

    uint32_t streak = 1;
    for (int degrade = 1; degrade <= 5; degrade++) {
        SCOPED_TRACE(degrade);
        window(0.5f);
        window(0.5f);
        ::testing::internal::CaptureStderr();
        const std::vector<int16_t> last = window(0.5f);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(info().active, 0);
        EXPECT_EQ(info().degrades, uint64_t(degrade));
        const std::string reason =
            "shadow/canon correlation 1.00, level ratio 0.50 (driver variant or unsupported feature)";
        EXPECT_EQ(err, "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 " + reason + "\n");
        EXPECT_EQ(std::string(info().reason), reason);
        EXPECT_EQ(window(0.5f), canon) << "the exact mix again";

        streak = streak * 2 > 16 ? 16 : streak * 2;
        for (uint32_t good = 1; good < streak; good++) {
            window(1.0f);
            ASSERT_EQ(info().active, 0) << good << " of " << streak;
        }
        window(1.0f);
        ASSERT_EQ(info().active, 1) << streak << " good windows";
    }
}

TEST_F(SpuShadow, QuietWindowsGiveNoVerdict)
{
    std::vector<int16_t> frames(2 * k_window, 20);
    std::vector<float> shadow(2 * k_window, 0.5f);
    spu_shadow_verify_chunk(frames.data(), shadow.data(), k_window);
    EXPECT_EQ(info().active, 0);
    EXPECT_EQ(info().ratio, 0.0f) << "discarded unjudged";
}

// A voice playing with the shadow on: the verifier takes the first window
// for its verdict while the exact mix plays untouched; after it the
// shadow's own interpolation plays, as loud and as shaped as the exact mix.
TEST_F(SpuShadow, APlayingVoiceKeepsItsExactMixUntilTheVerdictAndThenPlaysTheShadow)
{
    const auto play = [this](int shadow_on) {
        spu_shadow_set_enabled(shadow_on);
        Spu::SetUp();
        w(0x1AA, 0x8000);
        w(0x180, 0x3FFF);
        w(0x182, 0x2000);
        for (uint32_t a = 0x1000; a < 0x1800; a += 16)
            block(a, uint8_t(0x10 + (a >> 4) % 4), a == 0x17F0 ? 0x03 : (a == 0x1000 ? 0x04 : 0x00), uint8_t(a >> 4));
        voice(0, 0x0, 0x3000);
        voice(0, 0x2, 0x2000);
        voice(0, 0x4, 0x0A00);
        voice(0, 0x6, 0x1000 >> 3);
        voice(0, 0x8, 0x000F);
        voice(0, 0xA, 0x0000);
        w(0x188, 1);
        std::vector<int16_t> out;
        for (uint32_t done = 0; done < 2 * k_window; done += 8192) {
            const std::vector<int16_t> part = render(8192);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    const std::vector<int16_t> exact = play(0);
    const std::vector<int16_t> shadowed = play(1);
    ASSERT_EQ(exact.size(), 4u * k_window);
    ASSERT_EQ(shadowed.size(), exact.size());
    ASSERT_EQ(info().active, 1) << "ratio " << info().ratio << " correlation " << info().correlation;
    EXPECT_TRUE(std::equal(exact.begin(), exact.begin() + 2 * (k_window - 1), shadowed.begin()))
        << "the window's frames before its verdict";
    EXPECT_FALSE(std::equal(exact.begin() + 2 * k_window, exact.end(), shadowed.begin() + 2 * k_window));
    double diff = 0, level = 0;
    for (size_t i = 2 * k_window; i < exact.size(); i++) {
        diff += std::fabs(double(exact[i]) - shadowed[i]);
        level += std::fabs(double(exact[i]));
    }
    EXPECT_LT(diff, 0.1 * level) << "the shadow follows the exact mix closely";
    EXPECT_NEAR(info().ratio, 1.0f, 0.05f);
    EXPECT_EQ(spu_shadow_tap_count(), SPU_CHUNK_FRAMES);
    EXPECT_EQ(spu_shadow_tap_buffer()[0].voice[0].valid, 1);
    EXPECT_EQ(spu_shadow_tap_buffer()[0].voice[1].valid, 0);
}

}  // namespace
