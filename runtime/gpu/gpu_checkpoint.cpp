// The render-pass checkpoint of the GPU: one slot that holds the register
// image (gpu_snapshot.cpp) with the per-frame counters beside it, taken
// before a pass re-runs guest code and put back, once, when the pass is
// rolled back; and the hash passes compare to find drift.
//
// The slot keeps exactly what the image rounds or leaves out of the record
// too (the polylines' 24-bit colours, the rectangles' texture flips), so
// that a rolled-back pass draws on as if it had never run.
#include <cstring>

#include "enhance/widescreen_hooks.h"
#include "runtime/gpu/gpu_internal.h"
#include "state/snapshot_cursor.h"

// ---- the one slot -----------------------------------------------------------------------
static constexpr uint32_t k_pass_regs_capacity = 512;
static uint8_t s_pass_regs[k_pass_regs_capacity];
static uint32_t s_pass_regs_len = 0;  // 0: no checkpoint held
static uint32_t s_pass_poll_count = 0;
static int32_t s_pass_doff_min = 0, s_pass_doff_max = 0, s_pass_doff_cnt = 0;
static GpuSplitTrace s_pass_split_this = {};
static uint32_t s_pass_polyline_color = 0, s_pass_polyline_prev_c = 0;
static uint32_t s_pass_texture_flip_x = 0, s_pass_texture_flip_y = 0;

extern "C" {

int gpu_pass_checkpoint_save(void)
{
    const uint32_t n = gpu_snapshot_bytes();
    if (n > k_pass_regs_capacity)
        return 0;
    SnapCursor c{s_pass_regs, s_pass_regs + n, 0};
    if (!gpu_snap_emit(&c))
        return 0;
    const GpuState& g = g_gpu_state;
    s_pass_regs_len = n;
    s_pass_poll_count = g.gpustat_poll_count;
    s_pass_doff_min = g_doff_min_this;
    s_pass_doff_max = g_doff_max_this;
    s_pass_doff_cnt = g_doff_cnt_this;
    s_pass_split_this = g.split_trace_this;
    s_pass_polyline_color = g.polyline_color;
    s_pass_polyline_prev_c = g.polyline_prev_c;
    s_pass_texture_flip_x = g.texture_flip_x;
    s_pass_texture_flip_y = g.texture_flip_y;
    ws_presentation_checkpoint_save();
    return 1;
}

void gpu_pass_checkpoint_restore(void)
{
    if (s_pass_regs_len == 0)
        return;
    GpuState s = g_gpu_state;
    SnapCursor c{s_pass_regs, s_pass_regs + s_pass_regs_len, 0};
    gpu_snap_parse(&c, &s);
    s.gpustat_poll_count = s_pass_poll_count;
    s.split_trace_this = s_pass_split_this;
    s.polyline_color = s_pass_polyline_color;
    s.polyline_prev_c = s_pass_polyline_prev_c;
    s.texture_flip_x = s_pass_texture_flip_x;
    s.texture_flip_y = s_pass_texture_flip_y;
    g_doff_min_this = s_pass_doff_min;
    g_doff_max_this = s_pass_doff_max;
    g_doff_cnt_this = s_pass_doff_cnt;
    ws_presentation_checkpoint_restore();
    gpu_snap_commit(s);
    s_pass_regs_len = 0;  // restored at most once
}

uint64_t gpu_pass_state_hash(void)
{
    uint8_t image[k_pass_regs_capacity];
    const uint32_t n = gpu_snapshot_bytes();
    if (n > sizeof image)
        return 0;
    SnapCursor c{image, image + n, 0};
    if (!gpu_snap_emit(&c))
        return 0;
    const uint64_t h = kv_snap::fnv1a64(image, n);
    return (h ^ g_gpu_state.gpustat_poll_count) * kv_snap::k_fnv_prime;
}

}  // extern "C"
