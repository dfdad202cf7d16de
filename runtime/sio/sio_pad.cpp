// The controller side of the port: the two pads answer the guest's pad
// protocol byte by byte (address 0x01, a command, then the reply), with the
// digital, analog, JogCon and negCon replies, the configuration commands,
// the analog mode lock and the vibration mapping. Host input sets buttons,
// sticks and types through the setters; the port turns an acknowledged byte
// into its timed interrupt.
#include <cstring>

#include "runtime/sio/sio.h"
#include "runtime/sio/sio_internal.h"

// Answers the guest's controller exchange as a three-state machine held in P.pad_state.
// pad_process_byte gives the first byte to byte_idle, which latches the port, the second to
// byte_addressed, which builds the whole reply in P.pad_response, and later ones to
// byte_responding, which hands that reply out while acting on the guest's parameters. The host
// setters write the same per-port arrays the replies are built from. Each handler leaves its
// answer in S.sio_rx_data and raises the acknowledge bit in S.sio_stat when the exchange is to go
// on.
static SioState& S = g_sio_state;
static SioPadState& P = g_sio_state.pad;

// A host setting, kept by sio_init.
static int32_t s_multitap_analog = 0;

extern "C" {
// Nonzero selects fixed configuration replies that do not depend on configuration mode, and stops
// byte_responding from acting on 0x43 and 0x44.
int32_t g_pad_legacy_cfg = 0;
}

enum : uint32_t { k_idle = 0, k_addressed = 1, k_responding = 2 };

// Reply ID bytes.
static constexpr uint8_t k_id_digital = 0x41, k_id_analog = 0x73, k_id_jogcon = 0xE3, k_id_negcon = 0x23,
                         k_id_config = 0xF3;

// Guards the per-port arrays, which are indexed by 0 or 1.
static inline bool port_ok(int p) { return p == 0 || p == 1; }
// Shifts by p, so callers test port_ok first.
static inline bool connected(int p) { return (P.pad_connected >> p) & 1u; }

// Zero is also the steering position of a centred wheel, so the next poll of a centred JogCon
// reports no movement.
static void clear_jogcon(int p)
{
    P.pad_jogcon_last_steering[p] = 0;
    P.pad_jogcon_motor_command[p] = 0;
}

// Leaving the negCon (or becoming one) drops everything the guest configured.
static void drop_guest_config(int p)
{
    P.pad_in_config[p] = 0;
    P.analog_mode_locked[p] = 0;
    // 0xFF maps a poll byte to no motor: byte_responding acts on the entries 0 and 1 alone.
    std::memset(P.pad_rumble_map[p], 0xFF, sizeof P.pad_rumble_map[p]);
    P.pad_rumble_small[p] = P.pad_rumble_large[p] = 0;
}

static void store_sticks(int p, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry)
{
    P.pad_stick[p][0] = lx;
    P.pad_stick[p][1] = ly;
    P.pad_stick[p][2] = rx;
    P.pad_stick[p][3] = ry;
}

// A host type change; the negCon boundary counts when crossed either way.
static void host_set_type(int p, uint8_t type)
{
    // The old type has to be compared before it is overwritten below. Unlike apply_type_request,
    // this path ignores the analog lock and configuration mode.
    const uint8_t old = P.pad_analog[p];
    if (type != old)
        clear_jogcon(p);
    if ((old == SIO_PAD_NEGCON) != (type == SIO_PAD_NEGCON))
        drop_guest_config(p);
    P.pad_analog[p] = type;
    // -1 means no request is waiting, so a direct change cancels an earlier deferred one.
    P.pad_type_req[p] = -1;
}

// Carries out a type change left by sio_request_pad_type. byte_idle calls it between exchanges, so
// a reply already under way keeps its type.
static void apply_type_request(int p)
{
    // In configuration mode the request is kept, not dropped, and is tried again at the next idle
    // byte.
    if (P.pad_type_req[p] < 0 || P.pad_in_config[p])
        return;
    const uint8_t want = static_cast<uint8_t>(P.pad_type_req[p]), cur = P.pad_analog[p];
    const bool crosses = (cur == SIO_PAD_NEGCON) != (want == SIO_PAD_NEGCON);
    // The guest's lock holds the type and leaves the request waiting, except across the negCon
    // boundary, where drop_guest_config removes the lock as well.
    if (P.analog_mode_locked[p] && !crosses)
        return;
    if (want != cur)
        clear_jogcon(p);
    if (crosses)
        drop_guest_config(p);
    // Remembers which analog type command 0x44 brings back. Digital and negCon leave the earlier
    // choice in place.
    if (want == SIO_PAD_ANALOG || want == SIO_PAD_JOGCON)
        P.pad_analog_device[p] = want;
    P.pad_analog[p] = want;
    P.pad_type_req[p] = -1;
}

