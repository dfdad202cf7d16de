// Commands that inspect and steer the overlay native-code pipeline while
// the game runs: the dump of the RAM regions guest code has written, the
// loader's status, candidates, native ring, shadow diffs and dispatch probe,
// native execution and its blocked addresses, interrupt-check suppression,
// shadow diffing, the cycle-event granularity, the footprint and capture
// files, the autocompile process and cache rescans.
//
// Like every command these run on the emulation thread at its safe point,
// the thread that owns the loader's tables; what other threads change
// (the last message, the image-warm counts, the autocompile state) is read
// through its lock or as an atomic.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_listing.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "overlay/overlay_loader.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"

namespace KestravinV4::dbg {

namespace {

// Granularity of the scan, in bytes: one bit of the dirty bitmap stands for one page, so page p
// starts at RAM offset p * 4096. The default start 0x98000 is therefore page 152.
constexpr uint32_t k_page = 4096;

// Each bitmap word holds 32 pages, the lowest in bit 0: page 152 is bit 24 of word 4. The page is
// not range-checked here, so the caller must keep it below the word count times 32.
bool page_dirty(uint32_t page) { return (dirty_ram_get_bitmap_word(page / 32) >> (page % 32)) & 1u; }

using Dump = int (*)(char* buf, size_t size);

// One loader dump as the member key of the reply; a dump never ends
// mid-item, so a full buffer still holds valid JSON.
void send_dump(int id, const char* key, size_t size, Dump dump)
{
    // The same size goes to the Text and to the dump call, so the dump's limit is the buffer it
    // really has; the two must stay in step.
    Text t(size);
    if (!text_ok(id, t, ReplyEnd::blank_line))
        return;
    dump(t.buf, size);
    // The dump is JSON already, so it goes in without quotes and without escaping. A dump function
    // that returned plain text would break the reply.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"%s\":%s}\n", id, key, t.buf);
}

}  // namespace

// Each maximal run of written pages from lo up goes to "<CRC>.bin" in dir,
// inside the server's output folder. Only files written are listed; a run
// that could not be written is counted in an error member.
void handle_overlay_dump(int id, const char* line)
{
    char num[32];
    // Base 0 lets the text be hex with 0x, octal with a leading 0, or decimal. Text that is no
    // number yields 0, which scans from the start of RAM.
    const uint32_t lo = json_get_str(line, "lo", num, sizeof num) ? uint32_t(std::strtoul(num, nullptr, 0)) : 0x98000u;
    char dir[512] = "";
    // A missing and an empty dir are treated alike, since an empty one would leave a path that
    // begins with a slash.
    if (!json_get_str(line, "dir", dir, sizeof dir) || !dir[0])
        std::strcpy(dir, "overlays");
    // The bitmap's own length sets the end of the scan: each word covers 32 pages, so 16 words
    // would mean 512 pages.
    const uint32_t pages = dirty_ram_get_bitmap_word_count() * 32;
    std::string text = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"regions\":[";
    int listed = 0, failed = 0;
    // The loop header has no step because the body moves p itself, by one over an unwritten page
    // or past a whole run. Dividing rounds lo down to its page, so 0x98010 also starts at page
    // 152, and a run that began below that page is cut there. A lo beyond the last page gives an
    // empty list.
    for (uint32_t p = lo / k_page; p < pages;) {
        if (!page_dirty(p)) {
            p++;
            continue;
        }
        // Remembers where the run starts while p moves to one past its end. Pages 152 to 154 leave
        // p at 155, giving offset 0x98000 and size 0x3000.
        const uint32_t first = p;
        // The bound is tested before the bitmap, so a run that reaches the last page never asks
        // for a word past the end.
        while (p < pages && page_dirty(p))
            p++;
        const uint32_t offset = first * k_page, size = (p - first) * k_page;
        // The CRC covers exactly the bytes written out below and also names the file. Two runs
        // with the same contents share one file, yet each gets its own entry with its own address.
        const uint32_t crc = crc32_compute(g_psx_ram + offset, size);
        // Sizes follow from the parts: a name is 12 characters and a terminator, and dir holds at
        // most 511, so the joined request needs no more than 525 of its 600 bytes.
        char name[16], requested[600], path[700];
        std::snprintf(name, sizeof name, "%08X.bin", crc);
        std::snprintf(requested, sizeof requested, "%s/%s", dir, name);
        // A non-null result is the reason for refusal. It ends the command with that error alone:
        // the entries gathered so far are dropped, though files already written stay on disk.
        if (const char* refused = debug_output_path(requested, path, sizeof path)) {
            send_error(id, refused);
            return;
        }
        FILE* f = std::fopen(path, "wb");
        // The file is opened in binary mode so the bytes on disk match the CRC, and a short write
        // counts as a failure just like a failed open.
        bool ok = f && std::fwrite(g_psx_ram + offset, 1, size, f) == size;
        // Closing flushes what stdio still buffers, so a full disk may show up only here. The
        // close must therefore be checked before the run is listed, and it happens even after a
        // short write.
        if (f && std::fclose(f) != 0)
            ok = false;
        if (!ok) {
            failed++;
            continue;
        }
        char entry[160];
        // The comma depends on entries listed, not on runs seen. If the first run fails and the
        // second succeeds, the array still starts without a comma.
        std::snprintf(entry, sizeof entry, "%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\"}",
                      listed ? "," : "", offset, size, crc, name);
        text += entry;
        listed++;
    }
    text += "]";
    // The reply keeps ok true even when runs failed, so a caller has to look for the error member
    // as well.
    if (failed)
        text += ",\"error\":\"regions not written: " + std::to_string(failed) + "\"";
    text += "}\n";
    reply_append(text.data(), text.size());
}

// Passes 0 where handle_overlay_irq_ratelimit passes its n, so this form asks for suppression
// without a rate.
void handle_overlay_irq_suppress_on(int id, const char*)
{
    overlay_loader_set_irq_suppress(1, 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1}\n", id);
}

void handle_overlay_irq_suppress_off(int id, const char*)
{
    uint64_t suppressed = 0;
    // The count is read before the switch is turned off, so the reply reports what was suppressed
    // up to this command. The two null arguments are outputs this reply does not need.
    overlay_loader_get_irq_suppress(nullptr, nullptr, &suppressed);
    overlay_loader_set_irq_suppress(0, 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%llu}\n", id,
                          static_cast<unsigned long long>(suppressed));
}

