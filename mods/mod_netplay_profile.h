// The title's netplay profile: the fixed rules under which a title may be
// played online, which a game module (translated title code or a trusted
// plugin) registers once: the plugin that keeps the simulation identical on
// every peer, an optional renderer plugin, an optional settings package
// whose options both peers share, the display aspects allowed, and whether
// rollback, savestates and the renderer's texture banks are allowed or
// needed. The session-wide choices made under it (active flag, aspect,
// options identity) live here too, with the content identity the peers
// compare. No module of this build registers a profile, so every query
// answers for the case without one.
//
// Emulation thread only; plain file-level state without locks.
#pragma once

#include <cstdint>
#include <string>

extern "C" {

// Owned by the registering module, which must keep it unchanged for the
// process's life: only the pointer is stored.
typedef struct PSXModNetplayProfile {
    const char* simulation_plugin;  // required, non-empty
    const char* version;            // required, 1..63 characters
    uint32_t rollback_allowed;
    uint32_t savestates_allowed;  // while a profile session is active
    uint32_t netplay_boot_hle;    // the boot takes the netplay form of the BIOS shortcuts
    uint32_t aspect_mask;         // bit 0 4:3, bit 1 16:9, bit 2 21:9
    const char* renderer_plugin;  // optional; for a wide aspect or the renderer option
    uint32_t (*state_digest)(void);  // optional extra state digest of the title
    uint32_t requires_texture_banks;
    const char* settings_package;  // optional, set exactly with settings_feature
    const char* settings_feature;
    const char* renderer_option;  // optional option of the settings feature, set exactly with its value
    const char* renderer_option_value;
} PSXModNetplayProfile;

// 1 registered (or the same pointer again), 0 refused: a malformed profile
// or a second, different one.
int psx_mod_register_netplay_profile(const PSXModNetplayProfile* profile);
const PSXModNetplayProfile* psx_mod_netplay_profile(void);
// The profile's version, else fallback.
const char* psx_mod_netplay_version(const char* fallback);
// 1 without a profile, else whether the profile allows rollback.
int psx_mod_netplay_rollback_supported(void);
// 1 unless a profile session is active and the profile forbids savestates.
int psx_mod_netplay_savestates_supported(void);
// A profile session is active only with a profile; returns the flag kept.
int psx_mod_netplay_set_active(int active);
int psx_mod_netplay_is_active(void);
// The session id with the profile's version and aspect folded in; id as
// given without a profile.
uint32_t psx_mod_netplay_session_id(uint32_t id);
// The settings fingerprint of the session: "" empties it (1); otherwise 64
// hex digits, stored lower-case, and only under a profile that names a
// settings package. 0 with the identity unchanged for anything else.
int psx_mod_netplay_set_options_identity(const char* identity);
// The fingerprint of a profile session over base ("" or 64 hex digits; null
// counts as ""): the lowered base itself without a profile, else a SHA-256
// over the profile's rules. 64 lower-case digits and a NUL in out (65
// bytes); 0 with out untouched for a malformed base or a null out.
int psx_mod_netplay_content_identity(const char* base, char out[65]);
// Selects aspect index 0..2 when the profile allows it; 0 and the
// selection unchanged otherwise.
int psx_mod_netplay_set_aspect(uint32_t index);
uint32_t psx_mod_netplay_aspect(void);
// The title's extra state digest, only while a profile session is active.
int psx_mod_netplay_has_state_digest(void);
uint32_t psx_mod_netplay_state_digest(void);
int psx_mod_netplay_requires_texture_banks(void);
// 1 unless the profile needs texture banks and renderer is not 1 (OpenGL).
int psx_mod_netplay_renderer_allowed(int renderer);

}  // extern "C"

namespace KestravinV4 {
// Forgets the registered profile and the session's choices; tests only
// (a running program registers once and keeps it).
void mod_netplay_profile_clear_for_tests();
// The stored options identity: "" or 64 lower-case hex digits.
std::string mod_netplay_options_identity();
}  // namespace KestravinV4
