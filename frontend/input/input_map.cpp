// The gamepad mapping and input.ini (see input_map.h). Nothing in the file
// is reported: sections, keys and source names that match nothing are
// skipped, a bad number reads as C atoi reads it (clamped rather than
// overflowing), and a file that cannot be read leaves the defaults.
#include "frontend/input/input_map.h"

#include <cstdio>
#include <system_error>

#include <SDL.h>

#include "frontend/input/input_files.h"
#include "frontend/input/keybinds.h"
#include "frontend/runtime_paths.h"

namespace fs = std::filesystem;

// ---- the maps and the players ------------------------------------------------------------
ControllerMap controller_map = {{
    {0x0010, "up", {}, 0},
    {0x0040, "down", {}, 0},
    {0x0080, "left", {}, 0},
    {0x0020, "right", {}, 0},
    {0x4000, "cross", {}, 0},
    {0x2000, "circle", {}, 0},
    {0x8000, "square", {}, 0},
    {0x1000, "triangle", {}, 0},
    {0x0400, "l1", {}, 0},
    {0x0800, "r1", {}, 0},
    {0x0100, "l2", {}, 0},
    {0x0200, "r2", {}, 0},
    {0x0002, "l3", {}, 0},
    {0x0004, "r3", {}, 0},
    {0x0008, "start", {}, 0},
    {0x0001, "select", {}, 0},
    {0, "ls_up", {}, 0x0010},
    {0, "ls_down", {}, 0x0040},
    {0, "ls_left", {}, 0x0080},
    {0, "ls_right", {}, 0x0020},
    {0, "rs_up", {}, 0},
    {0, "rs_down", {}, 0},
    {0, "rs_left", {}, 0},
    {0, "rs_right", {}, 0},
}};
// Filled by the [mapping.<guid>] sections and emptied at each load; controller_map serves the
// devices that have no entry here.
ControllerMapsByGuid controller_maps_by_guid;
// The parser keeps it within 0-32767. reset_maps does not touch it, so a value once read stays
// until a file names another.
int32_t controller_deadzone = 3277;
int32_t controller_anti_deadzone = 0;

PlayerInput g_players[2];

// Written when there is no input.ini, but not parsed in that run. Its [mapping] lines therefore
// have to agree with k_default_sources, or the first start and the next would map the pad
// differently.
const char* const k_input_ini_default_text =
    "; Kestravin input mapping. PSX buttons are active when any listed source is pressed.\n"
    "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
    "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
    "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
    "; Axis capture may append +/\u2212; both forms are accepted. PSX slots are digital.\n"
    "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n"
    "[mapping]\n"
    "up = dpup\n"
    "down = dpdown\n"
    "left = dpleft\n"
    "right = dpright\n"
    "cross = a\n"
    "circle = b\n"
    "square = x\n"
    "triangle = y\n"
    "l1 = leftshoulder\n"
    "r1 = rightshoulder\n"
    "l2 = lefttrigger\n"
    "r2 = righttrigger\n"
    "l3 = leftstick\n"
    "r3 = rightstick\n"
    "start = start\n"
    "select = back\n"
    "ls_up = lefty-\n"
    "ls_down = lefty+\n"
    "ls_left = leftx-\n"
    "ls_right = leftx+\n"
    "rs_up = righty-\n"
    "rs_down = righty+\n"
    "rs_left = rightx-\n"
    "rs_right = rightx+\n";