void handle_overlay_irq_ratelimit(int id, const char* line)
{
    long n = arg_int(line, "n", 1);
    // Clamps n to 1..0x7FFFFFFF: 0 and -5 become 1, and a larger value becomes the maximum. The
    // upper limit keeps the int in the reply from turning negative, and the lower one keeps 0 for
    // handle_overlay_irq_suppress_on.
    n = n < 2 ? 1 : n > 0x7FFFFFFF ? 0x7FFFFFFF : n;
    overlay_loader_set_irq_suppress(1, static_cast<uint32_t>(n));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":%d}\n", id, static_cast<int>(n));
}

void handle_overlay_native_event_granularity(int id, const char* line)
{
    char mode[32];
    if (!json_get_str(line, "mode", mode, sizeof mode)) {
        send_error(id, "missing mode (conservative|normal)");
        return;
    }
    // Only the exact word "conservative" selects that mode; other text selects normal. The reply
    // names the mode now in force rather than echoing the request.
    const bool conservative = std::strcmp(mode, "conservative") == 0;
    g_event_step_conservative = conservative ? 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"event_granularity\":\"%s\"}\n", id,
                          conservative ? "conservative" : "normal");
}

void handle_overlay_diff_on(int id, const char*)
{
    overlay_loader_set_diff_mode(1);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"diff_mode\":1}\n", id);
}

void handle_overlay_diff_off(int id, const char*)
{
    overlay_loader_set_diff_mode(0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"diff_mode\":0}\n", id);
}

