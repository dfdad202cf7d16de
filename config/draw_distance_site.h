// One draw-distance clamp site of the title configuration: before the
// instruction at `address` runs (when its word is still `expected`), general
// register `reg` is clamped to `max` (signed). Start-up hands game.toml's
// list to the interpreter (psx_draw_distance_set_clamp_sites). Four 32-bit
// fields in this order.
#pragma once

#include <cstdint>

namespace KestravinV4 {

struct DrawDistanceClampSite {
    uint32_t address = 0;   // guest address of the instruction, as written
    uint32_t expected = 0;  // an ALU instruction that reads reg
    uint32_t reg = 0;       // 1..31
    int32_t max = 0;
    bool operator==(const DrawDistanceClampSite&) const = default;
};

}  // namespace KestravinV4