namespace {

// The default sources, applied at every load in the map's order.
constexpr const char* k_default_sources[k_map_inputs] = {
    "dpup",         "dpdown",        "dpleft",      "dpright",      "a",         "b",          "x",       "y",
    "leftshoulder", "rightshoulder", "lefttrigger", "righttrigger", "leftstick", "rightstick", "start",   "back",
    "lefty-",       "lefty+",        "leftx-",      "leftx+",       "righty-",   "righty+",    "rightx-", "rightx+",
};

// Plain ASCII tests, independent of the C locale; parse_source uses it to decide whether a
// trailing sign belongs to a name.
bool ascii_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Named sources that are not SDL's own names.
struct NamedSource {
    const char* name;
    uint32_t kind;  // 0: an axis that takes the item's direction
    // The button number or the axis number, depending on kind.
    uint32_t index;
};
// Searched before SDL's own names, so these meanings win. Names must be lowercase, since items
// arrive lowercased.
constexpr NamedSource k_named_sources[] = {
    {"a", k_source_button, 0},
    {"b", k_source_button, 1},
    {"x", k_source_button, 2},
    {"y", k_source_button, 3},
    {"back", k_source_button, 4},
    {"view", k_source_button, 4},
    {"select", k_source_button, 4},
    {"guide", k_source_button, 5},
    {"start", k_source_button, 6},
    {"menu", k_source_button, 6},
    {"leftstick", k_source_button, 7},
    {"rightstick", k_source_button, 8},
    {"leftshoulder", k_source_button, 9},
    {"lb", k_source_button, 9},
    {"l1", k_source_button, 9},
    {"rightshoulder", k_source_button, 10},
    {"rb", k_source_button, 10},
    {"r1", k_source_button, 10},
    {"dpup", k_source_button, 11},
    {"dpadup", k_source_button, 11},
    {"dpdown", k_source_button, 12},
    {"dpaddown", k_source_button, 12},
    {"dpleft", k_source_button, 13},
    {"dpadleft", k_source_button, 13},
    {"dpright", k_source_button, 14},
    {"dpadright", k_source_button, 14},
    {"lefttrigger", 0, k_axis_left_trigger},
    {"lt", 0, k_axis_left_trigger},
    {"l2", 0, k_axis_left_trigger},
    {"righttrigger", 0, k_axis_right_trigger},
    {"rt", 0, k_axis_right_trigger},
    {"r2", 0, k_axis_right_trigger},
    {"lsright", k_source_axis_positive, k_axis_left_x},
    {"lsleft", k_source_axis_negative, k_axis_left_x},
    {"lsdown", k_source_axis_positive, k_axis_left_y},
    {"lsup", k_source_axis_negative, k_axis_left_y},
    {"rsright", k_source_axis_positive, k_axis_right_x},
    {"rsleft", k_source_axis_negative, k_axis_right_x},
    {"rsdown", k_source_axis_positive, k_axis_right_y},
    {"rsup", k_source_axis_negative, k_axis_right_y},
};
// Stick axes take a source only with a direction.
constexpr const char* k_stick_axes[] = {"leftx", "lefty", "rightx", "righty"};

// One item of a source list, trimmed and lowercased; false when it names nothing.
bool parse_source(std::string item, ControllerSource& out)
{
    // An empty item comes from an empty value or a doubled comma.
    if (item.empty() || item == "none" || item == "disabled")
        return false;
    char direction = 0;
    // Splits "lefty-" into "lefty" and '-'. The sign must follow a word character, so a lone "+"
    // stays as it is and names nothing.
    if (item.size() > 1 && (item.back() == '+' || item.back() == '-') && ascii_word_char(item[item.size() - 2])) {
        direction = item.back();
        item.pop_back();
    }
    // Without a sign the positive half is meant, so "lefttrigger" and "lefttrigger+" are the same
    // source.
    const uint32_t axis_kind = direction == '-' ? k_source_axis_negative : k_source_axis_positive;
    for (const NamedSource& n : k_named_sources) {
        if (item == n.name) {
            // An entry with a kind of its own ignores the sign: "a+" is button a, and "lsup+" is
            // still the negative half of the left stick's Y axis.
            out = {n.kind ? n.kind : axis_kind, n.index};
            return true;
        }
    }
    // The position in k_stick_axes is stored as the axis number, so that list must keep SDL's axis
    // order.
    for (uint32_t a = 0; a < 4; a++) {
        if (item == k_stick_axes[a]) {
            // Rejected here, since SDL's lookup further down knows the bare name and would make it
            // the positive half.
            if (!direction)
                return false;
            out = {axis_kind, a};
            return true;
        }
    }
    // Whatever the tables lack is left to SDL, which also knows names such as "misc1".
    const SDL_GameControllerButton b = SDL_GameControllerGetButtonFromString(item.c_str());
    if (b != SDL_CONTROLLER_BUTTON_INVALID) {
        out = {k_source_button, uint32_t(b)};
        return true;
    }
    const SDL_GameControllerAxis a = SDL_GameControllerGetAxisFromString(item.c_str());
    if (a != SDL_CONTROLLER_AXIS_INVALID) {
        out = {axis_kind, uint32_t(a)};
        return true;
    }
    return false;
}

void reset_maps()
{
    for (PsxButtonMap& e : controller_map)
        e.sources.clear();
    // Pairs the two tables by position: k_default_sources[i] belongs to controller_map[i], so a
    // row moved in one must move in the other.
    for (int i = 0; i < k_map_inputs; i++)
        apply_sources_to_map(controller_map, controller_map[i].name, k_default_sources[i]);
    // Device maps are copies of controller_map, so those of the last load are dropped and made
    // again from the fresh defaults.
    controller_maps_by_guid.clear();
}

// The entry of a map whose name is key (already lowercased), else null.
PsxButtonMap* map_entry(ControllerMap& map, std::string_view key)
{
    for (PsxButtonMap& e : map)
        if (key == e.name)
            return &e;
    return nullptr;
}

}  // namespace

// ---- maps -------------------------------------------------------------------------------

std::string trim_copy(std::string_view text) { return std::string(input_trim(text)); }

// Items that name nothing are dropped without ending the list: "a, foo, lb" gives buttons 0 and 9.
// An empty text gives an empty list, and a source listed twice is kept twice.
std::vector<ControllerSource> parse_source_list(std::string_view text)
{
    std::vector<ControllerSource> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        ControllerSource s{};
        if (parse_source(input_lower(input_trim(item)), s))
            out.push_back(s);
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return out;
}

