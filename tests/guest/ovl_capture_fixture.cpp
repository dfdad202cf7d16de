// A test-only program: the product's start-up in this process with the
// disc program's translation linked as the game module, as kestravin-run
// links the default title's. It ends the run at the first vblank after a
// native overlay dispatch, at vblank OVL_FIXTURE_STOP_FRAME when that is
// set, or after 90 s, and prints the overlay loader's counters last:
//   ovl_capture_fixture ARGS...   (kestravin-run's arguments)
//   "ovl-fixture: native_dispatches=N dlls=N"
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "debug/debug_hooks.h"
#include "frontend/startup.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_scheduler.h"

extern "C" const PsxGameModule* psx_game_module_init(void);

namespace {

const auto s_start = std::chrono::steady_clock::now();
bool s_stopping = false;
uint64_t s_stop_frame = 0;  // 0: none

void print_counters()
{
    uint32_t dlls = 0;
    uint64_t native = 0;
    overlay_loader_get_counters(&dlls, nullptr, nullptr, &native, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    std::printf("ovl-fixture: native_dispatches=%" PRIu64 " dlls=%u\n", native, dlls);
    std::fflush(stdout);
}

}  // namespace

extern "C" {
void __real_sdl_vblank_present(void);
void __wrap_sdl_vblank_present(void)
{
    __real_sdl_vblank_present();
    if (s_stopping)
        return;
    uint64_t native = 0;
    overlay_loader_get_counters(nullptr, nullptr, nullptr, &native, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    if (native > 0 || (s_stop_frame && s_frame_count >= s_stop_frame) ||
        std::chrono::steady_clock::now() - s_start > std::chrono::seconds(90)) {
        s_stopping = true;
        psx_request_return_to_lobby();
    }
}
}

int main(int argc, char** argv)
{
    std::atexit(print_counters);
    if (const char* stop = std::getenv("OVL_FIXTURE_STOP_FRAME"))
        s_stop_frame = std::strtoull(stop, nullptr, 10);
    psx_game_module_register(psx_game_module_init());
    return SDL_main(argc, argv);
}
