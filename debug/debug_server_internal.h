// What the debug server's transport, dispatch and command files share: the
// mailbox between the IO thread and the emulation thread, and the reply
// buffer. Nothing outside debug/ and its tests includes this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace KestravinV4::dbg {

constexpr size_t k_line_max = 8191;       // request bytes, without the NUL
constexpr size_t k_reply_start = 65536;   // first reply-buffer capacity
constexpr uint64_t k_reply_limit = 64ull << 20;

// The mailbox. `ready` turns true once init has made everything the IO
// thread and the poll need, so that a poll of a server never started costs
// one load. Each posted request carries a number; a reply is published only
// for the request still posted under that number, so a reply finished after
// its client was answered "busy" never reaches the next client.
struct Mailbox {
    std::atomic<bool> ready{false};
    std::mutex mutex;
    std::condition_variable req_cv, resp_cv;
    int state = 0;  // 0 idle, 1 request posted, 2 reply ready
    uint64_t number = 0;
    char req[k_line_max + 1] = {};
};
Mailbox& mailbox();

// The reply buffer; the emulation thread writes it while a command runs,
// the IO thread reads it once the mailbox is in state 2.
extern char* s_resp_buf;
extern uint64_t s_resp_len, s_resp_cap;
extern uint8_t s_in_command;
// An append was dropped at the cap: the command's reply becomes an error.
extern bool s_resp_overflow;
// How long the IO thread waits for a reply beyond its first step before it
// answers "busy" (29000 ms: about 31 s in all); tests shorten it.
extern int g_io_wait_budget_ms;
// The cap itself; tests lower it to reach it with small replies.
extern uint64_t g_reply_limit;

// Appends text (n bytes) and a line feed while a command runs; false when
// dropped (no command running, or the cap).
bool reply_append(const char* text, size_t n);
// Runs one request line as the poll does (empty lines run nothing): the
// reply is left in the reply buffer.
void run_line(const char* line);

// The IO thread's line rules, shared with the fuzz targets: the request
// line cut at its first line feed (and a carriage return before it) or at
// k_line_max bytes; true when a whole line (or k_line_max bytes) is there,
// false while more bytes may come.
bool take_line(char* buf, size_t got, size_t* line_len);
// True when the request's command is exactly "ping" (the IO thread answers
// it itself).
bool is_io_ping(const char* line);

// Arguments of a request line, found as keys the way json_get_str finds
// them. An integer: the number after the key (an opening quote skipped) in
// any C notation, dflt when the key is absent or no number starts there.
long arg_int(const char* line, const char* key, long dflt);
// An address: the key's value as hexadecimal (0x optional; a bare decimal
// comes in already rewritten); false when the key is absent.
bool arg_addr(const char* line, const char* key, uint32_t* out);
// Text as the contents of a JSON string, in at most cap - 1 characters (an
// escape that does not fit ends it); out is always NUL-terminated. Returns
// the length.
size_t json_escape(char* out, size_t cap, const char* text);
// The error reply {"id":id,"ok":false,"error":text}.
void send_error(int id, const char* text);

// A row of the command table: the handler takes the request id and the
// whole request line; null while the command's family is not built.
using CommandFn = void (*)(int id, const char* line);
struct Command {
    const char* name;
    CommandFn fn;
};
constexpr size_t k_command_count = 356;
// The rows in lookup order, ended by a row whose name is null.
const Command* commands();
// The first row named exactly name, or null.
const Command* find_command(const char* name);

}  // namespace KestravinV4::dbg
