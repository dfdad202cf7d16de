// The port settings menus (see port_menus.h): the overview, the display
// menu with its picture-quality boxes, the controller menu with device,
// pad-mode, dead-zone and button-mapping boxes, the capture of a binding,
// and the notices. The menus keep nothing between openings: every box reads
// tolvane_port, the environment and the players as they are.
#include "frontend/port_menus.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/display.h"
#include "frontend/input/host_devices.h"
#include "frontend/input/input_map.h"
#include "frontend/input/port_players.h"
#include "frontend/port_settings.h"
#include "frontend/presentation.h"

namespace {

using Buttons = std::vector<std::string>;

constexpr const char* k_save_failed = "Could not save settings. Check that this game folder is writable.";
// The prompt in map_buttons states this limit as 15 seconds, so the two must change together.
constexpr uint32_t k_capture_ms = 15000;
// About 55 % of an axis's full travel of 32767, so a resting or slightly drifting stick does not
// count as held.
constexpr int16_t k_capture_axis = 18000;

// Every menu box goes through here. The pointers borrow from buttons, which outlives the blocking
// call. The result is the index of the pressed button or -1, and callers check its range, so a
// closed box, a failed box and "Cancel" all end the same way.
int ask(const std::string& title, const std::string& message, const Buttons& buttons)
{
    std::vector<const char*> texts;
    for (const std::string& b : buttons)
        texts.push_back(b.c_str());
    return tolvane_dialog(title.c_str(), message.c_str(), texts.data(), int(texts.size()));
}

// Silent on success, for choices that already show their effect. tolvane_saved is the variant that
// can also confirm.
void save_or_notice()
{
    if (!tolvane_port.save())
        tolvane_notice(k_save_failed);
}

std::string settings_path() { return tolvane_port.path.string(); }

void diagnostics_notice()
{
    // Stays 0 x 0 when there is no window. SDL keeps its last error message until it is cleared,
    // so the text at the end may belong to an earlier call.
    int w = 0, h = 0;
    if (sdl_window)
        SDL_GetWindowSize(sdl_window, &w, &h);
    const std::string text = "Native port diagnostics\nWindow: " + std::to_string(w) + " x " + std::to_string(h) +
                             "\nRenderer: " + (g_gl_active ? "OpenGL" : "Software fallback") +
                             "\nInternal scale: " + std::to_string(g_video_scale) + "x\nSettings: " + settings_path() +
                             "\nSDL: " + SDL_GetError();
    tolvane_notice(text.c_str());
}

void overview()
{
    const int id = ask("Game settings",
                       "F1: Interface / settings\nF2: Display\nF8: Controllers and button mapping\nF9: Diagnostics\n"
                       "F5: Cheat status\nChanges are saved separately for this game.",
                       {"Display", "Controllers", "Diagnostics", "Close"});
    // One choice opens one menu, and leaving that menu returns to the game and not to this box.
    // "Close" and -1 match no branch.
    if (id == 0)
        tolvane_display_menu();
    else if (id == 1)
        tolvane_controller_menu();
    else if (id == 2)
        tolvane_notice(("Settings file:\n" + settings_path()).c_str());
}

// ---- the display menu --------------------------------------------------------------------

void resolution_box()
{
    const int id = ask("Resolution preset", "Choose render resolution and presentation ratio. Applies next launch.",
                       {"1080p 16:9", "1440p 16:9", "1440p 21:9", "4K 16:9", "Cancel"});
    // The three tables run parallel to the buttons above: index 2 is 1440p at 3440 x 1440, the one
    // preset that stores 21:9. A new preset needs an entry in each table, a wider range check and
    // a look at the aspect rule.
    static const char* const names[] = {"1080p", "1440p", "1440p", "4k"};
    static const char* const widths[] = {"1920", "2560", "3440", "3840"};
    static const char* const heights[] = {"1080", "1440", "1440", "2160"};
    // Must come before the tables are indexed, since -1 and "Cancel" lie outside them.
    if (id < 0 || id > 3)
        return;
    tolvane_port.values["resolution"] = names[id];
    tolvane_port.values["width"] = widths[id];
    tolvane_port.values["height"] = heights[id];
    tolvane_port.values["aspect"] = id == 2 ? "21:9" : "16:9";
    tolvane_port_environment();
    tolvane_saved(true);
}

void screen_mode_box()
{
    const int id = ask("Screen mode", "Choose screen mode",
                       {"Windowed", "Borderless fullscreen", "Exclusive fullscreen", "Cancel"});
    if (id < 0 || id > 2)
        return;
    // The button index is also the mode number: 0 windowed, 1 borderless, 2 exclusive. The window
    // is switched first, and g_fullscreen and the setting follow only on success, so a mode the
    // display refused is not saved for the next launch.
    if (psx_window_fullscreen_set(sdl_window, id) != 0) {
        tolvane_notice(SDL_GetError());
        return;
    }
    g_fullscreen = id;
    tolvane_port.values["fullscreen"] = std::to_string(id);
    save_or_notice();
}

void image_fit_box()
{
    const int id = ask("Image fit",
                       "Fill Screen covers the full window and can stretch the picture.\nAspect fit preserves the "
                       "selected presentation ratio.\nThese choices apply immediately.",
                       {"Fill Screen", "Original proportions", "Fit 16:9", "Fit 21:9", "Cancel"});
    // Index 0 is only a placeholder that keeps the others aligned with the buttons.
    static const char* const aspects[] = {"", "native", "16:9", "21:9"};
    if (id < 0 || id > 3)
        return;
    // Filling the screen leaves the stored aspect as it was, while each of the other choices turns
    // filling off and replaces the aspect. "Fit 21:9" stores fill 0 and aspect 21:9.
    tolvane_port.values["fill"] = id == 0 ? "1" : "0";
    if (id > 0)
        tolvane_port.values["aspect"] = aspects[id];
    // The presentation reads them at its next frame.
    tolvane_port_environment();
    save_or_notice();
}

void refresh_box()
{
    const int id = ask("Refresh rate",
                       "Custom rates require exclusive fullscreen. Unsupported modes fall back to desktop refresh. "
                       "Applies next launch.",
                       {"Desktop", "60 Hz", "120 Hz", "144 Hz", "165 Hz", "180 Hz", "200 Hz", "240 Hz", "Cancel"});
    static const char* const rates[] = {"0", "60", "120", "144", "165", "180", "200", "240"};
    if (id < 0 || id > 7)
        return;
    tolvane_port.values["refresh"] = rates[id];
    // A chosen rate needs exclusive fullscreen, mode 2 in screen_mode_box, so it is stored along
    // with the rate. "Desktop" leaves the stored screen mode alone. The running window is not
    // touched.
    if (id > 0)
        tolvane_port.values["fullscreen"] = "2";
    tolvane_saved(true);
}

// One setting with a short list of choices. buttons and values must have the same length and
// order, because the button index picks the value to store under key.
struct QualityBox {
    const char* title;
    const char* key;
    Buttons buttons;  // without "Cancel"
    std::vector<const char*> values;
};

void quality_box()
{
    // The order must match the button list below, whose index selects the row. Stored values need
    // not equal the index: xBR is the third texture filter but is saved as 3.
    static const QualityBox boxes[] = {
        {"Antialiasing", "aa", {"Off", "FXAA", "FXAA high quality"}, {"off", "fxaa", "fxaa_hq"}},
        {"Texture filtering", "filter", {"Nearest", "Bilinear", "xBR"}, {"0", "1", "3"}},
        {"VSync", "vsync", {"Off", "On", "Adaptive"}, {"0", "1", "-1"}},
        {"Color style", "style", {"Neutral", "Crisp and vibrant"}, {"neutral", "vibrant"}},
        {"Bloom", "bloom", {"Off", "Subtle", "Medium"}, {"0", "0.1", "0.25"}},
    };
    const int which = ask("Picture quality", "These settings apply next launch.",
                          {"Antialiasing", "Texture filtering", "VSync", "Color style", "Bloom", "Back"});
    if (which < 0 || which > 4)
        return;
    const QualityBox& box = boxes[which];
    // A copy, so that adding "Cancel" does not alter the shared table. "Cancel" takes the index
    // just past the last value, which the range check below turns away.
    Buttons buttons = box.buttons;
    buttons.push_back("Cancel");
    const int id = ask(box.title, "Choose", buttons);
    if (id < 0 || id >= int(box.values.size()))
        return;
    tolvane_port.values[box.key] = box.values[size_t(id)];
    tolvane_saved(true);
}

// ---- the controller menu ----------------------------------------------------------------

std::string player_prefix(int n) { return "player" + std::to_string(n) + "."; }

bool choose_device(int n)
{
    // These three entries are fixed, so a controller's button index is its place in guids plus 3.
    // Adding another fixed entry means changing the kind and guid rules at the end as well.
    Buttons buttons = {"Automatic controller", "Keyboard", "None"};
    std::vector<std::string> guids;
    // Joysticks that SDL has no controller mapping for are skipped, so the number shown counts the
    // listed controllers and is not SDL's device index.
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (!SDL_IsGameController(i))
            continue;
        const char* name = SDL_GameControllerNameForIndex(i);
        buttons.push_back(std::to_string(guids.size() + 1) + ": " + (name && *name ? name : "Controller"));
        // Room for the 32 hexadecimal digits of a GUID and the terminating zero.
        char text[33];
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(i), text, sizeof text);
        guids.push_back(text);
    }
    buttons.push_back("Cancel");
    const int id = ask("Choose controller", "Connect your wired PS4 controller before opening this list.", buttons);
    if (id < 0 || id >= int(buttons.size()) - 1)
        return false;
    const std::string prefix = player_prefix(n);
    // Kind 1 is the keyboard, 0 is none and 2 is a controller. "Automatic controller" and a listed
    // one share kind 2 and differ only in the guid. Button 4, the second controller listed, stores
    // guids[1].
    tolvane_port.values[prefix + "kind"] = id == 1 ? "1" : id == 2 ? "0" : "2";
    tolvane_port.values[prefix + "guid"] = id >= 3 ? guids[size_t(id - 3)] : "";
    return true;
}

