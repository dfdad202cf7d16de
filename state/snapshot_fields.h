// The walk a device's snapshot is written, counted and read with.
//
// A device names its stored fields once, in stored order, in one function
// template over the walk: its field list. Run with a Writer the list stores
// the image; with a Writer over no buffer it only counts, so the image's
// size and the ends of its parts follow from the same list; run with a
// Reader over a scratch copy of the device's state it takes every field
// back, and the device validates the copy whole before it commits it. Each
// field is stored at its own width, little-endian, whatever host type holds
// it, so neither padding nor the host's byte order reaches an image: a
// narrower host type is widened on writing (signed ones sign-extended) and
// takes the low bytes back on reading. A host type wider than its stored
// width must be named so at the field, with wide(): it gives its low bytes
// and takes them back zero-extended, for values the device keeps within the
// stored width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kv_snapshot {

// Parts an image may be cut into for digests.
constexpr int k_max_parts = 8;

template <typename T>
struct Wide {
    T& v;
};
template <typename T>
Wide<T> wide(T& v)
{
    static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>, "an unsigned host field");
    return {v};
}

// Stores each field at the cursor while it fits before the end; the first
// field that does not fit ends the storing. Every field adds its width to
// the count, so a Writer without a buffer measures the image.
class Writer {
public:
    Writer() = default;
    Writer(uint8_t* buffer, size_t size) : m_at(buffer), m_end(buffer ? buffer + size : nullptr) {}

    template <typename T> void u8(const T& v) { put<1>(v); }
    template <typename T> void u16(const T& v) { put<2>(v); }
    template <typename T> void u32(const T& v) { put<4>(v); }
    template <typename T> void u64(const T& v) { put<8>(v); }
    void bytes(const void* p, size_t n)
    {
        if (uint8_t* at = reserve(n))
            std::memcpy(at, p, n);
    }
    // Closes a part at the bytes counted so far.
    void part_end()
    {
        if (m_parts < k_max_parts)
            m_part_ends[m_parts++] = m_count;
    }

    size_t count() const { return m_count; }
    size_t part_end_at(int i) const { return m_part_ends[i]; }

private:
    template <size_t N, typename T> void put(const Wide<T>& w) { put_bits<N>(static_cast<uint64_t>(w.v)); }
    template <size_t N, typename T> void put(const T& v)
    {
        static_assert(std::is_integral_v<T> && sizeof(T) <= N, "a field no wider than its stored width");
        put_bits<N>(static_cast<uint64_t>(v));
    }
    template <size_t N> void put_bits(uint64_t x)
    {
        if (uint8_t* at = reserve(N))
            for (size_t i = 0; i < N; i++)
                at[i] = static_cast<uint8_t>(x >> (8 * i));
    }
    // Where n more bytes go, or null when they are not stored.
    uint8_t* reserve(size_t n)
    {
        m_count += n;
        if (!m_at || m_stopped)
            return nullptr;
        if (static_cast<size_t>(m_end - m_at) < n) {
            m_stopped = true;
            return nullptr;
        }
        uint8_t* at = m_at;
        m_at += n;
        return at;
    }

    uint8_t* m_at = nullptr;
    uint8_t* m_end = nullptr;
    size_t m_count = 0;
    bool m_stopped = false;
    int m_parts = 0;
    size_t m_part_ends[k_max_parts] = {};
};

// Takes each field from the image in the same order; a field past the end
// is left as it was and makes the pass incomplete.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_at(data), m_end(data + size) {}

    template <typename T> void u8(T&& v) { get<1>(v); }
    template <typename T> void u16(T&& v) { get<2>(v); }
    template <typename T> void u32(T&& v) { get<4>(v); }
    template <typename T> void u64(T&& v) { get<8>(v); }
    void bytes(void* p, size_t n)
    {
        if (const uint8_t* at = take(n))
            std::memcpy(p, at, n);
    }
    void part_end() {}

    // Every field was there, and nothing is left over.
    bool complete() const { return !m_short && m_at == m_end; }

private:
    template <size_t N, typename T> void get(Wide<T> w)
    {
        uint64_t x;
        if (get_bits<N>(x))
            w.v = static_cast<T>(x);
    }
    template <size_t N, typename T> void get(T& v)
    {
        static_assert(std::is_integral_v<T> && sizeof(T) <= N, "a field no wider than its stored width");
        uint64_t x;
        if (get_bits<N>(x))
            v = static_cast<T>(x);
    }
    template <size_t N> bool get_bits(uint64_t& x)
    {
        const uint8_t* at = take(N);
        if (!at)
            return false;
        x = 0;
        for (size_t i = 0; i < N; i++)
            x |= static_cast<uint64_t>(at[i]) << (8 * i);
        return true;
    }
    // Where the next n bytes are, or null when the image ends first.
    const uint8_t* take(size_t n)
    {
        if (m_short || static_cast<size_t>(m_end - m_at) < n) {
            m_short = true;
            return nullptr;
        }
        const uint8_t* at = m_at;
        m_at += n;
        return at;
    }

    const uint8_t* m_at;
    const uint8_t* m_end;
    bool m_short = false;
};

}  // namespace kv_snapshot
