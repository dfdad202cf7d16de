// The machine the savestate tests save and load: state_frames (a guest
// program that changes RAM, VRAM, the SPU and the counters in every frame)
// on every device from power-on, and images taken apart and put together
// again record by record.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/guest_harness.h"

namespace state_test {

// Every device at power-on, then the program's main, with inputs in
// guest_out[1..] and, when disc is not empty, that image in the drive.
std::unique_ptr<guest::Machine> power_on(const std::string& variant = "gcc", const std::string& program = "state_frames",
                                         std::initializer_list<uint32_t> inputs = {}, const std::string& disc = "");
// One frame (or step) of the program: its function in guest_out[1].
void frame(guest::Machine& m);
// What the product does after a load before the guest runs again, but the
// CD-ROM's post-load boost, which shortens pending delays on purpose.
void resync_after_load(CPUState& ctx);

// The header words this run writes and expects.
uint32_t bios_checksum();
constexpr uint32_t k_entry = 0x80010000u;

struct Record {
    uint32_t id = 0, flags = 0;
    std::vector<uint8_t> payload;  // as stored (a compressed one still compressed)
};
struct Image {
    uint32_t header[9] = {};
    std::vector<Record> records;

    Record* find(uint32_t id);
    void remove(uint32_t id);
};
Image parse(const std::vector<uint8_t>& bytes);
// The header's section count is the records' unless count says otherwise.
std::vector<uint8_t> build(const Image& image, int64_t count = -1);
// A payload stored compressed: u32 length, zlib stream.
std::vector<uint8_t> packed(const std::vector<uint8_t>& plain, uint32_t stated);
std::vector<uint8_t> unpacked(const Record& r);

std::vector<uint8_t> save(const CPUState& ctx, bool raw = false);
int load(const std::vector<uint8_t>& bytes, CPUState& ctx);

}  // namespace state_test