// The bit is a message to the port code, which tests it after routing the byte and then decides
// when the guest sees the acknowledge.
static inline void ack(void) { S.sio_stat |= SIO_STAT_ACK; }

// ---- replies ----------------------------------------------------------------------------

static void set_reply(uint32_t len, const uint8_t* bytes)
{
    // The index is not touched here: byte_addressed has already set it to 1.
    std::memcpy(P.pad_response, bytes, len);
    P.pad_response_len = len;
}

// The arguments land at reply indices 2 to 7, behind the ID and 0x5A.
static void reply_config(uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7)
{
    const uint8_t r[8] = {k_id_config, 0x5A, b2, b3, b4, b5, b6, b7};
    set_reply(8, r);
}

// Builds the poll reply from the current host input. With the JogCon this also consumes the
// steering movement, so it should run once per poll.
static void reply_poll(int p, uint8_t id)
{
    const uint8_t t = P.pad_analog[p];
    P.pad_response[0] = id;
    P.pad_response[1] = 0x5A;
    // Low byte first: buttons 0xFFFE go out as 0xFE, then 0xFF.
    P.pad_response[2] = static_cast<uint8_t>(P.pad_buttons[p]);
    P.pad_response[3] = static_cast<uint8_t>(P.pad_buttons[p] >> 8);
    if (t == SIO_PAD_JOGCON) {
        pad_fill_jogcon_poll(p, id);
        P.pad_response_len = 8;
    } else if (t == SIO_PAD_ANALOG || P.pad_in_config[p]) {
        // The right stick goes out before the left, although pad_stick stores the left first. A
        // digital pad in configuration mode takes this eight-byte form too.
        P.pad_response[4] = P.pad_stick[p][2];
        P.pad_response[5] = P.pad_stick[p][3];
        P.pad_response[6] = P.pad_stick[p][0];
        P.pad_response[7] = P.pad_stick[p][1];
        P.pad_response_len = 8;
    } else {
        // A plain digital poll ends after the two button bytes.
        P.pad_response_len = 4;
    }
}

// Prepares the reply to command b for port p; false when the pad does not
// answer it.
static bool prepare_reply(int p, uint8_t b)
{
    const uint8_t t = P.pad_analog[p];
    const bool cfg = P.pad_in_config[p] != 0;
    const bool legacy = g_pad_legacy_cfg != 0;
    const bool jog = t == SIO_PAD_JOGCON;
    // Configuration mode hides the type behind its own ID. A negCon is answered in byte_addressed
    // before this point, so the last arm is the JogCon.
    const uint8_t id = cfg ? k_id_config : t == SIO_PAD_DIGITAL ? k_id_digital : t == SIO_PAD_ANALOG ? k_id_analog
                                                                                                    : k_id_jogcon;
    const uint8_t a = t != SIO_PAD_DIGITAL ? 1 : 0;
    // The poll comes before the capability test, so a pad without configuration support still
    // answers it.
    if (b == 0x42) {
        reply_poll(p, id);
        return true;
    }
    if (b < 0x43 || b > 0x4F || !P.pad_supports_config[p])
        return false;
    // These answers are given in or out of configuration mode. Commands missing from the table,
    // such as 0x44 and 0x4F, get no answer.
    if (legacy) {
        switch (b) {
        case 0x43: reply_config(0, 0, 0, 0, 0, 0); return true;
        case 0x45: reply_config(0x03, a, 0x01, 0x02, 0x01, 0x00); return true;
        case 0x46: reply_config(0x00, 0x00, 0x01, 0x02, 0x00, 0x0A); return true;
        case 0x47: reply_config(0x00, 0x00, 0x02, 0x00, 0x01, 0x00); return true;
        case 0x4C: reply_config(0x00, 0x00, 0x00, 0x04, 0x00, 0x00); return true;
        case 0x4D: reply_config(0, 0, 0, 0, 0, 0); return true;
        default: return false;
        }
    }
    if (!cfg) {
        // Outside configuration mode only 0x43 answers, as a poll.
        if (b != 0x43)
            return false;
        reply_poll(p, id);
        return true;
    }
    switch (b) {
    case 0x43:
    case 0x44:
    case 0x4F: reply_config(0, 0, 0, 0, 0, 0); return true;
    case 0x45:
        // For 0x46, 0x47 and 0x4C the JogCon's reply is provisional: byte_responding may rewrite
        // its second half once the first parameter is known.
        if (jog)
            reply_config(0x01, 0x02, 0x01, 0x01, 0x01, 0x00);
        else
            reply_config(0x03, a, 0x01, 0x02, 0x01, 0x00);
        return true;
    case 0x46:
        if (jog)
            reply_config(0, 0, 0, 0, 0, 0);
        else
            reply_config(0x00, 0x00, 0x01, 0x02, 0x00, 0x0A);
        return true;
    case 0x47: reply_config(0x00, 0x00, 0x02, 0x00, 0x01, 0x00); return true;
    case 0x4C:
        if (jog)
            reply_config(0, 0, 0, 0, 0, 0);
        else
            reply_config(0x00, 0x00, 0x00, 0x04, 0x00, 0x00);
        return true;
    case 0x4D: {
        // The map is copied into the reply now, so the guest reads back the old entries while
        // byte_responding stores the new ones.
        const uint8_t* m = P.pad_rumble_map[p];
        reply_config(m[0], m[1], m[2], m[3], m[4], m[5]);
        return true;
    }
    default: return false;
    }
}

