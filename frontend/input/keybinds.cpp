// Keyboard bindings and keybinds.ini (see keybinds.h). Malformed lines,
// unknown names and unknown sections are skipped without a word; lines
// longer than 255 characters are read in pieces of 255.
#include "frontend/input/keybinds.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <SDL.h>

#include "frontend/input/input_files.h"

namespace {

// ---- the input table ---------------------------------------------------------------------
struct KeybindInput {
    const char* name;
    const char* label;
    uint16_t mask;  // console button bits; 0 for the stick directions
};
constexpr KeybindInput s_buttons[PSX_KEYBINDS_INPUTS] = {
    {"up", "Up", 0x0010},
    {"down", "Down", 0x0040},
    {"left", "Left", 0x0080},
    {"right", "Right", 0x0020},
    {"cross", "Cross (X)", 0x4000},
    {"circle", "Circle (O)", 0x2000},
    {"square", "Square", 0x8000},
    {"triangle", "Triangle", 0x1000},
    {"l1", "L1", 0x0400},
    {"r1", "R1", 0x0800},
    {"l2", "L2", 0x0100},
    {"r2", "R2", 0x0200},
    {"l3", "L3 (stick)", 0x0002},
    {"r3", "R3 (stick)", 0x0004},
    {"start", "Start", 0x0008},
    {"select", "Select", 0x0001},
    {"ls_up", "L-Stick Up", 0},
    {"ls_down", "L-Stick Down", 0},
    {"ls_left", "L-Stick Left", 0},
    {"ls_right", "L-Stick Right", 0},
    {"rs_up", "R-Stick Up", 0},
    {"rs_down", "R-Stick Down", 0},
    {"rs_left", "R-Stick Left", 0},
    {"rs_right", "R-Stick Right", 0},
};
// The arrow keys drive both the d-pad and the left stick.
constexpr PsxKeybindRow s_default_binds = {82, 81, 80, 79, 27, 22, 29, 4,  20, 26, 8, 21,
                                           23, 28, 40, 229, 82, 81, 80, 79, 0,  0,  0, 0};
// Indexes of the stick directions.
enum { k_ls_up = 16, k_ls_down, k_ls_left, k_ls_right, k_rs_up, k_rs_down, k_rs_left, k_rs_right };

// ---- the bindings --------------------------------------------------------------------------
PsxKeybindRow s_binds[PSX_KEYBINDS_PLAYERS];
PsxKeybindRow s_alt_binds[PSX_KEYBINDS_PLAYERS] = {};
// A suppressed control asserts nothing for its player until seen released.
uint8_t s_suppressed[PSX_KEYBINDS_PLAYERS][PSX_KEYBINDS_CONTROLS] = {};
// The file's path; not cut to a fixed length, so a long folder never turns
// into another file's name.
std::string s_ini_path;

// Every player starts with the default row.
const struct DefaultBinds {
    DefaultBinds()
    {
        for (PsxKeybindRow& row : s_binds)
            std::memcpy(row, s_default_binds, sizeof row);
    }
} s_default_binds_init;

bool valid_player(int player) { return player >= 1 && player <= PSX_KEYBINDS_PLAYERS; }
bool valid_index(int index) { return index >= 0 && index < PSX_KEYBINDS_INPUTS; }

// ---- control names -------------------------------------------------------------------------
struct Alias {
    const char* name;
    int32_t code;
};
constexpr Alias k_aliases[] = {
    {"enter", 40},      {"return", 40},         {"tab", 43},         {"space", 44},       {"lshift", 225},
    {"rshift", 229},    {"lctrl", 224},         {"rctrl", 228},      {"lalt", 226},       {"ralt", 230},
    {"backslash", 49},  {"esc", 41},            {"escape", 41},      {"backspace", 42},   {"none", 0},
    {"", 0},            {"lmb", 513},           {"mouse left", 513}, {"mmb", 514},        {"mouse middle", 514},
    {"rmb", 515},       {"mouse right", 515},   {"mouse x1", 516},   {"mouse x2", 517},
};

// The control a name stands for; -1 when it names none.
int32_t control_code(std::string_view text)
{
    const std::string t(input_trim(text));
    if (!t.empty()) {
        const SDL_Scancode sc = SDL_GetScancodeFromName(t.c_str());
        if (sc != SDL_SCANCODE_UNKNOWN)
            return int32_t(sc);
    }
    const std::string l = input_lower(t);
    for (const Alias& a : k_aliases)
        if (l == a.name)
            return a.code;
    if (l.size() == 6 && l.compare(0, 5, "mouse") == 0 && l[5] >= '1' && l[5] <= '5')
        return PSX_KEYBINDS_MOUSE1 + (l[5] - '1');
    return -1;
}

// A setting's value: one control, or two separated by a comma. A comma is
// also a key's name ("," and "Keypad ,"), so the value is first read whole,
// then split at the first comma that leaves a control on both sides.
void parse_binding(std::string_view value, int32_t& main, int32_t& second)
{
    second = 0;
    const int32_t whole = control_code(value);
    if (whole >= 0) {
        main = whole;
        return;
    }
    const size_t first = value.find(',');
    for (size_t p = first; p != std::string_view::npos; p = value.find(',', p + 1)) {
        const int32_t a = control_code(value.substr(0, p)), b = control_code(value.substr(p + 1));
        if (a >= 0 && b >= 0) {
            main = a;
            second = b;
            return;
        }
    }
    if (first == std::string_view::npos) {
        main = 0;
        return;
    }
    main = std::max(0, control_code(value.substr(0, first)));
    second = std::max(0, control_code(value.substr(first + 1)));
}

const char* control_name(int32_t code)
{
    static const char* const k_mouse[] = {"Mouse1", "Mouse2", "Mouse3", "Mouse4", "Mouse5"};
    if (code >= PSX_KEYBINDS_MOUSE1 && code < PSX_KEYBINDS_MOUSE1 + 5)
        return k_mouse[code - PSX_KEYBINDS_MOUSE1];
    if (code <= 0 || code >= PSX_KEYBINDS_KEYS)
        return "None";
    const char* n = SDL_GetScancodeName(SDL_Scancode(code));
    return n && *n ? n : "None";
}

// ---- the file ------------------------------------------------------------------------------

// One piece of at most 255 characters: a setting, a section or a comment.
// player is the section's player index, or -1 while settings are inert.
void parse_piece(std::string_view piece, int& player)
{
    const std::string_view line = input_trim(piece);
    if (line.empty() || line.front() == '#' || line.front() == ';')
        return;
    if (line.front() == '[') {
        const size_t close = line.find(']');
        const std::string_view name = line.substr(1, close == std::string_view::npos ? line.npos : close - 1);
        player = -1;
        if (name.size() >= 6 && name.compare(0, 6, "player") == 0) {
            const int n = input_leading_number(name.substr(6));
            if (n >= 1 && n <= PSX_KEYBINDS_PLAYERS)
                player = n - 1;
        }
        return;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || player < 0)
        return;
    const std::string key = input_lower(input_trim(line.substr(0, eq)));
    for (int i = 0; i < PSX_KEYBINDS_INPUTS; i++) {
        if (key == s_buttons[i].name) {
            parse_binding(input_trim(line.substr(eq + 1)), s_binds[player][i], s_alt_binds[player][i]);
            return;
        }
    }
}

std::string file_text()
{
    std::string out = k_keybinds_header;
    char line[160];
    for (int p = 0; p < PSX_KEYBINDS_PLAYERS; p++) {
        std::snprintf(line, sizeof line, "[player%d]\n", p + 1);
        out += line;
        for (int i = 0; i < PSX_KEYBINDS_INPUTS; i++) {
            if (s_alt_binds[p][i])
                std::snprintf(line, sizeof line, "%-9s = %s, %s\n", s_buttons[i].name, control_name(s_binds[p][i]),
                              control_name(s_alt_binds[p][i]));
            else
                std::snprintf(line, sizeof line, "%-9s = %s\n", s_buttons[i].name, control_name(s_binds[p][i]));
            out += line;
        }
        out += "\n";
    }
    return out;
}

bool write_ini() { return input_file_replace(s_ini_path, file_text()); }

void derive_path(const char* path)
{
    if (!path || !*path) {
        s_ini_path = "keybinds.ini";
        return;
    }
    const std::string p(path);
    if (p.back() == '/' || p.back() == '\\') {
        s_ini_path = p + "keybinds.ini";
        return;
    }
    const size_t sep = p.find_last_of("/\\");
    const std::string_view tail = sep == std::string::npos ? std::string_view(p) : std::string_view(p).substr(sep + 1);
    if (tail.find('.') != std::string_view::npos)
        s_ini_path = (sep == std::string::npos ? std::string() : p.substr(0, sep + 1)) + "keybinds.ini";
    else
        s_ini_path = p + "/keybinds.ini";
}

// ---- held inputs ---------------------------------------------------------------------------

bool control_down(int32_t code, const uint8_t* keys, uint32_t mouse)
{
    if (code >= PSX_KEYBINDS_MOUSE1 && code < PSX_KEYBINDS_MOUSE1 + 5)
        return (mouse >> (code - PSX_KEYBINDS_MOUSE1)) & 1u;
    return code >= 1 && code < PSX_KEYBINDS_KEYS && keys[code] != 0;
}

// A suppressed control does not count; once seen released it counts again.
bool control_counts(int row, int32_t code, const uint8_t* keys, uint32_t mouse)
{
    const bool down = control_down(code, keys, mouse);
    if (code >= 1 && code < PSX_KEYBINDS_CONTROLS && s_suppressed[row][code]) {
        if (!down)
            s_suppressed[row][code] = 0;
        return false;
    }
    return down;
}

bool held(const uint8_t* keys, uint32_t mouse, int row, int index)
{
    const bool m = control_counts(row, s_binds[row][index], keys, mouse);
    const bool s = control_counts(row, s_alt_binds[row][index], keys, mouse);
    return m || s;
}

uint32_t mouse_buttons() { return SDL_GetMouseState(nullptr, nullptr); }

bool valid_control(int code) { return code >= 1 && code < PSX_KEYBINDS_CONTROLS; }

}  // namespace

