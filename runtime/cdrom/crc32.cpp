// CRC-32 of the reflected polynomial 0xEDB88320, eight bytes per step.
// CRCs run over whole BIOS images, disc images and code regions, so the
// slicing-by-eight tables are worth their 8 KiB. They are built at compile
// time, which makes them ready before the first call from any thread.
#include "runtime/cdrom/cdrom.h"

#include <array>

namespace {

using Table = std::array<uint32_t, 256>;

constexpr std::array<Table, 8> make_tables()
{
    std::array<Table, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr std::array<Table, 8> s_table8 = make_tables();
constexpr const Table& s_table = s_table8[0];

}  // namespace

extern "C" uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len)
{
    uint32_t c = crc;
    while (len >= 8) {
        c ^= uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
             uint32_t(data[3]) << 24;
        c = s_table8[7][c & 0xFF] ^ s_table8[6][(c >> 8) & 0xFF] ^ s_table8[5][(c >> 16) & 0xFF] ^
            s_table8[4][c >> 24] ^ s_table8[3][data[4]] ^ s_table8[2][data[5]] ^
            s_table8[1][data[6]] ^ s_table8[0][data[7]];
        data += 8;
        len -= 8;
    }
    while (len--)
        c = (c >> 8) ^ s_table[(c ^ *data++) & 0xFF];
    return c;
}

extern "C" uint32_t crc32_compute(const uint8_t* data, size_t len)
{
    return ~crc32_update(0xFFFFFFFFu, data, len);
}
