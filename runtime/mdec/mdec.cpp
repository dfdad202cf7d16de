// The MDEC model: the command word and its parameters, the quantisation and
// scale tables, the decode of each block as the parameters that hold it come
// in, the output buffer the data port and DMA channel 1 drain, the status
// word, and savestate section 15. Buffers grow by doubling and are never
// shrunk; a buffer that cannot grow drops the command or the block being
// produced, never writes past its end. The state is MdecState
// (mdec_internal.h).
#include "runtime/mdec/mdec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/psx_timing.h"
#include "runtime/mdec/mdec_codec.h"
#include "runtime/mdec/mdec_internal.h"

// ---- state ----------------------------------------------------------------------------------
MdecState mdec;
// The scale matrix as the vector inverse DCT reads it, rebuilt from mdec.scale.
static MdecIdctTables s_idct;

// Activity that presentation reads.
extern "C" {
uint32_t g_mdec_decode_count = 0;
int64_t mdec_last_color_decode_cycle = -1000;
}
static constexpr int64_t k_no_decode = -1000;

// 10 ms and 5 ms of guest time.
static constexpr uint64_t k_cycles_10ms = 338688, k_cycles_5ms = 169344;

static constexpr uint32_t k_input_initial = 256, k_output_initial = 4096;
static constexpr uint32_t k_macroblock24_bytes = 768, k_macroblock15_bytes = 512, k_mono_block_bytes = 64;

static inline uint64_t now(void) { return psx_get_cycle_count(); }
static inline bool params_missing(void) { return mdec.busy && mdec.input_count < mdec.expected_halfwords; }
// A decode command in progress: its parameters still coming, or its blocks
// still to be decoded.
static inline bool decode_busy(void) { return mdec.busy && (mdec.command >> 29) == MDEC_CMD_DECODE; }

// ---- output order -----------------------------------------------------------------------------
// The decoder puts out each block as it finishes it: a colour macroblock as
// the 8x8 pixels of Y1, Y2, Y3 and Y4 in turn, each row by row, which is the
// order the data port reads them in. DMA channel 1 reads whole macroblocks,
// each as sixteen rows of sixteen pixels. The buffer holds the output in the
// decoder's order and always begins at a macroblock (or monochrome block).

static inline bool color_depth(uint8_t depth) { return depth >= MDEC_DEPTH_24BIT; }

// The end of the whole macroblocks (or monochrome blocks) in the output;
// each size a constant, so no word DMA reads costs a division.
static inline uint32_t whole_units_end(void)
{
    const uint32_t n = mdec.output_size;
    switch (mdec.decoded_depth) {
    case MDEC_DEPTH_24BIT: return n - n % k_macroblock24_bytes;
    case MDEC_DEPTH_15BIT: return n - n % k_macroblock15_bytes;
    case MDEC_DEPTH_8BIT: return n - n % k_mono_block_bytes;
    default: return n - n % (k_mono_block_bytes / 2);
    }
}

// Output the data port can read, and whole macroblocks or blocks for DMA.
static inline bool output_pending(void) { return mdec.output_pos < mdec.output_size; }
static inline bool unit_pending(void) { return mdec.output_pos < whole_units_end(); }

// After a read: once everything is read at the end of a macroblock or
// block, the buffer starts again; a decoder stalled on its output goes on
// once no whole one waits.
static void decode_run(void);
static inline void output_read(void)
{
    if (mdec.output_pos >= mdec.output_size && whole_units_end() == mdec.output_size)
        mdec.output_size = mdec.output_pos = 0;
    if (decode_busy() && !unit_pending())
        decode_run();
}

// Where in the buffer the byte DMA reads at pos lies, for a macroblock of
// eight-pixel half rows of Half bytes.
template <uint32_t Half>
static inline uint32_t dma_order(uint32_t pos)
{
    constexpr uint32_t k_mb = 32 * Half, k_row = 2 * Half;
    const uint32_t q = pos % k_mb, row = q / k_row, in_row = q % k_row;
    const uint32_t block = (row >= 8 ? 2u : 0u) + (in_row >= Half ? 1u : 0u);
    return pos - q + block * (k_mb / 4) + (row & 7u) * Half + in_row % Half;
}

// ---- buffers ----------------------------------------------------------------------------------

static bool grow_input(uint32_t halfwords)
{
    if (halfwords <= mdec.input_capacity && mdec.input)
        return true;
    uint32_t cap = mdec.input_capacity ? mdec.input_capacity : k_input_initial;
    while (cap < halfwords)
        cap *= 2;
    void* p = std::realloc(mdec.input, static_cast<size_t>(cap) * sizeof(uint16_t));
    if (!p)
        return false;
    mdec.input = static_cast<uint16_t*>(p);
    mdec.input_capacity = cap;
    return true;
}