const char* const k_keybinds_header =
    "# Kestravin Keyboard Keybinds (keyboard -> DualShock).\n"
    "# Edit values and restart, or rebind live in the launcher's Controls page.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.\n"
    "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),\n"
    "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.\n"
    "# Each input accepts an optional SECOND binding after a comma - both\n"
    "# assert the input:  cross = X, Mouse1\n"
    "#\n"
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,\n"
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right\n"
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).\n"
    "#\n"
    "# Every player slot defaults to the same keyboard map. Rebind per slot\n"
    "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").\n"
    "\n";

void psx_keybinds_parse(std::string_view text)
{
    int player = -1;
    size_t start = 0;
    while (start < text.size()) {
        // As a 256-byte line buffer reads it: up to a newline or 255 bytes.
        const std::string_view rest = text.substr(start, 255);
        const size_t nl = rest.find('\n');
        const std::string_view piece = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
        start += piece.size();
        parse_piece(piece, player);
    }
    // A player left with nothing bound gets the defaults back.
    for (PsxKeybindRow& row : s_binds)
        if (std::all_of(std::begin(row), std::end(row), [](int32_t c) { return c == 0; }))
            std::memcpy(row, s_default_binds, sizeof row);
}

const char* psx_keybinds_path(void) { return s_ini_path.c_str(); }

