// The guest cycle scale: the factor of each scale, scaled charges and their
// remainder, the two gates and the saved state.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/psx_cycle_scale.h"
#include "runtime/core/psx_timing.h"

namespace {

// The low eight address bits select a byte here, so 0x80000010 lands on offset 0x10. Keep a 4-byte
// predicate at offset 0xFC or lower, or the copy runs past the array.
uint8_t s_guest_ram[0x100];

// Reads the little-endian value at phys from a small stand-in for RAM.
uint32_t read_fake_ram(uint32_t phys, uint32_t size)
{
    // Starts at zero so that a read of 1 or 2 bytes leaves the upper bytes clear; size must not
    // exceed 4.
    uint32_t v = 0;
    std::memcpy(&v, s_guest_ram + (phys & 0xFFu), size);
    return v;
}

// An unscaled, ungated machine with no predicates and a quiet clock.
class CycleScale : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(s_guest_ram, 0, sizeof s_guest_ram);
        psx_guest_cycle_scale_ram_gate_clear();
        psx_guest_cycle_scale_set_gated(0);
        psx_guest_cycle_scale_gate_open(0);
        psx_guest_cycle_scale_set_ram_reader(nullptr);
        psx_guest_cycle_scale_set(1);
        g_psx_gcs_frac = 0;
        psx_cycles_reset_for_boot();
        // Puts the next service out of reach, so a charge moves the counter without running the
        // device loop. It has to follow the boot reset, which sets this deadline to 0.
        psx_next_service_cycle = ~0ull;
    }
    // The scale, its gates and the clock are globals that outlive the fixture, so the same reset
    // runs again afterwards.
    void TearDown() override { SetUp(); }
};

TEST_F(CycleScale, EachScaleHasItsRoundedFactor)
{
    // The factor is 65536 divided by the scale: 65536 / 3 gives 21845 and 65536 / 7 gives 9362. A
    // request of 0 is raised to 1 and one of 100 is cut to 64.
    struct { uint32_t set; uint32_t config; uint32_t factor; } cases[] = {
        {1, 1, 0x10000}, {2, 2, 0x8000}, {3, 3, 21845}, {64, 64, 1024}, {0, 1, 0x10000}, {100, 64, 1024}, {7, 7, 9362},
    };
    for (const auto& c : cases) {
        psx_guest_cycle_scale_set(c.set);
        EXPECT_EQ(psx_guest_cycle_scale_config(), c.config) << c.set;
        EXPECT_EQ(psx_guest_cycle_scale(), c.config) << c.set;
        EXPECT_EQ(g_psx_gcs_recip_q16, c.factor) << c.set;
    }
}

TEST_F(CycleScale, ScaledChargesCarryTheirRemainder)
{
    psx_guest_cycle_scale_set(2);
    // At factor 0x8000 the first cycle charges 0 and leaves 0x8000; the second brings the sum to
    // 0x10000, which charges 1 and leaves 0.
    struct { uint32_t charged; uint32_t frac; } want[] = {{0, 0x8000}, {1, 0}, {0, 0x8000}};
    for (const auto& w : want) {
        uint64_t before = psx_cycle_count;
        psx_cpu_charge(1);
        EXPECT_EQ(psx_cycle_count - before, w.charged);
        EXPECT_EQ(g_psx_gcs_frac, w.frac);
    }
    psx_guest_cycle_scale_set(3);
    EXPECT_EQ(g_psx_gcs_frac, 0u) << "a change of scale starts the remainder afresh";
    uint64_t before = psx_cycle_count;
    psx_cpu_charge(300);
    EXPECT_EQ(psx_cycle_count - before, 99u) << "300 * 21845 >> 16";
}

TEST_F(CycleScale, PredicatesAreRefusedOutsideAlignedRam)
{
    EXPECT_EQ(psx_guest_cycle_scale_ram_gate_add(0x1F800000u, 4, ~0u, 0), 0) << "scratchpad";
    EXPECT_EQ(psx_guest_cycle_scale_ram_gate_add(0x80000002u, 4, ~0u, 0), 0) << "unaligned";
    EXPECT_EQ(psx_guest_cycle_scale_ram_gate_add(0x80000001u, 2, ~0u, 0), 0) << "unaligned";
    EXPECT_EQ(psx_guest_cycle_scale_ram_gate_add(0x80000000u, 3, ~0u, 0), 0) << "size 3";
    EXPECT_EQ(psx_guest_cycle_scale_ram_gate_add(0x00800000u, 1, ~0u, 0), 0) << "past 8 MiB";
    for (uint32_t i = 0; i < PSX_GCS_MAX_PREDICATES; i++)
        EXPECT_EQ(psx_guest_cycle_scale_ram_gate_add(0xA0000000u + 4 * i, 4, ~0u, 0), 1) << i;
    // This address is aligned and in RAM, so the full table is the reason for the refusal.
    EXPECT_EQ(psx_guest_cycle_scale_ram_gate_add(0x80000040u, 4, ~0u, 0), 0) << "a ninth";
}

