// Commands of the SIO0 port, the memory-card images and the SPU. They run
// in the poll on the emulation thread, so they read the devices directly.
// Every window a request asks for is checked against the device's real
// size before anything is copied. The SPU replies report an allocation
// failure under "err" (not "error"), as their clients expect.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "frontend/audio/host_audio.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"

namespace KestravinV4::dbg {

namespace {

// The size of one card image, 128 KiB. The dump handler measures both the offset and the length
// against it, so it has to agree with the buffer that memcard_debug_read_buffer reads from.
constexpr uint32_t k_card_bytes = 131072;

void send_err_alloc(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"alloc\"}", id); }

// An event listing's two buffers (count records, their text); both null
// after the "alloc" reply when either could not be made.
template <class Record>
bool alloc_listing(int id, uint32_t count, size_t per_record, Record** records, char** text, size_t* cap)
{
    *records = static_cast<Record*>(std::malloc(sizeof(Record) * count));
    *cap = 128 + size_t(count) * per_record;
    *text = static_cast<char*>(std::malloc(*cap));
    // Both pointers are assigned before this test, so each holds either a block or null. On
    // success the caller owns both blocks and must free them. The records are still unset memory,
    // so a caller may read just the ones its fetch filled in.
    if (*records && *text)
        return true;
    // free accepts null, so whichever allocation did succeed is released here without testing
    // which one it was.
    std::free(*records);
    std::free(*text);
    send_err_alloc(id);
    return false;
}

// n bytes as hex pairs at text + at (which has room for them); returns the
// new end.
size_t put_hex(char* text, size_t at, const uint8_t* bytes, uint32_t n, bool upper)
{
    // The high nibble goes first: 0xAF becomes "AF" or "af". No terminator is written, so the
    // caller must carry the returned end along and send the text by length.
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (uint32_t i = 0; i < n; i++) {
        text[at++] = digits[bytes[i] >> 4];
        text[at++] = digits[bytes[i] & 15];
    }
    return at;
}

// A JSON string body for text, at most cap - 1 bytes of it: quotes,
// backslashes and control bytes escaped.
void json_escape(const char* text, char* out, size_t cap)
{
    size_t at = 0;
    // Seven bytes are kept in reserve: six for the longest escape and one for the terminator. With
    // cap 16 the last character is taken at 8 or below, so the text ends by 14 and the zero still
    // fits. Text that is too long is cut between characters and never inside an escape. A null
    // text gives an empty string, but cap must be at least 1.
    for (; text && *text && at + 7 < cap; text++) {
        // Where plain char is signed, a byte of 0x80 or more would be negative and pass the test
        // for control bytes below. As unsigned it is copied through unchanged.
        const unsigned char c = static_cast<unsigned char>(*text);
        if (c == '"' || c == '\\') {
            out[at++] = '\\';
            out[at++] = static_cast<char>(c);
        } else if (c < 0x20) {
            at += static_cast<size_t>(std::snprintf(out + at, cap - at, "\\u%04x", c));
        } else {
            out[at++] = static_cast<char>(c);
        }
    }
    out[at] = 0;
}

}  // namespace

