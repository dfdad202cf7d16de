// Commands of the disc and the loads: the CD-ROM's DMA read log, the disc
// roster and the lid cycle, the instant-load rate, read bursts and sector
// timing, load acceleration and its audio sink, the load transitions, and
// the event ring's tail, file and clear.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "frontend/audio/host_audio.h"
#include "frontend/launch_media.h"
#include "frontend/pacing.h"
#include "frontend/vblank.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_fntrace.h"

namespace KestravinV4::dbg {

namespace {

// Tests lo first and expects lo to be no greater than hi. With the bounds 1 and 4000, a request
// for 0 becomes 1 and one for 9000 becomes 4000.
long clamp_long(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

// Lists the newest tail entries of the log, oldest first, and then narrows them by sector range.
// The filter works only within that tail, so a sector read earlier is found only by asking for a
// larger tail. The reply is built from several sends, and the closing one must follow on every
// path once the array is open.
void handle_cd_read_log(int id, const char* line)
{
    const long tail = arg_int(line, "tail", 256);
    const long lba_lo = arg_int(line, "lba_lo", -1), lba_hi = arg_int(line, "lba_hi", -1);
    const long max_entries = arg_int(line, "max_entries", 65536);
    const uint32_t total = cd_dma_log_get_total();
    // The cast makes a negative tail a huge number, so the two limits below turn it into
    // everything the log still holds, while a tail of 0 lists nothing. Both limits are needed: one
    // for a log that has not filled yet, the other for entries that newer ones have replaced.
    uint64_t count = static_cast<unsigned long>(tail);
    count = count < total ? count : total;
    count = count < PSX_CD_DMA_LOG_ENTRIES ? count : PSX_CD_DMA_LOG_ENTRIES;
    // Here count is the number of entries examined, settled before the sector filter and
    // max_entries apply, so the array may hold fewer.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, total,
                          static_cast<int>(count));
    long listed = 0;
    // Indices run over the whole history of the log rather than over its slots. With a total of
    // 1000 and a count of 256 the loop visits 744 to 999.
    for (uint32_t i = total - static_cast<uint32_t>(count); i < total && listed < max_entries; i++) {
        // Starts at -1 so that an entry the call leaves unfilled is dropped by the negative test
        // below.
        int32_t lba = -1;
        uint32_t dest = 0, size = 0;
        cd_dma_log_get_entry(i, &lba, &dest, &size);
        // lba_hi compares unsigned, so its default -1 is no upper bound.
        if (lba < 0 || lba < lba_lo || static_cast<unsigned long>(lba) > static_cast<unsigned long>(lba_hi))
            continue;
        // The comma depends on what has been listed, not on i, because the first entries examined
        // may have been filtered out.
        debug_server_send_fmt("%s{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":%u}", listed ? "," : "", lba, dest, size);
        listed++;
    }
    debug_server_send_line("]}\n");
}

// A roster disc is checked as start-up checks the disc it boots: one that
// cannot be opened is refused and the drive keeps the disc it has.
void handle_disc_select(int id, const char* line)
{
    // With n absent or 0 the command only reports the roster. Any other n tries to change discs
    // first, and the roster is sent in both cases, with ok telling whether the change took place.
    const int count = cdrom_disc_roster_count();
    if (count == 0) {
        send_error(id, "no multi-disc roster registered");
        return;
    }
    const long n = arg_int(line, "n", 0);
    bool ok = true;
    if (n != 0) {
        // Roster positions count from 1, so with three discs n may be 1 to 3. Anything else,
        // negative numbers included, leaves the path null and the request fails without touching
        // the drive.
        const char* path = n > 0 && n <= count ? cdrom_disc_roster_path(static_cast<int>(n)) : nullptr;
        // The order matters: the selection is the last operand, so it runs only for a disc in the
        // roster that has passed the launch check.
        ok = path && validate_disc_for_launch(path, "") && cdrom_disc_select(static_cast<int>(n)) != 0;
    }
    constexpr size_t k_text = 32768;
    std::unique_ptr<char[]> text(new (std::nothrow) char[k_text]);
    if (!text) {
        send_error(id, "oom");
        return;
    }
    char* t = text.get();
    // The selected disc is read after the attempted change, so the reply shows the state the
    // request led to.
    size_t at = size_t(std::snprintf(t, k_text, "{\"id\":%d,\"ok\":%s,\"count\":%d,\"selected\":%d,\"discs\":[", id,
                                     ok ? "true" : "false", count, cdrom_disc_selected()));
    char escaped[2048];
    // snprintf returns the length it wanted to write, so a cut-off entry can carry at beyond the
    // buffer. The loop condition ends the list then, before k_text - at could wrap around to a
    // huge size.
    for (int i = 1; i <= count && at < k_text; i++) {
        const char* path = cdrom_disc_roster_path(i);
        json_escape(escaped, sizeof escaped, path ? path : "");
        at += size_t(std::snprintf(t + at, k_text - at, "%s\"%s\"", i > 1 ? "," : "", escaped));
    }
    // Pulls at back inside the buffer after a cut-off entry and keeps 64 bytes for the closing
    // members, which need at most 61 characters and a terminator.
    at = at < 32704 ? at : 32704;
    at += size_t(std::snprintf(t + at, k_text - at, "],\"has_disc\":%s,\"sectors\":%u,\"tracks\":%d}",
                               cdrom_has_disc() ? "true" : "false", cdrom_mounted_sector_count(),
                               cdrom_mounted_track_count()));
    // The length goes along explicitly, and reply_append has to be finished with the text when it
    // returns, since the buffer is released at the end of this function.
    reply_append(t, at);
}

// Takes no arguments. The has_disc member is read after the reinsert call, so it describes the
// drive as that call left it.
void handle_cd_reinsert(int id, const char*)
{
    debug_force_cd_reinsert();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"has_disc\":%s}", id, cdrom_has_disc() ? "true" : "false");
}

// The client names the file; it lands in the server's output folder.
void handle_event_ring_dump(int id, const char* line)
{
    char requested[257] = "event_ring.json";
    json_get_str(line, "path", requested, sizeof requested);
    char path[600];
    // A null result means the name was accepted and path is filled in. Otherwise the returned text
    // is the reason for the refusal and goes to the client as the error, and no file is written.
    if (const char* refused = debug_output_path(requested, path, sizeof path)) {
        send_error(id, refused);
        return;
    }
    // A negative result means the file could not be opened; zero or more is the number of entries
    // written, and zero still counts as success.
    const int written = event_ring_dump_file(path);
    if (written < 0) {
        send_error(id, "event_ring file open failed");
        return;
    }
    // Large enough for a full path of 599 characters even if each of them needs a backslash, which
    // makes 1198 characters and a terminator.
    char escaped[1300];
    json_escape(escaped, sizeof escaped, path);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id, escaped, written);
}

