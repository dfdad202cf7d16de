/* SPU: the console's sound processor.
 *
 * The register file at 0x1F801C00-0x1F801DFF with the read-only current
 * volumes at 0x1F801E00-0x1F801E5F, 512 KiB of sound RAM filled by the
 * transfer FIFO or DMA channel 4, 24 ADPCM voices with envelopes, volume
 * sweeps and noise, reverb in a work area of sound RAM, the interrupt on an
 * address match, and the CD audio input. The SPU has no clock of its own:
 * every register access, DMA word, CD push and audio pump first renders
 * every whole 768-cycle sample period (44100 Hz) up to the current guest
 * cycle, so each access sees and changes the state at its own guest time.
 * Rendered stereo frames wait in an output ring that the host audio pump
 * drains.
 *
 * The audio trace lives here too: counting taps at fixed points of the
 * audio path and an event ring of notable steps, for diagnostics.
 *
 * Emulation thread only, except audio trace tap 2 (host output), which the
 * audio callback thread feeds.
 */
#ifndef SPU_H
#define SPU_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- constants ------------------------------------------------------------------ */

/* Guest-visible: the size of sound RAM and the register windows. */
#define SPU_RAM_BYTES        0x80000u
#define SPU_REG_BASE         0x1F801C00u
#define SPU_REG_END          0x1F801DFFu /* last writable register byte */
#define SPU_VOL_CUR_END      0x1F801E5Fu /* last readable byte */
#define SPU_VOICES           24

/* Sample clock: one stereo frame per 768 guest cycles (33.8688 MHz / 44100). */
#define SPU_CYCLES_PER_SAMPLE 768u
#define SPU_OUTPUT_RATE       44100u
/* The output ring and the CD audio ring, in stereo frames (eight seconds). */
#define SPU_OUTPUT_RING_FRAMES 16384u
#define SPU_CD_RING_FRAMES     352800u
/* Frames rendered at a time. */
#define SPU_CHUNK_FRAMES       2048u

/* SPU event ring (key on/off, ends, interrupts), diagnostics. */
#define SPU_EVENT_RING         0x100000u
enum {
    SPU_EV_KEYON = 1, SPU_EV_KEYOFF = 2, SPU_EV_END_STOP = 3, SPU_EV_END_LOOP = 4, SPU_EV_IRQ = 5
};

typedef struct SpuEvent {
    uint64_t seq;
    uint32_t frame;     /* host frame count when recorded */
    uint8_t kind;       /* SPU_EV_* */
    uint8_t voice;      /* 0-47; 0xFF for an interrupt */
    uint16_t pitch;
    uint32_t address;   /* start, cur_addr, repeat address or matched unit, by kind */
    uint16_t adsr_lo, adsr_hi, vol_l, vol_r;
} SpuEvent;

/* Counters and levels for the debug view. */
typedef struct SpuDebugInfo {
    uint16_t ctrl;
    uint32_t active_mask;          /* guest voices 0-23 */
    int16_t main_l, main_r;        /* effective main volumes / 2 */
    int16_t cd_l, cd_r;
    uint32_t key_on_count;
    uint64_t render_frames, nonzero_frames;
    int32_t last_peak, peak;
    uint32_t cd_frame_count;
    uint64_t cd_push_frames, cd_overflow_frames, cd_underflow_frames;
} SpuDebugInfo;

/* ---- init and reset ------------------------------------------------------------ */

/* Power-on reset: sound RAM, registers, voices, latches, reverb, rings and
 * counters cleared, the private sample banks freed, the shadow mix reset;
 * the sample clock starts counting at the next catch-up. */
void spu_init(void);

/* ---- guest ports ------------------------------------------------------------- */

/* A 16-bit register (32-bit bus accesses arrive as one 16-bit access at
 * their address). Reads outside 0x1F801C00-0x1F801E5F answer 0; writes
 * outside 0x1F801C00-0x1F801DFF are dropped. */
uint32_t spu_read(uint32_t addr);
void spu_write(uint32_t addr, uint32_t value);
/* The control register, for the sample-event scheduler (bit 6 enables the
 * SPU interrupt). */
uint16_t spu_ctrl_read(void);

