// The determinism self-check through the whole machine: a frame loop booted
// from its own disc through our BIOS, with the host's VBlank work run
// headless at every vblank as kestravin-run runs it. The loop waits for its
// vblanks in a critical section with the line pending, or (its "idle"
// disc) as games do, with interrupts on and nothing pending, where
// translated code makes no check until a poller asks for one. Windows of 8
// frames, 120 frames apart: each snapshots in memory, records, reloads for
// one warm-up and three counted replays and compares them, and passes. With
// PSX_RB_SELFCHECK_FAULT=1 (a run of its own: the settings are read at
// start-up) one stored digest of the first replay is flipped at index 4, so
// the cold comparison finds exactly that frame and the warm one still passes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/audio/host_audio.h"
#include "frontend/startup.h"
#include "frontend/vblank.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "render/framegen/render_pass.h"
#include "state/selfcheck.h"
#include "tests/harness/guest_harness.h"

namespace {

constexpr uint32_t k_frames = 1500;

void host_vblank(uint32_t) { sdl_vblank_present(); }

std::vector<std::string> lines_with(const std::string& text, const std::string& needle)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.find(needle) != std::string::npos)
            out.push_back(l);
    return out;
}

// The program booted headless from its disc with the self-check armed as
// start-up arms it, for frames vblanks: whether the guest ended, and what
// the run printed to standard error.
struct Armed {
    bool ended = false;
    std::string err;
};
Armed run_armed(const char* program, const char* compiler, const std::string& disc, uint32_t frames,
                void (*each_frame)(uint32_t))
{
    Armed a;
    g_headless = 1;
    const guest::Exe exe = guest::load_exe_file(guest::program_dir() + "/" + program + ".exe");
    guest::BiosMachine m("", program, compiler);
    EXPECT_TRUE(m.insert_disc(disc)) << disc;
    fntrace_set_game_range(exe.entry, 0);
    testing::internal::CaptureStderr();
    psx_selfcheck_init(&m.ctx, memory_get_bios_checksum(), exe.entry);
    a.ended = m.run_frames(frames, each_frame);
    a.err = testing::internal::GetCapturedStderr();
    g_headless = 0;
    return a;
}

struct Run {
    const char* compiler;
    const char* disc;
};

class GuestSelfcheck : public ::testing::TestWithParam<Run> {};

INSTANTIATE_TEST_SUITE_P(Waits, GuestSelfcheck,
                         ::testing::Values(Run{"gcc", "selfcheck_frames"}, Run{"tcc", "selfcheck_frames"},
                                           Run{"gcc", "selfcheck_idle"}, Run{"tcc", "selfcheck_idle"}),
                         [](const auto& info) {
                             return std::string(info.param.disc) + "_" + info.param.compiler;
                         });

