// The session request and the pad record: the request is filled from the
// environment (and by start-up from the command line) so that start-up can
// report it, pads are canonicalised and written into the SIO, and the two
// Start-button diagnostics trace one button along that path.
#include "state/netplay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mods/mod_netplay_profile.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/sio/sio.h"
#include "state/netplay_lobby.h"

namespace {

// ---- Start-button diagnostics: cached switches and their counters ----------------
// -1 unread, then 0 or 1.
struct StartSwitch {
    const char* variable;
    const char* notice;  // printed once when the switch turns on; may be null
    // Must start negative: switch_on reads the environment only then, so a change to the variable
    // after the first query is not seen.
    int state;
};

StartSwitch s_bisect = {"PSX_START_BISECT",
                        "kestravin: start-bisect ON (PSX_START_BISECT=1 — every SDL/cap/stage/sio Start sample; "
                        "hold Start 1s offline + online; compare streams)",
                        -1};
StartSwitch s_bisect_no_gc_update = {"PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT",
                                     "kestravin: start-bisect NO GameControllerUpdate in admit spin", -1};
StartSwitch s_bisect_no_tiphold = {"PSX_START_BISECT_NO_TIPHOLD_CAPTURE",
                                   "kestravin: start-bisect NO TipHold capture refresh", -1};
StartSwitch s_bisect_no_catchup = {"PSX_START_BISECT_NO_CATCHUP", "kestravin: start-bisect NO catch-up budget", -1};
StartSwitch s_bisect_no_replay = {"PSX_START_BISECT_NO_REPLAY_PRODUCE",
                                  "kestravin: start-bisect NO Replay tip produce", -1};
StartSwitch s_bisect_spin = {"PSX_START_BISECT_SPIN", nullptr, -1};
StartSwitch s_consumer = {"PSX_START_CONSUMER",
                          "kestravin: start-consumer ON (PSX_START_CONSUMER=1 — per-sim Start bit at SIO apply; "
                          "hold Start offline + online; compare game-visible timelines)",
                          -1};

uint32_t s_bisect_lines = 0;
uint32_t s_consumer_lines = 0;
uint32_t s_consumer_frame = 0;
// The last note printed for one slot; until seen is set, sim and start mean nothing and no edge
// can be told.
struct ConsumerSlot {
    uint32_t sim;
    int start;
    bool seen;
};
ConsumerSlot s_consumer_slots[3] = {};

int switch_on(StartSwitch& s)
{
    if (s.state < 0) {
        const char* v = std::getenv(s.variable);
        // Only the single character 1: "1x" or "true" leave it off.
        s.state = v && v[0] == '1' && v[1] == '\0';
        if (s.state && s.notice) {
            std::fprintf(stderr, "%s\n", s.notice);
            std::fflush(stderr);
        }
    }
    return s.state;
}

// ---- environment ------------------------------------------------------------------
const char* env_text(const char* name)
{
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so PSX_NET_PEER= leaves the earlier value alone instead
    // of clearing it.
    return v && *v ? v : nullptr;
}

// Taking the array by reference fixes its length at 64, so sizeof gives the buffer and not a
// pointer; longer text is cut and still ends in NUL.
void copy_address(char (&dst)[64], const char* src) { std::snprintf(dst, sizeof dst, "%s", src); }

int32_t env_int(const char* v) { return static_cast<int32_t>(std::strtol(v, nullptr, 10)); }

bool is(const char* v, const char* a, const char* b) { return !std::strcmp(v, a) || !std::strcmp(v, b); }

// The sticks' dead zone: within 23 of the centre reads as the centre.
uint8_t snap_dead_zone(uint8_t axis) { return axis >= 0x69 && axis <= 0x97 ? 0x80 : axis; }

const char* bisect_state(int v) { return v < 0 ? "na" : v ? "1" : "0"; }

}  // namespace

