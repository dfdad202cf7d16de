// The host key map (see host_keymap.h).
#include "frontend/input/host_keymap.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <SDL.h>

namespace {

// Reads the [KeyMap] text into a table of bindings per action and answers key queries from it.
// host_keymap_load is the sole writer: it clears the table, lets the file fill it line by line,
// then gives defaults to the actions still open. The match, poll and label functions only read the
// table, so until a load has run no key matches. Key presses are compared by key code or scancode,
// held keys by scancode alone, and modifiers with left and right folded together.
constexpr int k_max_bindings = 4;
constexpr size_t k_line_max = 511;
constexpr size_t k_value_max = 255;

struct Binding {
    // Compared with the key code of a press, and the source of the label's text.
    int32_t key;
    // The index into SDL's keyboard state in host_keymap_down; values below 1 match nothing.
    int32_t scancode;
    int32_t mods;
};

struct Action {
    Binding bindings[k_max_bindings];
    // The entries below count are in use; the first of them is the one the label shows.
    int32_t count;
    int32_t unbound;  // listed without a binding: no default
};

Action s_actions[HOST_KEY_ACTIONS];

constexpr const char* k_names[HOST_KEY_ACTIONS] = {"Fullscreen",  "Turbo",         "VolumeUp",  "VolumeDown",
                                                   "DisplayPerf", "Rewind",        "SaveStateMenu", "Scanlines",
                                                   "TurboToggle", "CaptureMark"};

constexpr int32_t k_shift = KMOD_LSHIFT | KMOD_RSHIFT;
constexpr int32_t k_ctrl = KMOD_LCTRL | KMOD_RCTRL;
constexpr int32_t k_alt = KMOD_LALT | KMOD_RALT;

struct Default {
    int action;
    Binding binding;
};
constexpr Default k_defaults[] = {
    {HOST_KEY_FULLSCREEN, {SDLK_RETURN, SDL_SCANCODE_RETURN, k_alt}},
    {HOST_KEY_FULLSCREEN, {SDLK_f, SDL_SCANCODE_F, k_ctrl}},
    {HOST_KEY_TURBO, {SDLK_TAB, SDL_SCANCODE_TAB, 0}},
    {HOST_KEY_VOLUME_UP, {SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, 0}},
    {HOST_KEY_VOLUME_DOWN, {SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS, 0}},
    {HOST_KEY_DISPLAY_PERF, {SDLK_f, SDL_SCANCODE_F, 0}},
    {HOST_KEY_SAVE_STATE_MENU, {SDLK_F7, SDL_SCANCODE_F7, 0}},
    {HOST_KEY_SCANLINES, {SDLK_F6, SDL_SCANCODE_F6, 0}},
    {HOST_KEY_TURBO_TOGGLE, {SDLK_F9, SDL_SCANCODE_F9, 0}},
    {HOST_KEY_CAPTURE_MARK, {SDLK_m, SDL_SCANCODE_M, k_ctrl}},
};

// Shift, Ctrl and Alt as one bit each, whichever side's key is down.
int32_t normalised(int32_t mods)
{
    // Right Shift with left Ctrl gives 1 | 2 = 3, the same as left Shift with right Ctrl. Num Lock
    // and Caps Lock drop out, so they cannot spoil a match.
    return ((mods & k_shift) ? 1 : 0) | ((mods & k_ctrl) ? 2 : 0) | ((mods & k_alt) ? 4 : 0);
}

bool valid(int action) { return action >= 0 && action < HOST_KEY_ACTIONS; }

bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool starts_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s, const char* blanks = " \t\r\n")
{
    // Once one non-blank is found, the search from the end must succeed too, so the length below
    // cannot wrap.
    const size_t a = s.find_first_not_of(blanks);
    if (a == std::string_view::npos)
        return {};
    return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

void add_binding(Action& action, std::string_view entry)
{
    entry = trim(entry);
    // Adds nothing; if no other entry of the line binds a key, read_line marks the action unbound.
    if (entry.empty() || equal_nocase(entry, "None") || equal_nocase(entry, "(unbound)"))
        return;
    int32_t mods = 0;
    // Takes the prefixes in whatever order they stand: "Ctrl+Shift+F" leaves "F" with the left
    // Ctrl and left Shift bits. The left bits suffice because normalised() folds both sides.
    for (;;) {
        if (starts_nocase(entry, "Shift+")) {
            mods |= KMOD_LSHIFT;
            entry.remove_prefix(6);
        } else if (starts_nocase(entry, "Ctrl+")) {
            mods |= KMOD_LCTRL;
            entry.remove_prefix(5);
        } else if (starts_nocase(entry, "Alt+")) {
            mods |= KMOD_LALT;
            entry.remove_prefix(4);
        } else {
            break;
        }
    }
    const std::string name(entry);
    // An entry of prefixes alone, such as "Ctrl+", ends here with an empty name and is reported as
    // unknown.
    const SDL_Keycode key = name.empty() ? SDLK_UNKNOWN : SDL_GetKeyFromName(name.c_str());
    if (key == SDLK_UNKNOWN) {
        std::fprintf(stderr, "host_keymap: unknown key '%s'\n", name.c_str());
        return;
    }
    // The name is tried as a physical key first; a key name that is no scancode name is placed
    // through the current keyboard layout.
    SDL_Scancode scancode = SDL_GetScancodeFromName(name.c_str());
    if (scancode == SDL_SCANCODE_UNKNOWN)
        scancode = SDL_GetScancodeFromKey(key);
    // There is no bounds check here: the caller must make sure that count is below k_max_bindings.
    action.bindings[action.count++] = Binding{key, scancode, mods};
}

void read_line(std::string_view line, bool& in_keymap)
{
    line = trim(line, " \t");
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return;
    if (line[0] == '[') {
        std::string_view name = line.substr(1);
        // Without a closing bracket the whole rest of the line is the name.
        name = name.substr(0, name.find(']'));
        in_keymap = equal_nocase(name, "KeyMap");
        return;
    }
    const size_t eq = line.find('=');
    if (!in_keymap || eq == std::string_view::npos)
        return;
    const std::string_view name = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // The cut comes after trimming, so leading blanks do not use up the 255 characters.
    value = value.substr(0, k_value_max);
    for (int a = 0; a < HOST_KEY_ACTIONS; a++) {
        if (!equal_nocase(name, k_names[a]))
            continue;
        Action& action = s_actions[a];
        // A later line for the same action replaces the earlier one, its unbound mark included.
        action = Action{};
        // Counts stored bindings, not entries: "Tab, None, F5" stores two and leaves room for two
        // more. After the fourth the rest of the value is ignored.
        while (action.count < k_max_bindings) {
            const size_t comma = value.find(',');
            add_binding(action, value.substr(0, comma));
            if (comma == std::string_view::npos)
                break;
            value.remove_prefix(comma + 1);
        }
        // Set for an empty value too, and it keeps apply_defaults from giving the action its
        // default key.
        action.unbound = action.count == 0;
        return;
    }
}

void read_file(std::FILE* f)
{
    bool in_keymap = false;
    std::string line;
    int c;
    // The characters past the 511th of a line are dropped with its end, so
    // that the tail of a long comment is never read as a line of its own.
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            read_line(line, in_keymap);
            line.clear();
        } else if (line.size() < k_line_max) {
            line.push_back(static_cast<char>(c));
        }
    }
    // The last line may end at the end of the file without a newline.
    if (!line.empty())
        read_line(line, in_keymap);
}

