// Members of a debug server reply, for tests that read one at a time.
#pragma once

#include <string>

namespace debug_test {

// The member between "key": and the next ',', '}' or ']' (or the closing
// quote of a quoted value); "<absent>" when there is none.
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

// An array member's elements between its brackets.
inline std::string array_member(const std::string& reply, const std::string& key)
{
    const std::string k = "\"" + key + "\":[";
    const size_t at = reply.find(k);
    if (at == std::string::npos)
        return "<absent>";
    const size_t start = at + k.size();
    return reply.substr(start, reply.find(']', start) - start);
}

}  // namespace debug_test