// A file that could not be written answers ok false rather than entries -1.
void handle_overlay_fp_dump(int id, const char* line)
{
    // The default name relies on json_get_str leaving the buffer alone when path is absent.
    char requested[513] = "overlay_fp.json";
    json_get_str(line, "path", requested, sizeof requested);
    char path[700];
    if (const char* refused = debug_output_path(requested, path, sizeof path)) {
        send_error(id, refused);
        return;
    }
    const int entries = overlay_loader_write_fp_file(path);
    // Only a negative result means failure; 0 is a valid count and is answered with ok.
    if (entries < 0) {
        send_error(id, "overlay_fp file write failed");
        return;
    }
    // The path has at most 699 characters, so even if each were a quote or backslash doubled by
    // escaping, 1398 and the terminator would fit.
    char escaped[1400];
    json_escape(escaped, sizeof escaped, path);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id, escaped, entries);
}

void handle_overlay_native_on(int id, const char*)
{
    overlay_loader_set_native_exec(1);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":1}\n", id);
}

void handle_overlay_native_off(int id, const char*)
{
    overlay_loader_set_native_exec(0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":0}\n", id);
}

void handle_overlay_native_block(int id, const char* line)
{
    // Clearing comes before adding, so a request with both clear and addr replaces the list with
    // that one address. With neither, the command just reports the list.
    if (arg_int(line, "clear", 0) != 0)
        overlay_loader_native_block_clear();
    uint32_t addr = 0;
    if (arg_addr(line, "addr", &addr))
        overlay_loader_native_block_add(addr);
    uint32_t blocked[64];
    const int count = overlay_loader_native_block_list(blocked, 64);
    // Room for the worst case: under 100 bytes of header, 64 entries of 13 bytes with their commas
    // (832), and the ending. Since at is unsigned, running past the end would make the remaining
    // size wrap to a huge value, so raise this along with the 64.
    char text[1200];
    size_t at = size_t(std::snprintf(text, sizeof text, "{\"id\":%d,\"ok\":true,\"count\":%d,\"hits\":%llu,\"blocked\":[",
                                     id, count, static_cast<unsigned long long>(overlay_loader_native_block_hits())));
    // The loop stops at 64 even if the loader reports more, because blocked holds no more than
    // that; count still shows the loader's own figure.
    for (int i = 0; i < count && i < 64; i++)
        at += size_t(std::snprintf(text + at, sizeof text - at, "%s\"0x%08X\"", i ? "," : "", blocked[i]));
    at += size_t(std::snprintf(text + at, sizeof text - at, "]}\n"));
    reply_append(text, at);
}

