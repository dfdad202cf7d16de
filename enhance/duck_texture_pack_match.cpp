// Draw matching of the name-keyed pack: which replacement files cover the
// texels a draw samples.
//
// A draw samples either a texture the game uploaded (found through the
// tracked Uploads under it and their Sources' hashes) or a region of a
// texture page (found by hashing the VRAM at every page-texture position
// the catalogue knows). The answer is a list of up to 64 parts, each a file
// with the part of the draw's u/v box it covers, which the caller composes.
//
// Each call is bounded whatever the catalogue holds: 4096 entries examined,
// 4096 page groups, 4 MiB of VRAM newly hashed and 256 candidates; past any
// of them the query fails whole rather than answering with a partial list.
// Answers, misses included, are cached per distinct query (256 of them) and
// page hashes per rectangle; tracking forgets both when VRAM under them
// changes, so a repeated draw costs one linear search.
#include <algorithm>
#include <exception>

#include "enhance/duck_texture_pack_internal.h"

using namespace duck_pack;

namespace {

constexpr size_t k_max_parts = 64, k_max_candidates = 256, k_max_answers = 256;
constexpr uint32_t k_max_examined = 4096, k_max_groups = 4096;
constexpr uint64_t k_max_hashed_bytes = 4ull << 20;

struct Search {
    DuckTexturePack& pack;
    const HdTextureDrawQuery& q;
    const Rect& r;  // the sampled VRAM
    int32_t t;
    std::vector<DuckTextureMatch> candidates;
    uint32_t examined = 0, groups = 0;
    uint64_t hashed_bytes = 0;
    bool overflow = false;
};

// Counts one more entry looked at; false once the search must end.
bool examine(Search& s)
{
    if (++s.examined > k_max_examined)
        s.overflow = true;
    return !s.overflow;
}

// Adds entry index as a candidate when the draw's palette is the entry's and
// its texture, placed at (base_u, base_v) and cut to clip (VRAM), covers
// some of the draw's texels. False once the search must end.
bool offer(Search& s, size_t index, int32_t base_u, int32_t base_v, const Rect& clip)
{
    if (s.candidates.size() >= k_max_candidates) {
        s.overflow = true;
        return false;
    }
    const Entry& e = s.pack.entries[index];
    const DuckTextureKey& k = e.key;
    const HdTextureDrawQuery& q = s.q;
    uint64_t palette_hash = 0;
    if (q.depth < 2) {
        const uint32_t size = q.depth == 0 ? 16 : 256;
        if (k.palette_max < k.palette_min || k.palette_max >= size || q.clut_x > k_vram_width - 1 ||
            q.clut_x % 16 != 0 || q.clut_y > k_vram_height - 1)
            return true;
        uint32_t n;
        if (k.palette_min == 0 && k.palette_max == size - 1) {
            n = std::min<uint32_t>(size, k_vram_width - q.clut_x);
        } else {
            if (uint32_t(q.clut_x) + k.palette_max > k_vram_width - 1)
                return true;
            // From entry 0, as dumps hash it.
            n = uint32_t(k.palette_max - k.palette_min) + 1;
        }
        palette_hash = duck_texture_hash_words_le(q.vram + size_t(q.clut_y) * k_vram_width + q.clut_x, n);
    }
    if (palette_hash != k.palette_hash)
        return true;
    const int32_t cx = int32_t(clip.x) - q.page_x, cy = int32_t(clip.y) - q.page_y;
    const int32_t u_lo = std::max({cx * s.t, base_u, int32_t(q.u_min)});
    const int32_t u_hi =
        std::min({(cx + int32_t(clip.w)) * s.t, base_u + int32_t(k.region_width), int32_t(q.u_max) + 1});
    const int32_t v_lo = std::max({cy, base_v, int32_t(q.v_min)});
    const int32_t v_hi = std::min({cy + int32_t(clip.h), base_v + int32_t(k.region_height), int32_t(q.v_max) + 1});
    if (u_hi <= u_lo || v_hi <= v_lo)
        return true;
    DuckTextureMatch m{};
    m.key = k;
    m.id = index + 1;
    m.path = e.path.c_str();
    m.base_u = base_u;
    m.base_v = base_v;
    m.tex_width = k.region_width;
    m.tex_height = k.region_height;
    m.clip_u = u_lo;
    m.clip_v = v_lo;
    m.clip_width = uint16_t(u_hi - u_lo);
    m.clip_height = uint16_t(v_hi - v_lo);
    s.candidates.push_back(m);
    return true;
}

// Textures the game uploaded under the draw, by their Sources' hashes.
bool search_uploads(Search& s)
{
    DuckTexturePack& p = s.pack;
    const auto& index = p.upload_index[s.q.depth];
    for (const Upload& u : p.uploads) {
        if (!overlaps(u.live, s.r))
            continue;
        u.source->drawn = 1;
        const auto found = index.find(u.source->hash);
        if (found == index.end())
            continue;
        const Rect& src = u.source->rect;
        for (const size_t i : found->second) {
            if (!examine(s))
                return false;
            const DuckTextureKey& k = p.entries[i].key;
            if (k.source_width != src.w || k.source_height != src.h)
                continue;
            const uint32_t t = uint32_t(s.t);
            const Rect placed{src.x + k.region_x / t, src.y + k.region_y, k.region_width / t, k.region_height};
            if (!overlaps(placed, s.r))
                continue;
            const int32_t base_u = (int32_t(src.x) - s.q.page_x) * s.t + k.region_x;
            const int32_t base_v = int32_t(src.y) + k.region_y - s.q.page_y;
            if (!offer(s, i, base_u, base_v, u.live))
                return false;
        }
    }
    return true;
}

// Page textures: the VRAM at every region the catalogue names, hashed.
bool search_pages(Search& s)
{
    DuckTexturePack& p = s.pack;
    const HdTextureDrawQuery& q = s.q;
    for (const auto& [region, group] : p.page_groups[q.depth]) {
        const uint32_t t = uint32_t(s.t);
        const Rect g{q.page_x + group.x / t, q.page_y + group.y, group.width / t, group.height};
        if (!overlaps(g, s.r))
            continue;
        const auto cached = std::find_if(p.rect_hashes.begin(), p.rect_hashes.end(), [&](const RectHash& h) {
            return h.vram == q.vram && uint32_t(h.x) == g.x && uint32_t(h.y) == g.y && uint32_t(h.w) == g.w &&
                   uint32_t(h.h) == g.h;
        });
        if (cached == p.rect_hashes.end())
            s.hashed_bytes += uint64_t(g.w) * g.h * 2;
        if (++s.groups > k_max_groups || s.hashed_bytes > k_max_hashed_bytes) {
            s.overflow = true;
            return false;
        }
        uint64_t hash;
        if (cached != p.rect_hashes.end()) {
            hash = cached->hash;
        } else {
            hash = duck_texture_hash_rect(q.vram, q.vram_words, g.x, g.y, g.w, g.h);
            if (p.hash_cache_entries) {
                if (p.rect_hashes.size() >= p.hash_cache_entries)
                    p.rect_hashes.erase(p.rect_hashes.begin());
                p.rect_hashes.push_back(RectHash{int32_t(g.x), int32_t(g.y), int32_t(g.w), int32_t(g.h), hash, q.vram});
            }
        }
        const auto found = group.hash.find(hash);
        if (found == group.hash.end())
            continue;
        for (const size_t i : found->second)
            if (!examine(s) || !offer(s, i, int32_t(group.x), int32_t(group.y), g))
                return false;
    }
    return true;
}

bool same_part(const DuckTextureMatch& a, const DuckTextureMatch& b)
{
    return a.key.page == b.key.page && a.key.format == b.key.format && a.key.hash == b.key.hash &&
           a.key.palette_hash == b.key.palette_hash && a.key.palette_min == b.key.palette_min &&
           a.key.palette_max == b.key.palette_max && a.base_u == b.base_u && a.base_v == b.base_v &&
           a.tex_width == b.tex_width && a.tex_height == b.tex_height && a.clip_u == b.clip_u &&
           a.clip_v == b.clip_v && a.clip_width == b.clip_width && a.clip_height == b.clip_height;
}

// Page textures first, then larger ones, then catalogue order and position.
bool drawn_before(const DuckTextureMatch& a, const DuckTextureMatch& b)
{
    if (a.key.page != b.key.page)
        return a.key.page > b.key.page;
    const uint32_t area_a = uint32_t(a.tex_width) * a.tex_height, area_b = uint32_t(b.tex_width) * b.tex_height;
    if (area_a != area_b)
        return area_a > area_b;
    if (a.id != b.id)
        return a.id < b.id;
    if (a.clip_v != b.clip_v)
        return a.clip_v < b.clip_v;
    return a.clip_u < b.clip_u;
}

bool same_query(const MatchCache& c, const HdTextureDrawQuery& q, uint32_t draw)
{
    const HdTextureDrawQuery& k = c.query;
    return c.draw == draw && k.vram == q.vram && k.page_x == q.page_x && k.page_y == q.page_y &&
           k.depth == q.depth && k.clut_x == q.clut_x && k.clut_y == q.clut_y && k.u_min == q.u_min &&
           k.u_max == q.u_max && k.v_min == q.v_min && k.v_max == q.v_max;
}

int answer(const MatchCache& c, DuckTextureMatch* out, uint64_t capacity, uint64_t* count)
{
    if (capacity < c.parts.size())
        return -1;
    std::copy(c.parts.begin(), c.parts.end(), out);
    *count = c.parts.size();
    return c.result;
}

int match_parts(DuckTexturePack& p, const HdTextureDrawQuery& q, int semi_transparent, DuckTextureMatch* out,
                uint64_t capacity, uint64_t* count)
{
    Rect r;
    if (!query_rect(q, r))
        return 0;
    const uint32_t draw = semi_transparent ? 1 : 0;
    for (const MatchCache& c : p.match_cache)
        if (same_query(c, q, draw))
            return answer(c, out, capacity, count);

    Search s{p, q, r, int32_t(texels_per_halfword(q.depth)), {}};
    if (search_uploads(s))
        search_pages(s);
    if (s.overflow && !p.page_budget_noted) {
        note(p, "page candidate geometry/hash budget exceeded");
        p.page_budget_noted = 1;
    }

    std::vector<DuckTextureMatch> parts;
    for (const DuckTextureMatch& c : s.candidates) {
        const auto listed =
            std::find_if(parts.begin(), parts.end(), [&](const DuckTextureMatch& m) { return same_part(m, c); });
        if (listed == parts.end())
            parts.push_back(c);
        else if (c.key.semi_transparent == draw && listed->key.semi_transparent != draw)
            *listed = c;  // the file made for this kind of draw
    }
    int result;
    if (s.overflow || parts.size() > k_max_parts) {
        parts.clear();
        result = -1;
    } else if (std::any_of(parts.begin(), parts.end(),
                           [&](const DuckTextureMatch& m) { return p.entries[m.id - 1].ambiguous; })) {
        // Which file was meant cannot be told: the game's own texture shows.
        parts.clear();
        result = 2;
    } else {
        result = parts.empty() ? 0 : 1;
    }
    std::stable_sort(parts.begin(), parts.end(), drawn_before);

    if (p.match_cache.size() >= k_max_answers)
        p.match_cache.erase(p.match_cache.begin());
    p.match_cache.push_back(MatchCache{q, draw, result, std::move(parts)});
    return answer(p.match_cache.back(), out, capacity, count);
}

}  // namespace

