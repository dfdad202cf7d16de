// A plugin's audio track as a game hears it: the plugin lays a track of its
// resource over a data-only disc, a guest program plays track 2 through the
// drive's Play command, and the SPU's CD input receives the track's samples
// in order. The frames the drive pushes are seen by a __wrap_ function that
// calls the product's own.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mods/mod_disc_extent.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/spu/spu.h"
#include "tests/harness/guest_harness.h"
#include "tests/mods/mod_plugin_plan.h"

namespace {

std::vector<int16_t> g_pushed;  // stereo frames, left then right

}  // namespace

extern "C" {
void __real_spu_cd_audio_push(const int16_t* frames, int32_t count);
void __wrap_spu_cd_audio_push(const int16_t* frames, int32_t count)
{
    g_pushed.insert(g_pushed.end(), frames, frames + 2 * count);
    __real_spu_cd_audio_push(frames, count);
}
}

namespace {

using namespace KestravinV4;
constexpr uint32_t k_sectors = 40;

// Samples no silence or stray sector could imitate: left counts up from 1,
// right down from -1.
std::vector<uint8_t> song()
{
    std::vector<uint8_t> v(k_sectors * 2352);
    for (size_t f = 0; f < v.size() / 4; f++) {
        const int16_t l = int16_t(f + 1), r = int16_t(-int32_t(f) - 1);
        v[4 * f] = uint8_t(l), v[4 * f + 1] = uint8_t(uint16_t(l) >> 8);
        v[4 * f + 2] = uint8_t(r), v[4 * f + 3] = uint8_t(uint16_t(r) >> 8);
    }
    return v;
}

uint32_t g_start = 0;
int32_t g_count = 0;
void add_song()
{
    const PSXModCddaTrackSource track = {"song", 0, k_sectors, 0};
    psx_mod_append_cdda_tracks(&track, 1, &g_start, &g_count);
}

class GuestModCdda : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Variants, GuestModCdda, ::testing::Values("gcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestModCdda, AGuestPlaysAPluginsTrackAndTheSpuHearsItsSamples)
{
    const std::string disc = std::string(KV_CDROM_FIXTURES) + "/game.cue";
    ASSERT_TRUE(mod_register_activation_plugin("music", add_song));
    RuntimeMods& s = state();
    s.initialized = true;
    s.plan = ModResolution{};
    s.plan.ok = true;
    s.plan.plugins.push_back(kv_test::plan_plugin("music"));
    ModResolution::Resource r;
    r.package = "pkg.music";
    r.feature = "feat";
    r.id = "song";
    const auto bytes = std::make_shared<const std::vector<uint8_t>>(song());
    r.data = bytes;
    s.plan.resources.push_back(r);
    s.disc_path = disc;
    mod_runtime_activate_plugins();
    ASSERT_EQ(g_start, 150u);
    ASSERT_EQ(g_count, int32_t(k_sectors));

    guest::Machine m("cd_play", GetParam());
    psx_cycles_reset_for_boot();
    interrupts_init();
    timers_init();
    spu_init();
    ASSERT_EQ(cdrom_init(disc.c_str()), 1);
    mod_runtime_enable_disc_patches();
    g_pushed.clear();
    ASSERT_TRUE(m.run()) << m.error();
    EXPECT_EQ(m.out(1), 1u);
    EXPECT_EQ(m.out(2), 1u);
    EXPECT_EQ(m.out(3), 0x02u) << "the reports name the plugin's track";
    EXPECT_EQ(m.out(4), 3u);

    // The first frame of the track, then every frame after it as stored,
    // for at least a few sectors.
    size_t at = 0;
    while (at + 1 < g_pushed.size() && !(g_pushed[at] == 1 && g_pushed[at + 1] == -1))
        at += 2;
    ASSERT_LT(at, g_pushed.size()) << "the track's first frame never reached the SPU";
    const size_t frames = (g_pushed.size() - at) / 2;
    ASSERT_GE(frames, 3u * 588) << "three sectors at least";
    for (size_t f = 0; f < frames && f < k_sectors * 588; f++) {
        ASSERT_EQ(g_pushed[at + 2 * f], int16_t(f + 1)) << "frame " << f;
        ASSERT_EQ(g_pushed[at + 2 * f + 1], int16_t(-int32_t(f) - 1)) << "frame " << f;
    }
    s.disc_patches_enabled = false;
    kv_test::drop_plugins();
}

}  // namespace
