// The name-keyed pack's model of VRAM. A replacement is named after the
// pixels the game wrote, not where, so every CPU-to-VRAM write becomes an
// Upload pointing at a Source: a private snapshot of the written pixels
// with its XXH3-64 hash. Later writes cut Uploads down (up to
// MaxVRAMWriteSplits times) or end them; adjacent writes of a strip can
// coalesce into one Source; a copy landing inside an Upload can turn into a
// fresh snapshot of it. Sources nothing refers to any more are finalized and
// dropped.
//
// Everything runs on the thread that drives the GPU, without a lock. The
// model is bounded so a game that streams textures cannot grow it: 8192
// Uploads, 8192 Sources and the snapshot byte budget, oldest Sources
// evicted first.
#include <algorithm>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "enhance/duck_texture_pack_internal.h"

using namespace duck_pack;

namespace {

constexpr size_t k_max_uploads = 8192, k_max_sources = 8192;

bool vram_ok(const uint16_t* vram, uint64_t words) { return vram && words >= k_vram_words; }

void drop_holders(DuckTexturePack& p, const Source* s)
{
    std::erase_if(p.uploads, [s](const Upload& u) { return u.source.get() == s; });
    std::erase_if(p.page_sources, [s](const PageSource& ps) { return ps.source.get() == s; });
}

void retire_unused(DuckTexturePack& p)
{
    std::unordered_set<const Source*> held;
    held.reserve(p.uploads.size() + p.page_sources.size());
    for (const Upload& u : p.uploads)
        held.insert(u.source.get());
    for (const PageSource& ps : p.page_sources)
        held.insert(ps.source.get());
    std::deque<SourcePtr> kept;
    for (SourcePtr& s : p.sources) {
        if (held.count(s.get())) {
            kept.push_back(std::move(s));
        } else if (finalize_source(p, *s, false)) {
            p.snapshot_bytes -= s->pixels.size() * 2;
        } else {
            // Tried again at the next retirement.
            if (p.last_error.empty())
                p.last_error = "texture dump could not be finalized";
            kept.push_back(std::move(s));
        }
    }
    p.sources.swap(kept);
}

// Cuts part out of every Upload: pieces outside it survive while the Upload
// may still be split, otherwise it ends.
void cut(DuckTexturePack& p, const Rect& part)
{
    std::vector<Upload> next;
    next.reserve(p.uploads.size());
    for (Upload& u : p.uploads) {
        const Rect& l = u.live;
        if (!overlaps(l, part)) {
            if (next.size() < k_max_uploads)
                next.push_back(std::move(u));
            continue;
        }
        if (u.splits >= p.config.max_vram_write_splits || contains(part, l) || next.size() >= k_max_uploads - 3)
            continue;
        const uint32_t part_bottom = part.y + part.h, live_bottom = l.y + l.h;
        const uint32_t part_right = part.x + part.w, live_right = l.x + l.w;
        const uint32_t top = std::max(l.y, part.y), bottom = std::min(live_bottom, part_bottom);
        const Rect pieces[4] = {
            {l.x, l.y, l.w, part.y > l.y ? part.y - l.y : 0},
            {l.x, part_bottom, l.w, live_bottom > part_bottom ? live_bottom - part_bottom : 0},
            {l.x, top, part.x > l.x ? part.x - l.x : 0, bottom - top},
            {part_right, top, live_right > part_right ? live_right - part_right : 0, bottom - top},
        };
        for (const Rect& piece : pieces)
            if (piece.w && piece.h)
                next.push_back(Upload{u.source, piece, u.splits + 1});
    }
    p.uploads.swap(next);
    // A texture page is snapshotted again once its texels or the palette
    // its draws were recorded with change.
    std::erase_if(p.page_sources, [&](const PageSource& ps) {
        if (overlaps(ps.source->rect, part))
            return true;
        for (const Observation& o : ps.source->observations)
            if (o.depth < 2 && o.clut_y >= part.y && o.clut_y < part.y + part.h && o.clut_x < part.x + part.w &&
                part.x < uint32_t(o.clut_x) + o.palette_count)
                return true;
        return false;
    });
    forget_matches(p, part);
}

}  // namespace

