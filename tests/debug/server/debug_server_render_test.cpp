// The renderer, presentation, render-pass, stereo and OpenXR commands and
// vblank_rate through real TCP clients, with the state_frames guest running
// headless (no GL pipeline): replies against the devices read on the
// emulation thread at the same stopped point, the inactive answers, and the
// argument errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "frontend/presentation.h"
#include "render/framegen/render_pass.h"
#include "render/framegen/render_pass_gl.h"
#include "render/framegen/render_stereo.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/gpu/gpu.h"
#include "tests/debug/server/debug_server_harness.h"

// The statistics as the transaction keeps them, with the test's failure
// and abort detail laid over them while `s_fake_stats` is set.
namespace {
// While this is null the wrapper below passes the real statistics through untouched. It borrows a
// test's local object, so the test must clear it before that object goes out of scope.
const RenderPassStats* s_fake_stats = nullptr;
}
// These names follow the linker's `--wrap` option: calls to `render_pass_get_stats` from other
// objects reach `__wrap_`, and `__real_` is the original function. C linkage keeps the symbol
// names exactly as the linker expects them.
extern "C" void __real_render_pass_get_stats(RenderPassStats* out);
// The real function fills the whole record first and only two members are then replaced, so the
// other counters in a reply stay genuine. Laying the fake over before that call would let the real
// values overwrite it.
extern "C" void __wrap_render_pass_get_stats(RenderPassStats* out)
{
    __real_render_pass_get_stats(out);
    if (s_fake_stats && out) {
        out->last_failure = s_fake_stats->last_failure;
        std::memcpy(out->last_abort_detail, s_fake_stats->last_abort_detail, sizeof out->last_abort_detail);
    }
}

using debug_test::Harness;
using debug_test::request;
using debug_test::value_of;

