// The netplay session's answers without an engine: no session exists, so
// each query answers as for a machine playing alone and each step has
// nothing to do. No socket, thread or timer lives behind these.
#include <cstdio>

#include "state/netplay.h"

extern "C" {

int psx_netplay_active(void) { return 0; }
int psx_netplay_is_running(void) { return 0; }
int psx_netplay_is_resimulating(void) { return 0; }
int psx_netplay_is_host(void) { return 0; }
int psx_netplay_is_spectator(void) { return 0; }
int psx_netplay_host_spectates(void) { return 0; }
// Slot and port answer -1 because 0 could be read as a real one, while the yes-or-no queries
// around them use 0 for no.
int psx_netplay_local_slot(void) { return -1; }
int psx_netplay_local_port(void) { return -1; }
int psx_netplay_input_player(void) { return 0; }
// A fixed delay that is reported although no session is active, so a non-zero value here does not
// mean that one is running.
int psx_netplay_input_delay(void) { return 2; }
int psx_netplay_seat_count(void) { return 0; }
int psx_netplay_peer_seats(void) { return 0; }
uint32_t psx_netplay_sim_tick(void) { return 0; }
int psx_netplay_rollback_mode(void) { return 0; }
int psx_netplay_in_load_barrier(void) { return 0; }
int psx_netplay_consume_load_apply_failed(void) { return 0; }
int psx_netplay_input_desync(void) { return 0; }
int psx_netplay_peer_disconnected(void) { return 0; }
int psx_netplay_ice_failed(void) { return 0; }
int psx_netplay_content_note(void) { return 0; }
int psx_netplay_remote_lead(void) { return 0; }
uint32_t psx_netplay_resolved_through(void) { return 0; }
uint32_t psx_netplay_hash_confirm_through(void) { return 0; }
int psx_netplay_cd_bisect_active(void) { return 0; }
void psx_netplay_cd_bisect_arm(void) {}

// Only a number for callers to read: nothing in this group measures time against it.
uint32_t psx_netplay_running_liveness_timeout_ms(void) { return 1500; }
// Answers yes at once, because a machine playing alone has no peer input to wait for. With 0 here,
// a loop that waits for admission would never get past it.
int psx_netplay_poll_admit(void) { return 1; }
int psx_netplay_needs_local_sample(void) { return 0; }
void psx_netplay_stage_local(const PsxNetPad*) {}
// The pad record is left unwritten, so its contents mean nothing after a 0.
int psx_netplay_sim_pad(int, PsxNetPad*) { return 0; }

int psx_netplay_live_pad_buttons(uint16_t* out)
{
    // All 16 bits set is the console's pad state with nothing pressed, as its buttons read 0 when
    // held. A caller that ignores the 0 result still sees an idle pad.
    if (out)
        *out = 0xFFFF;
    return 0;
}

void psx_netplay_touch_peer_liveness(void) {}
void psx_netplay_wait_recv(uint32_t) {}
void psx_netplay_pump(void) {}
void netplay_barrier_admit(int) {}

// Each output is optional and handled on its own: the counters are zeroed even when buf is null.
int psx_netplay_diag_snapshot(char* buf, size_t size, int* counter_a, int* counter_b)
{
    // The whole word needs 4 bytes; a size of 3 leaves "of", still terminated.
    if (buf && size)
        std::snprintf(buf, size, "off");
    if (counter_a)
        *counter_a = 0;
    if (counter_b)
        *counter_b = 0;
    return 0;
}

void psx_netplay_link_diag(char* buf, size_t size)
{
    if (buf && size)
        std::snprintf(buf, size, "off");
}

void psx_netplay_admit_wait_info(char* buf, size_t size, int* sim, int* lead)
{
    // With a size of 1 only the terminator fits, so the text is chosen empty from the start.
    if (buf && size)
        std::snprintf(buf, size, "%s", size > 1 ? "off" : "");
    if (sim)
        *sim = 0;
    if (lead)
        *lead = 0;
}

void psx_netplay_diag_tick(void) {}
void psx_netplay_pad_trace_dev(void) {}

void psx_netplay_finish_frame(void) {}
int psx_netplay_catchup_budget(void) { return 0; }
void psx_netplay_catchup_consume_frame(void) {}
// None of the four outputs is written, so a caller must go by the 0 and not read them.
int psx_netplay_local_view(int*, int*, int*, int*) { return 0; }
int psx_netplay_local_view_shed(void) { return 0; }
void psx_netplay_present_local_view(void) {}
void psx_netplay_local_view_clear(void) {}
int psx_netplay_ice_stash_from_lobby(void) { return 0; }
int psx_netplay_ice_stash_held(void) { return 0; }
void psx_netplay_ice_stash_discard(void) {}
void psx_netplay_shutdown(void) {}
void psx_netplay_cold_reset(void) {}
void psx_netplay_bind_cpu(CPUState*) {}
void psx_netplay_bind_guest_saves(void) {}
void psx_netplay_poll_snap(CPUState*, uint32_t) {}
void psx_netplay_on_rb_snap_loaded(void) {}
void psx_netplay_hc_fork_recovery_restart(void) {}
void psx_netplay_hc_fork_recovery_clear(void) {}
// The request is dropped, not queued: no later step picks it up, and the 0 is the only sign of
// that.
int psx_netplay_request_save(int) { return 0; }
int psx_netplay_request_load(int) { return 0; }

}  // extern "C"
