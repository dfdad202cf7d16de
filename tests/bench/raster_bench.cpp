// Software rasteriser fill rate: the scene of raster_scene.h, flat, Gouraud,
// textured (4-bit CLUT) and textured Gouraud, at scale 1 and 4. Reports
// pixels and triangles per host second; at scale 4 the pixels are those of
// native VRAM and the high-resolution surface together. The same scene at
// scale 1 as GP0 packets, fed word by word from RAM addresses, times the
// whole road of a triangle: the collector, the decode, the preparation and
// the rasteriser.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"
#include "tests/bench/raster_scene.h"

namespace {

using kv_bench::Tri;
using kv_bench::k_clut_x;
using kv_bench::k_clut_y;
using kv_bench::k_page;
using kv_bench::scene;

enum Kind { FLAT, GOURAUD, TEXTURED, TEXTURED_GOURAUD };

void draw(Kind kind, const Tri& t)
{
    switch (kind) {
    case FLAT:
        sw_draw_flat_triangle(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], t.c15[0]);
        break;
    case GOURAUD:
        sw_draw_gouraud_triangle(t.x[0], t.y[0], t.c24[0], t.x[1], t.y[1], t.c24[1], t.x[2], t.y[2], t.c24[2]);
        break;
    case TEXTURED:
        sw_draw_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], t.x[1], t.y[1], t.u[1], t.v[1], t.x[2], t.y[2],
                                  t.u[2], t.v[2], k_clut_x, k_clut_y, k_page);
        break;
    case TEXTURED_GOURAUD:
        sw_draw_shaded_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], t.c24[0], t.x[1], t.y[1], t.u[1], t.v[1],
                                         t.c24[1], t.x[2], t.y[2], t.u[2], t.v[2], t.c24[2], k_clut_x, k_clut_y,
                                         k_page, 0);
        break;
    }
}

// Pixels the scene covers on every surface: each triangle drawn once in
// white on black and counted inside its bounding box.
uint64_t covered(const std::vector<Tri>& tris, std::vector<uint16_t>& vram, int scale)
{
    sw_renderer_set_scale(scale);
    sw_renderer_init(vram.data());
    uint64_t n = 0;
    std::vector<uint32_t> hi;
    for (const Tri& t : tris) {
        const int x0 = std::min({t.x[0], t.x[1], t.x[2]}), x1 = std::max({t.x[0], t.x[1], t.x[2]});
        const int y0 = std::min({t.y[0], t.y[1], t.y[2]}), y1 = std::max({t.y[0], t.y[1], t.y[2]});
        const int w = x1 - x0 + 1, h = y1 - y0 + 1;
        sw_fill_rect(x0, y0, w, h, 0);
        sw_draw_flat_triangle(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], 0x7FFF);
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
                n += vram[y * 1024 + x] != 0;
        if (scale > 1) {
            hi.resize(size_t(w) * scale * h * scale);
            sw_render_display_hires(hi.data(), w * scale * 4, x0, y0, w, h);
            for (uint32_t p : hi)
                n += p != 0xFF000000u;
        }
    }
    return n;
}

// A 64 x 64 4-bit texture with no transparent texel at (640, 256), and its
// CLUT.
void upload_texture()
{
    const std::vector<uint16_t> tex = kv_bench::scene_texels(), clut = kv_bench::scene_clut();
    sw_vram_transfer_in(640, 256, 16, 64, tex.data());
    sw_vram_transfer_in(k_clut_x, k_clut_y, 16, 1, clut.data());
}

void fill_rate(benchmark::State& state, Kind kind, int scale)
{
    std::vector<uint16_t> vram(1024 * 512, 0);
    const std::vector<Tri> tris = scene();
    const uint64_t pixels = covered(tris, vram, scale);
    sw_renderer_set_scale(scale);
    sw_renderer_init(vram.data());
    upload_texture();
    sw_set_color_modulation(200, 150, 100, 0);

    for (auto _ : state) {
        for (const Tri& t : tris)
            draw(kind, t);
        benchmark::ClobberMemory();
    }
    const double frames = double(state.iterations());
    state.counters["pixels_per_s"] = benchmark::Counter(frames * double(pixels), benchmark::Counter::kIsRate);
    state.counters["triangles_per_s"] = benchmark::Counter(frames * double(tris.size()), benchmark::Counter::kIsRate);
    state.counters["pixels_per_triangle"] = double(pixels) / double(tris.size());
    sw_renderer_set_scale(1);
}

