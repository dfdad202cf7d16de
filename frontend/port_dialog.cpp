// The settings menus' message box through SDL (see port_menus.h).
#include <vector>

#include "frontend/display.h"
#include "frontend/port_menus.h"
#include "frontend/startup.h"

// Shows a blocking SDL message box and returns the index of the button pressed, since button i is
// given id i. Headless runs, an empty button list and a failed SDL call give -1, the value id also
// starts from, so callers can treat it as no choice.
extern "C" int tolvane_dialog(const char* title, const char* message, const char* const* buttons, int count)
{
    if (g_headless || count <= 0)
        return -1;
    std::vector<SDL_MessageBoxButtonData> data(static_cast<size_t>(count));
    for (int i = 0; i < count; i++)
        data[size_t(i)] = SDL_MessageBoxButtonData{0, i, buttons[i]};
    const SDL_MessageBoxData box{SDL_MESSAGEBOX_INFORMATION | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT,
                                 sdl_window,
                                 title,
                                 message,
                                 count,
                                 data.data(),
                                 nullptr};
    int id = -1;
    if (SDL_ShowMessageBox(&box, &id) != 0)
        return -1;
    return id;
}
