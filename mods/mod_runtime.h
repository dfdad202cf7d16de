// What the machine core and the CD-ROM controller use of the mod runtime:
// guest-function replacements offered every dispatch, the function-entry hook
// state that long jumps save and restore, and the disc as the committed mod
// plan presents it (sectors added past the image, audio tracks laid over it,
// patches to sectors as they are read; mod_disc_extent.cpp answers for the
// added sectors and tracks).
#pragma once

#include <cstdint>

#include "runtime/core/psx_cpu.h"

extern "C" {

// Number of active guest-function replacements; the dispatcher asks only
// while it is non-zero.
extern uint32_t g_psx_mod_guest_functions;
// Runs the replacement registered for addr, sets pc to ra and returns 1; 0
// when there is none.
int psx_mod_dispatch_guest_function(CPUState* ctx, uint32_t addr);
// Every dispatch, first of all (the dispatch tracer's hook): at the first
// dispatch of the entry point (any segment alias) the plan's executable
// writes are applied, all or none: every guard is checked first.
void mod_runtime_on_dispatch(uint32_t addr);
// After a savestate load replaced RAM: the executable writes again, where
// every guard byte holds its stock byte or the plan's own, then the plan's
// plugins' savestate callbacks. Not in a netplay session's own-view mode.
void mod_runtime_on_savestate_loaded(void);

// Per-instruction hooks of plugins (the interpreter calls them only while the
// count is non-zero) and function-entry hooks, offered every interpreted
// entry; 1 when a hook handled the entry (the next address is then in pc).
extern uint32_t g_psx_mod_instruction_hooks;
void psx_mod_instruction(CPUState* ctx, uint32_t pc, uint32_t insn);
extern uint32_t g_psx_mod_function_entry_hooks;
int psx_mod_function_entry(CPUState* ctx, uint32_t addr);

// Called by a function-entry hook to take the function over: 1 when
// accepted (the guest then resumes at ra), 0 outside such a hook.
int psx_mod_finish_function(CPUState* ctx);
// 1 while a function-entry hook runs: no savestate or resume snapshot then.
int psx_mod_function_entry_active(void);
// Entry hooks and filters of game modules, run only while netplay runs
// (or PSX_GAME_FILTER_OFFLINE_PROBE is "1"); a repeat adds nothing. 0 for
// address 0 or a null callback.
int psx_game_register_netplay_function_entry(uint32_t address, void (*entry)(CPUState*, uint32_t));
int psx_game_register_netplay_function_filter(uint32_t address, int32_t (*filter)(CPUState*, uint32_t));

// The function-entry hook nesting state; all zero when no hook runs.
typedef struct ModFunctionEntryContext {
    int32_t depth;
    const void* plugin;
    CPUState* ctx;
    int32_t finished;
} ModFunctionEntryContext;
void mod_runtime_function_entry_context_save(ModFunctionEntryContext* out);
void mod_runtime_function_entry_context_restore(const ModFunctionEntryContext* in);

// Once per vblank, before the vblank interrupt: the plugins' vblank hooks.
void mod_runtime_on_vblank(void);
// Once at launch, after the commit: resets what plugins set before, runs
// the plan's activation callbacks in plan order, then builds the hook tables.
void mod_runtime_activate_plugins(void);

// ---- texture banks and options --------------------------------------------------------
// Mods may ship whole textures as banks of 16-bit VRAM-format pixels
// (mod_texture_banks.h defines them).
// 1 when a draw with the selected bank may share the renderer's textured
// batch: a bank is selected, no mask check, bank batching allowed and semi
// 0, 1 or 3.
int mod_texture_bank_batchable(int bank_selected, int check_mask, int semi);
// The pixels, row by row, of bank key & 0xFFFF with its size (0 x 0 and
// null while undefined); a missing bank is first offered to the plugin's
// resolver, unless that is already running.
const uint16_t* mod_texture_bank_pixels(uint64_t key, int32_t* width, int32_t* height);
// Options and resources of the committed plan, for plugin code. Text goes
// into out, emptied first and filled only when the value and its NUL fit
// in size; 0 with nothing written for a null argument, no committed plan,
// an empty value or one that does not fit.
// The option's value (its default when unset; "true"/"false" for a switch).
int psx_mod_option_value(const char* package, const char* feature, const char* option, char* out, uint32_t size);
// The same for the running plugin's package and feature; 0 outside one.
int psx_mod_current_option_value(const char* option, char* out, uint32_t size);
// The UTF-8 path bound to the running plugin's resource of that id.
int psx_mod_current_resource_path(const char* resource, char* out, uint32_t size);
// The address and length of that resource's loaded bytes; both 0 and a
// result of 0 when none is loaded.
int psx_mod_current_resource_bytes(const char* resource, uint64_t* out_data, uint64_t* out_size);
// Replacement textures for the running plugin (mod_host_textures.cpp).
// 1 once the session is configured for the pack folder selected as that
// resource, with replacement and dumping as asked; 0 after a line on
// standard error saying why not.
int psx_mod_set_hd_texture_pack(const char* resource, int replacements, int dump);
// 1 and dumping switched while a session on a pack folder is active; 0 and
// nothing changed otherwise.
int psx_mod_set_hd_texture_dump(int on);
// The session's pack read again with its settings: nonzero, or 0 after a
// line on standard error with the reason.
int psx_mod_reload_hd_texture_pack(void);

// ---- the disc as the mod plan presents it ------------------------------------------
// Every answer is "nothing added" until disc patches are enabled.
// First LBA of the sectors mods add past the image (the added extents), 0
// when none are active.
uint32_t mod_runtime_disc_extent_start(void);
// n extended to the end of the last added extent while extents are active.
uint32_t mod_runtime_disc_sector_count(uint32_t n);
// 1 and the sector in out when lba lies in an added extent: raw non-zero
// gives 2352 bytes (sync, BCD header of lba + 150, mode 2, the stored 2336
// bytes), raw 0 the 2048 user bytes. 0 for a null out or too small a size.
int mod_runtime_read_disc_extent(uint32_t lba, int raw, uint8_t* out, uint32_t size);
// What a sector read delivers: the 2048 user bytes of a data read, a whole
// 2352-byte sector of a raw read, or a 2352-byte audio sector.
#define MOD_DISC_READ_USER 0
#define MOD_DISC_READ_RAW 1
#define MOD_DISC_READ_AUDIO 2
// Once disc patches are enabled, makes the committed plan's disc changes
// to a sector as it is read: a data read takes the user-coordinate ones, a
// raw read the raw ones and, for a Mode 2 Form 1 sector, the user ones on
// its user bytes; an audio sector only the raw ones.
void mod_runtime_patch_disc_sector(uint32_t lba, int kind, uint8_t* buffer, uint32_t length);
// Mod audio tracks plus one (track 1 is the data track); 0 when none.
int mod_runtime_cdda_track_count(void);
// n = 0: the end of the last mod track; n >= 2: the start of mod track n.
uint32_t mod_runtime_cdda_track_start(int n);
// 1 with 2352 bytes in out for a track held in memory; 2 with *mapped_lba
// set for a track that points into the image; 0 otherwise.
int mod_runtime_read_cdda_sector(uint32_t lba, uint8_t* out, uint32_t size, uint32_t* mapped_lba);

// ---- the mods' own sounds (the host API over runtime/spu/spu.h) ---------------------
// Each forwards to the SPU's private banks and voices and returns its
// result: 1 done, 0 refused (nothing changed).
int psx_mod_spu_sample_bank(uint32_t index, const void* data, uint32_t length);
int psx_mod_spu_bind_voice_bank(uint32_t voice, uint32_t bank);
typedef struct SpuPrivateVoiceParams SpuPrivateVoiceParams;
int psx_mod_spu_private_voice_play(uint32_t voice, uint32_t bank, const SpuPrivateVoiceParams* params, uint32_t mode);
int psx_mod_spu_private_voice_stop(uint32_t mask);
int psx_mod_spu_private_voice_volume(uint32_t voice, uint16_t left, uint16_t right);
uint32_t psx_mod_spu_private_voice_active(void);

// ---- services to host code (resident packs, plugins) -----------------------------
// Files of the effective disc (the plan's derived disc, else the drive's)
// with the committed plan's disc changes in, whether or not the drive's
// patching is enabled yet. path: components split at "/" or "\", empty
// ones skipped, compared ignoring ASCII case with the records' names cut at
// ";". Only files (not directories) of 1 to 737280000 bytes are served.
// 1 with the file's size; with a buffer (capacity at least the size) also
// its bytes; a null buffer with capacity 0 only measures. 0 with *out_size 0
// for a refusal of any kind.
int psx_mod_read_disc_file(const char* path, void* buffer, uint32_t capacity, uint32_t* out_size);
// 1 with the file's first sector and byte size; 0 with both outputs 0.
int psx_mod_disc_file_extent(const char* path, uint32_t* out_lba, uint32_t* out_size);

// ---- guest memory for plugins (mod_host_memory.cpp) -----------------------------
// A guest read as a guest load would make it; inside a host-output call of
// own-view netplay a side-effect-free peek of RAM, the scratchpad or the
// BIOS ROM instead (0 anywhere else).
uint8_t psx_mod_read_byte(uint32_t addr);
uint16_t psx_mod_read_half(uint32_t addr);
uint32_t psx_mod_read_word(uint32_t addr);
// Host stores through the bus; dropped inside a host-output call of own-view
// netplay, and during own view while a host-output plugin runs.
void psx_mod_write_byte(uint32_t addr, uint32_t value);
void psx_mod_write_half(uint32_t addr, uint32_t value);
void psx_mod_write_word(uint32_t addr, uint32_t value);
// The same for an instruction: its RAM word is then recorded as rewritten
// code, so nothing translated or decoded before runs in its place.
void psx_mod_write_code_word(uint32_t addr, uint32_t value);
// Zeroed guest memory from the mod arena (data and code) or the GPU-DMA
// arena (packets the GPU's DMA walks); align 0 or a power of two up to
// 4096. The guest address, or 0 when full, refused or in host output.
uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t align);
uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t align);
// 1 inside a host-output call of own-view netplay, else 0.
int psx_mod_host_output_scope(void);

