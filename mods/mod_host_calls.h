// What plugin code may do to the machine beyond single loads and stores
// (mod_host_calls.cpp): call guest functions, copy into guest RAM, upload
// into SPU RAM and VRAM. Each answers 0, having done nothing, for what it
// refuses and inside a host-output call of own-view netplay.
#pragma once

#include <cstdint>

#include "runtime/core/psx_cpu.h"

extern "C" {

// Runs the guest function with a0..a3 and ra = return_address until it
// returns there, as a host call (no savestate meanwhile); the guest's v0.
// The registers, pc, hi and lo are the caller's again afterwards; memory
// keeps what the guest stored.
uint32_t psx_mod_call_guest(CPUState* cpu, uint32_t function, uint32_t return_address, uint32_t a0, uint32_t a1,
                            uint32_t a2, uint32_t a3);
// The same without advancing guest time, up to cycle_limit cycles: then the
// span thaws into ordinary time (*out_thawed 1) and the CPU's pipeline
// timing stays as the guest left it; otherwise it is put back (*out_thawed
// 0). *out_counted: the cycles the span consumed. With time already frozen
// the call is charged and both outputs are 0. Either output may be null.
uint32_t psx_mod_call_guest_uncharged_counted(CPUState* cpu, uint32_t function, uint32_t return_address,
                                              uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                              uint32_t cycle_limit, int32_t* out_thawed, uint64_t* out_counted);
uint32_t psx_mod_call_guest_uncharged(CPUState* cpu, uint32_t function, uint32_t return_address, uint32_t a0,
                                      uint32_t a1, uint32_t a2, uint32_t a3, uint32_t cycle_limit,
                                      int32_t* out_thawed);

// Host stores of length bytes into main RAM (any segment alias below
// 0xC0000000): bytes up to a word boundary, whole words, the rest as bytes.
// 1 when the whole range lies in RAM.
int psx_mod_host_write_ram(uint32_t address, const uint8_t* data, uint32_t length);
// Into RAM as a CD-ROM transfer would bring it (word aligned, the overlay
// capture told); flag is the sector the data came from, negative for none.
int psx_mod_dma_write_ram(uint32_t address, const uint8_t* data, uint32_t length, int flag);

// Guest RAM (word aligned, length a multiple of 4) through the SPU's
// transfer port into SPU RAM at spu_address (a multiple of 8); the whole
// range must lie inside the 512 KiB. stop_after puts the SPU's transfer
// mode back to off.
int psx_mod_spu_upload(uint32_t spu_address, uint32_t guest_address, uint32_t length, int stop_after);

// width x height 16-bit pixels from guest RAM into VRAM at (x, y) through
// GP0, as the game's library uploads them.
int psx_mod_psyq_load_image(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t address);

}  // extern "C"
