// The hash-list pack's upload tracking: which uploads are still intact in
// VRAM and where, and its "HDT1" blob.
//
// A key names a texture by the CRC of the words the game uploaded, so every
// upload is remembered with its CRC and the VRAM it occupies, and every
// later write cuts that area down; an upload nothing is left of is
// forgotten. Uploads crossing the right or bottom edge wrap, as VRAM
// addressing does, so an upload is a set of fragments that each lie inside
// VRAM and know where they sit in the upload's own image. A 32 x 16 grid of
// cells files each upload under the cells its bounds touch, so a write or a
// draw only visits the uploads near it.
//
// "HDT1" (stored inside savestates; all integers little-endian):
//   0  u32 magic 0x31544448 ("HDT1")   4  u32 version 1
//   8  u32 next id, low                12 u32 next id, high
//   16 u32 upload count (<= 8192)      20 u32 reserved, 0
//   24 per upload: u32 id low, u32 id high, u32 crc, u16 width, u16 height,
//      u32 fragment count, then per fragment six u16: x, y, w, h, src_x, src_y
//
// Not locked: the owner calls tracking from one thread at a time.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "enhance/hd_texture_pack_internal.h"

using namespace hd_pack;

namespace {

// The sizes count the fields in the layout above: six u32 make the 24-byte header, 4 + 4 + 4 + 2 +
// 2 + 4 make 20 for an upload, six u16 make 12 for a fragment. With both counts at their limits a
// blob takes 24 + 163840 + 3145728 = 3309592 bytes, which stays under the byte limit.
constexpr uint32_t k_state_magic = 0x31544448u, k_state_version = 1;
constexpr size_t k_state_header = 24, k_state_upload = 20, k_state_fragment = 12;
constexpr uint32_t k_state_max_uploads = 8192, k_state_max_fragments = 0x40000;
constexpr size_t k_state_max_bytes = 0x800000;

// The box may span words no fragment holds. An upload 48 wide at x = 1000 wraps into columns
// 1000-1023 and 0-23, so its bounds run over all 1024 columns. An overlap with the bounds
// therefore only means that the fragments are worth testing.
Rect bounds_of(const std::vector<Fragment>& fragments)
{
    if (fragments.empty())
        return Rect{};
    uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
    for (const Fragment& f : fragments) {
        x0 = std::min(x0, f.x);
        y0 = std::min(y0, f.y);
        x1 = std::max(x1, f.x + f.w);
        y1 = std::max(y1, f.y + f.h);
    }
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

// An empty rectangle adds nothing. Without these tests the zero Rect that index_rebuild starts
// from would pull every union to the origin.
Rect unite(const Rect& a, const Rect& b)
{
    if (a.w == 0 || a.h == 0)
        return b;
    if (b.w == 0 || b.h == 0)
        return a;
    const uint32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    return Rect{x0, y0, std::max(a.x + a.w, b.x + b.w) - x0, std::max(a.y + a.h, b.y + b.h) - y0};
}

// Calls visit with the number of every index cell b touches.
template <class Visit>
void for_each_cell(const Rect& b, Visit visit)
{
    // With a zero width at x = 0, b.x + b.w - 1 would wrap to the largest uint32_t and the loop
    // would run to the last column.
    if (b.w == 0 || b.h == 0)
        return;
    // First and last cell are both inclusive: x = 40 with w = 60 ends at word 99 and touches
    // columns 40 / 32 = 1 to 99 / 32 = 3. The clamps keep the cell number below 512, the size of
    // pack.cells.
    const uint32_t c0 = std::min(b.x / k_cell_size, k_cell_columns - 1);
    const uint32_t c1 = std::min((b.x + b.w - 1) / k_cell_size, k_cell_columns - 1);
    const uint32_t r0 = std::min(b.y / k_cell_size, k_cell_rows - 1);
    const uint32_t r1 = std::min((b.y + b.h - 1) / k_cell_size, k_cell_rows - 1);
    for (uint32_t r = r0; r <= r1; r++)
        for (uint32_t c = c0; c <= c1; c++)
            visit(uint16_t(c + r * k_cell_columns));
}

// The upload's own cell list must be empty on entry, since cells are appended. It records where
// the id was filed, so index_remove still finds those cells after the bounds have changed.
// upload_bounds is left alone here.
void index_add(HdTexturePack& pack, size_t at)
{
    Upload& u = pack.uploads[at];
    for_each_cell(u.bounds, [&](uint16_t cell) {
        pack.cells[cell].push_back(u.id);
        u.cells.push_back(cell);
    });
    pack.upload_by_id[u.id] = at;
}

// Works from the recorded cells and not from the bounds. Once it returns, the id can no longer be
// found through the map or the grid, though the upload itself stays in the vector.
void index_remove(HdTexturePack& pack, Upload& u)
{
    for (uint16_t cell : u.cells) {
        auto& ids = pack.cells[cell];
        ids.erase(std::remove(ids.begin(), ids.end(), u.id), ids.end());
    }
    u.cells.clear();
    pack.upload_by_id.erase(u.id);
}

// The map holds positions in the uploads vector, and erasing from the middle shifts those
// positions, so everything is filed again from scratch. This is also the one place where
// upload_bounds is computed from the uploads.
void index_rebuild(HdTexturePack& pack)
{
    for (auto& ids : pack.cells)
        ids.clear();
    pack.upload_by_id.clear();
    pack.upload_bounds = Rect{};
    for (size_t i = 0; i < pack.uploads.size(); i++) {
        pack.uploads[i].cells.clear();
        index_add(pack, i);
        pack.upload_bounds = unite(pack.upload_bounds, pack.uploads[i].bounds);
    }
}

// Cuts shrink single uploads without shrinking upload_bounds, so that box may be larger than what
// is still intact. It then costs a needless visit but never hides an upload from a write.
void invalidate(HdTexturePack& pack, uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    // Sizes are cut to 16 bits before the range test, as in hd_texture_pack_track_upload: 0x10001
    // counts as 1, and 0x10000 becomes 0 and does nothing.
    const uint32_t w = uint16_t(width), h = uint16_t(height);
    if (w < 1 || w > k_vram_width || h < 1 || h > k_vram_height || pack.uploads.empty())
        return;
    // The sums are 64-bit so that a large x or y cannot wrap around and look small. A rectangle
    // reaching past an edge also touches the opposite side, which a plain overlap test on its raw
    // coordinates would miss, so it skips this early exit.
    const bool wraps = uint64_t(x) + w > k_vram_width || uint64_t(y) + h > k_vram_height;
    if (!wraps && !overlaps(Rect{x, y, w, h}, pack.upload_bounds))
        return;
    Fragment split[4];
    Rect rects[4];
    const int n = physical_split(x, y, w, h, split);
    for (int i = 0; i < n; i++)
        rects[i] = rect_of(split[i]);
    // The ids are copied out before any cut, because index_remove and index_add below change the
    // very cell lists they come from.
    std::vector<uint64_t> ids;
    collect_upload_ids(pack, rects, size_t(n), ids);
    bool emptied = false;
    for (uint64_t id : ids) {
        const auto at = pack.upload_by_id.find(id);
        if (at == pack.upload_by_id.end())
            continue;
        // The position is copied because index_remove erases the map entry that the iterator
        // points to. It stays right for the whole loop since emptied uploads are only erased from
        // the vector afterwards.
        const size_t pos = at->second;
        Upload& u = pack.uploads[pos];
        bool changed = false;
        // The bounds are not updated between rectangles. They still enclose whatever earlier cuts
        // left, so no needed cut is skipped.
        for (int i = 0; i < n; i++) {
            if (!overlaps(rects[i], u.bounds))
                continue;
            std::vector<Fragment> kept;
            // One cut turns a fragment into at most four pieces, three more than before. When
            // several fragments split, the vector simply grows.
            kept.reserve(u.fragments.size() + 3);
            for (const Fragment& f : u.fragments) {
                Fragment pieces[4];
                const int m = subtract(f, rects[i], pieces);
                kept.insert(kept.end(), pieces, pieces + m);
            }
            u.fragments.swap(kept);
            changed = true;
        }
        if (!changed)
            continue;
        // Unfiling has to come before index_add, or the id would stand twice in the cells it
        // keeps. An upload with nothing left is not filed again and waits for the erase below.
        index_remove(pack, u);
        if (u.fragments.empty()) {
            u.bounds = Rect{};
            emptied = true;
        } else {
            u.bounds = bounds_of(u.fragments);
            index_add(pack, pos);
        }
    }
    if (emptied) {
        pack.uploads.erase(std::remove_if(pack.uploads.begin(), pack.uploads.end(),
                                          [](const Upload& u) { return u.fragments.empty(); }),
                           pack.uploads.end());
        index_rebuild(pack);
    }
}

// ---- "HDT1" ---------------------------------------------------------------------------

void put16(uint8_t*& p, uint32_t v)
{
    // Bytes are written one at a time, low byte first, so the blob is the same on any host and p
    // needs no alignment. Bits above 16 are dropped; the save checks its ranges first, so no value
    // it passes exceeds 1024.
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p += 2;
}

void put32(uint8_t*& p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
    p += 4;
}

// Inside VRAM and inside the upload's own image.
bool fragment_in_range(const Fragment& f, uint32_t width, uint32_t height)
{
    // A fragment may not wrap, even where its upload does: x = 1000 with w = 48 fails because 1048
    // is past the edge, and must be stored as two pieces. Coverage::mark relies on this check to
    // stay inside its bit array.
    return f.w >= 1 && f.h >= 1 && f.x < k_vram_width && f.y < k_vram_height && f.x + f.w <= k_vram_width &&
           f.y + f.h <= k_vram_height && f.src_x < width && f.src_y < height && f.src_x + f.w <= width &&
           f.src_y + f.h <= height;
}

// A cursor that checks the remaining length before each read. It never moves past n_, so n_ - at_
// cannot underflow. A u32 that fails halfway has already consumed two bytes, so a caller must give
// up after a failed read.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool u16(uint32_t& v)
    {
        if (n_ - at_ < 2)
            return false;
        v = uint32_t(p_[at_]) | uint32_t(p_[at_ + 1]) << 8;
        at_ += 2;
        return true;
    }
    bool u32(uint32_t& v)
    {
        uint32_t lo, hi;
        if (!u16(lo) || !u16(hi))
            return false;
        v = lo | hi << 16;
        return true;
    }
    bool done() const { return at_ == n_; }

private:
    const uint8_t* p_;
    size_t n_, at_ = 0;
};

// One bit per VRAM word, for the overlap test of one upload's fragments:
// marking costs their area, where comparing every pair would cost the
// square of their count.
class Coverage {
public:
    // False when some word of f is already marked (it is then left half
    // marked; clear() still removes every mark).
    bool mark(const Fragment& f)
    {
        // Each row is handled in 64-bit words. For x = 60, w = 10 the first word gets 4 bits from
        // bit 60 and the second gets 6 bits from bit 0.
        const uint32_t x1 = f.x + f.w;
        for (uint32_t y = f.y; y < f.y + f.h; y++)
            for (uint32_t i = f.x / 64; i <= (x1 - 1) / 64; i++) {
                const uint32_t lo = std::max(f.x, i * 64), hi = std::min(x1, i * 64 + 64);
                // A full word is its own case because shifting a 64-bit value by 64 is undefined.
                const uint64_t span = hi - lo == 64 ? ~uint64_t(0) : ((uint64_t(1) << (hi - lo)) - 1) << (lo % 64);
                uint64_t& word = bits_[y * k_row_words + i];
                if (word & span)
                    return false;
                word |= span;
            }
        return true;
    }
    // Whole rows are zeroed, not just the marked columns. That is right only because the array
    // holds the marks of one upload at a time. The list must include the fragment whose mark
    // failed.
    void clear(const std::vector<Fragment>& marked)
    {
        for (const Fragment& f : marked)
            for (uint32_t y = f.y; y < f.y + f.h; y++)
                std::memset(&bits_[y * k_row_words], 0, k_row_words * sizeof(uint64_t));
    }

private:
    static constexpr uint32_t k_row_words = k_vram_width / 64;
    // 16 words for each of 512 rows, 64 KiB in all, allocated once per parse and reused for every
    // upload.
    std::vector<uint64_t> bits_ = std::vector<uint64_t>(size_t(k_row_words) * k_vram_height);
};

// Both outputs may be partly filled when this returns false, so callers pass temporaries and take
// them over only on success.
bool parse_state(const uint8_t* bytes, size_t size, uint64_t& next_id, std::vector<Upload>& uploads)
{
    if (!bytes || size < k_state_header || size > k_state_max_bytes)
        return false;
    Reader r(bytes, size);
    uint32_t magic, version, next_lo, next_hi, count, reserved;
    // These six reads go unchecked because the size test above guarantees the 24 header bytes.
    r.u32(magic);
    r.u32(version);
    r.u32(next_lo);
    r.u32(next_hi);
    r.u32(count);
    r.u32(reserved);
    next_id = uint64_t(next_hi) << 32 | next_lo;
    if (magic != k_state_magic || version != k_state_version || next_id == 0 || reserved != 0 ||
        count > k_state_max_uploads)
        return false;
    std::unordered_set<uint64_t> seen;
    Coverage coverage;
    uint64_t fragments_total = 0, largest_id = 0;
    uploads.clear();
    uploads.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t id_lo, id_hi, crc, width, height, fragments;
        if (!r.u32(id_lo) || !r.u32(id_hi) || !r.u32(crc) || !r.u16(width) || !r.u16(height) || !r.u32(fragments))
            return false;
        const uint64_t id = uint64_t(id_hi) << 32 | id_lo;
        // The running total is 64-bit, so large counts cannot wrap past the limit, and it is
        // tested before the reserve below, which a short blob with a huge count would otherwise
        // inflate.
        fragments_total += fragments;
        if (id == 0 || !seen.insert(id).second || width < 1 || width > k_vram_width || height < 1 ||
            height > k_vram_height || fragments == 0 || fragments_total > k_state_max_fragments)
            return false;
        Upload u;
        u.id = id;
        u.crc = crc;
        u.width = uint16_t(width);
        u.height = uint16_t(height);
        u.fragments.reserve(fragments);
        bool disjoint = true;
        // A short read or an out-of-range fragment breaks out with fewer fragments than announced,
        // which the size comparison after the loop turns into a refusal.
        for (uint32_t k = 0; k < fragments && disjoint; k++) {
            Fragment f;
            if (!r.u16(f.x) || !r.u16(f.y) || !r.u16(f.w) || !r.u16(f.h) || !r.u16(f.src_x) || !r.u16(f.src_y) ||
                !fragment_in_range(f, width, height))
                break;
            // Pushed before it is marked, so that clear() also covers a fragment that was left
            // half marked.
            u.fragments.push_back(f);
            disjoint = coverage.mark(f);
        }
        coverage.clear(u.fragments);
        if (!disjoint || u.fragments.size() != fragments)
            return false;
        u.bounds = bounds_of(u.fragments);
        largest_id = std::max(largest_id, id);
        uploads.push_back(std::move(u));
    }
    // Bytes left over refuse the blob. Every id must lie below the next id, or a later upload
    // could be given an id already in use; with no uploads the largest id is 0, which passes.
    return r.done() && largest_id < next_id;
}

}  // namespace