namespace {

// Builds the refusal expected for a request id; requests that send no id are answered with id 0.
// The exact comparisons include its single closing newline.
std::string error_reply(int id, const char* text)
{
    return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"" + text + "\"}\n";
}

// Each test gets a new Harness. Renderer switches changed through commands, such as the filter
// mode, are set back within the tests that change them.
class DebugRender : public ::testing::Test {
protected:
    Harness h;
};

// The counts are the interrupt controller's own, and the timing the GPU's.
TEST_F(DebugRender, VblankRateAgreesWithTheInterruptControllerAndVideoTiming)
{
    // Waiting for three frames gives the interrupt controller at least three vblanks to count,
    // which is checked below. The loop has no time limit of its own.
    while (h.frames() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The counters move while the guest runs. Holding it across the direct read and the request
    // makes both see the same values.
    h.hold(true);
    PsxIrqStats st{};
    uint32_t vblank = 0, lines = 0;
    h.on_emulation([&] {
        psx_irq_get_stats(&st);
        vblank = g_psx_vblank_cycles;
        lines = g_psx_lines_per_frame;
    });
    const std::string r = request(h.port(), "{\"cmd\":\"vblank_rate\",\"id\":4}\n");
    h.hold(false);
    EXPECT_EQ(r.rfind("{\"id\":4,\"ok\":true,\"cycle_paced_raise\":", 0), 0u) << r;
    EXPECT_GE(st.vblanks_raised, 3u);
    // The reply's `cycle_paced_raise` is the controller's count of vblanks raised, under another
    // name.
    EXPECT_EQ(value_of(r, "cycle_paced_raise"), std::to_string(st.vblanks_raised));
    EXPECT_EQ(value_of(r, "delivered"), std::to_string(st.vblanks_delivered));
    EXPECT_EQ(value_of(r, "video_standard"), "NTSC");
    EXPECT_EQ(value_of(r, "vblank_cycles"), std::to_string(vblank));
    EXPECT_EQ(value_of(r, "lines_per_frame"), std::to_string(lines));
}

// Present decisions, newest n oldest first, in the record's field order.
TEST_F(DebugRender, PresentRingListsTheNewestDecisions)
{
    // With the guest held, the three records committed below stay the newest until the request
    // reads them.
    h.hold(true);
    uint64_t total = 0;
    h.on_emulation([&] {
        present_ring_commit(1, 320, 240, 320);
        // The commit hands back the stored record, and fields beyond its arguments are filled in
        // through that pointer. The negative value shows that the field is printed signed.
        PresentRingEntry* e = present_ring_commit(2, 320, 240, 428);
        e->native_wide_offset = 54;
        e->frames_since_tag = -2;
        present_ring_commit(9, 256, 224, 256);
        // Records are numbered from 0, so the newest has number total - 1. With `n` 2 the reply
        // must list total - 2 and then total - 1.
        total = present_ring_total();
    });
    const std::string r = request(h.port(), "{\"cmd\":\"present_ring\",\"id\":7,\"n\":2}\n");
    h.hold(false);
    const std::string t = std::to_string(total);
    const std::string a = std::to_string(total - 2), b = std::to_string(total - 1);
    EXPECT_EQ(r.rfind("{\"id\":7,\"ok\":true,\"total\":" + t + ",\"events\":[[" + a + ",", 0), 0u) << r;
    // The last argument of the commit is printed first, 428 before 320 and 240; the -2 and 54 set
    // above follow further on.
    EXPECT_NE(r.find(",\"wide\",428,320,240,0,0,0,-2,54,0,0,0],[" + b + ","), std::string::npos) << r;
    // Kind 9 has no name, and is printed as `?` instead of being dropped.
    EXPECT_NE(r.find(",\"?\",256,256,224,"), std::string::npos) << r;
    EXPECT_EQ(r.find("\"native43\""), std::string::npos) << "the third newest is outside n";
}

// Without a GL pipeline: the read-backs refuse, the logs are empty, bloom
// takes only a strength within 0..2, and synth_recurse answers nothing.
TEST_F(DebugRender, RendererCommandsWithoutAGlPipeline)
{
    // The cases run in order, and some rely on the one before: `post_aa` without a mode reads back
    // the 1 just set, and `texture_filter` with -1 is ignored and still shows 1. Both are then set
    // back to 0. In the `bloom` case strength 3 is out of range and stays 0, while the threshold
    // in the same request is taken.
    struct Case {
        const char* request;
        std::string reply;
    } cases[] = {
        {"{\"cmd\":\"frame_perf\",\"id\":1}",
         error_reply(1, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)")},
        {"{\"cmd\":\"gl_fbo_peek\",\"id\":2}", error_reply(2, "GL pipeline inactive or rect out of range")},
        {"{\"cmd\":\"gl_vram_diff\",\"id\":3}", error_reply(3, "GL pipeline inactive")},
        {"{\"cmd\":\"gl_coh_ring\",\"n\":5}", "{\"id\":0,\"ok\":true,\"total\":0,\"events\":[]}\n"},
        {"{\"cmd\":\"bloom\",\"strength\":3,\"threshold\":0.5}",
         "{\"id\":0,\"ok\":true,\"strength\":0.000,\"threshold\":0.500,\"passes\":0,\"timed\":0,\"us_mean\":0.0,"
         "\"gen_timed\":0,\"gen_us_mean\":0.0,\"reused\":0}\n"},
        {"{\"cmd\":\"post_aa\",\"mode\":1}", "{\"id\":0,\"ok\":true,\"mode\":1,\"passes\":0,\"gpu_us\":0.0}\n"},
        {"{\"cmd\":\"post_aa\"}", "{\"id\":0,\"ok\":true,\"mode\":1,\"passes\":0,\"gpu_us\":0.0}\n"},
        {"{\"cmd\":\"post_aa\",\"mode\":0}", "{\"id\":0,\"ok\":true,\"mode\":0,\"passes\":0,\"gpu_us\":0.0}\n"},
        {"{\"cmd\":\"gl_interp\"}",
         "{\"id\":0,\"ok\":true,\"enabled\":0,\"suspended\":0,\"history\":0,\"host_hz\":0.000,\"target_hz\":0.000,"
         "\"swaps\":0,\"source\":\"vblank\",\"flip_period\":0,\"captures\":0,\"duplicates\":0}\n"},
        {"{\"cmd\":\"synth_recurse\"}", ""},
        {"{\"cmd\":\"texture_filter\",\"mode\":1}", "{\"id\":0,\"ok\":true,\"mode\":1}\n"},
        {"{\"cmd\":\"texture_filter\",\"mode\":-1}", "{\"id\":0,\"ok\":true,\"mode\":1}\n"},
        {"{\"cmd\":\"texture_filter\",\"mode\":0}", "{\"id\":0,\"ok\":true,\"mode\":0}\n"},
    };
    // The newline is added here because it ends each request on the socket.
    for (const Case& c : cases)
        EXPECT_EQ(request(h.port(), std::string(c.request) + "\n"), c.reply) << c.request;
    const std::string pres = request(h.port(), "{\"cmd\":\"gl_present_ring\",\"n\":0}\n");
    // `now_ms` varies from run to run, so only the text before it and the 14 characters closing
    // the reply are compared.
    EXPECT_EQ(pres.rfind("{\"id\":0,\"ok\":true,\"total\":0,\"now_ms\":", 0), 0u) << pres;
    EXPECT_EQ(pres.substr(pres.size() - 14), ",\"events\":[]}\n") << pres;
    const std::string sites = request(h.port(), "{\"cmd\":\"batch_sites\"}\n");
    EXPECT_EQ(sites.rfind("{\"id\":0,\"ok\":true,\"tex\":[", 0), 0u) << sites;
    EXPECT_NE(sites.find("],\"flat\":["), std::string::npos) << sites;
}

// nclip_stats reports the state before its own change.
TEST_F(DebugRender, NclipStatsShowsTheStateBeforeTheSwitch)
{
    const std::string before = request(h.port(), "{\"cmd\":\"nclip_stats\"}\n");
    EXPECT_NE(before.find("\"funcs\":["), std::string::npos) << before;
    EXPECT_NE(before.find("],\"sites\":["), std::string::npos);
    // The starting value is not assumed; the test flips whichever it finds. From 1, the three
    // replies below are 1, 0 and 1, each showing the state its request found.
    const std::string start = value_of(before, "exact"), other = start == "1" ? "0" : "1";
    EXPECT_EQ(value_of(request(h.port(), "{\"cmd\":\"nclip_stats\",\"exact\":" + other + "}\n"), "exact"), start);
    EXPECT_EQ(value_of(request(h.port(), "{\"cmd\":\"nclip_stats\",\"exact\":" + start + "}\n"), "exact"), other);
    // A request without `exact` changes nothing, so this confirms that the starting value is back.
    EXPECT_EQ(value_of(request(h.port(), "{\"cmd\":\"nclip_stats\"}\n"), "exact"), start);
}

TEST_F(DebugRender, RenderPassStatsRefusalAndDumps)
{
    // Before a fake is laid over the statistics, `last_failure` is a plain null and the abort
    // detail an empty text.
    const std::string stats = request(h.port(), "{\"cmd\":\"render_pass_stats\",\"id\":5}\n");
    EXPECT_EQ(stats.rfind("{\"id\":5,\"ok\":true,\"plans\":", 0), 0u) << stats.substr(0, 200);
    EXPECT_NE(stats.find("\"last_failure\":null,\"last_abort_detail\":\"\",\"span_fail\":{"), std::string::npos)
        << stats;
    EXPECT_NE(stats.find("\"admission\":{\"plans\":"), std::string::npos);
    EXPECT_EQ(stats.substr(stats.size() - 3), "}}\n");

    // The forced refusal: on by default, its status read after the change.
    const std::string on = request(h.port(), "{\"cmd\":\"render_pass_refuse\"}\n");
    int32_t status = -1, forced = -1;
    h.on_emulation([&] {
        // Read on the emulation thread after the command, to compare with the status in its reply.
        status = psx_mod_render_pass_status();
        // The switch is already on, so passing 1 leaves the state the command made.
        forced = gl_renderer_pass_force_refuse(1);
    });
    EXPECT_EQ(forced, 1);
    EXPECT_EQ(on, "{\"id\":0,\"ok\":true,\"on\":1,\"status\":" + std::to_string(status) + "}\n");
    const std::string off = request(h.port(), "{\"cmd\":\"render_pass_refuse\",\"on\":0}\n");
    EXPECT_EQ(off.rfind("{\"id\":0,\"ok\":true,\"on\":0,", 0), 0u) << off;
    h.on_emulation([&] { forced = gl_renderer_pass_force_refuse(0); });

    // The table also fixes the order of the checks: `stereo_dump` without a path and with count
    // 101 reports the path first. A count of 0 is accepted by `render_pass_dump` but refused by
    // `stereo_dump`, whose default is 1. `/tmp/pairs` fails for leaving the debug folder, `a/b`
    // for not being a plain name. The four backslashes in the source are two in the reply, one
    // backslash escaped for JSON.
    struct Case {
        const char* request;
        std::string reply;
    } cases[] = {
        {"{\"cmd\":\"render_pass_dump\",\"id\":1}", error_reply(1, "missing path")},
        {"{\"cmd\":\"render_pass_dump\",\"path\":\"\"}", error_reply(0, "missing path")},
        {"{\"cmd\":\"render_pass_dump\",\"path\":\"../up\",\"count\":2}",
         error_reply(0, "path must be a plain folder name (no '/', '\\\\', ':' or leading '.')")},
        {"{\"cmd\":\"render_pass_dump\",\"path\":\"run1\",\"count\":2}", "{\"id\":0,\"ok\":true,\"count\":2}\n"},
        {"{\"cmd\":\"render_pass_dump\",\"path\":\"run1\",\"count\":0}", "{\"id\":0,\"ok\":true,\"count\":0}\n"},
        {"{\"cmd\":\"stereo_dump\",\"count\":101}", error_reply(0, "missing path")},
        {"{\"cmd\":\"stereo_dump\",\"path\":\"pairs\",\"count\":101}", error_reply(0, "count must be 1..100")},
        {"{\"cmd\":\"stereo_dump\",\"path\":\"pairs\",\"count\":0}", error_reply(0, "count must be 1..100")},
        {"{\"cmd\":\"stereo_dump\",\"path\":\"/tmp/pairs\"}",
         error_reply(0, "output path must stay inside the debug folder (relative, no '..')")},
        {"{\"cmd\":\"stereo_dump\",\"path\":\"a/b\"}",
         error_reply(0, "path must be a plain folder name (no '/', '\\\\', ':' or leading '.')")},
        {"{\"cmd\":\"stereo_dump\",\"path\":\"pairs\"}", "{\"id\":0,\"ok\":true,\"count\":1}\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(request(h.port(), std::string(c.request) + "\n"), c.reply) << c.request;

    // A request without a machine is refused as arguments before anything
    // else; the status is the one read at the same stop.
    RenderStereoStats st{};
    int32_t stereo_status = -1;
    h.on_emulation([&] {
        // The call with null pointers is refused but still counted, which gives `refused` at least
        // 1 and `arguments` as the last failure. The statistics are read after it in the same
        // stop.
        EXPECT_EQ(psx_mod_render_stereo(nullptr, nullptr, nullptr, nullptr), 0);
        render_stereo_get_stats(&st);
        stereo_status = psx_mod_render_stereo_status();
    });
    const std::string stereo = request(h.port(), "{\"cmd\":\"stereo_stats\"}\n");
    EXPECT_EQ(stereo.rfind("{\"id\":0,\"ok\":true,\"attempts\":" + std::to_string(st.attempts) +
                               ",\"pairs\":0,\"refused\":" + std::to_string(st.refused) + ",",
                           0),
              0u)
        << stereo;
    EXPECT_GE(st.refused, 1u);
    EXPECT_EQ(value_of(stereo, "status"), std::to_string(stereo_status));
    EXPECT_EQ(value_of(stereo, "last_failure"), "arguments");
    // No eye had been started when the arguments were refused, so none is named.
    EXPECT_EQ(value_of(stereo, "last_eye"), "-1");
    const std::string tail = "\"captures\":[]}\n";
    EXPECT_EQ(stereo.substr(stereo.size() - tail.size()), tail) << stereo;
}

// A recorded failure comes back as an object, texts escaped for JSON; the
// abort detail's quote, backslash and tab too.
TEST_F(DebugRender, RenderPassStatsEscapesTheAbortDetailAndShowsTheLastFailure)
{
    // Value-initialised, so the members not set below print as 0 or as an empty text in the
    // expected reply.
    RenderPassStats fake{};
    fake.last_failure.reason = "status";
    fake.last_failure.attempt = 7;
    fake.last_failure.status = 2;
    fake.last_failure.x = 16;
    fake.last_failure.w = 320;
    fake.last_failure.gl.resource = "fbo \"wide\"";
    std::snprintf(fake.last_abort_detail, sizeof fake.last_abort_detail, "a\"b\\c\td");
    // The pointer is set and cleared on the emulation thread, around a single request. Clearing it
    // before the checks means that it no longer refers to `fake` when the test returns.
    h.on_emulation([&] { s_fake_stats = &fake; });
    const std::string stats = request(h.port(), "{\"cmd\":\"render_pass_stats\"}\n");
    h.on_emulation([] { s_fake_stats = nullptr; });
    EXPECT_NE(stats.find("\"last_failure\":{\"reason\":\"status\",\"attempt\":7,\"plan\":0,\"guest_cycle\":0,"
                         "\"status\":2,\"alpha_q16\":0,\"struct_size\":0,\"rect\":{\"x\":16,\"y\":0,\"w\":320,\"h\":0},"
                         "\"gl\":{\"reason\":\"\",\"resource\":\"fbo \\\"wide\\\"\",\"status\":0,"),
              std::string::npos)
        << stats;
    EXPECT_NE(stats.find("\"gl_error\":0}},\"last_abort_detail\":\"a\\\"b\\\\c\\u0009d\",\"span_fail\":{"),
              std::string::npos)
        << stats;
}

// OpenXR is compiled out: nothing is loaded, enables are refused, and the
// records stay zero apart from the stage text and the hand sequence.
TEST_F(DebugRender, OpenXrAnswersAsCompiledOut)
{
    // The stage is `off` until a control request has been made; after the one with enable 0 it
    // reads `not_compiled`.
    EXPECT_EQ(value_of(request(h.port(), "{\"cmd\":\"openxr_stats\"}\n"), "stage"), "off");
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"openxr_control\",\"id\":2,\"enable\":1}\n"),
              error_reply(2, "OpenXR enable refused (not compiled or rendering)"));
    // Turning it off succeeds even though turning it on is refused, and the reply then carries the
    // whole record.
    const std::string disabled = request(h.port(), "{\"cmd\":\"openxr_control\",\"enable\":0}\n");
    EXPECT_EQ(disabled.rfind("{\"id\":0,\"ok\":true,\"compiled\":0,", 0), 0u) << disabled;
    EXPECT_EQ(value_of(disabled, "stage"), "not_compiled");
    EXPECT_EQ(value_of(disabled, "units_per_meter"), "0.000000");

    const std::string hands = request(h.port(), "{\"cmd\":\"openxr_hands\"}\n");
    // 4294967295 is the largest 32-bit unsigned value, shown here where no hand sample exists to
    // have an age.
    EXPECT_EQ(value_of(hands, "age_ms"), "4294967295") << hands;
    // The sequence may start at any number, so only its step is tested: a recenter request moves
    // it on by exactly one, even with OpenXR compiled out.
    const long seq = std::stol(value_of(hands, "sequence"));
    request(h.port(), "{\"cmd\":\"openxr_control\",\"recenter\":1}\n");
    EXPECT_EQ(value_of(request(h.port(), "{\"cmd\":\"openxr_hands\"}\n"), "sequence"), std::to_string(seq + 1));

    const std::string views = request(h.port(), "{\"cmd\":\"openxr_views\"}\n");
    // This reply spans several lines, with one break straight after the bracket that opens `eyes`.
    // A client must not stop reading at the first newline.
    EXPECT_EQ(std::count(views.begin(), views.end(), '\n'), 4) << views;
    EXPECT_NE(views.find("\"eyes\":[\n{\"eye\":0,"), std::string::npos) << views;
    const std::string input = request(h.port(), "{\"cmd\":\"openxr_input\"}\n");
    EXPECT_NE(input.find("\"left\":{\"active\":0,\"stick\":[0.000000,0.000000],"), std::string::npos) << input;
    EXPECT_EQ(value_of(input, "p1_source"), "0");
}

}  // namespace
