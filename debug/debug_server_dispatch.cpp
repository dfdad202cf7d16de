// Command dispatch on the emulation thread: the poll takes the posted
// request line, finds the command name and id in it, runs the handler with
// the lockstep recorder suppressed (guest memory a command touches is not
// guest traffic), and publishes the reply the handler appended.
//
// Request lines are outside input. Keys are found only where a key can
// stand (a quoted text followed by ':'), never inside another value, and no
// scan reads past the line's NUL.
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/hex_digit.h"
#include "debug/debug_hooks.h"
#include "debug/debug_server_internal.h"
#include "runtime/core/psx_lockstep.h"
#include "runtime/core/psx_timing.h"

namespace KestravinV4::dbg {

char* s_resp_buf = nullptr;
uint64_t s_resp_len = 0, s_resp_cap = 0;
uint8_t s_in_command = 0;
bool s_resp_overflow = false;
uint64_t g_reply_limit = k_reply_limit;

namespace {

constexpr size_t k_name_max = 64;

// The closing quote of the quoted text that starts at p (just past its
// opening quote), stepping over escaped characters; null when unterminated.
const char* closing_quote(const char* p)
{
    for (; *p; p++) {
        if (*p == '"')
            return p;
        if (*p == '\\' && p[1])
            p++;
    }
    return nullptr;
}

// The text just after the closing quote of key where it stands as a key, or
// null.
const char* find_key(const char* line, const char* key)
{
    const size_t klen = std::strlen(key);
    const char* p = line;
    while ((p = std::strchr(p, '"')) != nullptr) {
        const char* start = p + 1;
        const char* end = closing_quote(start);
        if (!end)
            return nullptr;  // unterminated: no key after it
        const char* after = end + 1;
        const char* q = after;
        while (*q == ' ' || *q == '\t')
            q++;
        if (*q == ':' && static_cast<size_t>(end - start) == klen && std::memcmp(start, key, klen) == 0)
            return after;
        p = after;
    }
    return nullptr;
}

// The four hexadecimal digits at p as a code unit, or -1.
long hex4(const char* p)
{
    long v = 0;
    for (int i = 0; i < 4; i++) {
        const int d = hex_digit(p[i]);  // stops at the NUL: it is no digit
        if (d < 0)
            return -1;
        v = v << 4 | d;
    }
    return v;
}

// One escape at p (just past the backslash) into bytes (UTF-8 for \u,
// surrogate pairs joined); the characters it used, 0 for an escape that is
// not JSON's, which is then kept as written.
size_t unescape_one(const char* p, char bytes[4], size_t* nbytes)
{
    static const char k_from[] = "\"\\/bfnrt", k_to[] = "\"\\/\b\f\n\r\t";
    if (const char* at = *p ? std::strchr(k_from, *p) : nullptr) {
        bytes[0] = k_to[at - k_from];
        *nbytes = 1;
        return 1;
    }
    if (*p != 'u')
        return 0;
    long c = hex4(p + 1);
    if (c < 0)
        return 0;
    size_t used = 5;
    if (c >= 0xD800 && c <= 0xDBFF && p[5] == '\\' && p[6] == 'u') {
        const long low = hex4(p + 7);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            used = 11;
        }
    }
    if (c >= 0xD800 && c <= 0xDFFF)
        c = 0xFFFD;  // a lone surrogate is no character
    if (c < 0x80) {
        bytes[0] = static_cast<char>(c);
        *nbytes = 1;
    } else if (c < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | c >> 6);
        bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
        *nbytes = 2;
    } else if (c < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | c >> 12);
        bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
        *nbytes = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | c >> 18);
        bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
        *nbytes = 4;
    }
    return used;
}

const char* skip_separator(const char* p)
{
    while (*p == ' ' || *p == '\t' || *p == ':')
        p++;
    return p;
}

void command_name(const char* line, char* name)
{
    if (json_get_str(line, "cmd", name, k_name_max))
        return;
    size_t n = 0;
    while (n < k_name_max - 1 && line[n])
        n++;
    while (n && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r'))
        n--;
    std::memcpy(name, line, n);
    name[n] = '\0';
}

}  // namespace

long arg_int(const char* line, const char* key, long dflt)
{
    const char* p = find_key(line, key);
    if (!p)
        return dflt;
    p = skip_separator(p);
    if (*p == '"')
        p++;
    if (*p != '-' && !std::isdigit(static_cast<unsigned char>(*p)))
        return dflt;
    return std::strtol(p, nullptr, 0);
}

bool arg_addr(const char* line, const char* key, uint32_t* out)
{
    char text[32];
    if (!json_get_str(line, key, text, sizeof text))
        return false;
    *out = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
    return true;
}

void send_error(int id, const char* text)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, text);
}

bool is_io_ping(const char* line)
{
    char name[k_name_max];
    return json_get_str(line, "cmd", name, sizeof name) && std::strcmp(name, "ping") == 0;
}

