// Commands of the frame counter, the fingerprints, the access recording,
// the registers and guest memory. Memory goes through the bus, so a read
// sees what the guest would at that address, I/O ports included.
#include <cstdio>
#include <cstdlib>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "runtime/core/psx_memory.h"

namespace KestravinV4::dbg {

void handle_frame(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id,
                          static_cast<unsigned long long>(s_frame_count));
}

// len bytes from addr (1 up to the RAM size), byte by byte through the bus;
// the address wraps at 4 GiB, so no length reads outside the guest's map.
void handle_read_ram(int id, const char* line)
{
    uint32_t addr = 0;
    if (!arg_addr(line, "addr", &addr)) {
        send_error(id, "missing addr");
        return;
    }
    const long want = arg_int(line, "len", 1);
    const uint32_t len = want < 1 ? 1u : static_cast<unsigned long>(want) > g_psx_ram_size ? g_psx_ram_size
                                                                                         : static_cast<uint32_t>(want);
    const size_t cap = 96 + 2 * size_t(len);
    char* text = static_cast<char*>(std::malloc(cap));
    if (!text) {
        send_error(id, "alloc failed");
        return;
    }
    const int n = std::snprintf(text, cap, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", id, addr,
                          static_cast<int>(len));
    static constexpr char k_hex[] = "0123456789abcdef";
    size_t at = static_cast<size_t>(n);
    for (uint32_t i = 0; i < len; i++) {
        const uint8_t b = psx_read_byte(addr + i);
        text[at++] = k_hex[b >> 4];
        text[at++] = k_hex[b & 15];
    }
    text[at++] = '"';
    text[at++] = '}';
    reply_append(text, at);
    std::free(text);
}

}  // namespace KestravinV4::dbg
