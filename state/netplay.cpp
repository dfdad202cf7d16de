// The netplay interface without its engine: the session request is filled
// from the command line and the environment so that start-up can report it,
// and every session service declines.
#include "state/netplay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/crash_report.h"
#include "frontend/startup.h"
#include "runtime/sio/sio.h"
#include "state/savestate.h"

namespace {

const char* env_text(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

bool env_on(const char* name)
{
    const char* v = env_text(name);
    return v && v[0] != '0';
}

void copy_address(char (&dst)[64], const char* src)
{
    std::snprintf(dst, sizeof dst, "%s", src);
}

}  // namespace

extern "C" {

void psx_netplay_config_defaults(PsxNetplayConfig* cfg)
{
    *cfg = PsxNetplayConfig{};
    cfg->slots = 2;
    cfg->input_player = -1;
    cfg->delay = 2;
    cfg->prediction = 4;
    cfg->session_id = 1;
    copy_address(cfg->bind, "0.0.0.0:7777");
}

void psx_netplay_apply_env(PsxNetplayConfig* cfg)
{
    const char* v;
    if ((v = env_text("PSX_NETPLAY")))
        cfg->enabled = v[0] != '0';
    if ((v = env_text("PSX_NET_SLOT")))
        cfg->slot = std::atoi(v);
    if ((v = env_text("PSX_NET_SLOTS")))
        cfg->slots = std::atoi(v);
    if ((v = env_text("PSX_NET_INPUT_PLAYER")))
        cfg->input_player = std::atoi(v);
    if ((v = env_text("PSX_NET_DELAY")))
        cfg->delay = std::atoi(v);
    if ((v = env_text("PSX_NET_PREDICTION")))
        cfg->prediction = std::atoi(v);
    if ((v = env_text("PSX_NET_SESSION_ID")))
        cfg->session_id = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    if ((v = env_text("PSX_NET_BIND")))
        copy_address(cfg->bind, v);
    if ((v = env_text("PSX_NET_PEER")))
        copy_address(cfg->peer, v);
    if ((v = env_text("PSX_NET_TRANSPORT"))) {
        if (!std::strcmp(v, "ice") || !std::strcmp(v, "ICE"))
            cfg->transport = PSX_NETPLAY_TRANSPORT_ICE;
        else if (!std::strcmp(v, "lan") || !std::strcmp(v, "LAN"))
            cfg->transport = PSX_NETPLAY_TRANSPORT_LAN;
    }
    if (env_text("PSX_NET_FORCE_TURN"))
        cfg->force_turn = env_on("PSX_NET_FORCE_TURN");
    if ((v = env_text("PSX_NET_MODE"))) {
        if (!std::strcmp(v, "rollback") || !std::strcmp(v, "rb"))
            cfg->rollback = 1;
        else if (!std::strcmp(v, "delay") || !std::strcmp(v, "delay-sync"))
            cfg->rollback = 0;
    }
    if (env_text("PSX_NET_GUEST_MEMCARD"))
        cfg->guest_memcard = env_on("PSX_NET_GUEST_MEMCARD");
    if (env_text("PSX_NET_HOST_SPECTATES"))
        cfg->host_spectates = env_on("PSX_NET_HOST_SPECTATES");
    // No game module of this build supports rollback.
    cfg->rollback = 0;
}

int psx_netplay_start(const PsxNetplayConfig*) { return -1; }

void netplay_start_failure(int code, const PsxNetplayConfig* cfg)
{
    std::fprintf(stderr,
                 "kestravin: netplay start failed (%d) — this build has no netplay library "
                 "(slot=%d bind=%s peer=%s)\n",
                 code, cfg->slot, cfg->bind, cfg->peer[0] ? cfg->peer : "(none)");
}

int psx_netplay_active(void) { return 0; }
int psx_netplay_is_resimulating(void) { return 0; }
int psx_netplay_local_port(void) { return -1; }
int psx_netplay_in_load_barrier(void) { return 0; }
int psx_netplay_input_player(void) { return 0; }
uint32_t psx_netplay_sim_tick(void) { return 0; }
void psx_netplay_shutdown(void) {}
void psx_netplay_cold_reset(void) {}
void psx_netplay_bind_cpu(CPUState*) {}
void psx_netplay_bind_guest_saves(void) {}
void psx_netplay_finish_frame(void) {}
void netplay_barrier_admit(int) {}
void psx_netplay_rb_flush_resume(void) {}
int psx_netplay_rb_tip_holding(void) { return 0; }
int psx_netplay_catchup_budget(void) { return 0; }
void psx_netplay_catchup_consume_frame(void) {}
int psx_netplay_request_save(int) { return 0; }
int psx_netplay_request_load(int) { return 0; }
int psx_netplay_is_host(void) { return 0; }

void netplay_soft_exit(const char* reason)
{
    psx_crash_trace_set_exit_origin(reason);
    psx_netplay_shutdown();
    shutdown_runtime();
    std::exit(0);
}

void psx_pad_apply_to_sio(int port, const PsxNetPad* pad)
{
    if (!pad || port < 0 || port > 1)
        return;
    // A pad on a multitap that carries no analog pads is digital only.
    if (port == sio_get_multitap_port() && sio_get_multitap() && !sio_get_multitap_analog())
        sio_set_pad_config_capable(port, 0);
    sio_set_pad_state_slot(port, pad->buttons);
    const uint8_t* a = pad->axes;
    if (pad->type == SIO_PAD_NEGCON) {
        sio_set_pad_sticks(port, a[0], 0x80, 0x80, 0x80);
        sio_set_pad_negcon(port, a[2], a[3], a[1]);
    } else {
        sio_set_pad_sticks(port, a[0], a[1], a[2], a[3]);
        sio_set_pad_negcon(port, 0, 0, 0);
    }
    sio_request_pad_type(port, pad->type <= SIO_PAD_NEGCON ? pad->type : SIO_PAD_DIGITAL);
}

int psx_rewind_is_open(void) { return 0; }
void psx_rewind_set_enabled(int) {}
void psx_rewind_set_depth(int) {}
void psx_rewind_set_interval(int) {}
void psx_rewind_configure(uint32_t, uint32_t) {}
void psx_rewind_shutdown(void) {}

// The same null image as the closed savestate menu's.
void psx_rewind_overlay_image(const uint32_t** pixels, int* width, int* height)
{
    psx_savestate_menu_overlay_image(pixels, width, height);
}

double psx_rewind_slide(void) { return 0.0; }
int psx_rewind_toggle(void) { return 0; }
void psx_rewind_note_frame(void) {}
void psx_rewind_present_tick(uint32_t) {}
void psx_rewind_nav_held(int, int, int, int, uint32_t) {}
int psx_rewind_needs_present(void) { return 0; }
static int s_rewind_title_blocked = 0;
int psx_rewind_title_blocked(void) { return s_rewind_title_blocked; }
int psx_rewind_set_title_blocked(int blocked)
{
    s_rewind_title_blocked = blocked ? 1 : 0;
    return s_rewind_title_blocked;
}

// The harness needs PSX_RB_SELFCHECK and the rollback engine; without the
// engine there is nothing to check against.
void psx_selfcheck_init(CPUState*, uint32_t, uint32_t) {}
int psx_selfcheck_input_locked(void) { return 0; }
int psx_selfcheck_resim_active(void) { return 0; }
int psx_selfcheck_replay_input(void) { return 0; }
int psx_selfcheck_mash_override(uint16_t*) { return 0; }
void psx_selfcheck_note_pad(int, uint16_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) {}
void psx_selfcheck_finish_frame(int) {}

// They trace how a session's first Start press travels; without sessions
// there is nothing to trace.
int psx_start_bisect_enabled(void) { return 0; }
void psx_start_bisect_log(const char*, uint32_t, int, int, int, int, int, int, int) {}
int psx_start_consumer_enabled(void) { return 0; }
uint32_t psx_start_consumer_offline_frame(void) { return 0; }
void psx_start_consumer_note(int, uint32_t, uint16_t) {}

int psx_netplay_rb_recover_null_pc(CPUState*, uint32_t*) { return 0; }
int psx_netplay_cd_bisect_active(void) { return 0; }
}