// ---- the exchange -----------------------------------------------------------------------

static void byte_idle(uint8_t b)
{
    // Both ports are served here, whichever one is selected, because no reply is being sent at
    // this point.
    apply_type_request(0);
    apply_type_request(1);
    const int p = static_cast<int>(S.selected_slot);
    if (b == 0x01 && port_ok(p) && connected(p)) {
        // Latches the port for the rest of the exchange; the later states use this and not the
        // current selection.
        P.pad_active_logical = p;
        P.pad_state = k_addressed;
        S.sio_rx_data = 0xFF;
        ack();
        return;
    }
    // An absent pad returns the same 0xFF as a present one. The missing acknowledge is what tells
    // them apart.
    S.sio_rx_data = 0xFF;
}

static void byte_addressed(uint8_t b)
{
    P.pad_current_cmd = b;
    // Reply byte 0 goes out with this command byte, so the next one to send is index 1.
    P.pad_response_idx = 1;
    const int p = P.pad_active_logical;
    // The host may have unplugged the pad since its address byte.
    if (!port_ok(p) || !connected(p)) {
        pad_reset_exchange();
        S.sio_rx_data = 0xFF;
        return;
    }
    if (P.pad_analog[p] == SIO_PAD_NEGCON) {
        // A negCon answers only the poll, and names itself to anything else.
        const uint8_t r[8] = {k_id_negcon,           0x5A,
                              static_cast<uint8_t>(P.pad_buttons[p]), static_cast<uint8_t>(P.pad_buttons[p] >> 8),
                              P.pad_stick[p][0],        P.pad_negcon_analog[p][0],
                              P.pad_negcon_analog[p][1], P.pad_negcon_analog[p][2]};
        set_reply(8, r);
        S.sio_rx_data = k_id_negcon;
        if (b == 0x42) {
            P.pad_state = k_responding;
            ack();
        } else {
            // The reset sets the reply length to 0, so the ID is all the guest gets, and without
            // an acknowledge.
            pad_reset_exchange();
        }
        return;
    }
    // A refused command ends the exchange at once: 0xFF, no acknowledge, and the next byte is read
    // as an address.
    if (!prepare_reply(p, b)) {
        pad_reset_exchange();
        S.sio_rx_data = 0xFF;
        return;
    }
    S.sio_rx_data = P.pad_response[0];
    P.pad_state = k_responding;
    ack();
}

