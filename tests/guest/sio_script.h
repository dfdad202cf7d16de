// Runs the sio_script guest program: builds its script, runs it through a
// fresh machine, and reads its log back as one record per operation. The
// cycles of every SIO register write, SIO interrupt and vblank are stamped
// by link-time wraps (sio_script.cpp).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/harness/guest_harness.h"

using Bytes = std::vector<uint8_t>;

namespace sioscript {

struct SioWrite {
    uint64_t cycle;
    uint32_t addr, value;
};
extern std::vector<SioWrite> s_writes;
extern std::vector<uint64_t> s_sio_irqs;
extern std::vector<uint64_t> s_vblanks;

class Script {
public:
    // Select, send every byte (stopping at the first without acknowledge
    // unless it is the last), deselect.
    Script& exchange(int port, const Bytes& bytes);
    Script& open(int port);
    Script& send(const Bytes& bytes);
    Script& close();
    Script& spin(uint32_t turns);
    Script& stat(uint8_t byte);
    Script& burst(uint8_t a, uint8_t b, uint8_t c);
    // Writes one byte and ends the run while it shifts (finish_tx goes on).
    Script& tx_and_stop(uint8_t byte);
    const Bytes& bytes() const { return m_b; }

private:
    void put_bytes(const Bytes& bytes);
    Bytes m_b;
};

struct Record {
    uint8_t op;
    Bytes rx, acked;  // per byte sent (exchange, send); rx alone for a burst
    Bytes stat_ack;   // bit 7 of three STAT reads (stat)
};

class Fixture : public ::testing::TestWithParam<const char*> {
protected:
    // A fresh machine at power-on timing; the SIO keeps its state, which the
    // test sets up itself.
    void run(const Script& s);
    // The same without resetting the clock or the interrupt controller.
    void run_more(const Script& s);
    std::vector<Record> records() const;
    // The byte tx_and_stop left shifting, and `more` zero bytes after it.
    void finish_tx(uint32_t more);
    // Cycles of the TX data writes, in order.
    static std::vector<uint64_t> tx_cycles();

    std::unique_ptr<guest::Machine> m;

private:
    void load_and_run(const Script& s);
};

}  // namespace sioscript
