// Drives the controller port from the host the way the bus and the service
// loop do: register writes and reads at their addresses, and the port's
// clock advanced by whole byte times.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/sio/sio.h"

namespace siotest {

using Bytes = std::vector<uint8_t>;

struct Answer {
    Bytes rx;
    Bytes acked;
};

inline void select(int port) { sio_write(SIO_CTRL_ADDR, 0x1003u | (port ? SIO_CTRL_PORT2 : 0u)); }
inline void deselect() { sio_write(SIO_CTRL_ADDR, 0); }

// One byte through the shift and its acknowledge delay.
inline uint8_t send(uint8_t b, bool* acked)
{
    i_stat = 0;
    sio_write(SIO_DATA_ADDR, b);
    sio_advance(SIO_BYTE_CYCLES + SIO_ACK_DELAY_CYCLES);
    *acked = (i_stat & (1u << PSX_IRQ_SIO0)) != 0;
    const uint8_t rx = static_cast<uint8_t>(sio_read(SIO_DATA_ADDR));
    sio_write(SIO_CTRL_ADDR, sio_peek_ctrl() | SIO_CTRL_ACK);
    return rx;
}

// Select, every byte, deselect; unlike a game's library it sends every byte
// even after a missing acknowledge.
inline Answer exchange(int port, const Bytes& bytes)
{
    Answer a;
    select(port);
    for (uint8_t b : bytes) {
        bool acked = false;
        a.rx.push_back(send(b, &acked));
        a.acked.push_back(acked ? 1 : 0);
    }
    deselect();
    return a;
}

}  // namespace siotest
