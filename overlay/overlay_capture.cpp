// The overlay capture store: the table of CD DMA loads, snapshots of RAM
// and the interpreter's evidence, the capture file with its history and
// addendum, and the preserve writer that keeps outgoing code before a
// transfer overwrites it. Auto-capture is in overlay_capture_auto.cpp.
//
// Every file is written under a temporary name, flushed to the disk and
// moved into place, so that the toolchain and later runs only ever read
// whole files.
#include "overlay/overlay_capture.h"

#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "overlay/overlay_cache.h"
#include "overlay/overlay_capture_internal.h"
#include "platform/raw_file.h"
#include "platform/thread_priority.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_memory.h"

namespace kv_overlay {
namespace {

constexpr int k_table_cap = 4096;
// Starting value of capture_signature, which hashes whole capture files. The result names the
// history files and tells history_note whether a capture has changed, so another value here would
// give the same content a new name.
constexpr uint64_t k_fnv_basis = 0x14650FB0739D0383ull;  // this store's own, not the usual one
constexpr uint64_t k_fnv_prime = 0x100000001B3ull;
constexpr uint32_t k_page = 4096;
constexpr uint32_t k_low_pages = 16;  // the first 64 KiB is a window of its own
constexpr size_t k_dir_max = 511;
constexpr char k_addendum_name[] = "overlay_captures.addendum.jsonl";

// One remembered load: its start address and a private copy of the bytes last loaded there.
// overlay_capture_on_dma keeps at most one entry per start address.
struct Entry {
    uint32_t addr = 0;
    std::vector<uint8_t> bytes;
};

std::vector<Entry> s_entries;
char s_capture_path[OVERLAY_CAPTURE_PATH_MAX];
std::mutex s_commit_mutex;  // the capture file, its history and the addendum
// s_enabled is the caller's switch. s_active is a latch that overlay_capture_on_dma sets at the
// first load it sees after the game has started, and it stays set until capture_store_reset.
int s_enabled = 0;
uint8_t s_active = 0;
// Sequence number of the capture now in place at s_capture_path, guarded by s_commit_mutex. A
// capture with a lower number must not replace that file.
uint64_t s_latest_commit_seq = 0;
// Numbers captures in the order their memory was taken, not the order they reach the disk. The
// first one gets 1, so any capture outranks the initial s_latest_commit_seq of 0.
std::atomic<uint64_t> s_snapshot_seq{0};

int s_history_enabled = 0;
std::string s_history_persist_dir;
std::string s_history_game_id = "UNKNOWN";
std::string s_history_session;
std::string s_history_addendum;
uint32_t s_history_sequence = 0;
// Signature of the last capture that history_note recorded in full, 0 when there is none. It is
// left alone after a failure, so that the same content is tried again.
uint64_t s_history_last_sig = 0;
uint8_t s_history_written = 0;

// The preserve writer. Its lock, condition and thread are never destroyed:
// an exit that skips the shutdown steps must neither end in std::terminate
// for a running thread nor wait on a condition its thread still waits on.
std::mutex& s_preserve_mutex = *new std::mutex;
std::condition_variable& s_preserve_cond = *new std::condition_variable;
bool s_preserve_stop = false;
// A singly linked queue through CaptureSnapshot::next, guarded by s_preserve_mutex. Head and tail
// are null together, and the queue owns the snapshots on it.
CaptureSnapshot* s_preserve_head = nullptr;
CaptureSnapshot* s_preserve_tail = nullptr;
std::thread* s_preserve_thread = nullptr;

// The bitmaps hold one bit per 32-bit RAM word, lowest bit first: word 10 is bit 2 of byte 1.
bool bit(const uint8_t* bits, uint32_t word) { return (bits[word >> 3] >> (word & 7u)) & 1u; }

// The RAM size capped at the buffer's size, so that copies and page scans stay inside g_psx_ram
// even if the configured size is larger.
uint32_t ram_size() { return g_psx_ram_size <= PSX_RAM_BUFFER_SIZE ? g_psx_ram_size : PSX_RAM_BUFFER_SIZE; }

// What one capture is made from: a snapshot's copies, or the live memory.
struct Source {
    const uint8_t* ram;
    const uint8_t* dispatch;
    const uint8_t* seg;
    const uint8_t* exec;
    const uint32_t* pages;
    uint32_t word_count;
};

Source source_of(const CaptureSnapshot& s)
{
    // Only pointers are taken, so the snapshot must outlive the Source made from it.
    return {s.ram.data(), s.dispatch.data(), s.seg.data(), s.exec.data(), s.pages, s.word_count};
}

// Selects each page of [start, end) (widened by one page each side) that
// holds an executed word.
void capture_executed_pages(uint32_t* page_bits, uint32_t word_count, const uint8_t* exec_bits, uint32_t start,
                            uint32_t end, bool widen)
{
    // The whole map is cleared before the early return below, so an empty or out-of-range request
    // leaves a valid map with no page selected.
    std::memset(page_bits, 0, word_count * sizeof(uint32_t));
    const uint32_t size = ram_size();
    if (end > size)
        end = size;
    // Besides the empty range this catches a start beyond RAM, whose end was just clipped to the
    // RAM size. It also keeps end - 1 below from wrapping when end is 0.
    if (start >= end)
        return;
    uint32_t first = start / k_page, last = (end - 1) / k_page;
    // Widening lets code that runs across the edge of the range be captured with it. A range of
    // 0x10000 to 0x12000 covers pages 16 and 17 and is searched as 15 to 18; the added pages still
    // need an executed word of their own. The two tests stop it at the first and last page of RAM.
    if (widen) {
        if (start >= k_page)
            first--;
        if ((last + 1) * k_page < size)
            last++;
    }
    // The second condition keeps writes inside page_bits, which has word_count words of 32 pages
    // each.
    for (uint32_t p = first; p <= last && p / 32 < word_count; p++) {
        const uint8_t* b = exec_bits + p * PSX_DIRTY_PAGE_WORD_BYTES;
        for (uint32_t i = 0; i < PSX_DIRTY_PAGE_WORD_BYTES; i++) {
            if (b[i]) {
                page_bits[p >> 5] |= 1u << (p & 31u);
                break;
            }
        }
    }
}

void base64_append(std::string& out, const uint8_t* p, size_t n)
{
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.reserve(out.size() + (n + 2) / 3 * 4);
    for (size_t i = 0; i < n; i += 3) {
        // Three bytes make a 24-bit group that is cut into four 6-bit digits, with missing bytes
        // read as zero and their digits replaced by '='. The single byte 0x4D gives v = 0x4D0000,
        // digits 19 and 16, and so "TQ==".
        const uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0u) |
                           (i + 2 < n ? uint32_t(p[i + 2]) : 0u);
        out += k[v >> 18 & 63];
        out += k[v >> 12 & 63];
        out += i + 1 < n ? k[v >> 6 & 63] : '=';
        out += i + 2 < n ? k[v & 63] : '=';
    }
}

// The words of [start, start + size) whose bit is set, as "0x%08X" of
// their address OR base, separated by ", ".
void pc_list_append(std::string& out, const uint8_t* bits, uint32_t start, uint32_t size, uint32_t base)
{
    out += '[';
    bool first = true;
    char text[16];
    for (uint32_t w = start / 4; w < (start + size) / 4; w++) {
        if (!bit(bits, w))
            continue;
        std::snprintf(text, sizeof text, "\"0x%08X\"", (w * 4u) | base);
        if (!first)
            out += ", ";
        out += text;
        first = false;
    }
    out += ']';
}

bool run_has_evidence(const Source& src, uint32_t start, uint32_t size)
{
    // Takes the same byte range as the record, guard word included, so a record that passes has at
    // least one address in its executed or dispatch list.
    for (uint32_t w = start / 4; w < (start + size) / 4; w++)
        if (bit(src.exec, w) || bit(src.dispatch, w))
            return true;
    return false;
}

// Appends one JSON record for [start, start + size). size already includes the guard bytes: a run
// of one page with its guard word has size 4100 and guard_bytes 4, so a reader subtracts one from
// the other to get the run itself.
void record_append(std::string& out, const Source& src, uint32_t start, uint32_t size, uint32_t guard)
{
    char line[64];
    out += "  {\n    \"schema\": \"kestravin overlay capture v3\",\n";
    // Runs start on a page boundary, so the mask loses nothing of the offset within RAM; the
    // address is then given in KSEG0. Offset 0x10000 becomes 0x80010000.
    std::snprintf(line, sizeof line, "    \"load_addr\": \"0x%08X\",\n",
                  (start & g_psx_ram_mask & 0x7FF000u) | 0x80000000u);
    out += line;
    std::snprintf(line, sizeof line, "    \"size\": %u,\n    \"guard_bytes\": %u,\n", size, guard);
    out += line;
    out += "    \"bytes_b64\": \"";
    base64_append(out, src.ram + start, size);
    out += "\",\n    \"executed_pcs\": ";
    pc_list_append(out, src.exec, start, size, 0x80000000u);
    out += ",\n    \"dispatch_entry_pcs\": ";
    pc_list_append(out, src.dispatch, start, size, 0x80000000u);
    // The segment evidence is three word bitmaps laid end to end, for KUSEG, KSEG0 and KSEG1. Each
    // list puts its own segment's base on the address, so one word can appear as 0x00010000,
    // 0x80010000 and 0xA0010000.
    out += ",\n    \"dispatch_entry_segments\": {\"kuseg\": ";
    pc_list_append(out, src.seg, start, size, 0);
    out += ", \"kseg0\": ";
    pc_list_append(out, src.seg + PSX_DIRTY_WORD_BITMAP_BYTES, start, size, 0x80000000u);
    out += ", \"kseg1\": ";
    pc_list_append(out, src.seg + 2 * PSX_DIRTY_WORD_BITMAP_BYTES, start, size, 0xA0000000u);
    out += "},\n    \"function_entry_pcs\": [],\n    \"seeds\": ";
    pc_list_append(out, src.dispatch, start, size, 0x80000000u);
    out += "\n  }";
}

// The capture file: one record per run of selected pages, runs searched in
// the windows below 64 KiB, up to the overlay region floor and above it.
std::string capture_json(const Source& src)
{
    const uint32_t size = ram_size();
    const uint32_t pages = src.word_count * 32;
    // The floor is held between page 16 and the end of the map, which keeps the three windows in
    // order and free of overlap. A floor at or below 64 KiB leaves the middle window empty.
    uint32_t floor_page = g_overlay_region_floor / k_page;
    if (floor_page < k_low_pages)
        floor_page = k_low_pages;
    if (floor_page > pages)
        floor_page = pages;
    const uint32_t windows[3][2] = {{0, k_low_pages < pages ? k_low_pages : pages}, {k_low_pages, floor_page},
                                    {floor_page, pages}};
    std::string out = "[\n";
    bool any = false;
    for (const auto& win : windows) {
        uint32_t p = win[0];
        while (p < win[1]) {
            if (!((src.pages[p >> 5] >> (p & 31u)) & 1u)) {
                p++;
                continue;
            }
            uint32_t q = p;
            // The run ends at the window's edge even when the next page is selected too, so code
            // on both sides of 64 KiB or of the region floor lands in separate records.
            while (q < win[1] && ((src.pages[q >> 5] >> (q & 31u)) & 1u))
                q++;
            const uint32_t start = p * k_page;
            uint32_t len = (q - p) * k_page;
            if (start + len > size)
                len = start < size ? size - start : 0;
            // The word after the run goes into the record when RAM has one. A branch in the run's
            // last word thus comes with its delay slot.
            const uint32_t guard = start + len + 4 <= size ? 4u : 0u;
            if (len && run_has_evidence(src, start, len + guard)) {
                if (any)
                    out += ",\n";
                record_append(out, src, start, len + guard, guard);
                any = true;
            }
            p = q;
        }
    }
    out += "\n]\n";
    return out;
}

bool read_file(const std::string& path, std::string& out)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out.clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// bytes into path, flushed to the disk; a failed write leaves no file.
bool write_synced(const std::string& path, const std::string& bytes)
{
    const int fd = KestravinV4::host_raw_create(path.c_str());
    if (fd < 0)
        return false;
    bool ok = KestravinV4::host_raw_write(fd, bytes.data(), bytes.size());
    // The call stands before "&& ok" here and in the next line so that it runs even after a
    // failure; the other way round a failed write would leave the descriptor open.
    ok = KestravinV4::host_raw_sync(fd) && ok;
    ok = KestravinV4::host_raw_close(fd) && ok;
    if (!ok)
        KestravinV4::host_raw_remove(path.c_str());
    return ok;
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The attribute makes the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC rejects it in this place on a definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // Results are cut at 2047 bytes. Text of open length, such as a whole capture, must therefore
    // be joined on outside this function, as history_note does.
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string temp_name(const std::string& base, uint64_t seq)
{
    // The process id and the capture's number keep two runs, or two captures of one run, from
    // writing the same temporary file. The name only extends the target's, so both lie in one
    // directory and the rename needs no copy.
    return format("%s.%lu.%llu.tmp", base.c_str(), (unsigned long)::getpid(), (unsigned long long)seq);
}

// The directory part of path (before the last slash or backslash, at most
// 511 characters), "." when there is none.
std::string directory_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* back = std::strrchr(path, '\\');
    // The later of the two separators wins. A file directly under the root, such as "/x.json",
    // gives an empty string, which still works because the caller adds "/" and a name.
    if (!slash || (back && back > slash))
        slash = back;
    if (!slash)
        return ".";
    size_t n = size_t(slash - path);
    if (n > k_dir_max)
        n = k_dir_max;
    return std::string(path, n);
}

std::string json_string(const std::string& s)
{
    std::string out = "\"";
    // Read as unsigned so that bytes from 0x80 up are not taken for control characters; they pass
    // through unchanged and UTF-8 paths stay intact.
    for (unsigned char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            out += format("\\u%04X", c);
        } else {
            out += char(c);
        }
    }
    return out + '"';
}

