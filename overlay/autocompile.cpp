// The overlay autocompile process. The command is the user's own
// configuration and runs through /bin/sh -c in a process group of its own,
// below our priority, with an environment block of its own (nothing here
// changes this process's environment, which other threads read). Everything
// the child prints is outside input: lines are bounded, numbers checked, and
// a published path is only a request, which publication checks against the
// cache root before anything is loaded.
//
// Per run a watcher thread reads the output and queues publications, and a
// prepare thread opens each published library off the emulation thread, one
// at a time: the next is prepared only once the last was committed, so at
// most one prepared library waits for the emulation thread. One lock guards
// everything the threads share and one condition variable carries every
// wait; the state word alone is read without the lock.
#include "overlay/autocompile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "overlay/overlay_backend.h"
#include "overlay/overlay_cache.h"
#include "overlay/overlay_loader.h"
#include "platform/clock.h"
#include "platform/host_env.h"
#include "platform/process.h"

namespace {

using KestravinV4::HostChild;

// A run moves idle to running in autocompile_request, running to done in the prepare thread, and
// done to idle in reap_run. A done run still counts as busy, so no new run starts before its
// threads are joined.
enum : int32_t { k_idle = 0, k_running = 1, k_done = 2 };

// s_out keeps the newest 8192 bytes. s_child_line holds 1023 characters and a terminator; a longer
// line counts as a parse failure of the run.
constexpr int k_out_tail = 8192;
constexpr int k_line_max = 1024;
constexpr int k_chunk = 1024;
// Three attempts mean at most two pauses of 100 ms between them.
constexpr int k_prepare_attempts = 3;
// The wait doubles with each consecutive failure: 1 s, 2 s, 4 s and so on up to 256 s at the
// ninth, then 300 s from the tenth on.
constexpr uint64_t k_retry_base_ms = 1000, k_retry_cap_ms = 300000;

// One published library on its way to the loader. A node sits in the raw list, in the ready list,
// or in the hands of the one function that took it out; whoever holds it then deletes it or passes
// it on.
struct PublishNode {
    PublishNode* next;
    OverlayPrepared* prepared;   // null until prepared
    char path[AUTOCOMPILE_PUBLISHED_PATH];
};

// ---- configuration -----------------------------------------------------------------------
char s_cmd[AUTOCOMPILE_CMD_MAX];
char s_cwd[512];
char s_cache_dir[512], s_captures[512];
// Empty while nothing is known to be wrong. Once filled it stays for the life of the process, even
// if later runs succeed.
char s_degraded[600];
// Set once autocompile_configure has taken a command within the limit, an empty one included.
// Polling, shutdown and the status do nothing with the run's state before that.
bool s_out_lock_init = false;
std::mutex s_out_lock;
std::condition_variable s_publish_cv;

// ---- the run ------------------------------------------------------------------------------
std::atomic<int32_t> s_state{k_idle};
HostChild s_proc;                           // pid -1: none
std::thread s_prepare_thread, s_watch_thread;
// Raw bytes with no terminator; s_out_len says how many are valid, so readers copy by length.
char s_out[k_out_tail];
int s_out_len = 0;
char s_child_line[k_line_max];
int s_child_line_len = 0;
bool s_child_line_overflow = false;
unsigned s_shard_ok = 0, s_shard_fail = 0, s_shard_skipped = 0;
int s_shard_result_seen = 0;
// The watcher appends to the raw list and the prepare thread takes from its head, so libraries are
// prepared in the order the child announced them. The ready list holds at most one node.
PublishNode *s_publish_raw_head = nullptr, *s_publish_raw_tail = nullptr;
PublishNode *s_publish_ready_head = nullptr, *s_publish_ready_tail = nullptr;
int s_publish_ready_count = 0;
// These two stand for a node that is in neither list: one being prepared with the lock released,
// or one being committed. Without them a check of the lists alone would take the run for finished.
int s_publish_preparing = 0, s_publish_commit_active = 0;
// The first says that no more raw nodes will come; the second tells the prepare thread to give up
// what is left. Both are cleared when the next run is set up.
bool s_publish_input_done = false, s_publish_stop = false;
// Any of these above zero makes reap_run judge the run a failure, even if the child exits with 0.
int s_publish_drops_run = 0, s_publish_parse_fail_run = 0, s_publish_load_fail_run = 0;
unsigned s_publish_prepare_count = 0, s_publish_prepare_fail = 0, s_publish_prepare_retry = 0;
unsigned s_publish_prepare_giveup = 0, s_publish_ready_highwater = 0;
uint64_t s_publish_prepare_total_us = 0, s_publish_prepare_max_us = 0, s_publish_prepare_last_us = 0;
int s_exit_code = -1;

// ---- the process's counters ------------------------------------------------------------------
unsigned s_runs = 0, s_fails = 0, s_consecutive_fails = 0, s_rescans = 0, s_shard_fail_total = 0;
// Clock time before which autocompile_request refuses to start a run; 0 means no wait.
uint64_t s_retry_not_before_ms = 0;
bool s_reported_broken = false;
// -1 until the first search; after that the answer, 0 or 1, is kept for the process.
int s_toolchain_available = -1;

uint64_t now_ms() { return KestravinV4::host_clock_mono_ns() / 1000000u; }
uint64_t now_us() { return KestravinV4::host_clock_mono_ns() / 1000u; }

// A null text becomes the empty string, and a text longer than the buffer is cut with its
// terminator kept.
void copy_text(char* out, size_t size, const char* text) { std::snprintf(out, size, "%s", text ? text : ""); }

// The first reason of the process stays.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void set_degraded(const char* fmt, ...)
{
    if (s_degraded[0] != '\0')
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(s_degraded, sizeof s_degraded, fmt, ap);
    va_end(ap);
}

// ---- the configuration checks ----------------------------------------------------------------
// The shell word of the command at p, as /bin/sh reads it: up to an
// unquoted blank, with '...' taken as it stands, "..." and a backslash
// outside quotes escaping what follows; at most 259 characters.
std::string command_word(const char* p)
{
    // For example, "/opt/my tools/python3" in double quotes followed by -u gives /opt/my
    // tools/python3: the blank inside the quotes is kept and the one after them ends the word.
    std::string w;
    char quote = 0;
    for (; *p && w.size() < 259; p++) {
        const char c = *p;
        // This case comes first because a backslash has no meaning inside single quotes.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                w += c;
        } else if (c == '\\' && p[1] && (!quote || std::strchr("\"\\$`", p[1]))) {
            // The test of p[1] keeps a backslash at the very end as a plain character; it also
            // must come before strchr, which would find the terminator in its set. Inside double
            // quotes a backslash before other characters, as in "a\b", stays in the word.
            w += *++p;
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                w += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ' ' || c == '\t') {
            break;
        } else {
            w += c;
        }
    }
    return w;
}

