// What the peers of a netplay session must agree on before it can run, and
// the texts a player sees when they cannot: which BIOS every peer boots, the
// known console BIOS images, why a match ended, why a start failed, which
// transport a session takes, and which session slot each connected seat of
// a hub gets. All pure functions of their arguments: no state, no logging.
//
// Texts go into caller buffers: a null buffer or a size of 0 writes
// nothing, anything else is cut to size - 1 bytes and terminated.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- BIOS agreement -------------------------------------------------------------
// The known console images are psx_known_bios_images (runtime/core/psx_bios_module.h).

// One player's offer; the field order is the record a peer sends.
typedef struct NetplayBiosOffer {
    uint32_t present;           // the offer is known
    uint32_t has_openbios;      // this build can boot the built-in OpenBIOS
    uint32_t has_dump;          // a usable dump for this game
    uint32_t prefers_openbios;
    uint32_t crc;               // of the dump, 0 without one
    uint32_t prefers_dump;
} NetplayBiosOffer;

enum {
    NETPLAY_BIOS_OPENBIOS = 0,  // everyone boots OpenBIOS
    NETPLAY_BIOS_DUMP = 1,      // everyone boots the common dump
    NETPLAY_BIOS_REFUSED = 2,
};
typedef struct NetplayBiosSettlement {
    int32_t mode;   // NETPLAY_BIOS_*
    uint32_t crc;   // the common dump's, only for NETPLAY_BIOS_DUMP
    int32_t first;  // the players that explain a refusal; -1 not set
    int32_t second;
} NetplayBiosSettlement;

// Everyone boots one dump when every offer holds a dump with the same CRC
// (OpenBIOS instead when nobody insists on the dump, somebody prefers
// OpenBIOS and everybody has it); any disagreement falls back to OpenBIOS
// when everybody has it, else is refused naming the players concerned.
// No offers (null or count <= 0): OpenBIOS.
NetplayBiosSettlement netplay_bios_settle(const NetplayBiosOffer* offers, int count);
// Why a refused settlement was refused; empty for any other (or null).
void netplay_bios_describe_refusal(const NetplayBiosSettlement* settlement, const NetplayBiosOffer* offers, int count,
                                   char* buf, size_t size);
// The known image's display name, else "BIOS %08x".
void netplay_bios_describe_crc(uint32_t crc, char* buf, size_t size);
// "%08x"; empty for 0.
void netplay_bios_format_crc(uint32_t crc, char* buf, size_t size);
// Only spaces or tabs, exactly 8 hex digits of either case, then only white
// space: anything else (a null text too) is 0, which no CRC can be told
// apart from.
uint32_t netplay_bios_parse_crc(const char* text);
// The session's BIOS, also the name of its savestate folder: "openbios",
// "scph1001", else "".
const char* netplay_bios_token(int mode);

// ---- why a match ended or could not start ---------------------------------------
// The player's text for an exit reason; null for an id without one (the
// barrier's "netplay_barrier_escape" and "sdl_window_close", null).
const char* netplay_exit_reason_text(const char* reason);
// The message for a failed start: code is the start's result, stage the
// failing step of a connection start (1 listening socket, 2 bind address,
// 3 socket, 4 peer address), err and err_text the system's error (errno
// here). Null bind or peer read as empty.
void netplay_start_failure_text(int code, int have_library, const char* bind, const char* peer, int stage, int err,
                                const char* err_text, char* buf, size_t size);
// A socket error number's class, POSIX or Windows numbering: 1 address in
// use, 2 access denied, 3 address not available, 0 anything else.
int bind_error_kind(int err);
// 1 when a boot-digest mismatch noted at since (0: none) has lasted limit
// ms at now; times wrap at 32 bits.
int netplay_boot_mismatch_final(uint32_t since_ms, uint32_t now_ms, uint32_t limit_ms);

// ---- transport and seats ----------------------------------------------------------
// The transport a session takes: t is the one asked for (a
// PSX_NETPLAY_TRANSPORT_* code), c2..c7 the engine's conditions; 0, 1, 2,
// or -1 when none fits.
int psx_transport_decide(int t, int c2, int c3, int c4, int c5, int c6, int c7);

enum {
    PSX_ICE_HUB_MAP_OK = 0,
    PSX_ICE_HUB_MAP_BAD_ARGS = 1,
    PSX_ICE_HUB_MAP_NO_SLOT = 2,       // a connected seat holds no session slot
    PSX_ICE_HUB_MAP_DUPLICATE = 3,     // two connections for one seat
    PSX_ICE_HUB_MAP_SLOT_UNUSED = 4,   // a session slot has no connection
};
// Gives each of seat_count connected seats (seats[i] its connection) a
// session slot 1..slot_count-1 in out_slots; slot 0 is the hub. By table,
// the slot is the first j >= 1 with table[j] == the connection (table has
// slot_count entries); else the connection itself, plus 1 with offset. 0,
// or -1 with a PSX_ICE_HUB_MAP_* code in out_err (when given).
int psx_ice_hub_map_seats(const int32_t* table, int by_table, int slot_count, int offset, const int32_t* seats,
                          int seat_count, int32_t* out_slots, int* out_err);
// "ok", "bad arguments", ... for the codes above; "unknown" for others.
const char* psx_ice_hub_map_error_text(int code);

}  // extern "C"
