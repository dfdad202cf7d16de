// What the precision tracker's tests share: tracking switched on with the
// console's 2 MiB RAM, instruction words, shadows read back through the
// diagnostics accessor, and precise registers made the way the guest makes
// them (a projected position pushed into SXY2, then MFC2).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "enhance/pgxp_hooks.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_translated.h"

namespace pgxptest {

constexpr uint32_t k_x = 0x01, k_y = 0x02, k_z = 0x04, k_xoff = 0x10, k_yoff = 0x20;

inline uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm)
{
    return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFFu);
}
inline uint32_t rtype(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0)
{
    return rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}
inline uint32_t cop2(uint32_t sub, uint32_t rt, uint32_t rd) { return 0x12u << 26 | sub << 21 | rt << 16 | rd << 11; }
inline uint32_t pack(int32_t lo, int32_t hi) { return (uint16_t)lo | (uint32_t)(uint16_t)hi << 16; }
inline int32_t fix(double v) { return (int32_t)(v * 65536.0); }

struct Shadow {
    int found = 0, current = 0;
    uint32_t value = 0, flags = 0;
    int32_t x = 0, y = 0;
    uint32_t z = 0;
};
inline Shadow shadow(int kind, uint32_t index)
{
    Shadow s;
    s.found = pgxp_debug_shadow(kind, index, &s.current, &s.value, &s.flags, &s.x, &s.y, &s.z);
    return s;
}
inline Shadow reg(uint32_t r) { return shadow(1, r); }
inline Shadow word(uint32_t address) { return shadow(0, address); }

// Register r holds value with the precise position (x, y) in 16.16.
inline void seed(uint32_t r, uint32_t value, int32_t x, int32_t y, uint32_t z = 0)
{
    pgxp_gte_push_sxy(x, y, z, value);
    psx_pgxp_cop2(nullptr, cop2(0, r, 14), value, 0);
}

// Tracking on (CPU mode off), RAM at the console's 2 MiB, every shadow stale.
class Tracking : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_psx_ram_mask = PSX_RAM_SIZE_2MB - 1u;
        pgxp_set_cpu_mode(0);
        ASSERT_EQ(pgxp_set_enabled(1), 1);
        pgxp_invalidate_all();
    }
    void TearDown() override
    {
        pgxp_set_cpu_mode(0);
        pgxp_set_enabled(0);
        g_psx_ram_mask = PSX_RAM_SIZE_2MB - 1u;
    }
};

}  // namespace pgxptest
