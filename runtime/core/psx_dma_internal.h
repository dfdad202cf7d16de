// What the DMA controller (psx_dma.cpp), its ordering-table walk
// (psx_dma_ot.cpp), its snapshot (psx_dma_snapshot.cpp) and its diagnostic
// records (psx_dma_diag.cpp) share; nothing else but their tests includes
// it.
#pragma once

#include <cstdint>

#include "runtime/core/psx_dma.h"

// ---- the controller's whole state -------------------------------------------
//
// Everything a savestate of the controller carries, in one place; dma_init
// puts all of it back to power-on. Outside it, on purpose: the transfer in
// progress (g_dma_exec_depth and its kin, psx_dma.h), which only lives while
// a transfer runs and is read by the bus; who started each channel (the PC
// traces and the walk's records name); and the walk statistics and CPU-hold
// records (psx_dma_ot.cpp) and the trace, CD-ROM history and CD DMA log
// (psx_dma_diag.cpp), which are diagnostics.
struct DmaState {
    // ---- registers
    DmaChannelRegs channels[PSX_DMA_CHANNELS];
    uint32_t dpcr = PSX_DMA_DPCR_RESET;
    uint32_t dicr = 0;
    // ---- transfers moving with device time, and delayed completions
    DmaMdecAsync mdec_async[2];
    DmaCdromAsync cdrom_async;
    DmaDelayedComplete delayed[PSX_DMA_CHANNELS];
    // ---- channel 2's ordering-table walk
    DmaLinkedListWalk gpu_linked_list;
};
// Hidden, so that position-independent code addresses it directly, as a
// file's own static: the device's hot queries read it.
extern DmaState g_dma_state __attribute__((visibility("hidden")));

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
// Walk statistics and hold records to power-on (the walk itself is
// g_dma_state's).
void dma_ot_reset(void);

// ---- the diagnostic records (psx_dma_diag.cpp) --------------------------------

// A DICR write made, with DICR (bit 31 computed) and I_STAT before it.
void dma_trace_dicr_write(uint32_t value, uint32_t mask, uint32_t dicr_before, uint32_t i_stat_before);
// Channel ch starts with this many words.
void dma_trace_start(uint32_t ch, uint32_t words);
// Channel ch completed, with DICR and I_STAT before the completion.
void dma_trace_complete(uint32_t ch, uint32_t dicr_before, uint32_t i_stat_before);
// A CD-ROM transfer set up, a word of it written, its end at the address
// after its last word (completed, or cancelled).
void dma_cdrom_history_open(uint32_t words);
void dma_cdrom_history_feed(uint32_t word);
void dma_cdrom_history_close(int completed, uint32_t final_addr);
void dma_cd_log_append(int32_t lba, uint32_t addr, uint32_t len);
// The trace and the CD-ROM history emptied (dma_init).
void dma_diag_reset(void);
