// Back-end selection. The override is read through the host layer's
// environment lock: the settings menus may change variables meanwhile.
#include "overlay/overlay_backend.h"

#include <atomic>
#include <cstring>

#include "platform/host_env.h"

namespace {

// Holds the id of the latest resolution, written by overlay_backend_resolve and read by
// overlay_backend_active. Relaxed order suffices because no other data is published through it.
std::atomic<uint32_t> s_active{OVERLAY_BACKEND_NONE};

// The match is exact and case-sensitive. "auto" is not listed, so like an unknown name it gives
// NONE, which the resolver treats as a free choice.
uint32_t configured_id(const char* name)
{
    if (!name)
        return OVERLAY_BACKEND_NONE;
    if (std::strcmp(name, "gcc") == 0)
        return OVERLAY_BACKEND_GCC;
    if (std::strcmp(name, "tcc") == 0)
        return OVERLAY_BACKEND_TCC;
    if (std::strcmp(name, "auto-no-gcc") == 0)
        return OVERLAY_BACKEND_AUTO_NO_GCC;
    return OVERLAY_BACKEND_NONE;
}

// The override's id, or NONE when it is unset, empty or names nothing known.
uint32_t override_id(int gcc_available)
{
    char v[32];
    if (!KestravinV4::host_env_copy("PSX_OVERLAY_BACKEND", v, sizeof v) || v[0] == '\0')
        return OVERLAY_BACKEND_NONE;
    if (std::strcmp(v, "gcc") == 0)
        return OVERLAY_BACKEND_GCC;
    // An override yields a final id, so "auto-no-gcc" becomes tcc at once and its own id does not
    // leave here.
    if (std::strcmp(v, "tcc") == 0 || std::strcmp(v, "auto-no-gcc") == 0)
        return OVERLAY_BACKEND_TCC;
    // This "auto" still outranks the title: with "tcc" configured and gcc available, the result is
    // gcc.
    if (std::strcmp(v, "auto") == 0)
        return gcc_available ? OVERLAY_BACKEND_GCC : OVERLAY_BACKEND_TCC;
    // An unknown value counts as no override, so the configured name decides.
    return OVERLAY_BACKEND_NONE;
}

}  // namespace

extern "C" {

uint32_t overlay_backend_resolve(const char* configured, int gcc_available)
{
    uint32_t id = override_id(gcc_available);
    if (id == OVERLAY_BACKEND_NONE) {
        switch (configured_id(configured)) {
        case OVERLAY_BACKEND_GCC: id = OVERLAY_BACKEND_GCC; break;
        case OVERLAY_BACKEND_TCC:
        case OVERLAY_BACKEND_AUTO_NO_GCC: id = OVERLAY_BACKEND_TCC; break;
        // Reached for a null, empty, "auto" or unknown name.
        default: id = gcc_available ? OVERLAY_BACKEND_GCC : OVERLAY_BACKEND_TCC; break;
        }
    }
    s_active.store(id, std::memory_order_relaxed);
    return id;
}

const char* overlay_backend_name(uint32_t id)
{
    switch (id) {
    case OVERLAY_BACKEND_GCC: return "gcc";
    case OVERLAY_BACKEND_TCC: return "tcc";
    case OVERLAY_BACKEND_AUTO_NO_GCC: return "auto-no-gcc";
    default: return "auto";
    }
}

uint32_t overlay_backend_active(void) { return s_active.load(std::memory_order_relaxed); }

}  // extern "C"
