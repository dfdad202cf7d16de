// The MDEC's snapshot section as a savestate file brings it: the input as it
// is, and the input as patches to a section written by a decoder in the
// middle of a colour decode with its output half read (three bytes each put
// one byte at an offset). A section the decoder accepts is written again and
// must read back, and the decoder then runs on it: parameters through the
// port and DMA, its output read both ways, a new command and the status.
#include <vector>

#include "runtime/mdec/mdec.h"

namespace {

uint32_t next(uint32_t& seed)
{
    seed = seed * 1103515245u + 12345u;
    return seed;
}

const std::vector<uint8_t>& midway_section(void)
{
    static const std::vector<uint8_t> section = [] {
        mdec_init();
        uint32_t seed = 7;
        mdec_write(MDEC_DATA_ADDR, 0x60000000u);  // scale table
        for (int i = 0; i < 32; i++)
            mdec_write(MDEC_DATA_ADDR, next(seed) & 0x0FFF0FFFu);
        mdec_write(MDEC_DATA_ADDR, 0x30000100u);  // a 24-bit decode of 256 words
        for (int i = 0; i < 100; i++)
            mdec_write(MDEC_DATA_ADDR, (next(seed) & 0x03FF03FFu) | (i % 7 == 6 ? 0xFE00u : 0));
        for (int i = 0; i < 40 && mdec_dma_read_ready(); i++)
            (void)mdec_dma_read_word();
        std::vector<uint8_t> s(mdec_snapshot_bytes());
        mdec_snapshot_write(s.data());
        return s;
    }();
    return section;
}

void exercise(const uint8_t* script, size_t size)
{
    std::vector<uint8_t> again(mdec_snapshot_bytes());
    mdec_snapshot_write(again.data());
    if (!mdec_snapshot_read(again.data(), again.size()))
        __builtin_trap();  // a section the decoder wrote is one it takes back
    uint32_t seed = 1;
    for (size_t i = 0; i < 200; i++) {
        const uint8_t op = size ? script[i % size] : uint8_t(i);
        switch (op & 7) {
        case 0:
        case 1: mdec_write(MDEC_DATA_ADDR, next(seed) & 0x03FF03FFu); break;
        case 2: {
            uint32_t w[8];
            for (uint32_t& x : w)
                x = next(seed);
            (void)mdec_dma_write_words(w, 8);
            break;
        }
        case 3: (void)mdec_read(MDEC_DATA_ADDR); break;
        case 4: (void)mdec_dma_read_word(); break;
        case 5: (void)mdec_read(MDEC_CTRL_ADDR); break;
        case 6: mdec_write(MDEC_DATA_ADDR, uint32_t(op) << 24 | (next(seed) & 0xFF)); break;
        default: mdec_write(MDEC_CTRL_ADDR, op & 0x80 ? MDEC_CTRL_RESET : 0x60000000u); break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t>& base = midway_section();
    // The control reset, not power-on: its self-check would cost more than
    // the run.
    mdec_write(MDEC_CTRL_ADDR, MDEC_CTRL_RESET);
    if (mdec_snapshot_read(data, size))
        exercise(data, size);
    std::vector<uint8_t> patched = base;
    for (size_t i = 0; i + 3 <= size; i += 3)
        patched[(size_t(data[i]) << 8 | data[i + 1]) % patched.size()] = data[i + 2];
    mdec_write(MDEC_CTRL_ADDR, MDEC_CTRL_RESET);
    if (mdec_snapshot_read(patched.data(), patched.size()))
        exercise(data, size);
    return 0;
}