TEST_F(CycleScale, RamPredicatesOpenTheScaleAtTheNextVblank)
{
    psx_guest_cycle_scale_set_ram_reader(read_fake_ram);
    psx_guest_cycle_scale_set(4);
    s_guest_ram[0x10] = 0xAB;
    s_guest_ram[0x11] = 0x12;
    // Mask and size apply to both sides: the bytes read as 0x12AB, which masks to 0x1200, and so
    // does the expected 0x1234.
    ASSERT_EQ(psx_guest_cycle_scale_ram_gate_add(0x80000010u, 2, 0xFF00u, 0x1234u), 1);
    EXPECT_EQ(psx_guest_cycle_scale(), 1u) << "closed until evaluated";
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 4u) << "the high byte is 0x12";
    s_guest_ram[0x11] = 0x13;
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);

    // Every predicate must hold; the mask is cut to the size.
    s_guest_ram[0x11] = 0x12;
    // The mask becomes 0x0F for one byte, so 0xF5 matches 0x05 while 0xF4 gives 4 and fails,
    // although the first predicate still holds.
    ASSERT_EQ(psx_guest_cycle_scale_ram_gate_add(0x80000020u, 1, 0xFFFFFF0Fu, 0x05u), 1);
    s_guest_ram[0x20] = 0xF5;
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 4u);
    s_guest_ram[0x20] = 0xF4;
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);

    // Removing the predicates takes effect at once, whereas a changed RAM value waits for the next
    // vblank.
    psx_guest_cycle_scale_ram_gate_clear();
    EXPECT_EQ(psx_guest_cycle_scale(), 4u);
}

TEST_F(CycleScale, AClosedModGateHoldsTheScaleAtOne)
{
    psx_guest_cycle_scale_set_ram_reader(read_fake_ram);
    psx_guest_cycle_scale_set(2);
    psx_guest_cycle_scale_set_gated(1);
    // A mask of 0 matches whatever RAM holds, which leaves the mod gate as the sole reason for a
    // scale of 1.
    ASSERT_EQ(psx_guest_cycle_scale_ram_gate_add(0x80000000u, 4, 0, 0), 1);
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 1u) << "predicates hold but the gate is closed";
    EXPECT_EQ(psx_mod_set_guest_cycle_scale_gate(1), 0);
    EXPECT_EQ(psx_guest_cycle_scale(), 2u);
    EXPECT_EQ(psx_mod_guest_cycle_scale(), 2u);
    psx_guest_cycle_scale_gate_open(0);
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);
    psx_guest_cycle_scale_set_gated(0);
    EXPECT_EQ(psx_guest_cycle_scale(), 2u);
}

TEST_F(CycleScale, RestoreKeepsTheRemainderOnlyWhileScaled)
{
    GuestCycleScaleState st{0x12345678u, 0, 0};
    psx_guest_cycle_scale_restore(&st);
    EXPECT_EQ(g_psx_gcs_frac, 0u) << "live scale 1";

    psx_guest_cycle_scale_set(2);
    psx_guest_cycle_scale_set_gated(1);
    // The remainder is cut to 16 bits, and a gate value of 7 counts as open and is saved back as
    // 1. The remainder survives because the gate is restored before the live scale is judged.
    st = {0x00011234u, 7, 0};
    psx_guest_cycle_scale_restore(&st);
    EXPECT_EQ(psx_guest_cycle_scale(), 2u) << "the restored gate is open";
    EXPECT_EQ(g_psx_gcs_frac, 0x1234u);

    GuestCycleScaleState out{};
    psx_guest_cycle_scale_snapshot(&out);
    EXPECT_EQ(out.frac, 0x1234u);
    EXPECT_EQ(out.mod_gate_open, 1u);
    EXPECT_EQ(out.ram_gate_open, 0u);
    static_assert(sizeof(GuestCycleScaleState) == PSX_GCS_SECTION_SIZE);
}

}  // namespace
