// A window's pixels as the X server holds them, read back as a screenshot
// tool reads them: for window tests on the virtual display.
#pragma once

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <vector>

namespace kv_test {

// The window's pixels as 0xRRGGBB, w x h; false when it is no X11 window
// or cannot be read.
inline bool grab_x11_window(SDL_Window* window, int* w, int* h, std::vector<uint32_t>* rgb)
{
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (!window || !SDL_GetWindowWMInfo(window, &wm) || wm.subsystem != SDL_SYSWM_X11)
        return false;
    Display* d = wm.info.x11.display;
    const Window xw = wm.info.x11.window;
    XSync(d, False);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, xw, &a))
        return false;
    XImage* img = XGetImage(d, xw, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                            ZPixmap);
    if (!img)
        return false;
    *w = a.width;
    *h = a.height;
    rgb->resize(size_t(a.width) * a.height);
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++)
            (*rgb)[size_t(y) * a.width + x] = static_cast<uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFFu;
    XDestroyImage(img);
    return true;
}

}  // namespace kv_test