static bool grow_output(uint32_t bytes)
{
    if (bytes <= mdec.output_capacity && mdec.output)
        return true;
    uint32_t cap = mdec.output_capacity ? mdec.output_capacity : k_output_initial;
    while (cap < bytes) {
        if (cap > 0x7FFFFFFFu)
            return false;
        cap *= 2;
    }
    void* p = std::realloc(mdec.output, cap);
    if (!p)
        return false;
    mdec.output = static_cast<uint8_t*>(p);
    mdec.output_capacity = cap;
    return true;
}

// Room for n more output bytes; false drops what was to be appended.
static uint8_t* output_append(uint32_t n)
{
    if (!grow_output(mdec.output_size + n))
        return nullptr;
    uint8_t* at = mdec.output + mdec.output_size;
    mdec.output_size += n;
    return at;
}

// ---- commands -----------------------------------------------------------------------------------

// The stored form of an uploaded scale table: transposed, scaled down.
static void store_scale(const uint16_t* v, int16_t* scale)
{
    for (int n = 0; n < 64; n++)
        scale[(n & 7) * 8 + (n >> 3)] = static_cast<int16_t>(static_cast<int16_t>(v[n]) >> 3);
}

static void set_scale_table(const uint16_t* v)
{
    store_scale(v, mdec.scale);
    mdec_idct_prepare(mdec.scale, &s_idct);
}

static void idct(int16_t block[64])
{
    if (mdec_block_dc_only(block))
        mdec_idct_block_dc_only(block, mdec.scale);
    else
        mdec_idct_block_sse2(block, &s_idct);
}

// One block, or false when the input ran out before it.
static bool next_block(int16_t block[64], const uint8_t* quant, uint32_t* pos, uint32_t end)
{
    if (!mdec_decode_rle_block(block, quant, mdec.input, pos, end))
        return false;
    mdec.decode_blocks++;
    idct(block);
    return true;
}

// One 8x8 quadrant of a macroblock (0-3 for Y1-Y4) from its luma block and
// the macroblock's chroma. Y1 makes room for the whole macroblock; where
// there is none, the macroblock is dropped whole (the quadrants after one
// that was dropped are dropped too), so the buffer holds whole macroblocks
// and the one in progress.
static void emit_quadrant(uint32_t q, const int16_t y[64])
{
    const bool depth24 = mdec.output_depth == MDEC_DEPTH_24BIT;
    const uint32_t mb = depth24 ? k_macroblock24_bytes : k_macroblock15_bytes, quarter = mb / 4;
    if (mdec.output_size % mb != q * quarter)
        return;
    if (!grow_output(mdec.output_size + (q == 0 ? mb : quarter))) {
        mdec.output_size -= q * quarter;
        if (mdec.output_pos > mdec.output_size)
            mdec.output_pos = mdec.output_size;
        return;
    }
    uint8_t* out = mdec.output + mdec.output_size;
    mdec.output_size += quarter;
    const bool sgn = mdec.output_signed != 0, b15 = mdec.output_bit15 != 0;
    const int16_t* cr = mdec.chroma[0];
    const int16_t* cb = mdec.chroma[1];
    const uint32_t top = q >= 2 ? 8 : 0, left = (q & 1) ? 4 : 0;  // chroma columns are half as many
    for (uint32_t r = 0; r < 8; r++) {
        const uint32_t c = ((top + r) / 2) * 8 + left;
        if (depth24) {
            mdec_color_row24_sse2(y + r * 8, cr + c, cb + c, sgn, out);
            out += 24;
        } else {
            mdec_color_row15_sse2(y + r * 8, cr + c, cb + c, sgn, b15, out);
            out += 16;
        }
    }
}

// 8-bit: one byte a pixel. 4-bit: two pixels a byte, the first in the low
// nibble, each the 8-bit value rounded to 4 bits (the top bit flipped for
// signed output), as the console packs them.
static void emit_mono(const int16_t block[64])
{
    const bool packed = mdec.output_depth == MDEC_DEPTH_4BIT;
    uint8_t* out = output_append(packed ? k_mono_block_bytes / 2 : k_mono_block_bytes);
    if (!out)
        return;
    if (!packed) {
        const int bias = mdec.output_signed ? 0 : 128;
        for (int i = 0; i < 64; i++)
            out[i] = static_cast<uint8_t>(block[i] + bias);
        return;
    }
    const uint32_t flip = mdec.output_signed ? 8u : 0u;
    for (int i = 0; i < 64; i += 2) {
        uint32_t lo = (static_cast<uint32_t>(block[i] + 128) + 8u) >> 4;
        uint32_t hi = (static_cast<uint32_t>(block[i + 1] + 128) + 8u) >> 4;
        lo = (lo > 15 ? 15 : lo) ^ flip;
        hi = (hi > 15 ? 15 : hi) ^ flip;
        out[i / 2] = static_cast<uint8_t>(lo | hi << 4);
    }
}