// Replaces the entry's sources rather than adding to them. The name must be spelled exactly as in
// the table; an unknown one changes nothing.
void apply_sources_to_map(ControllerMap& map, std::string_view name, std::string_view text)
{
    for (PsxButtonMap& e : map) {
        if (name == e.name) {
            e.sources = parse_source_list(text);
            return;
        }
    }
}

// Returns a reference into the shared maps, not a copy. One to a device's map is invalid once the
// next load clears controller_maps_by_guid, so it should not be kept across loads.
const ControllerMap& controller_map_for(const PlayerInput& player)
{
    // A player without a GUID uses the shared map without a lookup.
    if (!player.guid[0])
        return controller_map;
    const auto it = controller_maps_by_guid.find(std::string_view(player.guid));
    return it == controller_maps_by_guid.end() ? controller_map : it->second;
}

// ---- loading ----------------------------------------------------------------------------

void input_config_parse(std::string_view text)
{
    std::string section;
    // The map of the current [mapping.<guid>] section, null in the others; each header sets it
    // anew.
    ControllerMap* device = nullptr;
    bool enabled = true;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        // A comment may start anywhere in a line, so "cross = a ; jump" reads as "cross = a" and
        // no value can contain either character.
        const size_t comment = line.find_first_of("#;");
        if (comment != std::string_view::npos)
            line = line.substr(0, comment);
        line = input_trim(line);
        if (line.empty())
            continue;
        if (line.front() == '[' && line.back() == ']') {
            // The GUID is lowercased with the rest of the header: "[Mapping.ABC]" is stored under
            // "abc". That fits lookups by SDL's GUID strings, which are lowercase.
            section = input_lower(input_trim(line.substr(1, line.size() - 2)));
            device = nullptr;
            // A bare "mapping." is 8 characters long and names no device, so the lines under it
            // are skipped.
            if (section.size() > 8 && section.compare(0, 8, "mapping.") == 0) {
                const std::string guid = section.substr(8);
                auto it = controller_maps_by_guid.find(guid);
                // A new device map starts as a copy of controller_map as it stands at this point,
                // so [mapping] lines further down do not reach it. A second section for the same
                // GUID goes on with the first one's map.
                if (it == controller_maps_by_guid.end())
                    it = controller_maps_by_guid.emplace(guid, controller_map).first;
                device = &it->second;
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string key = input_lower(input_trim(line.substr(0, eq)));
        const std::string_view value = input_trim(line.substr(eq + 1));
        if (section == "controller") {
            if (key == "deadzone") {
                // A value that is no number reads as 0, and 40000 is cut to 32767, the top of
                // SDL's axis range.
                const int32_t v = input_leading_number(value);
                controller_deadzone = v < 0 ? 0 : v > 32767 ? 32767 : v;
            } else if (key == "enabled") {
                const std::string v = input_lower(value);
                // Any other word leaves the setting as it was.
                if (v == "1" || v == "on" || v == "yes" || v == "true")
                    enabled = true;
                else if (v == "0" || v == "no" || v == "off" || v == "false")
                    enabled = false;
            }
            continue;
        }
        // Under a header that is neither the shared mapping nor a device's, device is null and the
        // line is skipped.
        ControllerMap* map = section == "mapping" ? &controller_map : device;
        if (!map)
            continue;
        // The value replaces the whole list, so "cross = b" drops the default a, and "cross =
        // none" leaves cross without a source.
        if (PsxButtonMap* e = map_entry(*map, key))
            e->sources = parse_source_list(value);
    }
    // Done after the last line, because the setting may stand before or after the mappings.
    // Clearing the device maps as well keeps a pad with its own section from staying active.
    if (!enabled) {
        for (PsxButtonMap& e : controller_map)
            e.sources.clear();
        for (auto& [guid, map] : controller_maps_by_guid)
            for (PsxButtonMap& e : map)
                e.sources.clear();
    }
}

void load_input_config_file(const fs::path& ini)
{
    // Must come before the file is looked at: the parser only overrides entries, and a file that
    // cannot be read then leaves complete defaults.
    reset_maps();
    std::error_code ec;
    const fs::file_status st = fs::status(ini, ec);
    // The default text is written for the player to edit; the maps already hold the same settings,
    // so it is not read back.
    if (ec || st.type() == fs::file_type::not_found) {
        if (!input_file_replace(ini.string(), k_input_ini_default_text))
            std::fprintf(stderr, "kestravin: cannot write %s; the default input mapping applies\n", ini.c_str());
    } else {
        std::string text;
        // Parsed only after a successful read; otherwise the defaults set above stay in force.
        if (input_file_read(ini.string(), text))
            input_config_parse(text);
    }
    // Beside the mapping file: the executable's name has no '.', so the
    // executable's own path would read as a folder.
    psx_keybinds_init(ini.c_str());
}

// input.ini is looked for in the folder derived from argv0, not in the working directory as such.
void load_input_config(const char* argv0) { load_input_config_file(exe_dir_from_argv(argv0) / k_input_ini_file); }