namespace duck_pack {

SourcePtr capture_source(DuckTexturePack& p, const Rect& r, const uint16_t* vram, uint8_t kind)
{
    const uint64_t bytes = uint64_t(r.w) * r.h * 2;
    if (p.snapshot_budget < bytes) {
        p.last_error = "upload snapshot exceeds bounded authoring budget";
        return {};
    }
    while (p.snapshot_bytes + bytes > p.snapshot_budget || p.uploads.size() >= k_max_uploads ||
           p.sources.size() >= k_max_sources) {
        if (p.sources.empty())
            return {};
        const SourcePtr oldest = p.sources.front();
        if (!finalize_source(p, *oldest, false))
            return {};
        drop_holders(p, oldest.get());
        p.snapshot_bytes -= oldest->pixels.size() * 2;
        p.sources.pop_front();
        p.match_cache.clear();
    }
    auto s = std::make_shared<Source>();
    s->rect = r;
    s->kind = kind;
    s->pack = &p;
    s->pixels.resize(size_t(r.w) * r.h);
    for (uint32_t row = 0; row < r.h; row++)
        std::copy_n(vram + size_t(r.y + row) * k_vram_width + r.x, r.w, s->pixels.data() + size_t(row) * r.w);
    s->hash = duck_texture_hash_words_le(s->pixels.data(), s->pixels.size());
    p.sources.push_back(s);
    p.snapshot_bytes += bytes;
    return s;
}

}  // namespace duck_pack

