// Formatted text appended to a caller's fixed buffer: the text stays
// terminated inside it and stops quietly near its end, so a report or a
// JSON reply never runs past its buffer whatever it holds.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace KestravinV4 {

struct TextAppend {
    char* buf;  // null: nothing is written
    size_t cap;
    size_t len = 0;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!buf || len + 1 >= cap)
            return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf + len, cap - len, fmt, ap);
        va_end(ap);
        if (n > 0)
            len = len + static_cast<size_t>(n) < cap ? len + static_cast<size_t>(n) : cap - 1;
    }
};

}  // namespace KestravinV4
