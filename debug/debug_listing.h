// What the ring listings of the command files share: clamped integer
// arguments, the frame filter and a scratch text that stops quietly at its
// capacity. Nothing outside debug/ includes this.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "debug/debug_hooks.h"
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

// How a command's replies end: with the append's line feed alone, or with
// a line feed of their own before it, so that an empty line follows.
enum class ReplyEnd { line, blank_line };

// "oom" when t has no buffer, ended as the command's other replies are.
inline bool text_ok(int id, const Text& t, ReplyEnd end = ReplyEnd::line)
{
    if (t.buf)
        return true;
    if (end == ReplyEnd::blank_line)
        debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"oom\"}\n", id);
    else
        send_error(id, "oom");
    return false;
}

}  // namespace KestravinV4::dbg
