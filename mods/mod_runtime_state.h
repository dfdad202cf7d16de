// The mod runtime's one record of the launch, for the mod runtime's own
// files (and their tests): the package manager, the committed plan and the
// plan last offered, the sector indexes of its disc changes, the hashes the
// plan was resolved against, and the switches the dispatcher, the disc
// reader and the plugins consult. Everything here runs on the emulation
// thread; the record has no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mods/mod_package_manager.h"
#include "runtime/core/psx_cpu.h"

namespace PS1 {
class ISOReader;
}
struct PsxLobbyMatchCaps;
struct PSXModNetplayProfile;

namespace KestravinV4 {

// Disc byte coordinates: a raw sector is 2352 bytes, its user data the 2048
// from byte 24 (after the sync, the header and the Mode 2 subheader).
constexpr uint64_t k_raw_sector = 2352;
constexpr uint64_t k_user_sector = 2048;
constexpr uint64_t k_raw_user_offset = 24;

struct RuntimeMods {
    // A run of data sectors a plugin adds past the image: count 2336-byte
    // Mode 2 payloads (subheader onwards) inside a loaded resource.
    struct DiscExtent {
        uint32_t start_lba = 0;
        uint32_t count = 0;
        const uint8_t* payloads = nullptr;  // not owned
    };
    // An audio track a plugin lays over the disc's: count 2352-byte sectors
    // of a resource, or (data null) the image's own sectors from source_lba.
    struct AudioTrack {
        uint32_t start_lba = 0;
        uint32_t count = 0;
        uint32_t source_lba = 0;
        const uint8_t* data = nullptr;  // not owned
    };
    // Sector number -> indices into the plan's writes or overlays, ascending.
    using SectorIndex = std::map<uint32_t, std::vector<uint64_t>>;