// The status's block field names the block the decoder works on: a colour
// macroblock's come in the order Cr (4), Cb (5), Y1-Y4 (0-3); a monochrome
// block is 4. Its place in the macroblock, 0 for Cr to 5 for Y4:
static inline uint32_t macroblock_index(uint8_t cur_block) { return (cur_block + 2u) % 6u; }

// The decoder's input FIFO: while the decoder is stalled on its output, it
// holds this many parameter words the decoder has not reached yet (the size
// of the DMA blocks movie libraries feed it in).
static constexpr uint32_t k_input_fifo_words = 32;

static inline uint32_t fifo_words(void)
{
    const uint32_t n = mdec.input_count, at = mdec.decode_input_pos;
    return decode_busy() && n > at ? (n - at + 1) / 2 : 0;
}

// Decodes the blocks of the decode command the parameters received so far
// hold whole; with last (every parameter in), every block they begin (the
// input's end ends the last one). Stops while a whole macroblock or
// monochrome block waits to be read, as the decoder does when its output is
// full; returns whether it stopped so with input left.
static bool decode_blocks(bool last)
{
    const uint32_t avail = mdec.input_count;
    const bool color = color_depth(mdec.output_depth);
    uint32_t pos = mdec.decode_input_pos;
    while (pos < avail) {
        if (unit_pending())
            return true;
        if (!last) {
            pos = mdec.decode_input_pos = mdec_rle_skip_filler(mdec.input, pos, avail);
            if (!mdec_rle_block_complete(mdec.input, pos, avail))
                return false;
        }
        alignas(16) int16_t y[64];
        const uint32_t k = color ? macroblock_index(mdec.cur_block) : 2;
        int16_t* block = k < 2 ? mdec.chroma[k] : y;
        next_block(block, k < 2 ? mdec.quant_chroma : mdec.quant_luma, &pos, avail);
        mdec.decode_input_pos = pos;
        if (!color) {
            emit_mono(block);
            continue;
        }
        if (k >= 2)
            emit_quadrant(k - 2, block);
        mdec.cur_block = static_cast<uint8_t>((mdec.cur_block + 1u) % 6u);
        if (k == 5)
            mdec.decode_macroblocks++;
    }
    return false;
}

// A decode command begins: the output the guest has not read is discarded.
static void begin_decode(void)
{
    mdec.output_size = mdec.output_pos = 0;
    mdec.decoded_depth = mdec.output_depth;
    mdec.decode_macroblocks = mdec.decode_blocks = mdec.decode_stop_reason = 0;
    mdec.decode_input_pos = mdec.decode_input_end = 0;
    mdec.dma_out_words = mdec.dma_read_underflows = 0;
}

// Every parameter is in and decoded: the command ends.
static void finish_decode(void)
{
    g_mdec_decode_count++;
    const bool color = color_depth(mdec.output_depth);
    // Input that ran out inside a macroblock stops it at the block it lacks.
    mdec.decode_stop_reason = color && mdec.cur_block != 4
                                  ? static_cast<uint32_t>(MDEC_STOP_COLOR_CR) + macroblock_index(mdec.cur_block)
                                  : static_cast<uint32_t>(MDEC_STOP_COMPLETE);
    mdec.decode_input_end = mdec.input_count;
    if (color)
        mdec_last_color_decode_cycle = static_cast<int64_t>(now());
    mdec.expected_halfwords = mdec.input_count = 0;
    mdec.busy = 0;
}

// The decoder goes as far as it can (after new parameters, and after a read
// made room in its output).
static void decode_run(void)
{
    const bool all_in = mdec.input_count == mdec.expected_halfwords;
    if (!decode_blocks(all_in) && all_in)
        finish_decode();
}

static void execute_command(void)
{
    const uint16_t* in = mdec.input;
    switch (mdec.command >> 29) {
    case MDEC_CMD_QUANT:
        for (int i = 0; i < 64; i++)
            mdec.quant_luma[i] = static_cast<uint8_t>(in[i / 2] >> (8 * (i & 1)));
        if (mdec.command & 1u)
            for (int i = 0; i < 64; i++)
                mdec.quant_chroma[i] = static_cast<uint8_t>(in[32 + i / 2] >> (8 * (i & 1)));
        else
            std::memcpy(mdec.quant_chroma, mdec.quant_luma, 64);
        break;
    case MDEC_CMD_SCALE: set_scale_table(in); break;
    default: break;
    }
    mdec.expected_halfwords = mdec.input_count = 0;
    mdec.busy = 0;
}

