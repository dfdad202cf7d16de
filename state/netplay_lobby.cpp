// The lobby client without a connection: it never connects, so every
// action is refused, every list is empty and every record it would have
// received stays zero.
#include "state/netplay_lobby.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Written by nothing in this build.
const PsxLobbyMatchCaps s_match_caps{};
const PsxLobbyJoinInfo s_join_info{};
const PsxLobbyModOffer s_mod_offer{};
const PsxLobbyTurnCredentials s_turn_credentials{};
const PsxLobbyBiosOffer s_bios_offer{};
const PsxLobbyMemcardOffer s_memcard_offer{};

// The fallback psx_lobby_default_url hands out when the setting is missing or empty. That path
// returns it untouched, without the step that adds a scheme, so the text has to carry its own. As
// a static array it stays valid for the whole run.
const char k_lobby_endpoint[] = "wss://lobby.kestravin.net:8765";

// The one place that guards text outputs: a null buffer or a size of 0 is skipped, so callers here
// pass their arguments through unchecked. snprintf cuts and terminates, so "openbios" into 5 bytes
// gives "open". The text goes through "%s", so a percent sign in it is printed as it stands. text
// itself must not be null.
void write_text(char* buf, size_t size, const char* text)
{
    if (buf && size)
        std::snprintf(buf, size, "%s", text);
}

}  // namespace

