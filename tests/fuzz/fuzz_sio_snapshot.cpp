// The SIO port's snapshot payload as a savestate file brings it: the input
// as it is, and the input as patches to a payload written by a port in the
// middle of a pad poll and with a card read parked (three bytes each put one
// byte at an offset), read at each of the accepted lengths. A payload the
// port accepts is written again and must read back, and the port then runs
// on it with both pads plugged and a card in each slot: register writes and
// reads, its clock, and bytes exchanged with the pads and the cards.
#include <vector>

#include "runtime/core/psx_cyc.h"
#include "runtime/sio/sio.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void step(uint32_t cycles)
{
    psx_cycle_count += cycles;
    sio_advance(cycles);
    sio_tick(0);
}

void send(uint8_t b)
{
    sio_write(SIO_DATA_ADDR, b);
    step(SIO_BYTE_CYCLES + SIO_ACK_DELAY_CYCLES);
    (void)sio_read(SIO_DATA_ADDR);
    sio_write(SIO_CTRL_ADDR, sio_peek_ctrl() | SIO_CTRL_ACK);
}

void setup(void)
{
    static kv_fuzz::MemFile card1("card1.mcd"), card2("card2.mcd");
    std::vector<uint8_t> image(MEMCARD_SIZE);
    memcard_format(image.data());
    card1.set(image);
    card2.set(image);
    const MemcardSlotPaths slots = {card1.path().c_str(), 1, card2.path().c_str(), 1};
    memcard_init_slots(kv_fuzz::scratch_dir().c_str(), &slots);
}

void plug_pads(void)
{
    sio_init();
    for (int port = 0; port < 2; port++) {
        sio_set_pad_connected(port, 1);
        sio_set_pad_type(port, port ? SIO_PAD_JOGCON : SIO_PAD_ANALOG, 0x30, 0x40, 0x50, 0x60);
    }
}

// A card read parked by a poll of port 1's pad, then that poll half done and
// a byte shifting.
const std::vector<uint8_t>& midway_payload(void)
{
    static const std::vector<uint8_t> payload = [] {
        plug_pads();
        sio_write(SIO_CTRL_ADDR, 0x1003u);
        for (uint8_t b : {0x81, 0x52, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00})
            send(b);
        sio_write(SIO_CTRL_ADDR, 0x1003u | SIO_CTRL_PORT2);
        for (uint8_t b : {0x01, 0x42, 0x00})
            send(b);
        sio_write(SIO_DATA_ADDR, 0x00);
        step(300);
        std::vector<uint8_t> p(sio_snapshot_bytes());
        sio_snapshot_write(p.data());
        return p;
    }();
    return payload;
}

void exercise(const uint8_t* script, size_t size)
{
    std::vector<uint8_t> again(sio_snapshot_bytes());
    sio_snapshot_write(again.data());
    if (!sio_snapshot_read(again.data(), again.size()))
        __builtin_trap();  // a payload the port wrote is one it takes back
    for (size_t i = 0; i < 64; i++) {
        const uint8_t op = size ? script[i % size] : uint8_t(i * 37);
        switch (op & 7) {
        case 0: step(1 + (op >> 3) * 200u); break;
        case 1: (void)sio_read(SIO_DATA_ADDR + (op >> 3 & 7) * 2); break;
        case 2: sio_write(SIO_CTRL_ADDR, 0x1003u | (op & 0x80 ? SIO_CTRL_PORT2 : 0u)); break;
        case 3: sio_write(SIO_CTRL_ADDR, op & 0x40 ? SIO_CTRL_RESET : 0u); break;
        case 4: send(uint8_t(op >> 3) | 0x40); break;
        case 5: send(op & 0x80 ? 0x81 : 0x01); break;
        case 6: send(uint8_t(op * 29)); break;
        default: (void)sio_cycles_to_irq(0xFFFFFFFFu); break;
        }
    }
    step(100000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = (setup(), true);
    (void)ready;
    const std::vector<uint8_t>& base = midway_payload();

    plug_pads();
    if (sio_snapshot_read(data, size))
        exercise(data, size);
    std::vector<uint8_t> patched = base;
    for (size_t i = 0; i + 3 <= size; i += 3)
        patched[(size_t(data[i]) << 8 | data[i + 1]) % patched.size()] = data[i + 2];
    for (size_t length : {size_t(541), size_t(557), size_t(561), size_t(565)}) {
        plug_pads();
        if (sio_snapshot_read(patched.data(), length))
            exercise(data, size);
    }
    return 0;
}
