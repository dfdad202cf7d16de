// The program started in this process on the default title. The vblank
// callback start-up installs and the pacer's wait are reached through
// link-time wrappers (--wrap=sdl_vblank_present,--wrap=frame_pacer_wait).
#include "tests/frontend/demo_program.h"

#include "debug/debug_hooks.h"
#include "frontend/startup.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/gpu/gpu.h"

extern "C" const PsxGameModule* psx_game_module_init(void);

namespace kv_demo {
std::vector<PacerWait> g_waits;
}

// Null outside a run, so the vblank wrapper then does the host work alone.
static kv_demo::AfterVblank s_after = nullptr;

extern "C" {
void __real_sdl_vblank_present(void);
void __wrap_sdl_vblank_present(void)
{
    // The real present goes first, so the after function finds this vblank's window and counters
    // already updated.
    __real_sdl_vblank_present();
    if (s_after)
        s_after(s_frame_count);
}

uint64_t __real_frame_pacer_wait(FramePacer* pacer, double period_ms);
uint64_t __wrap_frame_pacer_wait(FramePacer* pacer, double period_ms)
{
    // Noted before the wait begins, with the period as asked for, not the time slept.
    kv_demo::g_waits.push_back({s_frame_count, period_ms});
    return __real_frame_pacer_wait(pacer, period_ms);
}
}

namespace kv_demo {

int run(const std::string& card_dir, const std::vector<std::string>& extra, AfterVblank after)
{
    std::vector<std::string> args = {"kestravin-run", "--game", KV_RUN_GAME, "--bios", KV_RUN_BIOS,
                                     "--memcard-dir", card_dir};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not grow or change from here until
    // SDL_main returns.
    for (std::string& a : args)
        argv.push_back(a.data());
    // The closing null that C's main promises; args.size() below leaves it out of the count.
    argv.push_back(nullptr);
    s_after = after;
    // Room up front keeps the first 2048 waits from reallocating in mid-run.
    g_waits.reserve(2048);
    psx_game_module_register(psx_game_module_init());
    const int status = SDL_main(static_cast<int>(args.size()), argv.data());
    s_after = nullptr;
    return status;
}

void stop(void) { psx_request_return_to_lobby(); }

}  // namespace kv_demo