extern "C" {

void psx_keybinds_init(const char* path)
{
    derive_path(path);
    std::string text;
    if (!input_file_read(s_ini_path, text)) {
        // Said only when it was written.
        if (write_ini())
            std::printf("[Keybinds] Wrote %s\n", s_ini_path.c_str());
        return;
    }
    psx_keybinds_parse(text);
    std::printf("[Keybinds] Loaded %s\n", s_ini_path.c_str());
}

void psx_keybinds_save(void)
{
    if (s_ini_path.empty())
        s_ini_path = "keybinds.ini";
    write_ini();
}

uint16_t psx_keybinds_pad_word(const uint8_t* keys, int player)
{
    if (!keys || !valid_player(player))
        return 0xFFFF;
    const uint32_t mouse = mouse_buttons();
    uint16_t word = 0xFFFF;
    for (int i = 0; i < 16; i++)
        if (held(keys, mouse, player - 1, i))
            word &= uint16_t(~s_buttons[i].mask);
    return word;
}

void psx_keybinds_sticks(const uint8_t* keys, int player, uint8_t sticks[4])
{
    if (!keys || !valid_player(player) || !sticks)
        return;
    const uint32_t mouse = mouse_buttons();
    const int row = player - 1;
    // Right and down are tested last, so they win over left and up.
    constexpr struct {
        int index, axis;
        uint8_t value;
    } k_directions[] = {{k_ls_left, 0, 0}, {k_ls_right, 0, 255}, {k_ls_up, 1, 0}, {k_ls_down, 1, 255},
                        {k_rs_left, 2, 0}, {k_rs_right, 2, 255}, {k_rs_up, 3, 0}, {k_rs_down, 3, 255}};
    for (const auto& d : k_directions)
        if (held(keys, mouse, row, d.index))
            sticks[d.axis] = d.value;
}

int psx_keybinds_dpad_active(const uint8_t* keys, int player)
{
    if (!keys || !valid_player(player))
        return 0;
    const uint32_t mouse = mouse_buttons();
    bool any = false;
    for (int i = 0; i < 4; i++)
        any = held(keys, mouse, player - 1, i) || any;
    return any ? 1 : 0;
}

void psx_keybinds_host_keys(const uint8_t* keys, uint8_t out[PSX_KEYBINDS_KEYS])
{
    if (!keys) {
        std::memset(out, 0, PSX_KEYBINDS_KEYS);
        return;
    }
    std::memcpy(out, keys, PSX_KEYBINDS_KEYS);
    for (int c = 1; c < PSX_KEYBINDS_KEYS; c++)
        if (s_suppressed[0][c])
            out[c] = 0;
}

void psx_keybinds_suppress_control(int player, int code)
{
    if (valid_player(player) && valid_control(code))
        s_suppressed[player - 1][code] = 1;
}

void psx_keybinds_release_control(int player, int code)
{
    if (valid_player(player) && valid_control(code))
        s_suppressed[player - 1][code] = 0;
}

int psx_keybinds_control_suppressed(int player, int code)
{
    return valid_player(player) && valid_control(code) ? s_suppressed[player - 1][code] : 0;
}

PsxKeybindRow* psx_keybinds_get(void) { return s_binds; }

int32_t psx_keybinds_get_button(int player, int index)
{
    return valid_player(player) && valid_index(index) ? s_binds[player - 1][index] : 0;
}

int32_t psx_keybinds_get_button_alt(int player, int index)
{
    if (!valid_index(index))
        return 0;
    return s_alt_binds[valid_player(player) ? player - 1 : 0][index];
}

void psx_keybinds_set_button(int player, int index, int32_t code)
{
    if (!valid_player(player) || !valid_index(index))
        return;
    const int row = player - 1;
    if (code != 0) {
        for (int i = 0; i < PSX_KEYBINDS_INPUTS; i++) {
            if (i != index && s_binds[row][i] == code)
                s_binds[row][i] = 0;
            if (s_alt_binds[row][i] == code)
                s_alt_binds[row][i] = 0;
        }
    }
    s_binds[row][index] = code;
}

void psx_keybinds_set_button_alt(int player, int index, int32_t code)
{
    if (!valid_index(index))
        return;
    if (!valid_player(player)) {
        s_alt_binds[0][index] = code;
        return;
    }
    const int row = player - 1;
    if (code != 0) {
        for (int i = 0; i < PSX_KEYBINDS_INPUTS; i++) {
            if (s_binds[row][i] == code)
                s_binds[row][i] = 0;
            if (i != index && s_alt_binds[row][i] == code)
                s_alt_binds[row][i] = 0;
        }
    }
    s_alt_binds[row][index] = code;
}

void psx_keybinds_reset_player(int player)
{
    if (!valid_player(player))
        return;
    std::memcpy(s_binds[player - 1], s_default_binds, sizeof s_default_binds);
    std::memset(s_alt_binds[player - 1], 0, sizeof s_alt_binds[0]);
}

int psx_keybinds_button_count(void) { return PSX_KEYBINDS_INPUTS; }

const char* psx_keybinds_button_name(int index) { return valid_index(index) ? s_buttons[index].name : "?"; }

const char* psx_keybinds_button_label(int index) { return valid_index(index) ? s_buttons[index].label : "?"; }

}  // extern "C"
