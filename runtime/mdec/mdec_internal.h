// The MDEC's state, seen by every file of runtime/mdec and by its snapshot
// code; other subsystems call mdec.h. mdec_init resets all of it, a control
// write with bit 31 all but the buffers and the three tables; savestate
// section 15 carries all of it but the last group, which its reader makes
// again.
//
// Outside the struct: the two activity globals of mdec.h (presentation reads
// them by name), and the scale matrix rearranged for the vector inverse DCT
// (mdec.cpp), a cache rebuilt from `scale` wherever that changes.
#pragma once

#include <cstdint>

struct MdecState {
    // ---- the command word and its parameters
    uint32_t command;
    uint32_t expected_halfwords;  // parameter halfwords the command takes
    uint32_t input_count;         // parameter halfwords received
    uint16_t* input;              // owned; grows by doubling, never shrinks
    uint32_t input_capacity;

    // ---- decoded output the data port and DMA channel 1 drain
    uint8_t* output;              // owned; grows by doubling, never shrinks
    uint32_t output_size;         // produced and not yet drained
    uint32_t output_pos;          // already read
    uint32_t output_capacity;

    // ---- the uploaded tables
    uint8_t quant_luma[64], quant_chroma[64];  // zigzag order
    int16_t scale[64];  // stored transposed: scale[k * 8 + j] is row k, column j

    // ---- the command's output mode and the status bits
    uint8_t output_bit15, output_signed, output_depth, cur_block, busy, input_full, enable_dma_in, enable_dma_out;
    uint32_t last_status;  // the last value read from the status port

    // ---- statistics of the last decode and the transfers (debug view and snapshot);
    // decode_input_pos is also where the decode in progress goes on
    uint32_t decode_macroblocks, decode_blocks, decode_stop_reason, decode_input_pos, decode_input_end;
    uint32_t dma_in_words, dma_out_words, dma_read_underflows;

    // ---- the decode in progress beyond what section 15 holds (its reader
    // makes them again from the command and its parameters)
    int16_t chroma[2][64];  // Cr and Cb of the macroblock in progress, through the inverse DCT
    uint8_t decoded_depth;  // the depth of the decode whose output is in the buffer
};

// Hidden, so that position-independent code addresses it directly, as a
// file's own static would be.
extern MdecState mdec __attribute__((visibility("hidden")));
