// The walks a packed device image is written, measured, read and listed
// with, for the images whose owners name each field once: the GPU
// registers and the DMA controller.
//
// A device writes one function template over the walk, its field list, in
// stored order with each field's name. Run with an Emit over a cursor the
// list stores the image (or, with a null position, only counts it, so the
// image's size follows from the same list); with a Parse over the same kind
// of cursor it takes every field back into a scratch copy, which the device
// validates whole before it commits it; with a Dump it lists the fields by
// name as text. Each field is stored at its own width, little-endian,
// whatever host type holds it, with no padding between fields: an image is
// a packed byte stream, and fields may fall on odd offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

// {current position, end, bytes counted}. A null position measures: each
// field only adds its width to the count. Otherwise a field whose width no
// longer fits before the end fails the walk, the fields before it written
// or read.
struct SnapCursor {
    uint8_t* pos;
    const uint8_t* end;
    uint32_t count;
};

namespace kv_snap {

// The n bytes of the next field, or null when the walk measures, has
// failed, or fails here because the field no longer fits; counts the field
// either way.
inline uint8_t* take(SnapCursor& c, bool& failed, size_t n)
{
    c.count += static_cast<uint32_t>(n);
    if (!c.pos || failed)
        return nullptr;
    if (static_cast<size_t>(c.end - c.pos) < n) {
        failed = true;
        return nullptr;
    }
    uint8_t* p = c.pos;
    c.pos += n;
    return p;
}

// 64-bit FNV-1a, the hash the state digests and render passes compare.
inline constexpr uint64_t k_fnv_basis = 0x14650FB0739D0383ull, k_fnv_prime = 0x100000001B3ull;
inline uint64_t fnv1a64(const uint8_t* p, size_t n, uint64_t h = k_fnv_basis)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * k_fnv_prime;
    return h;
}

// Stores (or measures) through a cursor.
class Emit {
public:
    explicit Emit(SnapCursor& c) : m_c(c) {}

    template <typename T> void u8(const char*, const T& v) { put<1>(v); }
    template <typename T> void u16(const char*, const T& v) { put<2>(v); }
    template <typename T> void u32(const char*, const T& v) { put<4>(v); }
    void words(const char*, const uint32_t* p, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            put<4>(p[i]);
    }
    void listing_end() {}

    bool ok() const { return !m_failed; }

private:
    template <size_t N, typename T> void put(const T& v)
    {
        static_assert(std::is_integral_v<T> && sizeof(T) <= N, "a field no wider than its stored width");
        const uint64_t x = static_cast<uint64_t>(v);
        if (uint8_t* p = take(m_c, m_failed, N))
            for (size_t i = 0; i < N; i++)
                p[i] = static_cast<uint8_t>(x >> (8 * i));
    }

    SnapCursor& m_c;
    bool m_failed = false;
};

// Reads through a cursor; a host field narrower than 8 bytes takes the low
// bytes of what is stored (a stored u16 into a u32 is zero-extended, a
// stored u32 into an i32 keeps its bits).
class Parse {
public:
    explicit Parse(SnapCursor& c) : m_c(c) {}

    template <typename T> void u8(const char*, T& v) { get<1>(v); }
    template <typename T> void u16(const char*, T& v) { get<2>(v); }
    template <typename T> void u32(const char*, T& v) { get<4>(v); }
    void words(const char*, uint32_t* p, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            get<4>(p[i]);
    }
    void listing_end() {}

    bool ok() const { return !m_failed; }

private:
    template <size_t N, typename T> void get(T& v)
    {
        static_assert(std::is_integral_v<T> && sizeof(T) <= N, "a field no wider than its stored width");
        const uint8_t* p = take(m_c, m_failed, N);
        if (!p)
            return;
        uint64_t x = 0;
        for (size_t i = 0; i < N; i++)
            x |= static_cast<uint64_t>(p[i]) << (8 * i);
        v = static_cast<T>(x);
    }

    SnapCursor& m_c;
    bool m_failed = false;
};

// One line of " name value" pairs (values in lower-case hexadecimal, signed
// fields sign-extended to 64 bits; arrays as " name<i> %08x"), up to the
// list's listing_end. Stops silently once fewer than 2 bytes are left; the
// text is always terminated, and a null buffer or a size below 2 gets
// nothing.
class Dump {
public:
    Dump(char* buffer, size_t size) : m_buf(buffer), m_size(buffer && size >= 2 ? size : 0)
    {
        if (m_size)
            m_buf[0] = '\0';
    }

    template <typename T> void u8(const char* name, const T& v) { value(name, v); }
    template <typename T> void u16(const char* name, const T& v) { value(name, v); }
    template <typename T> void u32(const char* name, const T& v) { value(name, v); }
    void words(const char* name, const uint32_t* p, size_t n)
    {
        for (size_t i = 0; i < n && m_listing; i++)
            append(" %s%zu %08x", name, i, static_cast<unsigned>(p[i]));
    }
    void listing_end() { m_listing = false; }
    // The line's end.
    void finish() { append("\n"); }

private:
    template <typename T> void value(const char* name, const T& v)
    {
        if (!m_listing)
            return;
        const unsigned long long x = std::is_signed_v<T> ? static_cast<unsigned long long>(static_cast<int64_t>(v))
                                                        : static_cast<unsigned long long>(v);
        append(" %s %llx", name, x);
    }
    template <typename... A> void append(const char* fmt, A... args)
    {
        if (m_size - m_len < 2)
            return;
        const int n = std::snprintf(m_buf + m_len, m_size - m_len, fmt, args...);
        if (n > 0)
            m_len += static_cast<size_t>(n) < m_size - m_len ? static_cast<size_t>(n) : m_size - m_len - 1;
    }

    char* m_buf;
    size_t m_size;
    size_t m_len = 0;
    bool m_listing = true;
};

}  // namespace kv_snap