// ---- the machine for plugins (mod_host_machine.cpp) ------------------------------
// 1 once the game's own code has started running.
int psx_mod_game_started(void);
// The current widescreen margin in guest pixels, and the native-wide
// columns configured on each side.
int32_t psx_mod_widescreen_x_margin(void);
int32_t psx_mod_widescreen_view_x_margin(void);
// Tags for the GP0 packet at a guest address, this frame: HUD kept at 4:3
// (the anchor's sign picks the side), HUD pinned to a screen edge, a full
// screen or radial mask quad stretched to the wide screen, world geometry.
// 1 when recorded.
int psx_mod_tag_hud_primitive(uint32_t packet, int32_t anchor);
int psx_mod_anchor_hud_primitive(uint32_t packet, int32_t anchor);
int psx_mod_tag_screen_mask_quad(uint32_t packet);
int psx_mod_tag_radial_screen_mask_quad(uint32_t packet, float shape);
int psx_mod_tag_world_primitive(uint32_t packet, int32_t flag);
// Adaptive backdrop preload on or off; returns the policy kept.
int32_t psx_mod_set_adaptive_backdrop_preload(int32_t on);
// The displayed picture's visible width and height.
int32_t psx_mod_display_width(void);
int32_t psx_mod_display_height(void);

// ---- counters --------------------------------------------------------------------
// Adds amount to the counter called name (kept by pointer: a constant text),
// stamped with the vblank count; of 128 counters, later names add to one
// overflow total. A null or empty name is ignored.
void psx_mod_counter_add(const char* name, uint32_t amount);
// Copies the first min(count, capacity) counters (any array may be null),
// stores the overflow total when asked, and returns the number of counters
// in use, which may exceed capacity.
int psx_mod_counters_snapshot(const char** names, uint64_t* values, uint64_t* last_frames, int capacity,
                              uint64_t* out_overflow);

}  // extern "C"

