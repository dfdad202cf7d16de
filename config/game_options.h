// Persistent game options: a few guest RAM values (1 or 2 bytes each) that a
// title's game_options.toml names, saved to an options file at exit.
#pragma once

extern "C" {

// Rewrites the options file from guest RAM; silent on failure, nothing to do
// while no option is configured. Registered to run at exit.
void game_options_save_now(void);

}  // extern "C"
