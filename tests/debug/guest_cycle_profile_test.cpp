// The guest cycle profile: its period from the environment, samples taken by
// the device service with the weight of a late service, the ring's "still
// held" window after a wrap, and the CSV of a frame range.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "debug/debug_hooks.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_translated.h"

namespace {

// Drives the profile in two ways: through the device service, by moving the cycle counter and
// letting the installed hook take samples, and by calling the hook directly to fill the ring
// quickly. The profile, its ring and the globals a sample copies are shared by the whole process.
// Sample numbers are therefore taken relative to the total at a test's start, and globals are put
// back at its end. The period has to be installed before the services that should be sampled.
std::string out_path(const char* name) { return std::string(KV_TEST_OUT) + "/" + name; }

std::vector<std::string> lines_of(const std::string& path)
{
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);)
        out.push_back(l);
    return out;
}

// A null value unsets the variable, which is a different case from the empty string. The variable
// is removed again after the install has read it, so the setting can't leak into later installs.
uint32_t install_with(const char* value)
{
    if (value)
        setenv("PSX_GCP_PERIOD", value, 1);
    else
        unsetenv("PSX_GCP_PERIOD");
    const uint32_t p = guest_cycle_profile_install();
    unsetenv("PSX_GCP_PERIOD");
    return p;
}

void service_at(uint64_t cycle)
{
    psx_cycle_count = cycle;
    psx_devices_service_to_now();
}

// The prefix chooses the number base, so "010" is octal and gives 8. Zero is accepted as a period,
// while text with trailing letters, a negative number or a value one past 32 bits falls back to
// 4096.
TEST(GuestCycleProfile, PeriodFromTheEnvironment)
{
    const struct {
        const char* value;
        uint32_t period;
    } cases[] = {
        {nullptr, 4096}, {"", 4096},   {"0x2000", 8192}, {"010", 8},      {"5000", 5000},
        {"0", 0},        {"abc", 4096}, {"12abc", 4096},  {"-5", 4096},    {"0x100000000", 4096},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(install_with(c.value), c.period) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(guest_cycle_profile_period(), c.period);
    }
    EXPECT_EQ(psx_cycle_sample_hook, &gcp_record);
    EXPECT_EQ(guest_cycle_profile_capacity(), GCP_RECORDS);
    // The hook stays installed, so sampling is switched off here to keep later services from
    // adding samples.
    psx_cycle_sample_period = 0;
}

TEST(GuestCycleProfile, ALateServiceGivesOneSampleWeighingThePeriodsItCovers)
{
    CPUState cpu{};
    cpu.gpr[31] = 0x80012344u;
    debug_cpu_ptr = &cpu;
    s_frame_count = 77;
    g_psx_last_block = 0x80010100u;
    g_psx_last_fn_entry = 0x80010000u;
    g_debug_current_func_addr = 0xB0u;
    g_exec_phase = PSX_PHASE_TRANSLATED;

    psx_cycles_reset_for_boot();
    ASSERT_EQ(install_with("0x2000"), 8192u);
    const uint64_t before = guest_cycle_profile_total();
    // Sets the first sample point one period on, at 1000 + 8192 = 9192.
    service_at(1000);
    EXPECT_EQ(guest_cycle_profile_total(), before) << "the first service only sets the sample point";
    // Cycle 37864 is 28672 past the point at 9192. That is three whole periods and a half, so the
    // weight is 1 + 3 = 4 and the next point moves four periods on, to 41960.
    service_at(1000 + 8192 + 8192 * 3 + 4096);  // 3.5 periods past the point
    ASSERT_EQ(guest_cycle_profile_total(), before + 1);
    GcpSample r{};
    ASSERT_EQ(guest_cycle_profile_get(before, &r), 1);
    EXPECT_EQ(r.weight, 4u);
    EXPECT_EQ(r.cycle, 1000u + 8192 * 4 + 4096);
    EXPECT_EQ(r.frame, 77u);
    EXPECT_EQ(r.block, 0x80010100u);
    EXPECT_EQ(r.fn, 0x80010000u);
    EXPECT_EQ(r.ra, 0x80012344u);
    EXPECT_EQ(r.disp, 0xB0u);
    EXPECT_EQ(r.native, 0u);
    EXPECT_EQ(r.phase, PSX_PHASE_TRANSLATED);
    EXPECT_EQ(r.flags, 0u);
    service_at(1000 + 8192 * 5);  // exactly the next point
    ASSERT_EQ(guest_cycle_profile_get(before + 1, &r), 1);
    EXPECT_EQ(r.weight, 1u);

    // Period 0 takes no samples however far time runs.
    psx_cycles_reset_for_boot();
    install_with("0");
    const uint64_t off = guest_cycle_profile_total();
    for (uint64_t c = 1000; c < 200000; c += 9000)
        service_at(c);
    EXPECT_EQ(guest_cycle_profile_total(), off);

    // The pointer refers to the local cpu, so it must be cleared before this function returns.
    debug_cpu_ptr = nullptr;
    EXPECT_EQ(debug_guest_ra(), 0u);
    g_exec_phase = 0;
    g_psx_last_block = g_psx_last_fn_entry = g_debug_current_func_addr = 0;
    s_frame_count = 0;
    psx_cycles_reset_for_boot();
}

