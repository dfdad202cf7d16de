// A quiet guest clock for timing tests: no device deadline in reach, scale 1,
// nothing batched, the load-delay model on, no poll proof and a context with
// no load in flight. Cycles are read as the clock plus whatever is still
// batched.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "runtime/core/psx_cyc.h"

class TimingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_cycle_count = 1000;
        psx_next_service_cycle = ~0ull;
        psx_in_device_service = 0;
        g_event_step_conservative = 0;
        g_ls_mode = 0;
        g_ls_replay_active = 0;
        g_ds_recording = 0;
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        g_psx_cyc_bb_defer = 0;
        g_psx_cyc_local_acc = nullptr;
        g_psx_gcs_recip_q16 = 0x10000u;
        g_psx_gcs_frac = 0;
        g_psx_load_delay = 1;
        g_psx_poll_proof = 0;
        g_psx_bus_recovering = 0;
        std::memset(&ctx, 0, sizeof ctx);
        ctx.inflight_target = PSX_LOAD_NONE;
        ctx.last_retired = PSX_LOAD_NONE;
        mark = now();
    }

    void TearDown() override { g_psx_gcs_recip_q16 = 0x10000u; }

    static uint64_t now() { return psx_cycle_count + g_psx_cyc_batch; }
    // Cycles charged since the last call (or SetUp).
    uint64_t charged()
    {
        uint64_t n = now(), d = n - mark;
        mark = n;
        return d;
    }

    // A context with any load in flight, last retired, stall index and a
    // few countdowns running.
    static CPUState random_scoreboard(std::mt19937& rng)
    {
        CPUState a{};
        a.inflight_target = static_cast<uint8_t>(rng() % 33);
        a.inflight_latency = rng() % 9;
        a.last_retired = static_cast<uint8_t>(rng() % 33);
        a.stall_index = static_cast<uint8_t>(rng() % 32);
        for (auto& c : a.load_countdown)
            c = (rng() % 3 == 0) ? static_cast<uint8_t>(rng() % 6) : 0;
        return a;
    }

    CPUState ctx;
    uint64_t mark = 0;
};