    std::vector<DiscExtent> disc_extents;
    std::vector<AudioTrack> audio_tracks;
    uint32_t extent_start_lba = 0;  // 0 while no extent is added
    bool activating = false;        // plugin activation callbacks are running
    ModPackageManager manager{std::filesystem::path()};
    ModResolution plan;       // committed; in force while initialized and plan.ok
    ModResolution last_plan;  // the last plan offered to installation, whatever came of it
    SectorIndex raw_write_index;    // disc_raw writes by the sector of their first byte
    SectorIndex user_write_index;   // disc_user writes likewise
    SectorIndex raw_overlay_index;  // disc_raw overlays under every sector they cover
    SectorIndex user_overlay_index; // disc_user overlays likewise
    std::string game_id;
    std::string last_error;
    std::string exe_sha256;   // 64 lower-case hex digits, or empty
    std::string disc_sha256;  // of disc_path, same form, or empty
    std::filesystem::path disc_path;            // the stock image the last commit hashed
    std::filesystem::path effective_disc_path;  // the derived image the plan mounts, or empty
    uint32_t entry_pc = 0;  // physical
    bool initialized = false;
    bool exe_writes_done = false;
    bool disc_patches_enabled = false;
    bool disc_patches_rejected = false;
    // Enabled, not rejected, and the committed plan changes the disc: the
    // disc reader's one test per sector (refresh_disc_patching keeps it).
    bool disc_patching = false;
    bool netplay_view = false;  // the plan serves this player's own view only
    const ModResolution::Plugin* current_plugin = nullptr;  // into plan.plugins
    CPUState* current_cpu = nullptr;
    bool current_finished = false;
};

// The record, made on first use and kept to the process's end.
RuntimeMods& state();
// The selections a netplay session set aside, to be put back when it ends.
std::optional<ModPackageManager>& offline_manager_before_netplay();

// Forgets the committed plan and everything it put in force: its hooks,
// disc data, sector indexes, derived disc and switches (mod_runtime.cpp).
void drop_committed_plan(RuntimeMods& s);

// Empties the active function-entry hooks, guest functions and instruction
// hooks; the published entry count keeps the games' netplay hooks.
void clear_function_entry_hooks();
// Guest vblanks since start, counted with or without mods.
extern uint64_t g_mod_vblanks;
// Own-view netplay: inside a host-output call (reads peek, writes and
// allocations are dropped), and whether a guest store must be dropped now.
bool mod_host_output_scope();
bool mod_host_output_write_blocked();
// The CPU context's memory callbacks inside a host-output call: reads peek
// RAM, the scratchpad and the BIOS ROM (0 elsewhere), stores go nowhere.
uint32_t ho_peek_word(uint32_t addr);
uint16_t ho_peek_half(uint32_t addr);
uint8_t ho_peek_byte(uint32_t addr);
void ho_drop_word(uint32_t addr, uint32_t value);
void ho_drop_half(uint32_t addr, uint16_t value);
void ho_drop_byte(uint32_t addr, uint8_t value);

// A file's digest as 64 lower-case hex digits: a CHD by its raw sectors, a
// cue sheet by its data track's file, anything else by its bytes; an empty
// path has the empty digest. False with the reason (when error is given).
bool sha256_file(const std::filesystem::path& path, std::string& digest, std::string* error);

// The single file holding the stored disc's sectors: a cue sheet's first
// FILE, resolved beside the sheet; any other path itself. Empty with the
// reason when the sheet cannot be read or names no file.
std::filesystem::path raw_image_path(const std::filesystem::path& disc, std::string* error);

// ---- derived discs (mod_derived_disc.cpp) ----
// The plan's derived disc (at most one), built once with the xdelta3 decoder
// from the stock image of disc_path into <mods>/cache/<fingerprint>.bin and
// verified by its size and SHA-256, or taken from there when the cached one
// still verifies; its path in out (empty without one). False with the
// reason in last_error; no partial image is ever left under that name.
bool build_derived_disc(RuntimeMods& s, const ModResolution& plan, std::filesystem::path& out);
// KESTRAVIN_XDELTA3 when set and not empty, else "xdelta3" beside the mods
// root (in the program's folder) when it is there, else the one on PATH,
// else the path beside the mods root (which the caller finds missing).
std::filesystem::path xdelta3_decoder_path(const std::filesystem::path& mods_root);
// A regular file of the disc's output size whose SHA-256 is the disc's.
bool valid_cached_disc(const std::filesystem::path& path, const ModResolution::DerivedDisc& disc);
// Runs the decoder once as "decoder -f -n -d -s source patch output"; true
// when it exited with 0, else false with the reason.
bool run_xdelta_decode(const std::filesystem::path& decoder, const std::filesystem::path& source,
                       const std::filesystem::path& patch, const std::filesystem::path& output, std::string* error);
// text quoted as one argument of a Windows command line where it needs to
// be (a blank, tab, line feed, vertical tab or double quote in it), with
// backslash runs before a quote or the end doubled. Nothing here builds a
// command line from it: the decoder gets an argument vector.
std::wstring quote_windows_argument(const std::wstring& text);

// ---- feature option lists and netplay commits (mod_netplay_commit.cpp) ----
// A list is entries separated by ',' (no escaping); an entry is a feature
// id, optionally '=' and a value; in an option list the value is items
// separated by '+', each option id '~' value ("f=mode~hd+scale~2").
// key: the entry up to its first '='; value: the rest after it.
void feat_token_split(const std::string& entry, std::string& key, std::string& value);
// An empty list, or one with an entry for the feature.
bool feat_csv_wants(const char* list, const std::string& feature);
// Sets the options of the list's first entry for the feature that has a
// value. A malformed item or a refused value stops with the reason; the
// items before it stay set.
bool feat_csv_apply_options(ModPackageManager& manager, const std::string& package, const std::string& feature,
                            const char* list, std::string* error);
// The title profile's settings package made ready against caps (the host's
// offer, null or invalid for none): its feature on with the offered or the
// player's values, recorded in plan's selections, and their fingerprint.
bool prepare_profile_settings(const PSXModNetplayProfile& profile, const PsxLobbyMatchCaps* caps, ModResolution& plan,
                              std::string& fp, std::string* error);
// The title-profile and negotiated commits against a given offer (start-up
// passes the lobby's).
bool commit_netplay_profile(const std::string& disc, const PsxLobbyMatchCaps* caps, std::string* error);
bool commit_for_netplay_offer(const std::string& disc, const PsxLobbyMatchCaps* caps, std::string* error);

// Installs a resolved plan all or nothing: every check first (the plan's
// own errors, netplay verification when asked, the stock bytes under each
// overlay, the derived disc, the saved selections when persist is set),
// then the swap into the record and the rebuilt sector indexes. last_plan
// holds the plan whatever comes of it; on false last_error (and *error)
// says why and nothing else in the record has changed.
bool install_plan(ModResolution plan, bool persist, bool verify_for_netplay, std::string* error);

// The image the drive serves: the plan's derived disc, else the mounted one
// ("" without either).
std::string served_disc_path();
// Sets disc_patching from the flags and the committed plan's disc indexes;
// called wherever one of them changes.
void refresh_disc_patching(RuntimeMods& s);
// The effective disc's view through reader: one user sector with the
// committed plan's changes (false for a Form 2 or unreadable sector, or once
// a guard has failed), and the extent of a path through the directory tree
// read that way (false when not found or the tree is malformed).
bool read_effective_user_sector(PS1::ISOReader& reader, uint32_t lba, uint8_t out[k_user_sector]);
bool find_effective_file(PS1::ISOReader& reader, const std::string& path, uint32_t& lba, uint32_t& size,
                         bool& is_directory);
// The committed plan's disc changes made to one sector (see
// mod_runtime_patch_disc_sector for kind), whether or not the reader's
// patching is enabled.
void patch_committed_disc_sector(uint32_t lba, int kind, uint8_t* sector, uint32_t length);

}  // namespace KestravinV4
