// What the widescreen engine's 4:3 decision and tag tests draw: guest words
// in RAM and GP0 commands as the CPU port or DMA sends them.
#pragma once

#include <cstdint>
#include <cstring>

#include "debug/debug_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"

namespace wstest {

// The guest word whose value 1 is game mode.
constexpr uint32_t k_gate_addr = 0x80010000u, k_anchor = 0x80010010u;
constexpr uint32_t k_packet = 0x80060000u;

inline void put_word(uint32_t addr, uint32_t v) { std::memcpy(g_psx_ram + (addr & 0x1FFFFFu), &v, 4); }
inline uint32_t vertex(int32_t x, int32_t y)
{
    return (static_cast<uint32_t>(y) << 16) | (static_cast<uint32_t>(x) & 0xFFFFu);
}

// n flat triangles from x0 to x1 written by the CPU (no packet: untagged).
inline void triangles(int n, int32_t x0, int32_t x1)
{
    for (int i = 0; i < n; i++) {
        gpu_write_gp0(0x20FFFFFFu);
        gpu_write_gp0(vertex(x0, 10));
        gpu_write_gp0(vertex(x1, 10));
        gpu_write_gp0(vertex(x0, 60));
    }
}

// A flat quad at p (its command at p + 4), as a packet of an ordering table.
inline void quad_at(uint32_t p, uint32_t colour)
{
    put_word(p, 0x05FFFFFFu);
    put_word(p + 4, 0x28000000u | colour);
    for (uint32_t i = 0; i < 4; i++)
        put_word(p + 8 + 4 * i, vertex(static_cast<int32_t>(10 * i), 5));
}

// Sends the packet at p as DMA would. The GPU keeps the last command's
// words and source, which the classification reads.
inline void send(uint32_t p)
{
    gpu_set_gp0_source(p + 4);
    for (uint32_t w = 1; w <= 5; w++)
        gpu_write_gp0(psx_read_word(p + 4 * w));
    gpu_set_gp0_source(0xFFFFFFFFu);
}

// Game mode from the gameplay gate (no evidence configured), 16:9 scaled
// at 320 pixels, nothing recent from earlier tests.
inline void start_scene()
{
    gpu_init();
    gpu_write_gp1(0x08000001u);
    s_frame_count += 1000;
    gpu_ws_scene_reset();
    const int32_t value = 1;
    put_word(k_gate_addr, 1);
    gpu_ws_set_gameplay_state_gate(k_gate_addr, &value, 1);
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);
}

inline void end_scene()
{
    gpu_ws_set_gameplay_state_gate(0, nullptr, 0);
    gpu_ws_configure(4, 3, 0, 0, WS_MODE_OFF);
    s_frame_count += 1000;
    gpu_ws_scene_reset();
}

// A frame with n polygons overhanging the 4:3 screen, then the decision.
inline int frame_with(int n)
{
    s_frame_count++;
    triangles(n, -100, 50);
    return gpu_ws_present_native_43();
}

}  // namespace wstest