static void start_command(uint32_t word)
{
    mdec.command = word;
    mdec.output_bit15 = (word >> 25) & 1u;
    mdec.output_signed = (word >> 26) & 1u;
    mdec.output_depth = (word >> 27) & 3u;
    mdec.cur_block = 4;
    mdec.input_count = 0;
    mdec.busy = 1;
    switch (word >> 29) {
    case MDEC_CMD_DECODE: mdec.expected_halfwords = (word & 0xFFFFu) * 2u; break;
    case MDEC_CMD_QUANT: mdec.expected_halfwords = (word & 1u) ? 64 : 32; break;
    case MDEC_CMD_SCALE: mdec.expected_halfwords = 64; break;
    default: mdec.expected_halfwords = 0; break;
    }
    if (mdec.expected_halfwords == 0) {
        mdec.busy = 0;
        return;
    }
    if (!grow_input(mdec.expected_halfwords)) {
        mdec.expected_halfwords = 0;
        mdec.busy = 0;
        return;
    }
    if (word >> 29 == MDEC_CMD_DECODE)
        begin_decode();
}

// Parameters have come in: a decode goes as far as it can, a table command
// runs once it has them all.
static void parameters_in(void)
{
    if (decode_busy())
        decode_run();
    else if (mdec.input_count == mdec.expected_halfwords)
        execute_command();
}

// The data port takes a word whatever the status says (while the decoder is
// stalled, its input waits without bound).
static void write_data(uint32_t word)
{
    if (params_missing()) {
        mdec.input[mdec.input_count++] = static_cast<uint16_t>(word);
        if (mdec.input_count < mdec.expected_halfwords)
            mdec.input[mdec.input_count++] = static_cast<uint16_t>(word >> 16);
        parameters_in();
        return;
    }
    start_command(word);
}

// The next output word, in the data port's order or DMA's; a read with
// nothing for it counts an underflow and gives 0.
static uint32_t read_output_word(bool dma)
{
    if (dma ? !unit_pending() : !output_pending()) {
        mdec.dma_read_underflows++;
        return 0;
    }
    uint32_t at = mdec.output_pos;
    if (dma && mdec.decoded_depth == MDEC_DEPTH_15BIT)
        at = dma_order<16>(at);
    else if (dma && mdec.decoded_depth == MDEC_DEPTH_24BIT)
        at = dma_order<24>(at);
    uint32_t w = 0;
    if (at + 4 <= mdec.output_size) {
        std::memcpy(&w, mdec.output + at, 4);
    } else {  // the last bytes of a restored output off the word grid
        for (uint32_t i = 0; at + i < mdec.output_size; i++)
            w |= static_cast<uint32_t>(mdec.output[at + i]) << (8 * i);
    }
    mdec.output_pos += 4;
    mdec.dma_out_words++;
    output_read();
    return w;
}

// Whether input is taken: a new command waits until the output is read, a
// command with all its parameters takes none, and a decoder stalled on its
// output takes them while its input FIFO has room.
static inline bool input_open(void)
{
    if (!mdec.busy)
        return !unit_pending();
    if (!params_missing())
        return false;
    return !unit_pending() || fifo_words() < k_input_fifo_words;
}

static uint32_t status_word(void)
{
    uint32_t s = params_missing() ? (((mdec.expected_halfwords - mdec.input_count + 1) >> 1) - 1) & 0xFFFFu : 0xFFFFu;
    s |= static_cast<uint32_t>(mdec.cur_block & 7u) << 16;
    s |= static_cast<uint32_t>(mdec.output_bit15 & 1u) << 23;
    s |= static_cast<uint32_t>(mdec.output_signed & 1u) << 24;
    s |= static_cast<uint32_t>(mdec.output_depth & 3u) << 25;
    if (unit_pending() && mdec.enable_dma_out)
        s |= MDEC_STAT_DATA_OUT_REQ;
    if (input_open() && mdec.enable_dma_in)
        s |= MDEC_STAT_DATA_IN_REQ;
    if (mdec.busy)
        s |= MDEC_STAT_BUSY;
    if (!input_open())
        s |= MDEC_STAT_INPUT_FULL;
    if (!output_pending())
        s |= MDEC_STAT_OUTPUT_EMPTY;
    mdec.last_status = s;
    return s;
}

// The mode fields a reset leaves: 15-bit output, the status's block field at 4.
static void set_idle_mode(void)
{
    mdec.output_depth = MDEC_DEPTH_15BIT;
    mdec.cur_block = 4;
}

// Everything but the buffers, their capacities and the three tables.
static void soft_reset(void)
{
    uint16_t* in = mdec.input;
    uint8_t* out = mdec.output;
    const uint32_t in_cap = mdec.input_capacity, out_cap = mdec.output_capacity;
    uint8_t luma[64], chroma[64];
    int16_t scale[64];
    std::memcpy(luma, mdec.quant_luma, 64);
    std::memcpy(chroma, mdec.quant_chroma, 64);
    std::memcpy(scale, mdec.scale, sizeof scale);
    mdec = MdecState{};
    mdec.input = in;
    mdec.output = out;
    mdec.input_capacity = in_cap;
    mdec.output_capacity = out_cap;
    std::memcpy(mdec.quant_luma, luma, 64);
    std::memcpy(mdec.quant_chroma, chroma, 64);
    std::memcpy(mdec.scale, scale, sizeof scale);
    set_idle_mode();
}