// The loader's state, counters and switches in one object; the texts it
// holds come from the cache and its libraries and are escaped.
void handle_overlay_loader_status(int id, const char*)
{
    int active = 0;
    int32_t registered = 0, checked = 0, n_checked = 0, file_found = 0;
    char cache_dir[512] = "", game_id[64] = "";
    uint32_t regions[8] = {}, last_crc = 0;
    overlay_loader_get_status(&active, &registered, &checked, cache_dir, sizeof cache_dir, game_id, sizeof game_id,
                              regions, 8, &n_checked, &last_crc, &file_found);
    // Together these buffers hold at most 1662 bytes, which leaves over 2400 of the 4096-byte
    // reply for the numbers.
    char dir_json[767], game_json[384], msg_json[511];
    json_escape(dir_json, sizeof dir_json, cache_dir);
    json_escape(game_json, sizeof game_json, game_id);
    json_escape(msg_json, sizeof msg_json, overlay_loader_last_msg());

    char buf[4096];
    TextAppend t{buf, sizeof buf};
    t.add("{\"id\":%d,\"ok\":true,\"active\":%d,\"registered\":%d,\"regions_checked\":%d,\"last_crc\":\"0x%08X\","
          "\"file_found\":%d,\"cache_dir\":\"%s\",\"game_id\":\"%s\",\"last_msg\":\"%s\"",
          id, active, registered, checked, last_crc, file_found, dir_json, game_json, msg_json);
    // Two different figures meet here: checked, shown as regions_checked, decides whether the
    // array appears, while n_checked says how many CRCs were copied into the eight slots.
    if (checked > 0) {
        t.add(",\"checked\":[");
        for (int32_t i = 0; i < n_checked; i++)
            t.add("%s\"0x%08X\"", i ? "," : "", regions[i]);
        t.add("]");
    }

    uint32_t loads = 0, invalidations = 0, unregistered = 0, write_pc = 0, write_addr = 0, write_size = 0;
    uint32_t dll_count = 0, revalidations = 0;
    uint64_t native = 0, interp = 0, stale = 0;
    overlay_loader_get_counters(&loads, &invalidations, &unregistered, &native, &interp, &stale, &write_pc, &write_addr,
                                &write_size, &dll_count, &revalidations);
    // The member called regions carries dll_count; it is not the number of regions checked above.
    t.add(",\"regions\":%d,\"loads\":%u,\"invalidations\":%u,\"revalidations\":%u,\"unregistered_funcs\":%u,"
          "\"dispatch_native\":%llu,\"dispatch_interp_fallback\":%llu,\"stale_blocked\":%llu,"
          "\"last_write_pc\":\"0x%08X\",\"last_write_addr\":\"0x%08X\",\"last_write_size\":%u",
          static_cast<int>(dll_count), loads, invalidations, revalidations, unregistered,
          static_cast<unsigned long long>(native), static_cast<unsigned long long>(interp),
          static_cast<unsigned long long>(stale), write_pc, write_addr, write_size);

    // The bounds arrive as signed values, so an address such as 0x80098000 is negative here. The
    // casts to uint32_t below bring back the bit pattern that the hex format expects.
    int32_t r0_valid = 0, r0_lo = 0, r0_hi = 0;
    uint32_t r0_writes = 0, r0_crc = 0, reval = 0, reval_miss = 0, reval_crc = 0;
    overlay_loader_get_reload_debug(&r0_valid, &r0_writes, &r0_lo, &r0_hi, &r0_crc, &reval, &reval_miss, &reval_crc);
    t.add(",\"r0_valid\":%d,\"r0_writes_since_invalid\":%u,\"r0_fn_lo\":\"0x%08X\",\"r0_fn_hi\":\"0x%08X\","
          "\"r0_crc_live\":\"0x%08X\",\"reval_attempts\":%u,\"reval_crc_miss\":%u,\"last_reval_crc\":\"0x%08X\","
          "\"gen_fastpath\":%llu,\"range_links\":%d,\"range_index_overflow\":%d,\"lazy_manifests\":%d,"
          "\"lazy_manifest_overflow\":%d,\"candidate_overflow\":%llu,\"pair_aliases\":%llu,"
          "\"segment_alias_interp\":%llu,\"segment_native\":%llu",
          r0_valid, r0_writes, static_cast<uint32_t>(r0_lo), static_cast<uint32_t>(r0_hi), r0_crc, reval, reval_miss,
          reval_crc, static_cast<unsigned long long>(overlay_loader_gen_fastpath()),
          static_cast<int>(overlay_loader_range_link_count()), overlay_loader_range_index_overflow(),
          static_cast<int>(overlay_loader_lazy_manifest_count()), overlay_loader_lazy_manifest_overflow(),
          static_cast<unsigned long long>(overlay_loader_candidate_overflow()),
          static_cast<unsigned long long>(overlay_loader_pair_aliases()),
          static_cast<unsigned long long>(overlay_loader_segment_alias_interp()),
          static_cast<unsigned long long>(overlay_loader_segment_native()));

    // The counters come back by position, and the six names below follow the same order, so a
    // change to psx_interrupt_delivery_diag has to be mirrored here.
    uint64_t irq[6];
    psx_interrupt_delivery_diag(irq);
    t.add(",\"irq_need_defer\":%llu,\"irq_need_delivery\":%llu,\"irq_skip_none\":%llu,\"irq_skip_sr\":%llu,"
          "\"irq_skip_cooldown\":%llu,\"irq_skip_nested\":%llu",
          static_cast<unsigned long long>(irq[0]), static_cast<unsigned long long>(irq[1]),
          static_cast<unsigned long long>(irq[2]), static_cast<unsigned long long>(irq[3]),
          static_cast<unsigned long long>(irq[4]), static_cast<unsigned long long>(irq[5]));
    // Each atomic is loaded on its own, so the two counts may belong to slightly different
    // moments. This piece also closes the object, so new members must be added before it.
    t.add(",\"image_warm_loaded\":%ld,\"image_warm_pending\":%ld}\n",
          static_cast<long>(g_overlay_image_warm_loaded.load()), static_cast<long>(g_overlay_image_warm_pending.load()));
    reply_append(t.buf, t.len);
}