bool pad_mode(int n)
{
    const int id = ask("PS1 pad mode", "Older games may require Digital mode.", {"Analog", "Digital", "Cancel"});
    if (id < 0 || id > 1)
        return false;
    // Stored as 1 for analog and 2 for digital, the value player_menu tests for. As in the other
    // player boxes, false tells the caller that nothing changed and nothing needs saving.
    tolvane_port.values[player_prefix(n) + "mode"] = id == 0 ? "1" : "2";
    return true;
}

bool deadzone(int n)
{
    const int id = ask("Deadzone", "Choose stick deadzone", {"5%", "10%", "15%", "20%", "Cancel"});
    if (id < 0 || id > 3)
        return false;
    // Turns steps of 5 % into axis units, multiplying first so that little is lost to integer
    // division: the four choices store 1638, 3276, 4915 and 6553.
    tolvane_port.values[player_prefix(n) + "deadzone"] = std::to_string((id + 1) * 32767 / 20);
    return true;
}

// The name of the first input held on pad: a button in SDL's order, else an
// axis past the capture's threshold with its direction; empty for none.
std::string held_input(SDL_GameController* pad)
{
    // Buttons are tried before axes, so a button pressed while a stick is tilted wins. The double
    // bound keeps the index within both the program's button count and SDL's.
    for (int b = 0; b < int(k_gamepad_button_count) && b < SDL_CONTROLLER_BUTTON_MAX; b++)
        if (SDL_GameControllerGetButton(pad, SDL_GameControllerButton(b)))
            return SDL_GameControllerGetStringForButton(SDL_GameControllerButton(b));
    for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; a++) {
        const int16_t v = SDL_GameControllerGetAxis(pad, SDL_GameControllerAxis(a));
        // The sign becomes part of the name, so the two directions of a stick can be bound
        // separately. A left stick pushed to -20000 on its horizontal axis gives "leftx-".
        if (v > k_capture_axis || v < -k_capture_axis)
            return std::string(SDL_GameControllerGetStringForAxis(SDL_GameControllerAxis(a))) + (v < 0 ? "-" : "+");
    }
    return {};
}