// Reports the port's registers through the peek calls, together with the memory-card and transmit
// counters. The masks hold the 16-bit values to four hex digits, so a sign-extended pad value
// could not print as eight.
void handle_sio_state(int id, const char*)
{
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\","
        "\"pad_buttons\":\"0x%04X\",\"mc_probes\":%u,\"mc_acks\":%u,\"mc_cmds\":%u,\"mc_reads\":%u,"
        "\"mc_read_done\":%u,\"mc_last_caller\":\"0x%08X\",\"mc_aborts\":%u,\"mc_abort_state\":%u,"
        "\"mc_abort_ctrl\":\"0x%04X\",\"mc_max_state\":%u,\"tx_writes\":%u,\"tx_gated\":%u,"
        "\"last_ctrl_on_tx\":\"0x%04X\"}",
        id, sio_peek_stat(), sio_peek_ctrl(), sio_peek_rx_data(),
        static_cast<unsigned>(sio_get_pad_buttons()) & 0xFFFFu, sio_get_mc_probe_count(), sio_get_mc_ack_count(),
        sio_get_mc_cmd_count(), sio_get_mc_read_count(), sio_get_mc_read_done(), sio_get_mc_last_caller(),
        sio_get_mc_abort_count(), sio_get_mc_abort_state(), sio_get_mc_abort_ctrl() & 0xFFFFu,
        sio_get_mc_max_state(), sio_get_tx_writes(), sio_get_tx_gated(), sio_get_last_ctrl_on_tx() & 0xFFFFu);
}

void handle_mc_status(int id, const char*)
{
    // Each slot's object is built on its own and then pasted into the reply. The escaped path is
    // at most 1298 characters and the rest of the object about 70, so 1400 holds the longest case.
    // Enlarging the path buffers means enlarging this one too.
    char slots[2][1400];
    for (uint32_t s = 0; s < 2; s++) {
        const char* path = nullptr;
        uint8_t first[2] = {};
        int present = 0, dirty = 0;
        memcard_debug_info(s, &path, first, &present, &dirty);
        char cut[1024];
        // A null path is shown as an empty string, and a long one is cut to 1023 characters.
        // Escaping can lengthen what remains, so a path full of quotes or backslashes may be cut
        // again at the next step.
        std::snprintf(cut, sizeof cut, "%s", path ? path : "");
        char escaped[1300];
        json_escape(cut, escaped, sizeof escaped);
        const auto shown = [](uint8_t b) { return b >= 32 && b <= 126 ? static_cast<char>(b) : '?'; };
        char magic[3] = {shown(first[0]), shown(first[1]), 0};
        char magic_esc[16];
        // A quote or a backslash is printable and passes the filter above, so the two characters
        // still need escaping before they go between JSON quotes.
        json_escape(magic, magic_esc, sizeof magic_esc);
        std::snprintf(slots[s], sizeof slots[s],
                      "{\"present\":%d,\"dirty\":%s,\"path\":\"%s\",\"magic\":\"%s\",\"magic_hex\":\"%02X%02X\"}",
                      present ? 1 : 0, dirty ? "true" : "false", escaped, magic_esc, first[0], first[1]);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot0\":%s,\"slot1\":%s}", id, slots[0], slots[1]);
}

// Merges two snapshots: the mixer levels and frame counters come from spu_debug_info, the register
// masks, reverb, noise and sweep values from spu_get_global_state. Both structs start zeroed. The
// voice masks are held to 24 bits and the sound RAM addresses to 20, which keeps them at six and
// five hex digits. The 64-bit counters are cast because %llu needs exactly unsigned long long.
void handle_spu_status(int id, const char*)
{
    SpuDebugInfo d{};
    SpuGlobalState g{};
    spu_debug_info(&d);
    spu_get_global_state(&g);
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"active_mask\":\"0x%06X\",\"main_l\":%d,\"main_r\":%d,"
        "\"cd_l\":%d,\"cd_r\":%d,\"key_on_count\":%u,\"render_frames\":%llu,\"nonzero_frames\":%llu,"
        "\"last_peak\":%d,\"peak\":%d,\"cd_frames\":%u,\"cd_push_frames\":%llu,\"cd_overflow_frames\":%llu,"
        "\"cd_underflow_frames\":%llu,\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\","
        "\"endx\":\"0x%06X\",\"irq_flag\":%u,\"irq_addr\":\"0x%05X\",\"reverb_on\":%u,"
        "\"reverb_mbase\":\"0x%05X\",\"reverb_cur\":\"0x%05X\",\"capture_pos\":\"0x%03X\","
        "\"noise_lfsr\":\"0x%04X\",\"sweep_l_mask\":\"0x%06X\",\"sweep_r_mask\":\"0x%06X\",\"sweep_main\":%u}",
        id, d.ctrl, d.active_mask & 0xFFFFFFu, d.main_l, d.main_r, d.cd_l, d.cd_r, d.key_on_count,
        static_cast<unsigned long long>(d.render_frames), static_cast<unsigned long long>(d.nonzero_frames),
        d.last_peak, d.peak, d.cd_frame_count, static_cast<unsigned long long>(d.cd_push_frames),
        static_cast<unsigned long long>(d.cd_overflow_frames), static_cast<unsigned long long>(d.cd_underflow_frames),
        g.pmon & 0xFFFFFFu, g.non & 0xFFFFFFu, g.eon & 0xFFFFFFu, g.endx & 0xFFFFFFu, g.irq_flag,
        g.irq_addr & 0xFFFFFu, g.reverb_on, g.reverb_mbase & 0xFFFFFu, g.rev_cur & 0xFFFFFu, g.capture_pos & 0xFFFu,
        g.noise_lfsr, g.sweep_mask_l & 0xFFFFFFu, g.sweep_mask_r & 0xFFFFFFu, g.main_sweep);
}

