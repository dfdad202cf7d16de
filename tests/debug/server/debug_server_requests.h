// Request and reply helpers of the command-family tests: one command on a
// new connection, and the pieces of a reply they compare.
#pragma once

#include <string>

#include "tests/debug/server/debug_server_harness.h"
#include "tests/debug/server/reply_member.h"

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

inline std::string error_of(int id, const std::string& text)
{
    return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"" + text + "\"}\n";
}

}  // namespace debug_test
