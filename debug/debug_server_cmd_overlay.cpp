// Commands that steer the overlay native-code pipeline while the game runs:
// the dump of the RAM regions guest code has written, native execution and
// its blocked addresses, interrupt-check suppression, shadow diffing, the
// cycle-event granularity and the footprint file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "overlay/overlay_loader.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_memory.h"

namespace KestravinV4::dbg {

namespace {

constexpr uint32_t k_page = 4096;

bool page_dirty(uint32_t page) { return (dirty_ram_get_bitmap_word(page / 32) >> (page % 32)) & 1u; }

}  // namespace

// Each maximal run of written pages from lo up goes to "<CRC>.bin" in dir,
// inside the server's output folder. Only files written are listed; a run
// that could not be written is counted in an error member.
void handle_overlay_dump(int id, const char* line)
{
    char num[32];
    const uint32_t lo = json_get_str(line, "lo", num, sizeof num) ? uint32_t(std::strtoul(num, nullptr, 0)) : 0x98000u;
    char dir[512] = "";
    if (!json_get_str(line, "dir", dir, sizeof dir) || !dir[0])
        std::strcpy(dir, "overlays");
    const uint32_t pages = dirty_ram_get_bitmap_word_count() * 32;
    std::string text = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"regions\":[";
    int listed = 0, failed = 0;
    for (uint32_t p = lo / k_page; p < pages;) {
        if (!page_dirty(p)) {
            p++;
            continue;
        }
        const uint32_t first = p;
        while (p < pages && page_dirty(p))
            p++;
        const uint32_t offset = first * k_page, size = (p - first) * k_page;
        const uint32_t crc = crc32_compute(g_psx_ram + offset, size);
        char name[16], requested[600], path[700];
        std::snprintf(name, sizeof name, "%08X.bin", crc);
        std::snprintf(requested, sizeof requested, "%s/%s", dir, name);
        if (const char* refused = debug_output_path(requested, path, sizeof path)) {
            send_error(id, refused);
            return;
        }
        FILE* f = std::fopen(path, "wb");
        bool ok = f && std::fwrite(g_psx_ram + offset, 1, size, f) == size;
        if (f && std::fclose(f) != 0)
            ok = false;
        if (!ok) {
            failed++;
            continue;
        }
        char entry[160];
        std::snprintf(entry, sizeof entry, "%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\"}",
                      listed ? "," : "", offset, size, crc, name);
        text += entry;
        listed++;
    }
    text += "]";
    if (failed)
        text += ",\"error\":\"regions not written: " + std::to_string(failed) + "\"";
    text += "}\n";
    reply_append(text.data(), text.size());
}

void handle_overlay_irq_suppress_on(int id, const char*)
{
    overlay_loader_set_irq_suppress(1, 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1}\n", id);
}

void handle_overlay_irq_suppress_off(int id, const char*)
{
    uint64_t suppressed = 0;
    overlay_loader_get_irq_suppress(nullptr, nullptr, &suppressed);
    overlay_loader_set_irq_suppress(0, 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%llu}\n", id,
                          static_cast<unsigned long long>(suppressed));
}

void handle_overlay_irq_ratelimit(int id, const char* line)
{
    long n = arg_int(line, "n", 1);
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
    char requested[513] = "overlay_fp.json";
    json_get_str(line, "path", requested, sizeof requested);
    char path[700];
    if (const char* refused = debug_output_path(requested, path, sizeof path)) {
        send_error(id, refused);
        return;
    }
    const int entries = overlay_loader_write_fp_file(path);
    if (entries < 0) {
        send_error(id, "overlay_fp file write failed");
        return;
    }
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
    if (arg_int(line, "clear", 0) != 0)
        overlay_loader_native_block_clear();
    uint32_t addr = 0;
    if (arg_addr(line, "addr", &addr))
        overlay_loader_native_block_add(addr);
    uint32_t blocked[64];
    const int count = overlay_loader_native_block_list(blocked, 64);
    char text[1200];
    size_t at = size_t(std::snprintf(text, sizeof text, "{\"id\":%d,\"ok\":true,\"count\":%d,\"hits\":%llu,\"blocked\":[",
                                     id, count, static_cast<unsigned long long>(overlay_loader_native_block_hits())));
    for (int i = 0; i < count && i < 64; i++)
        at += size_t(std::snprintf(text + at, sizeof text - at, "%s\"0x%08X\"", i ? "," : "", blocked[i]));
    at += size_t(std::snprintf(text + at, sizeof text - at, "]}\n"));
    reply_append(text, at);
}

}  // namespace KestravinV4::dbg
