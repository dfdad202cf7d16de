// Guest RAM for targets that read it without a machine: every byte a
// function of its address.
#include <cstdint>

extern "C" uint8_t psx_read_byte(uint32_t addr) { return static_cast<uint8_t>(addr * 7u + 3u); }
