// The gamepad mapping: which gamepad inputs press which of the 24 inputs of
// a console pad (16 buttons and the eight half-axes of the two sticks). The
// built-in default map, per-device maps keyed by the device's GUID text, and
// input.ini beside the executable, which start-up reads once; also the two
// local players' device records, which every input file reads.
//
// Button and axis numbers are SDL3's gamepad numbers. SDL2, which this build
// runs on, numbers its 21 game-controller buttons and six axes the same way;
// SDL3's buttons 21..25 do not exist here and are never pressed.
//
// Emulation thread only.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

typedef struct _SDL_GameController SDL_GameController;

// ---- sources ------------------------------------------------------------------------
// Kinds of a ControllerSource: a button, or an axis past the dead zone in
// the positive or the negative direction. 0 is never stored.
enum : uint32_t { k_source_button = 1, k_source_axis_positive = 2, k_source_axis_negative = 3 };

// Gamepad axes: the sticks' X and Y (Y positive downwards), then the triggers.
enum : uint32_t {
    k_axis_left_x = 0,
    k_axis_left_y = 1,
    k_axis_right_x = 2,
    k_axis_right_y = 3,
    k_axis_left_trigger = 4,
    k_axis_right_trigger = 5,
    k_axis_count = 6
};
// Buttons SDL3 numbers; the first k_host_button_count exist on this host.
inline constexpr uint32_t k_gamepad_button_count = 26;
inline constexpr uint32_t k_host_button_count = 21;

// One gamepad input that can press a console input.
struct ControllerSource {
    uint32_t kind;
    uint32_t index;  // button number (kind 1) or axis number (kinds 2, 3)
    bool operator==(const ControllerSource&) const = default;
};

// One of the 24 console inputs: the pad-word bits it clears (active low; 0
// for the stick half-axes), its key in input.ini, its sources, and the bits
// it also clears when the pad is sampled digital (the left stick then acts
// as the d-pad).
struct PsxButtonMap {
    uint16_t mask;
    const char* name;
    std::vector<ControllerSource> sources;
    uint16_t digital_alias;
};

// A map is always the 24 inputs in this order.
inline constexpr int k_map_inputs = 24;
using ControllerMap = std::array<PsxButtonMap, k_map_inputs>;
// Indexes of the stick half-axes in a map.
enum {
    k_map_ls_up = 16,
    k_map_ls_down = 17,
    k_map_ls_left = 18,
    k_map_ls_right = 19,
    k_map_rs_up = 20,
    k_map_rs_down = 21,
    k_map_rs_left = 22,
    k_map_rs_right = 23
};

// GUID text to map; looked up with a borrowed text on every sample.
struct GuidHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using ControllerMapsByGuid = std::unordered_map<std::string, ControllerMap, GuidHash, std::equal_to<>>;

// The default map (names, masks and aliases fixed; sources from the last load).
extern ControllerMap controller_map;
// Per-device maps; an entry starts as a copy of controller_map as it was then.
extern ControllerMapsByGuid controller_maps_by_guid;
// The axis threshold of a player with no dead zone of its own (3277), and
// the stick conversion's anti-dead zone (0).
extern int32_t controller_deadzone;
extern int32_t controller_anti_deadzone;

// ---- players ------------------------------------------------------------------------
// Device kinds of a player.
enum : int32_t { k_player_none = 0, k_player_keyboard = 1, k_player_gamepad = 2 };
inline constexpr size_t k_guid_text_size = 40;

// One local player's device binding. Start-up and the port settings fill
// kind, GUID, mode and dead zone; the device refresh owns the pad, the
// instance ids and the wheel flag; the rumble bytes belong to the per-frame
// rumble step.
struct PlayerInput {
    int32_t kind = k_player_none;
    char guid[k_guid_text_size] = {};  // wanted or opened pad; empty: any pad
    int32_t mode = 1;                  // 1 analog, 2 digital
    int32_t deadzone = 3277;           // 0 or less: controller_deadzone
    SDL_GameController* pad = nullptr;
    int32_t instance_id = -1;
    int32_t preferred_instance_id = -1;  // the pad last opened for this player
    uint8_t last_small = 0;
    uint8_t last_large = 0;
    uint8_t rumble_sent = 0;
    uint8_t rumble_failure_reported = 0;
    uint8_t wheel = 0;  // the pad's name says steering wheel: the guest sees a JogCon
};
extern PlayerInput g_players[2];

// ---- loading ------------------------------------------------------------------------
// The name of the mapping file beside the executable.
inline constexpr const char* k_input_ini_file = "input.ini";

// Rebuilds the default and per-device maps from input.ini beside the
// executable, writing the default file where there is none, then loads
// keybinds.ini beside it. After SDL's gamepad subsystem is up.
void load_input_config(const char* argv0);
// The same with the mapping file's path.
void load_input_config_file(const std::filesystem::path& ini);
// The text written where input.ini is missing.
extern const char* const k_input_ini_default_text;
// Reads a mapping file's text into the maps as they stand (the loader's
// step after the defaults; also the fuzz target's entry).
void input_config_parse(std::string_view text);

// ---- maps ---------------------------------------------------------------------------
// One comma-separated source list, in its order, duplicates kept.
std::vector<ControllerSource> parse_source_list(std::string_view text);
// Replaces the whole source list of the entry named name (exactly); an
// unknown name changes nothing.
void apply_sources_to_map(ControllerMap& map, std::string_view name, std::string_view text);
// The player's device map, else controller_map.
const ControllerMap& controller_map_for(const PlayerInput& player);
// text without leading and trailing white space.
std::string trim_copy(std::string_view text);