// Index i counts reply bytes: the command's own byte was 0, so i = 2 is the
// fourth byte of the exchange (the second parameter).
static void byte_responding(uint8_t b)
{
    const uint32_t i = P.pad_response_idx;
    const bool served = port_ok(P.pad_active_logical);
    // If the latched port is out of range, the low bit of the selected slot keeps the array
    // indexing in bounds, and the mode changes below are skipped.
    const int p = served ? P.pad_active_logical : static_cast<int>(S.selected_slot & 1u);
    const uint8_t cmd = P.pad_current_cmd;
    const uint8_t t = P.pad_analog[p];

    // The JogCon's answer depends on this parameter. Index 2 goes out with this byte, so indices 4
    // to 7 can still be changed.
    if (t == SIO_PAD_JOGCON && i == 2) {
        if (cmd == 0x46 && b == 1) {
            P.pad_response[4] = 0x01; P.pad_response[5] = 0x01; P.pad_response[6] = 0x01; P.pad_response[7] = 0x14;
        } else if (cmd == 0x46 && b == 0) {
            P.pad_response[4] = 0x01; P.pad_response[5] = 0x02; P.pad_response[6] = 0x00; P.pad_response[7] = 0x0A;
        } else if (cmd == 0x47 && b != 0) {
            std::memset(P.pad_response + 4, 0, 4);
        } else if (cmd == 0x4C && b == 1) {
            P.pad_response[4] = 0x03;
        } else if (cmd == 0x4C && b == 0) {
            P.pad_response[5] = 0x04;
        }
    }
    // Poll bytes 2 to 7 go through map entries 0 to 5. With a map starting 0, 1, the byte at i = 2
    // sets the small motor and the one at i = 3 the large.
    if (cmd == 0x42 && i >= 2 && i <= 7 && t != SIO_PAD_NEGCON) {
        const uint8_t m = P.pad_rumble_map[p][i - 2];
        if (t == SIO_PAD_JOGCON && m == 0)
            P.pad_jogcon_motor_command[p] = b >> 4;
        else if (m == 0)
            P.pad_rumble_small[p] = b;
        else if (m == 1)
            P.pad_rumble_large[p] = b;
    }
    // In legacy mode 0x4D is accepted outside configuration mode too, and still changes the map.
    if (cmd == 0x4D && i >= 2 && i <= 7)
        P.pad_rumble_map[p][i - 2] = b;
    if (served && !g_pad_legacy_cfg) {
        if (cmd == 0x43 && i == 2) {
            // 1 enters configuration mode and other values leave it. The current reply is already
            // built, so the new mode shows from the next command.
            P.pad_in_config[p] = b == 1;
        } else if (cmd == 0x44 && i == 2) {
            P.pad_analog[p] = b == 1 ? P.pad_analog_device[p] : SIO_PAD_DIGITAL;
            // The guest's own choice overrides a host request still waiting.
            P.pad_type_req[p] = -1;
        } else if (cmd == 0x44 && i == 3) {
            // Other values leave the lock as it was.
            if (b == 2)
                P.analog_mode_locked[p] = 0;
            else if (b == 3)
                P.analog_mode_locked[p] = 1;
        }
    }
    // For a four-byte reply i runs 1, 2, 3: the first two are acknowledged, and at 3 the index
    // reaches the length and the exchange resets.
    if (i < P.pad_response_len) {
        S.sio_rx_data = P.pad_response[i];
        P.pad_response_idx = i + 1;
        // The last byte of a reply is not acknowledged: that ends the poll.
        if (P.pad_response_idx < P.pad_response_len)
            ack();
        else
            pad_reset_exchange();
    } else {
        pad_reset_exchange();
        S.sio_rx_data = 0xFF;
    }
}

// Entry point for bytes routed to a pad. A state value outside the first two is handled as
// responding.
void pad_process_byte(uint8_t b)
{
    switch (P.pad_state) {
    case k_idle: byte_idle(b); break;
    case k_addressed: byte_addressed(b); break;
    default: byte_responding(b); break;
    }
    // Set even when no pad answered, since the 0xFF left in sio_rx_data is still a received byte.
    S.sio_stat |= SIO_STAT_TX_READY | SIO_STAT_RX_READY | SIO_STAT_TX_IDLE;
}

