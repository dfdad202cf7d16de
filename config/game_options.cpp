// Persistent game options. game_options.toml is not read yet, so no option
// is ever configured and there is nothing to save.
#include "config/game_options.h"

extern "C" {
void game_options_save_now(void) {}
}
