// The OpenXR runtime layer as this build has it: no runtime binding, so no
// session ever opens and no callback is ever made. What stays is the
// records plugins and the debug server read: a cleared input and hands
// record on every reset (the hand sequence counting the resets) and a stats
// record whose stage says "not_compiled"; and the desktop mirror setting.
#include "render/framegen/openxr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(OpenXRInput) == OPENXR_INPUT_SIZE, "the input record is 96 bytes");
static_assert(sizeof(OpenXRHands) == OPENXR_HANDS_SIZE, "the hands record is 240 bytes");
static_assert(sizeof(OpenXRStats) == OPENXR_STATS_SIZE, "the stats record is 616 bytes");

namespace {

OpenXRInput s_input;
OpenXRHands s_hands;
uint64_t s_hand_sequence = 0;
OpenXRStats s_stats;
int32_t s_xr_mirror = -2;  // unread

void reset_input()
{
    s_input = OpenXRInput{};
    s_input.struct_size = OPENXR_INPUT_SIZE;
}

void reset_hands()
{
    s_hands = OpenXRHands{};
    s_hands.struct_size = OPENXR_HANDS_SIZE;
    s_hands.sequence = ++s_hand_sequence;
    s_hands.age_ms = -1;
}

}  // namespace

extern "C" {

int32_t psx_openxr_enable(int32_t flag)
{
    reset_input();
    reset_hands();
    s_stats = OpenXRStats{};
    std::snprintf(s_stats.stage, sizeof s_stats.stage, "not_compiled");
    return flag == 0;
}

uint64_t psx_openxr_shutdown(void)
{
    s_stats.enabled = 0;
    reset_input();
    reset_hands();
    return s_hand_sequence;
}

uint64_t psx_openxr_recenter(void)
{
    reset_hands();
    return s_hand_sequence;
}

int32_t psx_openxr_input(OpenXRInput* out)
{
    if (!out || out->struct_size != OPENXR_INPUT_SIZE)
        return 0;
    const uint64_t sequence = s_input.sequence + 1;
    reset_input();
    s_input.sequence = sequence;
    reset_hands();
    *out = s_input;
    return 1;
}

void psx_openxr_input_snapshot(OpenXRInput* out)
{
    if (out)
        *out = s_input;
}

int32_t psx_openxr_hands(OpenXRHands* out)
{
    if (!out || out->struct_size != OPENXR_HANDS_SIZE)
        return 0;
    *out = s_hands;
    out->struct_size = OPENXR_HANDS_SIZE;
    out->age_ms = -1;
    return 1;
}

void psx_openxr_stats(OpenXRStats* out)
{
    if (out)
        *out = s_stats;
}

int32_t psx_openxr_session_active(void)
{
    return s_stats.compiled || s_stats.enabled || s_stats.initialized || s_stats.running;
}

int32_t psx_openxr_interp_gate(int32_t a, int32_t b, int32_t c, int32_t d) { return a && b && c && d; }
int32_t psx_openxr_view(void) { return 0; }
int32_t psx_openxr_begin(int32_t, int32_t, int64_t) { return 0; }
int32_t psx_openxr_quad(void) { return 0; }
int32_t psx_openxr_end(OpenXRCopyFn, OpenXRCopyFn) { return 0; }
void psx_openxr_pair_metadata(uint64_t, uint64_t) {}
void psx_openxr_native_metadata(uint64_t) {}

int32_t xr_mirror_parse(const char* v)
{
    if (!v || !*v)
        return 1;
    if (v[0] == '0')
        return 0;
    if (!std::strcmp(v, "sbs") || !std::strcmp(v, "both") || !std::strcmp(v, "2"))
        return 2;
    if (!std::strcmp(v, "right") || !std::strcmp(v, "3") || !std::strcmp(v, "r"))
        return 3;
    return 1;
}

int32_t xr_mirror_mode(void)
{
    if (s_xr_mirror == -2)
        s_xr_mirror = xr_mirror_parse(std::getenv("PSX_VR_DESKTOP_MIRROR"));
    return s_xr_mirror;
}

int32_t xr_mirror_active(void) { return xr_mirror_mode() != 0 && s_stats.running; }

}  // extern "C"