// Waits for one input on player n's pad, armed only once nothing is held;
// empty when it timed out, was cancelled, the window was closed or the pad
// went away.
std::string capture(int n, const std::string& name)
{
    // Held by reference, so the loop sees the player's current pad on each round. The instance id
    // is copied, to tell at the end whether it is still the same device.
    PlayerInput& p = g_players[n];
    const SDL_JoystickID instance = p.instance_id;
    // Copied into a string, because the title is replaced next and has to be put back after the
    // wait.
    const std::string title = sdl_window ? SDL_GetWindowTitle(sdl_window) : "";
    if (sdl_window)
        SDL_SetWindowTitle(sdl_window, ("Bind " + name + " - press button / move stick (Esc cancels)").c_str());
    const uint32_t start = SDL_GetTicks();
    bool armed = false, stop = false;
    std::string binding;
    // The unsigned subtraction stays correct when the millisecond counter wraps, and the signed
    // comparison then sees a small elapsed time.
    while (int32_t(SDL_GetTicks() - start) < int32_t(k_capture_ms)) {
        SDL_Event e;
        // Polling also refreshes the controller state that held_input reads. Other events are
        // taken off the queue and dropped during the wait. The test of stop comes first, since the
        // quit event just pushed back would otherwise be polled again without end.
        while (!stop && SDL_PollEvent(&e)) {
            if (e.type == SDL_QUIT) {
                // Put back: the event loop ends the run once the menus are left.
                SDL_PushEvent(&e);
                stop = true;
            } else if (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_ESCAPE) {
                stop = true;
            }
        }
        // Tested before the pad is read, because held_input needs an open controller.
        if (stop || !p.pad || !SDL_GameControllerGetAttached(p.pad))
            break;
        // Armed only once nothing is held, so the press that answered
        // "Begin" is never the binding.
        const std::string input = held_input(p.pad);
        if (input.empty())
            armed = true;
        else if (armed) {
            binding = input;
            break;
        }
        // Keeps the wait from using a whole processor core while still sampling often enough to
        // catch a short press.
        SDL_Delay(10);
    }
    // Every way out of the loop is a break, so the title is restored whether a binding was found
    // or not.
    if (sdl_window)
        SDL_SetWindowTitle(sdl_window, title.c_str());
    // A binding belongs to the device it was read from, so it is dropped if the player's pad went
    // away or was replaced during the wait.
    if (!p.pad || p.instance_id != instance)
        return {};
    return binding;
}

