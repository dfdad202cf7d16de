// The built-in plugins' registrations (each also runs by itself before main;
// a test that cleared the registry may call them again) and the
// internal-resolution request a plugin may make of the presentation.
#pragma once

#include <cstdint>

extern "C" {

// "psx.fast-loading" and "psx.cd-speed"; "psx.pgxp"; "psx.bezel";
// "psx.8mb-ram"; "psx.hd-textures".
void psx_register_builtin_speed_plugins(void);
void psx_register_builtin_pgxp_plugin(void);
void psx_register_builtin_bezel_plugin(void);
void psx_register_builtin_ram_plugins(void);
void psx_register_builtin_hd_textures_plugin(void);

// 0 withdraws the request, 120..8192 display lines make one: 1. Anything
// else: 0 and the request stands.
int psx_mod_set_internal_resolution(uint32_t lines);
// The lines asked for, 0 for none.
int32_t psx_mod_internal_resolution_request(void);
// Start-up, before plugins are activated: no request.
void psx_mod_internal_resolution_reset(void);

}  // extern "C"