// Builds one reply in a fixed buffer: the global registers first, then an object for each voice.
// Its length is checked as it grows, so a listing that does not fit is replaced by an error and
// never sent cut short.
void handle_spu_voices(int id, const char*)
{
    constexpr size_t k_cap = 16384;
    char* text = static_cast<char*>(std::malloc(k_cap));
    if (!text) {
        send_err_alloc(id);
        return;
    }
    SpuGlobalState g{};
    spu_get_global_state(&g);
    int at = std::snprintf(text, k_cap,
                           "{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"main_l\":\"0x%04X\",\"main_r\":\"0x%04X\","
                           "\"kon\":\"0x%06X\",\"koff\":\"0x%06X\",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\","
                           "\"eon\":\"0x%06X\",\"endx\":\"0x%06X\",\"active_mask\":\"0x%06X\",\"voices\":[",
                           id, g.ctrl, g.main_l, g.main_r, g.kon & 0xFFFFFFu, g.koff & 0xFFFFFFu, g.pmon & 0xFFFFFFu,
                           g.non & 0xFFFFFFu, g.eon & 0xFFFFFFu, g.endx & 0xFFFFFFu, g.active_mask & 0xFFFFFFu);
    // snprintf returns the length it wanted, not the length it wrote, so at can move past the
    // buffer when a voice does not fit. Stopping here keeps k_cap - at from wrapping to a huge
    // size on the next pass.
    for (int v = 0; v < SPU_VOICES && at > 0 && static_cast<size_t>(at) < k_cap; v++) {
        SpuVoiceState s{};
        spu_get_voice_state(v, &s);
        // The start and loop registers count in units of 8 bytes and are scaled to byte addresses:
        // 0x0200 prints as 0x01000. cur_addr and repeat_addr are masked but not scaled. The
        // envelope is cast to 16 bits so that a negative value would print as four digits, -1 as
        // 0xFFFF.
        at += std::snprintf(
            text + at, k_cap - static_cast<size_t>(at),
            "%s{\"v\":%d,\"active\":%d,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\","
            "\"start\":\"0x%05X\",\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\","
            "\"cur_addr\":\"0x%05X\",\"repeat_addr\":\"0x%05X\",\"flags\":\"0x%02X\",\"sample_idx\":%u,\"phase\":%u,"
            "\"env\":\"0x%04X\",\"env_phase\":%u,\"vol_cur_l\":%d,\"vol_cur_r\":%d}",
            v ? "," : "", v, s.active ? 1 : 0, s.vol_l, s.vol_r, s.pitch, (uint32_t(s.start) * 8u) & 0xFFFFFu,
            (uint32_t(s.loop) * 8u) & 0xFFFFFu, s.adsr_lo, s.adsr_hi, s.cur_addr & 0xFFFFFu, s.repeat_addr & 0xFFFFFu,
            s.flags, s.sample_idx, s.phase, static_cast<uint16_t>(s.env), s.env_phase, s.vol_cur_l, s.vol_cur_r);
    }
    // Checks that the two closing characters fit before they are written. They need no terminator
    // because reply_append is given the length. A listing that ran out of room goes out as the
    // "alloc" error instead.
    if (at > 0 && static_cast<size_t>(at) + 3 < k_cap) {
        text[at++] = ']';
        text[at++] = '}';
        reply_append(text, static_cast<size_t>(at));
    } else {
        send_err_alloc(id);
    }
    std::free(text);
}