TEST_P(GuestSelfcheck, WindowsReplayTheSameFrames)
{
    const char* f = std::getenv("PSX_RB_SELFCHECK_FAULT");
    const bool fault = f && std::string(f) == "1";
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_INTERVAL", "120", 1);
    setenv("PSX_RB_SELFCHECK_SPAN", "8", 1);
    const Armed a = run_armed("selfcheck_frames", GetParam().compiler,
                              guest::program_dir() + "/" + GetParam().disc + ".cue", k_frames, host_vblank);
    const std::string& err = a.err;
    EXPECT_FALSE(a.ended);
    if (std::string(GetParam().disc) == "selfcheck_idle") {
        PsxIrqStats irq;
        psx_irq_get_stats(&irq);
        EXPECT_GT(irq.vblanks_delivered, k_frames / 2) << "the frames wait with interrupts on";
    }
    EXPECT_EQ(fntrace_is_game_started(), 1);

    EXPECT_EQ(lines_with(err, "DIVERGE"), std::vector<std::string>{}) << err;
    EXPECT_EQ(lines_with(err, "aborted"), std::vector<std::string>{}) << err;
    EXPECT_EQ(lines_with(err, "FAIL"), std::vector<std::string>{}) << err;
    const std::vector<std::string> verdicts = lines_with(err, " PASS ");
    ASSERT_GE(verdicts.size(), 3u) << err;
    // Every window passes; the cold comparison finds the injected fault and
    // nothing else, and the replays match the recording (no restore drift),
    // the first window's too: the first load of the run changes nothing.
    const std::string cold = fault ? "1/8" : "0/8";
    const std::regex pass("kestravin: selfcheck win#[0-9]+ PASS warm-resim\\(#2vs#3\\) 8/8; cold\\(#1vs#2\\) "
                          "mismatched=" + cold + "; restore-drift 0/8 .*");
    for (const std::string& v : verdicts)
        EXPECT_TRUE(std::regex_match(v, pass)) << v;
    EXPECT_EQ(verdicts[0].rfind("kestravin: selfcheck win#1 PASS ", 0), 0u) << verdicts[0];

    const std::vector<std::string> injected = lines_with(err, "fault injected");
    const std::vector<std::string> cold_lines = lines_with(err, "win#1 COLD ");
    if (fault) {
        EXPECT_NE(err.find("kestravin: selfcheck win#1 fault injected idx=4\n"), std::string::npos) << err;
        EXPECT_GE(injected.size(), verdicts.size()) << "one fault a window";
        ASSERT_EQ(cold_lines.size(), 1u) << err;
        EXPECT_EQ(cold_lines[0].rfind("kestravin: selfcheck win#1 COLD idx=4 parts=ram ", 0), 0u) << cold_lines[0];
    } else {
        EXPECT_TRUE(injected.empty()) << err;
        EXPECT_TRUE(lines_with(err, " COLD ").empty()) << err;
    }
}


// The demo, booted from the disc that asks it for a minute of frames, through
// three windows of the default span (32 frames) 120 frames apart: every one
// passes with nothing mismatched and no restore drift. With the masher on,
// the pads it presses while waiting and recording are replayed as recorded.
class DemoSelfcheck : public ::testing::TestWithParam<bool> {};

// While a window records or replays, the host hears none of it and render
// passes are refused; counted before the host's VBlank work, which may load.
uint32_t s_resim_frames = 0, s_heard = 0, s_pass_open = 0;
void demo_vblank(uint32_t)
{
    if (psx_selfcheck_resim_active()) {
        s_resim_frames++;
        s_heard += !spu_output_suppressed();
        s_pass_open += psx_mod_render_pass_status() != RENDER_PASS_MODE;
    }
    sdl_vblank_present();
}

INSTANTIATE_TEST_SUITE_P(Mash, DemoSelfcheck, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Mashed" : "Untouched"); });

TEST_P(DemoSelfcheck, ThreeWindowsPass)
{
    constexpr uint32_t k_demo_frames = 1700;
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_INTERVAL", "120", 1);
    unsetenv("PSX_RB_SELFCHECK_SPAN");
    setenv("PSX_RB_SELFCHECK_MASH", GetParam() ? "1" : "0", 1);
    const Armed a = run_armed("demo", "gcc", KV_DEMO_MINUTE_DISC, k_demo_frames, demo_vblank);
    const std::string& err = a.err;
    EXPECT_FALSE(a.ended) << err;
    EXPECT_GE(s_resim_frames, 3u * 32u * 5u / 2u) << "the windows recorded and replayed";
    EXPECT_EQ(s_heard, 0u);
    EXPECT_EQ(s_pass_open, 0u);

    EXPECT_EQ(lines_with(err, "DIVERGE"), std::vector<std::string>{}) << err;
    EXPECT_EQ(lines_with(err, "aborted"), std::vector<std::string>{}) << err;
    EXPECT_EQ(lines_with(err, " COLD "), std::vector<std::string>{}) << err;
    const std::vector<std::string> verdicts = lines_with(err, " PASS ");
    ASSERT_EQ(verdicts.size(), 3u) << err;
    const std::regex pass("kestravin: selfcheck win#[1-3] PASS warm-resim\\(#2vs#3\\) 32/32; cold\\(#1vs#2\\) "
                          "mismatched=0/32; restore-drift 0/32 \\(pass=[0-9]+ fail=0\\)" +
                          std::string(GetParam() ? " mash_edges=[1-9][0-9]*" : ""));
    for (const std::string& v : verdicts)
        EXPECT_TRUE(std::regex_match(v, pass)) << v;
}

}  // namespace