extern "C" {

int duck_texture_pack_track_upload(DuckTexturePack* pack, uint16_t x, uint16_t y, uint16_t w, uint16_t h,
                                   const uint16_t* vram, uint64_t vram_words)
{
    if (!pack)
        return 0;
    duck_texture_pack_invalidate(pack, x, y, w, h);
    if (!vram_ok(vram, vram_words) || !w || !h || uint32_t(x) + w > k_vram_width || uint32_t(y) + h > k_vram_height)
        return 0;
    DuckTexturePack& p = *pack;
    const Rect write{x, y, w, h};
    try {
        Rect rect = write;
        if (!p.uploads.empty() && p.uploads.back().splits == 0 && !p.uploads.back().source->drawn) {
            // The Source's rectangle, not the live one: a strip grows from
            // what was snapshotted.
            const Rect s = p.uploads.back().source->rect;
            const bool below = x == s.x && w == s.w && h <= p.config.max_vram_write_coalesce_height && y == s.y + s.h;
            const bool right = y == s.y && h == s.h && w <= p.config.max_vram_write_coalesce_width && x == s.x + s.w;
            if (below || right) {
                if (s.w && s.h) {
                    rect.x = std::min(s.x, write.x);
                    rect.y = std::min(s.y, write.y);
                    rect.w = std::max(s.x + s.w, write.x + write.w) - rect.x;
                    rect.h = std::max(s.y + s.h, write.y + write.h) - rect.y;
                }
                p.uploads.pop_back();
                retire_unused(p);
            }
        }
        SourcePtr source = capture_source(p, rect, vram, 0);
        if (!source)
            return 0;
        p.uploads.push_back(Upload{std::move(source), rect, 0});
        p.match_cache.clear();
        return 1;
    } catch (...) {
        return 0;
    }
}

void duck_texture_pack_invalidate(DuckTexturePack* pack, uint32_t x, uint32_t y, uint16_t w, uint16_t h)
{
    if (!pack || !w || !h)
        return;
    if (w > k_vram_width || h > k_vram_height) {
        duck_texture_pack_reset_tracking(pack);
        return;
    }
    DuckTexturePack& p = *pack;
    x %= k_vram_width;
    y %= k_vram_height;
    p.revision++;
    const uint32_t w0 = std::min<uint32_t>(k_vram_width - x, w), h0 = std::min<uint32_t>(k_vram_height - y, h);
    const Rect parts[4] = {{x, y, w0, h0}, {0, y, w - w0, h0}, {x, 0, w0, h - h0}, {0, 0, w - w0, h - h0}};
    try {
        for (const Rect& part : parts)
            if (part.w && part.h)
                cut(p, part);
        retire_unused(p);
    } catch (const std::bad_alloc&) {
        // The game goes on without the tracking it could not keep.
        p.uploads.clear();
        p.page_sources.clear();
        p.rect_hashes.clear();
        p.match_cache.clear();
    }
}

void duck_texture_pack_reset_tracking(DuckTexturePack* pack)
{
    if (!pack)
        return;
    DuckTexturePack& p = *pack;
    const int flushed = duck_texture_pack_flush_dumps(&p, nullptr, 0);
    p.uploads.clear();
    p.page_sources.clear();
    p.copy_updates.clear();
    p.copy_pending = 0;
    // Sources whose draws could not be dumped stay until a flush succeeds.
    if (flushed >= 0) {
        p.sources.clear();
        p.snapshot_bytes = 0;
        p.live_observations = 0;
    }
    p.rect_hashes.clear();
    p.match_cache.clear();
    p.revision++;
}

int duck_texture_pack_begin_copy(DuckTexturePack* pack, uint16_t src_x, uint16_t src_y, uint16_t dst_x,
                                 uint16_t dst_y, uint16_t w, uint16_t h, const uint16_t* vram, uint64_t vram_words)
{
    if (!pack || !vram_ok(vram, vram_words))
        return 0;
    DuckTexturePack& p = *pack;
    p.copy_updates.clear();
    p.copy_pending = 0;
    if (!w || !h || uint32_t(src_x) + w > k_vram_width || uint32_t(src_y) + h > k_vram_height ||
        uint32_t(dst_x) + w > k_vram_width || uint32_t(dst_y) + h > k_vram_height) {
        duck_texture_pack_invalidate(pack, dst_x, dst_y, w, h);
        return 0;
    }
    const Rect dst{dst_x, dst_y, w, h};
    try {
        if (p.config.convert_copies_to_writes) {
            // A copy wholly inside an uploaded texture patches it: the
            // Upload is snapshotted again once the copy is done.
            for (const Upload& u : p.uploads) {
                if (!overlaps(u.live, dst))
                    continue;
                if (!finalize_source(p, *u.source, false)) {
                    p.copy_updates.clear();
                    return 0;
                }
                if (contains(u.live, dst))
                    p.copy_updates.push_back(CopyUpdate{u.source->rect, u.live, u.splits});
            }
            std::erase_if(p.uploads, [&](const Upload& u) { return contains(u.live, dst); });
        }
        duck_texture_pack_invalidate(pack, dst_x, dst_y, w, h);
        p.copy_dst = dst;
        p.copy_pending = 1;
        return 1;
    } catch (...) {
        p.copy_updates.clear();
        return 0;
    }
}

int duck_texture_pack_end_copy(DuckTexturePack* pack, const uint16_t* vram, uint64_t vram_words)
{
    if (!pack || !vram_ok(vram, vram_words) || !pack->copy_pending)
        return 0;
    DuckTexturePack& p = *pack;
    p.copy_pending = 0;
    try {
        for (const CopyUpdate& c : p.copy_updates) {
            SourcePtr source = capture_source(p, c.source_rect, vram, 0);
            if (!source) {
                p.copy_updates.clear();
                return 0;
            }
            p.uploads.push_back(Upload{std::move(source), c.live, c.splits});
        }
    } catch (...) {
        p.copy_updates.clear();
        return 0;
    }
    p.copy_updates.clear();
    p.match_cache.clear();
    p.revision++;
    return 1;
}

int duck_texture_pack_copy_tracking(DuckTexturePack* dst, DuckTexturePack* src)
{
    if (!dst || !src)
        return 0;
    if (dst == src)
        return 1;
    try {
        std::vector<Upload> uploads = src->uploads;
        std::vector<PageSource> pages = src->page_sources;
        std::unordered_map<const Source*, SourcePtr> clones;
        std::deque<SourcePtr> order;
        uint64_t bytes = 0, observations = 0;
        // Another root has none of the old dumps: what was recorded is
        // dumped again there.
        const bool same_root = dst->root == src->root;
        auto clone = [&](SourcePtr& s) {
            auto [it, added] = clones.try_emplace(s.get());
            if (added) {
                auto c = std::make_shared<Source>(*s);
                c->pack = dst;
                if (!same_root && !c->observations.empty())
                    c->dirty = 1;
                it->second = c;
                order.push_back(c);
                bytes += c->pixels.size() * 2;
                observations += c->observations.size();
            }
            s = it->second;
        };
        for (Upload& u : uploads)
            clone(u.source);
        for (PageSource& ps : pages)
            clone(ps.source);
        if (bytes > dst->snapshot_budget || duck_texture_pack_flush_dumps(dst, nullptr, 0) < 0)
            return 0;
        dst->uploads = std::move(uploads);
        dst->page_sources = std::move(pages);
        dst->sources = std::move(order);
        dst->snapshot_bytes = bytes;
        dst->live_observations = observations;
        if (same_root)
            dst->dump_history = src->dump_history;
        dst->copy_updates.clear();
        dst->copy_pending = 0;
        dst->rect_hashes.clear();
        dst->match_cache.clear();
        dst->revision++;
        return 1;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
