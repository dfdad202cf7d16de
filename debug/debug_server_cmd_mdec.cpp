// The movie decoder's state and event trace, and the front end's movie-skip
// settings beside the counters that show whether a movie streams. The trace
// records nothing in this build, so its listing is always empty.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "frontend/debug_providers.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/mdec/mdec.h"
#include "runtime/sio/sio.h"

namespace KestravinV4::dbg {

namespace {

// Sequences older than the last 4096 count as gone. The same number is the largest count a client
// can ask for in handle_mdec_trace.
constexpr uint64_t k_trace_capacity = 4096;

// An event as the trace would deliver it.
struct MdecEvent {
    // The number that seq_lo and seq_hi of a trace request are compared with.
    uint64_t seq;
    uint32_t frame, kind, value, command, input_count, expected_halfwords, output_size, output_pos, macroblocks,
        blocks, stop_reason, underruns;
};

// Kinds are numbered from 1, so the table is read at kind - 1: 1 gives "reset" and 11 gives
// "read_underflow". 0 and 12 are both "unknown". A new kind needs its name at the end of the table
// and the upper bound raised with it.
const char* kind_name(uint32_t kind)
{
    static const char* const k_names[] = {"reset",         "ctrl_write",  "cmd_begin",     "cmd_done",
                                          "decode_done",   "dma_in_start", "dma_in_end",   "dma_out_start",
                                          "dma_out_end",   "output_drained", "read_underflow"};
    return kind >= 1 && kind <= 11 ? k_names[kind - 1] : "unknown";
}

// A text argument read as a number in any C notation; dflt when absent.
uint64_t arg_u64(const char* line, const char* key, uint64_t dflt)
{
    char text[32];
    // Base 0 lets the prefix choose the notation: "256" and "0x100" are the same number, while
    // "010" is 8. Text that is present but is not a number gives 0, not dflt.
    return json_get_str(line, key, text, sizeof text) ? std::strtoull(text, nullptr, 0) : dflt;
}

}  // namespace

void handle_mdec_state(int id, const char*)
{
    MdecDebugState s{};
    mdec_debug_get_state(&s);
    // Everything but trace_total comes from the one snapshot above; trace_total is asked for
    // separately while the reply is built.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,"
        "\"output_size\":%u,\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,\"output_bit15\":%u,"
        "\"busy\":%u,\"input_full\":%u,\"enable_dma_in\":%u,\"enable_dma_out\":%u,\"last_status\":\"0x%08X\","
        "\"decode_macroblocks\":%u,\"decode_blocks\":%u,\"decode_stop_reason\":%u,\"decode_input_pos\":%u,"
        "\"decode_input_end\":%u,\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u,"
        "\"trace_total\":%llu}",
        id, s.command, s.expected_halfwords, s.input_count, s.output_size, s.output_pos, s.output_depth,
        s.output_signed, s.output_bit15, s.busy, s.input_full, s.enable_dma_in, s.enable_dma_out, s.last_status,
        s.decode_macroblocks, s.decode_blocks, s.decode_stop_reason, s.decode_input_pos, s.decode_input_end,
        s.dma_in_words, s.dma_out_words, s.dma_read_underflows,
        static_cast<unsigned long long>(mdec_debug_get_event_total()));
}