// The JSON text with every white-space character outside strings removed.
std::string json_compact(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    bool in_string = false, escaped = false;
    for (char c : s) {
        if (in_string) {
            out += c;
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            out += c;
        }
    }
    return out;
}

bool addendum_append(const std::string& line)
{
    std::FILE* f = std::fopen(s_history_addendum.c_str(), "ab+");
    if (!f)
        return false;
    bool ok = true;
    // If the file does not end in a line break, say after a write that was cut short, one is added
    // first, so the new record starts on its own line and at most the broken one is lost.
    if (std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) > 0 && std::fseek(f, -1, SEEK_END) == 0) {
        const int last = std::fgetc(f);
        // C requires a repositioning between reading and writing on an update stream, so this seek
        // is needed although the file is open for appending.
        std::fseek(f, 0, SEEK_END);
        if (last != '\n')
            ok = std::fputc('\n', f) != EOF;
    }
    ok = std::fwrite(line.data(), 1, line.size(), f) == line.size() && ok;
    // The flush hands the buffered bytes to the system and fsync then puts them on the disk, so
    // the order matters. Each step runs even after a failure, and the file is closed in every
    // case.
    ok = std::fflush(f) == 0 && ok;
    ok = ::fsync(::fileno(f)) == 0 && ok;
    return std::fclose(f) == 0 && ok;
}

