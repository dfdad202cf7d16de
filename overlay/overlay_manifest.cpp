// Range manifests (see overlay_manifest.h): the line reader, the grammar,
// the acceptance rules and the delay-slot test over live RAM.
#include "overlay/overlay_manifest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "overlay/overlay_internal.h"
#include "runtime/core/psx_memory.h"

namespace {

using kv_overlay::k_phys;
// Size of the physical window, 8 MiB, that manifest addresses may name. The last word a range can
// hold is at 0x7FFFFC.
constexpr uint32_t k_ram_span = 0x800000u;
constexpr size_t k_line_buf = 160;  // 159 characters and the terminator
constexpr int k_first_records = 1024;
constexpr char k_prov_prefix[] = "# kestravin overlay provenance ";
constexpr size_t k_prov_prefix_len = sizeof k_prov_prefix - 1;
// The prefix is 31 characters and both tags are 9, so a well-formed provenance line is exactly 40
// long. A changed prefix or tag length must change this too.
constexpr size_t k_prov_line_len = 40;

// CR counts as a blank, so files with CR LF line ends parse like plain LF ones. LF is absent
// because the reader has already split on it.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Reads the fields of a record line after its letter: exactly n hex numbers
// of 1..max_digits digits, separated by blanks, trailing blanks allowed.
bool read_fields(const char* p, int n, int max_digits, uint64_t* out)
{
    for (int i = 0; i < n; i++) {
        // A blank must come before each field, the first one included, so "F80010000" can never
        // pass as a record.
        if (!blank(*p))
            return false;
        while (blank(*p))
            p++;
        uint64_t v = 0;
        int digits = 0;
        for (int d; (d = hex_digit(*p)) >= 0; p++) {
            // The digit limit is tested before the shift, so at most 16 digits enter v and it
            // cannot overflow. Leading zeros count as digits: with a limit of 8, "080010000"
            // fails.
            if (++digits > max_digits)
                return false;
            v = v << 4 | static_cast<uint64_t>(d);
        }
        if (digits == 0)
            return false;
        out[i] = v;
    }
    while (blank(*p))
        p++;
    // Anything left after the trailing blanks, such as a third number on an F line, fails the
    // line.
    return *p == '\0';
}

// State carried from line to line. Parse has no destructor: recs is a raw realloc block that
// parse_manifest must either free or hand to its caller. Once set, malformed is not cleared again.
struct Parse {
    OverlayManRecord* recs = nullptr;
    int count = 0, cap = 0;
    uint32_t segment = OVERLAY_MAN_SEG_DEFAULT;
    bool seen_s = false, seen_p = false, seen_prov = false;
    int provenance = OVERLAY_PROV_NONE;
    bool malformed = false;
};

bool grow(Parse& ps)
{
    const int cap = ps.cap == 0 ? k_first_records : ps.cap * 2;
    // On failure realloc leaves the old block alone and ps.recs still points to it, so
    // parse_manifest can free it. Capacity goes 1024, 2048, 4096 and so on.
    void* p = std::realloc(ps.recs, static_cast<size_t>(cap) * sizeof(OverlayManRecord));
    if (!p)
        return false;
    ps.recs = static_cast<OverlayManRecord*>(p);
    ps.cap = cap;
    return true;
}

// One line of len characters (no LF, no NUL, nothing of 0x80 or above).
void take_line(Parse& ps, const char* line, size_t len, uint64_t* pair_id, int* has_pair)
{
    // Only the characters before the first CR count towards the limit: 128 characters and a CR
    // pass, 129 fail. The reader's buffer is larger than the limit so that such lines arrive whole
    // and are judged here.
    const char* cr = static_cast<const char*>(std::memchr(line, '\r', len));
    if (static_cast<size_t>(cr ? cr - line : len) > OVERLAY_MAN_LINE_MAX) {
        ps.malformed = true;
        return;
    }
    if (len >= k_prov_prefix_len && std::memcmp(line, k_prov_prefix, k_prov_prefix_len) == 0) {
        // Just one closing CR is dropped, and the tag is then compared as the last 9 characters.
        const size_t n = (len > 0 && line[len - 1] == '\r') ? len - 1 : len;
        int prov = OVERLAY_PROV_INVALID;
        if (n == k_prov_line_len && std::memcmp(line + n - 9, "hosted-v1", 9) == 0)
            prov = OVERLAY_PROV_HOSTED;
        else if (n == k_prov_line_len && std::memcmp(line + n - 9, "orphan-v1", 9) == 0)
            prov = OVERLAY_PROV_ORPHAN;
        // A second provenance line gives the invalid value even when it repeats the first tag. It
        // does not make the manifest malformed; the caller gets the value and decides.
        ps.provenance = ps.seen_prov ? OVERLAY_PROV_INVALID : prov;
        ps.seen_prov = true;
        return;
    }
    const char* p = line;
    while (blank(*p))
        p++;
    const char kind = *p;
    // Lines that do not start with one of the four letters standing alone are ignored, which
    // covers comments and empty lines. "Foo 1" is skipped, while a bare "F" goes on and fails for
    // its missing fields.
    if ((kind != 'S' && kind != 'F' && kind != 'R' && kind != 'P') || (p[1] != '\0' && !blank(p[1])))
        return;
    uint64_t f[2] = {0, 0};
    switch (kind) {
    case 'S': {
        // The segment line may come once and only before the first F record, because each F
        // address is checked against the segment as it is read.
        if (!read_fields(p + 1, 1, 8, f) || ps.seen_s || ps.count > 0 ||
            (f[0] != 0 && f[0] != 0x80000000u && f[0] != 0xA0000000u)) {
            ps.malformed = true;
            return;
        }
        ps.seen_s = true;
        ps.segment = static_cast<uint32_t>(f[0]);
        return;
    }
    case 'F': {
        // The top three address bits must equal the segment: under the default, 80010000 passes
        // and 00010000 rejects the manifest. The array grows last, only for a line that has
        // passed, and running out of memory counts as malformed.
        if (!read_fields(p + 1, 2, 8, f) || (static_cast<uint32_t>(f[0]) & 0xE0000000u) != ps.segment ||
            (ps.count == ps.cap && !grow(ps))) {
            ps.malformed = true;
            return;
        }
        OverlayManRecord& r = ps.recs[ps.count++];
        // Memory from realloc holds garbage. Clearing it starts nranges at 0, which the R lines
        // count up from, and leaves unused range slots zero.
        std::memset(&r, 0, sizeof r);
        r.addr = static_cast<uint32_t>(f[0]);
        r.crc = static_cast<uint32_t>(f[1]);
        r.valid = 1;
        return;
    }
    case 'R': {
        if (!read_fields(p + 1, 2, 8, f)) {
            ps.malformed = true;
            return;
        }
        // A well-formed R line before the first F has no record to join and is dropped without
        // rejecting the manifest.
        if (ps.count == 0)
            return;
        OverlayManRecord& r = ps.recs[ps.count - 1];
        // The count is tested before the write below, so a seventeenth range cannot run past the
        // arrays.
        if (r.nranges == OVERLAY_MAN_MAX_RANGES || f[1] == 0) {
            ps.malformed = true;
            return;
        }
        r.start[r.nranges] = static_cast<uint32_t>(f[0]);
        r.len[r.nranges] = static_cast<uint32_t>(f[1]);
        r.nranges++;
        return;
    }
    default: {  // 'P'
        if (!read_fields(p + 1, 1, 16, f) || ps.seen_p) {
            ps.malformed = true;
            return;
        }
        ps.seen_p = true;
        if (pair_id)
            *pair_id = f[0];
        if (has_pair)
            *has_pair = 1;
        return;
    }
    }
}

// The rules a parsed record must meet beyond its grammar.
bool record_usable(const OverlayManRecord& r)
{
    // An F line with no R lines after it ends here and takes the whole manifest with it.
    if (r.nranges == 0)
        return false;
    const uint32_t a = r.addr & k_phys;
    bool holds = false;
    for (int i = 0; i < r.nranges; i++) {
        const uint32_t s = r.start[i] & k_phys;
        // The sum is made in 64 bits so that a huge length cannot wrap round and pass. Start
        // 0x7FFFFC with length 4 ends exactly at 0x800000 and is accepted; length 8 is not.
        if (s > k_ram_span - 1 || static_cast<uint64_t>(s) + r.len[i] > k_ram_span)
            return false;
        // The 32-bit sum cannot wrap after the test above. The loop goes on once the entry is
        // found, since the remaining ranges must be checked too.
        holds |= s <= a && a < s + r.len[i];
    }
    return holds;
}

bool accept(const Parse& ps)
{
    if (ps.malformed || ps.count == 0 || !man_structurally_valid(&ps.recs[ps.count - 1]))
        return false;
    std::vector<uint32_t> seen;
    seen.reserve(static_cast<size_t>(ps.count));
    for (int i = 0; i < ps.count; i++) {
        if (!record_usable(ps.recs[i]))
            return false;
        seen.push_back(ps.recs[i].addr & k_phys);
    }
    // Sorting brings equal entries side by side, so one pass finds them. Two F records for the
    // same physical address reject the manifest.
    std::sort(seen.begin(), seen.end());
    return std::adjacent_find(seen.begin(), seen.end()) == seen.end();
}

// ---- the delay-slot test ----------------------------------------------------------------------
bool control_transfer(uint32_t w)
{
    // Opcode 0 transfers control only as JR (function 8) or JALR (9); 1 is REGIMM, and 2 to 7 are
    // J, JAL, BEQ, BNE, BLEZ and BGTZ. For example 0x03E00008, jr ra, has opcode 0 and function 8.
    const uint32_t op = w >> 26;
    if (op == 0)
        return (w & 0x3Fu) == 8 || (w & 0x3Fu) == 9;
    return op == 1 || (op >= 2 && op <= 7);
}

// Words native code cannot run: REGIMM forms other than BLTZ/BGEZ/BLTZAL/
// BGEZAL, branch-likely and coprocessor branches.
bool refused_word(uint32_t w)
{
    // Examples: 0x50400003 has opcode 20, a BEQL, and 0x49000002 has opcode 18 with rs 8, a
    // coprocessor 2 branch. Both are refused.
    const uint32_t op = w >> 26, rs = (w >> 21) & 0x1Fu, rt = (w >> 16) & 0x1Fu;
    if (op == 1)
        return rt != 0 && rt != 1 && rt != 16 && rt != 17;
    if (op >= 20 && op <= 23)
        return true;
    return op >= 16 && op <= 19 && rs == 8;
}

bool fits_ram(uint32_t start, uint32_t len)
{
    // The address may be a mirror inside the 8 MiB window, but the range must not run over the end
    // of real RAM. With 2 MiB of RAM, physical 0x3FFFFC folds to 0x1FFFFC, where 4 bytes fit and 8
    // do not.
    const uint32_t o = (start & k_phys) & g_psx_ram_mask;
    return (start & k_phys) <= k_ram_span - 1 && static_cast<uint64_t>(o) + len <= g_psx_ram_size;
}

uint32_t ram_word(const uint8_t* ram, uint32_t phys)
{
    uint32_t w;
    std::memcpy(&w, ram + (phys & g_psx_ram_mask), 4);
    return w;
}

}  // namespace

