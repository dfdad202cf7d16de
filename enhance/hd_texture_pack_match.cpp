// The hash-list pack's draw matching and its decode cache.
//
// A draw matches when one tracked upload still holds every texel it samples:
// that upload's CRC with the CRC of the draw's palette is the key. The
// images decode on one worker thread per pack, started by the first
// request, into a cache whose ready images stay within a byte budget,
// least recently used out first; pixels handed out are shared, so eviction
// never frees what a renderer still draws with. A draw never waits: the
// first request queues the decode and a later draw gets the pixels.
#include <algorithm>
#include <cstdio>
#include <new>

#include "enhance/hd_texture_pack_internal.h"
#include "platform/thread_priority.h"

using namespace hd_pack;

namespace {

// Requests waiting for the worker; more are refused (the draw asks again
// later), so a burst of new textures cannot grow the queue without bound.
constexpr size_t k_decode_queue_max = 32;

// ---- matching -------------------------------------------------------------------------

// True when u's intact fragments hold all of r.
bool covers(const Upload& u, const Rect& r)
{
    std::vector<Fragment> left{Fragment{r.x, r.y, r.w, r.h, 0, 0}}, next;
    for (const Fragment& f : u.fragments) {
        next.clear();
        for (const Fragment& piece : left) {
            Fragment pieces[4];
            const int n = subtract(piece, rect_of(f), pieces);
            next.insert(next.end(), pieces, pieces + n);
        }
        left.swap(next);
        if (left.empty())
            return true;
    }
    return left.empty();
}

void fill_match(const Upload& u, const EntryRecord& e, uint32_t px, uint32_t py, HdTexturePackMatch* out)
{
    if (!out)
        return;
    out->texture_crc = e.texture_crc;
    out->palette_crc = e.palette_crc;
    out->path = e.path.c_str();
    out->name = e.name.c_str();
    out->upload_id = u.id;
    out->upload_width = u.width;
    out->upload_height = u.height;
    for (const Fragment& f : u.fragments)
        if (px >= f.x && px < f.x + f.w && py >= f.y && py < f.y + f.h) {
            out->origin_x = int16_t(f.src_x + (px - f.x));
            out->origin_y = int16_t(f.src_y + (py - f.y));
            break;
        }
}

// The inclusive texel ranges from lo to hi: two when hi is below lo, the
// range wrapping at 256.
int texel_ranges(uint8_t lo, uint8_t hi, uint32_t out[2][2])
{
    out[0][0] = lo;
    out[0][1] = hi < lo ? 255 : hi;
    out[1][0] = 0;
    out[1][1] = hi;
    return hi < lo ? 2 : 1;
}

int match(const HdTexturePack& pack, const HdTextureDrawQuery& q, HdTexturePackMatch* out)
{
    const uint32_t shift = q.depth == HD_TEXTURE_DEPTH_4BIT ? 2 : q.depth == HD_TEXTURE_DEPTH_8BIT ? 1 : 0;
    uint32_t us[2][2], vs[2][2];
    const int nu = texel_ranges(q.u_min, q.u_max, us), nv = texel_ranges(q.v_min, q.v_max, vs);
    Rect samples[16];
    size_t n = 0;
    for (int v = 0; v < nv; v++)
        for (int u = 0; u < nu; u++) {
            const uint32_t lo = us[u][0] >> shift, hi = us[u][1] >> shift;
            Fragment split[4];
            const int m = physical_split(q.page_x + lo, q.page_y + vs[v][0], hi - lo + 1, vs[v][1] - vs[v][0] + 1,
                                         split);
            for (int i = 0; i < m; i++)
                samples[n++] = rect_of(split[i]);
        }
    const uint32_t palette_crc = hd_texture_hash_clut(q.vram, q.vram_words, q.clut_x, q.clut_y, q.depth);

    std::vector<uint64_t> ids;
    collect_upload_ids(pack, samples, n, ids);
    const Upload* found = nullptr;
    const EntryRecord* found_entry = nullptr;
    for (uint64_t id : ids) {
        const Upload* u = find_upload(pack, id);
        if (!u)
            continue;
        const auto e = pack.entries.find(make_key(u->crc, palette_crc));
        if (e == pack.entries.end())
            continue;
        bool all = true;
        for (size_t i = 0; i < n && all; i++)
            all = covers(*u, samples[i]);
        if (!all)
            continue;
        // Two intact copies of one texture, or one file too many for the
        // key: which image is meant cannot be told.
        if (e->second.ambiguous || found)
            return 2;
        found = u;
        found_entry = &e->second;
    }
    if (!found)
        return 0;
    fill_match(*found, *found_entry, ((q.u_min >> shift) + q.page_x) & (k_vram_width - 1),
               (q.v_min + q.page_y) & (k_vram_height - 1), out);
    return 1;
}

// ---- the decode cache -----------------------------------------------------------------

// With the lock held: ready images out, least recently used first, until
// incoming bytes more fit the budget or none is left.
void evict_decode_cache(DecodeCache& c, uint64_t incoming)
{
    while (c.used + incoming > c.budget) {
        auto oldest = c.items.end();
        for (auto it = c.items.begin(); it != c.items.end(); ++it)
            if (it->second.state == k_item_ready && (oldest == c.items.end() || it->second.last_use < oldest->second.last_use))
                oldest = it;
        if (oldest == c.items.end())
            return;
        c.used -= oldest->second.bytes;
        c.items.erase(oldest);
    }
}

void decode_worker(DecodeCache* c)
{
    KestravinV4::host_thread_set_below_normal();
    std::unique_lock<std::mutex> lock(c->mutex);
    for (;;) {
        c->wake.wait(lock, [c] { return c->stop || !c->queue.empty(); });
        if (c->stop)
            return;
        const uint64_t key = c->queue.front();
        c->queue.pop_front();
        const auto it = c->items.find(key);
        if (it == c->items.end())
            continue;
        it->second.state = k_item_decoding;
        const std::string path = it->second.path;
        const uint64_t budget = c->budget;
        lock.unlock();

        // The probe refuses what the budget cannot hold before any pixel
        // memory is taken, so a small hostile file cannot force a huge
        // allocation.
        std::shared_ptr<DecodedImage> image;
        try {
            auto decoded = std::make_shared<DecodedImage>();
            std::string error;
            if (texture_image_decode_file(path, budget, *decoded, error))
                image = std::move(decoded);
        } catch (const std::bad_alloc&) {
            image.reset();
        }

        lock.lock();
        const auto item = c->items.find(key);
        if (item == c->items.end())
            continue;
        const uint64_t size = image ? uint64_t(image->width) * image->height * 4 : 0;
        if (image && size <= c->budget)
            evict_decode_cache(*c, size);
        if (image && c->used + size <= c->budget) {
            item->second.image = std::move(image);
            item->second.bytes = size;
            item->second.last_use = ++c->use_clock;
            item->second.state = k_item_ready;
            c->used += size;
        } else {
            item->second.state = k_item_failed;  // for the pack's life
        }
    }
}

int request_decode(HdTexturePack& pack, uint64_t key, const std::string& path)
{
    DecodeCache& c = pack.decode;
    std::lock_guard<std::mutex> lock(c.mutex);
    const auto it = c.items.find(key);
    if (it != c.items.end()) {
        switch (it->second.state) {
        case k_item_ready:
            it->second.last_use = ++c.use_clock;
            return 1;
        case k_item_failed:
            return -1;
        default:
            return 0;
        }
    }
    if (c.budget == 0)
        return -1;
    if (c.queue.size() >= k_decode_queue_max)
        return 0;
    DecodeItem item;
    item.path = path;
    auto [slot, added] = c.items.emplace(key, std::move(item));
    try {
        c.queue.push_back(key);
        if (!c.started) {
            c.worker = std::thread(decode_worker, &c);
            c.started = 1;
        }
    } catch (...) {
        // No worker: nothing is waiting for it.
        if (!c.queue.empty() && c.queue.back() == key)
            c.queue.pop_back();
        c.items.erase(slot);
        return -1;
    }
    c.wake.notify_one();
    return 0;
}

struct PixelHolder {
    std::shared_ptr<const DecodedImage> image;
};

}  // namespace