std::string addendum_opening(const char* version, const char* reason, uint64_t sig, const char* field)
{
    // Leaves the object open after the last field's colon: the caller appends the value and "}\n".
    // The game id goes in unescaped, which holds because capture_history_game_id leaves only
    // letters, digits, '-' and '_'.
    return format("{\"schema\":\"kestravin overlay capture addendum %s\",\"game\":\"%s\",\"session\":\"%s\","
                  "\"sequence\":%u,\"reason\":\"%s\",\"fnv64\":\"%016llX\",\"%s\":",
                  version, s_history_game_id.c_str(), s_history_session.c_str(), s_history_sequence, reason,
                  (unsigned long long)sig, field);
}

// The history entry of a new capture: a persisted copy with a v2 line, or a
// v1 line carrying the capture itself.
void history_note(const std::string& bytes, uint64_t sig, const char* reason)
{
    // The caller holds s_commit_mutex, which guards the sequence and the last signature. Only a
    // repeat of the latest capture is skipped: contents A, B, A give three entries.
    if (!s_history_enabled || sig == s_history_last_sig)
        return;
    // Counted before anything is written, so a failed attempt leaves a gap in the numbers and no
    // number is used twice within a session.
    s_history_sequence++;
    if (!s_history_persist_dir.empty()) {
        const std::string persisted =
            format("%s/%s_%s_%04u_%016llX.json", s_history_persist_dir.c_str(), s_history_game_id.c_str(),
                   s_history_session.c_str(), s_history_sequence, (unsigned long long)sig);
        const std::string tmp = format("%s.tmp-p%d", persisted.c_str(), (int)::getpid());
        // The copy is in place before the line that names it is appended, so a line in the
        // addendum does not point to a file still being written. If the append fails the copy
        // stays, and the signature is not noted.
        if (write_synced(tmp, bytes) && KestravinV4::host_raw_rename(tmp.c_str(), persisted.c_str())) {
            if (addendum_append(addendum_opening("v2", reason, sig, "snapshot") + json_string(persisted) + "}\n")) {
                s_history_last_sig = sig;
                s_history_written = 1;
            } else {
                std::printf("kestravin: failed to append overlay capture history %s\n", s_history_addendum.c_str());
            }
            return;
        }
        KestravinV4::host_raw_remove(tmp.c_str());
        std::printf("kestravin: failed to persist overlay capture snapshot %s\n", persisted.c_str());
        // The v1 line carries the capture; the next one tries persisting again.
        if (!addendum_append(addendum_opening("v1", reason, sig, "captures") + json_compact(bytes) + "}\n"))
            std::printf("kestravin: failed to append overlay capture history %s\n", s_history_addendum.c_str());
        return;
    }
    if (addendum_append(addendum_opening("v1", reason, sig, "captures") + json_compact(bytes) + "}\n")) {
        s_history_last_sig = sig;
        s_history_written = 1;
    } else {
        std::printf("kestravin: failed to append overlay capture history %s\n", s_history_addendum.c_str());
    }
}

