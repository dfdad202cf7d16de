// The CD-ROM controller's snapshot section as a savestate file brings it:
// an input of the section's size is read as it is; any other input is read
// as it is (and refused by its size), then as patches to a section written
// by a controller in the middle of a read, three bytes each putting one byte
// at an offset, so that small inputs reach past the size check. A section
// the reader accepts is written again and must read back, and the
// controller then runs on it: its steps, the ports, DMA words, commands and
// the diagnostics, where a value it could not hold would show.
#include <cstring>
#include <string>
#include <vector>

#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_cyc.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint32_t k_port = CDROM_PORT_BASE;

void step(uint32_t cycles)
{
    psx_cycle_count += cycles;
    cdrom_advance(cycles);
}

void wr(uint32_t port, uint8_t index, uint8_t v)
{
    cdrom_write(k_port, index);
    cdrom_write(k_port + port, v);
}

// A small disc, mounted once: data sectors 0-19, real-time XA audio sectors
// 20-23 and more data, then a CD-DA track from sector 30.
void mount(void)
{
    static kv_fuzz::MemFile bin("disc.bin");
    static kv_fuzz::MemFile cue("disc.cue");
    std::vector<uint8_t> image;
    uint8_t user[2048];
    for (uint32_t lba = 0; lba < 30; lba++) {
        for (size_t i = 0; i < sizeof user; i++)
            user[i] = uint8_t(i * 7 + lba);
        kv_fuzz::append_raw_sector(image, lba, 2, user, sizeof user);
        if (lba >= 20 && lba < 24) {
            uint8_t* sub = image.data() + image.size() - 2352 + 16;
            const uint8_t xa[8] = {1, 1, 0x64, uint8_t(lba & 1), 1, 1, 0x64, uint8_t(lba & 1)};
            std::memcpy(sub, xa, sizeof xa);
        }
    }
    for (uint32_t lba = 30; lba < 40; lba++)
        for (uint32_t i = 0; i < 2352; i++)
            image.push_back(uint8_t(i * 13 + lba));
    bin.set(image);
    const std::string sheet = "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                              "  TRACK 02 AUDIO\n    INDEX 01 00:00:30\n";
    cue.set(reinterpret_cast<const uint8_t*>(sheet.data()), sheet.size());
    cdrom_init(cue.path().c_str());
}

// The section of a controller that has taken part of a sector of a read.
const std::vector<uint8_t>& midway_section(void)
{
    static const std::vector<uint8_t> section = [] {
        wr(2, 0, 0x80);
        wr(1, 0, 0x0E);  // Setmode: double speed
        wr(3, 1, 0x07);
        for (uint8_t b : {uint8_t(0x00), uint8_t(0x02), uint8_t(0x16)})
            wr(2, 0, b);
        wr(1, 0, 0x02);  // Setloc 00:02:16
        wr(3, 1, 0x07);
        wr(1, 0, 0x06);  // ReadN
        wr(3, 1, 0x07);
        for (int i = 0; i < 200 && (cdrom_read(k_port + 3) & 7) == 0; i++)
            step(5000);
        wr(3, 0, 0x80);
        for (int i = 0; i < 100; i++)
            (void)cdrom_read(k_port + 2);
        std::vector<uint8_t> s(cdrom_snapshot_bytes());
        cdrom_snapshot_write(s.data());
        return s;
    }();
    return section;
}

// The controller on a restored state, driven by the input's bytes.
void exercise(const uint8_t* script, size_t size)
{
    std::vector<uint8_t> again(cdrom_snapshot_bytes());
    cdrom_snapshot_write(again.data());
    if (!cdrom_snapshot_read(again.data(), again.size()))
        __builtin_trap();  // a section the controller wrote is one it takes back
    CdromDebugSnapshot d;
    CdromLastSectorStatus st;
    CdromBurst bursts[4];
    uint8_t buf[4096];
    char json[2048];
    for (size_t i = 0; i < 96; i++) {
        const uint8_t op = size ? script[i % size] : uint8_t(i * 37);
        switch (op & 7) {
        case 0: step(1 + (op >> 3) * 4000u); break;
        case 1: (void)cdrom_read(k_port + (op >> 3 & 3)); break;
        case 2: cdrom_write(k_port + (op >> 3 & 3), uint8_t(op * 13)); break;
        case 3:
            while (cdrom_dma_ready())
                (void)cdrom_dma_read();
            (void)cdrom_dma_sector_word_count();
            break;
        case 4: wr(3, 1, 0x07); break;
        case 5: wr(1, 0, uint8_t(op >> 3)); break;  // a command, 0x00-0x1F
        case 6: (void)cdrom_cycles_to_irq(0xFFFFFFFFu); break;
        default:
            cdrom_debug_snapshot(&d);
            (void)cdrom_debug_copy_last_sector(int32_t(op) * 9 - 100, 2400, buf, &st);
            cdrom_timing_stats_json(json, sizeof json);
            (void)cdrom_get_bursts(bursts, 4);
            (void)cdrom_load_in_progress();
            break;
        }
    }
    step(2'000'000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        mount();
        return true;
    }();
    (void)ready;
    const std::vector<uint8_t>& base = midway_section();

    cdrom_init(nullptr);
    psx_cycle_count = 123'456'789;
    if (cdrom_snapshot_read(data, size))
        exercise(data, size);
    if (size == base.size())
        return 0;
    std::vector<uint8_t> patched = base;
    for (size_t i = 0; i + 3 <= size; i += 3)
        patched[(size_t(data[i]) << 8 | data[i + 1]) % patched.size()] = data[i + 2];
    cdrom_init(nullptr);
    if (cdrom_snapshot_read(patched.data(), patched.size()))
        exercise(data, size);
    return 0;
}
