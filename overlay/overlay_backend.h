// Which compiler back end of the overlay toolchain builds overlay libraries:
// chosen once at start from the title's `overlay_backend`, the
// PSX_OVERLAY_BACKEND override and whether a gcc toolchain is at hand.
#pragma once

#include <cstdint>

extern "C" {

// Back-end ids. 2 and 4 name configured choices and never come out of a
// resolution; the active id is 0 until the first one.
enum : uint32_t {
    OVERLAY_BACKEND_NONE = 0,
    OVERLAY_BACKEND_GCC = 1,
    OVERLAY_BACKEND_AUTO = 2,
    OVERLAY_BACKEND_TCC = 3,
    OVERLAY_BACKEND_AUTO_NO_GCC = 4,
};

// The configured name (null or empty: none) and the environment give gcc (1)
// or tcc (3), which also becomes the active id. A configured gcc stays gcc
// without a gcc toolchain: its runs then fail as any broken run does.
uint32_t overlay_backend_resolve(const char* configured, int gcc_available);
// "gcc", "tcc", "auto-no-gcc", and "auto" for 2 and every other value.
const char* overlay_backend_name(uint32_t id);
uint32_t overlay_backend_active(void);

}  // extern "C"
