// The MDEC's arithmetic: run-length block decoding with dequantisation, the
// fixed-point inverse DCT, and YCbCr to RGB conversion. The vector forms run
// the decoder; the scalar forms are the reference they are checked against
// at start. Only runtime/mdec and its tests include this.
#pragma once

#include <cstdint>

// The scale matrix rearranged for the vector IDCT (pairs of columns per
// four rows); rebuilt whenever the scale table changes.
struct MdecIdctTables {
    alignas(16) int16_t pairs[4][2][8];
};
void mdec_idct_prepare(const int16_t scale[64], MdecIdctTables* t);

// Decodes one run-length coded block from in[*pos, end) into 64 coefficients
// (stored transposed), dequantised with quant (zigzag order). Returns 0 when
// no input is left; *pos ends after the last halfword read.
int mdec_decode_rle_block(int16_t block[64], const uint8_t quant[64], const uint16_t* in, uint32_t* pos,
                          uint32_t end);

// While a command's parameters still come in: whether the block that begins
// at pos ends among in[pos, avail) (its end word, its 63rd coefficient or a
// run past it). mdec_rle_skip_filler passes over the filler before a block,
// all but the last halfword received, which the input's end may yet make a
// DC word.
bool mdec_rle_block_complete(const uint16_t* in, uint32_t pos, uint32_t avail);
uint32_t mdec_rle_skip_filler(const uint16_t* in, uint32_t pos, uint32_t avail);

// Coefficients to 64 pixel values -128..127, row-major, in place.
void mdec_idct_block_sse2(int16_t block[64], const MdecIdctTables* t);
void mdec_idct_block_scalar(int16_t block[64], const int16_t scale[64]);
// The same when only the DC coefficient is non-zero.
void mdec_idct_block_dc_only(int16_t block[64], const int16_t scale[64]);
// True when every coefficient but the DC one is zero.
bool mdec_block_dc_only(const int16_t block[64]);

// Eight pixels of one macroblock row: y holds eight luma values, cr and cb
// the four chroma values under them. 24-bit: three bytes R, G, B per pixel.
// 15-bit: one little-endian halfword per pixel.
void mdec_color_row24_sse2(const int16_t* y, const int16_t* cr, const int16_t* cb, bool is_signed, uint8_t out[24]);
void mdec_color_row24_scalar(const int16_t* y, const int16_t* cr, const int16_t* cb, bool is_signed, uint8_t out[24]);
void mdec_color_row15_sse2(const int16_t* y, const int16_t* cr, const int16_t* cb, bool is_signed, bool bit15,
                           uint8_t out[16]);
void mdec_color_row15_scalar(const int16_t* y, const int16_t* cr, const int16_t* cb, bool is_signed, bool bit15,
                             uint8_t out[16]);