// Nothing past the end of sound RAM is read: an address at or beyond it
// reads no bytes.
void handle_spu_ram(int id, const char* line)
{
    const long addr_arg = arg_int(line, "addr", 0);
    const long want = arg_int(line, "len", 16);
    // The length is clamped, not refused: 0 becomes 1 and 5000 becomes 4096. The upper limit must
    // stay equal to the size of the bytes array below.
    const uint32_t len = want < 1 ? 1u : want > 4096 ? 4096u : static_cast<uint32_t>(want);
    // A negative address wraps to a very large one, -1 to 0xFFFFFFFF, and the range test on the
    // read then turns it away with no separate check for the sign.
    const uint32_t addr = static_cast<uint32_t>(addr_arg);
    uint8_t bytes[4096];
    const uint32_t got = addr < SPU_RAM_BYTES ? spu_ram_peek(addr, bytes, len) : 0;
    // Two digits for each byte, and 96 for the opening text and the closing quote and brace. The
    // opening takes under 70 characters even with the widest id and address, so the snprintf below
    // is not cut and its result can serve as the write position.
    char* text = static_cast<char*>(std::malloc(96 + 2 * size_t(len)));
    if (!text) {
        send_err_alloc(id);
        return;
    }
    // The len in the reply is the number of bytes actually read, which may be less than was asked
    // for. An address outside sound RAM still answers ok, with len 0 and an empty hex string.
    size_t at = static_cast<size_t>(
        std::snprintf(text, 96, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%05X\",\"len\":%u,\"hex\":\"", id, addr, got));
    at = put_hex(text, at, bytes, got, true);
    text[at++] = '"';
    text[at++] = '}';
    reply_append(text, at);
    std::free(text);
}

// Lists recorded SPU events as JSON, at most count of them, next to the running total so that a
// client can compare the two.
void handle_spu_events(int id, const char* line)
{
    // Indexed by the event's kind, so the order must follow the SPU_EV values. SPU_EV_IRQ is the
    // highest index allowed; a kind added after it prints as "?" until both this table and the
    // test in the loop are extended.
    static const char* const k_kinds[] = {"?", "KEYON", "KEYOFF", "END_STOP", "END_LOOP", "IRQ"};
    const long want = arg_int(line, "count", 256);
    const uint32_t count = want < 1 ? 1u : want > 4096 ? 4096u : static_cast<uint32_t>(want);
    SpuEvent* events;
    char* text;
    size_t cap;
    // The appends below do not test for space. They rely on 256 bytes being more than the longest
    // record and on the extra 128 holding the opening and closing text. At the limit of 4096
    // events that is 1048704 bytes. A longer record format needs a larger figure here.
    if (!alloc_listing(id, count, 256, &events, &text, &cap))
        return;
    const uint32_t n = spu_event_get(events, count);
    int at = std::snprintf(text, cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id,
                           static_cast<unsigned long long>(spu_event_total()), n);
    // Reads just the n records that were fetched; the rest of the array was never set. With n of 0
    // the reply holds an empty list.
    for (uint32_t i = 0; i < n; i++) {
        const SpuEvent& e = events[i];
        at += std::snprintf(text + at, cap - static_cast<size_t>(at),
                            "%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"v\":%u,\"pitch\":\"0x%04X\","
                            "\"addr\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\","
                            "\"vol_r\":\"0x%04X\"}",
                            i ? "," : "", static_cast<unsigned long long>(e.seq), e.frame,
                            e.kind <= SPU_EV_IRQ ? k_kinds[e.kind] : "?", e.voice, e.pitch, e.address & 0xFFFFFu,
                            e.adsr_lo, e.adsr_hi, e.vol_l, e.vol_r);
    }
    at += std::snprintf(text + at, cap - static_cast<size_t>(at), "]}");
    reply_append(text, static_cast<size_t>(at));
    std::free(text);
    std::free(events);
}

