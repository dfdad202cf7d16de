// Guest flips and the frame-generation tick on the render thread. While
// frame generation is on, the replay hands every present here: a flip to
// another display buffer closes the recorded frame, and when the two
// newest recorded frames form a usable pair, time is left and the camera
// fits, the real frame is drawn into the held image and in-between frames
// are scheduled; the tick draws one at each deadline and shows the held
// real frame last. The real frame is therefore shown one guest frame late,
// after the in-between frames that lead up to it.
#pragma once

#include <stdint.h>

extern "C" {

// A present command (31 VRAM, 32 native-wide) with its payload: presented,
// dropped, swallowed as a repeat, or held.
void fg_on_present(uint16_t op, const uint8_t* payload, uint32_t bytes);
// The ring's tick: the next deadline (rt_now_ns), 0 when nothing is pending.
uint64_t fg_tick(void* context, uint64_t now);

}  // extern "C"
