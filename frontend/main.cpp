// The program entry: the translated game module is part of this executable,
// so it is registered before start-up runs.
#include "frontend/startup.h"
#include "runtime/core/psx_dispatch.h"

extern "C" const PsxGameModule* psx_game_module_init(void);

int main(int argc, char** argv)
{
    psx_game_module_register(psx_game_module_init());
    return SDL_main(argc, argv);
}