void pad_fill_jogcon_poll(int port, uint8_t id)
{
    if (!port_ok(port))
        return;
    // Recentres the axis to -128..127: 0x80 becomes 0 and 0x70 becomes -16, sent below as 0xF0,
    // 0xFF.
    const int16_t pos = static_cast<int16_t>(static_cast<int>(P.pad_stick[port][0]) - 128);
    const int16_t last = P.pad_jogcon_last_steering[port];
    P.pad_response[0] = id;
    P.pad_response[1] = 0x5A;
    P.pad_response[2] = static_cast<uint8_t>(P.pad_buttons[port]);
    P.pad_response[3] = static_cast<uint8_t>(P.pad_buttons[port] >> 8);
    P.pad_response[4] = static_cast<uint8_t>(pos);
    P.pad_response[5] = static_cast<uint8_t>(static_cast<uint16_t>(pos) >> 8);
    // The low nibble tells the direction since the last poll: 1 up, 2 down, 0 still. Motor command
    // 3 with the position rising gives 0x31.
    P.pad_response[6] =
        static_cast<uint8_t>((P.pad_jogcon_motor_command[port] << 4) + (pos > last ? 1 : pos < last ? 2 : 0));
    P.pad_response[7] = 0;
    // Stored after the comparison, so the next poll measures from here.
    P.pad_jogcon_last_steering[port] = pos;
}

// Ends the exchange without touching the type, map or configuration mode. Without it the next
// address byte would be taken as a command or parameter.
void pad_reset_exchange(void)
{
    P.pad_state = k_idle;
    P.pad_response_len = 0;
    P.pad_response_idx = 0;
    P.pad_current_cmd = 0;
}

// A pad at rest: released, centred, digital, configurable and unconfigured.
static void rest_pad(int p)
{
    std::memset(P.pad_rumble_map[p], 0xFF, sizeof P.pad_rumble_map[p]);
    P.pad_rumble_small[p] = P.pad_rumble_large[p] = 0;
    // A fresh digital pad therefore becomes an analog one when the guest sends 0x44 with 1.
    P.pad_analog_device[p] = SIO_PAD_ANALOG;
    // Buttons are active low, so a set bit is a released button.
    P.pad_buttons[p] = 0xFFFF;
    P.pad_analog[p] = SIO_PAD_DIGITAL;
    store_sticks(p, 0x80, 0x80, 0x80, 0x80);
    P.pad_in_config[p] = 0;
    P.analog_mode_locked[p] = 0;
    P.pad_type_req[p] = -1;
    P.pad_supports_config[p] = 1;
}

void pad_canonicalize(void)
{
    pad_reset_exchange();
    P.pad_active_logical = 0;
    P.pad_connected = 3;
    for (int p = 0; p < 2; p++) {
        // The type has to be tested before rest_pad makes it digital.
        if (P.pad_analog[p] != SIO_PAD_DIGITAL)
            clear_jogcon(p);
        rest_pad(p);
    }
}

// ---- host setters and getters -----------------------------------------------------------