void handle_event_ring_tail(int id, const char* line)
{
    const long n = clamp_long(arg_int(line, "n", 64), 1, 4000);
    // Allows 256 bytes for each entry and 512 for the wrapping. The default of 64 entries gives
    // 16896 bytes and the maximum of 4000 gives 1024512, which is why the buffer is on the heap.
    const size_t size = size_t(n) * 256 + 512;
    std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
    if (!text) {
        send_error(id, "alloc failed");
        return;
    }
    char* t = text.get();
    size_t at = size_t(std::snprintf(t, size, "{\"id\":%d,\"ok\":true,\"ring\":", id));
    // The ring writes its own JSON value straight after the "ring" key. Two bytes are held back
    // from the size it is given, so the closing brace always has a place.
    at += event_ring_dump_json(t + at, size - at - 2, static_cast<int>(n));
    t[at++] = '}';
    reply_append(t, at);
}

void handle_event_ring_clear(int id, const char*)
{
    event_ring_clear();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cleared\":true}\n", id);
}

void handle_cdrom_instant_rate(int id, const char* line)
{
    const long n = arg_int(line, "n", 0);
    // Zero, a negative number or a missing n changes nothing and turns the command into a query.
    // The upper clamp keeps a long wider than 32 bits from being cut to a different number by the
    // cast to int.
    if (n > 0)
        cdrom_set_instant_rate(static_cast<int>(clamp_long(n, 1, 0x7FFFFFFF)));
    // The rate is read back from the drive rather than echoed from the request, so the client sees
    // the value in force.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"instant_max_per_frame\":%d}\n", id, cdrom_get_instant_rate());
}

// Nothing feeds the overwrite counters in this build.
void handle_cd_overwrite(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"overwrites\":%u,\"first\":{\"prev_int\":%u,\"new_int\":%u,"
                          "\"frame\":%u},\"last\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u}}\n",
                          id, 0u, 0u, 0u, 0u, 0u, 0u, 0u);
}

