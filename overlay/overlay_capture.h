// The overlay capture store: the evidence of code the game loaded and ran in
// written RAM, turned into overlay_captures.json for the outside toolchain,
// with a history of every distinct capture beside it. Captures are taken by
// auto-capture while the interpreter is busy in written RAM, just before a
// CD DMA overwrites executed code, and at shutdown. The emulation thread
// only copies memory and queues work; two background writers write files.
// Everything stays inactive until the set-up configures a capture path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {

// ---- configuration (the set-up thread, once) --------------------------------------------
// Capture file paths are shorter than this.
#define OVERLAY_CAPTURE_PATH_MAX 768
// Null or empty: "overlay_captures.json". 0 (with a message) for a path of
// OVERLAY_CAPTURE_PATH_MAX characters or more; else 1, the preserve writer
// running.
int overlay_capture_set_path(const char* path);
// The path "<dir>/overlay_captures.json" ("." for null); 1 when the preserve
// writer runs.
int overlay_capture_init(const char* dir);
int overlay_capture_set_out_dir(const char* dir);
int overlay_capture_set_enabled(int on);
// History of distinct captures and its addendum lines; the game id is
// sanitised, persist_dir (null or empty: none) receives an immutable copy
// of each new capture.
void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id);

// ---- CD-ROM DMA into RAM (emulation thread) ----------------------------------------------
// Before the transfer overwrites [addr, addr + len): executed code there is
// preserved and its evidence dropped. After it, with the stored bytes: the
// load enters the capture table.
void overlay_capture_before_dma(uint32_t addr, uint32_t len);
void overlay_capture_on_dma(uint32_t addr, uint32_t len, const uint8_t* bytes);

// ---- captures ------------------------------------------------------------------------------
// A capture of all RAM on the calling thread ("shutdown-or-manual"): its
// signature, 0 when it failed.
uint64_t overlay_capture_write_json(void);
int overlay_capture_count(void);
// CRC-32 of a zeroed buffer of size holding every table entry that starts
// in [addr, addr + size) at its offset; 0 when there is no buffer.
uint32_t overlay_capture_get_region_crc(uint32_t addr, uint32_t size);

// ---- auto-capture (emulation thread) ---------------------------------------------------------
int overlay_autocapture_set_enabled(int on);
// Once per guest VBlank, before the code provider's poll.
void overlay_autocapture_tick(void);
// Shutdown, after autocompile_shutdown and in this order: the auto-capture
// writer joined, then every pending snapshot written by the preserve
// writer, which is then stopped.
void overlay_autocapture_shutdown(void);
void overlay_capture_wait_pending(void);

// ---- status (every out-pointer may be null) -------------------------------------------------
void overlay_autocapture_get_status(int* enabled, uint64_t* triggers, uint64_t* last_dispatch_delta);
uint64_t overlay_autocapture_last_insns_delta(void);
void overlay_autocapture_get_futility(uint32_t* backoff, uint64_t* futile);
// "none", "write-join", "write-retry", "provider-pending", "disabled",
// "write-busy" or "interval": the gate that last held the tick back.
const char* overlay_autocapture_gate_name(void);
uint64_t overlay_autocapture_ms_since_sample(void);
void overlay_autocapture_get_gates(int* capture_active, int* write_state, int* job_pending, uint32_t* job_attempts,
                                   int* provider_pending, uint32_t* provider_attempts);

}  // extern "C"

namespace kv_overlay {

// FNV-1a 64 of bytes from this store's own offset basis; a capture's
// signature.
uint64_t capture_signature(const void* bytes, size_t n);
// The game id as history names carry it: letters, digits and '-' kept, any
// other byte '_', at most 63 characters, "UNKNOWN" when empty.
std::string capture_history_game_id(const char* id);
// Returns the store to its state before any configuration: writers stopped
// (pending work dropped), table emptied, every setting off. For tests.
void capture_store_reset();

}  // namespace kv_overlay