extern "C" {

void sio_set_pad_state(uint16_t buttons) { P.pad_buttons[0] = buttons; }

void sio_set_pad_state_slot(int port, uint16_t buttons)
{
    if (port_ok(port))
        P.pad_buttons[port] = buttons;
}

void sio_set_pad_sticks(int port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry)
{
    if (port_ok(port))
        store_sticks(port, lx, ly, rx, ry);
}

// The three values follow the left stick's X axis in the negCon reply, at indices 5 to 7.
void sio_set_pad_negcon(int port, uint8_t a, uint8_t b, uint8_t c)
{
    if (!port_ok(port))
        return;
    P.pad_negcon_analog[port][0] = a;
    P.pad_negcon_analog[port][1] = b;
    P.pad_negcon_analog[port][2] = c;
}

void sio_set_pad_connected(int port, int on)
{
    if (!port_ok(port))
        return;
    if (on) {
        P.pad_connected |= static_cast<uint8_t>(1u << port);
        return;
    }
    P.pad_connected &= static_cast<uint8_t>(~(1u << port));
    // An unplugged pad must not keep a motor running. Its type and configuration stay for when it
    // returns.
    P.pad_rumble_small[port] = P.pad_rumble_large[port] = 0;
    clear_jogcon(port);
}

void sio_connect_pad(int port)
{
    if (port_ok(port))
        P.pad_connected |= static_cast<uint8_t>(1u << port);
}

void sio_set_pad_config_capable(int port, int on)
{
    if (!port_ok(port))
        return;
    P.pad_supports_config[port] = on ? 1 : 0;
    if (!on) {
        // With support off 0x43 is refused, so a pad left in configuration mode could not get out
        // of it.
        P.pad_in_config[port] = 0;
        P.pad_rumble_small[port] = P.pad_rumble_large[port] = 0;
    }
}

void sio_set_pad_analog(int port, int analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry)
{
    if (!port_ok(port))
        return;
    host_set_type(port, analog ? SIO_PAD_ANALOG : SIO_PAD_DIGITAL);
    // Going digital keeps the remembered type, so a JogCon is still what 0x44 brings back.
    if (analog)
        P.pad_analog_device[port] = SIO_PAD_ANALOG;
    store_sticks(port, lx, ly, rx, ry);
}

void sio_set_pad_type(int port, int type, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry)
{
    if (!port_ok(port))
        return;
    // A type outside 0 to 3 becomes digital.
    const uint8_t t = type >= 0 && type <= 3 ? static_cast<uint8_t>(type) : SIO_PAD_DIGITAL;
    if (t == SIO_PAD_JOGCON)
        P.pad_supports_config[port] = 1;
    host_set_type(port, t);
    if (t == SIO_PAD_ANALOG || t == SIO_PAD_JOGCON)
        P.pad_analog_device[port] = t;
    store_sticks(port, lx, ly, rx, ry);
}

void sio_request_pad_type(int port, int type)
{
    if (!port_ok(port))
        return;
    const uint8_t t = type >= 0 && type <= 3 ? static_cast<uint8_t>(type) : SIO_PAD_DIGITAL;
    // Asking for the type already in use cancels a waiting request.
    P.pad_type_req[port] = t == P.pad_analog[port] ? -1 : static_cast<int8_t>(t);
    if (t == SIO_PAD_JOGCON)
        P.pad_supports_config[port] = 1;
}

int sio_set_legacy_cfg(int on)
{
    g_pad_legacy_cfg = on ? 1 : 0;
    // Legacy mode ignores the parameter of 0x43, so a pad still in configuration mode when it is
    // switched on would be stuck there.
    P.pad_in_config[0] = P.pad_in_config[1] = 0;
    return g_pad_legacy_cfg;
}

int sio_get_legacy_cfg(void) { return g_pad_legacy_cfg; }

int32_t sio_get_pad_buttons(void) { return P.pad_buttons[0]; }
// -1 cannot be mistaken for a button mask, which fits in 16 bits.
int32_t sio_get_pad_buttons_slot(int port) { return port_ok(port) ? P.pad_buttons[port] : -1; }
int sio_get_pad_connected(int port) { return port_ok(port) ? connected(port) : 0; }
int sio_get_pad_analog(int port) { return port_ok(port) ? P.pad_analog[port] : 0; }
int sio_get_pad_mode_locked(int port) { return port_ok(port) ? P.analog_mode_locked[port] : 0; }

// A bad port reads as centred sticks; a null buffer is left alone.
void sio_get_pad_sticks(int port, uint8_t out[4])
{
    if (!out)
        return;
    if (port_ok(port))
        std::memcpy(out, P.pad_stick[port], 4);
    else
        std::memset(out, 0x80, 4);
}

void sio_get_pad_negcon(int port, uint8_t out[3])
{
    if (!out)
        return;
    if (port_ok(port))
        std::memcpy(out, P.pad_negcon_analog[port], 3);
    else
        std::memset(out, 0, 3);
}

// A disconnected or invalid port reads as both motors off. The small motor's value is also the
// return value, and either pointer may be null.
uint8_t sio_get_pad_rumble(int port, uint8_t* small_motor, uint8_t* large_motor)
{
    const bool live = port_ok(port) && connected(port);
    const uint8_t s = live ? P.pad_rumble_small[port] : 0, l = live ? P.pad_rumble_large[port] : 0;
    if (small_motor)
        *small_motor = s;
    if (large_motor)
        *large_motor = l;
    return s;
}

// ---- multitap (absent) -------------------------------------------------------------------

void sio_set_multitap(int) {}
void sio_set_multitap_port(int) {}
int sio_get_multitap(void) { return 0; }
int sio_get_multitap_port(void) { return 0; }
int sio_pad_on_multitap(void) { return 0; }
int sio_set_multitap_analog(int flag)
{
    s_multitap_analog = flag ? 1 : 0;
    return s_multitap_analog;
}
int sio_get_multitap_analog(void) { return s_multitap_analog; }

}  // extern "C"
