// A VRAM bound to the software rasteriser, reset for each test, with small
// helpers to read and count pixels. Every test runs once with each
// compilation of the span routines (baseline and AVX2), which must agree
// pixel for pixel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/gpu/gpu_renderer.h"
#include "runtime/gpu/sw_internal.h"

class SwFixture : public ::testing::TestWithParam<int> {
protected:
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);

    void SetUp() override
    {
        sw::span_isa_select(GetParam());
        sw_set_faithful_authority(0);
        sw_renderer_set_scale(1);
        sw_wide_configure(0, 0);
        sw_wide_set_view(0, 0, 0, 0);
        sw_renderer_init(vram.data());
    }
    void TearDown() override
    {
        sw_renderer_set_scale(1);
        sw_wide_configure(0, 0);
        sw::span_isa_select(-1);
    }

    uint16_t& px(int x, int y) { return vram[y * 1024 + x]; }
    uint16_t at(int x, int y) const { return vram[y * 1024 + x]; }

    // Pixels of the w x h area at (x, y) that are not 0.
    int count_nonzero(int x, int y, int w, int h) const
    {
        int n = 0;
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i)
                n += at(i, j) != 0;
        return n;
    }

    // Row r of the area as '#' (nonzero) and '.' (zero).
    std::string row_mask(int x, int y, int w) const
    {
        std::string s;
        for (int i = x; i < x + w; ++i)
            s += at(i, y) ? '#' : '.';
        return s;
    }
};

// 15-bit colour from 5-bit channels.
constexpr uint16_t rgb(int r, int g, int b) { return uint16_t(r | g << 5 | b << 10); }
// 24-bit colour (0x00BBGGRR) whose channels cut to these 5-bit values.
constexpr uint32_t rgb24(int r, int g, int b) { return uint32_t(r << 3 | g << 11 | b << 19); }

// Runs a suite under both compilations of the span routines.
#define SW_ISA_SUITE(suite)                                                                                    \
    INSTANTIATE_TEST_SUITE_P(Isa, suite, ::testing::Values(0, 1),                                              \
                             [](const ::testing::TestParamInfo<int>& i) { return i.param ? "avx2" : "baseline"; })
