// A text buffer with guard bytes past the size a writer is given, to show
// that it never writes beyond it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace kv_test {

struct Guarded {
    char bytes[64];
    Guarded() { std::memset(bytes, '#', sizeof bytes); }
    std::string text() const { return std::string(bytes, strnlen(bytes, sizeof bytes)); }
    bool guard_intact(size_t size) const { return bytes[size] == '#'; }
};

}  // namespace kv_test
