// The netplay interface. The netplay engine (transport, lobby and rollback)
// is absent from this build: no session ever starts, so every query answers
// "inactive" and the launch path that asks for a session is refused.
#pragma once

#include <cstdint>

#include "runtime/core/psx_cpu.h"

extern "C" {

// ---- the session request -------------------------------------------------------
enum {
    PSX_NETPLAY_TRANSPORT_ICE = 1,
    PSX_NETPLAY_TRANSPORT_LAN = 2,
};

typedef struct PsxNetplayConfig {
    int32_t enabled;
    int32_t slot;
    int32_t slots;
    int32_t input_player;  // -1: chosen at launch
    int32_t delay;
    int32_t prediction;
    uint32_t session_id;
    char bind[64];
    char peer[64];
    int32_t transport;     // 0 unset, else PSX_NETPLAY_TRANSPORT_*
    int32_t force_turn;
    int32_t rollback;      // 1 rollback, 0 delay-based
    int32_t guest_memcard;
    int32_t host_spectates;
    char plan[65];         // session plan fingerprint, 64 hex digits
} PsxNetplayConfig;

// Clears the record: 2 slots, input player -1, delay 2, prediction 4,
// session id 1, bind "0.0.0.0:7777".
void psx_netplay_config_defaults(PsxNetplayConfig* cfg);
// Overrides from PSX_NETPLAY and the PSX_NET_* variables.
void psx_netplay_apply_env(PsxNetplayConfig* cfg);
// Always -1 here: the session cannot start.
int psx_netplay_start(const PsxNetplayConfig* cfg);
// The line that reports a failed start, with slot, bind and peer.
void netplay_start_failure(int code, const PsxNetplayConfig* cfg);

// ---- session state (never active here) -----------------------------------------
int psx_netplay_active(void);
int psx_netplay_is_resimulating(void);
// 1 while the session waits in its load barrier.
int psx_netplay_in_load_barrier(void);
// The session's local port (-1, no session) and the local input player (0).
int psx_netplay_local_port(void);
int psx_netplay_input_player(void);
uint32_t psx_netplay_sim_tick(void);
void psx_netplay_shutdown(void);
void psx_netplay_cold_reset(void);
void psx_netplay_bind_cpu(CPUState* ctx);
void psx_netplay_bind_guest_saves(void);
// The per-frame services of a session (never called without one).
void psx_netplay_finish_frame(void);
void netplay_barrier_admit(int pad_override);
void psx_netplay_rb_flush_resume(void);
int psx_netplay_rb_tip_holding(void);
int psx_netplay_catchup_budget(void);
void psx_netplay_catchup_consume_frame(void);
// Savestates in step with the peer: 1 when the session took the request;
// never here.
int psx_netplay_request_save(int slot);
int psx_netplay_request_load(int slot);
int psx_netplay_is_host(void);
// Ends a session, recording reason ("sdl_window_close", "netplay_escape")
// as the run's exit origin; does not return.
[[noreturn]] void netplay_soft_exit(const char* reason);

// ---- the pad a frame delivers ----------------------------------------------------
// One port's pad for one frame, as local input resolves it and a session
// would exchange it. Pad types: 0 digital, 1 analog, 2 JogCon, 3 negCon;
// for a negCon the axes are the twist, then its three analog bytes in the
// order psx_pad_apply_to_sio takes them.
typedef struct PsxNetPad {
    uint16_t buttons;  // active low
    uint8_t axes[4];   // left X, left Y, right X, right Y; 0x80 centre
    uint8_t type;
    uint8_t valid;     // 1 when the record was filled
} PsxNetPad;
// The pad on SIO port 0 or 1 (others and a null pad are ignored): its
// buttons, sticks (a negCon's twist, its analog bytes from axes 2, 3, 1)
// and a request for its type (4 and above request digital).
void psx_pad_apply_to_sio(int port, const PsxNetPad* pad);

// ---- rewind (absent: no history is kept) ----------------------------------------
int psx_rewind_is_open(void);
void psx_rewind_set_enabled(int on);
void psx_rewind_set_depth(int frames);
void psx_rewind_set_interval(int frames);
void psx_rewind_configure(uint32_t bios_checksum, uint32_t game_token);
void psx_rewind_shutdown(void);
// The strip the renderer would draw: never open, a null 0 x 0 image (null
// outputs are skipped), nothing slid into view.
void psx_rewind_overlay_image(const uint32_t** pixels, int* width, int* height);
double psx_rewind_slide(void);
// The view's controls: it never opens (toggle answers 0), and the frame,
// present and navigation calls have nothing to do.
int psx_rewind_toggle(void);
void psx_rewind_note_frame(void);
void psx_rewind_present_tick(uint32_t now_ms);
void psx_rewind_nav_held(int left, int right, int accept, int cancel, uint32_t now_ms);
int psx_rewind_needs_present(void);
// The title's rewind block: kept, though there is no rewind to block.
int psx_rewind_title_blocked(void);
int psx_rewind_set_title_blocked(int blocked);

// ---- the determinism self-check (never armed here) --------------------------------
void psx_selfcheck_init(CPUState* ctx, uint32_t bios_checksum, uint32_t game_token);
int psx_selfcheck_input_locked(void);
int psx_selfcheck_resim_active(void);
int psx_selfcheck_replay_input(void);
// 1 when the button masher replaced *buttons for this frame.
int psx_selfcheck_mash_override(uint16_t* buttons);
// The pad delivered to a port this frame, for the recording's comparison.
void psx_selfcheck_note_pad(int port, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry,
                            uint8_t type);
void psx_selfcheck_finish_frame(int multitap);

// ---- Start-button diagnostics of the session start (off here) -------------------
int psx_start_bisect_enabled(void);
void psx_start_bisect_log(const char* tag, uint32_t frame, int host_start, int pad_start, int v0, int v1, int v2,
                          int v3, int v4);
int psx_start_consumer_enabled(void);
uint32_t psx_start_consumer_offline_frame(void);
void psx_start_consumer_note(int port, uint32_t frame, uint16_t buttons);

// ---- machine core ----------------------------------------------------------------
// Rollback recovery of a chain that ended with pc 0: non-zero with *out_pc
// to resume at, 0 to decline.
int psx_netplay_rb_recover_null_pc(CPUState* ctx, uint32_t* out_pc);

// 0: the CD-timing bisection log is off.
int psx_netplay_cd_bisect_active(void);

}  // extern "C"
