// JSON text of the diagnostic records into a caller's buffer. Every append
// is cut at the buffer's end, so a buffer too small for the text gets its
// first size - 1 bytes, terminated; nothing is ever written past it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct DiagJson {
    char* buf;
    int32_t size;
    int32_t len = 0;

    DiagJson(char* b, int32_t s) : buf(b), size(b && s > 0 ? s : 0)
    {
        if (size)
            buf[0] = '\0';
    }
    // Bytes of the buffer not yet written (the terminator's included).
    int32_t left() const { return size - len; }

    __attribute__((format(printf, 2, 3))) void put(const char* fmt, ...)
    {
        if (left() <= 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf + len, static_cast<size_t>(left()), fmt, ap);
        va_end(ap);
        if (n > 0)
            len += n < left() ? n : left() - 1;
    }
};