// Writes the capture of src and commits it; the signature or 0.
uint64_t write_and_commit(const Source& src, uint64_t seq, const char* reason)
{
    if (!s_capture_path[0])
        return 0;
    const std::string path = s_capture_path;
    // The JSON is built and written before the lock is taken, so a slow write by one thread does
    // not hold up the other; only the commit below is serialized.
    const std::string tmp = temp_name(path, seq);
    if (!write_synced(tmp, capture_json(src)))
        return 0;
    std::string bytes;
    // The signature comes from the bytes read back from the temporary file, and the same bytes go
    // to the history. Zero stands for failure throughout, so it cannot serve as a signature.
    const uint64_t sig = read_file(tmp, bytes) ? capture_signature(bytes.data(), bytes.size()) : 0;
    if (sig == 0) {
        KestravinV4::host_raw_remove(tmp.c_str());
        return 0;
    }

    const std::lock_guard<std::mutex> lock(s_commit_mutex);
    bool history_ok = false;
    std::string history_file;
    const std::string dir = path + ".d";
    ::mkdir(dir.c_str(), 0755);
    // The history is named by content. An existing file with equal bytes is reused, while one with
    // the same signature but other bytes moves the search on to "-1", "-2" and so forth, so that
    // neither is overwritten.
    for (unsigned n = 0; n < 100000; n++) {
        history_file = n == 0 ? format("%s/%016llX.json", dir.c_str(), (unsigned long long)sig)
                              : format("%s/%016llX-%u.json", dir.c_str(), (unsigned long long)sig, n);
        if (!file_exists(history_file))
            break;
        std::string old;
        if (read_file(history_file, old) && old == bytes) {
            history_ok = true;  // reused as it is
            break;
        }
    }
    if (!history_ok) {
        const std::string copy = temp_name(history_file, seq);
        history_ok = write_synced(copy, bytes) && KestravinV4::host_raw_rename(copy.c_str(), history_file.c_str());
        if (!history_ok) {
            KestravinV4::host_raw_remove(copy.c_str());
            std::printf("kestravin: ERROR: additive capture history write failed: %s\n", history_file.c_str());
        }
    }
    // Captures can finish out of order. If snapshot 5 waits in the queue while a manual capture 6
    // commits, 5 later finds 6 in place and goes to the history alone. The test is strict, so a
    // retry of the same capture may still take the latest place.
    if (s_latest_commit_seq > seq) {
        // A newer capture is in place already; this one stays in the history.
        KestravinV4::host_raw_remove(tmp.c_str());
    } else if (KestravinV4::host_raw_rename(tmp.c_str(), path.c_str())) {
        s_latest_commit_seq = seq;
    } else {
        KestravinV4::host_raw_remove(tmp.c_str());
        std::printf("kestravin: ERROR: latest capture write failed: %s\n", path.c_str());
    }
    // Success means that the history copy exists, whatever became of the latest file. Returning 0
    // here makes the preserve writer keep its snapshot and try again.
    if (!history_ok)
        return 0;
    // Still under the lock: both writers count the same history sequence.
    history_note(bytes, sig, reason ? reason : "snapshot");
    return sig;
}