namespace duck_pack {

bool query_rect(const HdTextureDrawQuery& q, Rect& out)
{
    if (!q.vram || q.vram_words < k_vram_words || q.depth > 2 || q.u_max < q.u_min || q.v_max < q.v_min ||
        (q.page_x & ~0x3C0u) != 0 || (q.page_y != 0 && q.page_y != 256))
        return false;
    const uint32_t s = q.depth == 0 ? 2 : q.depth == 1 ? 1 : 0;
    if (q.page_x + 256 / texels_per_halfword(q.depth) > k_vram_width)
        return false;
    out = Rect{q.page_x + (uint32_t(q.u_min) >> s), uint32_t(q.page_y) + q.v_min,
               (uint32_t(q.u_max) >> s) - (uint32_t(q.u_min) >> s) + 1, uint32_t(q.v_max) - q.v_min + 1};
    return q.page_x + (uint32_t(q.u_max) >> s) <= k_vram_width - 1 && out.y + out.h <= k_vram_height;
}

void forget_matches(DuckTexturePack& p, const Rect& part)
{
    std::erase_if(p.rect_hashes, [&](const RectHash& r) {
        return overlaps(Rect{uint32_t(r.x), uint32_t(r.y), uint32_t(r.w), uint32_t(r.h)}, part);
    });
    std::erase_if(p.match_cache, [&](const MatchCache& c) {
        const HdTextureDrawQuery& q = c.query;
        if (overlaps(Rect{q.page_x, q.page_y, 256 / texels_per_halfword(q.depth), 256}, part))
            return true;
        if (q.depth == 2)
            return false;
        const uint32_t count = std::min<uint32_t>(k_vram_width - std::min<uint32_t>(q.clut_x, k_vram_width),
                                                  q.depth == 0 ? 16 : 256);
        return count > 0 && overlaps(Rect{q.clut_x, q.clut_y, count, 1}, part);
    });
}

}  // namespace duck_pack

