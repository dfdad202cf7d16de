// Input injection: the server's button, stick, trigger and pad-type
// overrides for the two ports, a host-pad layer and a route of timed button
// words. The commands only change the server's override state; the pad
// sampling reads it once per frame (debug_server_get_input_override and
// its siblings), after the frame's real input was recorded.
#include <cstdio>
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "runtime/sio/sio.h"
#include "state/netplay.h"

namespace KestravinV4::dbg {

namespace {

constexpr const char* k_bad_pad_type = "pad_type must be -1 (automatic), 0, 1, or 2";

bool pad_type_valid(long t) { return t >= -1 && t <= 2; }

// Negative means not given and becomes the centre, 0x80; values above 255 are capped, so 300 gives
// 255.
uint8_t stick_byte(long v) { return v < 0 ? 0x80 : v > 255 ? 255 : static_cast<uint8_t>(v); }

// The stick axes lx, ly, rx, ry: the override is on when any is given as 0
// or more; a negative or absent one stays centred.
void apply_axes(const char* line)
{
    static const char* const k_keys[4] = {"lx", "ly", "rx", "ry"};
    bool any = false;
    for (int i = 0; i < 4; i++) {
        const long v = arg_int(line, k_keys[i], -1);
        any = any || v >= 0;
        // All four axes are rewritten on each call. With only lx=0 given, the sticks become 0,
        // 0x80, 0x80, 0x80, whatever an earlier command had set.
        g_input.sticks[i] = stick_byte(v);
    }
    // A command that names no axis thereby switches an earlier stick override off.
    g_input.axis = any;
}

// Halts playback but keeps route_count and the stored steps, so the same route can be started
// again.
void stop_route()
{
    g_input.route_active = false;
    g_input.route_index = 0;
    g_input.route_left = 0;
}

// Writes one pad as a JSON object for the status reply. slot counts from 0, while the commands'
// port argument uses 2 for the second pad.
void put_pad(char* out, size_t cap, int slot)
{
    uint8_t sticks[4], negcon[3];
    sio_get_pad_sticks(slot, sticks);
    sio_get_pad_negcon(slot, negcon);
    // Reported twice: as a truth value under analog and as the number itself under type.
    const int analog = sio_get_pad_analog(slot);
    std::snprintf(out, cap,
                  "{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,\"type\":%d,\"sticks\":[%u,%u,%u,%u],"
                  "\"negcon\":[%u,%u,%u],\"mode_locked\":%s}",
                  static_cast<unsigned>(sio_get_pad_buttons_slot(slot)) & 0xFFFFu,
                  sio_get_pad_connected(slot) ? "true" : "false", analog ? "true" : "false", analog, sticks[0],
                  sticks[1], sticks[2], sticks[3], negcon[0], negcon[1], negcon[2],
                  sio_get_pad_mode_locked(slot) ? "true" : "false");
}

}  // namespace

// Serves two separate targets. With layer "host" it fills the host-pad layer and returns, leaving
// the direct overrides alone; otherwise it sets the override of port 1 or 2, and then buttons is
// required.
void handle_set_input(int id, const char* line)
{
    InputOverrides& in = g_input;
    char layer[16];
    uint32_t buttons = 0xFFFF;
    const bool have_buttons = arg_addr(line, "buttons", &buttons);
    // This branch comes before the check for missing buttons because the host layer accepts sticks
    // or triggers alone; its button word is then 0xFFFF, the same value handle_clear_input
    // restores.
    if (json_get_str(line, "layer", layer, sizeof layer) && std::strcmp(layer, "host") == 0) {
        in.host_buttons = have_buttons ? static_cast<uint16_t>(buttons) : 0xFFFF;
        static const char* const k_keys[4] = {"lx", "ly", "rx", "ry"};
        uint32_t axes = 0;
        // Packs lx into the lowest byte and ry into the highest: lx=1 and ly=2 with the others
        // absent give 0x80800201.
        for (int i = 0; i < 4; i++)
            axes |= uint32_t(stick_byte(arg_int(line, k_keys[i], -1))) << (8 * i);
        in.host_axes = axes;
        const long lt = arg_int(line, "lt", -1), rt = arg_int(line, "rt", -1);
        in.host_lt = lt < 0 ? 0 : lt > 255 ? 255 : static_cast<uint8_t>(lt);
        in.host_rt = rt < 0 ? 0 : rt > 255 ? 255 : static_cast<uint8_t>(rt);
        in.host_pad = true;
        return send_ok(id);
    }
    if (!have_buttons)
        return send_error(id, "missing buttons");
    const long pad_type = arg_int(line, "pad_type", -1);
    // Checked before anything is stored, so a refused command changes no override. It applies to
    // port 2 as well, although the type is only kept for port 1.
    if (!pad_type_valid(pad_type))
        return send_error(id, k_bad_pad_type);
    if (arg_int(line, "port", 1) == 2) {
        // The mask keeps the value within 0 to 0xFFFF, apart from the -1 that handle_clear_input
        // stores for no override.
        in.buttons2 = static_cast<int>(buttons & 0xFFFFu);
        in.frames2 = 0;
        return send_ok(id);
    }
    in.pad_type = static_cast<int>(pad_type);
    in.buttons = static_cast<int>(buttons & 0xFFFFu);
    // 0 frames means the buttons hold until another command changes them.
    in.frames = 0;
    apply_axes(line);
    const long lt = arg_int(line, "lt", -1), rt = arg_int(line, "rt", -1);
    // A trigger given as 0 still turns the override on. The one left out counts as released.
    in.trigger = lt >= 0 || rt >= 0;
    in.lt = lt < 0 ? 0 : lt > 255 ? 255 : static_cast<int>(lt);
    in.rt = rt < 0 ? 0 : rt > 255 ? 255 : static_cast<int>(rt);
    send_ok(id);
}

// Like the direct part of handle_set_input, but for a limited number of frames. It leaves the
// trigger override and the host layer as they were.
void handle_press(int id, const char* line)
{
    const long buttons = arg_int(line, "buttons", -1);
    if (buttons < 0)
        return send_error(id, "missing buttons");
    const long pad_type = arg_int(line, "pad_type", -1);
    if (!pad_type_valid(pad_type))
        return send_error(id, k_bad_pad_type);
    // Without a count the press lasts 2 frames. Large values are capped to what an int holds, so
    // 3000000000 becomes 2147483647.
    const long frames = arg_int(line, "frames", 2);
    // 0 or less holds until changed.
    const int held = frames < -0x7FFFFFFF ? -0x7FFFFFFF : frames > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(frames);
    InputOverrides& in = g_input;
    // Port 2 has only buttons and a frame count; stick arguments are ignored for it.
    if (arg_int(line, "port", 1) == 2) {
        in.buttons2 = static_cast<int>(buttons & 0xFFFF);
        in.frames2 = held;
        return send_ok(id);
    }
    in.pad_type = static_cast<int>(pad_type);
    in.buttons = static_cast<int>(buttons & 0xFFFF);
    in.frames = held;
    apply_axes(line);
    send_ok(id);
}

// Puts the pad state read from the sio layer next to the override settings, so a caller can
// compare what was asked for with what the pads report. An override of -1 means none is set.
void handle_pad_status(int id, const char*)
{
    const InputOverrides& in = g_input;
    char slot0[256], slot1[256];
    put_pad(slot0, sizeof slot0, 0);
    put_pad(slot1, sizeof slot1, 1);
    // The host axes are unpacked lowest byte first, the reverse of the packing in
    // handle_set_input, and so come out as lx, ly, rx, ry.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"pad\":\"0x%04X\",\"slot0\":%s,\"slot1\":%s,\"override\":%d,"
        "\"override_frames\":%d,\"override_pad_type\":%d,\"override_p2\":%d,\"override_p2_frames\":%d,"
        "\"override_axes\":[%u,%u,%u,%u],\"override_axes_valid\":%s,\"host_layer\":%s,\"host_buttons\":\"0x%04X\","
        "\"host_axes\":[%u,%u,%u,%u],\"host_lt\":%u,\"host_rt\":%u}\n",
        id, static_cast<unsigned>(sio_get_pad_buttons_slot(0)) & 0xFFFFu, slot0, slot1, in.buttons, in.frames,
        in.pad_type, in.buttons2, in.frames2, in.sticks[0], in.sticks[1], in.sticks[2], in.sticks[3],
        in.axis ? "true" : "false", in.host_pad ? "true" : "false", in.host_buttons, in.host_axes & 0xFF,
        (in.host_axes >> 8) & 0xFF, (in.host_axes >> 16) & 0xFF, in.host_axes >> 24, in.host_lt, in.host_rt);
}

