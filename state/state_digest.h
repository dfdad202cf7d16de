// State digests: the machine reduced to a few CRC-32s, one per area of
// state, so that two runs of the same frames can be compared row by row
// and a difference placed in a device. Each is one CRC over the bytes the
// device's savestate snapshot produces (never a serializer of their own),
// so a digest and the image always agree on what the state is; none of
// them changes the machine. Emulation thread only: the scratch buffers are
// shared between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/psx_cpu.h"

extern "C" {

// The seven core parts, in the order a digest row stores them.
enum {
    PSX_DIGEST_CPU,
    PSX_DIGEST_CLK,
    PSX_DIGEST_TIM,
    PSX_DIGEST_RAM,
    PSX_DIGEST_DIRTY,
    PSX_DIGEST_MOD,
    PSX_DIGEST_CORE,
    PSX_DIGEST_CORE_PARTS
};
// The SIO snapshot's parts: head, pads, memory cards, transfer state and
// pacing, tail.
enum { PSX_DIGEST_SIO_PARTS = 5 };

// cpu: registers, pc, hi, lo, SR, CAUSE, EPC and the GTE's data and
// control registers (no other cop0 register takes part). clk: the cycle
// count, I_STAT, I_MASK, the cycles since vblank and the instruction-cache
// tags. tim: the root counters. ram: main RAM. dirty: the dirty-RAM bitmap
// (0 when it has no words). mod: the title's own digest, which only a
// netplay session supplies (0 here). core: the CRC of the five before it.
// It first brings the devices to one instant, as a save does, so that the
// other digests taken after it read the same instant. A null context
// leaves every part 0.
void netplay_core_digest_parts(const CPUState* ctx, uint32_t out[PSX_DIGEST_CORE_PARTS]);
uint32_t netplay_core_digest(const CPUState* ctx);
// The GPU snapshot with its three presentation words zeroed (they follow
// the host's present, not the guest), then VRAM. 0 when no buffer can be had.
uint32_t netplay_av_digest(void);
// 0 when the snapshot is empty or no buffer can be had.
uint32_t netplay_cdrom_digest(void);
uint32_t netplay_spu_regs_digest(void);
// The SPU snapshot's CRC, followed by SPU RAM unless PSX_RB_SPU_DIG_REGS_ONLY
// is exactly "1" at the first SPU digest (the choice then holds for the run).
uint32_t netplay_spu_digest(void);
uint32_t netplay_mdec_digest(void);
// The SPU digest followed by the MDEC snapshot's CRC.
uint32_t netplay_aux_digest(void);
uint32_t netplay_spad_digest(void);
uint32_t netplay_dma_digest(void);
// The SIO snapshot up to the end of its transfer part (all of it when the
// SIO's part ends do not fit the snapshot).
uint32_t netplay_sio_digest(void);
// Fills the five part CRCs (all 0 when the part ends do not fit) and
// returns the SIO snapshot's size; a null out only measures.
uint32_t netplay_sio_digest_parts(uint32_t out[PSX_DIGEST_SIO_PARTS]);
// The peripheral areas: aux, CD-ROM, scratchpad, DMA and SIO digests.
uint32_t netplay_baseline_ext_digest(void);
// The core part followed by the CD-ROM digest; 0 for a null context.
uint32_t netplay_master_digest(const CPUState* ctx);

// The part split of a snapshot of size bytes at the given part ends: 1 and
// the five CRCs when the last end is the size and the ends never fall, else
// 0 and five zeros.
int psx_digest_split_parts(const uint8_t* snapshot, uint32_t size, const uint32_t ends[PSX_DIGEST_SIO_PARTS],
                           uint32_t out[PSX_DIGEST_SIO_PARTS]);

}  // extern "C"
