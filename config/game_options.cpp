// Persistent game options (see game_options.h): the armed options' tables,
// the options file read at start and written at exit, and the JSON report.
//
// A file refused for a format_version of 2 or more was written by a newer
// program: nothing of it is used, and the exit save leaves it alone rather
// than replace it with this program's version 1.
#include "config/game_options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config_internal.h"
#include "platform/file_replace.h"
#include "runtime/core/psx_memory.h"

namespace {

constexpr int k_path_max = 1024;  // with the terminating zero
constexpr int k_name_max = 32;
constexpr int k_line_max = 256;   // one piece of a line, with its zero
constexpr int k_format_version = 1;

// ---- the armed options and what the options file gave -----------------------------------
int32_t g_count;
char g_path[k_path_max];
uint32_t g_addr[GAME_OPTIONS_MAX];
uint8_t g_size[GAME_OPTIONS_MAX];
char g_name[GAME_OPTIONS_MAX][k_name_max];
int32_t g_vmin[GAME_OPTIONS_MAX];
int32_t g_vmax[GAME_OPTIONS_MAX];
int32_t g_loaded[GAME_OPTIONS_MAX];
bool g_loaded_valid[GAME_OPTIONS_MAX];
bool g_have_file;  // at least one saved value was accepted
// ---- diagnostics of the last read ---------------------------------------------------------
bool g_dbg_fopen;
int32_t g_dbg_matched;
int32_t g_dbg_rejected;
bool g_dbg_ver_bad;

void copy_cut(char* dst, size_t size, const char* src)
{
    std::snprintf(dst, size, "%s", src);
}

// A value as C's strtol reads it in base 0, held to 32 bits.
int32_t line_value(const char* text)
{
    const long v = std::strtol(text, nullptr, 0);
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v);
}

void read_options_file()
{
    std::FILE* f = std::fopen(g_path, "r");
    if (!f)
        return;  // the first run has none
    g_dbg_fopen = true;
    int32_t accepted = 0;
    char line[k_line_max];
    while (std::fgets(line, sizeof line, f)) {
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\r')
            continue;
        char* eq = std::strchr(line, '=');
        if (!eq)
            continue;
        *eq = '\0';
        const int32_t value = line_value(eq + 1);
        if (std::strcmp(line, "format_version") == 0) {
            if (value > k_format_version) {
                g_dbg_ver_bad = true;
                std::fclose(f);
                return;
            }
            continue;
        }
        for (int32_t i = 0; i < g_count; i++) {
            if (std::strcmp(line, g_name[i]) != 0)
                continue;
            if (value < g_vmin[i] || value > g_vmax[i]) {
                g_dbg_rejected++;
            } else {
                g_loaded[i] = value;
                g_loaded_valid[i] = true;
                accepted++;
            }
            break;
        }
    }
    std::fclose(f);
    g_dbg_matched = accepted;
    g_have_file = accepted > 0;
}

// The option's value in guest RAM, least significant byte first.
uint32_t current_value(int32_t i)
{
    uint32_t v = psx_read_byte(g_addr[i]);
    if (g_size[i] == 2)
        v |= uint32_t(psx_read_byte(g_addr[i] + 1)) << 8;
    return v;
}

template <class... A>
void append(std::string& out, const char* format, A... args)
{
    char piece[256];
    const int n = std::snprintf(piece, sizeof piece, format, args...);
    if (n > 0)
        out.append(piece, size_t(n) < sizeof piece ? size_t(n) : sizeof piece - 1);
}

}  // namespace

extern "C" {

void game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes, const char* const* names,
                            const int32_t* mins, const int32_t* maxs, int32_t count)
{
    g_count = 0;
    if (!path || count < 1)
        return;
    copy_cut(g_path, sizeof g_path, path);
    const int32_t n = count < GAME_OPTIONS_MAX ? count : GAME_OPTIONS_MAX;
    for (int32_t i = 0; i < n; i++) {
        g_addr[i] = addrs[i];
        g_size[i] = sizes[i] == 2 ? 2 : 1;
        copy_cut(g_name[i], sizeof g_name[i], names[i] ? names[i] : "f");
        g_vmin[i] = mins ? mins[i] : INT32_MIN;
        g_vmax[i] = maxs ? maxs[i] : INT32_MAX;
        g_loaded_valid[i] = false;
    }
    g_count = n;
    g_have_file = false;
    g_dbg_fopen = false;
    g_dbg_matched = 0;
    g_dbg_rejected = 0;
    g_dbg_ver_bad = false;
    read_options_file();
}

uint32_t psx_game_option_store(uint32_t addr, uint32_t value)
{
    if (!g_have_file)
        return value;
    for (int32_t i = 0; i < g_count; i++)
        if ((g_addr[i] & 0x1FFFFFFFu) == (addr & 0x1FFFFFFFu))
            return g_loaded_valid[i] ? uint32_t(g_loaded[i]) : value;
    return value;
}

void game_options_save_now(void)
{
    if (g_count < 1 || g_dbg_ver_bad)
        return;
    uint32_t values[GAME_OPTIONS_MAX];
    bool any = false;
    for (int32_t i = 0; i < g_count; i++) {
        values[i] = current_value(i);
        any = any || values[i] != 0;
    }
    if (!any && !g_have_file)
        return;
    std::string text = "# Persistent game options - written by the runtime on exit.\n";
    append(text, "format_version=%d\n", k_format_version);
    for (int32_t i = 0; i < g_count; i++)
        append(text, "%s=%u\n", g_name[i], values[i]);
    KestravinV4::host_file_replace(g_path, text);
}

int game_options_debug_json(char* buf, int cap)
{
    std::string path = g_path;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    std::string out;
    append(out,
           "{\"count\":%d,\"have_file\":%d,\"fopen\":%d,\"matched\":%d,\"rejected\":%d,\"version_rejected\":%d,"
           "\"format_version\":%d,\"path\":",
           g_count, int(g_have_file), int(g_dbg_fopen), g_dbg_matched, g_dbg_rejected, int(g_dbg_ver_bad),
           k_format_version);
    out += KestravinV4::quoted_text(path);
    out += ",\"fields\":[";
    for (int32_t i = 0; i < g_count; i++) {
        if (i > 0)
            out += ',';
        out += "{\"name\":";
        out += KestravinV4::quoted_text(g_name[i]);
        append(out, ",\"addr\":\"0x%08X\",\"size\":%d,\"min\":%d,\"max\":%d,\"loaded\":%u,\"valid\":%d,\"cur\":%u}",
               g_addr[i], int(g_size[i]), g_vmin[i], g_vmax[i], uint32_t(g_loaded[i]), int(g_loaded_valid[i]),
               current_value(i));
    }
    out += "]}";
    if (buf && cap > 0) {
        const size_t n = out.size() < size_t(cap) ? out.size() : size_t(cap) - 1;
        std::memcpy(buf, out.data(), n);
        buf[n] = '\0';
    }
    return int(out.size());
}

}  // extern "C"