void handle_overlay_candidates(int id, const char* line)
{
    uint32_t pc = 0;
    // Whether pc was given is kept apart from its value, so address 0 can be asked for too.
    // Without a pc, lazy has no effect and the general dump is sent.
    const bool at = arg_addr(line, "pc", &pc);
    const bool lazy = arg_int(line, "lazy", 0) != 0;
    constexpr size_t k_size = 65536;
    Text t(k_size);
    if (!text_ok(id, t, ReplyEnd::blank_line))
        return;
    if (!at)
        overlay_loader_dump_candidates(t.buf, k_size);
    else if (!lazy)
        overlay_loader_dump_candidates_at(pc, t.buf, k_size);
    else
        overlay_loader_dump_lazy_at(pc, t.buf, k_size);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"candidates\":%s}\n", id, t.buf);
}

void handle_overlay_static_entries(int id, const char*)
{
    // Answers with an error whatever the request holds; no loader state is read.
    send_error(id, "no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)");
}

// Up to 16384 calls: the reply is built whole and appended as one line.
void handle_overlay_native_ring(int id, const char*)
{
    // Two megabytes allow 128 bytes for each of the 16384 calls; a longer entry format needs a
    // larger buffer.
    constexpr size_t k_size = 2097152;
    Text ring(k_size);
    if (!text_ok(id, ring, ReplyEnd::blank_line))
        return;
    overlay_loader_dump_native_ring(ring.buf, k_size);
    // The second buffer is sized from the text really produced, not from the two-megabyte limit.
    // The extra 128 bytes cover the wrapper with its id and the terminator.
    Text t(std::strlen(ring.buf) + 128);
    if (!text_ok(id, t, ReplyEnd::blank_line))
        return;
    t.add("{\"id\":%d,\"ok\":true,\"ring\":%s}", id, ring.buf);
    t.send();
}

void handle_overlay_shadow_dump(int id, const char*)
{
    send_dump(id, "shadow", 262144, overlay_loader_dump_shadow);
}

void handle_overlay_shadow_detail(int id, const char*)
{
    send_dump(id, "detail", 8192, overlay_loader_dump_shadow_detail);
}

void handle_overlay_cps_probe(int id, const char* line)
{
    uint32_t addr = 0;
    // Giving addr sets the probe, and leaving it out only reads it. No guest code runs between the
    // set and the read below, so dispatches after the set show up in a later call without addr.
    if (arg_addr(line, "addr", &addr))
        overlay_loader_cps_probe_set(addr);
    uint32_t pc = 0, chosen = 0;
    uint64_t count = 0;
    int32_t ci = 0, nranges = 0, matched = 0, outcome = 0, in_range = 0;
    // The getter returns matched and outcome before in_range, while the reply prints in_range
    // first. All are int32_t, so the compiler would not notice a swap.
    overlay_loader_cps_probe_get(&pc, &count, &chosen, &ci, &nranges, &matched, &outcome, &in_range);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"probe_pc\":\"0x%08X\",\"count\":%llu,\"chosen_addr\":\"0x%08X\","
                          "\"ci\":%d,\"chosen_nranges\":%d,\"cands_in_range\":%d,\"crc_matched\":%d,\"outcome\":%d}\n",
                          id, pc, static_cast<unsigned long long>(count), chosen, static_cast<int>(ci),
                          static_cast<int>(nranges), static_cast<int>(in_range), static_cast<int>(matched),
                          static_cast<int>(outcome));
}