void handle_mdec_trace(int id, const char* line)
{
    const uint64_t total = mdec_debug_get_event_total();
    const uint64_t oldest = total > k_trace_capacity ? total - k_trace_capacity : 0;
    // Without bounds the request covers the last 256 events. With total 5000, oldest is 904, lo
    // starts at 4744 and hi at 5000.
    uint64_t lo = arg_u64(line, "seq_lo", total > 256 ? total - 256 : 0);
    uint64_t hi = arg_u64(line, "seq_hi", total);
    // Both bounds are pulled into the range that can still be held, and the reply reports the
    // adjusted values. If lo ends up above hi, no event matches and the listing is empty.
    lo = lo < oldest ? oldest : lo;
    hi = hi > total ? total : hi;
    const long asked = arg_int(line, "count", 256);
    // The clamped count is both the array's length and the limit given to the copy, so the two
    // must stay the same value. A request for 0 or less is treated as 1.
    const uint32_t count = asked < 1 ? 1 : asked > 4096 ? 4096 : static_cast<uint32_t>(asked);
    std::unique_ptr<MdecEvent[]> events(new (std::nothrow) MdecEvent[count]);
    if (!events)
        return send_error(id, "oom");
    uint32_t copied = 0;
    // Keeps the matching events by moving them to the front of the same array. copied is never
    // ahead of i, so no event is overwritten before it has been examined. Both bounds are
    // inclusive.
    for (uint32_t n = mdec_debug_copy_events(events.get(), count), i = 0; i < n; i++)
        if (events[i].seq >= lo && events[i].seq <= hi)
            events[copied++] = events[i];
    // 384 bytes for an event and 256 for the opening and closing, so an empty listing still has
    // its buffer.
    const size_t cap = size_t(copied) * 384 + 256;
    std::unique_ptr<char, decltype(&std::free)> text(static_cast<char*>(std::malloc(cap)), &std::free);
    if (!text)
        return send_error(id, "oom");
    char* t = text.get();
    size_t len = static_cast<size_t>(std::snprintf(
        t, cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[",
        id, static_cast<unsigned long long>(total), static_cast<unsigned long long>(oldest),
        static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi)));
    uint32_t emitted = 0;
    // Events are added while the text is short of their share of the buffer by more than 128
    // bytes. The test adds to len instead of subtracting from the size, so it does not wrap when
    // copied is 0.
    for (uint32_t i = 0; i < copied && len + 128 < size_t(copied) * 384; i++, emitted++) {
        const MdecEvent& e = events[i];
        len += static_cast<size_t>(std::snprintf(
            t + len, cap - len,
            "%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"value\":\"0x%08X\",\"command\":\"0x%08X\","
            "\"input_count\":%u,\"expected_halfwords\":%u,\"output_size\":%u,\"output_pos\":%u,\"macroblocks\":%u,"
            "\"blocks\":%u,\"stop_reason\":%u,\"underruns\":%u}",
            i ? "," : "", static_cast<unsigned long long>(e.seq), e.frame, kind_name(e.kind), e.value, e.command,
            e.input_count, e.expected_halfwords, e.output_size, e.output_pos, e.macroblocks, e.blocks,
            e.stop_reason, e.underruns));
    }
    len += static_cast<size_t>(std::snprintf(t + len, cap - len, "],\"emitted\":%u}", emitted));
    // snprintf returns the length it wanted to write, so len can pass cap when text was cut. The
    // length handed on is then cap - 1, the characters really in the buffer.
    reply_append(t, len < cap ? len : cap - 1);
}

void handle_fmv_state(int id, const char*)
{
    int32_t auto_skip = 0, table = 0, movie = 0, no_xa_hold = 0;
    const char* path = nullptr;
    debug_get_fmv_config(&auto_skip, &table, &movie, &no_xa_hold, &path);
    char escaped[1024];
    // The path can contain backslashes or quotes, which would break the JSON string. An unset path
    // is shown as "(null)".
    json_escape(escaped, sizeof escaped, path ? path : "(null)");
    MdecDebugState s{};
    mdec_debug_get_state(&s);
    PsxIrqStats irq{};
    psx_irq_get_stats(&irq);
    // The table and movie numbers are signed in the settings but cast to unsigned, so they print
    // as plain 32-bit hex. Decoder, disc and pad values are gathered in one reply so that they
    // describe the same poll.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"config_path\":\"%s\",\"auto_skip_fmv\":%d,\"fmv_skip_no_xa_hold\":%d,"
        "\"fmv_skip_total_table\":\"0x%08X\",\"fmv_skip_movie_id\":\"0x%08X\",\"mdec_decode_count\":%u,"
        "\"mdec_decode_macroblocks\":%u,\"mdec_dma_out_words\":%u,\"xa_stream_active\":%d,"
        "\"cd_dataready_fires\":%llu,\"cd_irq_delivered\":%llu,\"pad1\":\"0x%04X\"}",
        id, escaped, auto_skip, no_xa_hold, static_cast<uint32_t>(table), static_cast<uint32_t>(movie),
        mdec_get_decode_count(), s.decode_macroblocks, s.dma_out_words, cdrom_xa_stream_active(),
        static_cast<unsigned long long>(cdrom_get_dataready_fires()),
        static_cast<unsigned long long>(irq.cdrom_delivered), static_cast<unsigned>(sio_get_pad_buttons()) & 0xFFFFu);
}

void handle_mdec_trace_clear(int id, const char*)
{
    mdec_debug_clear();
    send_ok(id);
}

}  // namespace KestravinV4::dbg
