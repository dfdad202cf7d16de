// Texture dumping of the name-keyed pack: the textures the game draws become
// PNG files named in the pack's own grammar, so that an author can make a
// replacement the same pack then finds by name.
//
// A draw only records which part of a tracked Source it used and with which
// palette (an Observation; draws of one Source and palette merge into their
// bounding box). Images are built when the Source is finalized: when it is
// retired or evicted, at a checkpoint and at every flush. The worker writes
// them through a temporary file moved into place without replacing, so a
// dump on disk is never overwritten and a failed write never leaves a
// partial image under its final name. Producers wait while 8 dumps or 32 MiB
// of images are queued.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <zlib.h>

#include "enhance/duck_texture_pack_internal.h"
#include "platform/file_replace.h"

namespace fs = std::filesystem;
using namespace duck_pack;

namespace {

// Limit on the observations of one pack over all its Sources; reaching it makes record_usage write
// out and drop older ones.
constexpr uint64_t k_max_observations = 8192;
constexpr size_t k_max_history = 8192;
constexpr size_t k_max_queued_dumps = 8;
constexpr uint64_t k_max_pending_dump_bytes = 32ull << 20;
// The clock is read only on every 256th counted draw, so k_checkpoint_interval is a lower bound on
// the time between checkpoints, not an exact period.
constexpr uint32_t k_checkpoint_draws = 256;
constexpr auto k_checkpoint_interval = std::chrono::seconds(1);

// Temporary names never collide between the packs of one process.
std::atomic<uint64_t> dump_sequence{0};

void clear_message(char* msg, size_t size)
{
    if (msg && size > 0)
        msg[0] = '\0';
}

void set_message(char* msg, size_t size, const std::string& text) { duck_pack::set_message(msg, size, text.c_str()); }

// Runs body; an exception answers -1 with its text, or with fallback for
// one that is not standard.
template <class Body>
int reporting(char* msg, size_t size, const char* fallback, Body body)
{
    try {
        return body();
    } catch (const std::exception& e) {
        set_message(msg, size, e.what());
    } catch (...) {
        set_message(msg, size, fallback);
    }
    return -1;
}

// Scales 0..31 to 0..255, rounded to the nearest value: 31 gives (7905 + 15) / 31 = 255 and 16
// gives 4095 / 31 = 132.
uint8_t expand5(uint32_t c) { return uint8_t((c * 255 + 15) / 31); }

// Hashes the halfwords of an area given relative to the Source. The rows are copied together first
// because the hash takes one unbroken run of words, while the area's rows lie s.rect.w apart.
uint64_t hash_area(const Source& s, const Rect& area)
{
    std::vector<uint16_t> words;
    words.reserve(size_t(area.w) * area.h);
    for (uint32_t row = 0; row < area.h; row++) {
        const uint16_t* from = s.pixels.data() + size_t(area.y + row) * s.rect.w + area.x;
        words.insert(words.end(), from, from + area.w);
    }
    return duck_texture_hash_words_le(words.data(), words.size());
}

// Decodes an area of the Source's snapshot to RGBA8. The area counts halfwords across, so the
// image is t times as wide. The colours come from the palette stored in the observation, not from
// current VRAM, which may have changed since the draw.
std::shared_ptr<Image> build_image(const Source& s, const Observation& o, const Rect& area, bool force_alpha)
{
    const uint32_t t = texels_per_halfword(o.depth), bits = o.depth == 0 ? 4 : 8, mask = o.depth == 0 ? 15 : 255;
    auto image = std::make_shared<Image>();
    image->width = area.w * t;
    image->height = area.h;
    image->pixels.resize(size_t(image->width) * image->height * 4);
    uint8_t* px = image->pixels.data();
    for (uint32_t r = 0; r < area.h; r++) {
        const uint16_t* row = s.pixels.data() + size_t(area.y + r) * s.rect.w + area.x;
        for (uint32_t c = 0; c < image->width; c++, px += 4) {
            const uint16_t word = row[c / t];
            // The leftmost texel sits in the lowest bits. At 4 bits, texel 5 lies in word 5 / 4 =
            // 1 and is shifted down by (5 % 4) * 4 = 4; a 16-bit texel is the colour itself.
            const uint16_t colour = o.depth == 2 ? word : o.palette[(word >> ((c % t) * bits)) & mask];
            px[0] = expand5(colour & 31);
            px[1] = expand5(colour >> 5 & 31);
            px[2] = expand5(colour >> 10 & 31);
            // Black is the transparent colour; bit 15 marks the texels a
            // semi-transparent draw blends.
            px[3] = force_alpha ? 255 : colour == 0 ? 0 : (colour & 0x8000) && o.semi ? 0x8F : 255;
        }
    }
    return image;
}

// Builds and queues the dump of one observation; false when it cannot be
// queued (the worker failed), true when it was queued or is not due.
bool dump_observation(DuckTexturePack& p, const Source& s, const Observation& o)
{
    const DuckTexturePackConfig& config = p.config;
    const uint32_t t = texels_per_halfword(o.depth);
    // An upload is dumped only where it was drawn, while a page can be widened to its whole
    // snapshot. Widths in Rect are halfwords, hence the factor t when comparing with a threshold
    // in texels.
    const Rect area = s.kind == 1 && config.dump_full_texture_pages ? Rect{0, 0, s.rect.w, s.rect.h} : o.rect;
    if ((o.depth == 2 && !config.dump_c16_textures) || area.w * t < config.dump_texture_width_threshold ||
        area.h < config.dump_texture_height_threshold)
        return true;

    DuckTextureKey key{};
    key.page = s.kind;
    key.format = o.depth;
    key.semi_transparent = config.dump_texture_force_alpha_channel ? 0 : o.semi;
    // The source size stays in halfwords while the region is in texels: a 64-halfword page at 4
    // bits is named with source width 64 and region width 256.
    key.source_width = uint16_t(s.rect.w);
    key.source_height = uint16_t(s.rect.h);
    key.region_x = uint16_t(area.x * t);
    key.region_y = uint16_t(area.y);
    key.region_width = uint16_t(area.w * t);
    key.region_height = uint16_t(area.h);
    // An upload is identified by the hash of its whole rectangle even if only part was drawn; a
    // page is identified by the dumped area alone.
    key.hash = s.kind == 0 ? s.hash : hash_area(s, area);
    if (o.depth < 2) {
        const uint32_t mask = o.depth == 0 ? 15 : 255, bits = o.depth == 0 ? 4 : 8;
        if (config.reduce_palette_range) {
            // Starts with an inverted range so that the first index sets both ends. Every texel of
            // the area is visited, t of them per halfword.
            uint32_t lo = mask, hi = 0;
            for (uint32_t r = 0; r < area.h; r++) {
                const uint16_t* row = s.pixels.data() + size_t(area.y + r) * s.rect.w + area.x;
                for (uint32_t c = 0; c < area.w; c++)
                    for (uint32_t k = 0; k < t; k++) {
                        const uint32_t index = row[c] >> (k * bits) & mask;
                        lo = std::min(lo, index);
                        hi = std::max(hi, index);
                    }
            }
            // A palette cut off by VRAM's right edge has fewer entries than an index can address.
            // With 16 entries left, an index of 200 is named as 15, so the hash below stays within
            // the entries that were captured. record_usage ensures at least 16 entries.
            const uint32_t last = o.palette_count - 1u;
            key.palette_min = uint8_t(std::min(lo, last));
            key.palette_max = uint8_t(std::min(hi, last));
            // Counted from entry 0, as matching hashes it: the name's range
            // says how many entries, not where they start.
            key.palette_hash =
                duck_texture_hash_words_le(o.palette.data(), uint64_t(key.palette_max - key.palette_min) + 1);
        } else {
            key.palette_min = 0;
            key.palette_max = uint8_t(mask);
            key.palette_hash = o.palette_hash;
        }
    }
    char buffer[DUCK_TEXTURE_NAME_MAX];
    // A key that has no valid name is skipped as not due, so it does not stop the Source's other
    // observations from being dumped.
    if (!duck_texture_format_name(&key, buffer, sizeof buffer) || !buffer[0])
        return true;
    const std::string name = buffer;
    DumpHistory& history = *p.dump_history;
    // Checked before the image is built, which makes finalizing the same records again cheap.
    if (history.names.count(name))
        return true;

    // Built before the lock is taken, so the worker is not held up while the pixels are decoded.
    std::shared_ptr<const Image> image = build_image(s, o, area, config.dump_texture_force_alpha_channel);
    const uint64_t bytes = image->pixels.size();
    std::string path = (fs::path(p.dumps_dir) / (name + ".png")).string();
    Worker& w = p.worker;
    std::unique_lock<std::mutex> lock(w.mutex);
    start_worker(w);
    // Waits for room or for a worker error; without the error test a failed worker could leave the
    // game's thread waiting. A Source of 1024 by 512 halfwords at 4 bits makes 4096 * 512 * 4
    // bytes = 8 MiB, so four of those fill the byte budget.
    w.wake.wait(lock, [&] {
        return !w.worker_error.empty() ||
               (w.dump_queue.size() < k_max_queued_dumps && w.pending_dump_bytes + bytes <= k_max_pending_dump_bytes);
    });
    if (!w.worker_error.empty()) {
        p.last_error = w.worker_error;
        return false;
    }
    w.dump_queue.push_back(Dump{std::move(path), std::move(image)});
    w.pending_dump_bytes += bytes;
    p.dumps_queued++;
    w.wake.notify_one();
    // Named when queued, not when written: a failed write is not retried.
    if (history.order.size() >= k_max_history) {
        // Drops the oldest name so that the history stays at 8192. A forgotten name may be queued
        // again, and write_dump then leaves the file already on disk alone.
        history.names.erase(history.order.front());
        history.order.pop_front();
    }
    history.order.push_back(name);
    history.names.insert(name);
    return true;
}

// Records that a draw used rect (VRAM) of s; true when s's observations
// changed.
bool record_usage(DuckTexturePack& p, Source& s, const Rect& rect, const HdTextureDrawQuery& q, int draw)
{
    // Set before any test can return, so the Source counts as drawn even when no observation is
    // recorded.
    s.drawn = 1;
    Observation c;
    // Observations are stored relative to the Source's corner, as hash_area and build_image
    // expect.
    c.rect = Rect{rect.x - s.rect.x, rect.y - s.rect.y, rect.w, rect.h};
    c.depth = q.depth;
    c.semi = draw != 0;
    c.clut_x = q.clut_x;
    c.clut_y = q.clut_y;
    c.page_x = q.page_x;
    c.page_y = q.page_y;
    Observation* match = nullptr;
    if (q.depth == 2) {
        // A 16-bit draw has no palette, so each Source keeps at most one observation for this
        // depth.
        for (Observation& o : s.observations)
            if (o.depth == 2) {
                match = &o;
                break;
            }
    } else {
        if (q.clut_x % 16 != 0 || q.clut_x >= k_vram_width || q.clut_y >= k_vram_height)
            return false;
        // The palette row ends at VRAM's right edge: an 8-bit palette at clut_x 960 has 1024 - 960
        // = 64 entries. The test above makes clut_x a multiple of 16 below the width, so at least
        // 16 entries remain.
        c.palette_count = uint16_t(std::min<uint32_t>(q.depth == 0 ? 16 : 256, k_vram_width - q.clut_x));
        std::copy_n(q.vram + size_t(q.clut_y) * k_vram_width + q.clut_x, c.palette_count, c.palette.begin());
        c.palette_hash = duck_texture_hash_words_le(c.palette.data(), c.palette_count);
        for (Observation& o : s.observations)
            if (o.depth == c.depth && o.palette_hash == c.palette_hash && o.palette == c.palette &&
                o.clut_x == c.clut_x && o.clut_y == c.clut_y) {
                match = &o;
                break;
            }
    }
    if (match) {
        const Rect before = match->rect;
        Rect& m = match->rect;
        // An empty rectangle is replaced and not joined, since a join would stretch the box to its
        // unused position.
        if (!m.w || !m.h) {
            m = c.rect;
        } else {
            // The far edges are taken before x and y move, because they depend on the old origin.
            // Boxes covering 0 to 16 and 32 to 48 merge into 0 to 48, the undrawn gap included.
            const uint32_t right = std::max(m.x + m.w, c.rect.x + c.rect.w);
            const uint32_t bottom = std::max(m.y + m.h, c.rect.y + c.rect.h);
            m.x = std::min(m.x, c.rect.x);
            m.y = std::min(m.y, c.rect.y);
            m.w = right - m.x;
            m.h = bottom - m.y;
        }
        const bool grown = m.x != before.x || m.y != before.y || m.w != before.w || m.h != before.h;
        // Semi-transparency only ever turns on. Turning it on counts as a change because it alters
        // the dump's alpha and, unless alpha is forced, its name.
        const bool changed = grown || (c.semi && !match->semi);
        match->semi |= c.semi;
        s.dirty |= changed;
        return changed;
    }
    if (p.live_observations >= k_max_observations) {
        // Frees room by dumping and clearing this pack's Sources in list order until the count is
        // below the limit. s itself may be among them, which is harmless because no match into its
        // list is held at this point.
        for (const SourcePtr& older : p.sources) {
            if (p.live_observations < k_max_observations)
                break;
            if (older->pack == &p && !older->observations.empty() && !finalize_source(p, *older, false))
                return false;
        }
        if (p.live_observations >= k_max_observations) {
            p.last_error = "palette record budget exhausted";
            return false;
        }
    }
    s.observations.push_back(c);
    p.live_observations++;
    s.dirty = 1;
    return true;
}

// PNG stores its integers with the high byte first: 256 becomes 00 00 01 00.
void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Writes length, type, data and CRC. The CRC covers the type and the data but not the length.
// Write errors are not checked here; they stay set on the stream and write_png asks for them at
// the end.
void png_chunk(FILE* file, const char* type, const uint8_t* data, uint32_t length)
{
    uint8_t head[8];
    put_be32(head, length);
    std::memcpy(head + 4, type, 4);
    std::fwrite(head, 1, 8, file);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    if (length > 0) {
        std::fwrite(data, 1, length, file);
        crc = crc32(crc, data, length);
    }
    uint8_t tail[4];
    put_be32(tail, uint32_t(crc));
    std::fwrite(tail, 1, 4, file);
}

// An 8-bit RGBA PNG stored without compression (deflate level 0): dumps
// are written often and read by people, so speed beats size.
bool write_png(FILE* file, const Image& image)
{
    static const uint8_t k_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::fwrite(k_signature, 1, 8, file);
    uint8_t ihdr[13];
    put_be32(ihdr, image.width);
    put_be32(ihdr + 4, image.height);
    ihdr[8] = 8;   // bits per channel
    ihdr[9] = 6;   // RGBA
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filters, every row None
    ihdr[12] = 0;  // not interlaced
    png_chunk(file, "IHDR", ihdr, 13);

    const size_t row = size_t(image.width) * 4;
    // Each row is preceded by its filter byte, here 0 for None, so a 16-pixel row takes 65 bytes
    // instead of 64. Allocated before deflateInit, so a failure here leaves no zlib state to free.
    std::vector<uint8_t> raw(size_t(image.height) * (row + 1));
    for (size_t y = 0; y < image.height; y++) {
        raw[y * (row + 1)] = 0;
        std::memcpy(raw.data() + y * (row + 1) + 1, image.pixels.data() + y * row, row);
    }
    z_stream z{};
    if (deflateInit(&z, Z_NO_COMPRESSION) != Z_OK)
        return false;
    std::vector<uint8_t> stream;
    int status = Z_MEM_ERROR;
    try {
        // deflateBound gives room for the whole stream, which lets the single Z_FINISH call
        // complete; any status but Z_STREAM_END is a failure. The try block exists so that a
        // failed allocation still frees zlib's state before the exception goes on.
        stream.resize(deflateBound(&z, uLong(raw.size())));
        z.next_in = raw.data();
        z.avail_in = uInt(raw.size());
        z.next_out = stream.data();
        z.avail_out = uInt(stream.size());
        status = deflate(&z, Z_FINISH);
    } catch (...) {
        deflateEnd(&z);
        throw;
    }
    const uLong size = z.total_out;
    deflateEnd(&z);
    if (status != Z_STREAM_END)
        return false;
    png_chunk(file, "IDAT", stream.data(), uint32_t(size));
    png_chunk(file, "IEND", nullptr, 0);
    return std::ferror(file) == 0;
}

}  // namespace

