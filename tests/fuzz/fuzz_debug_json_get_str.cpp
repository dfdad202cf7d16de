// json_get_str over any line: the first byte chooses the key (and the
// output size), the rest is the request line. The value must fit the
// buffer and end within it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/debug_hooks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const char* const keys[] = {"cmd", "id", "addr", "path", "n", "", "\"", "a:b"};
    const char* key = keys[data[0] & 7];
    const size_t out_size = 1 + (data[0] >> 3);
    const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    char out[40];
    std::memset(out, 0x5A, sizeof out);
    const char* r = json_get_str(line.c_str(), key, out, out_size);
    if (r && (r != out || std::memchr(out, '\0', out_size) == nullptr))
        std::abort();
    for (size_t i = out_size; i < sizeof out; i++)
        if (out[i] != 0x5A)
            std::abort();
    return 0;
}