extern "C" {

// These six getters return the address of a static record, never null and the same on each call,
// so the caller must not free it. What tells a caller that nothing was received is valid being 0,
// not the pointer.
const PsxLobbyMatchCaps* psx_lobby_match_caps(void) { return &s_match_caps; }
// valid has to be tested before seat here: the zeroed record holds seat 0, which
// psx_lobby_seat_valid accepts as a real seat.
const PsxLobbyJoinInfo* psx_lobby_join_info(void) { return &s_join_info; }
const PsxLobbyModOffer* psx_lobby_mod_offer(void) { return &s_mod_offer; }
const PsxLobbyTurnCredentials* psx_lobby_turn_credentials(void) { return &s_turn_credentials; }
const PsxLobbyBiosOffer* psx_lobby_bios_offer(void) { return &s_bios_offer; }
const PsxLobbyMemcardOffer* psx_lobby_memcard_offer(void) { return &s_memcard_offer; }

const char* psx_lobby_default_url(void)
{
    // Owns the text behind the returned pointer, so the result outlives the call. A later call
    // that takes the setting assigns it again, which can invalidate a pointer kept from before;
    // copy the text to hold on to it.
    static std::string url;
    // Read again on each call, so a changed setting shows up the next time the address is asked
    // for.
    const char* v = std::getenv("PSX_NET_LOBBY_URL");
    if (!v || !*v)
        return k_lobby_endpoint;
    url = std::strstr(v, "://") ? v : std::string("wss://") + v;
    return url.c_str();
}

// The unsigned parameter also rejects negative numbers: -1 arrives as 4294967295, which is not
// below 8.
int psx_lobby_seat_valid(uint32_t seat) { return seat < 8; }
// Far above the seats 0..7, so a spectator's number can never pass psx_lobby_seat_valid.
int psx_lobby_spectator_slot_base(void) { return 64; }
const char* psx_lobby_game_version(void) { return "0.0.0"; }

int psx_lobby_settle_session_bios(char* buf, size_t size, int* mode, char* text, size_t text_size)
{
    // Nine bytes are the 8 letters of "openbios" and the terminator, so the name is never cut once
    // this check passes. On refusal none of the outputs is written, mode and text included.
    if (!buf || size < 9)
        return -1;
    write_text(buf, size, "openbios");
    // 0 is the value of NETPLAY_BIOS_OPENBIOS in netplay_agreement.h, so the mode and the name
    // written above agree. Change one and the other has to follow.
    if (mode)
        *mode = 0;
    write_text(text, text_size, "");
    return 0;
}

// The room is ignored. The result is -1 even when buf is null, so the text is only an explanation
// and the return value is what counts.
int psx_lobby_replay_room(const char*, char* buf, size_t size)
{
    write_text(buf, size, "this build has no lobby client");
    return -1;
}

int psx_lobby_ingest_record(const char*, char* buf, size_t size)
{
    write_text(buf, size, "this build has no lobby client");
    return -1;
}

// Clears the buffer instead of leaving it alone, so a caller that prints it shows no leftover
// text.
int psx_lobby_mod_xfer_failed(char* buf, size_t size)
{
    write_text(buf, size, "");
    return 0;
}

// Neither the JSON nor the key is looked at, so the answer is the same for a key that is present
// and one that is not.
int psx_lobby_json_str(const char*, const char*, char* buf, size_t size)
{
    write_text(buf, size, "");
    return 0;
}

// These texts are literals, empty but never null, so they can be printed or compared without a
// null check. psx_lobby_automatch_room differs: it answers null.
const char* psx_lobby_display_name(void) { return ""; }
const char* psx_lobby_player_id(void) { return ""; }
const char* psx_lobby_disc_fp(void) { return ""; }
const char* psx_lobby_host_player_id(void) { return ""; }
const char* psx_lobby_ice_launch_error(void) { return ""; }
const char* psx_lobby_automatch_error(void) { return ""; }

// Refusing changes nothing: no argument is read or kept, and the queries further down give the
// same answers afterwards.
int psx_lobby_connect(const char*) { return -1; }
int psx_lobby_create(const char*, int) { return -1; }
int psx_lobby_join(const char*) { return -1; }
int psx_lobby_leave(void) { return -1; }
int psx_lobby_ice_take_hub(void) { return -1; }
int psx_lobby_kick(const char*) { return -1; }
// For the slot queries -1 means none; 0 could be taken for a real slot number.
int psx_lobby_spectator_slot(void) { return -1; }
int psx_lobby_local_wire_slot(void) { return -1; }
int psx_lobby_move_member(const char*, int) { return -1; }
int psx_lobby_mod_xfer_start(void) { return -1; }
int psx_lobby_mod_xfer_progress(void) { return -1; }
int psx_lobby_set_match_caps(const PsxLobbyMatchCaps*) { return -1; }
// A negative value cannot be mistaken for a measured latency of 0 ms.
int psx_lobby_member_latency_ms(int) { return -1; }
int psx_lobby_send_server_chat(const char*) { return -1; }
int psx_lobby_send_signal(const char*, const char*) { return -1; }
int psx_lobby_request_turn_credentials(void) { return -1; }
int psx_lobby_set_ready(int) { return -1; }
int psx_lobby_send_chat(const char*) { return -1; }
int psx_lobby_report_chat(int) { return -1; }
int psx_lobby_set_blocks(const char*) { return -1; }
int psx_lobby_automatch_request_rulesets(void) { return -1; }
int psx_lobby_automatch_queue(const char*) { return -1; }
int psx_lobby_automatch_cancel(void) { return -1; }
int psx_lobby_automatch_accept(void) { return -1; }
int psx_lobby_seat_move_self(int) { return -1; }
int psx_lobby_seat_swap_request(int) { return -1; }
int psx_lobby_seat_swap_respond(int) { return -1; }
int psx_lobby_request_start(void) { return -1; }
int psx_lobby_ready_message(int) { return -1; }
int psx_lobby_start_message(void) { return -1; }

int psx_lobby_connected(void) { return 0; }
int psx_lobby_connecting(void) { return 0; }
// The counts and getters go in pairs: a loop up to a count of 0 never reaches the getter, and the
// getter answers null for whatever index it is given.
int psx_lobby_list_count(void) { return 0; }
const void* psx_lobby_list_get(int) { return nullptr; }
int psx_lobby_online_count(void) { return 0; }
const void* psx_lobby_online_get(int) { return nullptr; }
int psx_lobby_relay_host_pref(void) { return 0; }
int psx_lobby_host_relay_status(void) { return 0; }
int psx_lobby_relay_via_ice_pref(void) { return 0; }
int psx_lobby_ice_available(void) { return 0; }
int psx_lobby_host_ice_status(void) { return 0; }
// Null means there is no agent to take over. psx_lobby_ice_destroy_agent ignores its argument, so
// handing this result back to it has no effect.
void* psx_lobby_ice_take_guest_agent(void) { return nullptr; }
int psx_lobby_allow_spectators_pref(void) { return 0; }
int psx_lobby_allow_spectators(void) { return 0; }
int psx_lobby_max_spectators(void) { return 0; }
int psx_lobby_spectator_count(void) { return 0; }
int psx_lobby_local_is_spectator(void) { return 0; }
int psx_lobby_in_lobby(void) { return 0; }
int psx_lobby_is_host(void) { return 0; }
int psx_lobby_need_mods_count(void) { return 0; }
const void* psx_lobby_need_mods_get(int) { return nullptr; }
int psx_lobby_need_mods_can_transfer(void) { return 0; }
// Answers 0 without touching buf, not even to terminate it, so the buffer must not be read as text
// after a 0. The decoder leaves its output record alone in the same way, and psx_lobby_poll_signal
// its buffer.
int psx_lobby_encode_match_caps(const PsxLobbyMatchCaps*, char*, size_t) { return 0; }
int psx_lobby_decode_match_caps(const char*, PsxLobbyMatchCaps*) { return 0; }
int psx_lobby_member_count(void) { return 0; }
const void* psx_lobby_member_get(int) { return nullptr; }
int psx_lobby_server_chat_count(void) { return 0; }
const void* psx_lobby_server_chat_get(int) { return nullptr; }
int psx_lobby_member_is_host(int) { return 0; }
int psx_lobby_poll_signal(char*, size_t) { return 0; }
int psx_lobby_local_ready(void) { return 0; }
int psx_lobby_all_ready(void) { return 0; }
int psx_lobby_automatch_available(void) { return 0; }
int psx_lobby_automatch_ruleset_count(void) { return 0; }
const void* psx_lobby_automatch_ruleset_get(int) { return nullptr; }
int psx_lobby_automatch_state(void) { return 0; }
int psx_lobby_automatch_queued_secs(void) { return 0; }
int psx_lobby_automatch_pool(void) { return 0; }
const void* psx_lobby_automatch_found_get(void) { return nullptr; }
const char* psx_lobby_automatch_room(void) { return nullptr; }
int psx_lobby_seat_swap_incoming(void) { return 0; }
int psx_lobby_seat_swap_outgoing(void) { return 0; }
int psx_lobby_chat_count(void) { return 0; }
const void* psx_lobby_chat_get(int) { return nullptr; }
int psx_lobby_handoff_active(void) { return 0; }
int psx_lobby_launch_pending(void) { return 0; }

// These keep no state, so they can be called repeatedly and in any order.
void psx_lobby_disconnect(void) {}
void psx_lobby_set_display_name(const char*) {}
void psx_lobby_pump(void) {}
void psx_lobby_request_list(void) {}
void psx_lobby_set_game_identity(const char*, const char*) {}
void psx_lobby_set_disc_fp(const char*) {}
void psx_lobby_set_max_slots(int) {}
// The preference is not stored: psx_lobby_relay_host_pref still answers 0 after it is switched on.
// The other setters behave alike, and a record passed to one never shows up in its getter.
void psx_lobby_set_relay_host_pref(int) {}
void psx_lobby_host_relay_release_port(void) {}
void psx_lobby_set_relay_via_ice_pref(int) {}
void psx_lobby_ice_discard(void) {}
void psx_lobby_ice_destroy_agent(void*) {}
void psx_lobby_set_allow_spectators(int) {}
void psx_lobby_set_mod_offer(const PsxLobbyModOffer*) {}
void psx_lobby_mod_xfer_cancel(void) {}
void psx_lobby_set_local_match_caps(const PsxLobbyMatchCaps*) {}
void psx_lobby_resume_waiting_room_rtt(void) {}
void psx_lobby_clear_signals(void) {}
void psx_lobby_set_ice_signal_accept(int) {}
void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer*) {}
void psx_lobby_set_memcard_offer(const PsxLobbyMemcardOffer*) {}
void psx_lobby_automatch_refuse_local(void) {}
void psx_lobby_seat_swap_clear(void) {}
void psx_lobby_chat_clear(void) {}
void psx_lobby_set_last_error(const char*) {}
void psx_lobby_clear_launch_pending(void) {}

}  // extern "C"