extern "C" {

// ---- the session request -------------------------------------------------------

void psx_netplay_config_defaults(PsxNetplayConfig* cfg)
{
    if (!cfg)
        return;
    // Zero is already the wanted value for the fields not set below: disabled, slot 0, default
    // transport, delay mode, empty peer and fingerprint. A new field starts as zero unless it gets
    // its own line.
    std::memset(cfg, 0, sizeof *cfg);
    cfg->slot_count = 2;
    cfg->input_player = -1;
    cfg->delay = 2;
    cfg->prediction = 4;
    cfg->session_id = 1;
    copy_address(cfg->bind, "0.0.0.0:7777");
}

void psx_netplay_apply_env(PsxNetplayConfig* cfg)
{
    if (!cfg)
        return;
    // Only variables that are set change the record, so it must be filled beforehand, as
    // psx_netplay_config_defaults does.
    const char* v;
    // The flags below only ever switch on, except the two that say both ways.
    if ((v = env_text("PSX_NETPLAY")) && v[0] != '0')
        cfg->enabled = 1;
    if ((v = env_text("PSX_NET_SLOT")))
        cfg->slot = env_int(v);
    if ((v = env_text("PSX_NET_SLOTS")))
        cfg->slot_count = env_int(v);
    if ((v = env_text("PSX_NET_INPUT_PLAYER")))
        cfg->input_player = env_int(v);
    if ((v = env_text("PSX_NET_DELAY")))
        cfg->delay = env_int(v);
    if ((v = env_text("PSX_NET_PREDICTION")))
        cfg->prediction = env_int(v);
    if ((v = env_text("PSX_NET_SESSION_ID")))
        cfg->session_id = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    if ((v = env_text("PSX_NET_BIND")))
        copy_address(cfg->bind, v);
    if ((v = env_text("PSX_NET_PEER")))
        copy_address(cfg->peer, v);
    if ((v = env_text("PSX_NET_TRANSPORT"))) {
        if (is(v, "ice", "ICE"))
            cfg->transport = PSX_NETPLAY_TRANSPORT_ICE;
        else if (is(v, "lan", "LAN"))
            cfg->transport = PSX_NETPLAY_TRANSPORT_LAN;
    }
    if ((v = env_text("PSX_NET_FORCE_TURN")) && v[0] != '0')
        cfg->force_turn = 1;
    if ((v = env_text("PSX_NET_MODE"))) {
        if (is(v, "rollback", "rb"))
            cfg->mode = PSX_NETPLAY_MODE_ROLLBACK;
        else if (is(v, "delay", "delay-sync"))
            cfg->mode = PSX_NETPLAY_MODE_DELAY;
    }
    // Only the first character counts: "0" clears the field and other text sets it, so an earlier
    // value can be overridden both ways.
    if ((v = env_text("PSX_NET_GUEST_MEMCARD")))
        cfg->guest_memcard = v[0] != '0';
    if ((v = env_text("PSX_NET_HOST_SPECTATES")))
        cfg->host_spectates = v[0] != '0';
    // Has to come after PSX_NET_MODE is read, since it overrides that choice; it also replaces a
    // rollback mode the record held before the call.
    if (!psx_mod_netplay_rollback_supported())
        cfg->mode = PSX_NETPLAY_MODE_DELAY;
}

void psx_netplay_prepare_start(PsxNetplayConfig* cfg, const int local_player_has_device[2],
                               const char* session_plan_fp, uint32_t guest_cycle_scale)
{
    if (!cfg)
        return;
    const int* has = local_player_has_device;
    // An explicit 0 or 1 is kept even if that player has no device. The slot is compared with 0
    // and 1 before it indexes the array because it may hold whatever number PSX_NET_SLOT gave.
    // With slot 1 and devices {0, 1}, player -1 becomes 1.
    if (cfg->input_player < 0 || cfg->input_player > 1) {
        if (has[0])
            cfg->input_player = 0;
        else if ((cfg->slot == 0 || cfg->slot == 1) && has[cfg->slot])
            cfg->input_player = cfg->slot;
        else
            cfg->input_player = has[1] ? 1 : 0;
    }
    cfg->slot_count = 2;

    char* fp = cfg->plan_fingerprint;
    // Cleared first so that a plan not taken leaves an empty text, and so that the fold below
    // starts from a fresh copy: a second XOR with the same scale would undo the first.
    // session_plan_fp must therefore not point at this field.
    fp[0] = '\0';
    if (session_plan_fp && (cfg->transport == PSX_NETPLAY_TRANSPORT_LAN || !psx_lobby_match_caps()->valid))
        std::snprintf(fp, sizeof cfg->plan_fingerprint, "%s", session_plan_fp);

    if (guest_cycle_scale != 1) {
        // The filler keeps the fold apart from any real fingerprint.
        static const char k_filler[] = "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c00000000";
        static_assert(sizeof k_filler == 65);
        // Guarantees that digits 56 to 63 exist before they are changed. The copy includes the
        // NUL, so a short or empty text becomes a full 64 digits.
        if (std::strlen(fp) != 64)
            std::memcpy(fp, k_filler, sizeof k_filler);
        char scale[9];
        std::snprintf(scale, sizeof scale, "%08x", guest_cycle_scale | 0x6C000000u);
        static const char k_hex[] = "0123456789abcdef";
        auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        // XORs digit by digit, which equals XORing the last 32 bits. Scale 3 prints as 6c000003,
        // so a tail of 0000000f becomes 6c00000c; on the filler's zero tail the result is 6c000003
        // itself. The mask keeps the table index in 0..15 even for a character that is no hex
        // digit.
        for (int i = 0; i < 8; i++)
            fp[56 + i] = k_hex[(value(fp[56 + i]) ^ value(scale[i])) & 0xF];
        std::printf("kestravin: netplay requires guest_cycle_scale %u on every peer\n", guest_cycle_scale);
    }
}

int psx_netplay_start(const PsxNetplayConfig*) { return -1; }

const char* psx_netplay_transport_name(void) { return "none"; }

// ---- pads --------------------------------------------------------------------------

void psx_netplay_normalize_pad(PsxNetPad* pad)
{
    if (!pad)
        return;
    pad->valid = 1;
    // Runs before the switch, so the default case there can only mean analog or JogCon.
    if (pad->pad_type > SIO_PAD_NEGCON)
        pad->pad_type = SIO_PAD_DIGITAL;
    switch (pad->pad_type) {
    case SIO_PAD_DIGITAL:
        std::memset(pad->axes, 0x80, sizeof pad->axes);
        break;
    // Snapping all four would turn a half-pressed button's 0x70 into 0x80.
    case SIO_PAD_NEGCON:
        // L, I and II are pressures, not sticks: no dead zone.
        pad->axes[0] = snap_dead_zone(pad->axes[0]);
        break;
    default:
        // 0x69 and 0x97 become 0x80, while 0x68 and 0x98 pass unchanged. Each axis is judged
        // alone, so one axis of a stick can snap while the other does not.
        for (uint8_t& a : pad->axes)
            a = snap_dead_zone(a);
        break;
    }
}

// Once per port per frame: a handful of setter calls, nothing else.
void psx_pad_apply_to_sio(uint32_t port, const PsxNetPad* pad)
{
    // Tested while port is still unsigned, so a negative number converted by a caller is refused
    // as well. pad->valid is not consulted.
    if (!pad || port > 1)
        return;
    const int p = static_cast<int>(port);
    // A pad on a multitap that carries no analog pads is digital only.
    if (p == sio_get_multitap_port() && sio_get_multitap() && !sio_get_multitap_analog())
        sio_set_pad_config_capable(p, 0);
    sio_set_pad_state_slot(p, pad->buttons);
    const uint8_t* a = pad->axes;
    if (pad->pad_type == SIO_PAD_NEGCON) {
        // The pad model sends these after the steering byte as I, II, L.
        sio_set_pad_sticks(p, a[0], 0x80, 0x80, 0x80);
        // With steering 0x80, L 0x10, I 0x20 and II 0x30 in the axes, the call passes 0x20, 0x30,
        // 0x10.
        sio_set_pad_negcon(p, a[2], a[3], a[1]);
    } else {
        sio_set_pad_sticks(p, a[0], a[1], a[2], a[3]);
        // Clears the pressures, so a port that was a negCon on an earlier frame does not keep its
        // last ones.
        sio_set_pad_negcon(p, 0, 0, 0);
    }
    // The range is tested again because a pad may arrive here without psx_netplay_normalize_pad;
    // type 7 requests digital.
    sio_request_pad_type(p, pad->pad_type <= SIO_PAD_NEGCON ? pad->pad_type : SIO_PAD_DIGITAL);
}

void psx_netplay_release_pads(void) { sio_netplay_canonicalize_session_pads(); }

// ---- Start-button diagnostics ----------------------------------------------------

int psx_start_bisect_enabled(void) { return switch_on(s_bisect); }
int psx_start_bisect_no_gc_update_in_admit(void) { return switch_on(s_bisect_no_gc_update); }
int psx_start_bisect_no_tiphold_capture(void) { return switch_on(s_bisect_no_tiphold); }
int psx_start_bisect_no_catchup(void) { return switch_on(s_bisect_no_catchup); }
int psx_start_bisect_no_replay_produce(void) { return switch_on(s_bisect_no_replay); }
int psx_start_bisect_spin_log(void) { return switch_on(s_bisect_spin); }

void psx_start_bisect_log(const char* path, uint32_t sim, int sdl, int cap, int deb, int sio, int latch,
                          int tip_hold, int resim)
{
    if (!switch_on(s_bisect))
        return;
    std::fprintf(stderr,
                 "kestravin: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s deb=%s sio=%s "
                 "latch=%d tip_hold=%d resim=%d\n",
                 ++s_bisect_lines, "offline", path ? path : "?", static_cast<uint32_t>(psx_host_mono_ms()), sim,
                 bisect_state(sdl), bisect_state(cap), bisect_state(deb), bisect_state(sio), latch != 0,
                 tip_hold != 0, resim != 0);
    std::fflush(stderr);
}

int psx_start_consumer_enabled(void) { return switch_on(s_consumer); }

// Each call takes a number, so it must be called once per frame; with the switch off the count
// stands still.
uint32_t psx_start_consumer_offline_frame(void) { return switch_on(s_consumer) ? ++s_consumer_frame : 0; }

void psx_start_consumer_note(uint32_t slot, uint32_t sim, uint16_t buttons)
{
    if (!switch_on(s_consumer) || slot > 2)
        return;
    ConsumerSlot& s = s_consumer_slots[slot];
    const int start = (buttons & 0x0008u) == 0;  // active low
    const char* edge = "-";
    // Only the slot's previous note is compared. After sim 5 released, a second sim 5 released is
    // quiet, sim 5 pressed prints the down arrow, and sim 6 pressed prints with edge "-".
    if (s.seen) {
        if (sim == s.sim && start == s.start)
            return;
        if (start != s.start)
            edge = start ? "↓" : "↑";
    }
    std::fprintf(stderr,
                 "kestravin: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u "
                 "resim=%d\n",
                 ++s_consumer_lines, "offline", sim, static_cast<int>(slot), start, edge, buttons,
                 static_cast<uint32_t>(psx_host_mono_ms()), 0);
    std::fflush(stderr);
    s = {sim, start, true};
}

}  // extern "C"
