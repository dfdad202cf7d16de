// What the ring listings of the command files share: clamped integer
// arguments, the frame filter and a scratch text that stops quietly at its
// capacity. Nothing outside debug/ includes this.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "debug/debug_server_internal.h"
#include "platform/text_append.h"

namespace KestravinV4::dbg {

inline long clamp_arg(const char* line, const char* key, long dflt, long lo, long hi)
{
    const long v = arg_int(line, key, dflt);
    return v < lo ? lo : v > hi ? hi : v;
}

// An entry passes "frame_lo".."frame_hi"; a negative bound is open.
struct FrameFilter {
    long lo, hi;
    explicit FrameFilter(const char* line) : lo(arg_int(line, "frame_lo", -1)), hi(arg_int(line, "frame_hi", -1)) {}
    bool pass(uint32_t frame) const { return (lo < 0 || frame >= uint64_t(lo)) && (hi < 0 || frame <= uint64_t(hi)); }
};

// A listing's text buffer: appends stop silently at the capacity; buf is
// null when the scratch could not be had.
struct Text : TextAppend {
    explicit Text(size_t n) : TextAppend{static_cast<char*>(std::malloc(n)), n} {}
    ~Text() { std::free(buf); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    void send() const { reply_append(buf, len); }
};

// "oom" when t has no buffer.
inline bool text_ok(int id, const Text& t)
{
    if (t.buf)
        return true;
    send_error(id, "oom");
    return false;
}

}  // namespace KestravinV4::dbg
