// The present image ring: small pictures, 120 rows high, of the last 600
// presented frames, so that what was on screen before a problem can be
// looked at afterwards. Pictures are kept as RGB565 in one store of
// 103,680,000 bytes made at the first push or lookup, never at start, so
// that a push never allocates and a run that never asks costs nothing.
// PSX_PRESENT_IMAGE_RING starting with "0" turns the ring off.
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"

namespace {

constexpr uint32_t k_entries = PRESENT_IMAGE_RING_ENTRIES;
constexpr uint32_t k_rows = PRESENT_IMAGE_ROWS;
constexpr uint32_t k_max_w = PRESENT_IMAGE_MAX_WIDTH;
// Each image slot has room for the widest picture, so slot i starts at i * k_image_px whatever the
// widths in use.
constexpr size_t k_image_px = size_t(k_max_w) * k_rows;

// One stored picture. Its rows are packed at its own width, not at the slot's full width, so pixel
// (x, y) is pixels[y * width + x].
struct Entry {
    uint32_t frame;
    uint32_t sequence;
    uint16_t width;
    uint8_t valid;
    uint16_t* pixels;  // image i of the store
};

// Decided once by ensure(); a failed allocation also sets it to 0, so the ring stays off and is
// not tried again.
int s_enabled = -1;  // -1 undecided, 0 off, 1 on
bool s_frozen = false;
uint16_t* s_pixels = nullptr;
Entry s_ring[k_entries];
// The slot the next picture goes into; once the ring is full, that is the oldest one.
uint32_t s_head = 0;
// Number of the last picture taken. The first gets 1, which leaves 0 free to mean "none".
uint32_t s_sequence = 0;

// Decides the switch and makes the store on first use; true when the ring
// has its store.
bool ensure(void)
{
    if (s_enabled < 0) {
        const char* v = std::getenv("PSX_PRESENT_IMAGE_RING");
        // Looks at the first character alone; an unset variable leaves the ring on.
        s_enabled = v && v[0] == '0' ? 0 : 1;
    }
    if (s_enabled == 0)
        return false;
    if (!s_pixels) {
        s_pixels = static_cast<uint16_t*>(std::calloc(k_entries * k_image_px, sizeof(uint16_t)));
        if (!s_pixels) {
            s_enabled = 0;
            return false;
        }
        for (uint32_t i = 0; i < k_entries; i++)
            s_ring[i].pixels = s_pixels + i * k_image_px;
    }
    return true;
}

// Keeps the top 5, 6 and 5 bits: (255, 128, 8) gives 31, 32 and 1, packed as 0xFC01.
uint16_t rgb565(uint32_t r, uint32_t g, uint32_t b)
{
    return static_cast<uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}

// The next entry, filled in but for its picture.
Entry& take(uint32_t frame, uint32_t width)
{
    // Callers must have checked ensure() and the width first: from here on the old picture is
    // given up and the entry counts as valid, though its pixels are still to be written.
    Entry& e = s_ring[s_head];
    s_head = (s_head + 1) % k_entries;
    e.frame = frame;
    e.sequence = ++s_sequence;
    e.width = static_cast<uint16_t>(width);
    e.valid = 1;
    return e;
}

// Expands a picture into a malloc'ed buffer of three bytes per pixel, which the caller must free.
// If the allocation fails, the outputs are left alone.
int copy_rgb(const Entry& e, uint8_t** out, int* width, int* height)
{
    const size_t n = size_t(e.width) * k_rows;
    auto* px = static_cast<uint8_t*>(std::malloc(n * 3));
    if (!px)
        return 0;
    for (size_t i = 0; i < n; i++) {
        const uint16_t p = e.pixels[i];
        // The low bits lost in packing come back as zeros, so white reads as (248, 252, 248).
        px[3 * i] = static_cast<uint8_t>((p >> 8) & 0xF8);
        px[3 * i + 1] = static_cast<uint8_t>((p >> 3) & 0xFC);
        px[3 * i + 2] = static_cast<uint8_t>(p << 3);
    }
    *out = px;
    if (width)
        *width = e.width;
    if (height)
        *height = static_cast<int>(k_rows);
    return 1;
}

}  // namespace