namespace hd_pack {

void stop_decode_worker(DecodeCache& c)
{
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.stop = 1;
    }
    c.wake.notify_all();
    if (c.started && c.worker.joinable())
        c.worker.join();
}

}  // namespace hd_pack

extern "C" {

int hd_texture_pack_match(const HdTexturePack* pack, const HdTextureDrawQuery* query, HdTexturePackMatch* out)
{
    if (out)
        *out = HdTexturePackMatch{};
    if (!pack || !query || query->depth > HD_TEXTURE_DEPTH_15BIT || !query->vram || query->vram_words < k_vram_words)
        return -1;
    try {
        return match(*pack, *query, out);
    } catch (const std::bad_alloc&) {
        if (out)
            *out = HdTexturePackMatch{};
        return -1;
    }
}

int hd_texture_pack_match_draw(const HdTexturePack* pack, uint32_t texpage, uint16_t clut_x, uint16_t clut_y,
                               uint8_t u_min, uint8_t u_max, uint8_t v_min, uint8_t v_max, const uint16_t* vram,
                               uint64_t vram_words, HdTexturePackMatch* out)
{
    HdTextureDrawQuery q{};
    q.page_x = uint16_t((texpage & 15) * 64);
    q.page_y = uint16_t(((texpage >> 4) & 1) * 256);
    q.depth = uint8_t((texpage >> 7) & 3);
    q.u_min = u_min;
    q.u_max = u_max;
    q.v_min = v_min;
    q.v_max = v_max;
    q.clut_x = clut_x;
    q.clut_y = clut_y;
    q.vram = vram;
    q.vram_words = vram_words;
    return hd_texture_pack_match(pack, &q, out);
}

int hd_texture_pack_request_decode(HdTexturePack* pack, uint32_t texture_crc, uint32_t palette_crc)
{
    if (!pack)
        return 0;
    const uint64_t key = make_key(texture_crc, palette_crc);
    const auto e = pack->entries.find(key);
    if (e == pack->entries.end() || e->second.ambiguous)
        return -1;
    try {
        return request_decode(*pack, key, e->second.path);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int hd_texture_pack_acquire_decoded(HdTexturePack* pack, uint32_t texture_crc, uint32_t palette_crc,
                                    HdTexturePixels* pixels)
{
    if (pixels)
        *pixels = HdTexturePixels{};
    if (!pack || !pixels)
        return -1;
    DecodeCache& c = pack->decode;
    std::lock_guard<std::mutex> lock(c.mutex);
    const auto it = c.items.find(make_key(texture_crc, palette_crc));
    if (it == c.items.end())
        return 0;
    if (it->second.state == k_item_failed)
        return -1;
    if (it->second.state != k_item_ready)
        return 0;
    PixelHolder* holder = new (std::nothrow) PixelHolder{it->second.image};
    if (!holder)
        return -1;
    it->second.last_use = ++c.use_clock;
    const DecodedImage& image = *holder->image;
    pixels->pixels = image.pixels.data();
    pixels->width = image.width;
    pixels->height = image.height;
    pixels->stride = image.width * 4;
    pixels->holder = holder;
    return 1;
}

void hd_texture_pixels_release(HdTexturePixels* pixels)
{
    if (!pixels)
        return;
    delete static_cast<PixelHolder*>(pixels->holder);
    *pixels = HdTexturePixels{};
}

void hd_texture_pack_set_decode_budget(HdTexturePack* pack, uint64_t bytes)
{
    if (!pack)
        return;
    std::lock_guard<std::mutex> lock(pack->decode.mutex);
    pack->decode.budget = bytes;
    evict_decode_cache(pack->decode, 0);
}

}  // extern "C"