// The capture store's own file, where its set-up put it (the toolchain reads
// it there); a capture that was not written is an error, not a count.
void handle_overlay_capture_dump(int id, const char*)
{
    // Zero is the failure value here, unlike handle_overlay_fp_dump, where a negative result means
    // failure. The count is fetched only after a successful write.
    if (overlay_capture_write_json() == 0) {
        send_error(id, "overlay capture file not written");
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"capture_entries\":%d}\n", id, overlay_capture_count());
}

// Auto-capture stops sampling when the VBlank work stops reaching it: a
// sample older than this, while it is on, reads as wedged.
constexpr uint64_t k_wedged_ms = 30000;

void handle_autocompile_status(int id, const char*)
{
    int enabled = 0, capture_active = 0, write_state = 0, job_pending = 0, provider_pending = 0;
    uint64_t triggers = 0, pressure = 0, futile = 0;
    uint32_t backoff = 0, job_attempts = 0, provider_attempts = 0;
    overlay_autocapture_get_status(&enabled, &triggers, &pressure);
    overlay_autocapture_get_futility(&backoff, &futile);
    overlay_autocapture_get_gates(&capture_active, &write_state, &job_pending, &job_attempts, &provider_pending,
                                  &provider_attempts);
    const uint64_t since = overlay_autocapture_ms_since_sample();
    // With auto-capture off this is 0 however old the last sample is. While on, exactly 30000 ms
    // still counts as running and 30001 reads as wedged.
    const int wedged = enabled && since > k_wedged_ms ? 1 : 0;
    char compile[4096];
    // This text is placed in the reply as a ready-made JSON value, so it is neither quoted nor
    // escaped.
    autocompile_status_json(compile, sizeof compile);
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"autocapture_enabled\":%d,\"triggers\":%u,\"futile_skips\":%u,\"backoff_mult\":%u,"
        "\"last_pressure\":%llu,\"last_insns_pressure\":%llu,\"autocapture\":{\"wedged\":%d,\"gate\":\"%s\","
        "\"ms_since_sample\":%llu,\"capture_active\":%d,\"write_state\":%d,\"write_job_pending\":%d,"
        "\"write_job_attempts\":%u,\"provider_pending\":%d,\"provider_attempts\":%u},\"compile\":%s}",
        id, enabled, static_cast<unsigned>(triggers), static_cast<unsigned>(futile), backoff,
        static_cast<unsigned long long>(pressure),
        static_cast<unsigned long long>(overlay_autocapture_last_insns_delta()), wedged,
        overlay_autocapture_gate_name(), static_cast<unsigned long long>(since), capture_active, write_state,
        job_pending, job_attempts, provider_pending, provider_attempts, compile);
}

void handle_autocompile_run(int id, const char*)
{
    const CodeProvider* provider = code_provider_active();
    // With no active provider, or one without a request function, nothing is called and started is
    // 0. The reply still says ok, so started is the member to check.
    const int started = provider && provider->request ? provider->request() : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"started\":%d,\"backend\":\"%s\"}\n", id, started,
                          provider && provider->name ? provider->name : "");
}

// A rescan the loader refuses is said so rather than answered ok.
void handle_overlay_rescan(int id, const char*)
{
    // The loader's result picks the answer: only 1 is success, and values other than 1, 0 and -1
    // are reported as resimulating. A new result code needs its own case, or it will be given that
    // reason.
    switch (overlay_loader_rescan()) {
    case 1: debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id); break;
    case 0: send_error(id, "overlay loader not active"); break;
    case -1: send_error(id, "overlay loading is frozen"); break;
    default: send_error(id, "netplay is resimulating"); break;
    }
}

}  // namespace KestravinV4::dbg
