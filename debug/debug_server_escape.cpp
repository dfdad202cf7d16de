// JSON string contents for texts that come from outside the server (guest
// memory, mod data, the request itself): a control byte becomes \u00XX, a
// double quote or backslash gets a backslash before it, and an escape that
// would not fit ends the text there, so a reply always stays valid JSON.
#include <cstdio>

#include "debug/debug_server_internal.h"

namespace KestravinV4::dbg {

size_t json_escape(char* out, size_t cap, const char* text)
{
    if (cap == 0)
        return 0;
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; p++) {
        char piece[8];
        size_t len = 0;
        if (*p < 0x20) {
            len = size_t(std::snprintf(piece, sizeof piece, "\\u%04X", *p));
        } else if (*p == '"' || *p == '\\') {
            piece[0] = '\\';
            piece[1] = static_cast<char>(*p);
            len = 2;
        } else {
            piece[0] = static_cast<char>(*p);
            len = 1;
        }
        if (n + len >= cap)
            break;
        for (size_t i = 0; i < len; i++)
            out[n++] = piece[i];
    }
    out[n] = '\0';
    return n;
}

}  // namespace KestravinV4::dbg