void handle_spu_events_reset(int id, const char*)
{
    spu_event_reset();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

// A window of a card image: the slot, offset and length are checked
// against the two slots and the card's 131072 bytes before the copy.
void handle_card_buffer_dump(int id, const char* line)
{
    const long slot = arg_int(line, "slot", 0);
    const long offset = arg_int(line, "offset", 0);
    const long want = arg_int(line, "len", 256);
    if (slot != 0 && slot != 1) {
        send_error(id, "bad slot");
        return;
    }
    // An offset equal to the card size passes. It leaves a length of 0 further down, so the
    // request ends in the "slot empty or read failed" reply and not in "bad offset".
    if (offset < 0 || offset > static_cast<long>(k_card_bytes)) {
        send_error(id, "bad offset");
        return;
    }
    if (want < 1) {
        send_error(id, "bad len");
        return;
    }
    // The request is capped while still a long, so a huge value cannot wrap in the cast. It is
    // then trimmed to what follows the offset: offset 131000 with len 256 leaves 72. The
    // subtraction cannot go below zero because the offset was checked above.
    uint32_t len = want > static_cast<long>(k_card_bytes) ? k_card_bytes : static_cast<uint32_t>(want);
    if (len > k_card_bytes - static_cast<uint32_t>(offset))
        len = k_card_bytes - static_cast<uint32_t>(offset);
    // malloc(0) may return null, which would be reported as a failed allocation. Asking for at
    // least one byte lets a zero length reach the read check below.
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(len ? len : 1));
    // A whole card needs 262144 hex digits plus the 96 bytes for the text around them.
    char* text = static_cast<char*>(std::malloc(96 + 2 * size_t(len)));
    if (!bytes || !text) {
        std::free(bytes);
        std::free(text);
        send_error(id, "alloc failed");
        return;
    }
    const uint32_t got =
        len ? memcard_debug_read_buffer(static_cast<uint32_t>(slot), static_cast<uint32_t>(offset), len, bytes) : 0;
    // One reply covers both a window of length 0, for which no read is attempted, and a read that
    // returned nothing. Both buffers have to be freed on this path as well.
    if (got < 1) {
        std::free(bytes);
        std::free(text);
        send_error(id, "slot empty or read failed");
        return;
    }
    size_t at = static_cast<size_t>(std::snprintf(text, 96, "{\"id\":%d,\"ok\":true,\"slot\":%ld,\"offset\":%ld,"
                                                            "\"len\":%u,\"hex\":\"",
                                                  id, slot, offset, got));
    // Card dumps use lower-case digits, while the sound RAM dump uses upper case.
    at = put_hex(text, at, bytes, got, false);
    text[at++] = '"';
    text[at++] = '}';
    reply_append(text, at);
    std::free(bytes);
    std::free(text);
}