extern "C" {

int duck_texture_pack_match_parts(DuckTexturePack* pack, const HdTextureDrawQuery* query, int semi_transparent,
                                  DuckTextureMatch* out, uint64_t capacity, uint64_t* count)
{
    if (!count)
        return -1;
    *count = 0;
    if (!pack || !query || (!out && capacity != 0))
        return -1;
    try {
        return match_parts(*pack, *query, semi_transparent, out, capacity, count);
    } catch (...) {
        return -1;
    }
}

int duck_texture_pack_match_draw(DuckTexturePack* pack, const HdTextureDrawQuery* query, int semi_transparent,
                                 DuckTextureMatch* out)
{
    if (!out)
        return -1;
    *out = DuckTextureMatch{};
    if (!pack || !query)
        return -1;
    DuckTextureMatch parts[k_max_parts];
    uint64_t n = 0;
    const int result = duck_texture_pack_match_parts(pack, query, semi_transparent, parts, k_max_parts, &n);
    if (result != 1)
        return result;
    const HdTextureDrawQuery& q = *query;
    int covering = 0;
    for (uint64_t i = 0; i < n; i++) {
        const DuckTextureMatch& m = parts[i];
        if (m.clip_u <= q.u_min && m.clip_v <= q.v_min && q.u_max < m.clip_u + m.clip_width &&
            q.v_max < m.clip_v + m.clip_height && covering++ == 0)
            *out = m;
    }
    if (covering != 1)
        *out = DuckTextureMatch{};
    return covering == 1 ? 1 : covering > 1 ? 2 : 0;
}

int duck_texture_pack_match(DuckTexturePack* pack, const HdTextureDrawQuery* query, DuckTextureMatch* out)
{
    return duck_texture_pack_match_draw(pack, query, 0, out);
}

}  // extern "C"
