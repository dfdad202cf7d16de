// The read side of the resident packs: files by index or by sector, derived
// blobs, the check of guest memory against an expected SHA-256, the ring of
// what was served, and the registry and event reports for the debug server.
// Returned pointers point into a pack's data and live as long as the pack.
#include "runtime/cdrom/resident_internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>

#include "debug/debug_hooks.h"
#include "mods/mod_runtime.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_timing.h"

namespace {

// Answers queries by following a record to its blob and the blob's offset into the pack's one data
// area, so lookups copy no file bytes. Sector lookups go through lba_index, which must be sorted
// by starting sector. Separately, psx_resident_record logs requests into a fixed ring whose next
// slot follows from g_event_total. The report functions build their JSON in a string first, then
// hand it over whole or not at all.
constexpr uint32_t k_sector = PS1::kSectorSize;
constexpr uint32_t k_hash_piece = 256;
// The operation text is copied: a caller's text need not outlive the ring.
constexpr size_t k_op_bytes = 64;

struct Event {
    uint64_t seq;
    uint64_t frame;
    uint64_t cycle;
    char op[k_op_bytes];
    int32_t file;
    uint32_t lba;
    uint32_t bytes;
    uint32_t served;
};

Event g_events[PSX_RESIDENT_EVENTS];
// The number of events ever recorded, which is also the next seq; the slot is this number modulo
// the ring's capacity. With room for 4, event 6 would replace event 2.
uint64_t g_event_total = 0;

const PSXResidentPack::FileRec* file_at(const PSXResidentPack* pack, uint32_t index)
{
    return pack && index < pack->files.size() ? &pack->files[index] : nullptr;
}

void json_string(std::string& out, const std::string& text)
{
    out.push_back('"');
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            if (c == '"' || c == '\\')
                out.push_back('\\');
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

// ,"key":value (or {"key":value for the first field of an object).
void field(std::string& out, const char* key, const std::string& text, bool first = false)
{
    out += first ? "{\"" : ",\"";
    out += key;
    out += "\":";
    json_string(out, text);
}

template <typename Int>
    requires std::is_integral_v<Int>
void field(std::string& out, const char* key, Int v, bool first = false)
{
    out += first ? "{\"" : ",\"";
    out += key;
    out += "\":";
    out += std::to_string(v);
}

// The buffer takes the text and its NUL whole, or nothing.
int copy_out(const std::string& text, char* buffer, uint32_t capacity)
{
    // The NUL needs a place too: 10 characters fit a capacity of 11, not 10.
    if (!buffer || text.size() >= capacity)
        return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

}  // namespace

extern "C" {

uint32_t psx_resident_file_count(const PSXResidentPack* pack) { return pack ? uint32_t(pack->files.size()) : 0; }

// size is the file's size on the disc and data_len the number of bytes held, which bounds reads
// through the returned pointer. A null result leaves both outputs untouched.
const uint8_t* psx_resident_file(const PSXResidentPack* pack, uint32_t index, uint32_t* size, uint32_t* data_len)
{
    const PSXResidentPack::FileRec* f = file_at(pack, index);
    if (!f)
        return nullptr;
    if (size)
        *size = f->size;
    if (data_len)
        *data_len = f->data_len;
    return pack->data.data() + pack->blobs[f->blob].offset;
}

uint32_t psx_resident_file_lba(const PSXResidentPack* pack, uint32_t index)
{
    const PSXResidentPack::FileRec* f = file_at(pack, index);
    return f ? f->lba : 0;
}

uint32_t psx_resident_file_stock(const PSXResidentPack* pack, uint32_t index)
{
    const PSXResidentPack::FileRec* f = file_at(pack, index);
    return f ? f->stock : 0;
}

uint32_t psx_resident_modified_files(const PSXResidentPack* pack) { return pack ? pack->modified : 0; }

const uint8_t* psx_resident_find_lba(const PSXResidentPack* pack, uint32_t lba, uint32_t bytes, uint32_t* file)
{
    if (!pack || pack->lba_index.empty())
        return nullptr;
    // The last file starting at or before the sector.
    const auto after = std::upper_bound(pack->lba_index.begin(), pack->lba_index.end(), lba,
                                        [pack](uint32_t sector, uint32_t i) { return sector < pack->files[i].lba; });
    if (after == pack->lba_index.begin())
        return nullptr;
    const uint32_t index = *(after - 1);
    const PSXResidentPack::FileRec& f = pack->files[index];
    // With 2048-byte sectors, a file at 100 holding 6144 bytes answers sector 102 with offset
    // 4096, and at most 2048 bytes from there. The 64-bit product cannot wrap.
    const uint64_t offset = uint64_t(lba - f.lba) * k_sector;
    // The first test keeps the subtraction from wrapping below zero. A run that goes past this
    // file's data is refused, even when another file follows directly.
    if (offset > f.data_len || f.data_len - offset < bytes)
        return nullptr;
    if (file)
        *file = index;
    return pack->data.data() + pack->blobs[f.blob].offset + offset;
}

uint32_t psx_resident_derived_count(const PSXResidentPack* pack) { return pack ? uint32_t(pack->derived.size()) : 0; }

const uint8_t* psx_resident_derived(const PSXResidentPack* pack, uint32_t index, uint32_t* file, int32_t* kind,
                                    uint8_t key[16], uint32_t* length)
{
    if (!pack || index >= pack->derived.size())
        return nullptr;
    const PSXResidentPack::DerivedRec& d = pack->derived[index];
    const PSXResidentPack::Blob& b = pack->blobs[d.blob];
    if (file)
        *file = d.file;
    if (kind)
        *kind = d.kind;
    if (key)
        std::memcpy(key, d.key, 16);
    if (length)
        *length = b.length;
    return pack->data.data() + b.offset;
}

// Hashes the ranges in the given order as one run of bytes, with end exclusive, so splitting a
// range in two does not change the result but swapping ranges can. The expected text must be 64
// lower-case hex digits.
int psx_resident_guest_ranges_match(const PSXResidentGuestRange* ranges, uint32_t count, const char* sha256)
{
    if (!ranges || count == 0 || !sha256)
        return 0;
    PsxSha256Context c;
    psx_sha256_init(&c);
    uint8_t piece[k_hash_piece];
    for (uint32_t r = 0; r < count; r++) {
        // The loop below stops on equality, so a reversed range would otherwise run on through the
        // wrap of the address. An empty range adds nothing.
        if (ranges[r].end < ranges[r].start)
            return 0;
        uint32_t n = 0;
        for (uint32_t a = ranges[r].start; a != ranges[r].end; a++) {
            piece[n++] = psx_mod_read_byte(a);
            // A range of 600 bytes goes out as 256, 256 and, after the loop, 88.
            if (n == k_hash_piece) {
                psx_sha256_update(&c, piece, n);
                n = 0;
            }
        }
        psx_sha256_update(&c, piece, n);
    }
    uint8_t digest[32];
    psx_sha256_final(&c, digest);
    char text[65];
    // Each snprintf writes two digits and a NUL that the next one overwrites; the last NUL lands
    // in text[64].
    for (int i = 0; i < 32; i++)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    // The length is tested first, so memcmp does not read past a shorter text.
    return std::strlen(sha256) == 64 && std::memcmp(text, sha256, 64) == 0 ? 1 : 0;
}

// Returns served as 0 or 1, so a caller can log a result and return it in one step. A null or
// empty op is logged as "?".
int psx_resident_record(const char* op, int32_t file, uint32_t lba, uint32_t bytes, int served)
{
    const uint64_t n = g_event_total++;
    Event& e = g_events[n % PSX_RESIDENT_EVENTS];
    e.seq = n;
    e.frame = s_frame_count;
    e.cycle = psx_get_cycle_count();
    const char* text = op && op[0] ? op : "?";
    // At most 63 bytes are kept, which leaves room for the NUL; a longer op is cut.
    const size_t len = strnlen(text, k_op_bytes - 1);
    std::memcpy(e.op, text, len);
    e.op[len] = '\0';
    e.file = file;
    e.lba = lba;
    e.bytes = bytes;
    e.served = served ? 1 : 0;
    return int(e.served);
}

int psx_resident_events_json(char* buffer, uint32_t capacity, uint64_t lo, uint64_t hi, uint32_t max)
{
    try {
        // Newest first while choosing, oldest first in the report.
        std::vector<const Event*> kept;
        const uint64_t held = std::min<uint64_t>(g_event_total, PSX_RESIDENT_EVENTS);
        // After 3 events this visits seq 2, 1 and 0. max counts matches, not slots visited, so the
        // newest max events with a frame from lo to hi, both included, are kept.
        for (uint64_t i = 0; i < held && kept.size() < max; i++) {
            const Event& e = g_events[(g_event_total - 1 - i) % PSX_RESIDENT_EVENTS];
            if (e.frame >= lo && e.frame <= hi)
                kept.push_back(&e);
        }
        std::string out = "{\"total\":" + std::to_string(g_event_total) +
                          ",\"capacity\":" + std::to_string(PSX_RESIDENT_EVENTS) + ",\"entries\":[";
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            const Event& e = **it;
            if (it != kept.rbegin())
                out.push_back(',');
            field(out, "seq", e.seq, true);
            field(out, "frame", e.frame);
            field(out, "cycle", e.cycle);
            field(out, "op", std::string(e.op));
            field(out, "file", e.file);
            field(out, "lba", e.lba);
            field(out, "bytes", e.bytes);
            field(out, "served", e.served);
            out.push_back('}');
        }
        out += "]}";
        return copy_out(out, buffer, capacity);
    } catch (const std::exception&) {
        return 0;
    }
}

int psx_resident_status_json(char* buffer, uint32_t capacity)
{
    try {
        std::string out = "[";
        bool first = true;
        // A record whose pack is missing still gets its entry, with zero counts; state and error
        // tell what happened.
        for (const resident::Record& r : resident::records()) {
            if (!first)
                out.push_back(',');
            first = false;
            const PSXResidentPack* p = r.pack.get();
            field(out, "title", r.title, true);
            field(out, "format", r.format);
            field(out, "state", r.state);
            field(out, "error", r.error);
            field(out, "path", r.path);
            field(out, "files", p ? p->files.size() : 0);
            field(out, "modified", p ? p->modified : 0);
            field(out, "derived", p ? p->derived.size() : 0);
            field(out, "blobs", p ? p->blobs.size() : 0);
            field(out, "bytes", p ? p->data.size() : 0);
            char ms[48];
            std::snprintf(ms, sizeof ms, ",\"ms\":%.1f}", r.ms);
            out += ms;
        }
        out.push_back(']');
        return copy_out(out, buffer, capacity);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // extern "C"