void map_buttons(int n)
{
    int page = 0;
    for (;;) {
        Buttons buttons;
        for (int i = 0; i < 6; i++)
            buttons.push_back(controller_map[size_t(page * 6 + i)].name);
        buttons.push_back("Next page");
        buttons.push_back("Back");
        const int id = ask("Map buttons", "Choose a PS1 button or stick direction.", buttons);
        if (id == 6) {
            // Wraps from the last page back to the first. The page is kept across bindings, so the
            // list reopens where the player left it.
            page = (page + 1) % 4;
            continue;
        }
        if (id < 0 || id > 5)
            return;
        const std::string name = buttons[size_t(id)];
        PlayerInput& p = g_players[n];
        // Checked after the choice and on each round, as a pad can be unplugged while the list is
        // open. The list is then shown again.
        if (!p.pad) {
            tolvane_notice("Select a connected controller first.");
            continue;
        }
        const int begin = ask("Map controller button",
                              "Bind " + name +
                                  ".\nRelease the controller, then click Begin.\nPress the desired button or move a "
                                  "stick. Escape cancels. Timeout: 15 seconds.",
                              {"Begin", "Cancel"});
        if (begin != 0)
            continue;
        // Copied before the wait, so the binding is stored under the pad that was in use when the
        // capture began.
        const std::string guid = p.guid;
        const std::string binding = capture(n, name);
        if (binding.empty()) {
            tolvane_notice("No binding saved. The capture was cancelled, timed out, or the controller disconnected.");
            continue;
        }
        // The key holds the controller's GUID and not the player number, so a mapping follows the
        // controller to whichever player uses it.
        tolvane_port.values["map." + guid + "." + name] = binding;
        // Applied before saving, so the new binding works in the running game even when the
        // settings file cannot be written.
        tolvane_apply_players();
        save_or_notice();
    }
}