TEST(GuestCycleProfile, AWrappedRingHoldsTheNewestSamples)
{
    const uint64_t base = guest_cycle_profile_total();
    // The bound is inclusive, giving GCP_RECORDS + 1 samples. Sample base + i carries cycle i, so
    // the expected cycle below also proves which sample sits in the slot.
    for (uint32_t i = 0; i <= GCP_RECORDS; i++)
        gcp_record(i, 1);
    GcpSample r{};
    EXPECT_EQ(guest_cycle_profile_oldest(), base + 1);
    EXPECT_EQ(guest_cycle_profile_get(base, &r), 0) << "the first sample's slot was taken";
    ASSERT_EQ(guest_cycle_profile_get(base + 1, &r), 1);
    EXPECT_EQ(r.cycle, 1u);
    ASSERT_EQ(guest_cycle_profile_get(base + GCP_RECORDS, &r), 1);
    EXPECT_EQ(r.cycle, GCP_RECORDS);
    EXPECT_EQ(guest_cycle_profile_get(base + GCP_RECORDS + 1, &r), 0) << "not taken yet";
    EXPECT_EQ(guest_cycle_profile_get(0, nullptr), 0);
}

TEST(GuestCycleProfile, TheCsvHoldsTheSamplesOfTheFrameRange)
{
    const uint64_t base = guest_cycle_profile_total();
    // Frame numbers far from those of the other tests, since the ring may still hold their
    // samples. The range 5010 to 5010 takes the middle two, with weights 2 + 3 = 5.
    const uint32_t frames[] = {5009, 5010, 5010, 5011};
    for (uint32_t i = 0; i < 4; i++) {
        s_frame_count = frames[i];
        g_psx_last_fn_entry = 0x80020000u + i;
        gcp_record(100 + i, i + 1);
    }
    s_frame_count = 0;
    g_psx_last_fn_entry = 0;

    const std::string path = out_path("gcp_frames.csv");
    // Nonzero starting values show that the call itself sets both counts.
    uint64_t rows = 99, weight = 99;
    ASSERT_EQ(guest_cycle_profile_write_csv(path.c_str(), 5010, 5010, &rows, &weight), 1);
    EXPECT_EQ(rows, 2u);
    EXPECT_EQ(weight, 5u);
    std::ostringstream second;
    second << base + 1 << ",101,5010,2,0,0,00000000,80020001,00000000,00000000,00000000";
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp");
    EXPECT_EQ(lines[1], second.str());
    EXPECT_EQ(lines[2].substr(lines[2].find(',')), ",102,5010,3,0,0,00000000,80020002,00000000,00000000,00000000");

    ASSERT_EQ(guest_cycle_profile_write_csv(path.c_str(), 6000, 7000, &rows, &weight), 1);
    EXPECT_EQ(rows, 0u);
    EXPECT_EQ(weight, 0u);
    EXPECT_EQ(lines_of(path).size(), 1u) << "the header alone";
    EXPECT_EQ(guest_cycle_profile_write_csv("/nonexistent-dir/gcp.csv", 0, ~0u, &rows, &weight), 0);
    EXPECT_EQ(rows, 0u);
}

}  // namespace
