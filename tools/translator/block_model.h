// The scoreboard of one block as the translator works it out: the runtime's
// own cycle helpers run on a scratch context, charges batched, so that a
// block's static form charges and leaves exactly what its steps would.
#pragma once

#include <cstdint>

namespace KestravinV4::translator {

// The load-delay scoreboard of a context (its five fields).
struct Score {
    uint8_t cd[33] = {};
    uint8_t stall = 0;
    uint8_t last = 0;
    uint8_t target = 0;
    uint32_t latency = 0;
};

// psx_cyc_step(mask) on s; returns the cycles it charges.
uint32_t model_step(Score& s, uint32_t mask);
// The timing of a main-RAM word or half-word load (psx_cyc_load_fast_timing)
// into dest on s; returns the cycles it charges.
uint32_t model_ram_load(Score& s, uint32_t dest, uint32_t srcmask);
// The timing of a main-RAM byte load (psx_cyc_load_byte_timing) into dest on
// s: returns the step's batched charge and sets latency to the charge that
// commits the batch after it.
uint32_t model_ram_byte_load(Score& s, uint32_t dest, uint32_t srcmask, uint32_t& latency);

}  // namespace KestravinV4::translator