void apply_defaults()
{
    for (int a = 0; a < HOST_KEY_ACTIONS; a++) {
        Action& action = s_actions[a];
        if (a == HOST_KEY_REWIND || action.count > 0 || action.unbound)
            continue;
        // Table order is binding order, so Fullscreen gets Alt+Return first, and that is the one
        // its label shows.
        for (const Default& d : k_defaults)
            if (d.action == a && action.count < k_max_bindings)
                action.bindings[action.count++] = d.binding;
    }
}

// One-character key names that read badly in a label.
const char* label_word(char c)
{
    switch (c) {
    case '\'': case '"': return "APOS";
    case '+': return "PLUS";
    case ',': case '<': return "COMMA";
    case '-': case '_': return "MINUS";
    case '.': case '>': return "DOT";
    case '/': case '?': return "SLASH";
    case ':': case ';': return "SEMI";
    case '=': return "EQUAL";
    case '[': case '{': return "LBRK";
    case '\\': case '|': return "BSLH";
    case ']': case '}': return "RBRK";
    case '`': case '~': return "GRAVE";
    default: return nullptr;
    }
}

}  // namespace

extern "C" {

void host_keymap_load(const char* path)
{
    // Cleared first, so that a second load keeps nothing of the first and a missing file leaves
    // the defaults alone.
    for (Action& a : s_actions)
        a = Action{};
    if (path) {
        if (std::FILE* f = std::fopen(path, "rb")) {
            read_file(f);
            std::fclose(f);
        }
    }
    apply_defaults();
}

int host_keymap_match_event(int action, int32_t key, int32_t scancode, int32_t mods)
{
    if (!valid(action))
        return 0;
    const Action& a = s_actions[action];
    for (int i = 0; i < a.count; i++) {
        const Binding& b = a.bindings[i];
        // A scancode below 1 switches the physical comparison off, which is how host_keymap_match
        // compares key codes alone.
        const bool hit = b.key == key || (scancode >= 1 && b.scancode == scancode);
        // The modifiers must be equal, not merely included: with the defaults, Ctrl and F give 2,
        // which matches Fullscreen's Ctrl+F but not DisplayPerf's plain F.
        if (hit && normalised(b.mods) == normalised(mods))
            return 1;
    }
    return 0;
}

int host_keymap_match(int action, int32_t key, int32_t mods) { return host_keymap_match_event(action, key, 0, mods); }

int host_keymap_down(int action, const uint8_t* keys, int32_t mods)
{
    if (!valid(action) || !keys)
        return 0;
    const Action& a = s_actions[action];
    for (int i = 0; i < a.count; i++) {
        const Binding& b = a.bindings[i];
        // The range check comes before the lookup, as keys has 512 entries.
        if (b.scancode >= 1 && b.scancode < 512 && keys[b.scancode] && normalised(b.mods) == normalised(mods))
            return 1;
    }
    return 0;
}

const char* host_keymap_label(int action, char* buffer, size_t size)
{
    static char empty[1] = "";
    if (!buffer || size == 0)
        return empty;
    buffer[0] = '\0';
    if (!valid(action))
        return buffer;
    const Action& a = s_actions[action];
    if (a.count == 0) {
        // Reached before a load has run; afterwards this action either has a binding or is marked
        // unbound.
        if (action == HOST_KEY_SAVE_STATE_MENU && !a.unbound)
            std::snprintf(buffer, size, "F7");
        return buffer;
    }
    const Binding& b = a.bindings[0];
    std::string text;
    // The prefixes come in a fixed order, whatever order the file used: "Shift+Ctrl+Up" is
    // labelled "Ctrl+Shift+UP".
    if (b.mods & k_ctrl)
        text += "Ctrl+";
    if (b.mods & k_alt)
        text += "Alt+";
    if (b.mods & k_shift)
        text += "Shift+";
    const char* name = SDL_GetKeyName(b.key);
    std::string key = name ? name : "";
    if (key.size() == 1 && label_word(key[0]))
        key = label_word(key[0]);
    if (key.empty())
        key = "?";
    for (char& c : key) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c < 0x20 || c > 0x5A)
            c = '?';
    }
    std::snprintf(buffer, size, "%s%s", text.c_str(), key.c_str());
    return buffer;
}

}  // extern "C"
