// Draw matching of the name-keyed pack: which replacement files cover the
// texels a draw samples.
//
// A draw samples either a texture the game uploaded (found through the
// tracked Uploads under it and their Sources' hashes) or a region of a
// texture page (found by hashing the VRAM at every page-texture position
// the catalogue knows). The answer is a list of up to 64 parts, each a file
// with the part of the draw's u/v box it covers.
#include <algorithm>

#include "enhance/duck_texture_pack_internal.h"

using namespace duck_pack;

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