/* DMA channel 4: one word into sound RAM at the transfer address (returns
 * the advanced address), one word out of it; always ready. A word whose
 * last byte would pass the end of sound RAM is dropped (reads 0) while the
 * address still advances and wraps. */
uint32_t spu_dma_write(uint32_t word);
uint32_t spu_dma_read(void);
int spu_dma_ready(void);

/* ---- sound RAM ----------------------------------------------------------------- */

uint8_t* spu_get_ram(void);
uint8_t* spu_get_ram_ptr(void);
uint32_t spu_get_ram_bytes(void);
/* Copies min(len, size - offset) bytes; 0 when offset is past the end or dst
 * is null. */
uint32_t spu_ram_peek(uint32_t offset, void* dst, uint32_t len);

/* ---- advance and output ------------------------------------------------------- */

/* Renders every whole sample period up to the current guest cycle; the
 * remainder carries to the next call. The result carries no meaning. */
int spu_catch_up(void);
/* A predicate asked once per catch-up: while it answers nonzero, rendered
 * frames are not put into the output ring. Installed once by start-up. */
typedef int (*SpuOutputGateFn)(void);
void spu_set_output_gate(SpuOutputGateFn gate);
/* The output ring: stereo frames (left, right), oldest first. */
uint32_t spu_output_available(void);
uint32_t spu_output_pop(int16_t* dst, uint32_t frames);
uint32_t spu_output_drop(uint32_t frames); /* returns frames left */
void spu_output_flush(void);
/* Frames the full ring lost to newer ones since power on. */
uint64_t spu_output_overflow_drops(void);

/* ---- CD audio input -------------------------------------------------------------- */

/* Decoded CD audio from the CD-ROM controller (XA-ADPCM and CD-DA): stereo
 * frames of two signed 16-bit samples at 44100 Hz, mixed with the CD
 * volumes. The SPU is caught up first so earlier samples take the older
 * audio. Nothing happens for a null pointer or a count of 0 or less; a full
 * ring loses its oldest frames. */
void spu_cd_audio_push(const int16_t* frames, int32_t count);
/* Empties the ring and zeroes its counters (initialisation, disc changes,
 * restarted reads). */
void spu_cd_audio_reset(void);
/* Frames pushed since the last reset. */
uint64_t spu_cd_audio_frames_pushed(void);

/* ---- snapshots (stored formats: the savestate's SPU sections) ---------------------- */

/* The state payload, little-endian: 3316 bytes, 6460 while private voices
 * are in use; 3312 and 6456 are the same layouts without the final field,
 * the cycles since the last rendered sample. Sound RAM is its own section
 * (spu_get_ram_ptr, spu_get_ram_bytes), the CD audio ring another. */
#define SPU_SNAPSHOT_BYTES          3316u
#define SPU_SNAPSHOT_PRIVATE_BYTES  6460u
uint32_t spu_snapshot_bytes(void);
int spu_snapshot_len_ok(size_t size);
/* Catches the SPU up, then writes the payload; with a null buffer it only
 * counts. Returns the bytes written (or counted). */
uint32_t spu_snapshot_write(uint8_t* buffer);
/* 1 when the SPU could hold the payload: the read's own test, with nothing
 * restored. */
int spu_snapshot_validate(const uint8_t* buffer, size_t size);
/* 1 when restored; 0 (nothing changed) for another size or a payload with
 * values the SPU could not hold. The output ring is emptied. */
int spu_snapshot_read(const uint8_t* buffer, size_t size);
/* CRC-32 of a fresh payload's registers (bytes 0-511), guest voices
 * (512-3247) and the rest. */
void spu_snapshot_part_digests(uint32_t out[3]);

/* The CD audio ring: a 32-bit frame count n (at most SPU_CD_RING_FRAMES),
 * then n frames of two 16-bit samples, oldest first. */
uint32_t spu_cd_snapshot_bytes(void);
uint32_t spu_cd_snapshot_write(uint8_t* buffer);
/* 1 when restored; 0 (nothing changed) unless size = 4 + 4n with n within
 * the ring. The ring's counters are kept. */
int spu_cd_snapshot_read(const uint8_t* buffer, size_t size);

/* ---- private sample banks and voices (the mods' sounds) ----------------------------- */

