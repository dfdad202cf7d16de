// The lobby client of netplay, absent from this build: no socket exists
// behind these functions. Each answers as a client that never connects:
// actions refuse with -1, queries answer 0 or an empty text, setters do
// nothing, and the records it would receive are zero-filled statics that are
// never written (so the match capabilities are never valid). Text outputs
// take a null buffer and never write past the size given.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- records the lobby hands out --------------------------------------------------
enum { PSX_LOBBY_MAX_OFFERS = 12 };

// What the host offers a joining peer: its display aspect, the plan
// fingerprint it runs and the packages it offers.
typedef struct PsxLobbyMatchCaps {
    uint32_t valid;
    uint32_t aspect_num;
    uint32_t aspect_den;
    char plan_fingerprint[72];
    int32_t offer_count;  // 0..PSX_LOBBY_MAX_OFFERS
    struct {
        char id[96];
        char version[96];
        char features[392];  // "feature=value" tokens, comma-separated
    } offers[PSX_LOBBY_MAX_OFFERS];
} PsxLobbyMatchCaps;

typedef struct PsxLobbyJoinInfo {
    uint32_t valid;
    char room[64];
    char host_player_id[64];
    int32_t seat;
} PsxLobbyJoinInfo;

typedef struct PsxLobbyModOffer {
    uint32_t valid;
    char id[96];
    char version[96];
} PsxLobbyModOffer;

typedef struct PsxLobbyTurnCredentials {
    uint32_t valid;
    char url[128];
    char username[128];
    char credential[128];
} PsxLobbyTurnCredentials;

typedef struct PsxLobbyBiosOffer {
    uint32_t valid;
    uint32_t crc32;
    char name[64];
} PsxLobbyBiosOffer;

typedef struct PsxLobbyMemcardOffer {
    uint32_t valid;
    uint32_t size;
    char name[64];
} PsxLobbyMemcardOffer;

const PsxLobbyMatchCaps* psx_lobby_match_caps(void);
const PsxLobbyJoinInfo* psx_lobby_join_info(void);
const PsxLobbyModOffer* psx_lobby_mod_offer(void);
const PsxLobbyTurnCredentials* psx_lobby_turn_credentials(void);
const PsxLobbyBiosOffer* psx_lobby_bios_offer(void);
const PsxLobbyMemcardOffer* psx_lobby_memcard_offer(void);

// ---- the lobby service and this build's identity ------------------------------------
// PSX_NET_LOBBY_URL when set and not empty, else the built-in endpoint. The
// scheme is "wss": TURN credentials travel over this link, so plain "ws" is
// used only when the setting names it, and a setting without a scheme gets
// "wss".
const char* psx_lobby_default_url(void);
// 1 for seats 0..7.
int psx_lobby_seat_valid(uint32_t seat);
// Spectators are numbered from 64.
int psx_lobby_spectator_slot_base(void);
const char* psx_lobby_game_version(void);  // "0.0.0"
// The BIOS a session settles on: -1 when buf is null or size is below 9;
// else "openbios" (cut to size - 1), *mode 0 and an empty text through the
// outputs given, and 0.
int psx_lobby_settle_session_bios(char* buf, size_t size, int* mode, char* text, size_t text_size);
// Both write "this build has no lobby client" into buf and answer -1.
int psx_lobby_replay_room(const char* room, char* buf, size_t size);
int psx_lobby_ingest_record(const char* record, char* buf, size_t size);
// Both write an empty text and answer 0.
int psx_lobby_mod_xfer_failed(char* buf, size_t size);
int psx_lobby_json_str(const char* json, const char* key, char* buf, size_t size);
// Empty texts.
const char* psx_lobby_display_name(void);
const char* psx_lobby_player_id(void);
const char* psx_lobby_disc_fp(void);
const char* psx_lobby_host_player_id(void);
const char* psx_lobby_ice_launch_error(void);
const char* psx_lobby_automatch_error(void);

