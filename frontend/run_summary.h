// The line a run ends with: the frames shown, the guest cycles run, the host
// time the run took and a hash of the picture on display, so that two runs
// (two builds, two machines) can be compared at a glance.
#pragma once

#include <cstdint>

extern "C" {

// 64-bit FNV-1a over the displayed area (not the whole of VRAM), row by
// row, each pixel as 0xFFRRGGBB in little-endian byte order; the hash of
// no bytes when the display is off.
uint64_t run_summary_frame_hash(void);
// Marks the start of the run's host time.
void run_summary_start(void);
// "kestravin: run summary: frames=N guest_cycles=N host_time=S.SSSs frame_hash=H" on standard output.
void run_summary_print(void);

}  // extern "C"