// The audio path from the SPU's output to the host device: the trace's
// taps and counters, the host output's fill and correction, the SPU ring.
void handle_audio_stats(int id, const char*)
{
    AudioTraceStats st{};
    audio_trace_get_stats(&st);
    double fill_ms = 0, target_ms = 0, correction = 0;
    uint64_t underruns = 0, drops = 0;
    int legacy = 0, host_rate = 0;
    const int active = psx_audio_out_stats(&fill_ms, &target_ms, &underruns, &drops, &correction, &legacy, &host_rate);
    // When the output gives no usable rate the reply shows 44100, so a host_rate of 44100 does not
    // by itself prove that a device is open; the active field is reported separately.
    if (host_rate <= 0)
        host_rate = 44100;
    // The order must match the trace's tap numbers, because t picks the name, the counters and the
    // rate alike.
    static const char* const k_tap_names[] = {"spu_out", "cd_in", "host"};
    // 200 bytes hold the longest entry, even with three 20-digit counts.
    char taps[3][200];
    for (uint32_t t = 0; t < 3; t++)
        std::snprintf(taps[t], sizeof taps[t],
                      "{\"name\":\"%s\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,\"peak\":%u,\"rate\":%u}",
                      k_tap_names[t], static_cast<unsigned long long>(st.frames[t]),
                      static_cast<unsigned long long>(st.nonzero[t]), static_cast<unsigned long long>(st.audible[t]),
                      st.peak[t], audio_trace_tap_rate(t));
    // The two underruns fields have different sources: the outer one is the trace's counter, the
    // one inside "out" comes from the host output. The last object, "spu_out", describes the SPU's
    // output ring and is not the tap of the same name.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"taps\":[%s,%s,%s],\"pump_calls\":%llu,\"pump_skips\":%llu,\"underruns\":%llu,"
        "\"queue_hiwater\":%u,\"queue_lowater\":%u,\"mutes\":%llu,\"unmutes\":%llu,\"events_total\":%llu,"
        "\"out\":{\"active\":%d,\"mode\":\"%s\",\"host_rate\":%d,\"fill_ms\":%.1f,\"target_ms\":%.1f,"
        "\"underruns\":%llu,\"overflow_drops\":%llu,\"correction\":%.5f},"
        "\"spu_out\":{\"queued\":%u,\"drops\":%llu}}",
        id, taps[0], taps[1], taps[2], static_cast<unsigned long long>(st.pump_calls),
        static_cast<unsigned long long>(st.pump_skips), static_cast<unsigned long long>(st.underruns),
        st.queue_hiwater, st.queue_lowater, static_cast<unsigned long long>(st.mutes),
        static_cast<unsigned long long>(st.unmutes), static_cast<unsigned long long>(st.events), active,
        legacy ? "legacy-push" : "bridge-pull", host_rate, fill_ms, target_ms,
        static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(drops), correction,
        spu_output_available(), static_cast<unsigned long long>(spu_output_overflow_drops()));
}

// A stretch of an audio tap as a WAV file. The client's path is outside
// input: the file lands inside the server's output folder or nowhere.
void handle_audio_wav(int id, const char* line)
{
    char path[512];
    if (!json_get_str(line, "path", path, sizeof path)) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"missing path\"}", id);
        return;
    }
    char file[640];
    // A null result means the path was accepted and file holds the place to write; otherwise the
    // result is the reason for refusal. From here on file is used and the client's own path is
    // not. The reason is escaped because it goes inside a JSON string.
    if (const char* refused = debug_output_path(path, file, sizeof file)) {
        char reason[160];
        json_escape(refused, reason, sizeof reason);
        debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"%s\"}", id, reason);
        return;
    }
    const long tap = arg_int(line, "tap", 0);
    char text[32];
    // The positions are read as text and parsed to 64 bits, since arg_int yields a long, which is
    // 32 bits on some platforms. Base 0 also accepts hex, so "0x1000" is 4096. When the fields are
    // absent, start is -1 and count is 0. The buffer is shared, so start must be converted before
    // count is read.
    const long long start = json_get_str(line, "start", text, sizeof text) ? std::strtoll(text, nullptr, 0) : -1;
    const long long count = json_get_str(line, "count", text, sizeof text) ? std::strtoll(text, nullptr, 0) : 0;
    // A tap number outside 0 to 0xFFFF gets the failure value without a call, so a negative number
    // is never cast to a large unsigned one. A result of 0 frames still counts as success below.
    const int64_t frames = tap < 0 || tap > 0xFFFF ? -1 : audio_trace_dump_wav(uint32_t(tap), file, start, count);
    if (frames < 0) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"dump failed (bad tap/path or empty ring)\"}", id);
        return;
    }
    // The tap's rate and total are asked for after the dump has succeeded, so a tap number it
    // refused does not reach these calls.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tap\":%ld,\"frames\":%lld,\"rate\":%u,\"tap_total\":%llu}", id,
                          tap, static_cast<long long>(frames), audio_trace_tap_rate(uint32_t(tap)),
                          static_cast<unsigned long long>(audio_trace_tap_total(uint32_t(tap))));
}

