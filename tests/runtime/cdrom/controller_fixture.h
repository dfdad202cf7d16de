// A CD-ROM controller on the real device loop: the guest's side is the four
// ports, time moves by the service loop (which steps every device to each
// event's exact cycle), and interrupts are read from the event ring, which
// stamps every set and every presentation with its cycle.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "cdrom_doubles.h"
#include "cdrom_test_util.h"
#include "debug/debug_hooks.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timing.h"

namespace cdrom_test {

constexpr uint32_t k_port = CDROM_PORT_BASE;

// One interrupt the controller set (at `set`) and, when it reached the
// interrupt controller, the cycle it did (0 when it has not).
struct Irq {
    uint8_t type;
    uint64_t set;
    uint64_t raised;
};

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cdrom_doubles::reset();
        psx_cycles_reset_for_boot();
        interrupts_init();
        // The volume matrix outlives resets: back to the identity.
        for (const auto& [port, index, v] : {std::tuple{2u, 2, 0x80}, {3u, 2, 0x00}, {2u, 3, 0x00}, {1u, 3, 0x80}})
            wr(port, uint8_t(index), uint8_t(v));
        wr(3, 3, 0x20);
        mount("game.cue");
    }

    // Resets the controller with the fixture image; "" leaves the drive empty.
    void mount(const std::string& name)
    {
        const std::string path = name.empty() ? "" : fixture(name).string();
        ASSERT_EQ(cdrom_init(path.c_str()), name.empty() ? 0 : 1) << name;
        event_ring_clear();
        i_stat = 0;
    }

    static void select(uint8_t index) { cdrom_write(k_port, index); }
    static void wr(uint32_t port, uint8_t index, uint8_t v)
    {
        select(index);
        cdrom_write(k_port + port, v);
    }
    static uint8_t rd(uint32_t port, uint8_t index)
    {
        select(index);
        return uint8_t(cdrom_read(k_port + port));
    }
    static uint8_t status() { return uint8_t(cdrom_read(k_port)); }
    static void send(uint8_t command, std::initializer_list<uint8_t> params = {})
    {
        for (uint8_t p : params)
            wr(2, 0, p);
        wr(1, 0, command);
    }
    static uint8_t flag() { return rd(3, 1) & 7; }
    static void ack(uint8_t bits = 0x07) { wr(3, 1, bits); }
    static std::vector<uint8_t> response()
    {
        std::vector<uint8_t> out;
        while (status() & 0x20)
            out.push_back(uint8_t(cdrom_read(k_port + 1)));
        return out;
    }
    static void set_mode(uint8_t mode)
    {
        send(0x0E, {mode});
        ack();
    }
    static uint8_t bcd(uint32_t n) { return uint8_t((n / 10) * 16 + n % 10); }
    static void setloc(int32_t lba)
    {
        const uint32_t f = uint32_t(lba + 150);
        send(0x02, {bcd(f / 4500), bcd(f / 75 % 60), bcd(f % 75)});
        ack();
    }
    // The sector in the current slot through the data port.
    static std::vector<uint8_t> read_data(size_t n)
    {
        wr(3, 0, 0x80);
        std::vector<uint8_t> out(n);
        for (uint8_t& b : out)
            b = uint8_t(cdrom_read(k_port + 2));
        return out;
    }

    // Trace records of one kind since the last mount or clear.
    static size_t traced(uint8_t kind)
    {
        const CdromTraceRecord* trace = nullptr;
        const uint64_t n = cdrom_debug_get_trace(&trace);
        size_t count = 0;
        for (uint64_t i = n > CDROM_TRACE_RECORDS ? n - CDROM_TRACE_RECORDS : 0; i < n; i++)
            count += trace[i % CDROM_TRACE_RECORDS].kind == kind;
        return count;
    }
    static size_t sectors_read() { return traced('S'); }

    static uint64_t now() { return psx_cycle_count; }
    static void run_to(uint64_t t)
    {
        if (t > psx_cycle_count)
            psx_cycle_count = t;
        psx_devices_service_to_now();
    }
    static void run_for(uint64_t n) { run_to(psx_cycle_count + n); }

    // Every interrupt set since the last mount or clear, oldest first.
    static std::vector<Irq> irqs()
    {
        const EventRingRecord* ring = nullptr;
        const uint64_t n = event_ring_get(&ring);
        std::vector<Irq> out;
        for (uint64_t i = n > EVENT_RING_RECORDS ? n - EVENT_RING_RECORDS : 0; i < n; i++) {
            const EventRingRecord& e = ring[i % EVENT_RING_RECORDS];
            if (e.kind == 10 && e.detail == 19)
                out.push_back({uint8_t(e.aux), e.cycle, 0});
            else if (e.kind == 3 && e.detail == 2 && !out.empty())
                out.back().raised = e.cycle;
        }
        return out;
    }
    static Irq last_irq()
    {
        const std::vector<Irq> all = irqs();
        return all.empty() ? Irq{0, 0, 0} : all.back();
    }
    // Runs until the controller sets an interrupt of `type` (at most
    // `limit` cycles) and returns it, with its presentation when that came
    // in the same run.
    static Irq wait_irq(uint8_t type, uint64_t limit = 100'000'000)
    {
        const EventRingRecord* ring = nullptr;
        uint64_t scanned = event_ring_get(&ring);
        const uint64_t end = psx_cycle_count + limit;
        while (psx_cycle_count < end) {
            run_for(1000);
            const uint64_t n = event_ring_get(nullptr);
            for (; scanned < n; scanned++) {
                const EventRingRecord& e = ring[scanned % EVENT_RING_RECORDS];
                if (e.kind == 10 && e.detail == 19 && e.aux == type)
                    return last_irq_from(ring, scanned, n);
            }
        }
        ADD_FAILURE() << "no interrupt " << int(type);
        return {0, 0, 0};
    }

private:
    static Irq last_irq_from(const EventRingRecord* ring, uint64_t at, uint64_t n)
    {
        Irq irq{uint8_t(ring[at % EVENT_RING_RECORDS].aux), ring[at % EVENT_RING_RECORDS].cycle, 0};
        for (uint64_t i = at + 1; i < n; i++) {
            const EventRingRecord& e = ring[i % EVENT_RING_RECORDS];
            if (e.kind == 10 && e.detail == 19)
                break;
            if (e.kind == 3 && e.detail == 2)
                irq.raised = e.cycle;
        }
        return irq;
    }
};

}  // namespace cdrom_test
