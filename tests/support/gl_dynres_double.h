// A test double of the OpenGL renderer's side of dynamic resolution: a
// renderer with a ceiling, a scale it steps when asked (or refuses to), a
// host ledger, render-thread costs and waits and frame-generation costs
// that the test sets, and a record of what it was asked.
//
// It replaces the renderer's functions at link time: a test target takes
// it with kv_use_gl_dynres_double (tests/frontend/CMakeLists.txt).
#pragma once

#include <cstdint>
#include <vector>

#include "render/gl/gl_dynres.h"

struct GlDynresDouble {
    // what the renderer answers
    int32_t ceiling = 0;
    GlDynresStats stats{};  // stats.scale follows the steps it applies
    bool refuse_steps = false;
    uint64_t step_ns = 0;   // the host clock moves this much during a step
    GlHostLedger ledger{};
    int render_thread = 0;
    GlRenderThreadCosts costs{};
    uint64_t producer_wait_ns = 0;
    uint64_t gen_frames = 0, gen_measured = 0, gen_ns = 0;
    // what it was asked
    int32_t dynamic_resolution_asked = -1;
    int ledger_reads = 0;
    std::vector<int32_t> step_requests;
    std::vector<int> measure_switches;
    struct GenHold {
        int reason;
        double seconds;
    };
    std::vector<GenHold> gen_holds;
};

// The one renderer of the test process; reset() gives a fresh one.
GlDynresDouble& gl_dynres_double();
void gl_dynres_double_reset();
// The host clock the double moves during a step, in nanoseconds; the test
// owns the clock and hands the double its counter.
void gl_dynres_double_use_clock(uint64_t* now_ns);