void preserve_main()
{
    KestravinV4::host_thread_set_below_normal();
    std::unique_lock<std::mutex> lock(s_preserve_mutex);
    for (;;) {
        // The predicate is checked before sleeping as well, so a snapshot queued or a stop
        // requested before this point is not missed.
        s_preserve_cond.wait(lock, [] { return s_preserve_head || s_preserve_stop; });
        // A stop ends the thread only once the queue is empty, so snapshots still waiting at
        // shutdown are written first.
        if (!s_preserve_head) {
            if (s_preserve_stop)
                return;
            continue;
        }
        CaptureSnapshot* s = s_preserve_head;
        s_preserve_head = s->next;
        if (!s_preserve_head)
            s_preserve_tail = nullptr;
        s->next = nullptr;
        // The snapshot is off the queue and belongs to this thread alone. Writing without the lock
        // lets preserve_enqueue add others without waiting for the disk.
        lock.unlock();
        const uint64_t sig = write_and_commit_snapshot(*s, "preserve-outgoing");
        lock.lock();
        if (sig != 0) {
            delete s;
            continue;
        }
        s->retries++;
        // Before a stop a failing snapshot is retried without limit. After one it is given up at
        // its fifth failure, earlier failures included, so that the join in preserve_writer_stop
        // can end on a disk that keeps refusing.
        if (s_preserve_stop && s->retries > 4) {
            std::fprintf(stderr,
                         "kestravin: ERROR: outgoing overlay snapshot could not be retained after shutdown retries\n");
            delete s;
            continue;
        }
        // A failed snapshot goes to the back, so one that cannot be written does not block those
        // behind it. The sequence check in write_and_commit makes the changed order harmless to
        // the latest file.
        if (s_preserve_tail)
            s_preserve_tail->next = s;
        else
            s_preserve_head = s;
        s_preserve_tail = s;
        // The pause grows with the failures: 100, 200 and 300 ms, then 1000 ms from the fourth on.
        // It is slept without the lock, so enqueueing goes on meanwhile.
        const uint32_t wait_ms = s->retries >= 4 ? 1000u : 100u * s->retries;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        lock.lock();
    }
}