// ---- actions (refused: -1) -------------------------------------------------------------
int psx_lobby_connect(const char* url);
int psx_lobby_create(const char* name, int max_slots);
int psx_lobby_join(const char* room);
int psx_lobby_leave(void);
int psx_lobby_ice_take_hub(void);
int psx_lobby_kick(const char* player_id);
int psx_lobby_spectator_slot(void);
int psx_lobby_local_wire_slot(void);
int psx_lobby_move_member(const char* player_id, int seat);
int psx_lobby_mod_xfer_start(void);
int psx_lobby_mod_xfer_progress(void);
int psx_lobby_set_match_caps(const PsxLobbyMatchCaps* caps);
int psx_lobby_member_latency_ms(int member);
int psx_lobby_send_server_chat(const char* text);
int psx_lobby_send_signal(const char* to, const char* payload);
int psx_lobby_request_turn_credentials(void);
int psx_lobby_set_ready(int ready);
int psx_lobby_send_chat(const char* text);
int psx_lobby_report_chat(int message);
int psx_lobby_set_blocks(const char* player_ids);
int psx_lobby_automatch_request_rulesets(void);
int psx_lobby_automatch_queue(const char* ruleset);
int psx_lobby_automatch_cancel(void);
int psx_lobby_automatch_accept(void);
int psx_lobby_seat_move_self(int seat);
int psx_lobby_seat_swap_request(int seat);
int psx_lobby_seat_swap_respond(int accept);
int psx_lobby_request_start(void);
int psx_lobby_ready_message(int ready);
int psx_lobby_start_message(void);

// ---- queries (0, or a null record) ------------------------------------------------------
int psx_lobby_connected(void);
int psx_lobby_connecting(void);
int psx_lobby_list_count(void);
const void* psx_lobby_list_get(int index);
int psx_lobby_online_count(void);
const void* psx_lobby_online_get(int index);
int psx_lobby_relay_host_pref(void);
int psx_lobby_host_relay_status(void);
int psx_lobby_relay_via_ice_pref(void);
int psx_lobby_ice_available(void);
int psx_lobby_host_ice_status(void);
void* psx_lobby_ice_take_guest_agent(void);
int psx_lobby_allow_spectators_pref(void);
int psx_lobby_allow_spectators(void);
int psx_lobby_max_spectators(void);
int psx_lobby_spectator_count(void);
int psx_lobby_local_is_spectator(void);
int psx_lobby_in_lobby(void);
int psx_lobby_is_host(void);
int psx_lobby_need_mods_count(void);
const void* psx_lobby_need_mods_get(int index);
int psx_lobby_need_mods_can_transfer(void);
int psx_lobby_encode_match_caps(const PsxLobbyMatchCaps* caps, char* buf, size_t size);
int psx_lobby_decode_match_caps(const char* text, PsxLobbyMatchCaps* out);
int psx_lobby_member_count(void);
const void* psx_lobby_member_get(int index);
int psx_lobby_server_chat_count(void);
const void* psx_lobby_server_chat_get(int index);
int psx_lobby_member_is_host(int member);
int psx_lobby_poll_signal(char* buf, size_t size);
int psx_lobby_local_ready(void);
int psx_lobby_all_ready(void);
int psx_lobby_automatch_available(void);
int psx_lobby_automatch_ruleset_count(void);
const void* psx_lobby_automatch_ruleset_get(int index);
int psx_lobby_automatch_state(void);
int psx_lobby_automatch_queued_secs(void);
int psx_lobby_automatch_pool(void);
const void* psx_lobby_automatch_found_get(void);
const char* psx_lobby_automatch_room(void);
int psx_lobby_seat_swap_incoming(void);
int psx_lobby_seat_swap_outgoing(void);
int psx_lobby_chat_count(void);
const void* psx_lobby_chat_get(int index);
int psx_lobby_handoff_active(void);
int psx_lobby_launch_pending(void);

// ---- setters and steps (nothing to do) --------------------------------------------------
void psx_lobby_disconnect(void);
void psx_lobby_set_display_name(const char* name);
void psx_lobby_pump(void);
void psx_lobby_request_list(void);
void psx_lobby_set_game_identity(const char* game_id, const char* version);
void psx_lobby_set_disc_fp(const char* fingerprint);
void psx_lobby_set_max_slots(int slots);
void psx_lobby_set_relay_host_pref(int on);
void psx_lobby_host_relay_release_port(void);
void psx_lobby_set_relay_via_ice_pref(int on);
void psx_lobby_ice_discard(void);
void psx_lobby_ice_destroy_agent(void* agent);
void psx_lobby_set_allow_spectators(int on);
void psx_lobby_set_mod_offer(const PsxLobbyModOffer* offer);
void psx_lobby_mod_xfer_cancel(void);
void psx_lobby_set_local_match_caps(const PsxLobbyMatchCaps* caps);
void psx_lobby_resume_waiting_room_rtt(void);
void psx_lobby_clear_signals(void);
void psx_lobby_set_ice_signal_accept(int on);
void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer* offer);
void psx_lobby_set_memcard_offer(const PsxLobbyMemcardOffer* offer);
void psx_lobby_automatch_refuse_local(void);
void psx_lobby_seat_swap_clear(void);
void psx_lobby_chat_clear(void);
void psx_lobby_set_last_error(const char* text);
void psx_lobby_clear_launch_pending(void);

}  // extern "C"