namespace duck_pack {

// Shared by every pack in the process, so their workers encode one PNG at a time and do not hold
// several full encoding buffers at once.
std::mutex png_writer_mutex;

// Queues a dump for each observation of s. With keep the records stay and may grow further;
// without it they are dropped and given back to the budget. On failure everything stays as it was,
// dirty included, and a later attempt passes over the names already queued.
bool finalize_source(DuckTexturePack& p, Source& s, bool keep)
{
    // A Source owned by another pack is left to that pack; it is not counted in
    // p.live_observations, so clearing it here would upset the count.
    if (s.pack != &p)
        return true;
    for (const Observation& o : s.observations)
        if (!dump_observation(p, s, o))
            return false;
    s.dirty = 0;
    if (!keep) {
        p.live_observations -= s.observations.size();
        s.observations.clear();
    }
    return true;
}

// Writes one image and returns true when the final name exists afterwards, whoever made it. The
// temporary file lies in the same folder as the final one, so publishing it is a move within one
// directory.
bool write_dump(const Dump& dump, std::string& error)
{
    const fs::path final_path(dump.path);
    const std::string temp = dump.path + ".partial-" + std::to_string(dump_sequence.fetch_add(1) + 1);
    std::error_code ec;
    fs::create_directories(final_path.parent_path(), ec);
    if (ec) {
        error = "cannot create texture dump directory: " + ec.message();
        return false;
    }
    // Does not follow links, so even a link that leads nowhere counts as present. This only saves
    // work; a file that appears after the check is caught by the move, which does not replace.
    const fs::file_status there = fs::symlink_status(final_path, ec);
    if (!ec && there.type() != fs::file_type::not_found)
        return true;

    // The x mode makes opening fail if the temporary name already exists, for example when another
    // process left one behind.
    FILE* file = std::fopen(temp.c_str(), "wbx");
    if (!file) {
        error = "cannot create temporary texture dump PNG";
        return false;
    }
    bool written = false;
    {
        std::lock_guard<std::mutex> lock(png_writer_mutex);
        try {
            written = write_png(file, *dump.image);
        } catch (const std::bad_alloc&) {
            written = false;
        }
        // fclose stands first so that the file is closed even when writing failed. Its result
        // matters too, because buffered data may reach the disk only now.
        written = std::fclose(file) == 0 && written;
    }
    if (!written) {
        std::remove(temp.c_str());
        error = "cannot write texture dump PNG";
        return false;
    }
    const int moved = KestravinV4::host_file_move_new(temp, final_path);
    if (moved < 0) {
        std::remove(temp.c_str());
        error = "cannot publish texture dump PNG";
        return false;
    }
    // Another writer got there first; its dump stands.
    if (moved == 0)
        std::remove(temp.c_str());
    return true;
}

}  // namespace duck_pack