extern "C" {

// The width that keeps the aspect ratio at k_rows high, rounded to nearest and held between 1 and
// k_max_w. At 120 rows, 341 x 240 gives (40920 + 120) / 240 = 171.
int present_image_ring_thumb_w(int width, int height)
{
    if (width < 1 || height < 1)
        return 0;
    const int64_t w = (int64_t(width) * k_rows + height / 2) / height;
    return static_cast<int>(w < 1 ? 1 : w > k_max_w ? k_max_w : w);
}

// Frozen is tested first, so asking a frozen ring does not create the store.
int present_image_ring_accepting(void) { return !s_frozen && ensure() ? 1 : 0; }

// Takes a picture already scaled to k_rows rows, four bytes per pixel in the order red, green,
// blue and one ignored. The stride is in bytes.
void present_image_ring_push(uint32_t frame, const uint8_t* pixels, int width, int stride, int bottom_up)
{
    // The upper bound on width is tested before width * 4, which therefore cannot overflow, and it
    // also keeps the picture inside its slot.
    if (!pixels || width < 1 || width > static_cast<int>(k_max_w) || stride < width * 4 || s_frozen || !ensure())
        return;
    Entry& e = take(frame, static_cast<uint32_t>(width));
    for (uint32_t y = 0; y < k_rows; y++) {
        // A bottom-up source has its last row first, so row 0 of the picture is read from row
        // k_rows - 1.
        const uint8_t* src = pixels + size_t(stride) * (bottom_up ? k_rows - 1 - y : y);
        uint16_t* dst = e.pixels + size_t(y) * e.width;
        for (int x = 0; x < width; x++, src += 4)
            dst[x] = rgb565(src[0], src[1], src[2]);
    }
}

// Takes a full-size picture of 0xAARRGGBB words and shrinks it by averaging the block of source
// pixels behind each stored one. The stride here counts pixels, not bytes.
void present_image_ring_push_argb(uint32_t frame, const uint32_t* pixels, int width, int height, int stride)
{
    if (!pixels || width < 1 || height < 1 || stride < width || s_frozen || !ensure())
        return;
    const uint32_t w = static_cast<uint32_t>(present_image_ring_thumb_w(width, height));
    const uint64_t sw = static_cast<uint64_t>(width), sh = static_cast<uint64_t>(height);
    Entry& e = take(frame, w);
    for (uint32_t i = 0; i < k_rows; i++) {
        uint16_t* dst = e.pixels + size_t(i) * w;
        // Source rows y0 up to but not including y1: at 120 stored rows, a height of 240 gives row
        // 5 the source rows 10 and 11.
        uint64_t y0 = sh * i / k_rows, y1 = sh * (i + 1) / k_rows;
        // A source lower than the picture can give an empty range; widening it to one row repeats
        // source rows: with height 60, rows 0 and 1 both read source row 0.
        y1 = y1 < y0 + 1 ? y0 + 1 : y1;
        y1 = y1 > sh ? sh : y1;
        for (uint32_t j = 0; j < w; j++) {
            uint64_t x0 = sw * j / w, x1 = sw * (j + 1) / w;
            x1 = x1 < x0 + 1 ? x0 + 1 : x1;
            x1 = x1 > sw ? sw : x1;
            uint64_t r = 0, g = 0, b = 0;
            for (uint64_t y = y0; y < y1; y++) {
                const uint32_t* row = pixels + y * static_cast<uint64_t>(stride);
                for (uint64_t x = x0; x < x1; x++) {
                    r += (row[x] >> 16) & 0xFF;
                    g += (row[x] >> 8) & 0xFF;
                    b += row[x] & 0xFF;
                }
            }
            const uint64_t n = (y1 > y0 && x1 > x0) ? (y1 - y0) * (x1 - x0) : 0;
            dst[j] = n ? rgb565(static_cast<uint32_t>(r / n), static_cast<uint32_t>(g / n), static_cast<uint32_t>(b / n))
                       : 0;
        }
    }
}

// While frozen, pushes are dropped but the stored pictures can still be looked up.
void present_image_ring_set_frozen(int flag) { s_frozen = flag != 0; }
int present_image_ring_frozen(void) { return s_frozen ? 1 : 0; }

int present_image_ring_span(uint32_t* lowest, uint32_t* highest, int* count)
{
    uint32_t lo = 0, hi = 0;
    int n = 0;
    if (ensure()) {
        for (const Entry& e : s_ring) {
            if (!e.valid)
                continue;
            // The count, not a zero value, marks the first hit, because 0 is a possible frame
            // number.
            lo = n == 0 || e.frame < lo ? e.frame : lo;
            hi = n == 0 || e.frame > hi ? e.frame : hi;
            n++;
        }
    }
    if (lowest)
        *lowest = lo;
    if (highest)
        *highest = hi;
    if (count)
        *count = n;
    return n;
}

uint32_t present_image_ring_sequence_span(uint32_t* lowest, uint32_t* highest)
{
    uint32_t lo = 0, hi = 0;
    if (ensure()) {
        for (const Entry& e : s_ring) {
            if (!e.valid)
                continue;
            // Here 0 can stand for "not set yet", since sequence numbers start at 1.
            lo = lo == 0 || e.sequence < lo ? e.sequence : lo;
            hi = e.sequence > hi ? e.sequence : hi;
        }
    }
    if (lowest)
        *lowest = lo;
    if (highest)
        *highest = hi;
    return hi;
}

int present_image_ring_get_rgb(uint32_t frame, uint8_t** pixels, int* width, int* height)
{
    if (!pixels || !ensure())
        return 0;
    // Should several pictures carry the same frame number, the first in slot order is returned;
    // the sequence number picks out a particular one.
    for (const Entry& e : s_ring)
        if (e.valid && e.frame == frame)
            return copy_rgb(e, pixels, width, height);
    return 0;
}

int present_image_ring_get_sequence_rgb(uint32_t sequence, uint8_t** pixels, int* width, int* height,
                                        uint32_t* frame)
{
    if (!pixels || !ensure())
        return 0;
    for (const Entry& e : s_ring) {
        if (!e.valid || e.sequence != sequence)
            continue;
        // Set before the copy, so the frame number is reported even if the copy then fails.
        if (frame)
            *frame = e.frame;
        return copy_rgb(e, pixels, width, height);
    }
    return 0;
}

}  // extern "C"
