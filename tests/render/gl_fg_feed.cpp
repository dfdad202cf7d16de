// The link-time wraps the frame-generation tests share (gl_fg_feed.h).
#include "tests/render/gl_fg_feed.h"

namespace kv_gl_test {
uint64_t g_fg_clock = 0;
int32_t g_fg_precise_x0 = 0, g_fg_precise_calls = 0;
}  // namespace kv_gl_test

// The linker's wrap option sends calls of rt_now_ns to __wrap_rt_now_ns; __real_rt_now_ns reaches
// the original.
extern "C" uint64_t __real_rt_now_ns(void);
extern "C" uint64_t __wrap_rt_now_ns(void) { return kv_gl_test::g_fg_clock ? kv_gl_test::g_fg_clock : __real_rt_now_ns(); }
extern "C" void __real_sw_set_precise_triangle(int, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
extern "C" void __wrap_sw_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                                               int32_t y2)
{
    // A call with valid 0 leaves the recorded x and count alone, so a test can still read them
    // after the draw.
    if (valid)
        kv_gl_test::g_fg_precise_x0 = x0, kv_gl_test::g_fg_precise_calls++;
    // Passed on whatever valid is, so recording changes nothing drawn.
    __real_sw_set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}
