// What the GPU register and DMA images add to the field walk of
// state/snapshot_fields.h: fields with names, so that one field list also
// lists the image as text, the cursor record the GPU's writer and reader
// take, and the hash state digests and render passes compare.
//
// A device writes one function template over the walk, its field list, in
// stored order with each field's name: f.u32("name", value). Named hands
// such a list to a kv_snapshot::Writer or Reader (which store, count and
// read the fields packed, little-endian, each at its own width), and Dump
// lists the same fields by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "state/snapshot_fields.h"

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

// 64-bit FNV-1a, the hash the state digests and render passes compare.
inline constexpr uint64_t k_fnv_basis = 0x14650FB0739D0383ull, k_fnv_prime = 0x100000001B3ull;
inline uint64_t fnv1a64(const uint8_t* p, size_t n, uint64_t h = k_fnv_basis)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * k_fnv_prime;
    return h;
}

// A named field list run over a kv_snapshot::Writer or Reader; the names
// are dropped.
template <typename Walk>
class Named {
public:
    explicit Named(Walk& w) : m_w(w) {}

    template <typename T> void u8(const char*, T& v) { m_w.u8(v); }
    template <typename T> void u16(const char*, T& v) { m_w.u16(v); }
    template <typename T> void u32(const char*, T& v) { m_w.u32(v); }
    template <typename T> void words(const char*, T* p, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            m_w.u32(p[i]);
    }
    void listing_end() {}

private:
    Walk& m_w;
};

// Runs a named field list (fields(walk)) as the cursor says: it measures
// with a null position, else stores the fields before the end. 1, or 0
// when a field did not fit.
template <typename Fields>
int emit_at(SnapCursor& c, Fields&& fields)
{
    const size_t room = c.pos ? static_cast<size_t>(c.end - c.pos) : 0;
    kv_snapshot::Writer w(c.pos, room);
    Named<kv_snapshot::Writer> n(w);
    fields(n);
    c.count += static_cast<uint32_t>(w.count());
    if (!c.pos)
        return 1;
    if (w.count() > room)
        return 0;
    c.pos += w.count();
    return 1;
}

// Reads a named field list from the cursor's bytes, which it must use up
// exactly: 1, or 0 when they were too few or too many.
template <typename Fields>
int parse_at(SnapCursor& c, Fields&& fields)
{
    const size_t room = static_cast<size_t>(c.end - c.pos);
    kv_snapshot::Reader r(c.pos, room);
    Named<kv_snapshot::Reader> n(r);
    fields(n);
    if (!r.complete())
        return 0;
    c.count += static_cast<uint32_t>(room);
    c.pos += room;
    return 1;
}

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
