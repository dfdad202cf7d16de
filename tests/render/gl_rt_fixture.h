// The renderer put into its threaded state over a ring with the test's own
// execute and context callbacks, as the render thread's start does: the
// render thread's copy of VRAM made from the public one and put in use,
// the mirror seeded, the table switched.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "enhance/hd_textures.h"
#include "render/gl/gl_backend.h"
#include "render/gl/gl_rt.h"

namespace kv_gl_test {

struct Threaded {
    std::vector<uint16_t> priv;

    void begin(RtExecFn exec, RtContextFn context, void* user, uint64_t ring = RT_RING_MIN, int frames = 2)
    {
        priv.assign(s_vram, s_vram + 1024 * 512);
        s_rth_vram_pub = s_vram;
        s_rth_vram_priv = priv.data();
        rth_mirror_seed(1);
        bind(priv.data());
        s_rth_on = 1;
        RtConfig c{ring, frames, exec, context, user, nullptr};
        ASSERT_EQ(rt_start(&c), 1);
    }
    // What a frame boundary that finds the renderer eligible does.
    void release()
    {
        std::copy(s_rth_vram_pub, s_rth_vram_pub + 1024 * 512, priv.begin());
        bind(priv.data());
        rth_mirror_seed(0);
        rt_release();
    }
    void end()
    {
        if (!s_rth_on)
            return;
        rt_stop();
        s_rth_on = 0;
        bind(s_rth_vram_pub);
        s_rth_vram_pub = s_rth_vram_priv = nullptr;
    }
    static void bind(uint16_t* v)
    {
        s_vram = v;
        sw_renderer_rebind_vram(v);
        gpu_hd_textures_bind_vram(v);
    }
};

// The newest acquire's reason, "" when none was logged.
inline std::string last_acquire()
{
    RtAcquireEvent e;
    return rt_acquire_events(&e, 1) == 1 ? e.reason : "";
}

}  // namespace kv_gl_test
