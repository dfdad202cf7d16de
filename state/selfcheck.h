// The determinism self-check: with PSX_RB_SELFCHECK set it takes an
// in-memory snapshot at a safe guest address, records a span of frames
// (each frame's pads and a row of state digests), reloads the snapshot for
// warm-up and counted replays fed the recorded pads, and compares the
// replays' rows with each other. One PASS or FAIL line per window on
// standard error, every line beginning "kestravin: selfcheck". Emulation
// thread only; it never writes files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/psx_cpu.h"

extern "C" {

typedef struct PsxSelfcheckSettings {
    int32_t on;
    uint32_t interval;   // frames from one window's end to the next one's start, 120..1000000
    uint32_t span;       // frames per window, 4..120
    int32_t fault;       // nonzero: one stored digest bit flipped after the first replay
    uint32_t prime;      // warm-up replays, 0..4
    int32_t mash;        // nonzero: pseudo-random presses replace the player's
    uint32_t mash_rate;  // percent of input periods that press, 1..100
    uint32_t mash_seed;  // never 0
} PsxSelfcheckSettings;

// The PSX_RB_SELFCHECK* variables, read in decimal: a variable that is not
// a number takes its default, one outside its range the nearest end.
void psx_selfcheck_read_settings(PsxSelfcheckSettings* out);

// The pad masher: one decision per frame, an xorshift32 generator.
typedef struct PsxSelfcheckMash {
    uint32_t rng;
    uint16_t word;  // active low
    uint32_t hold_left;
    uint32_t latched_boundary;
    int32_t latched;
    uint32_t edges;
} PsxSelfcheckMash;
// x ^= x << 13, x ^= x >> 17, x ^= x << 5; a result of 0 becomes 0xA5A5A5A5.
uint32_t psx_selfcheck_xorshift(uint32_t x);
void psx_selfcheck_mash_reset(PsxSelfcheckMash* m, uint32_t seed);
// The button word of frame boundary; a frame already decided answers the
// same word again.
uint16_t psx_selfcheck_mash_step(PsxSelfcheckMash* m, uint32_t rate, uint32_t boundary);

// A digest row: the eight ports' pads, then the digests in this order.
enum {
    PSX_SC_CPU,
    PSX_SC_CLK,
    PSX_SC_TIM,
    PSX_SC_RAM,
    PSX_SC_DIRTY,
    PSX_SC_MOD,
    PSX_SC_CORE,
    PSX_SC_AV,
    PSX_SC_AUX,
    PSX_SC_CD,
    PSX_SC_SPAD,
    PSX_SC_DMA,
    PSX_SC_SIO_R,
    PSX_SC_SIO_P,
    PSX_SC_SIO_M,
    PSX_SC_SIO_T,
    PSX_SC_SIO_TAIL,
    PSX_SC_DIGESTS
};
typedef struct PsxSelfcheckRow {
    uint8_t pads[8][8];  // PsxNetPad records of ports 0..7
    uint32_t d[PSX_SC_DIGESTS];
} PsxSelfcheckRow;
// The digests of the machine now, the context's pc taken as 0 (where the
// guest stands between blocks is not part of its state); pads left zero.
void psx_selfcheck_take_row(const CPUState* ctx, PsxSelfcheckRow* out);
// Names of the compared parts that differ (all but mod, core and the SIO
// tail), joined by ",", into text (128 bytes); returns their number.
int psx_selfcheck_diff_parts(const PsxSelfcheckRow* a, const PsxSelfcheckRow* b, char text[128]);

// ---- the hooks ---------------------------------------------------------------------
// Start-up: reads the settings and arms the first window at frame 900.
void psx_selfcheck_init(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc);
// The interrupt check, beside the savestate poll: the snapshot, and the
// load when the present has not taken it.
void psx_selfcheck_poll(CPUState* ctx, uint32_t resume_pc);
// The present step: a load the window asked for at the present.
void psx_selfcheck_flush_load(void);
// The host's VBlank work; while hold is nonzero no new window opens.
void psx_selfcheck_finish_frame(int hold);
// The pad delivered to a port this frame, for the recording.
void psx_selfcheck_note_pad(int port, uint16_t buttons, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3,
                            uint8_t type);
// 1 when the masher replaced *buttons for this frame.
int psx_selfcheck_mash_override(uint16_t* buttons);
int psx_selfcheck_enabled(void);        // armed at all: idle skipping stays off
int psx_selfcheck_resim_active(void);   // recording or replaying
int psx_selfcheck_input_locked(void);   // live input must not reach the guest
int psx_selfcheck_replay_input(void);   // the recorded pads drive the guest
int psx_selfcheck_defer_present(void);  // a window is open

}  // extern "C"