std::string utc_stamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    // The process id tells apart two runs that start within the same second.
    return format("%s-p%d", buf, (int)::getpid());
}

}  // namespace

uint64_t capture_signature(const void* bytes, size_t n)
{
    // FNV-1a order, XOR before multiply, over 64 bits with wrapping arithmetic. Empty input
    // returns the basis itself.
    uint64_t h = k_fnv_basis;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= k_fnv_prime;
    }
    return h;
}

std::string capture_history_game_id(const char* id)
{
    std::string out;
    // The result becomes part of file names and of JSON text, so anything but ASCII letters,
    // digits and '-' turns into '_', and 63 characters are the limit: "AB 1.2" becomes "AB_1_2". A
    // null or empty id gives "UNKNOWN".
    for (const char* c = id ? id : ""; *c && out.size() < 63; c++) {
        const unsigned char u = static_cast<unsigned char>(*c);
        out += ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-') ? char(u)
                                                                                                       : '_';
    }
    return out.empty() ? "UNKNOWN" : out;
}

CaptureSnapshot* capture_snapshot_create(uint32_t start, uint32_t end)
{
    // Running out of memory, here or in the copies below, returns null instead of throwing, which
    // lets overlay_capture_before_dma fall back to writing from live memory. The caller owns the
    // result.
    CaptureSnapshot* s = new (std::nothrow) CaptureSnapshot;
    if (!s)
        return nullptr;
    try {
        const uint32_t size = ram_size();
        s->ram.assign(g_psx_ram, g_psx_ram + size);
        s->dispatch.assign(g_dirty_ram_dispatch_pc_bitmap, g_dirty_ram_dispatch_pc_bitmap + PSX_DIRTY_WORD_BITMAP_BYTES);
        s->seg.assign(&g_dirty_ram_dispatch_seg_bitmap[0][0],
                      &g_dirty_ram_dispatch_seg_bitmap[0][0] + 3 * PSX_DIRTY_WORD_BITMAP_BYTES);
        s->exec.assign(g_dirty_ram_exec_pc_bitmap, g_dirty_ram_exec_pc_bitmap + PSX_DIRTY_WORD_BITMAP_BYTES);
    } catch (const std::bad_alloc&) {
        delete s;
        return nullptr;
    }
    s->word_count = dirty_ram_get_bitmap_word_count();
    // Selected from the copied bitmap, so the page map and the exec bits written later agree
    // whatever happens to the live evidence.
    capture_executed_pages(s->pages, s->word_count, s->exec.data(), start, end, true);
    s->seq = ++s_snapshot_seq;
    return s;
}

uint64_t write_and_commit_snapshot(const CaptureSnapshot& s, const char* reason)
{
    return write_and_commit(source_of(s), s.seq, reason);
}

int preserve_writer_start()
{
    // Safe to repeat: a running writer is left as it is. The new thread waits for this lock before
    // it looks at the queue, so it starts from a cleared stop flag.
    const std::lock_guard<std::mutex> lock(s_preserve_mutex);
    if (s_preserve_thread)
        return 1;
    s_preserve_stop = false;
    try {
        s_preserve_thread = new std::thread(preserve_main);
    } catch (...) {
        return 0;
    }
    return 1;
}

bool preserve_enqueue(CaptureSnapshot* s)
{
    // On false the snapshot still belongs to the caller. On true the writer owns it and may
    // already have deleted it, so it must not be touched again.
    if (!preserve_writer_start())
        return false;
    {
        const std::lock_guard<std::mutex> lock(s_preserve_mutex);
        s->next = nullptr;
        if (s_preserve_tail)
            s_preserve_tail->next = s;
        else
            s_preserve_head = s;
        s_preserve_tail = s;
    }
    s_preserve_cond.notify_one();
    return true;
}

void preserve_writer_stop()
{
    {
        const std::lock_guard<std::mutex> lock(s_preserve_mutex);
        s_preserve_stop = true;
    }
    s_preserve_cond.notify_all();
    if (s_preserve_thread) {
        // Joined with the lock released, since the writer needs it to drain the queue and to
        // leave. The call therefore lasts until the queued snapshots are written or given up.
        s_preserve_thread->join();
        delete s_preserve_thread;
        s_preserve_thread = nullptr;
    }
}