namespace hd_pack {

// Positions wrap and sizes do not. (1000, 500, 48, 20) gives w1 = 24 and h1 = 12, hence four
// pieces: 24 x 12 at (1000, 500), 24 x 12 at (0, 500) from image column 24, 24 x 8 at (1000, 0)
// from image row 12, and 24 x 8 at (0, 0) from (24, 12).
int physical_split(uint32_t x, uint32_t y, uint32_t w, uint32_t h, Fragment out[4])
{
    if (w < 1 || w > k_vram_width || h < 1 || h > k_vram_height)
        return 0;
    x &= k_vram_width - 1;
    y &= k_vram_height - 1;
    const uint32_t w1 = std::min(w, k_vram_width - x), h1 = std::min(h, k_vram_height - y);
    int n = 0;
    out[n++] = Fragment{x, y, w1, h1, 0, 0};
    if (w1 < w)
        out[n++] = Fragment{0, y, w - w1, h1, w1, 0};
    if (h1 < h)
        out[n++] = Fragment{x, 0, w1, h - h1, 0, h1};
    if (w1 < w && h1 < h)
        out[n++] = Fragment{0, 0, w - w1, h - h1, w1, h1};
    return n;
}

// The strips above and below take the full width, and those left and right only the rows shared
// with r, so the pieces never overlap. Cutting (4, 4, 2, 2) from a 10 x 10 fragment at the origin
// leaves 40 + 40 + 8 + 8 = 96 words. When r covers f the result is 0 pieces.
int subtract(const Fragment& f, const Rect& r, Fragment out[4])
{
    if (!overlaps(rect_of(f), r)) {
        out[0] = f;
        return 1;
    }
    const uint32_t fy1 = f.y + f.h, fx1 = f.x + f.w;
    const uint32_t iy0 = std::max(f.y, r.y), iy1 = std::min(fy1, r.y + r.h), ix1 = std::min(fx1, r.x + r.w);
    int n = 0;
    if (r.y > f.y)
        out[n++] = Fragment{f.x, f.y, f.w, r.y - f.y, f.src_x, f.src_y};
    if (fy1 > iy1)
        out[n++] = Fragment{f.x, iy1, f.w, fy1 - iy1, f.src_x, f.src_y + (iy1 - f.y)};
    if (r.x > f.x)
        out[n++] = Fragment{f.x, iy0, r.x - f.x, iy1 - iy0, f.src_x, f.src_y + (iy0 - f.y)};
    if (fx1 > ix1)
        out[n++] = Fragment{ix1, iy0, fx1 - ix1, iy1 - iy0, f.src_x + (ix1 - f.x), f.src_y + (iy0 - f.y)};
    return n;
}

// The result is a list of candidates: sharing a cell does not mean overlapping, so callers still
// test the fragments. An upload filed under several visited cells is gathered several times, hence
// the sort and unique.
void collect_upload_ids(const HdTexturePack& pack, const Rect* rects, size_t count, std::vector<uint64_t>& out)
{
    out.clear();
    for (size_t i = 0; i < count; i++)
        for_each_cell(rects[i], [&](uint16_t cell) {
            const auto& ids = pack.cells[cell];
            out.insert(out.end(), ids.begin(), ids.end());
        });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// The pointer goes into the uploads vector and holds only until that vector next changes.
const Upload* find_upload(const HdTexturePack& pack, uint64_t id)
{
    const auto it = pack.upload_by_id.find(id);
    return it == pack.upload_by_id.end() ? nullptr : &pack.uploads[it->second];
}

}  // namespace hd_pack

extern "C" {

int hd_texture_pack_track_upload(HdTexturePack* pack, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                 const uint16_t* words, size_t word_count, uint32_t* out_crc)
{
    if (out_crc)
        *out_crc = 0;
    const uint32_t w = uint16_t(width), h = uint16_t(height);
    if (!pack || !words || w < 1 || w > k_vram_width || h < 1 || h > k_vram_height || word_count < size_t(w) * h)
        return 0;
    try {
        // The sum covers exactly w x h words, even when word_count is larger.
        const uint32_t crc = hd_texture_crc32_words_le(words, size_t(w) * h);
        // Older uploads under the new one are cut first.
        invalidate(*pack, x, y, w, h);
        // Built after the cut, since an upload already in the list would be cut away by its own
        // rectangle.
        Upload u;
        u.id = pack->next_upload_id;
        u.crc = crc;
        u.width = uint16_t(w);
        u.height = uint16_t(h);
        Fragment split[4];
        const int n = physical_split(x, y, w, h, split);
        u.fragments.assign(split, split + n);
        u.bounds = bounds_of(u.fragments);
        pack->uploads.push_back(std::move(u));
        pack->next_upload_id++;
        // Filing the new upload alone would leave upload_bounds too small, and the early exit in
        // invalidate would then miss writes over it.
        index_rebuild(*pack);
        if (out_crc)
            *out_crc = crc;
        return 1;
    } catch (const std::bad_alloc&) {
        // Half-cut uploads would match texels no longer there: forget them
        // all, which only costs replacements until the next uploads.
        hd_texture_pack_reset_tracking(pack);
        return 0;
    }
}

void hd_texture_pack_invalidate(HdTexturePack* pack, uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    if (!pack)
        return;
    try {
        invalidate(*pack, x, y, width, height);
    } catch (const std::bad_alloc&) {
        hd_texture_pack_reset_tracking(pack);  // as for a failed upload
    }
}

// next_upload_id is kept, so the uploads that follow do not reuse ids handed out before. Nothing
// is allocated here, which lets the out-of-memory handlers call it.
void hd_texture_pack_reset_tracking(HdTexturePack* pack)
{
    if (!pack)
        return;
    pack->uploads.clear();
    for (auto& ids : pack->cells)
        ids.clear();
    pack->upload_by_id.clear();
    pack->upload_bounds = Rect{};
}

uint64_t hd_texture_pack_tracking_upload_count(const HdTexturePack* pack) { return pack ? pack->uploads.size() : 0; }

int hd_texture_pack_tracking_state_save(const HdTexturePack* pack, uint8_t** out_bytes, size_t* out_size)
{
    if (out_bytes)
        *out_bytes = nullptr;
    if (out_size)
        *out_size = 0;
    if (!out_bytes || !out_size)
        return 0;
    // A null pack is saved as an empty tracking: a 24-byte blob with next id 1 and no uploads,
    // which parse_state accepts.
    static const std::vector<Upload> k_none;
    const uint64_t next_id = pack ? pack->next_upload_id : 1;
    const std::vector<Upload>& uploads = pack ? pack->uploads : k_none;
    if (next_id == 0 || uploads.size() > k_state_max_uploads)
        return 0;
    uint64_t fragments = 0;
    for (const Upload& u : uploads) {
        // The same range rules as in parse_state, so that tracking a load would refuse for its
        // ranges is not written at all.
        if (u.id == 0 || u.id >= next_id || u.width < 1 || u.width > k_vram_width || u.height < 1 ||
            u.height > k_vram_height || u.fragments.empty())
            return 0;
        for (const Fragment& f : u.fragments)
            if (!fragment_in_range(f, u.width, u.height))
                return 0;
        fragments += u.fragments.size();
    }
    if (fragments > k_state_max_fragments)
        return 0;
    // The writes below must add up to exactly this size, as they do not check for space. One
    // upload in two fragments takes 24 + 20 + 24 = 68 bytes.
    const size_t size = k_state_header + k_state_upload * uploads.size() + k_state_fragment * size_t(fragments);
    if (size > k_state_max_bytes)
        return 0;
    uint8_t* blob = static_cast<uint8_t*>(std::malloc(size));
    if (!blob)
        return 0;
    uint8_t* p = blob;
    put32(p, k_state_magic);
    put32(p, k_state_version);
    put32(p, uint32_t(next_id));
    put32(p, uint32_t(next_id >> 32));
    put32(p, uint32_t(uploads.size()));
    put32(p, 0);
    for (const Upload& u : uploads) {
        put32(p, uint32_t(u.id));
        put32(p, uint32_t(u.id >> 32));
        put32(p, u.crc);
        put16(p, u.width);
        put16(p, u.height);
        put32(p, uint32_t(u.fragments.size()));
        for (const Fragment& f : u.fragments) {
            put16(p, f.x);
            put16(p, f.y);
            put16(p, f.w);
            put16(p, f.h);
            put16(p, f.src_x);
            put16(p, f.src_y);
        }
    }
    *out_bytes = blob;
    *out_size = size;
    return 1;
}

// Runs the same parser as the load, into temporaries that are then dropped. Running out of memory
// also answers 0.
int hd_texture_pack_tracking_state_check(const uint8_t* bytes, size_t size)
{
    try {
        uint64_t next_id;
        std::vector<Upload> uploads;
        return parse_state(bytes, size, next_id, uploads) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int hd_texture_pack_tracking_state_load(HdTexturePack* pack, const uint8_t* bytes, size_t size)
{
    try {
        uint64_t next_id;
        std::vector<Upload> uploads;
        if (!parse_state(bytes, size, next_id, uploads))
            return 0;
        if (!pack)
            return 1;
        // Build the whole index aside, so that a failure leaves the
        // tracking as it was.
        HdTexturePack& p = *pack;
        std::array<std::vector<uint64_t>, k_cell_columns * k_cell_rows> old_cells;
        std::unordered_map<uint64_t, size_t> old_ids;
        // Swapping moves the old index aside without allocating and leaves the pack with empty
        // containers to build into.
        old_cells.swap(p.cells);
        old_ids.swap(p.upload_by_id);
        std::vector<Upload> old_uploads;
        old_uploads.swap(p.uploads);
        const Rect old_bounds = p.upload_bounds;
        try {
            p.uploads.swap(uploads);
            index_rebuild(p);
        } catch (...) {
            // The same swaps in reverse restore the old tracking; the parsed uploads end up in the
            // local vector and are freed with it. The rethrow lets the outer handler answer 0.
            p.uploads.swap(old_uploads);
            p.cells.swap(old_cells);
            p.upload_by_id.swap(old_ids);
            p.upload_bounds = old_bounds;
            throw;
        }
        // Set only once the index stands. The value comes from the blob, where it was checked to
        // lie above every loaded id.
        p.next_upload_id = next_id;
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

}  // extern "C"