void handle_rewind_status(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%s,\"open\":%s,\"title_blocked\":%s,\"snaps\":%u}\n",
                          id, psx_rewind_enabled() ? "true" : "false", psx_rewind_is_open() ? "true" : "false",
                          psx_rewind_title_blocked() ? "true" : "false",
                          static_cast<unsigned>(psx_rewind_snap_count()));
}

// Port 2 clears only the second pad's override, and a missing port or 0 clears everything. Any
// other value spares port 2 but resets the rest, including the route and the host layer.
void handle_clear_input(int id, const char* line)
{
    InputOverrides& in = g_input;
    const long port = arg_int(line, "port", 0);
    if (port == 2 || port == 0) {
        in.buttons2 = -1;
        in.frames2 = 0;
        if (port == 2)
            return send_ok(id);
    }
    stop_route();
    in.buttons = -1;
    in.frames = 0;
    in.axis = false;
    in.pad_type = -1;
    for (uint8_t& s : in.sticks)
        s = 0x80;
    in.host_pad = false;
    in.host_buttons = 0xFFFF;
    // Four centred axes, one 0x80 in each byte.
    in.host_axes = 0x80808080u;
    in.host_lt = in.host_rt = 0;
    // The triggers press the pad's L2 and R2: they are released too.
    in.trigger = false;
    in.lt = in.rt = 0;
    send_ok(id);
}