bool capture_store_active() { return s_active != 0; }
bool capture_store_enabled() { return s_enabled != 0; }

void capture_evidence_drop_all() { dirty_ram_drop_exec_evidence(0, PSX_DIRTY_PAGES - 1); }

void capture_store_reset()
{
    autocapture_reset();
    // The writer reads the path and the history settings, so it has to be gone before the fields
    // below are cleared, most of them without a lock.
    preserve_writer_stop();
    {
        const std::lock_guard<std::mutex> lock(s_preserve_mutex);
        while (s_preserve_head) {
            CaptureSnapshot* s = s_preserve_head;
            s_preserve_head = s->next;
            delete s;
        }
        s_preserve_tail = nullptr;
        s_preserve_stop = false;
    }
    s_entries.clear();
    s_capture_path[0] = '\0';
    s_enabled = 0;
    s_active = 0;
    s_latest_commit_seq = 0;
    s_snapshot_seq = 0;
    s_history_enabled = 0;
    s_history_persist_dir.clear();
    s_history_game_id = "UNKNOWN";
    s_history_session.clear();
    s_history_addendum.clear();
    s_history_sequence = 0;
    s_history_last_sig = 0;
    s_history_written = 0;
}

}  // namespace kv_overlay

using namespace kv_overlay;

extern "C" {

int overlay_capture_set_path(const char* path)
{
    if (!path || !path[0])
        path = "overlay_captures.json";
    const size_t n = std::strlen(path);
    if (n >= OVERLAY_CAPTURE_PATH_MAX) {
        std::fprintf(stderr, "kestravin: overlay capture path is too long (%zu bytes)\n", n);
        return 0;
    }
    {
        const std::lock_guard<std::mutex> lock(s_commit_mutex);
        // Taken under the commit lock because the history settings derive from this path; n + 1
        // copies the terminator. The length was checked against the buffer above, and a path that
        // is too long leaves the old one in force.
        std::memcpy(s_capture_path, path, n + 1);
    }
    return preserve_writer_start();
}

int overlay_capture_init(const char* dir)
{
    const std::string path = std::string(dir ? dir : ".") + "/overlay_captures.json";
    if (path.size() >= OVERLAY_CAPTURE_PATH_MAX)
        return 0;
    return overlay_capture_set_path(path.c_str());
}

int overlay_capture_set_out_dir(const char* dir) { return overlay_capture_init(dir); }

int overlay_capture_set_enabled(int on)
{
    s_enabled = on ? 1 : 0;
    return s_enabled;
}

void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id)
{
    const std::lock_guard<std::mutex> lock(s_commit_mutex);
    // A new configuration starts a new session: numbering begins again, and clearing the last
    // signature lets the current content be recorded once more.
    s_history_sequence = 0;
    s_history_last_sig = 0;
    s_history_written = 0;
    s_history_enabled = enabled ? 1 : 0;
    s_history_game_id = capture_history_game_id(game_id);
    s_history_persist_dir = persist_dir && persist_dir[0] ? persist_dir : "";
    // The addendum's place is fixed here from the capture path of the moment, so the path has to
    // be set first; a later overlay_capture_set_path does not move it.
    s_history_addendum =
        directory_of(s_capture_path[0] ? s_capture_path : "overlay_captures.json") + "/" + k_addendum_name;
    s_history_session = utc_stamp();
    if (enabled)
        std::printf("kestravin: durable overlay capture history enabled (%s%s%s)\n", s_history_addendum.c_str(),
                    s_history_persist_dir.empty() ? "" : "; immutable dir=", s_history_persist_dir.c_str());
}

void overlay_capture_on_dma(uint32_t addr, uint32_t len, const uint8_t* bytes)
{
    if (len == 0 || !s_enabled || !bytes)
        return;
    if (!s_active) {
        if (!fntrace_is_game_started())
            return;
        s_active = 1;
    }
    for (Entry& e : s_entries) {
        if (e.addr != addr)
            continue;
        // The same bytes at the same address change nothing, so the loader is not asked to check
        // its cache again. A different length counts as a change and replaces the entry.
        if (e.bytes.size() == len && std::memcmp(e.bytes.data(), bytes, len) == 0)
            return;
        try {
            e.bytes.assign(bytes, bytes + len);
        } catch (const std::bad_alloc&) {
            return;
        }
        overlay_loader_check_cache();
        return;
    }
    // A full table turns away new addresses, while those already in it are still updated by the
    // loop above.
    if (s_entries.size() >= size_t(k_table_cap))
        return;
    try {
        s_entries.push_back(Entry{addr, std::vector<uint8_t>(bytes, bytes + len)});
    } catch (const std::bad_alloc&) {
        return;
    }
    overlay_loader_check_cache();
}