// ---- the start-up self-check ---------------------------------------------------------------------

static uint32_t s_rng = 0x12345678u;
static uint32_t next_rand(void)
{
    s_rng ^= s_rng << 13;
    s_rng ^= s_rng >> 17;
    s_rng ^= s_rng << 5;
    return s_rng;
}

[[noreturn]] static void self_check_failed(const char* what, int n)
{
    std::fprintf(stderr, "kestravin: MDEC self-check failed: %s %d\n", what, n);
    std::abort();
}

// The vector inverse DCT and colour conversion against their scalar forms,
// on blocks from sparse to dense and rows of every chroma range.
static void self_check(void)
{
    // The cosine table games upload, row = frequency.
    static const uint16_t k_std_scale[64] = {
        0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x7D8A, 0x6A6D, 0x471C, 0x18F8, 0xE707,
        0xB8E3, 0x9592, 0x8275, 0x7641, 0x30FB, 0xCF04, 0x89BE, 0x89BE, 0xCF04, 0x30FB, 0x7641, 0x6A6D, 0xE707,
        0x8275, 0xB8E3, 0x471C, 0x7D8A, 0x18F8, 0x9592, 0x5A82, 0xA57D, 0xA57D, 0x5A82, 0x5A82, 0xA57D, 0xA57D,
        0x5A82, 0x471C, 0x8275, 0x18F8, 0x6A6D, 0x9592, 0xE707, 0x7D8A, 0xB8E3, 0x30FB, 0x89BE, 0x7641, 0xCF04,
        0xCF04, 0x7641, 0x89BE, 0x30FB, 0x18F8, 0xB8E3, 0x6A6D, 0x8275, 0x7D8A, 0x9592, 0x471C, 0xE707,
    };
    int16_t scale[64];
    uint16_t v[64];
    for (int n = 0; n < 64; n++)
        v[n] = static_cast<uint16_t>(next_rand());
    store_scale(v, scale);
    MdecIdctTables t;
    mdec_idct_prepare(scale, &t);
    for (int n = 0; n < 512; n++) {
        if (n == 256) {
            store_scale(k_std_scale, scale);
            mdec_idct_prepare(scale, &t);
        }
        alignas(16) int16_t a[64], b[64];
        const uint32_t density = n % 8;
        for (int i = 0; i < 64; i++) {
            const bool on = density == 7 || (next_rand() & 7u) < density;
            a[i] = on ? static_cast<int16_t>(static_cast<int32_t>(next_rand() % 0x8000u) - 0x4000) : 0;
        }
        std::memcpy(b, a, sizeof a);
        mdec_idct_block_sse2(a, &t);
        mdec_idct_block_scalar(b, scale);
        if (std::memcmp(a, b, sizeof a) != 0)
            self_check_failed("inverse DCT, block", n);
    }
    for (int n = 0; n < 320; n++) {
        alignas(16) int16_t y[8], cr[4], cb[4];
        for (int i = 0; i < 8; i++)
            y[i] = static_cast<int16_t>(static_cast<int32_t>(next_rand() & 0xFFu) - 128);
        for (int i = 0; i < 4; i++) {
            cr[i] = static_cast<int16_t>(static_cast<int32_t>(next_rand() & 0xFFu) - 128);
            cb[i] = static_cast<int16_t>(static_cast<int32_t>(next_rand() & 0xFFu) - 128);
        }
        const bool sgn = n >= 256;
        uint8_t a[24], b[24];
        mdec_color_row24_sse2(y, cr, cb, sgn, a);
        mdec_color_row24_scalar(y, cr, cb, sgn, b);
        if (std::memcmp(a, b, sizeof a) != 0)
            self_check_failed("24-bit colour, row", n);
        mdec_color_row15_sse2(y, cr, cb, sgn, n & 1, a);
        mdec_color_row15_scalar(y, cr, cb, sgn, n & 1, b);
        if (std::memcmp(a, b, 16) != 0)
            self_check_failed("15-bit colour, row", n);
    }
}