// Works like the SPU event listing, with the audio trace as its source and a limit of 8192 events.
void handle_audio_events(int id, const char* line)
{
    // The order must follow the AUDIO_EV values, with AUDIO_EV_SINK_DROP as the last index the
    // loop will look up. Later kinds print as "?".
    static const char* const k_kinds[] = {"?",      "REG",     "RENDER", "SKIP",    "UNDERRUN", "MUTE",
                                          "UNMUTE", "CD_PUSH", "DMA",    "XA_ZERO", "SINK_DROP"};
    const long want = arg_int(line, "count", 256);
    const uint32_t count = want < 1 ? 1u : want > 8192 ? 8192u : static_cast<uint32_t>(want);
    AudioTraceEvent* events;
    char* text;
    size_t cap;
    // 160 bytes cover the longest record, about 128 characters with every number at full width.
    // The loop does not check for space, so a new field has to be allowed for here.
    if (!alloc_listing(id, count, 160, &events, &text, &cap))
        return;
    const uint32_t n = audio_trace_events_get(events, count);
    int at = std::snprintf(text, cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id,
                           static_cast<unsigned long long>(audio_trace_events_total()), n);
    for (uint32_t i = 0; i < n; i++) {
        const AudioTraceEvent& e = events[i];
        at += std::snprintf(text + at, cap - static_cast<size_t>(at),
                            "%s{\"seq\":%llu,\"smp\":%llu,\"frame\":%u,\"kind\":\"%s\",\"a\":\"0x%X\",\"b\":\"0x%X\"}",
                            i ? "," : "", static_cast<unsigned long long>(e.seq), static_cast<unsigned long long>(e.smp),
                            e.frame, e.kind <= AUDIO_EV_SINK_DROP ? k_kinds[e.kind] : "?", e.a, e.b);
    }
    at += std::snprintf(text + at, cap - static_cast<size_t>(at), "]}");
    reply_append(text, static_cast<size_t>(at));
    std::free(text);
    std::free(events);
}

// Seven pieces (the header, the map's opening, the three devices and two
// closings), as the audit's readers expect them line by line.
void handle_sio_arm_audit(int id, const char*)
{
    SioCardArmAudit a[3] = {};
    sio_get_card_arm_audit(a);
    static const char* const k_names[] = {"card", "pad", "none"};
    // This piece ends in a comma and leaves the object open. The pieces make valid JSON only when
    // joined, so nothing may return early or send another reply until the last brace has gone out.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"countdown_after_last_card\":%d,", id,
                          sio_get_card_arm_countdown_after());
    debug_server_send_fmt("\"by_device\":{");
    // The index picks both the name and the audit entry, so the names must stay in the order
    // sio_get_card_arm_audit fills: card, pad, none. The comma is put before each entry but the
    // first.
    for (int d = 0; d < 3; d++)
        debug_server_send_fmt("%s\"%s\":{\"tx_total\":%u,\"armed\":%u,\"no_ack\":%u,\"no_ackirqen\":%u,"
                              "\"ctrl_last\":\"0x%04X\",\"stat_pre_last\":\"0x%04X\",\"stat_post_last\":\"0x%04X\"}",
                              d ? "," : "", k_names[d], a[d].tx_total, a[d].ack_armed, a[d].no_ack, a[d].ack_without_irq,
                              a[d].ctrl, a[d].stat_before, a[d].stat_after);
    debug_server_send_fmt("}");
    debug_server_send_fmt("}\n");
}

