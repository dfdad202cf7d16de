// A gamepad for tests: one of SDL's virtual joysticks, typed as a game
// controller (SDL maps it itself), attached for the object's life. Its
// buttons and axes are set through a joystick handle of its own and take
// effect at once; the rumble values SDL sends it are recorded. SDL's game
// controller subsystem must be up (GamepadSubsystem below).
#pragma once

#include <SDL.h>

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace kv_test {

// SDL's gamepads without a display: the dummy video driver, the
// game-controller subsystem up for the whole test program.
struct GamepadSubsystem {
    static bool up()
    {
        static const bool ok = [] {
            setenv("SDL_VIDEODRIVER", "dummy", 0);
            return SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
        }();
        return ok;
    }
};

class VirtualPad {
public:
    explicit VirtualPad(const char* name)
    {
        SDL_VirtualJoystickDesc d;
        SDL_zero(d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = SDL_CONTROLLER_AXIS_MAX;
        d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        d.name = name;
        d.userdata = this;
        d.Rumble = [](void* self, Uint16 low, Uint16 high) {
            static_cast<VirtualPad*>(self)->rumbles.emplace_back(low, high);
            return 0;
        };
        const int index = SDL_JoystickAttachVirtualEx(&d);
        if (index < 0)
            return;
        id_ = SDL_JoystickGetDeviceInstanceID(index);
        joystick_ = SDL_JoystickOpen(index);
    }
    ~VirtualPad() { detach(); }
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;

    bool attached() const { return joystick_ != nullptr; }
    SDL_JoystickID instance() const { return id_; }
    void detach()
    {
        if (!joystick_)
            return;
        SDL_JoystickClose(joystick_);
        joystick_ = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); i++)
            if (SDL_JoystickGetDeviceInstanceID(i) == id_)
                SDL_JoystickDetachVirtual(i);
        SDL_GameControllerUpdate();
    }
    void button(SDL_GameControllerButton b, bool down)
    {
        SDL_JoystickSetVirtualButton(joystick_, b, down ? 1 : 0);
        SDL_GameControllerUpdate();
    }
    void axis(SDL_GameControllerAxis a, int16_t value)
    {
        SDL_JoystickSetVirtualAxis(joystick_, a, value);
        SDL_GameControllerUpdate();
    }

    std::vector<std::pair<uint16_t, uint16_t>> rumbles;

private:
    SDL_Joystick* joystick_ = nullptr;
    SDL_JoystickID id_ = -1;
};

}  // namespace kv_test