/* Banks 1-31 hold ADPCM data of mods; bank 0 stands for sound RAM. A bank
 * is registered once and lives until spu_init. Each call returns 1 when
 * done, 0 (nothing changed) when refused. */
#define SPU_SAMPLE_BANKS 32
/* A copy of length bytes (a multiple of 16, 1..SPU_RAM_BYTES). A bank that
 * exists is never replaced: registering it again succeeds only with the same
 * data. */
int spu_register_sample_bank(uint32_t index, const void* data, uint32_t length);
/* Guest voice 0-23 plays its next key on from bank 0-31 (a registered one
 * unless 0). */
int spu_bind_next_voice_bank(uint32_t voice, uint32_t bank);

/* The eight register words of a private voice, in a voice's register order. */
typedef struct SpuPrivateVoiceParams {
    uint16_t vol_l, vol_r, pitch, start, adsr_lo, adsr_hi, env, loop;
} SpuPrivateVoiceParams;
/* Private voice 0-23 (beside guest voice 0-23, which it leaves alone) keys on
 * from registered bank 1-31 at offset start x 8; mode bit 0 plays noise, bit
 * 1 feeds the reverb. Private voices render from the next catch-up on, as
 * guest voices do, their blocks from their bank alone. */
int spu_private_voice_play(uint32_t voice, uint32_t bank, const SpuPrivateVoiceParams* params, uint32_t mode);
/* Releases the private voices of the mask's bits 0-23 that play. */
int spu_private_voice_stop(uint32_t mask);
int spu_private_voice_volume(uint32_t voice, uint16_t left, uint16_t right);
/* The playing private voices, bit v for voice v. */
uint32_t spu_private_voice_active(void);

/* ---- shadow mix ---------------------------------------------------------------------- */

/* A floating-point re-mix of the voices beside the console-exact one, which
 * replaces the exact mix only while a verifier judges the two equivalent
 * (level and correlation over windows of 65536 frames). Off unless the
 * setting or PSX_AUDIO_SHADOW switches it on. */
int spu_shadow_set_enabled(int on); /* the setting; returns !!on */
int spu_shadow_enabled(void);       /* PSX_AUDIO_SHADOW when set, else the setting */
void spu_shadow_reset(void);
/* A rendered chunk (stereo frames), which the shadow may replace. */
void spu_shadow_process(int16_t* frames, uint32_t count);

typedef struct SpuShadowInfo {
    int32_t enabled, active;
    uint64_t degrades;
    float correlation, ratio, gain;
    char reason[160];
} SpuShadowInfo;
void spu_shadow_get_info(SpuShadowInfo* dst);

/* What the shadow mix takes of each frame of the chunk rendered last. */
typedef struct SpuShadowTapVoice {
    int16_t s[4];    /* samples s-1, s0, s+1, s+2 */
    float t;         /* the pitch counter / 4096 */
    int16_t env;
    int16_t vol_l, vol_r;  /* effective volumes / 2 */
    uint8_t valid;
} SpuShadowTapVoice;
typedef struct SpuShadowTapFrame {
    SpuShadowTapVoice voice[48];
    int16_t main_l, main_r;  /* effective main volumes / 2 */
    int32_t enabled;         /* the SPU was enabled */
} SpuShadowTapFrame;
const SpuShadowTapFrame* spu_shadow_tap_buffer(void);
uint32_t spu_shadow_tap_count(void);

/* ---- diagnostics ------------------------------------------------------------------- */

typedef struct SpuGlobalState {
    uint16_t ctrl, main_l, main_r;
    uint32_t kon, koff;        /* latches, 24 bits */
    uint32_t pmon, non, eon;   /* register pairs */
    uint32_t endx;             /* 24 bits */
    uint32_t active_mask;
    uint8_t irq_flag, reverb_on;
    uint32_t irq_addr, reverb_mbase;  /* byte addresses */
    uint32_t rev_cur, capture_pos;
    uint16_t noise_lfsr;
    uint32_t sweep_mask_l, sweep_mask_r;  /* voices whose volume register sweeps */
    uint8_t main_sweep;        /* bit 0 left, bit 1 right */
} SpuGlobalState;

