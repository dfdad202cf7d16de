// A test-only program: the default title in a window (the virtual display's),
// with the window closed from the host work of its 60th vblank, in the game
// or from inside the save-state menu's pause loop, so that the process ends
// as the product's does.
//   hostloop_fixture MODE STATE_DIR
// MODE: close_game (a window close at the 60th vblank), close_menu (the
// menu's key at the 60th vblank, then a window close at the menu's third
// pass), close_game_gl (close_game drawn by the OpenGL renderer).
#include <cstdio>
#include <string>

#include <SDL.h>

#include "frontend/input/menu_state.h"
#include "tests/frontend/demo_program.h"

namespace {

std::string s_mode;
int s_passes = 0;

void push(Uint32 type, SDL_Keycode key = 0)
{
    SDL_Event e{};
    e.type = type;
    if (type == SDL_KEYDOWN) {
        e.key.state = SDL_PRESSED;
        e.key.keysym.sym = key;
        e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    }
    SDL_PushEvent(&e);
}

void after_vblank(uint64_t frame)
{
    if (frame == 60)
        push(s_mode == "close_menu" ? SDL_KEYDOWN : SDL_QUIT, SDLK_F7);
    // A run the close did not end fails the test by its status.
    if (frame == 200)
        kv_demo::stop();
}

}  // namespace

extern "C" {
// Each pass of a pause loop feeds this watchdog once.
void __real_starvation_watchdog_heartbeat(void);
void __wrap_starvation_watchdog_heartbeat(void)
{
    __real_starvation_watchdog_heartbeat();
    if (!savestate_menu_open || ++s_passes != 3)
        return;
    std::fprintf(stderr, "hostloop_fixture: window closed at pass %d of the menu\n", s_passes);
    push(SDL_QUIT);
}
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: hostloop_fixture MODE STATE_DIR\n", stderr);
        return 2;
    }
    s_mode = argv[1];
    const char* renderer = s_mode == "close_game_gl" ? "opengl" : "software";
    const int status = kv_demo::run(argv[2], {"--renderer", renderer}, after_vblank);
    // Only a run the close did not end gets here.
    return status == 0 ? 3 : status;
}