extern "C" {

// ---- init ------------------------------------------------------------------------------------------

void mdec_init(void)
{
    std::free(mdec.input);
    std::free(mdec.output);
    mdec = MdecState{};
    g_mdec_decode_count = 0;
    mdec_last_color_decode_cycle = k_no_decode;
    std::memset(mdec.quant_luma, 1, 64);
    std::memset(mdec.quant_chroma, 1, 64);
    set_idle_mode();
    self_check();
    mdec_idct_prepare(mdec.scale, &s_idct);
}

// ---- guest ports -------------------------------------------------------------------------------------

uint32_t mdec_read(uint32_t addr)
{
    if ((addr & 7u) == 0)
        return read_output_word(false);
    return status_word();
}

void mdec_write(uint32_t addr, uint32_t value)
{
    if ((addr & 7u) == 0) {
        write_data(value);
        return;
    }
    if (value & MDEC_CTRL_RESET)
        soft_reset();
    mdec.enable_dma_in = (value & MDEC_CTRL_DMA_IN) ? 1 : 0;
    mdec.enable_dma_out = (value & MDEC_CTRL_DMA_OUT) ? 1 : 0;
}

// ---- DMA ------------------------------------------------------------------------------------------------

int mdec_dma_write_ready(void) { return input_open(); }

void mdec_dma_write_word(uint32_t word) { write_data(word); }

uint32_t mdec_dma_write_words(const uint32_t* src, uint32_t count)
{
    uint32_t n = 0;
    while (n < count && input_open()) {
        if (!params_missing()) {
            write_data(src[n++]);
            continue;
        }
        // Inside a command: straight into the parameter buffer, a FIFO's
        // worth at a time, as the decoder may stall on any of them.
        const uint32_t before = mdec.input_count, missing = mdec.expected_halfwords - before;
        uint32_t words = (missing + 1) / 2;
        if (words > count - n)
            words = count - n;
        if (words > k_input_fifo_words)
            words = k_input_fifo_words;
        uint16_t* dst = mdec.input + before;
        for (uint32_t i = 0; i < words; i++) {
            const uint32_t w = src[n + i];
            dst[2 * i] = static_cast<uint16_t>(w);
            if (2 * i + 1 < missing)
                dst[2 * i + 1] = static_cast<uint16_t>(w >> 16);
        }
        mdec.input_count += words * 2 > missing ? missing : words * 2;
        parameters_in();
        if (decode_busy() && unit_pending()) {
            // The decoder stalled: its FIFO keeps what it holds of the words
            // past where the decoder stands; the rest are not taken.
            uint32_t cap = 2 * (mdec.decode_input_pos / 2 + k_input_fifo_words);
            cap = cap > before ? cap : before;
            if (mdec.input_count > cap) {
                words = (cap - before) / 2;
                mdec.input_count = cap;
            }
        }
        n += words;
    }
    return n;
}

int mdec_dma_read_ready(void) { return unit_pending(); }

uint32_t mdec_dma_read_word(void) { return read_output_word(true); }

uint32_t mdec_dma_read_words(uint32_t* dst, uint32_t count)
{
    const uint32_t half = mdec.decoded_depth == MDEC_DEPTH_15BIT   ? 16
                          : mdec.decoded_depth == MDEC_DEPTH_24BIT ? 24
                                                                   : 0;
    uint32_t n = 0;
    while (n < count && unit_pending()) {
        // The words that lie in a row in the buffer: to the end of an
        // eight-pixel half row, or of everything whole for monochrome.
        const uint32_t pos = mdec.output_pos;
        uint32_t run = (whole_units_end() - pos) / 4, at = pos;
        if (half) {
            const uint32_t left = (half - pos % half) / 4;
            run = run < left ? run : left;
            at = half == 16 ? dma_order<16>(pos) : dma_order<24>(pos);
        }
        run = run < count - n ? run : count - n;
        if (run == 0 || pos % 4) {  // a restored position off the word grid
            dst[n++] = read_output_word(true);
            continue;
        }
        std::memcpy(dst + n, mdec.output + at, 4 * run);
        n += run;
        mdec.output_pos += 4 * run;
        mdec.dma_out_words += run;
        output_read();
    }
    return n;
}

// ---- activity --------------------------------------------------------------------------------------------

uint32_t mdec_get_decode_count(void) { return g_mdec_decode_count; }

int mdec_recently_active(uint32_t frames)
{
    const int64_t age = mdec_color_age_cycles();
    return age >= 0 && static_cast<uint64_t>(age) <= static_cast<uint64_t>(frames) * k_cycles_10ms + k_cycles_5ms;
}

int64_t mdec_color_age_cycles(void)
{
    if (mdec_last_color_decode_cycle == k_no_decode)
        return -1;
    const uint64_t t = now(), last = static_cast<uint64_t>(mdec_last_color_decode_cycle);
    return t < last ? -1 : static_cast<int64_t>(t - last);
}

// ---- snapshot ---------------------------------------------------------------------------------------------

// The section holds a decode in progress as its parameters, its position
// and its block field: the chroma of the macroblock it has begun is decoded
// again from the blocks before that position.
static void rebuild_chroma(void)
{
    if (!decode_busy() || !color_depth(mdec.output_depth))
        return;
    const uint32_t end = mdec.decode_input_pos < mdec.input_count ? mdec.decode_input_pos : mdec.input_count;
    alignas(16) int16_t y[64];
    for (uint32_t pos = 0, k = 0;; k = (k + 1) % 6) {
        pos = mdec_rle_skip_filler(mdec.input, pos, end);
        if (!mdec_rle_block_complete(mdec.input, pos, end))
            return;
        int16_t* block = k < 2 ? mdec.chroma[k] : y;
        mdec_decode_rle_block(block, k < 2 ? mdec.quant_chroma : mdec.quant_luma, mdec.input, &pos, end);
        if (k < 2)
            idct(block);
    }
}

static inline void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
static inline void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
static inline uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
static inline uint64_t get64(const uint8_t* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

// Section offsets.
enum : uint32_t {
    k_s_version = 0, k_s_command = 4, k_s_expected = 8, k_s_status = 12, k_s_stats = 16, k_s_output_pos = 48,
    k_s_flags = 60, k_s_luma = 68, k_s_chroma = 132, k_s_scale = 196, k_s_input_count = 324, k_s_output_size = 328,
    k_s_age = 332
};
static constexpr uint32_t k_max_snapshot_input = 0x400000u, k_max_snapshot_output = 0x800000u;
static constexpr uint32_t k_max_expected_halfwords = 0x20000u;

uint32_t mdec_snapshot_bytes(void)
{
    const uint64_t n = MDEC_SNAPSHOT_HEADER_SIZE + 2ull * mdec.input_count + mdec.output_size;
    return n > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(n);
}

uint32_t mdec_snapshot_write(uint8_t* b)
{
    const uint32_t n = mdec_snapshot_bytes();
    if (!b || n == 0)
        return 0;
    std::memset(b, 0, MDEC_SNAPSHOT_HEADER_SIZE);
    put32(b + k_s_version, MDEC_SNAPSHOT_VERSION);
    put32(b + k_s_command, mdec.command);
    put32(b + k_s_expected, mdec.expected_halfwords);
    put32(b + k_s_status, mdec.last_status);
    const uint32_t stats[8] = {mdec.decode_macroblocks, mdec.decode_blocks, mdec.decode_stop_reason,
                               mdec.decode_input_pos,   mdec.decode_input_end, mdec.dma_in_words,
                               mdec.dma_out_words,      mdec.dma_read_underflows};
    for (int i = 0; i < 8; i++)
        put32(b + k_s_stats + 4 * i, stats[i]);
    put32(b + k_s_output_pos, mdec.output_pos);
    const uint8_t flags[8] = {mdec.output_bit15, mdec.output_signed, mdec.output_depth,   mdec.cur_block,
                              mdec.busy,         mdec.input_full,    mdec.enable_dma_in, mdec.enable_dma_out};
    std::memcpy(b + k_s_flags, flags, 8);
    std::memcpy(b + k_s_luma, mdec.quant_luma, 64);
    std::memcpy(b + k_s_chroma, mdec.quant_chroma, 64);
    for (int i = 0; i < 64; i++) {
        b[k_s_scale + 2 * i] = static_cast<uint8_t>(mdec.scale[i]);
        b[k_s_scale + 2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(mdec.scale[i]) >> 8);
    }
    put32(b + k_s_input_count, mdec.input_count);
    put32(b + k_s_output_size, mdec.output_size);
    const int64_t age = mdec_color_age_cycles();
    put64(b + k_s_age, age < 0 ? ~0ull : static_cast<uint64_t>(age));
    uint8_t* p = b + MDEC_SNAPSHOT_HEADER_SIZE;
    for (uint32_t i = 0; i < mdec.input_count; i++) {
        p[2 * i] = static_cast<uint8_t>(mdec.input[i]);
        p[2 * i + 1] = static_cast<uint8_t>(mdec.input[i] >> 8);
    }
    if (mdec.output_size)
        std::memcpy(p + 2 * mdec.input_count, mdec.output, mdec.output_size);
    return n;
}

int mdec_snapshot_validate(const uint8_t* b, size_t size)
{
    if (!b || size < MDEC_SNAPSHOT_HEADER_SIZE)
        return 0;
    const uint32_t version = get32(b + k_s_version);
    const uint32_t in = get32(b + k_s_input_count), out = get32(b + k_s_output_size);
    if (version != 1 && version != 2)
        return 0;
    if (in > k_max_snapshot_input || out > k_max_snapshot_output || out < get32(b + k_s_output_pos))
        return 0;
    // A command waits for at most the parameters its 16-bit count names, and
    // holds no more than those; the block field and the depth are small.
    const uint32_t expected = get32(b + k_s_expected);
    if (in > expected || expected > k_max_expected_halfwords || b[k_s_flags + 3] > 7 || b[k_s_flags + 2] > 3)
        return 0;
    return size - MDEC_SNAPSHOT_HEADER_SIZE >= static_cast<uint64_t>(out) + 2ull * in;
}

int mdec_snapshot_read(const uint8_t* b, size_t size)
{
    if (!mdec_snapshot_validate(b, size))
        return 0;
    const uint32_t in = get32(b + k_s_input_count), out = get32(b + k_s_output_size);
    // Grow first, so that a failure leaves the state as it was.
    if (!grow_input(in > 0 ? in : 1) || !grow_output(out > 0 ? out : 1))
        return 0;
    mdec.command = get32(b + k_s_command);
    mdec.expected_halfwords = get32(b + k_s_expected);
    mdec.last_status = get32(b + k_s_status);
    uint32_t* stats[8] = {&mdec.decode_macroblocks, &mdec.decode_blocks, &mdec.decode_stop_reason,
                          &mdec.decode_input_pos,   &mdec.decode_input_end, &mdec.dma_in_words,
                          &mdec.dma_out_words,      &mdec.dma_read_underflows};
    for (int i = 0; i < 8; i++)
        *stats[i] = get32(b + k_s_stats + 4 * i);
    mdec.output_pos = get32(b + k_s_output_pos);
    const uint8_t* f = b + k_s_flags;
    mdec.output_bit15 = f[0];
    mdec.output_signed = f[1];
    mdec.output_depth = f[2];
    mdec.cur_block = f[3];
    mdec.busy = f[4];
    mdec.input_full = f[5];
    mdec.enable_dma_in = f[6];
    mdec.enable_dma_out = f[7];
    std::memcpy(mdec.quant_luma, b + k_s_luma, 64);
    std::memcpy(mdec.quant_chroma, b + k_s_chroma, 64);
    for (int i = 0; i < 64; i++)
        mdec.scale[i] = static_cast<int16_t>(b[k_s_scale + 2 * i] | b[k_s_scale + 2 * i + 1] << 8);
    mdec_idct_prepare(mdec.scale, &s_idct);
    mdec.input_count = in;
    mdec.output_size = out;
    // A command can only be waiting for parameters it has room for.
    if (mdec.expected_halfwords > mdec.input_capacity && !grow_input(mdec.expected_halfwords)) {
        mdec.expected_halfwords = mdec.input_count = 0;
        mdec.busy = 0;
    }
    const uint8_t* p = b + MDEC_SNAPSHOT_HEADER_SIZE;
    for (uint32_t i = 0; i < in; i++)
        mdec.input[i] = static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
    if (out)
        std::memcpy(mdec.output, p + 2 * in, out);
    mdec.decoded_depth = (mdec.command >> 29) == MDEC_CMD_DECODE ? (mdec.command >> 27) & 3u : mdec.output_depth;
    rebuild_chroma();
    const uint64_t age = get64(b + k_s_age);
    const uint64_t t = now();
    const bool none = age == ~0ull || t < age || (get32(b + k_s_version) == 1 && age == 1000);
    mdec_last_color_decode_cycle = none ? k_no_decode : static_cast<int64_t>(t - age);
    return 1;
}

// ---- diagnostics ------------------------------------------------------------------------------------------

void mdec_debug_get_state(MdecDebugState* o)
{
    if (!o)
        return;
    *o = {mdec.command,        mdec.expected_halfwords, mdec.input_count,       mdec.output_size,
          mdec.output_pos,     mdec.output_depth,       mdec.output_signed,     mdec.output_bit15,
          mdec.busy,           mdec.input_full,         mdec.enable_dma_in,     mdec.enable_dma_out,
          mdec.last_status,    mdec.decode_macroblocks, mdec.decode_blocks,     mdec.decode_stop_reason,
          mdec.decode_input_pos, mdec.decode_input_end, mdec.dma_in_words,      mdec.dma_out_words,
          mdec.dma_read_underflows};
}

void mdec_debug_get_tables(int16_t scale[64], uint8_t luma[64], uint8_t chroma[64])
{
    if (scale)
        std::memcpy(scale, mdec.scale, sizeof mdec.scale);
    if (luma)
        std::memcpy(luma, mdec.quant_luma, 64);
    if (chroma)
        std::memcpy(chroma, mdec.quant_chroma, 64);
}

// The MDEC event trace is not kept in this build.
uint32_t mdec_debug_get_event_total(void) { return 0; }
uint32_t mdec_debug_copy_events(void*, uint32_t) { return 0; }
void mdec_debug_clear(void) {}
void mdec_debug_dma_in_start(uint32_t) {}
void mdec_debug_dma_in_end(uint32_t, uint32_t words) { mdec.dma_in_words += words; }
void mdec_debug_dma_out_start(uint32_t) {}
void mdec_debug_dma_out_end(uint32_t, uint32_t) {}

}  // extern "C"