typedef struct SpuVoiceState {
    int32_t active;
    uint16_t vol_l, vol_r, pitch, start, adsr_lo, adsr_hi, loop;  /* registers */
    uint32_t cur_addr, repeat_addr;
    uint8_t flags;
    uint32_t sample_idx;
    uint16_t phase;            /* low 16 bits */
    int16_t env;
    uint8_t env_phase;
    int16_t vol_cur_l, vol_cur_r;
} SpuVoiceState;

void spu_debug_info(SpuDebugInfo* out);
void spu_get_global_state(SpuGlobalState* out);
/* Guest voice 0-23; zeroed for any other. */
void spu_get_voice_state(int voice, SpuVoiceState* out);
uint64_t spu_event_total(void);
/* The newest min(n, recorded, ring) events, oldest first; returns the count. */
uint32_t spu_event_get(SpuEvent* dst, uint32_t n);
void spu_event_reset(void);
/* The console's 512-entry Gaussian interpolation table (exact table). */
extern const int16_t spu_gauss_table[512];

/* ---- audio trace ------------------------------------------------------------------- */

/* Taps: 0 SPU output, 1 CD input, 2 host output, 3 the dry voice sum. */
enum { AUDIO_TAP_SPU_OUT = 0, AUDIO_TAP_CD_IN = 1, AUDIO_TAP_HOST = 2, AUDIO_TAP_DRY = 3, AUDIO_TAPS = 4 };
/* Event kinds (kind 11 has no name). */
enum {
    AUDIO_EV_REG = 1, AUDIO_EV_RENDER = 2, AUDIO_EV_SKIP = 3, AUDIO_EV_UNDERRUN = 4, AUDIO_EV_MUTE = 5,
    AUDIO_EV_UNMUTE = 6, AUDIO_EV_CD_PUSH = 7, AUDIO_EV_DMA = 8, AUDIO_EV_XA_ZERO = 9, AUDIO_EV_SINK_DROP = 10,
    AUDIO_EV_DMA_FROM_SPU = 11
};
#define AUDIO_TRACE_RING 0x80000u

typedef struct AudioTraceEvent {
    uint64_t seq;
    uint64_t smp;     /* tap 0's frame count when recorded */
    uint32_t frame;   /* the last frame number noted */
    uint16_t kind;
    uint16_t zero;
    uint32_t a, b;
} AudioTraceEvent;

typedef struct AudioTraceStats {
    uint64_t frames[AUDIO_TAPS], nonzero[AUDIO_TAPS], audible[AUDIO_TAPS];
    uint32_t peak[AUDIO_TAPS];
    uint64_t pump_calls, pump_skips, underruns;
    uint32_t queue_hiwater, queue_lowater; /* low water 0 before any pump */
    uint64_t mutes, unmutes, events;
} AudioTraceStats;

/* Zeroes the taps, the ring position and the counters; tap rates stay. */
void audio_trace_init(void);
void audio_trace_set_tap_rate(uint32_t tap, uint32_t rate);
uint32_t audio_trace_tap_rate(uint32_t tap);
void audio_trace_note_frame(uint32_t frame);
/* Counts count stereo frames into a tap (frames, non-silent, audible, peak). */
void audio_trace_pcm(uint32_t tap, const int16_t* frames, int32_t count);
void audio_trace_event(uint32_t kind, uint32_t a, uint32_t b);
void audio_trace_get_stats(AudioTraceStats* out);
uint64_t audio_trace_tap_total(uint32_t tap);
uint64_t audio_trace_events_total(void);
/* The newest min(n, recorded, ring) events, oldest first. */
uint32_t audio_trace_events_get(AudioTraceEvent* dst, uint32_t n);
/* Taps 0, 1 and 3 keep their newest AUDIO_TRACE_PCM_FRAMES frames. A WAV
 * file (16-bit stereo at the tap's rate) of count frames (0: all held) from
 * the tap's frame start (-1: the oldest held), fewer when fewer are held.
 * Returns the frames written, or -1 for tap 2 or another tap without
 * samples there, a start outside what is held, or a failed write (which
 * leaves no file). */
#define AUDIO_TRACE_PCM_FRAMES 0x10000u
int64_t audio_trace_dump_wav(uint32_t tap, const char* path, int64_t start, int64_t count);

#ifdef __cplusplus
}
#endif

#endif