extern "C" {

OverlayManRecord* parse_manifest(const char* path, int* count, uint64_t* pair_id, int* has_pair, int* provenance,
                                 uint32_t* segment)
{
    *count = 0;
    *segment = OVERLAY_MAN_SEG_DEFAULT;
    if (pair_id)
        *pair_id = 0;
    if (has_pair)
        *has_pair = 0;
    if (provenance)
        *provenance = OVERLAY_PROV_NONE;
    // Binary mode keeps the C library from translating line ends, so the CR handling sees the
    // file's real bytes.
    std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f)
        return nullptr;
    Parse ps;
    char line[k_line_buf];
    size_t len = 0;
    bool overlong = false, bad_byte = false;
    for (;;) {
        const int c = std::fgetc(f);
        if (c == EOF || c == '\n') {
            // A last line without LF is still parsed if it has characters. Reading stops at the
            // first malformed line.
            if (overlong || bad_byte) {
                ps.malformed = true;
            } else if (c == '\n' || len > 0) {
                line[len] = '\0';
                take_line(ps, line, len, pair_id, has_pair);
            }
            if (c == EOF || ps.malformed)
                break;
            len = 0;
            overlong = bad_byte = false;
            continue;
        }
        // The line is later read as a C string, so an embedded NUL would hide whatever follows it.
        // Such a byte rejects the manifest instead.
        if (c == 0 || c >= 0x80)
            bad_byte = true;
        // The last buffer byte is kept for the terminator: 159 characters fit and the 160th marks
        // the line as overlong.
        if (len < k_line_buf - 1)
            line[len++] = static_cast<char>(c);
        else
            overlong = true;
    }
    // fgetc returns EOF for a read error too. Without this test a file cut short by an error could
    // pass as a complete, shorter manifest. It must be asked before fclose.
    const bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error || !accept(ps)) {
        std::free(ps.recs);
        return nullptr;
    }
    *count = ps.count;
    *segment = ps.segment;
    if (provenance)
        *provenance = ps.provenance;
    return ps.recs;
}