// One GP0 packet per triangle of the scene, in the class kind draws.
std::vector<uint32_t> packets(Kind kind, const std::vector<Tri>& tris)
{
    auto vtx = [](int x, int y) { return (uint32_t(y) & 0x7FFu) << 16 | (uint32_t(x) & 0x7FFu); };
    auto uv = [](const Tri& t, int i) { return uint32_t(t.v[i]) << 8 | uint32_t(t.u[i]); };
    std::vector<uint32_t> w;
    for (const Tri& t : tris) {
        switch (kind) {
        case FLAT:
            w.insert(w.end(), {0x20000000u | t.c24[0], vtx(t.x[0], t.y[0]), vtx(t.x[1], t.y[1]), vtx(t.x[2], t.y[2])});
            break;
        case GOURAUD:
            w.insert(w.end(), {0x30000000u | t.c24[0], vtx(t.x[0], t.y[0]), t.c24[1], vtx(t.x[1], t.y[1]), t.c24[2],
                               vtx(t.x[2], t.y[2])});
            break;
        case TEXTURED:
            w.insert(w.end(), {0x24C89664u, vtx(t.x[0], t.y[0]), uint32_t(k_clut_y << 6 | k_clut_x >> 4) << 16 | uv(t, 0),
                               vtx(t.x[1], t.y[1]), k_page << 16 | uv(t, 1), vtx(t.x[2], t.y[2]), uv(t, 2)});
            break;
        case TEXTURED_GOURAUD:
            w.insert(w.end(), {0x34000000u | t.c24[0], vtx(t.x[0], t.y[0]),
                               uint32_t(k_clut_y << 6 | k_clut_x >> 4) << 16 | uv(t, 0), t.c24[1], vtx(t.x[1], t.y[1]),
                               k_page << 16 | uv(t, 1), t.c24[2], vtx(t.x[2], t.y[2]), uv(t, 2)});
            break;
        }
    }
    return w;
}

void gp0_triangles(benchmark::State& state, Kind kind)
{
    gr_set_backend(GR_BACKEND_SOFTWARE);
    gpu_init();
    const std::vector<Tri> tris = scene();
    const std::vector<uint32_t> words = packets(kind, tris);
    for (uint32_t w : {0xE3000000u, 0xE4000000u | (511u << 10) | 1023u, 0xE5000000u})
        gpu_write_gp0(w);
    upload_texture();

    constexpr uint32_t k_list = 0x80100000u;  // where an ordering table's packets would lie
    for (auto _ : state) {
        for (size_t i = 0; i < words.size(); ++i) {
            gpu_set_gp0_source(k_list + 4u * uint32_t(i));
            gpu_write_gp0(words[i]);
        }
        benchmark::ClobberMemory();
    }
    state.counters["triangles_per_s"] =
        benchmark::Counter(double(state.iterations()) * double(tris.size()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(gp0_triangles, flat, FLAT);
BENCHMARK_CAPTURE(gp0_triangles, gouraud, GOURAUD);
BENCHMARK_CAPTURE(gp0_triangles, textured, TEXTURED);
BENCHMARK_CAPTURE(gp0_triangles, textured_gouraud, TEXTURED_GOURAUD);
BENCHMARK_CAPTURE(fill_rate, flat_scale1, FLAT, 1);
BENCHMARK_CAPTURE(fill_rate, gouraud_scale1, GOURAUD, 1);
BENCHMARK_CAPTURE(fill_rate, textured_scale1, TEXTURED, 1);
BENCHMARK_CAPTURE(fill_rate, textured_gouraud_scale1, TEXTURED_GOURAUD, 1);
BENCHMARK_CAPTURE(fill_rate, flat_scale4, FLAT, 4);
BENCHMARK_CAPTURE(fill_rate, gouraud_scale4, GOURAUD, 4);
BENCHMARK_CAPTURE(fill_rate, textured_scale4, TEXTURED, 4);
BENCHMARK_CAPTURE(fill_rate, textured_gouraud_scale4, TEXTURED_GOURAUD, 4);
