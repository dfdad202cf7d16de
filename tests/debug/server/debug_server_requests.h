// Request and reply helpers of the command-family tests: one command on a
// new connection, and the pieces of a reply they compare.
#pragma once

#include <string>

#include "tests/debug/server/debug_server_harness.h"

namespace debug_test {

inline std::string cmd(Harness& h, const std::string& name, const std::string& args = "", int id = 1)
{
    return request(h.port(), "{\"cmd\":\"" + name + "\",\"id\":" + std::to_string(id) + args + "}\n");
}

inline size_t count_of(const std::string& text, const std::string& piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

// The value of "key": up to the next ',', '}' or ']' (a quoted value
// without its quotes).
inline std::string member(const std::string& reply, const std::string& key)
{
    const std::string k = "\"" + key + "\":";
    const size_t at = reply.find(k);
    if (at == std::string::npos)
        return "<absent>";
    size_t start = at + k.size();
    if (reply[start] == '"') {
        start++;
        return reply.substr(start, reply.find('"', start) - start);
    }
    return reply.substr(start, reply.find_first_of(",}]", start) - start);
}

inline std::string error_of(int id, const std::string& text)
{
    return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"" + text + "\"}\n";
}

}  // namespace debug_test