int man_structurally_valid(const OverlayManRecord* r)
{
    if (!r || !r->valid || r->nranges < 1 || r->nranges > OVERLAY_MAN_MAX_RANGES)
        return 0;
    const uint32_t seg = r->addr & 0xE0000000u;
    // The mask 0x1F800000 covers the bits between the segment and the 8 MiB offset: 0x807FFFFC
    // passes and 0x80800000 fails.
    if ((seg != 0 && seg != 0x80000000u && seg != 0xA0000000u) || (r->addr & 0x1F800000u) != 0 || (r->addr & 3u))
        return 0;
    bool holds = false;
    for (int i = 0; i < r->nranges; i++) {
        const uint32_t s = r->start[i], n = r->len[i];
        if (s < 0x80000000u || s > 0x807FFFFFu || (s & 3u) || n < 4 || (n & 3u) ||
            static_cast<uint64_t>(s & 0x7FFFFFu) + n > k_ram_span)
            return 0;
        // Each range is compared with those before it, as half-open intervals. Ranges that merely
        // touch are allowed: one ending at 0x10010 and another starting there.
        for (int j = 0; j < i; j++) {
            const uint64_t a0 = s & 0x7FFFFFu, a1 = a0 + n;
            const uint64_t b0 = r->start[j] & 0x7FFFFFu, b1 = b0 + r->len[j];
            if (a0 < b1 && b0 < a1)
                return 0;
        }
        // Signed 64-bit arithmetic makes an entry before the range negative instead of a huge
        // offset. The whole first word must fit: with n = 8, offsets 0 and 4 pass and 8 does not.
        const int64_t off = static_cast<int64_t>(r->addr & 0x7FFFFFu) - static_cast<int64_t>(s & 0x7FFFFFu);
        holds |= off >= 0 && off <= static_cast<int64_t>(n) - 4;
    }
    return holds ? 1 : 0;
}

int ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lens, int count)
{
    const uint8_t* ram = memory_get_ram_ptr();
    if (!starts || !lens || count < 1 || count > OVERLAY_MAN_MAX_RANGES || !ram)
        return 0;
    // All ranges are checked before any RAM is read, since the scan below looks into other ranges
    // than the one it is walking.
    for (int i = 0; i < count; i++)
        if ((starts[i] & 3u) || lens[i] < 4 || (lens[i] & 3u) || !fits_ram(starts[i], lens[i]))
            return 0;
    for (int i = 0; i < count; i++) {
        const uint32_t s = starts[i] & k_phys;
        for (uint32_t a = s; a < s + lens[i]; a += 4) {
            const uint32_t w = ram_word(ram, a);
            if (refused_word(w))
                return 0;
            if (!control_transfer(w))
                continue;
            // The slot may lie in another range. With ranges of 8 bytes at 0x10000 and 0x10008, a
            // jump at 0x10004 has its slot at 0x10008, which the second range covers.
            const uint32_t slot = a + 4;
            if (slot > 0x7FFFFCu)
                return 0;
            bool inside = false;
            for (int j = 0; j < count && !inside; j++) {
                const uint32_t t = starts[j] & k_phys;
                inside = t <= slot && slot + 4 <= t + lens[j] && fits_ram(starts[j], lens[j]);
            }
            if (!inside)
                return 0;
            const uint32_t d = ram_word(ram, slot);
            if (control_transfer(d) || refused_word(d))
                return 0;
        }
    }
    return 1;
}

}  // extern "C"