void handle_cdrom_bursts(int id, const char* line)
{
    // The upper limit has to stay CDROM_BURSTS, because the local array below has exactly that
    // many elements and count tells the call how many it may fill.
    const uint32_t count = static_cast<uint32_t>(clamp_long(arg_int(line, "count", 32), 1, CDROM_BURSTS));
    CdromBurst bursts[CDROM_BURSTS];
    const uint32_t got = cdrom_get_bursts(bursts, count);
    // The total is the drive's own burst counter and does not depend on count, so a client can
    // tell that there were more bursts than it was sent.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", id,
                          static_cast<unsigned>(cdrom_get_burst_total()), cdrom_get_instant_rate());
    for (uint32_t i = 0; i < got; i++) {
        const CdromBurst& b = bursts[i];
        // The frame span includes both ends: a burst from frame 100 to frame 104 lasts 5 frames,
        // and one that starts and ends in the same frame lasts 1. The milliseconds are a plain
        // difference and may be 0 for such a burst.
        debug_server_send_fmt("%s{\"start_frame\":%u,\"end_frame\":%u,\"frames\":%u,\"ms\":%llu,\"sectors\":%u,"
                              "\"rate\":%u,\"divisor\":%u}",
                              i ? "," : "", b.start_frame, b.end_frame, b.end_frame - b.start_frame + 1,
                              static_cast<unsigned long long>(b.end_ms - b.start_ms), b.sectors, b.rate, b.divisor);
    }
    debug_server_send_line("]}\n");
}

void handle_cdrom_timing(int id, const char* line)
{
    // The reset comes before the statistics are gathered, so a request with reset set to 1 gets
    // the figures after the reset. To keep the old ones, read them first with a separate request.
    if (arg_int(line, "reset", 0) == 1)
        cdrom_timing_reset();
    char members[2048];
    members[0] = '\0';
    // Supplies bare members without braces, since the reply below places them inside its own
    // object after ok.
    cdrom_timing_stats_json(members, sizeof members);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}\n", id, members);
}

// Only 0 and 1 change the switch; any other value reports it unchanged.
void handle_turbo_loads(int id, const char* line)
{
    // The default of -1 lies outside the two accepted values, so a request without n only asks for
    // the state.
    const long n = arg_int(line, "n", -1);
    if (n == 0 || n == 1)
        g_turbo_loads_enabled = static_cast<int32_t>(n);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%d,"
                          "\"turbo_frames\":%llu}\n",
                          id, g_turbo_loads_enabled, cdrom_load_in_progress(), fntrace_is_game_started(),
                          static_cast<unsigned long long>(g_turbo_loads_frames));
}

void handle_turbo_audio_sink(int id, const char* line)
{
    const long n = arg_int(line, "n", -1);
    // Follows the same rule as the load switch: 0 and 1 are stored, anything else is a query. The
    // enabled member is this switch, while active is separate state that the command only reports.
    if (n == 0 || n == 1)
        g_turbo_audio_sink_enabled = static_cast<uint8_t>(n);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"active\":%d,\"discarded_spu_frames\":%llu}\n", id,
                          g_turbo_audio_sink_enabled, g_turbo_audio_sink_active,
                          static_cast<unsigned long long>(g_turbo_audio_sink_frames));
}

void handle_load_transitions(int id, const char* line)
{
    // Asks for the newest 1 to 512 edges, 128 by default. They are listed oldest first.
    const uint64_t count = static_cast<uint64_t>(clamp_long(arg_int(line, "count", 128), 1, 512));
    const uint64_t total = load_transition_total();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"edges\":[", id,
                          static_cast<unsigned long long>(total));
    // Tracks the comma separately from seq, because the entry at the first sequence number may be
    // skipped.
    bool first = true;
    // Sequence numbers cover the whole run. With a total of 1000 and a count of 128 the loop goes
    // from 872 to 999; with a total of 5 it goes from 0 to 4, as the subtraction never takes more
    // than the total.
    for (uint64_t seq = total - (count < total ? count : total); seq < total; seq++) {
        LoadTransitionEntry e;
        // An edge that can't be fetched is left out without an error, so a client should go by the
        // seq members and not by the number of entries.
        if (!load_transition_get(seq, &e))
            continue;
        debug_server_send_fmt("%s{\"seq\":%llu,\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,"
                              "\"load_run\":%u}",
                              first ? "" : ",", static_cast<unsigned long long>(seq), e.vblank, e.ticks_ms,
                              e.data_read, e.loading, e.accelerated, e.load_run);
        first = false;
    }
    debug_server_send_line("]}\n");
}

}  // namespace KestravinV4::dbg