void overlay_capture_before_dma(uint32_t addr, uint32_t len)
{
    if (!s_enabled || !s_active || len == 0)
        return;
    const uint32_t size = ram_size();
    // Folds any segment or mirror address to an offset in RAM: 0x80010000 becomes 0x10000.
    const uint32_t start = addr & g_psx_ram_mask & 0x7FFFFFu;
    if (start >= size)
        return;
    // Compared by subtraction because start + len could wrap in 32 bits. A transfer that runs past
    // the end of RAM is cut there.
    const uint32_t end = len > size - start ? size : start + len;
    const uint32_t first = start / k_page, last = (end - 1) / k_page;
    bool executed = false;
    // Most of the cost is avoided here: without an executed word in the pages to be overwritten
    // there is no code to keep, and no snapshot is made. The neighbouring pages are not asked.
    for (uint32_t p = first; p <= last && !executed; p++) {
        const uint8_t* b = g_dirty_ram_exec_pc_bitmap + p * PSX_DIRTY_PAGE_WORD_BYTES;
        for (uint32_t i = 0; i < PSX_DIRTY_PAGE_WORD_BYTES && !executed; i++)
            executed = b[i] != 0;
    }
    if (!executed)
        return;
    // Has to happen before the transfer writes and before the evidence is dropped below, since the
    // snapshot copies both RAM and bitmaps as they stand.
    CaptureSnapshot* s = capture_snapshot_create(start, end);
    if (!s || !preserve_enqueue(s)) {
        // Reached with a null pointer when the snapshot failed, or with one that the queue did not
        // accept and that is still owned here; delete handles both.
        delete s;
        // Written at once from the live memory, before the transfer lands.
        uint32_t pages[PSX_DIRTY_BITMAP_WORDS];
        const uint32_t words = dirty_ram_get_bitmap_word_count();
        capture_executed_pages(pages, words, g_dirty_ram_exec_pc_bitmap, start, end, true);
        const Source live = {g_psx_ram, g_dirty_ram_dispatch_pc_bitmap, &g_dirty_ram_dispatch_seg_bitmap[0][0],
                             g_dirty_ram_exec_pc_bitmap, pages, words};
        if (write_and_commit(live, ++s_snapshot_seq, "preserve-sync-fallback") == 0)
            std::fprintf(stderr,
                         "kestravin: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n");
    }
    // The bits describe the outgoing code and would otherwise be credited to the bytes about to
    // arrive. Whole pages are dropped, even where the transfer covers just a part, but not the
    // neighbours that the snapshot was widened to.
    dirty_ram_drop_exec_evidence(first, last);
}

uint64_t overlay_capture_write_json(void)
{
    if (!s_capture_path[0])
        return 0;
    uint32_t pages[PSX_DIRTY_BITMAP_WORDS];
    const uint32_t words = dirty_ram_get_bitmap_word_count();
    // The whole of RAM is searched, so there is nothing to widen into.
    capture_executed_pages(pages, words, g_dirty_ram_exec_pc_bitmap, 0, ram_size(), false);
    const Source live = {g_psx_ram, g_dirty_ram_dispatch_pc_bitmap, &g_dirty_ram_dispatch_seg_bitmap[0][0],
                         g_dirty_ram_exec_pc_bitmap, pages, words};
    return write_and_commit(live, ++s_snapshot_seq, "shutdown-or-manual");
}

int overlay_capture_count(void) { return int(s_entries.size()); }

uint32_t overlay_capture_get_region_crc(uint32_t addr, uint32_t size)
{
    std::vector<uint8_t> buf;
    try {
        // Bytes of the region that no load covered count as zero in the CRC.
        buf.assign(size, 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    for (const Entry& e : s_entries) {
        // Takes the loads that begin inside the region. The first test keeps the subtraction from
        // wrapping, and comparing the offset avoids computing addr + size, which could.
        if (e.addr < addr || e.addr - addr >= size)
            continue;
        const uint32_t off = e.addr - addr;
        // Cuts a load at the region's end: with a size of 0x100, a load of 0x100 bytes at offset
        // 0x80 gives 0x80 bytes. Where loads overlap, the later entry of the table overwrites the
        // earlier.
        const size_t n = e.bytes.size() < size - off ? e.bytes.size() : size - off;
        std::memcpy(buf.data() + off, e.bytes.data(), n);
    }
    return crc32_compute(buf.data(), buf.size());
}

}  // extern "C"