// The entries of PATH in order, empty ones included.
std::vector<std::string> path_dirs()
{
    std::vector<std::string> dirs;
    char path[8192];
    if (!KestravinV4::host_env_copy("PATH", path, sizeof path))
        return dirs;
    // Splits at each colon and returns at the last entry, so "/bin::/usr/bin" gives "/bin", "" and
    // "/usr/bin".
    for (const char *s = path, *e;; s = e + 1) {
        e = std::strchr(s, ':');
        if (!e) {
            dirs.emplace_back(s);
            return dirs;
        }
        dirs.emplace_back(s, (size_t)(e - s));
    }
}

// Accepts a directory as well as a file, since the runtime include path names a directory.
bool exists(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

// The program a command starts: a word with a slash as it stands (from the
// working directory when relative), any other through PATH; empty when it
// is not an executable file.
std::string resolve_program(const std::string& word)
{
    // The regular-file test is needed because access grants X_OK on a searchable directory too.
    auto executable = [](const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    if (word.empty())
        return {};
    if (word.find('/') != std::string::npos) {
        // The child is started in s_cwd, so a relative path has to be tested from there and not
        // from this process's own directory.
        std::string p = word[0] != '/' && s_cwd[0] ? std::string(s_cwd) + "/" + word : word;
        return executable(p) ? p : std::string();
    }
    // The entry is copied so that an empty one, which by convention means the current directory,
    // can be replaced.
    for (std::string dir : path_dirs()) {
        if (dir.empty())
            dir = ".";
        if (executable(dir + "/" + word))
            return dir + "/" + word;
    }
    return {};
}

// Looks for causes of failure before the first run, so that they show up at configuration. It only
// reports: the command stays configured and runs may still be requested.
void preflight()
{
    const std::string program = command_word(s_cmd);
    const std::string found = resolve_program(program);
    if (!found.empty() && found.size() <= 259) {
        std::printf("kestravin: overlay autocompile interpreter: %s\n", found.c_str());
    } else {
        // set_degraded keeps the first reason, so a missing interpreter hides the option checks
        // below in the status, while their console warnings still appear.
        set_degraded("overlay autocompile interpreter \"%s\" does not resolve on PATH; every compile run will fail and "
                     "overlay execution will stay in the interpreter.",
                     program.c_str());
        std::printf("kestravin: overlay autocompile interpreter '%s' does not resolve on PATH \xE2\x80\x94 every compile "
                    "run will fail.\n",
                    program.c_str());
    }
    for (const char* option : {"--recompiler", "--runtime-include"}) {
        const char* at = std::strstr(s_cmd, option);
        if (!at)
            continue;
        // Accepts both "--recompiler path" and "--recompiler=path" by skipping blanks and equals
        // signs before the value.
        const char* p = at + std::strlen(option);
        while (*p == ' ' || *p == '\t' || *p == '=')
            p++;
        const std::string value = command_word(p);
        // Resolved as the child will see it: relative values start from the configured working
        // directory when there is one.
        const std::string resolved = value[0] == '/' || !s_cwd[0] ? value : std::string(s_cwd) + "/" + value;
        if (exists(resolved))
            continue;
        set_degraded("overlay autocompile cannot start: %s \"%s\" does not exist (resolved to \"%s\"). Every compile "
                     "will fail and overlay execution will stay in the interpreter. Fix the path in [runtime] "
                     "overlay_autocompile_cmd, or build the recompiler where it points.",
                     option, value.c_str(), resolved.c_str());
        std::printf("kestravin: WARNING: overlay autocompile %s \"%s\" does not exist (resolved to \"%s\").\n"
                    "  Every overlay compile will fail and execution will stay in the interpreter.\n"
                    "  Query the debug server's autocompile_status (\"degraded_reason\") to see this without a "
                    "console.\n",
                    option, value.c_str(), resolved.c_str());
    }
    std::fflush(stdout);
}

// ---- the output protocol ----------------------------------------------------------------------
// Decimal digits that fit 32 bits, at p; the first character after them.
const char* parse_u32(const char* p, unsigned* out)
{
    if (!std::isdigit((unsigned char)*p))
        return nullptr;
    // The limit is tested after each digit, so v never exceeds ten times the 32-bit maximum plus 9
    // and cannot overflow 64 bits. "4294967295" passes and "4294967296" gives null, with out left
    // alone.
    uint64_t v = 0;
    for (; std::isdigit((unsigned char)*p); p++) {
        v = v * 10 + (uint64_t)(*p - '0');
        if (v > 0xFFFFFFFFull)
            return nullptr;
    }
    *out = (unsigned)v;
    return p;
}

// The carriage return matters for parse_shard_result, which reads the raw tail; the watcher has
// already dropped it from the lines that end_line sees.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// "PSX_SHARD_RESULT ok=N failed=N skipped=N" at the start of line, followed
// by nothing but blanks and further name=digits tokens.
bool parse_result_line(const char* line, unsigned* ok, unsigned* failed, unsigned* skipped)
{
    // The separators are part of the fields, so the three must come in this order with exactly one
    // space between them.
    static const char* const k_fields[] = {"PSX_SHARD_RESULT ok=", " failed=", " skipped="};
    unsigned* out[] = {ok, failed, skipped};
    unsigned v[3];
    const char* p = line;
    for (int k = 0; k < 3; k++) {
        const size_t n = std::strlen(k_fields[k]);
        if (std::strncmp(p, k_fields[k], n) != 0 || !(p = parse_u32(p + n, &v[k])))
            return false;
    }
    while (*p) {
        if (blank(*p)) {
            p++;
            continue;
        }
        // Catches text glued to the third number: "skipped=0 time=5" is accepted,
        // "skipped=0time=5" is not. p[-1] exists because three fields have been passed by now.
        if (!blank(p[-1]))
            return false;
        const char* name = p;
        while (std::isalnum((unsigned char)*p) || *p == '_')
            p++;
        if (p == name || *p != '=' || !std::isdigit((unsigned char)p[1]))
            return false;
        for (p++; std::isdigit((unsigned char)*p); p++) {
        }
        if (*p && !blank(*p))
            return false;
    }
    // Stored only after the whole line has passed, so a refused line leaves the caller's counts as
    // they were.
    for (int k = 0; k < 3; k++)
        *out[k] = v[k];
    return true;
}

// The last result line in the kept output, when the stream gave none.
bool parse_shard_result(unsigned* ok, unsigned* failed, unsigned* skipped)
{
    // s_out has no terminator, so the search works on a copy made by length.
    const std::string tail(s_out, (size_t)s_out_len);
    const size_t at = tail.rfind("PSX_SHARD_RESULT");
    if (at == std::string::npos)
        return false;
    // Without a newline find returns npos, and substr then takes everything to the end. This is
    // how a result on an unfinished last line is still found, though the watcher has counted that
    // line as a parse failure.
    std::string line = tail.substr(at, tail.find('\n', at) - at);
    if (line.size() > 255)
        line.resize(255);
    return parse_result_line(line.c_str(), ok, failed, skipped);
}

// A whole line of output, under the lock.
void end_line()
{
    // The watcher stores at most 1023 characters, which leaves room for this terminator.
    s_child_line[s_child_line_len] = '\0';
    // The line state is reset before any return below, so whichever way this line is judged the
    // next one starts empty. The text itself stays in s_child_line until then.
    const bool overflow = s_child_line_overflow;
    s_child_line_len = 0;
    s_child_line_overflow = false;
    // Counted whatever the line was: its lost part might have belonged to a publication.
    if (overflow) {
        s_publish_parse_fail_run++;
        return;
    }
    unsigned ok, failed, skipped;
    // A later result line replaces the counts of an earlier one.
    if (parse_result_line(s_child_line, &ok, &failed, &skipped)) {
        s_shard_ok = ok;
        s_shard_fail = failed;
        s_shard_skipped = skipped;
        s_shard_result_seen = 1;
        return;
    }
    static const char k_published[] = "PSX_SHARD_PUBLISHED ";
    // Other output is ordinary; it is kept in the tail and does not count against the run.
    if (std::strncmp(s_child_line, k_published, sizeof k_published - 1) != 0 ||
        s_child_line[sizeof k_published - 1] == '\0')
        return;
    const char* path = s_child_line + sizeof k_published - 1;
    // Refused and not shortened, since a cut path would name a different file.
    if (std::strlen(path) >= AUTOCOMPILE_PUBLISHED_PATH) {
        s_publish_parse_fail_run++;
        return;
    }
    // An exception leaving the watcher thread would end the process, so a failed allocation
    // becomes a counted drop. The braces zero the links and the prepared pointer.
    auto* node = new (std::nothrow) PublishNode{};
    if (!node) {
        s_publish_drops_run++;
        return;
    }
    std::snprintf(node->path, sizeof node->path, "%s", path);
    if (s_publish_raw_tail)
        s_publish_raw_tail->next = node;
    else
        s_publish_raw_head = node;
    s_publish_raw_tail = node;
    // One wake-up is enough, as the prepare thread is the one thread that waits on this condition.
    s_publish_cv.notify_one();
}

// The newest k_out_tail bytes of the child's output. A read is at most
// k_chunk bytes, which the tail always holds.
void keep_output(const char* bytes, int n)
{
    static_assert(k_chunk <= k_out_tail);
    // With 8000 bytes kept and 1024 new ones, drop is 832: the newest 7168 old bytes move to the
    // front and the new ones fill the buffer to 8192. As n never exceeds the buffer, drop never
    // exceeds s_out_len.
    const int drop = s_out_len + n - k_out_tail;
    if (drop > 0) {
        std::memmove(s_out, s_out + drop, (size_t)(s_out_len - drop));
        s_out_len -= drop;
    }
    std::memcpy(s_out + s_out_len, bytes, (size_t)n);
    s_out_len += n;
}

// Reads until the child's output ends or fails, cutting it into lines for end_line and keeping the
// raw bytes for messages. The read and the wait are done without the lock, so a silent child does
// not hold up the emulation thread.
void watch_thread()
{
    char buf[k_chunk];
    long n;
    while ((n = KestravinV4::host_child_read(&s_proc, buf, sizeof buf)) > 0) {
        const std::lock_guard<std::mutex> lock(s_out_lock);
        for (long k = 0; k < n; k++) {
            const char c = buf[k];
            // Dropped here so that a line ending in CR LF does not publish a path with a CR at its
            // end.
            if (c == '\r')
                continue;
            if (c == '\n')
                end_line();
            else if (s_child_line_len < k_line_max - 1)
                s_child_line[s_child_line_len++] = c;
            else
                s_child_line_overflow = true;
        }
        keep_output(buf, (int)n);
    }
    const int code = KestravinV4::host_child_wait(&s_proc);
    const std::lock_guard<std::mutex> lock(s_out_lock);
    // A last line without its newline may have been cut off, so it is counted as a failure and
    // never acted on as a publication.
    if (s_child_line_len > 0 || s_child_line_overflow) {
        s_publish_parse_fail_run++;
        s_child_line_len = 0;
        s_child_line_overflow = false;
    }
    // The exit code is in place before the end of input is announced, under the same lock, so
    // whoever sees the run done also finds its code.
    s_exit_code = code;
    s_publish_input_done = true;
    s_publish_cv.notify_all();
}

// ---- preparing publications ----------------------------------------------------------------------
void publish_prepare_thread_main()
{
    std::unique_lock<std::mutex> lock(s_out_lock);
    for (;;) {
        // Stop goes first, so that shutdown need not wait for the queue. While raw nodes remain,
        // the end of input is ignored: they are still prepared one by one, each after the last
        // commit. With none left, the end of input ends the thread.
        s_publish_cv.wait(lock, [] {
            if (s_publish_stop)
                return true;
            if (s_publish_raw_head)
                return s_publish_commit_active == 0 && !s_publish_ready_head;
            return s_publish_input_done;
        });
        if (s_publish_stop)
            return;
        if (!s_publish_raw_head) {
            // Done means that nothing more will be prepared; the last library may still wait in
            // the ready list, which autocompile_poll_main checks before it reaps.
            int32_t running = k_running;
            s_state.compare_exchange_strong(running, k_done);
            return;
        }
        PublishNode* node = s_publish_raw_head;
        s_publish_raw_head = node->next;
        if (!s_publish_raw_head)
            s_publish_raw_tail = nullptr;
        node->next = nullptr;
        // Raised under the same lock that took the node from the list, so publish_discard_all and
        // autocompile_poll_main never miss it. The lock is then released because opening a library
        // may be slow and the watcher needs the lock to go on reading.
        s_publish_preparing++;
        lock.unlock();

        OverlayPrepared* prepared = nullptr;
        uint64_t took = 0;
        for (int attempt = 0; attempt < k_prepare_attempts; attempt++) {
            const uint64_t t0 = now_us();
            prepared = overlay_loader_prepare_published(node->path);
            // Overwritten by each attempt, so the statistics show the last one alone, without the
            // pauses.
            took = now_us() - t0;
            if (prepared || attempt + 1 == k_prepare_attempts)
                break;
            {
                const std::lock_guard<std::mutex> again(s_out_lock);
                s_publish_prepare_retry++;
                // Leaves prepared null, so the node is deleted as a failure below and the next
                // wait returns at once because of the stop.
                if (s_publish_stop)
                    break;
            }
            // Slept without the lock; a stop that arrives now is seen after the next attempt.
            KestravinV4::host_sleep_ns(100000000ull);
        }

        lock.lock();
        s_publish_preparing--;
        s_publish_prepare_count++;
        s_publish_prepare_total_us += took;
        s_publish_prepare_last_us = took;
        if (took > s_publish_prepare_max_us)
            s_publish_prepare_max_us = took;
        if (!prepared) {
            s_publish_prepare_fail++;
            s_publish_prepare_giveup++;
            s_publish_load_fail_run++;
            delete node;
            // A given-up library does not end the run: the loop goes on with the next node, and
            // the failure counts when the run is reaped.
            s_publish_cv.notify_all();
            continue;
        }
        node->prepared = prepared;
        if (!s_publish_stop)
            s_publish_cv.wait(lock, [] { return s_publish_stop || !s_publish_ready_head; });
        // The library was opened but will not be handed over, so it is given back to the loader
        // here, with the lock released during the call.
        if (s_publish_stop) {
            lock.unlock();
            overlay_loader_discard_prepared(prepared);
            delete node;
            return;
        }
        // Plain assignment is enough because the list is empty here, and the node's own link was
        // cleared when it was taken.
        s_publish_ready_head = s_publish_ready_tail = node;
        s_publish_ready_count = 1;
        s_publish_ready_highwater++;
    }
}

// Drops every publication not committed; refused (0) while a preparation or
// a commit is in progress.
int publish_discard_all()
{
    PublishNode *raw, *ready;
    {
        const std::lock_guard<std::mutex> lock(s_out_lock);
        // A node in preparation or commit is in neither list and belongs to another function, so
        // discarding now would leave it behind in the next run.
        if (s_publish_commit_active > 0 || s_publish_preparing > 0)
            return 0;
        // The lists are detached under the lock and freed after it, so the loader is not called
        // with the lock held.
        raw = s_publish_raw_head;
        ready = s_publish_ready_head;
        s_publish_raw_head = s_publish_raw_tail = nullptr;
        s_publish_ready_head = s_publish_ready_tail = nullptr;
        s_publish_ready_count = 0;
        s_publish_cv.notify_all();
    }
    while (raw) {
        PublishNode* next = raw->next;
        delete raw;
        raw = next;
    }
    while (ready) {
        PublishNode* next = ready->next;
        // A raw node has nothing prepared yet, which is why the loop above deletes without this
        // step.
        if (ready->prepared)
            overlay_loader_discard_prepared(ready->prepared);
        delete ready;
        ready = next;
    }
    return 1;
}

// ---- judging runs -----------------------------------------------------------------------------------
void autocompile_note_failure()
{
    s_fails++;
    // The count stops at 31, so it cannot wrap to 0 and start the waits over.
    if (s_consecutive_fails <= 30)
        s_consecutive_fails++;
    // The count is at least 1 here, so the subtraction cannot wrap. The first failure shifts by 0
    // and waits 1000 ms; the fifth shifts by 4 and waits 16000 ms. The limit of 18 keeps the shift
    // well inside 64 bits before the cap applies.
    const unsigned shift = s_consecutive_fails - 1 > 18 ? 18 : s_consecutive_fails - 1;
    uint64_t wait = k_retry_base_ms << shift;
    if (wait > k_retry_cap_ms)
        wait = k_retry_cap_ms;
    s_retry_not_before_ms = now_ms() + wait;
    // The warning comes with the third failure in a row and once per process, even if a success
    // lies between two bad series.
    if (s_consecutive_fails < 3 || s_reported_broken)
        return;
    s_reported_broken = true;
    int last_exit;
    std::string tail;
    {
        const std::lock_guard<std::mutex> lock(s_out_lock);
        last_exit = s_exit_code;
        // Copied under the lock and printed after it, so slow console output does not hold up the
        // other threads.
        const int n = s_out_len < k_out_tail - 1 ? s_out_len : k_out_tail - 1;
        tail.assign(s_out + s_out_len - n, (size_t)n);
    }
    set_degraded("overlay autocompile failed %u consecutive runs (last exit %d); nothing is being compiled to native "
                 "code, so overlay execution stays in the interpreter. Check [runtime] overlay_autocompile_cmd in "
                 "game.toml: every path in it must resolve from the process working directory.",
                 s_consecutive_fails, last_exit);
    std::printf("kestravin: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
                "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
                "  frame times will be far worse than this build is capable of.\n"
                "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from the\n"
                "  process working directory, and the recompiler and tools/compile_overlays.py it names must exist.\n"
                "  Last compiler output:\n%s%s",
                s_consecutive_fails, last_exit, tail.empty() ? "    (no output captured)\n" : tail.c_str(),
                !tail.empty() && tail.back() != '\n' ? "\n" : "");
    std::fflush(stdout);
}

// A run that could not be started after its child was: the child and its
// group ended and reaped.
void end_child()
{
    // The signal goes out before the release: once the child is reaped, its process number could
    // be taken by an unrelated group.
    KestravinV4::host_child_kill_group(&s_proc);
    KestravinV4::host_child_release(&s_proc);
}

// Ends a done run: joins its threads, judges it and returns the state to idle.
// autocompile_poll_main calls it after the lists are empty and no commit is open, so the joins
// have only finished or finishing threads to wait for.
void reap_run()
{
    if (s_prepare_thread.joinable())
        s_prepare_thread.join();
    if (s_watch_thread.joinable())
        s_watch_thread.join();
    // What the child left running in its group ends with the run.
    end_child();
    bool failed;
    {
        const std::lock_guard<std::mutex> lock(s_out_lock);
        // The fallback for a result that end_line did not see, for instance one on an unfinished
        // last line or after other text on its line.
        if (!s_shard_result_seen &&
            parse_shard_result(&s_shard_ok, &s_shard_fail, &s_shard_skipped))
            s_shard_result_seen = 1;
        if (s_shard_result_seen && s_shard_fail != 0)
            s_shard_fail_total += s_shard_fail;
        // An exit code of 0 is not enough: the child must also have reported a result with no
        // failed shard, and every publication must have been read, prepared and committed.
        failed = s_exit_code != 0 || !s_shard_result_seen || s_shard_fail != 0 || s_publish_drops_run != 0 ||
                 s_publish_load_fail_run != 0 || s_publish_parse_fail_run != 0;
    }
    // Stored after the joins, because the next request assigns to both thread objects, and
    // assigning to one that is still joinable terminates the process.
    s_state.store(k_idle);
    // Done for failed runs as well as good ones.
    overlay_loader_rescan();
    s_rescans++;
    if (failed) {
        autocompile_note_failure();
    } else {
        // Clears the backoff and the streak; a degraded reason already recorded stays.
        s_consecutive_fails = 0;
        s_retry_not_before_ms = 0;
    }
}

// ---- the status ------------------------------------------------------------------------------------
void json_escape_into(char* out, size_t size, const char* in, size_t n)
{
    size_t o = 0;
    // The longest escape takes six characters, so the margin of eight leaves room for a whole one
    // and the terminator. Text that does not fit is cut between escapes, never inside one.
    for (size_t k = 0; k < n && o + 8 < size; k++) {
        const unsigned char c = (unsigned char)in[k];
        if (c == '\t') {
            out[o++] = '\\';
            out[o++] = 't';
        } else if (c == '\n') {
            out[o++] = '\\';
            out[o++] = 'n';
        } else if (c == '\r') {
        } else if (c == '"' || c == '\\') {
            out[o++] = '\\';
            out[o++] = (char)c;
        } else if (c < 0x20 || c >= 0x80) {
            o += (size_t)std::snprintf(out + o, size - o, "\\u%04x", c);
        } else {
            out[o++] = (char)c;
        }
    }
    if (size > 0)
        out[o < size ? o : size - 1] = '\0';
}

const CodeProvider s_gcc = {"gcc", autocompile_configured, autocompile_request, autocompile_busy,
                            autocompile_poll_main};

}  // namespace

extern "C" {

uint32_t code_provider_init(const char* backend_name, int gcc_available)
{
    return overlay_backend_resolve(backend_name, gcc_available);
}

const CodeProvider* code_provider_active(void) { return &s_gcc; }

// Takes effect at the next run, when the child's environment is built. An empty or null path
// leaves its variable out of the additions made there.
void autocompile_set_cache_paths(const char* cache_dir, const char* captures_path)
{
    copy_text(s_cache_dir, sizeof s_cache_dir, cache_dir);
    copy_text(s_captures, sizeof s_captures, captures_path);
}

void autocompile_configure(const char* command, const char* working_dir)
{
    const size_t n = command ? std::strlen(command) : 0;
    copy_text(s_cwd, sizeof s_cwd, working_dir);
    // A command over the limit is refused whole, because a shortened shell line could run
    // something other than what was configured.
    if (n >= AUTOCOMPILE_CMD_MAX) {
        std::fprintf(stderr,
                     "kestravin: overlay autocompile command is %zu chars, over the %zu-char limit; autocompile "
                     "DISABLED. Shorten the command (an @file for long --force-interior lists) instead of relying "
                     "on truncation.\n",
                     n, (size_t)AUTOCOMPILE_CMD_MAX - 1);
        s_cmd[0] = '\0';
        return;
    }
    copy_text(s_cmd, sizeof s_cmd, command);
    // Set for an empty command too: such a session can be polled and shut down, while
    // autocompile_configured still answers 0.
    s_out_lock_init = true;
    if (s_cmd[0])
        preflight();
}

int autocompile_configured(void) { return s_out_lock_init && s_cmd[0] != '\0'; }

int autocompile_busy(void)
{
    // Swapping idle for idle changes nothing and serves as an atomic test. The strong form
    // matters, as the weak one may fail without cause and report an idle state as busy.
    int32_t idle = k_idle;
    return s_state.compare_exchange_strong(idle, k_idle) ? 0 : 1;
}

int autocompile_toolchain_available(void)
{
    if (s_toolchain_available >= 0)
        return s_toolchain_available;
    // Stored before the search, so a failed search is remembered as well and PATH is not walked
    // again.
    s_toolchain_available = 0;
    for (const std::string& dir : path_dirs()) {
        if (dir.empty() || dir.size() > 479)
            continue;
        for (const char* cc : {"gcc", "cc", "clang"}) {
            // Being able to open the file for reading is the test; no compiler is started.
            if (std::FILE* f = std::fopen((dir + "/" + cc).c_str(), "rb")) {
                std::fclose(f);
                s_toolchain_available = 1;
                return 1;
            }
        }
    }
    return 0;
}

// Starts a run and returns 1 once the child and both threads exist. It returns 0 when nothing is
// configured, a run is not yet reaped, the backoff has not passed, or something could not be
// started.
int autocompile_request(void)
{
    if (!autocompile_configured() || autocompile_busy())
        return 0;
    if (s_retry_not_before_ms != 0 && now_ms() < s_retry_not_before_ms)
        return 0;
    if (!publish_discard_all())
        return 0;
    {
        // The reset comes before the child and the threads exist, so nothing of the new run can be
        // wiped. It also clears the stop that a shutdown or a failed start left set.
        const std::lock_guard<std::mutex> lock(s_out_lock);
        s_publish_drops_run = s_publish_parse_fail_run = s_publish_load_fail_run = 0;
        s_publish_prepare_count = s_publish_prepare_fail = s_publish_prepare_retry = 0;
        s_publish_prepare_giveup = s_publish_ready_highwater = 0;
        s_publish_prepare_total_us = s_publish_prepare_max_us = s_publish_prepare_last_us = 0;
        s_publish_commit_active = 0;
        s_publish_input_done = s_publish_stop = false;
        s_child_line_len = 0;
        s_child_line_overflow = false;
        s_out_len = 0;
        s_shard_ok = s_shard_fail = s_shard_skipped = 0;
        s_shard_result_seen = 0;
        s_exit_code = -1;
    }

    std::vector<std::pair<std::string, std::string>> env;
    if (s_cache_dir[0])
        env.emplace_back("PSX_OVERLAY_CACHE_DIR", s_cache_dir);
    if (s_captures[0])
        env.emplace_back("PSX_OVERLAY_CAPTURES", s_captures);
    env.emplace_back("PSX_OVERLAY_LIVE_AUTOCOMPILE", "1");
    env.emplace_back("PSX_OVERLAY_FLAVOR", "2");
    env.emplace_back("PSX_OVERLAY_ARCH_ABI", "linux-x64");
    KestravinV4::HostChildSpec spec;
    spec.argv = {"/bin/sh", "-c", s_cmd};
    spec.env = KestravinV4::host_env_block(env);
    spec.dir = s_cwd;
    spec.below_normal = true;
    const int started = KestravinV4::host_child_start(spec, &s_proc);
    // A negative result leaves the failure count and the backoff alone, so the next request may
    // try again at once; 0 counts as a failed run and delays the next.
    if (started < 0)
        return 0;
    if (started == 0) {
        autocompile_note_failure();
        return 0;
    }

    // Must come before the prepare thread starts: that thread turns running into done, and if it
    // found idle its exchange would fail and the run would never be reaped.
    s_state.store(k_running);
    s_runs++;
    try {
        s_prepare_thread = std::thread(publish_prepare_thread_main);
    } catch (...) {
        // Thread creation can throw. The child already runs at this point, so it is ended before
        // the state returns to idle.
        end_child();
        s_state.store(k_idle);
        autocompile_note_failure();
        return 0;
    }
    try {
        s_watch_thread = std::thread(watch_thread);
    } catch (...) {
        end_child();
        {
            const std::lock_guard<std::mutex> lock(s_out_lock);
            // With no watcher nobody will announce the end of input, so the prepare thread would
            // wait forever and the join below would hang without this stop.
            s_publish_stop = true;
            s_publish_cv.notify_all();
        }
        s_prepare_thread.join();
        s_state.store(k_idle);
        autocompile_note_failure();
        return 0;
    }
    return 1;
}

// Called on the emulation thread; commits at most one library per call and reaps the run when all
// is done. Runs depend on these calls: without them the prepare thread stops after one library and
// the state never returns to idle.
void autocompile_poll_main(void)
{
    if (!s_out_lock_init)
        return;
    PublishNode* node = nullptr;
    {
        const std::lock_guard<std::mutex> lock(s_out_lock);
        if (s_publish_ready_head) {
            node = s_publish_ready_head;
            s_publish_ready_head = node->next;
            if (!s_publish_ready_head)
                s_publish_ready_tail = nullptr;
            s_publish_ready_count--;
            // Raised in the same locked step that empties the ready list; otherwise the prepare
            // thread could see room and open the next library before this one is committed.
            s_publish_commit_active++;
        }
    }
    if (node) {
        // Called without the lock, so the watcher can go on reading. The prepared library passes
        // to the loader here; whatever the result, nothing in this function discards it
        // afterwards.
        const int got = overlay_loader_commit_published(node->prepared);
        delete node;
        const std::lock_guard<std::mutex> lock(s_out_lock);
        if (got <= 0)
            s_publish_load_fail_run++;
        if (s_publish_commit_active > 0)
            s_publish_commit_active--;
        // Wakes the prepare thread, which holds back the next raw node until this commit is over.
        s_publish_cv.notify_all();
        s_rescans++;
    }
    if (s_state.load() != k_done)
        return;
    {
        const std::lock_guard<std::mutex> lock(s_out_lock);
        // The state may be done while the last library still waits to be committed; the run then
        // stays unreaped until a later call.
        if (s_publish_raw_head || s_publish_ready_head || s_publish_preparing || s_publish_commit_active)
            return;
    }
    reap_run();
}

// Stops a run at any stage. The stop wakes the prepare thread, and killing the group ends the
// output that the watcher may be blocked reading; both must come before the joins, which could
// otherwise wait for the child's natural end.
void autocompile_shutdown(void)
{
    if (!s_out_lock_init)
        return;
    {
        const std::lock_guard<std::mutex> lock(s_out_lock);
        s_publish_stop = true;
        s_publish_cv.notify_all();
        // The child is not reaped before end_child, so its group is its own.
        KestravinV4::host_child_kill_group(&s_proc);
    }
    if (s_prepare_thread.joinable())
        s_prepare_thread.join();
    if (s_watch_thread.joinable())
        s_watch_thread.join();
    // The watcher reads and waits through s_proc, so the child is released only after that thread
    // has ended.
    end_child();
    // With the prepare thread joined, no preparation is open, and what still lies in the lists can
    // be freed.
    publish_discard_all();
    s_state.store(k_idle);
}

int autocompile_status_json(char* buf, size_t size)
{
    // Sized for the usual text, not the worst case: 900 bytes that all need six-character escapes
    // would not fit, and json_escape_into then cuts the end.
    char tail_json[2048], reason_json[720];
    unsigned runs = 0, fails = 0, rescans = 0, consecutive = 0, ok = 0, fail = 0, skipped = 0, fail_total = 0;
    unsigned ready = 0, highwater = 0, preparing = 0, count = 0, pfail = 0, retry = 0, giveup = 0;
    uint64_t total_us = 0, max_us = 0, last_us = 0, retry_ms = 0;
    int last_exit = 0, seen = 0, configured = 0;
    int32_t state = k_idle;
    std::string tail, reason;
    // Before configuration the zeros above are reported, last_exit included, where a configured
    // process that has not run yet shows -1.
    if (s_out_lock_init) {
        const std::lock_guard<std::mutex> lock(s_out_lock);
        runs = s_runs;
        fails = s_fails;
        rescans = s_rescans;
        last_exit = s_exit_code;
        consecutive = s_consecutive_fails;
        const uint64_t now = now_ms();
        // Compared before subtracting, because the unsigned difference would wrap once the time
        // has passed.
        retry_ms = s_retry_not_before_ms > now ? s_retry_not_before_ms - now : 0;
        ok = s_shard_ok;
        fail = s_shard_fail;
        skipped = s_shard_skipped;
        fail_total = s_shard_fail_total;
        seen = s_shard_result_seen;
        ready = (unsigned)s_publish_ready_count;
        highwater = s_publish_ready_highwater;
        preparing = (unsigned)s_publish_preparing;
        count = s_publish_prepare_count;
        pfail = s_publish_prepare_fail;
        retry = s_publish_prepare_retry;
        giveup = s_publish_prepare_giveup;
        total_us = s_publish_prepare_total_us;
        max_us = s_publish_prepare_max_us;
        last_us = s_publish_prepare_last_us;
        // The newest 900 bytes, copied by length so that the escaping can be done after the lock
        // is released.
        const int n = s_out_len < 900 ? s_out_len : 900;
        tail.assign(s_out + s_out_len - n, (size_t)n);
        configured = s_cmd[0] != '\0';
        state = s_state.load();
    }
    reason = s_degraded;
    json_escape_into(tail_json, sizeof tail_json, tail.data(), tail.size());
    json_escape_into(reason_json, sizeof reason_json, reason.data(), reason.size());
    static const char* const k_states[] = {"idle", "running", "done"};
    // Returns what snprintf returns: the full length without the terminator, so a value of size or
    // more means that the text was cut.
    return std::snprintf(
        buf, size,
        "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%u,\"fails\":%u,"
        "\"rescans\":%u,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":%u,\"shard_fail\":%u,"
        "\"shard_skipped\":%u,\"shard_fail_total\":%u,\"shard_result_seen\":%d,\"publish_ready\":%u,"
        "\"publish_ready_highwater\":%u,\"publish_preparing\":%u,\"publish_prepare_count\":%u,"
        "\"publish_prepare_fail\":%u,\"publish_prepare_retry\":%u,\"publish_prepare_giveup\":%u,"
        "\"publish_prepare_total_us\":%llu,\"publish_prepare_max_us\":%llu,\"publish_prepare_last_us\":%llu,"
        "\"output_tail\":\"%s\"}",
        reason.empty() ? 0 : 1, reason_json, configured, k_states[state >= 0 && state <= 2 ? state : 0], runs, fails,
        rescans, last_exit, consecutive, (unsigned long long)retry_ms, ok, fail, skipped, fail_total, seen, ready,
        highwater, preparing, count, pfail, retry, giveup, (unsigned long long)total_us, (unsigned long long)max_us,
        (unsigned long long)last_us, tail_json);
}

// Null when no reason has been recorded; otherwise a pointer to the static buffer, which the
// caller must not free.
const char* autocompile_degraded_reason(void) { return s_degraded[0] ? s_degraded : nullptr; }

}  // extern "C"
