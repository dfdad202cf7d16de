// The demo's pace as `make run` plays it: the program started on the demo's
// disc, once in a window (under a virtual display when `make bench` has no
// real one) and once headless, each in a child process of its own (the
// program's start-up runs once per process) that plays the demo to its
// end. Every vblank's host work is stamped on the monotonic clock.
//   windowed: the rate over the demo's last 600 vblanks (ten seconds), its
//     error against the pacing period in percent, and the longest vblank,
//     with the panel's rate unknown and with a 60 Hz panel;
//   headless: the rate over the whole run and the number of pacer waits
//     (none: headless runs are not paced).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/pacing.h"
#include "platform/clock.h"
#include "tests/frontend/demo_program.h"
#include "tests/support/scratch_dir.h"

namespace {

struct Figures {
    int status = -1;
    uint64_t vblanks = 0;
    double fps = 0, target_hz = 0, worst_ms = 0;
    uint64_t waits = 0;
};

constexpr size_t k_window = 600;  // the demo's frames: ten seconds at NTSC
std::vector<uint64_t> s_stamps;

Figures play(bool headless)
{
    s_stamps.reserve(4096);
    Figures f;
    {
        kv_test::ScratchDir dir("kv_bench_window_");
        f.status = kv_demo::run(dir.path().string(), headless ? std::vector<std::string>{"--headless"}
                                                              : std::vector<std::string>{},
                                [](uint64_t) { s_stamps.push_back(KestravinV4::host_clock_mono_ns()); });
    }
    f.vblanks = s_stamps.size();
    f.waits = kv_demo::g_waits.size();
    f.target_hz = g_frame_period_ms > 0 ? 1000.0 / g_frame_period_ms : 0;
    const size_t n = s_stamps.size();
    const size_t span = headless ? n - 1 : k_window;
    if (n > span && span > 0) {
        f.fps = double(span) * 1e9 / double(s_stamps[n - 1] - s_stamps[n - 1 - span]);
        for (size_t i = n - span; i < n; i++)
            f.worst_ms = std::max(f.worst_ms, double(s_stamps[i] - s_stamps[i - 1]) / 1e6);
    }
    return f;
}

// Plays the demo in a child process and returns its figures; a panel rate
// above 0 stands for the display's refresh.
Figures play_in_child(bool headless, int panel_hz = 0)
{
    int fd[2];
    if (pipe(fd) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        if (panel_hz > 0)
            setenv("PSX_HOST_REFRESH_HZ", std::to_string(panel_hz).c_str(), 1);
        const Figures f = play(headless);
        (void)!write(fd[1], &f, sizeof f);
        _exit(0);
    }
    close(fd[1]);
    Figures f;
    if (pid < 0 || read(fd[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f))
        f = Figures{};
    close(fd[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return f;
}

void report(benchmark::State& state, const Figures& f)
{
    state.counters["vblanks"] = double(f.vblanks);
    state.counters["fps"] = f.fps;
    state.counters["waits"] = double(f.waits);
}

void BM_DemoWindowedPace(benchmark::State& state)
{
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no display (make bench runs this under xvfb-run)");
        return;
    }
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    for (auto _ : state) {
        const Figures f = play_in_child(false, static_cast<int>(state.range(0)));
        if (f.status != 0 || f.vblanks <= k_window) {
            state.SkipWithError("the windowed run did not play the demo");
            return;
        }
        state.SetIterationTime(double(k_window) / f.fps);
        report(state, f);
        state.counters["target_hz"] = f.target_hz;
        state.counters["error_pct"] = 100.0 * (f.fps - f.target_hz) / f.target_hz;
        state.counters["worst_ms"] = f.worst_ms;
    }
}

void BM_DemoHeadlessPace(benchmark::State& state)
{
    for (auto _ : state) {
        const Figures f = play_in_child(true);
        if (f.status != 0 || f.vblanks < 2) {
            state.SkipWithError("the headless run did not play the demo");
            return;
        }
        state.SetIterationTime(double(f.vblanks - 1) / f.fps);
        report(state, f);
        state.counters["x_ntsc"] = f.fps / 59.94;
    }
}

}  // namespace

// Arg: the panel's refresh (0 unknown, as a virtual display reports it: the
// guest's 59.94 Hz is paced; 60: a 60 Hz panel, which the pacer follows).
BENCHMARK(BM_DemoWindowedPace)->ArgName("panel_hz")->Arg(0)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DemoHeadlessPace)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
