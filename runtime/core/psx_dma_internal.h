// What the DMA controller (psx_dma.cpp) and its ordering-table walk
// (psx_dma_ot.cpp) share. Nothing outside these two files includes it.
#pragma once

#include <cstdint>

#include "runtime/core/psx_dma.h"

// ---- the controller's side (psx_dma.cpp) ----------------------------------

DmaChannelRegs& dma_channel(uint32_t ch);
bool dma_channel_enabled(uint32_t ch);
// CHCR start bit set and the channel enabled in DPCR.
bool dma_channel_running(uint32_t ch);
uint32_t dma_channel_initiator_pc(uint32_t ch);
// Clears the start bits, sets the channel's flag and may raise interrupt 3.
void dma_complete_transfer(uint32_t ch);

// ---- the walk's side (psx_dma_ot.cpp) --------------------------------------

// Channel 2 started in linked-list mode from RAM: starts (or counts a
// restart of) the walk and, outside the service loop, holds the CPU until
// it ends.
void dma_ot_start(uint32_t chcr);
// The guest cleared channel 2's start bit: the walk ends without completion.
void dma_ot_cancel(void);
void dma_ot_advance(uint32_t cycles);
uint32_t dma_ot_cycles_to_event(void);
bool dma_ot_active(void);
// A guest read of channel 2's CHCR.
void dma_ot_note_chcr_read(void);
// Walk, statistics and hold records to power-on.
void dma_ot_reset(void);