// ---- what start-up uses of the mod package manager and runtime ---------------------
// The packages and the player's selections are read at initialisation and
// resolved into a plan at commit, which installs it all or nothing; the
// plan's patches go into RAM at the entry point and into sectors as they
// are read, and its plugins run once activated (mod_runtime_activate_plugins).
#include <filesystem>
#include <string>
#include <vector>

struct PsxLobbyMatchCaps;

namespace KestravinV4 {

struct ModResolution;

struct ModPluginAudit {
    size_t manifests_read = 0;
    std::vector<std::string> declared;    // plugin ids the packages name
    std::vector<std::string> undeclared;  // registered ids no package names
    std::vector<std::string> errors;      // manifest errors and unusable roots
};

// Reads every regular file named exactly manifest.toml under the roots
// (symbolic links to directories are not followed): the manifests read,
// the distinct plugin ids they declare in byte order, the registered ids
// none declares, and an error per refused manifest ("<path>: <message>"),
// per root that is not a directory and per walk that failed.
ModPluginAudit mod_audit_registered_plugins(const std::vector<std::filesystem::path>& roots);
// The built-in plugins of this build, sorted.
std::vector<std::string> mod_registered_plugin_ids();

// The netplay content-negotiation switch, set by start-up from game.toml.
void mod_runtime_set_netplay_content_negotiation(bool enabled);
bool mod_runtime_netplay_content_negotiation();

// Sets the runtime up for one launch, forgetting any earlier one: reads the
// packages under mods_root (its bundled and installed roots) and the
// selections of its state.toml, prints each manifest it had to ignore as
// "kestravin: mod manifest ignored: <path>: <message>" on standard error and
// each selection of a package it lacks on standard output, binds default
// texture-pack folders, and hashes the executable (silently empty when it
// cannot). False with a reason when a root cannot be listed or the state
// file is damaged; then every later step does nothing and succeeds.
bool mod_runtime_initialize(const std::filesystem::path& mods_root, const std::string& title_id,
                            uint32_t entry, const std::filesystem::path& exe_path, std::string* error);
// Runs the media preparers of the selected packages, with the prepared
// files kept below LOCALAPPDATA (else the temporary folder)/kestravin/imports.
// True when the runtime is not initialised.
bool mod_runtime_prepare_resources(const std::filesystem::path& disc, std::string* error);
// Hashes the disc (once per path), prepares resources, resolves the current
// selections against the game, its executable and the disc, and installs
// the plan all or nothing. persist saves the selections on the way; without
// it (netplay) every resource must be verified and the plan must match the
// session's. On false *error says why and the committed plan is the one
// before. True when the runtime is not initialised.
bool mod_runtime_commit(const std::string& disc, std::string* error, bool persist);
// mod_runtime_commit with persist, for a launcher.
bool mod_runtime_prepare_for_launcher(const std::string& disc, std::string* error);
// A launcher's cached commit: none is kept, so always false.
bool mod_runtime_try_prepare_cached(const std::string& disc);

// ---- netplay (mod_netplay_commit.cpp) ----
// Start-up commits once per netplay launch with one of these in place of
// mod_runtime_commit. A failure leaves the selections, the committed plan
// and the session fingerprint as they were, with *error saying why.
// The title netplay profile's plan: its plugins only, with the settings
// both peers share; true without a profile (mods cleared).
bool mod_runtime_commit_netplay(const std::string& disc, std::string* error);
// The plan the lobby offered (the LAN commit without a valid offer).
bool mod_runtime_commit_for_netplay(const std::string& disc, std::string* error);
// The local selection, offered on a LAN under its portable fingerprint.
bool mod_runtime_commit_for_direct_netplay(const std::string& disc, std::string* error);
// Own view: only mods that cannot change the shared simulation stay, each
// printed as kept; nothing (a vanilla session) when none qualifies or the
// reduced plan cannot be installed. Always true.
bool mod_runtime_commit_netplay_view(const std::string& disc, std::string* error);
// Removes every mod effect for a vanilla session (not the session
// fingerprint); always true.
bool mod_runtime_clear_for_netplay(std::string* error);
// Back to the offline selections held since a negotiated or LAN commit,
// resolved but not committed.
void mod_runtime_end_netplay();
// "package/feature" keys of the plan that may stay in own view: features
// with plugins that all have a netplay role, no writes or overlays, and no
// derived disc in their package; in byte order.
std::vector<std::string> mod_runtime_netplay_view_features(const ModResolution& plan);
// Own view is in force with a plugin of the input role / with any plugin.
bool mod_runtime_netplay_input_active();
bool mod_runtime_netplay_view_active();
// The package manager's mods root.
std::filesystem::path mod_runtime_root();

// The fingerprint of the plan the session agreed on; empty when no
// agreement is required.
const std::string& mod_runtime_session_plan_fp();
void mod_runtime_set_session_plan_fp(const std::string& fp);
// The fingerprint the current selections resolve to without the disc's
// hash; empty unless initialised, valid and every resource verified.
std::string mod_runtime_plan_fingerprint_portable();
// True when no session fingerprint is set or this machine resolves to it;
// a session fingerprint that is not 64 lower-case hex digits never does.
bool mod_runtime_verify_session_plan_fp(std::string* error);
// The title profile's settings fingerprint against the host's offer of its
// settings package; false without a profile naming one or such an offer.
bool mod_runtime_netplay_settings_fingerprint(const PsxLobbyMatchCaps* caps, std::string& fp, std::string* error);
// The derived disc the committed plan mounts instead of the chosen one, or empty.
std::filesystem::path mod_runtime_effective_disc_path();
// Arms the committed plan's disc patches for the mounted disc, after
// checking every disc write's guard against the image: a failure is
// reported and leaves disc patching off for the run.
void mod_runtime_enable_disc_patches();

// The committed plan's fingerprint; empty while none is committed.
const std::string& mod_runtime_fingerprint();
// Reads every sector of a file of the effective disc (as
// psx_mod_read_disc_file), 2048 user bytes each with the plan's patches,
// into data, which ends up holding the size rounded up to whole sectors.
// max_bytes 0: no limit. On failure false, outputs cleared, and *error
// (when given) is the name, ": " and the reason: "no disc mounted", "cannot
// open disc", "not found on the disc", "unsupported size N" or
// "unreadable sector N".
bool mod_runtime_read_disc_file_sectors(const std::string& name, uint32_t max_bytes, std::vector<uint8_t>& data,
                                        uint32_t& lba, uint32_t& size, std::string* error);

}  // namespace KestravinV4
