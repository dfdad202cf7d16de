// Replacement images for textured draws: the query both packs see, one
// hash-list or name-keyed image covering the whole draw, or an image
// composed of the draw's own texels with every ready replacement part
// painted over its share.
//
// A draw never waits: the first request of an image only queues its decode
// on the pack's worker, and a later draw of the same texture finds it.
// Composed images are cached per session under a signature of everything
// their pixels depend on (the page, the box, the hashes of its texels and
// palette, the filter and every part), so VRAM writes never need to find
// them: changed texels make another signature. A composition built while
// some parts were still decoding carries a smaller parts mask and is built
// again once more of them are ready.
#include <algorithm>
#include <array>
#include <cmath>
#include <new>

#include "enhance/duck_texture_key.h"
#include "enhance/hd_textures_internal.h"
#include "render/gl/gl_hd_textures.h"

using namespace hd_textures;

namespace hd_textures {

// Each bound comes from running every coordinate of the box through the window, not just its two
// ends, because masking can fold the range. With mask 1 and offset 0, 4..12 becomes 4..7 then
// 0..4, so the result is 0..7 although both ends map to 4.
bool build_query(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int u0, int v0, int u1, int v1,
                 uint32_t window, HdTextureDrawQuery& q)
{
    // Depth 0 is 4-bit, 1 is 8-bit and 2 is 16-bit. Refusing 3 here also keeps the later shifts by
    // 2 - depth from going negative.
    const uint32_t depth = (texpage >> 7) & 3u;
    if (!native_vram || depth == 3)
        return false;
    if (!(0 <= u0 && u0 <= u1 && u1 <= 255 && 0 <= v0 && v0 <= v1 && v1 <= 255))
        return false;
    // The texture window replaces the masked bits of every coordinate.
    auto windowed = [](int first, int last, uint32_t mask, uint32_t offset, uint8_t& lo, uint8_t& hi) {
        // Mask and offset count in steps of 8 texels, and only offset bits under the mask take
        // effect. Mask 1 with offset 1 clears bit 3 and sets it again, so 0..15 becomes 8..15.
        const uint32_t keep = ~(mask * 8), put = (offset & mask) * 8;
        uint32_t mn = 255, mx = 0;
        for (int c = first; c <= last; c++) {
            const uint32_t w = ((uint32_t(c) & keep) | put) & 255;
            mn = std::min(mn, w);
            mx = std::max(mx, w);
        }
        lo = uint8_t(mn);
        hi = uint8_t(mx);
    };
    q = HdTextureDrawQuery{};
    windowed(u0, u1, window & 31, (window >> 10) & 31, q.u_min, q.u_max);
    windowed(v0, v1, (window >> 5) & 31, (window >> 15) & 31, q.v_min, q.v_max);
    // Page columns are 64 halfwords apart, so texpage 0x1F gives page_x 960 and page_y 256.
    q.page_x = uint16_t((texpage & 15u) * 64);
    q.page_y = (texpage & 0x10u) ? 256 : 0;
    q.depth = uint8_t(depth);
    q.clut_x = clut_x;
    q.clut_y = clut_y;
    q.vram = native_vram;
    q.vram_words = k_vram_words;
    return true;
}

}  // namespace hd_textures

// Keeps the memory behind an acquired image alive. A composition is shared with the session's
// cache, so its pixels outlive an eviction while a lease still points at them.
struct GpuHdTextureLease {
    HdTexturePixels hash_pixels{};
    DuckTexturePixels duck_pixels{};
    std::shared_ptr<Composition> composition;
};

