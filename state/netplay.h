// The netplay interface. The netplay engine (transport, lobby and rollback)
// is absent from this build: no session ever starts, so every query answers
// "inactive" with a fixed value and the launch path that asks for a session
// is refused. What is real here is the session request start-up fills and
// logs, the pad record host input hands to the SIO every frame, and the two
// Start-button diagnostics that trace one button through that path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/psx_cpu.h"
#include "state/netplay_rollback.h"
#include "state/selfcheck.h"

extern "C" {

// ---- the session request -------------------------------------------------------
enum {
    PSX_NETPLAY_TRANSPORT_ICE = 1,
    PSX_NETPLAY_TRANSPORT_LAN = 2,
};
enum {
    PSX_NETPLAY_MODE_DELAY = 0,  // lockstep
    PSX_NETPLAY_MODE_ROLLBACK = 1,
};

// What start-up gathers from the defaults, the environment and the command
// line, in that rising order. The field order is the record's layout, which
// an engine reads. Texts always hold their terminating NUL.
typedef struct PsxNetplayConfig {
    int32_t enabled;
    int32_t slot;            // local session slot
    int32_t host_spectates;  // the host only watches
    int32_t slot_count;      // start-up makes it 2 before starting
    int32_t input_player;    // local player driving this peer; -1 chosen at launch
    int32_t delay;           // input delay in frames
    int32_t prediction;      // rollback prediction window in frames
    int32_t force_turn;      // relayed connection only
    int32_t transport;       // 0 default, else PSX_NETPLAY_TRANSPORT_*
    int32_t mode;            // PSX_NETPLAY_MODE_*
    int32_t guest_memcard;   // the guest's own card saves in the session
    char plan_fingerprint[65];  // 64 lower-case hex digits or empty
    uint32_t session_id;
    char bind[64];  // "host:port"
    char peer[64];
} PsxNetplayConfig;

// Null does nothing. Clears the record: 2 slots, input player -1, delay 2,
// prediction 4, session id 1, bind "0.0.0.0:7777".
void psx_netplay_config_defaults(PsxNetplayConfig* cfg);
// Null does nothing. Overrides from PSX_NETPLAY and the PSX_NET_* variables;
// malformed numbers read as their leading digits (or 0), unknown transport
// and mode texts are ignored, addresses are cut to 63 characters. The mode
// falls back to delay when the title does not support rollback.
void psx_netplay_apply_env(PsxNetplayConfig* cfg);
// Start-up's adjustments just before the start. An input player outside
// 0..1 becomes the first local player with a device (player 1 first, then
// the one the slot names, then player 2; else 0); the slot count becomes 2;
// the plan fingerprint becomes session_plan_fp (null: content negotiation
// off) when the transport is LAN or the lobby offers no valid match, else
// empty; a guest cycle scale other than 1 is folded into its last 8 digits
// so that peers with different scales never agree, and announced on
// standard output.
void psx_netplay_prepare_start(PsxNetplayConfig* cfg, const int local_player_has_device[2],
                               const char* session_plan_fp, uint32_t guest_cycle_scale);
// Always -1 here: the session cannot start.
int psx_netplay_start(const PsxNetplayConfig* cfg);
// "none": no transport exists.
const char* psx_netplay_transport_name(void);

// ---- the pad a frame delivers ----------------------------------------------------
// One port's pad for one frame, as local input resolves it and a session
// would exchange it: 8 bytes, the same layout wherever it is stored or sent.
// Pad types are the SIO model's: 0 digital, 1 analog, 2 JogCon, 3 negCon.
// For types 1 and 2 the axes are left X, left Y, right X, right Y; for a
// negCon they are steering, L, I, II.
typedef struct PsxNetPad {
    uint16_t buttons;  // active low; bit 3 is Start
    uint8_t axes[4];   // 0x80 centre
    uint8_t pad_type;
    uint8_t valid;     // 1 when the record holds a sample
} PsxNetPad;

// The canonical form of a sample before it leaves the machine: marked
// valid, an unknown type made digital, a digital pad's axes centred and the
// sticks' dead zone (0x69..0x97) snapped to 0x80; a negCon snaps only its
// steering. The buttons are never changed. Null does nothing.
void psx_netplay_normalize_pad(PsxNetPad* pad);
// Writes one sample into the SIO pad model of port 0 or 1 (other ports and
// a null pad are ignored): buttons, sticks (a negCon's steering, its
// analog bytes from axes 2, 3, 1) and a request for its type (an unknown
// type requests digital).
void psx_pad_apply_to_sio(uint32_t port, const PsxNetPad* pad);
// Puts the SIO's pad side into the canonical state a session starts from.
void psx_netplay_release_pads(void);

// ---- session state (never active here) -----------------------------------------
// Every subsystem tests this to leave its netplay paths.
int psx_netplay_active(void);
int psx_netplay_is_running(void);
int psx_netplay_is_resimulating(void);
int psx_netplay_is_host(void);
int psx_netplay_is_spectator(void);
int psx_netplay_host_spectates(void);
// The local session slot and SIO port: -1, no session.
int psx_netplay_local_slot(void);
int psx_netplay_local_port(void);
int psx_netplay_input_player(void);
int psx_netplay_input_delay(void);  // 2
int psx_netplay_seat_count(void);
int psx_netplay_peer_seats(void);
uint32_t psx_netplay_sim_tick(void);
int psx_netplay_rollback_mode(void);
// 1 while the session waits in its load barrier.
int psx_netplay_in_load_barrier(void);
int psx_netplay_consume_load_apply_failed(void);
int psx_netplay_input_desync(void);
int psx_netplay_peer_disconnected(void);
int psx_netplay_ice_failed(void);
int psx_netplay_content_note(void);
int psx_netplay_remote_lead(void);
uint32_t psx_netplay_resolved_through(void);
uint32_t psx_netplay_hash_confirm_through(void);
int psx_netplay_cd_bisect_active(void);  // 0: the CD-timing bisection log is off
void psx_netplay_cd_bisect_arm(void);

// ---- the admit barrier's services ------------------------------------------------
// How long a running session waits for a silent peer: 1500 ms.
uint32_t psx_netplay_running_liveness_timeout_ms(void);
int psx_netplay_poll_admit(void);  // 1: admitted
int psx_netplay_needs_local_sample(void);
void psx_netplay_stage_local(const PsxNetPad* pad);
// The pad the session simulates for a port: 0, none.
int psx_netplay_sim_pad(int port, PsxNetPad* out);
// Writes 0xFFFF (all released) to out when given; answers 0.
int psx_netplay_live_pad_buttons(uint16_t* out);
void psx_netplay_touch_peer_liveness(void);
void psx_netplay_wait_recv(uint32_t ms);
void psx_netplay_pump(void);
void netplay_barrier_admit(int pad_override);
// Texts the barrier and the debug server report. Buffers may be null; a
// text is cut to size - 1 characters and always terminated.
// "off" and both counters 0; answers 0.
int psx_netplay_diag_snapshot(char* buf, size_t size, int* counter_a, int* counter_b);
// "off".
void psx_netplay_link_diag(char* buf, size_t size);
// "" for a size of 1, else "off"; sim and lead 0.
void psx_netplay_admit_wait_info(char* buf, size_t size, int* sim, int* lead);
void psx_netplay_diag_tick(void);
void psx_netplay_pad_trace_dev(void);

// ---- the session's frame, views and lifecycle (nothing to do without one) ----------
void psx_netplay_finish_frame(void);
int psx_netplay_catchup_budget(void);
void psx_netplay_catchup_consume_frame(void);
// The rectangle of this peer's own view: 0, none (outputs untouched).
int psx_netplay_local_view(int* x, int* y, int* w, int* h);
int psx_netplay_local_view_shed(void);
void psx_netplay_present_local_view(void);
void psx_netplay_local_view_clear(void);
int psx_netplay_ice_stash_from_lobby(void);
int psx_netplay_ice_stash_held(void);
void psx_netplay_ice_stash_discard(void);
void psx_netplay_shutdown(void);
void psx_netplay_cold_reset(void);
void psx_netplay_bind_cpu(CPUState* ctx);
void psx_netplay_bind_guest_saves(void);
// Called at every interrupt check with the PC execution resumes at.
void psx_netplay_poll_snap(CPUState* ctx, uint32_t pc);
void psx_netplay_on_rb_snap_loaded(void);
void psx_netplay_hc_fork_recovery_restart(void);
void psx_netplay_hc_fork_recovery_clear(void);
// Savestates in step with the peer: 1 when the session took the request;
// never here.
int psx_netplay_request_save(int slot);
int psx_netplay_request_load(int slot);

// ---- rewind (absent: no history is kept) ----------------------------------------
// Answers for a system without rewind: no snapshots, disabled, never open,
// nothing to draw; the title's block is the one state kept.
int psx_rewind_enabled(void);
int psx_rewind_snap_count(void);
int psx_rewind_is_open(void);
int psx_rewind_needs_present(void);
// The view's controls: it never opens (toggle answers 0), cancel and
// accept have nothing to act on.
int psx_rewind_toggle(void);
int psx_rewind_cancel(void);
int psx_rewind_accept(void);
void psx_rewind_set_enabled(int on);
void psx_rewind_set_depth(int frames);
void psx_rewind_set_interval(int frames);
void psx_rewind_configure(uint32_t bios_checksum, uint32_t game_token);
void psx_rewind_shutdown(void);
void psx_rewind_note_frame(void);
void psx_rewind_poll(CPUState* ctx, uint32_t pc);
void psx_rewind_move(int step);
void psx_rewind_nav_held(int left, int right, int accept, int cancel, uint32_t now_ms);
void psx_rewind_present_tick(uint32_t now_ms);
// The strip the renderer would draw: a null 0 x 0 image through the outputs
// given; answers 0. Nothing slides into view.
int psx_rewind_overlay_image(const uint32_t** pixels, int* width, int* height);
double psx_rewind_slide(void);
// The title's rewind block: kept, though there is no rewind to block.
int psx_rewind_title_blocked(void);
int psx_rewind_set_title_blocked(int blocked);

// ---- Start-button diagnostics ----------------------------------------------------
// Each switch is read from its variable on first use and then held; it is
// on only when the variable is exactly "1". Lines go to standard error.
// PSX_START_BISECT: one line per Start sample along the input path.
int psx_start_bisect_enabled(void);
// PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT: the admit loop skips its gamepad refresh.
int psx_start_bisect_no_gc_update_in_admit(void);
// PSX_START_BISECT_NO_TIPHOLD_CAPTURE: no local capture while the rollback tip is held.
int psx_start_bisect_no_tiphold_capture(void);
// PSX_START_BISECT_NO_CATCHUP and PSX_START_BISECT_NO_REPLAY_PRODUCE: nothing reads them here.
int psx_start_bisect_no_catchup(void);
int psx_start_bisect_no_replay_produce(void);
// PSX_START_BISECT_SPIN: the admit loop logs each spin.
int psx_start_bisect_spin_log(void);
// With start-bisect on, one line for a sample taken at path (null: "?").
// sdl, cap, deb and sio are Start states, negative when not known.
void psx_start_bisect_log(const char* path, uint32_t sim, int sdl, int cap, int deb, int sio, int latch,
                          int tip_hold, int resim);
// PSX_START_CONSUMER: the Start bit of each port as applied to the SIO.
int psx_start_consumer_enabled(void);
// With start-consumer on, the next offline frame number from 1; else 0.
uint32_t psx_start_consumer_offline_frame(void);
// Logs slot 0..2's Start bit for a frame: on the first note, on an edge,
// and once per new frame; a repeat of the same frame and state is quiet.
void psx_start_consumer_note(uint32_t slot, uint32_t sim, uint16_t buttons);

}  // extern "C"