extern "C" {

int duck_texture_pack_dump_draw(DuckTexturePack* pack, const HdTextureDrawQuery* query, int semi_transparent,
                                char* msg, size_t msg_size)
{
    clear_message(msg, msg_size);
    if (!pack || !query)
        return -1;
    DuckTexturePack& p = *pack;
    const HdTextureDrawQuery& q = *query;
    return reporting(msg, msg_size, "texture dump allocation failed", [&] {
        Rect r;
        if (!query_rect(q, r))
            return 0;
        {
            // The lock covers just the error check. record_usage can reach dump_observation, which
            // takes the same non-recursive mutex, so holding it further would deadlock.
            std::lock_guard<std::mutex> lock(p.worker.mutex);
            if (!p.worker.worker_error.empty()) {
                set_message(msg, msg_size, p.worker.worker_error);
                return -1;
            }
        }
        // Runs before the 16-bit test below, so uploads used by such draws are marked as drawn
        // even when they are not dumped.
        for (const Upload& u : p.uploads)
            if (overlaps(u.live, r))
                u.source->drawn = 1;
        if (q.depth == 2 && !p.config.dump_c16_textures)
            return 0;

        bool recorded = false;
        if (p.config.dump_texture_pages) {
            SourcePtr page;
            // A page snapshot is reused when depth and page position agree and, for indexed
            // depths, the palette position too.
            for (const PageSource& ps : p.page_sources)
                if (ps.depth == q.depth && ps.source->rect.x == q.page_x && ps.source->rect.y == q.page_y &&
                    (q.depth == 2 || (ps.clut_x == q.clut_x && ps.clut_y == q.clut_y))) {
                    page = ps.source;
                    break;
                }
            if (!page) {
                // Rect counts halfwords across, so a page 256 texels wide is 64 halfwords at 4
                // bits and 256 at 16 bits.
                const Rect whole{q.page_x, q.page_y, 256 / texels_per_halfword(q.depth), 256};
                page = capture_source(p, whole, q.vram, 1);
                if (page)
                    p.page_sources.push_back(PageSource{page, q.depth, q.clut_x, q.clut_y});
            }
            if (page)
                recorded = record_usage(p, *page, r, q, semi_transparent);
        } else {
            for (const Upload& u : p.uploads) {
                if (!overlaps(u.live, r))
                    continue;
                // The part of the draw inside this upload. overlaps() has already held, so the
                // unsigned subtractions below do not wrap: x 0 to 64 and 48 to 80 give x 48, width
                // 16.
                const uint32_t x = std::max(u.live.x, r.x), y = std::max(u.live.y, r.y);
                const Rect used{x, y, std::min(u.live.x + u.live.w, r.x + r.w) - x,
                                std::min(u.live.y + u.live.h, r.y + r.h) - y};
                // The call stands left of the || so that it runs for each overlapping upload; the
                // other way round, the first hit would suppress the rest.
                recorded = record_usage(p, *u.source, used, q, semi_transparent) || recorded;
            }
        }

        // last_error stays set until a reset, so an earlier failure is reported here as well, even
        // when this draw recorded something.
        if (!p.last_error.empty()) {
            set_message(msg, msg_size, p.last_error);
            return -1;
        }
        const int result = recorded ? 1 : 0;
        if (++p.dump_draw_calls % k_checkpoint_draws != 0 || std::chrono::steady_clock::now() < p.next_checkpoint)
            return result;
        if (duck_texture_pack_checkpoint_dumps(pack, msg, msg_size) < 0)
            return -1;
        // Counted from the end of the checkpoint, so time spent waiting for the queue does not
        // shorten the next interval.
        p.next_checkpoint = std::chrono::steady_clock::now() + k_checkpoint_interval;
        return result;
    });
}

int duck_texture_pack_checkpoint_dumps(DuckTexturePack* pack, char* msg, size_t msg_size)
{
    clear_message(msg, msg_size);
    if (!pack)
        return -1;
    return reporting(msg, msg_size, "texture dump checkpoint allocation failed", [&] {
        // Kept records may grow and dump again under a larger name; the
        // smaller file stays.
        for (const SourcePtr& s : pack->sources)
            if (s->dirty && !finalize_source(*pack, *s, true)) {
                set_message(msg, msg_size, pack->last_error);
                return -1;
            }
        return 1;
    });
}

int duck_texture_pack_flush_dumps(DuckTexturePack* pack, char* msg, size_t msg_size)
{
    clear_message(msg, msg_size);
    if (!pack) {
        set_message(msg, msg_size, "texture pack is unset");
        return -1;
    }
    return reporting(msg, msg_size, "texture dump finalization allocation failed", [&] {
        bool finalized = true;
        // finalize_source stands left of the && so that the remaining Sources are still tried
        // after one has failed.
        for (const SourcePtr& s : pack->sources)
            finalized = finalize_source(*pack, *s, false) && finalized;
        Worker& w = pack->worker;
        std::unique_lock<std::mutex> lock(w.mutex);
        // An empty queue is not enough: busy covers the job the worker has already taken but not
        // finished. If nothing was ever queued, the wait ends at once.
        w.wake.wait(lock, [&w] { return w.dump_queue.empty() && !w.busy; });
        if (!w.worker_error.empty()) {
            set_message(msg, msg_size, w.worker_error);
            return -1;
        }
        lock.unlock();
        if (!finalized) {
            set_message(msg, msg_size, pack->last_error);
            return -1;
        }
        return 1;
    });
}

void duck_texture_pack_reset_dump(DuckTexturePack* pack)
{
    if (!pack)
        return;
    // Flushed first so that existing records are checked against the old history. Errors are
    // cleared only afterwards, which also forgets any failure of this flush.
    duck_texture_pack_flush_dumps(pack, nullptr, 0);
    try {
        // Other packs of the root keep the old history.
        pack->dump_history = std::make_shared<DumpHistory>();
    } catch (...) {
    }
    pack->last_error.clear();
    std::lock_guard<std::mutex> lock(pack->worker.mutex);
    pack->worker.worker_error.clear();
}

}  // extern "C"
