// The widescreen engine's settings as its own files share them (the
// configuration, the 4:3 gate, the site tables, the cull results).
// Emulation thread only.
#pragma once

#include <cstdint>

extern "C" {
// The configured output aspect (4:3 unless told otherwise) and the squeeze
// of scaled mode.
extern int32_t ws_cfg_num, ws_cfg_den;
extern int32_t ws_xnum, ws_xden;
// Automatic screen-x cull detection.
extern int32_t ws_auto_cull_on_cfg;

// The interpreter runs its site hooks while any site list holds an entry or
// automatic detection is on; the site tables recount after every change.
void ws_refresh_interp_hooks(void);

// Game mode held by the configuration itself (forced 2D, every frame a game
// frame, game mode from GTE activity) rather than by what the guest shows.
int ws_game_mode_configured(void);

// 1 when imm16 is one of the screen-height immediates of the automatic
// detector (psx_ws_is_cull_w_imm answers for the widths).
int ws_is_cull_h_imm(uint32_t imm16);
}