void handle_input_route_clear(int id, const char*)
{
    // Playback stops before the steps are dropped, so no active route is left with a count of 0.
    // The next append then writes to step 0 again.
    stop_route();
    g_input.route_count = 0;
    send_ok(id);
}

void handle_input_route_append(int id, const char* line)
{
    InputOverrides& in = g_input;
    const long frames = arg_int(line, "frames", -1);
    const long buttons = arg_int(line, "buttons", -1);
    // A running route cannot be extended; it has to be stopped or cleared first.
    if (in.route_active)
        return send_error(id, "input route is active");
    if (frames < 1)
        return send_error(id, "frames must be positive");
    // Out-of-range words are refused here, not masked as in handle_press.
    if (buttons < 0 || buttons > 0xFFFF)
        return send_error(id, "buttons must be a 16-bit pad word");
    // Keeps the write below inside the route array.
    if (in.route_count >= k_route_steps)
        return send_error(id, "input route is full");
    in.route[in.route_count++] = {frames > 0xFFFFFFFFl ? 0xFFFFFFFFu : static_cast<uint32_t>(frames),
                                  static_cast<uint16_t>(buttons)};
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u}\n", id, in.route_count);
}

// Always begins at the first step, even if the route is already running. The direct override of
// port 1 is removed first; port 2, the triggers and the host layer keep their settings.
void handle_input_route_start(int id, const char* line)
{
    InputOverrides& in = g_input;
    if (in.route_count == 0)
        return send_error(id, "input route is empty");
    in.buttons = -1;
    in.frames = 0;
    in.axis = false;
    in.pad_type = -1;
    in.route_index = 0;
    // Step 0 exists because an empty route was refused above, and handle_input_route_append stores
    // no step shorter than 1 frame.
    in.route_left = in.route[0].frames;
    const long at = arg_int(line, "at_frame", 0);
    const uint64_t now = s_frame_count;
    // Only a future frame is kept. At frame 500, at_frame 600 is stored as 600, while 500 or 400
    // becomes 0, meaning at once; the reply then names the current frame.
    in.route_start = at > 0 && static_cast<uint64_t>(at) > now ? static_cast<uint64_t>(at) : 0;
    in.route_active = true;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u,\"start_frame\":%llu}\n", id, in.route_count,
                          static_cast<unsigned long long>(in.route_start ? in.route_start : now));
}

// Unlike stop_route this keeps route_index, so the status still shows which step was reached. A
// later start does not resume there.
void handle_input_route_stop(int id, const char*)
{
    g_input.route_active = false;
    g_input.route_left = 0;
    send_ok(id);
}

// remaining is the countdown within the current step, not for the whole route.
void handle_input_route_status(int id, const char*)
{
    const InputOverrides& in = g_input;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%s,\"steps\":%u,\"index\":%u,\"remaining\":%u}\n", id,
                          in.route_active ? "true" : "false", in.route_count, in.route_index, in.route_left);
}

}  // namespace KestravinV4::dbg
