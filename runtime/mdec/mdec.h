/* MDEC: the movie decoder.
 *
 * The guest writes a command word and its parameter halfwords to the data
 * port (usually through DMA channel 0); a decode command decodes each block
 * as soon as its parameters are in: run-length coded blocks are dequantised,
 * put through the fixed-point inverse DCT and, for colour, converted from
 * YCbCr into 16x16 macroblocks of 24-bit or 15-bit pixels (monochrome output
 * is one 8-bit or 4-bit value per pixel). The guest reads the pixels back
 * from the same port, each 8x8 block of a macroblock in turn, or through DMA
 * channel 1, whole macroblocks as sixteen rows of sixteen pixels. While a
 * whole macroblock (or monochrome block) waits to be read, the decoder
 * stalls and DMA channel 0 waits with it.
 *
 * 0x1F801820: command/parameter words (write), output words (read);
 * 0x1F801824: control (write) and status (read).
 *
 * Emulation thread only.
 */
#ifndef MDEC_H
#define MDEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- guest-visible constants ---------------------------------------------------- */

#define MDEC_DATA_ADDR 0x1F801820u
#define MDEC_CTRL_ADDR 0x1F801824u

/* Command numbers (bits 29-31 of the command word). */
#define MDEC_CMD_DECODE 1u
#define MDEC_CMD_QUANT  2u
#define MDEC_CMD_SCALE  3u

/* Output depths (bits 27-28 of a decode command). */
#define MDEC_DEPTH_4BIT  0u
#define MDEC_DEPTH_8BIT  1u
#define MDEC_DEPTH_24BIT 2u
#define MDEC_DEPTH_15BIT 3u

/* Status word bits. */
#define MDEC_STAT_DATA_OUT_REQ 0x08000000u
#define MDEC_STAT_DATA_IN_REQ  0x10000000u
#define MDEC_STAT_BUSY         0x20000000u
#define MDEC_STAT_INPUT_FULL   0x40000000u
#define MDEC_STAT_OUTPUT_EMPTY 0x80000000u

/* Control word bits. */
#define MDEC_CTRL_RESET       0x80000000u
#define MDEC_CTRL_DMA_IN      0x40000000u
#define MDEC_CTRL_DMA_OUT     0x20000000u

/* The stored block order: zigzag index -> position in the 8x8 coefficient
 * block, which is kept transposed (column-major). */
extern const uint8_t zigzag_to_linear[64];

/* ---- init and reset ----------------------------------------------------------- */

/* Power-on state; checks the vector inverse DCT and colour conversion
 * against their scalar forms and aborts on a mismatch. */
void mdec_init(void);

/* ---- guest ports ------------------------------------------------------------ */

uint32_t mdec_read(uint32_t addr);
void mdec_write(uint32_t addr, uint32_t value);

/* ---- DMA channels 0 and 1 (the DMA controller moves the words) -------------- */

/* 1 when the MDEC takes input words: no whole macroblock or block waits to
 * be read and no command is full (a new command may start, or parameters
 * are still missing). */
int mdec_dma_write_ready(void);
void mdec_dma_write_word(uint32_t word);
/* Takes words until a whole macroblock or block waits (none past the word
 * that completed it) or the command is full; returns how many it took. */
uint32_t mdec_dma_write_words(const uint32_t* src, uint32_t count);
/* 1 while a whole macroblock or block waits to be read. */
int mdec_dma_read_ready(void);
uint32_t mdec_dma_read_word(void);
uint32_t mdec_dma_read_words(uint32_t* dst, uint32_t count);

/* ---- activity (read by the host's per-frame work) --------------------------------- */

/* Decode commands since power on. */
uint32_t mdec_get_decode_count(void);
/* 1 when a colour decode ran within the last frames x 10 ms (+ 5 ms). */
int mdec_recently_active(uint32_t frames);
/* Guest cycles since the last colour decode; -1 when none. */
int64_t mdec_color_age_cycles(void);

/* State outside the struct of mdec_internal.h (read by presentation every
 * frame); mdec_init resets both. */
extern uint32_t g_mdec_decode_count;
extern int64_t mdec_last_color_decode_cycle; /* -1000: none */

/* ---- snapshot (savestate section 15; a stored format, little-endian) --------------- */

#define MDEC_SNAPSHOT_VERSION     2u
#define MDEC_SNAPSHOT_HEADER_SIZE 340u

/* Bytes the section needs; 0 when it would not fit in 32 bits. */
uint32_t mdec_snapshot_bytes(void);
/* Writes mdec_snapshot_bytes() bytes; returns the count. */
uint32_t mdec_snapshot_write(uint8_t* buffer);
/* 1 when buffer holds a section this build reads. */
int mdec_snapshot_validate(const uint8_t* buffer, size_t size);
/* 1 when restored; 0 (state untouched) when the section is refused. */
int mdec_snapshot_read(const uint8_t* buffer, size_t size);

/* ---- diagnostics ------------------------------------------------------------- */

typedef struct MdecDebugState {
    uint32_t command, expected_halfwords, input_count, output_size, output_pos;
    uint8_t output_depth, output_signed, output_bit15, busy, input_full, enable_dma_in, enable_dma_out;
    uint32_t last_status;
    uint32_t decode_macroblocks, decode_blocks, decode_stop_reason, decode_input_pos, decode_input_end;
    uint32_t dma_in_words, dma_out_words, dma_read_underflows;
} MdecDebugState;

/* Why the last decode stopped. */
enum {
    MDEC_STOP_COMPLETE = 1,
    MDEC_STOP_COLOR_CR = 2, /* 2-7: input ran out before Cr, Cb, Y1, Y2, Y3, Y4 */
    MDEC_STOP_MONO_INCOMPLETE = 4
};

void mdec_debug_get_state(MdecDebugState* out);
/* The scale table as stored (transposed, scaled down) and the quantisation
 * tables, for tests and the debug server. */
void mdec_debug_get_tables(int16_t scale[64], uint8_t luma[64], uint8_t chroma[64]);
uint32_t mdec_debug_get_event_total(void);
uint32_t mdec_debug_copy_events(void* out, uint32_t max);
void mdec_debug_clear(void);
void mdec_debug_dma_in_start(uint32_t addr);
void mdec_debug_dma_in_end(uint32_t addr, uint32_t words);
void mdec_debug_dma_out_start(uint32_t addr);
void mdec_debug_dma_out_end(uint32_t addr, uint32_t words);

#ifdef __cplusplus
}
#endif

#endif