// The player box, shown again after every sub-box; "Back" leaves the whole
// controller menu.
void player_menu(int n)
{
    for (;;) {
        // Read again on every round, because applying the settings can change the player's device,
        // mode and dead zone, and the message should show the result.
        const PlayerInput& p = g_players[n];
        const char* pad_name = p.pad ? SDL_GameControllerName(p.pad) : nullptr;
        const std::string device = p.pad ? (pad_name ? pad_name : "")
                                         : p.kind == k_player_keyboard ? "Keyboard" : "No controller connected";
        const std::string message = "Device: " + device + "\nMode: " + (p.mode == 2 ? "Digital" : "Analog") +
                                    "\nDeadzone: " + std::to_string(p.deadzone * 100 / 32767) + "%";
        const int id = ask("Player " + std::to_string(n + 1), message,
                           {"Choose device", "Map buttons", "Pad mode", "Deadzone", "Back"});
        // map_buttons applies and saves each binding itself, so it leaves this false. The other
        // three only edit the stored values and report whether they did.
        bool changed = false;
        if (id == 0)
            changed = choose_device(n);
        else if (id == 1)
            map_buttons(n);
        else if (id == 2)
            changed = pad_mode(n);
        else if (id == 3)
            changed = deadzone(n);
        else
            return;
        if (changed) {
            tolvane_apply_players();
            save_or_notice();
        }
    }
}

}  // namespace

extern "C" {

// A box with a single button, whose answer does not matter and is ignored. In a headless run
// nothing is shown.
void tolvane_notice(const char* message)
{
    const char* ok[] = {"OK"};
    tolvane_dialog("Fenwarrow", message, ok, 1);
}

bool tolvane_saved(bool show)
{
    // A failed save is reported whatever show says; show controls only the confirmation.
    if (!tolvane_port.save()) {
        tolvane_notice(k_save_failed);
        return false;
    }
    if (show)
        tolvane_notice("Saved. Resolution, refresh rate and filtering apply next time you launch this game.\nYour "
                       "current game will keep running.");
    return true;
}

void tolvane_display_menu(void)
{
    for (;;) {
        // Read afresh for each showing, from the environment and not from the stored settings.
        // Only a first character of 1 counts as on; an unset variable reads as off.
        const char* fill = std::getenv("PS1_TOLVANE_FILL_SCREEN");
        const std::string message = std::string("Fill Screen: ") + (fill && fill[0] == '1' ? "On" : "Off") +
                                    "\nFill Screen stretches the active image to the entire window.\nAspect fit can "
                                    "leave bars. Resolution does not change the game camera.";
        const int id = ask("Display settings", message,
                           {"Resolution preset", "Screen mode", "Image fit", "Refresh rate", "Picture quality", "Back"});
        switch (id) {
        case 0: resolution_box(); break;
        case 1: screen_mode_box(); break;
        case 2: image_fit_box(); break;
        case 3: refresh_box(); break;
        case 4: quality_box(); break;
        // Takes both "Back" and -1. In a headless run every box answers -1, so this is also what
        // ends the loop there.
        default: return;
        }
    }
}

void tolvane_controller_menu(void)
{
    const int id = ask("Controllers", "Select player", {"Player 1", "Player 2", "Back"});
    // The button index doubles as the player index, so "Player 1" opens player 0.
    if (id == 0 || id == 1)
        player_menu(id);
}

void tolvane_settings_menu(SDL_Keycode key)
{
    // Keys without a menu are ignored, so a caller may pass any key. The boxes block, so this
    // returns only when the player has left the menu.
    switch (key) {
    case SDLK_F1: overview(); break;
    case SDLK_F2: tolvane_display_menu(); break;
    case SDLK_F5: tolvane_notice("Cheats are not implemented in this build.\nThis menu does not apply cheat codes."); break;
    case SDLK_F8: tolvane_controller_menu(); break;
    case SDLK_F9: diagnostics_notice(); break;
    default: break;
    }
}

}  // extern "C"
