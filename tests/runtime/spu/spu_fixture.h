// A powered-on SPU on a hand-driven guest clock: registers by offset from
// 0x1F801C00, blocks written straight into sound RAM, frames rendered by
// moving the cycle counter, and every interrupt the SPU raises recorded
// (psx_irq_raise is wrapped at link time; see CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_timing.h"
#include "runtime/spu/spu.h"

namespace spufix {

struct Irq {
    uint32_t line, source;
};
inline std::vector<Irq> g_irqs;

class Spu : public ::testing::Test {
public:
    void SetUp() override
    {
        psx_cycle_count = 0;
        g_psx_cyc_batch = 0;
        g_psx_cyc_local_acc = nullptr;
        spu_set_output_gate(nullptr);
        spu_init();
        spu_catch_up();  // the clock starts at cycle 0
        g_irqs.clear();
    }

    static void w(uint32_t off, uint32_t v) { spu_write(SPU_REG_BASE + off, v); }
    static uint16_t r(uint32_t off) { return uint16_t(spu_read(SPU_REG_BASE + off)); }
    static void voice(int v, uint32_t reg, uint32_t value) { w(16u * v + reg, value); }

    // Advances guest time by whole sample periods and takes what was rendered.
    static std::vector<int16_t> render(uint32_t frames)
    {
        psx_cycle_count += uint64_t(frames) * SPU_CYCLES_PER_SAMPLE;
        spu_catch_up();
        return take();
    }
    static std::vector<int16_t> take()
    {
        std::vector<int16_t> out(2 * spu_output_available());
        spu_output_pop(out.data(), uint32_t(out.size() / 2));
        return out;
    }

    // A 16-byte ADPCM block: shift/filter byte, flags, 14 data bytes.
    static void block(uint32_t addr, uint8_t header, uint8_t flags, uint8_t fill = 0x77)
    {
        uint8_t* ram = spu_get_ram();
        ram[addr] = header;
        ram[addr + 1] = flags;
        std::memset(ram + addr + 2, fill, 14);
    }

    static std::vector<SpuEvent> events()
    {
        std::vector<SpuEvent> ev(spu_event_total() < 4096 ? spu_event_total() : 4096);
        ev.resize(spu_event_get(ev.data(), uint32_t(ev.size())));
        return ev;
    }
    static int count_events(uint8_t kind)
    {
        int n = 0;
        for (const SpuEvent& e : events())
            n += e.kind == kind;
        return n;
    }
};

}  // namespace spufix
