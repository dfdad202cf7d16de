// The name-keyed pack's worker: one thread per pack, started by the first
// request or dump, writes queued texture dumps (always first, and still
// after the pack asked it to stop) and reads and decodes replacement images
// off the drawing thread into a cache of at most 512 records whose ready images stay within
// a byte budget, least recently used out first. A draw never waits: it asks
// by entry id, polls, then holds the pixels through a lease, a shared
// reference, so eviction never frees what a renderer still draws with.
//
// Every file goes through the probing decoder with the budget as its limit,
// so a small hostile file cannot force a huge allocation.
#include <exception>
#include <new>

#include "enhance/duck_texture_pack_internal.h"
#include "platform/thread_priority.h"

using namespace duck_pack;

namespace {

// A burst of new textures cannot grow either without bound; a refused
// request is asked again on a later draw.
constexpr size_t k_max_decodes = 512, k_max_waiting = 32;

struct Lease {
    std::shared_ptr<const Image> image;
};

uint64_t image_bytes(const Image& image) { return uint64_t(image.width) * image.height * 4; }

// With the lock held: the least recently used ready image out; false when
// none is ready.
bool evict_oldest_ready(Worker& w)
{
    auto oldest = w.decodes.end();
    for (auto it = w.decodes.begin(); it != w.decodes.end(); ++it)
        if (it->second.state == k_decode_ready && (oldest == w.decodes.end() || it->second.stamp < oldest->second.stamp))
            oldest = it;
    if (oldest == w.decodes.end())
        return false;
    w.decoded_bytes -= image_bytes(*oldest->second.image);
    w.evictions++;
    w.decodes.erase(oldest);
    return true;
}

void worker_main(Worker* w)
{
    KestravinV4::host_thread_set_below_normal();
    std::unique_lock<std::mutex> lock(w->mutex);
    for (;;) {
        w->wake.wait(lock, [w] { return w->stop || !w->decode_queue.empty() || !w->dump_queue.empty(); });
        if (!w->dump_queue.empty()) {
            const Dump dump = std::move(w->dump_queue.front());
            w->dump_queue.pop_front();
            w->busy = 1;
            w->wake.notify_all();
            lock.unlock();
            std::string error;
            bool written = false;
            try {
                written = write_dump(dump, error);
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "texture dump allocation failed";
            }
            lock.lock();
            if (!written)
                w->worker_error = error;
            w->pending_dump_bytes -= image_bytes(*dump.image);
            w->busy = 0;
            lock.unlock();
            w->wake.notify_all();
            lock.lock();
            continue;
        }
        // Decodes still waiting are abandoned; nobody will draw them.
        if (w->stop)
            return;
        const uint64_t id = w->decode_queue.front();
        w->decode_queue.pop_front();
        const auto queued = w->decodes.find(id);
        if (queued == w->decodes.end())
            continue;
        queued->second.state = k_decode_decoding;
        const std::string path = queued->second.path;
        const uint64_t budget = w->decode_budget;
        lock.unlock();

        std::shared_ptr<Image> image;
        try {
            auto decoded = std::make_shared<Image>();
            std::string error;
            if (texture_image_decode_file(path, budget, *decoded, error))
                image = std::move(decoded);
        } catch (...) {
            image.reset();
        }

        lock.lock();
        const auto record = w->decodes.find(id);
        if (record == w->decodes.end())
            continue;
        const uint64_t bytes = image ? image_bytes(*image) : 0;
        while (image && w->decoded_bytes + bytes > w->decode_budget && evict_oldest_ready(*w)) {
        }
        if (!image || w->decoded_bytes + bytes > w->decode_budget) {
            record->second.state = k_decode_failed;
            continue;
        }
        w->decoded_bytes += bytes;
        record->second.image = std::move(image);
        record->second.state = k_decode_ready;
        record->second.stamp = ++w->use_counter;
        w->decodes_done++;
    }
}

int request(DuckTexturePack& pack, uint64_t id)
{
    Worker& w = pack.worker;
    std::lock_guard<std::mutex> lock(w.mutex);
    const auto known = w.decodes.find(id);
    if (known != w.decodes.end()) {
        known->second.stamp = ++w.use_counter;
        return known->second.state == k_decode_ready ? 1 : known->second.state == k_decode_failed ? -1 : 0;
    }
    if (w.decode_budget == 0)
        return -1;
    if (w.decode_queue.size() >= k_max_waiting)
        return 0;
    if (w.decodes.size() >= k_max_decodes) {
        // A finished record makes room; queued and decoding ones are kept.
        auto oldest = w.decodes.end();
        for (auto it = w.decodes.begin(); it != w.decodes.end(); ++it)
            if ((it->second.state == k_decode_ready || it->second.state == k_decode_failed) &&
                (oldest == w.decodes.end() || it->second.stamp < oldest->second.stamp))
                oldest = it;
        if (oldest == w.decodes.end())
            return 0;
        if (oldest->second.image)
            w.decoded_bytes -= image_bytes(*oldest->second.image);
        w.decodes.erase(oldest);
    }
    start_worker(w);
    const auto added = w.decodes.emplace(id, Decode{k_decode_queued, pack.entries[id - 1].path, nullptr, 0}).first;
    try {
        w.decode_queue.push_back(id);
    } catch (...) {
        w.decodes.erase(added);
        throw;
    }
    w.wake.notify_one();
    return 0;
}

}  // namespace

namespace duck_pack {

void start_worker(Worker& w)
{
    if (!w.thread.joinable())
        w.thread = std::thread(worker_main, &w);
}

void stop_worker(Worker& w)
{
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.stop = 1;
    }
    w.wake.notify_all();
    if (w.thread.joinable())
        w.thread.join();
}

}  // namespace duck_pack

extern "C" {

int duck_texture_pack_request_decode(DuckTexturePack* pack, uint64_t id)
{
    // An ambiguous name never shows a replacement.
    if (!pack || id == 0 || id > pack->entries.size() || pack->entries[id - 1].ambiguous)
        return -1;
    try {
        return request(*pack, id);
    } catch (...) {
        return -1;
    }
}

int duck_texture_pack_acquire_decoded(DuckTexturePack* pack, uint64_t id, DuckTexturePixels* out)
{
    if (!out)
        return -1;
    *out = DuckTexturePixels{};
    if (!pack)
        return -1;
    Worker& w = pack->worker;
    std::lock_guard<std::mutex> lock(w.mutex);
    const auto it = w.decodes.find(id);
    if (it == w.decodes.end())
        return 0;
    if (it->second.state == k_decode_failed)
        return -1;
    if (it->second.state != k_decode_ready)
        return 0;
    Lease* lease = new (std::nothrow) Lease{it->second.image};
    if (!lease)
        return -1;
    it->second.stamp = ++w.use_counter;
    const Image& image = *lease->image;
    out->pixels = image.pixels.data();
    out->width = image.width;
    out->height = image.height;
    out->stride = image.width * 4;
    out->lease = lease;
    return 1;
}

void duck_texture_pixels_release(DuckTexturePixels* pixels)
{
    if (!pixels)
        return;
    delete static_cast<Lease*>(pixels->lease);
    *pixels = DuckTexturePixels{};
}

void duck_texture_pack_set_decode_budget(DuckTexturePack* pack, uint64_t bytes)
{
    if (!pack)
        return;
    Worker& w = pack->worker;
    std::lock_guard<std::mutex> lock(w.mutex);
    w.decode_budget = bytes;
    while (w.decoded_bytes > w.decode_budget && evict_oldest_ready(w)) {
    }
}

}  // extern "C"