namespace {

// Decoded parts are tracked as bits of one 64-bit mask, so this cannot grow past 64 without
// widening parts_mask.
constexpr size_t k_max_parts = 64;
constexpr size_t k_signature_head = 5;
// The 5 and the 10 must equal the number of words signature_of writes for its head and for each
// part, or the array overflows.
constexpr size_t k_signature_words = k_signature_head + 10 * k_max_parts;

// Fixed storage lets a lookup run without allocating. Words from size onward are never set and
// must not be read.
struct Signature {
    std::array<uint64_t, k_signature_words> words;
    size_t size = 0;
};

struct Palette {
    uint16_t entries[256];
    size_t size = 0;
};

// A negative result latches dump_failed and keeps the message as the status text. Callers test
// that flag first, so a failing dump is not tried again on every draw.
void record_dump(Session& s, const HdTextureDrawQuery& q, int semi)
{
    if (dumps_suppressed.load(std::memory_order_acquire))
        return;
    char msg[256] = "";
    if (duck_texture_pack_dump_draw(s.duck_pack, &q, semi, msg, sizeof msg) < 0) {
        s.dump_failed = true;
        s.status_text = msg;
    }
}

void release_lease(GpuHdTextureLease* lease)
{
    if (!lease)
        return;
    hd_texture_pixels_release(&lease->hash_pixels);
    duck_texture_pixels_release(&lease->duck_pixels);
    delete lease;
}

// Hands out the image of the whole matched upload, which may be larger than the draw, and derives
// where that upload starts on the texture page. A match counts in the statistics even while its
// decode is pending.
bool acquire_hash(Session& s, const HdTextureDrawQuery& q, GpuHdTextureLease& lease, GpuHdTextureImage& out)
{
    HdTexturePackMatch m{};
    if (hd_texture_pack_match(s.hash_pack, &q, &m) != 1)
        return false;
    s.stats.matched_draws++;
    hd_texture_pack_request_decode(s.hash_pack, m.texture_crc, m.palette_crc);
    if (hd_texture_pack_acquire_decoded(s.hash_pack, m.texture_crc, m.palette_crc, &lease.hash_pixels) != 1)
        return false;
    const int t = 4 >> q.depth;  // texels per halfword
    out.pixels = lease.hash_pixels.pixels;
    out.width = lease.hash_pixels.width;
    out.height = lease.hash_pixels.height;
    out.stride = lease.hash_pixels.stride;
    // Upload widths are in halfwords: 16 halfwords of 4-bit texture stand for 64 texels.
    out.span_u = uint32_t(t) * m.upload_width;
    out.span_v = m.upload_height;
    // The match offset counts halfwords, so u_min is first rounded down to a halfword edge. In
    // 4-bit, u_min 70 with origin_x 3 gives 68 - 12 = 56. The result is negative when the upload
    // begins left of the page.
    out.origin_u = (q.u_min / t * t) - t * m.origin_x;
    out.origin_v = q.v_min - m.origin_y;
    // Both checksums go into the key, so one texture drawn with two palettes makes two images.
    out.key = uint64_t(m.texture_crc) << 32 | m.palette_crc;
    out.kind = 1;
    return true;
}

void palette_of(const HdTextureDrawQuery& q, Palette& p)
{
    // 16-bit texels carry their own colour, so their palette is empty.
    p.size = q.depth == HD_TEXTURE_DEPTH_4BIT ? 16 : q.depth == HD_TEXTURE_DEPTH_8BIT ? 256 : 0;
    const uint16_t* row = q.vram + size_t(q.clut_y % 512) * 1024;
    // Entries wrap within the same VRAM row: with clut_x 1016, entry 8 is read from column 0.
    for (size_t i = 0; i < p.size; i++)
        p.entries[i] = row[(q.clut_x + i) % 1024];
}

// Writes the page, box, content hashes, filter and then ten words per part, in part order.
// Anything new that changes how a composition is painted must be added here, or a stale image
// would be found.
void signature_of(const Session& s, const HdTextureDrawQuery& q, const Palette& pal, const DuckTextureMatch* parts,
                  size_t n, Signature& sig)
{
    const unsigned shift = 2 - q.depth;
    // The hash works on whole halfwords. In 4-bit at page_x 64, u 5..18 covers columns 65..68, so
    // texels sharing an edge halfword count too.
    const uint32_t x0 = q.page_x + (q.u_min >> shift), x1 = q.page_x + (q.u_max >> shift);
    const uint32_t y0 = q.page_y + q.v_min, y1 = q.page_y + q.v_max;
    uint64_t* w = sig.words.data();
    size_t i = 0;
    w[i++] = q.page_x + (uint64_t(q.page_y) << 16) + (uint64_t(q.depth) << 32);
    w[i++] = q.u_min + (uint64_t(q.v_min) << 8) + (uint64_t(q.u_max) << 16) + (uint64_t(q.v_max) << 24);
    w[i++] = duck_texture_hash_rect(q.vram, q.vram_words, x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    w[i++] = duck_texture_hash_words_le(pal.entries, pal.size);
    w[i++] = duck_texture_pack_linear_filter(s.duck_pack) ? 1 : 0;
    for (size_t p = 0; p < n; p++) {
        const DuckTextureMatch& m = parts[p];
        w[i++] = m.id;
        // A negative base or clip wraps to a large unsigned value, which still tells it apart from
        // every other one.
        w[i++] = uint32_t(m.base_u);
        w[i++] = uint32_t(m.base_v);
        w[i++] = m.tex_width;
        w[i++] = m.tex_height;
        w[i++] = uint32_t(m.clip_u);
        w[i++] = uint32_t(m.clip_v);
        w[i++] = m.clip_width;
        w[i++] = m.clip_height;
        w[i++] = m.key.semi_transparent;
    }
    sig.size = i;
}

// The parts mask must match exactly, so a partly decoded version never stands in for a fuller one.
// A hit refreshes last_use, which protects the entry from eviction in compose.
std::shared_ptr<Composition> find_composition(Session& s, uint64_t mask, const Signature& sig)
{
    for (const std::shared_ptr<Composition>& c : s.compositions)
        if (c->parts_mask == mask && c->signature.size() == sig.size &&
            std::equal(c->signature.begin(), c->signature.end(), sig.words.begin())) {
            s.stats.composition_hits++;
            c->last_use = ++s.use_clock;
            return c;
        }
    return nullptr;
}

// Adding 15 rounds to the nearest value: 16 gives 4095 / 31 = 132, and 31 gives 255.
uint8_t widen5(uint32_t c) { return uint8_t((c * 255 + 15) / 31); }

// The classes a replacement pixel falls in; a part drawn opaque knows only
// the first two.
enum PixelClass { k_clear, k_opaque, k_semi };

// For a semi-transparent part, black with alpha 255 is clear, black with alpha 128 is semi, and
// any other colour above alpha 242 is opaque. For an opaque part only alpha 128 and up counts.
PixelClass class_of(const uint8_t* px, bool semi)
{
    if (!semi)
        return px[3] >= 128 ? k_opaque : k_clear;
    if (!px[0] && !px[1] && !px[2] && !px[3])
        return k_clear;
    if (px[3] <= 242)
        return k_semi;
    return (px[0] || px[1] || px[2]) ? k_opaque : k_clear;
}

// Plain division rounds toward zero, which is wrong for parts starting left of or above the box:
// -3 / 4 must give -1 here, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// The draw's own texels, upscaled to W x H.
void paint_base(const HdTextureDrawQuery& q, const Palette& pal, uint32_t W, uint32_t H, uint8_t* out)
{
    const unsigned shift = 2 - q.depth;
    const uint32_t W0 = q.u_max - q.u_min + 1u, H0 = q.v_max - q.v_min + 1u;
    for (uint32_t y = 0; y < H; y++) {
        // Samples at the output row's centre in integer arithmetic. With H0 2 and H 4, rows 0 and
        // 1 take texel row 0, rows 2 and 3 take row 1, and the result never reaches H0.
        const uint32_t v = q.v_min + uint32_t((2ull * y + 1) * H0 / (2ull * H));
        // Rows and columns are read without wrapping; compose must have refused boxes that cross
        // the VRAM edge.
        const uint16_t* row = q.vram + size_t(q.page_y + v) * 1024;
        for (uint32_t x = 0; x < W; x++) {
            const uint32_t u = q.u_min + uint32_t((2ull * x + 1) * W0 / (2ull * W));
            const uint16_t word = row[q.page_x + (u >> shift)];
            uint16_t colour = word;
            if (q.depth == HD_TEXTURE_DEPTH_4BIT)
                colour = pal.entries[(word >> ((u & 3) * 4)) & 15];
            else if (q.depth == HD_TEXTURE_DEPTH_8BIT)
                colour = pal.entries[(word >> ((u & 1) * 8)) & 255];
            uint8_t* px = out + (size_t(y) * W + x) * 4;
            px[0] = widen5(colour & 31);
            px[1] = widen5((colour >> 5) & 31);
            px[2] = widen5((colour >> 10) & 31);
            // Only an all-zero colour is transparent. Bit 15 gives 128 and the rest 255, the same
            // alpha values paint_part writes.
            px[3] = colour == 0 ? 0 : (colour & 0x8000) ? 128 : 255;
        }
    }
}

// One part's image over its clip rectangle, nearest source pixel for the
// alpha class and, with the pack's linear filter, the colour blended from
// the taps of that same class.
void paint_part(const HdTextureDrawQuery& q, const DuckTextureMatch& m, const DuckTexturePixels& img, bool linear,
                uint32_t W, uint32_t H, uint8_t* out)
{
    const int64_t W0 = q.u_max - q.u_min + 1, H0 = q.v_max - q.v_min + 1;
    const int64_t cu = m.clip_u, cv = m.clip_v, cw = m.clip_width, ch = m.clip_height;
    // The range is rounded outward and the centre tests below trim it. For a box at u 10 that is
    // 10 texels wide, W 15, and a clip of 12..14, x runs 3..7; pixel 7 has its centre at 15.0 and
    // is skipped.
    const int64_t x_begin = std::clamp<int64_t>(floor_div((cu - q.u_min) * W, W0), 0, W);
    const int64_t x_end = std::clamp<int64_t>(ceil_div((cu + cw - q.u_min) * W, W0), 0, W);
    const int64_t y_begin = std::clamp<int64_t>(floor_div((cv - q.v_min) * H, H0), 0, H);
    const int64_t y_end = std::clamp<int64_t>(ceil_div((cv + ch - q.v_min) * H, H0), 0, H);
    const int64_t iw = img.width, ih = img.height;
    const bool semi = m.key.semi_transparent != 0;
    // Coordinates past the image repeat its border pixel, so filter taps never read outside it.
    auto source = [&](int64_t x, int64_t y) {
        return img.pixels + size_t(std::clamp<int64_t>(y, 0, ih - 1)) * img.stride +
               size_t(std::clamp<int64_t>(x, 0, iw - 1)) * 4;
    };
    for (int64_t y = y_begin; y < y_end; y++) {
        const double tv = q.v_min + (y + 0.5) * double(H0) / double(H);
        if (tv < cv || tv >= cv + ch)
            continue;
        // Measured from the part's base, not its clip, so a clipped part shows the right slice. An
        // image 128 high for 32 texels with base_v 8 maps tv 10.125 to row 8.5.
        const double sy = double(ih) * (tv - m.base_v) / m.tex_height;
        for (int64_t x = x_begin; x < x_end; x++) {
            const double tu = (x + 0.5) * double(W0) / double(W) + q.u_min;
            if (tu < cu || tu >= cu + cw)
                continue;
            const double sx = double(iw) * (tu - m.base_u) / m.tex_width;
            const uint8_t* near = source(int64_t(std::floor(sx)), int64_t(std::floor(sy)));
            uint8_t* px = out + (size_t(y) * W + size_t(x)) * 4;
            const PixelClass cls = class_of(near, semi);
            if (cls == k_clear) {
                // A clear replacement pixel erases what lies beneath, so the original texel does
                // not show through the new image's holes.
                px[0] = px[1] = px[2] = px[3] = 0;
                continue;
            }
            px[3] = cls == k_semi ? 128 : 255;
            double sum[3] = {0, 0, 0}, weight = 0;
            if (linear) {
                // Pixel centres sit at .5, so sx 2.5 gives fx 2.0 and takes its colour from column
                // 2 alone.
                const double fx = sx - 0.5, fy = sy - 0.5;
                const int64_t tx = int64_t(std::floor(fx)), ty = int64_t(std::floor(fy));
                const double ax = fx - double(tx), ay = fy - double(ty);
                for (int j = 0; j < 2; j++)
                    for (int i = 0; i < 2; i++) {
                        const uint8_t* tap = source(tx + i, ty + j);
                        // Skipping other classes keeps the hidden colour of clear pixels from
                        // bleeding into edges; dividing by the summed weight below makes up for
                        // the missing taps.
                        if (class_of(tap, semi) != cls)
                            continue;
                        const double wt = (i ? ax : 1 - ax) * (j ? ay : 1 - ay);
                        for (int c = 0; c < 3; c++)
                            sum[c] += wt * tap[c];
                        weight += wt;
                    }
            }
            for (int c = 0; c < 3; c++)
                px[c] = weight > 0 ? uint8_t(std::clamp(sum[c] / weight + 0.5, 0.0, 255.0)) : near[c];
        }
    }
}

// Returns null when the box wraps or the image would be too large. The caller keeps ownership of
// the decoded parts.
std::shared_ptr<Composition> compose(Session& s, const HdTextureDrawQuery& q, const DuckTextureMatch* parts,
                                     const DuckTexturePixels* decoded, size_t n, const Signature& sig,
                                     const Palette& pal)
{
    const unsigned shift = 2 - q.depth;
    // Draws that wrap around VRAM are not composed.
    if (q.page_x + (q.u_max >> shift) > 1023 || q.page_y + q.v_max >= 512)
        return nullptr;
    const uint32_t W0 = q.u_max - q.u_min + 1u, H0 = q.v_max - q.v_min + 1u;
    uint64_t mask = 0;
    double fx = 1.0, fy = 1.0;
    for (size_t i = 0; i < n; i++) {
        // Undecoded parts get no mask bit, and zero sizes are left out because paint_part divides
        // by them.
        if (!decoded[i].pixels || !parts[i].tex_width || !parts[i].tex_height)
            continue;
        mask |= 1ull << i;
        // The sharpest part sets the scale of the whole image on each axis, never below 1: parts
        // at 2x and 4x over a 100-texel box give a width of 400.
        fx = std::max(fx, double(decoded[i].width) / parts[i].tex_width);
        fy = std::max(fy, double(decoded[i].height) / parts[i].tex_height);
    }
    // An earlier draw may already have built this same partial set, so it is not painted again on
    // each draw while the other parts decode.
    if (auto hit = find_composition(s, mask, sig))
        return hit;
    const double Wd = std::ceil(fx * W0), Hd = std::ceil(fy * H0);
    // Checked as doubles before narrowing to 32 bits. 4096 x 4096 takes exactly the 64 MiB budget
    // and passes; anything bigger could not fit even in an empty cache.
    if (Wd > k_max_composition_side || Hd > k_max_composition_side || Wd * Hd * 4 > double(k_composition_budget))
        return nullptr;
    const uint32_t W = uint32_t(Wd), H = uint32_t(Hd);
    const uint64_t bytes = uint64_t(W) * H * 4;
    // Evicts the least recently used entries until both limits hold. composition_bytes must stay
    // the sum of the cached pixel sizes, so each size is subtracted before its entry goes.
    while (!s.compositions.empty() &&
           (s.compositions.size() >= k_max_compositions || s.composition_bytes + bytes > k_composition_budget)) {
        auto oldest = std::min_element(s.compositions.begin(), s.compositions.end(),
                                       [](const auto& a, const auto& b) { return a->last_use < b->last_use; });
        s.composition_bytes -= (*oldest)->pixels.size();
        s.compositions.erase(oldest);
    }
    auto c = std::make_shared<Composition>();
    c->signature.assign(sig.words.begin(), sig.words.begin() + ptrdiff_t(sig.size));
    c->parts_mask = mask;
    c->width = W;
    c->height = H;
    s.stats.composition_builds++;
    s.stats.composition_pixels += uint64_t(W) * H;
    c->pixels.assign(bytes, 0);
    paint_base(q, pal, W, H, c->pixels.data());
    const bool linear = duck_texture_pack_linear_filter(s.duck_pack) != 0;
    // Parts are painted in match order, so a later one wins where they overlap.
    for (size_t i = 0; i < n; i++)
        if (mask >> i & 1)
            paint_part(q, parts[i], decoded[i], linear, W, H, c->pixels.data());
    // Each build gets a new key, so the renderer cannot mistake a fuller composition for the
    // partial one it replaces.
    c->key = ++composition_serial | 1ull << 63;
    c->last_use = ++s.use_clock;
    s.compositions.push_back(c);
    s.composition_bytes += bytes;
    return c;
}

// Looks for the finished composition first, and only on a miss asks for decodes and builds from
// whatever parts are ready. With none ready the draw gets no image.
bool acquire_composed(Session& s, const HdTextureDrawQuery& q, const DuckTextureMatch* parts, size_t n,
                      GpuHdTextureLease& lease, GpuHdTextureImage& out)
{
    Palette pal;
    palette_of(q, pal);
    Signature sig;
    signature_of(s, q, pal, parts, n, sig);
    // Shifting a 64-bit value by 64 is undefined, hence the separate case; three parts give mask
    // 7.
    const uint64_t every = n >= 64 ? ~0ull : (1ull << n) - 1;
    std::shared_ptr<Composition> c = find_composition(s, every, sig);
    if (!c) {
        DuckTexturePixels decoded[k_max_parts] = {};
        bool any = false;
        for (size_t i = 0; i < n; i++) {
            duck_texture_pack_request_decode(s.duck_pack, parts[i].id);
            any |= duck_texture_pack_acquire_decoded(s.duck_pack, parts[i].id, &decoded[i]) == 1;
        }
        if (any)
            c = compose(s, q, parts, decoded, n, sig, pal);
        // The composition has its own painted pixels, so the decoded parts can go at once.
        for (size_t i = 0; i < n; i++)
            duck_texture_pixels_release(&decoded[i]);
    }
    if (!c)
        return false;
    out.pixels = c->pixels.data();
    out.width = c->width;
    out.height = c->height;
    out.stride = c->width * 4;
    out.origin_u = q.u_min;
    out.origin_v = q.v_min;
    out.span_u = q.u_max - q.u_min + 1u;
    out.span_v = q.v_max - q.v_min + 1u;
    out.key = c->key;
    out.kind = 4;
    // Moving the pointer leaves the pixel buffer where it is, so out.pixels stays valid for as
    // long as the lease lives.
    lease.composition = std::move(c);
    return true;
}

// One part covering the whole box is passed on as it is; several parts, or one that leaves some of
// the box bare, go through composition.
bool acquire_duck(Session& s, const HdTextureDrawQuery& q, int semi, bool gl, GpuHdTextureLease& lease,
                  GpuHdTextureImage& out)
{
    DuckTextureMatch parts[k_max_parts];
    uint64_t n = 0;
    int r = 0;
    try {
        r = duck_texture_pack_match_parts(s.duck_pack, &q, semi, parts, k_max_parts, &n);
    } catch (...) {
        r = 0;
    }
    if (r != 1 || n == 0)
        return false;
    s.stats.matched_draws++;
    const DuckTextureMatch& m = parts[0];
    // The box is inclusive and the clip end is not: a clip from 0 with width 64 covers u_max 63,
    // since 64 > 63.
    const bool whole = n == 1 && m.clip_u <= q.u_min && m.clip_v <= q.v_min && m.clip_u + m.clip_width > q.u_max &&
                       m.clip_v + m.clip_height > q.v_max;
    if (!whole)
        return acquire_composed(s, q, parts, size_t(n), lease, out);
    uint32_t w = 0, h = 0;
    // Asking the renderer first avoids decoding again an image it already holds; only the size is
    // needed then, and pixels stays null.
    if (gl && gl_renderer_hd_texture_cached(m.id, generation, &w, &h)) {
        // The renderer holds it already: no pixels to hand over.
        out.width = w;
        out.height = h;
        out.stride = w * 4;
    } else {
        duck_texture_pack_request_decode(s.duck_pack, m.id);
        if (duck_texture_pack_acquire_decoded(s.duck_pack, m.id, &lease.duck_pixels) != 1)
            return false;
        out.pixels = lease.duck_pixels.pixels;
        out.width = lease.duck_pixels.width;
        out.height = lease.duck_pixels.height;
        out.stride = lease.duck_pixels.stride;
    }
    // The span is the full texture, not the drawn box, so different draws of one texture can share
    // a single cached image.
    out.span_u = m.tex_width;
    out.span_v = m.tex_height;
    out.origin_u = m.base_u;
    out.origin_v = m.base_v;
    out.key = m.id;
    out.kind = m.key.semi_transparent ? 3 : 2;
    return true;
}

// The path shared by both public entry points. On every failure a non-null out is left zeroed, so
// the caller can release it regardless.
int acquire(bool gl, uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int u0, int v0, int u1, int v1,
            uint32_t window, int semi, GpuHdTextureImage* out)
{
    if (!out)
        return 0;
    *out = GpuHdTextureImage{};
    if (!session)
        return 0;
    Session& s = *session;
    s.stats.draw_queries++;
    HdTextureDrawQuery q;
    if (!build_query(texpage, clut_x, clut_y, u0, v0, u1, v1, window, q))
        return 0;
    // Dumping comes before the replacements test so that it also works with replacements switched
    // off.
    if (s.dump && !s.dump_failed)
        record_dump(s, q, semi);
    if (!s.replacements)
        return 0;
    auto* lease = new (std::nothrow) GpuHdTextureLease;
    if (!lease)
        return 0;
    bool ok = false;
    try {
        ok = s.hash_pack ? acquire_hash(s, q, *lease, *out) : acquire_duck(s, q, semi, gl, *lease, *out);
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes a draw without a replacement, since no exception may cross
        // the C interface.
        ok = false;
    }
    if (!ok) {
        release_lease(lease);
        *out = GpuHdTextureImage{};
        return 0;
    }
    out->generation = generation;
    // From here the caller owns the lease and gives it back through gpu_hd_textures_release_image.
    out->lease = lease;
    s.stats.ready_draws++;
    return 1;
}

}  // namespace

extern "C" {

// On success pixels may be null, which means the renderer's cache already holds the image for this
// key and generation.
int gpu_hd_textures_acquire_gl_draw(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int u_min, int v_min,
                                    int u_max, int v_max, uint32_t texture_window, int semi_transparent,
                                    GpuHdTextureImage* out)
{
    return acquire(true, texpage, clut_x, clut_y, u_min, v_min, u_max, v_max, texture_window, semi_transparent,
                   out);
}

int gpu_hd_textures_acquire_draw(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int u_min, int v_min,
                                 int u_max, int v_max, uint32_t texture_window, int semi_transparent,
                                 GpuHdTextureImage* out)
{
    return acquire(false, texpage, clut_x, clut_y, u_min, v_min, u_max, v_max, texture_window, semi_transparent,
                   out);
}

void gpu_hd_textures_release_image(GpuHdTextureImage* image)
{
    if (!image)
        return;
    // Zeroing the image after freeing its lease makes a second release of the same struct
    // harmless.
    release_lease(image->lease);
    *image = GpuHdTextureImage{};
}

// Only records the draw for dumping and never looks for a replacement. Draws that build_query
// refuses are not counted.
void gpu_hd_textures_observe_draw(uint32_t texpage, int clut_x, int clut_y, const int box[4],
                                  uint32_t texture_window, int semi_transparent)
{
    if (!session || !session->dump || session->dump_failed || !box)
        return;
    HdTextureDrawQuery q;
    if (!build_query(uint16_t(texpage), uint16_t(clut_x), uint16_t(clut_y), box[0], box[1], box[2], box[3],
                     texture_window, q))
        return;
    session->stats.draw_queries++;
    record_dump(*session, q, semi_transparent);
}

}  // extern "C"