void handle_sio_burst_stats(int id, const char*)
{
    SioBurstStats b{};
    sio_get_burst_stats(&b);
    // Codes 1 to 3 name why the last burst ended. Other values, including the 0 of a zeroed
    // struct, read "n/a".
    const char* reason = b.last_break_reason == 1 ? "idle" : b.last_break_reason == 2 ? "mode_clear"
                       : b.last_break_reason == 3 ? "capped" : "n/a";
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"calls\":%llu,\"iters_total\":%llu,\"iter_max\":%llu,"
                          "\"break_idle\":%llu,\"break_mode_clear\":%llu,\"break_capped\":%llu,"
                          "\"fires_in_burst\":%llu,\"last_iters\":%llu,\"last_break_reason\":\"%s\"}\n",
                          id, static_cast<unsigned long long>(b.calls), static_cast<unsigned long long>(b.iters_total),
                          static_cast<unsigned long long>(b.iter_max), static_cast<unsigned long long>(b.break_idle),
                          static_cast<unsigned long long>(b.break_mode_clear),
                          static_cast<unsigned long long>(b.break_capped),
                          static_cast<unsigned long long>(b.fires_in_burst),
                          static_cast<unsigned long long>(b.last_iters), reason);
}

// Turns the flat array of pacing values into named fields. The position in v is the sole link
// between a value and its name, so a change to the order in sio_get_pace_state must be repeated
// here.
void handle_pace_state(int id, const char*)
{
    SioPaceState p{};
    sio_get_pace_state(&p);
    const uint64_t* v = p.v;
    // v[7] is the bus owner: 0 none, 1 card, 2 pad. A larger value is shown as "unknown" and not
    // as an error.
    const char* owner = v[7] == 0 ? "none" : v[7] == 1 ? "card" : v[7] == 2 ? "pad" : "unknown";
    const auto u = [](uint64_t x) { return static_cast<unsigned long long>(x); };
    // The arguments do not simply run through v: timing_active comes from the global
    // g_sio_timing_active and sits between v[1] and v[2], and v[7] is replaced by its name. For
    // the model, 1 means cycle_paced and other values print as access_legacy.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sio_model\":\"%s\",\"sio_quantum_cycles\":%llu,"
                          "\"timing_active\":%u,\"shift_active\":%llu,\"shift_remaining\":%llu,\"tx_buffered\":%llu,"
                          "\"ack_active\":%llu,\"ack_remaining\":%llu,\"bus_owner\":\"%s\",\"bus_byte_index\":%llu,"
                          "\"tx_writes_buffered\":%llu,\"tx_writes_dropped_busy\":%llu,"
                          "\"tx_writes_dropped_cross_device\":%llu,\"tx_buffer_promoted\":%llu,"
                          "\"tx_buffer_promoted_during_card\":%llu,\"pad_byte_processed_in_card_data\":%llu,"
                          "\"cross_device_pad_during_card\":%llu}\n",
                          id, v[0] == 1 ? "cycle_paced" : "access_legacy", u(v[1]), g_sio_timing_active, u(v[2]),
                          u(v[3]), u(v[4]), u(v[5]), u(v[6]), owner, u(v[8]), u(v[9]), u(v[10]), u(v[11]), u(v[12]),
                          u(v[13]), u(v[14]), u(v[15]));
}

}  // namespace KestravinV4::dbg