bool reply_append(const char* text, size_t n)
{
    if (!s_in_command)
        return false;
    const uint64_t need = s_resp_len + n + 2;
    if (need > s_resp_cap) {
        uint64_t cap = s_resp_cap ? s_resp_cap : k_reply_start;
        while (cap < need)
            cap *= 2;
        char* grown = cap > g_reply_limit ? nullptr : static_cast<char*>(std::realloc(s_resp_buf, cap));
        if (!grown) {
            s_resp_overflow = true;
            return false;
        }
        s_resp_buf = grown;
        s_resp_cap = cap;
    }
    std::memcpy(s_resp_buf + s_resp_len, text, n);
    s_resp_buf[s_resp_len + n] = '\n';
    s_resp_buf[s_resp_len + n + 1] = '\0';
    s_resp_len += n + 1;
    return true;
}

void run_line(const char* line)
{
    s_resp_len = 0;
    s_resp_overflow = false;
    s_in_command = 1;
    if (line[0]) {
        char name[k_name_max];
        command_name(line, name);
        const long v = arg_int(line, "id", 0);
        const int id = static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
        const Command* c = find_command(name);
        if (c && c->fn) {
            ls_suppress_begin();
            c->fn(id, line);
            ls_suppress_end();
        } else {
            send_error(id, "unknown command");
        }
        // A cut reply is not an answer: the client learns it was too large.
        if (s_resp_overflow) {
            s_resp_len = 0;
            send_error(id, "reply exceeds 64 MiB");
        }
    }
    s_in_command = 0;
}

}  // namespace KestravinV4::dbg

using namespace KestravinV4::dbg;

extern "C" {

void debug_server_poll(void)
{
    starvation_watchdog_heartbeat();
    Mailbox& m = mailbox();
    if (!m.ready.load(std::memory_order_acquire) || s_in_command)
        return;
    static char line[k_line_max + 1];
    uint64_t number;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (m.state != 1)
            return;
        std::memcpy(line, m.req, k_line_max);
        line[k_line_max] = '\0';
        number = m.number;
    }
    run_line(line);
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.state == 1 && m.number == number) {
        m.state = 2;
        m.resp_cv.notify_all();
    }
}

void debug_server_send_fmt(const char* format, ...)
{
    static char local[65536];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(local, sizeof local, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof local) {
        reply_append(local, static_cast<size_t>(n));
        return;
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    va_start(ap, format);
    std::vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    reply_append(big.data(), static_cast<size_t>(n));
}

void debug_server_send_line(const char* text)
{
    if (text)
        reply_append(text, std::strlen(text));
}

void send_ok(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

char* json_get_str(const char* line, const char* key, char* out, size_t size)
{
    if (!line || !key || !out || !size)
        return nullptr;
    const char* p = find_key(line, key);
    if (!p)
        return nullptr;
    p = skip_separator(p);
    size_t n = 0;
    if (*p == '"') {
        // JSON's escapes are undone, so that a client can send any text
        // (a path with a quote in it); a character that does not fit whole
        // ends the copy, and \u0000 ends the text.
        for (p++; *p && *p != '"';) {
            char bytes[4] = {*p};
            size_t nbytes = 1, used = 1;
            if (*p == '\\' && p[1]) {
                const size_t e = unescape_one(p + 1, bytes, &nbytes);
                used = e ? e + 1 : 1;
                if (!e)
                    bytes[0] = '\\';
            }
            if (n + nbytes > size - 1 || (nbytes == 1 && bytes[0] == '\0'))
                break;
            std::memcpy(out + n, bytes, nbytes);
            n += nbytes;
            p += used;
        }
        out[n] = '\0';
        return out;
    }
    while (p[n] && p[n] != ' ' && p[n] != ',' && p[n] != '}' && n < size - 1)
        n++;
    std::memcpy(out, p, n);
    out[n] = '\0';
    bool digits = n > 0;
    for (size_t i = 0; i < n && digits; i++)
        digits = std::isdigit(static_cast<unsigned char>(out[i])) != 0;
    // Commands read addresses as hexadecimal: a bare decimal keeps the
    // value the client meant.
    if (digits)
        std::snprintf(out, size, "0x%llX", std::strtoull(out, nullptr, 10));
    return out;
}

void append_word_array(char* buf, size_t size, size_t* pos, const uint32_t* words, size_t count)
{
    if (!buf || !pos || size < 16 || *pos >= size - 1)
        return;
    size_t p = *pos;
    buf[p++] = '[';
    for (size_t i = 0; i < count && p + 16 < size; i++) {
        const int n = std::snprintf(buf + p, size - p, "%s\"0x%08X\"", i ? "," : "", words[i]);
        if (n < 0)
            break;
        p += static_cast<size_t>(n);
    }
    if (p + 1 < size) {
        buf[p++] = ']';
        buf[p] = '\0';
    }
    *pos = p;
}

}  // extern "C"
