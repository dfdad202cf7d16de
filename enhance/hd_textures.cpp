// Replacement textures: the session, its switches, VRAM tracking, the
// residency record and the diagnostics. Draw acquisition and composed
// images are in hd_textures_draw.cpp.
//
// A session always holds a name-keyed pack, which does all dumping; when
// its folder is a hash-list pack it holds that too, and then only the
// hash-list pack supplies replacements. `generation` rises whenever a
// session opens, is replaced or closes, so that the renderer's cache never
// serves an image of an older session. Reopening the same root string
// carries the tracking over: the guest's textures stay in VRAM across a
// reload, but nothing uploads them again.
//
// The render thread may drive the GPU path (and so the tracking calls);
// every call here that changes the session first parks it through the
// renderer. Its sync call belongs to the render-thread code and is reached
// through a weak reference, so either can be linked without the other.
#include "enhance/hd_textures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>

#include "enhance/hd_textures_internal.h"
#include "render/gl/gl_hd_textures.h"

extern "C" void gl_renderer_render_thread_sync(const char* reason) __attribute__((weak));

namespace hd_textures {

std::unique_ptr<Session> session;
uint16_t* native_vram = nullptr;
std::atomic<bool> dumps_suppressed{false};
uint64_t composition_serial = 0;
uint64_t generation = 0;

Session::~Session()
{
    hd_texture_pack_destroy(hash_pack);
    duck_texture_pack_destroy(duck_pack);
}

void reset_tracking(Session& s)
{
    gl_renderer_clear_hd_texture_cache();
    s.compositions.clear();
    s.composition_bytes = 0;
    s.copy_open = false;
    hd_texture_pack_reset_tracking(s.hash_pack);
    duck_texture_pack_reset_tracking(s.duck_pack);
}

}  // namespace hd_textures

using namespace hd_textures;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t k_record_version = 2;
constexpr size_t k_record_header = 16;
constexpr size_t k_restage_max = 256;
constexpr uint64_t k_restage_pixels = 1024 * 512;

void clear_text(char* err, size_t size)
{
    if (err && size)
        err[0] = '\0';
}

void set_text(char* err, size_t size, const char* text)
{
    if (err && size)
        std::snprintf(err, size, "%s", text);
}

void sync_render_thread(const char* reason)
{
    if (gl_renderer_render_thread_sync)
        gl_renderer_render_thread_sync(reason);
}

// dir without trailing separators.
std::string trimmed(const std::string& dir)
{
    std::string t = dir;
    while (t.size() > 1 && t.back() == '/')
        t.pop_back();
    return t;
}

bool entry_exists(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// A folder is meant as a hash-list pack when it or its parent holds
// Hashes.ini, or its name says so; then that pack's failure is the answer.
bool meant_as_hash_list(const std::string& dir)
{
    const fs::path p(trimmed(dir));
    if (entry_exists(p / "Hashes.ini") || (p.has_parent_path() && entry_exists(p.parent_path() / "Hashes.ini")))
        return true;
    static constexpr std::string_view suffix = "-texture-replacements";
    const std::string name = p.filename().string();
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Carries the old session's tracking into the new one; the message of a
// failure, else null.
const char* carry_tracking(Session& next, Session& old)
{
    if (!duck_texture_pack_copy_tracking(next.duck_pack, old.duck_pack))
        return "Could not preserve texture-upload tracking during reload.";
    if (!next.hash_pack || !old.hash_pack)
        return nullptr;
    uint8_t* blob = nullptr;
    size_t size = 0;
    if (!hd_texture_pack_tracking_state_save(old.hash_pack, &blob, &size))
        return "Could not save Beetle texture-upload tracking during reload.";
    const int loaded = hd_texture_pack_tracking_state_load(next.hash_pack, blob, size);
    std::free(blob);
    if (!loaded)
        return "Could not restore Beetle texture-upload tracking during reload.";
    next.restage_uploads = old.restage_uploads;
    return nullptr;
}

int open_session(const char* dir, bool replacements, bool dump, char* err, size_t err_size)
{
    auto next = std::make_unique<Session>();
    next->root = dir;
    next->replacements = replacements;
    next->dump = dump;

    const bool meant = meant_as_hash_list(next->root);
    char scratch[256];
    if (!hd_texture_pack_create(dir, &next->hash_pack, meant ? err : scratch, meant ? err_size : sizeof scratch)) {
        next->hash_pack = nullptr;
        if (meant)
            return 0;
    }
    if (!next->hash_pack) {
        const fs::path given(trimmed(next->root));
        const fs::path root = given.filename() == "replacements" ? given.parent_path() : given;
        std::error_code ec;
        for (const char* sub : {"replacements", "dumps"})
            if (fs::create_directories(root / sub, ec); ec) {
                set_text(err, err_size, ec.message().c_str());
                return 0;
            }
    }
    if (!duck_texture_pack_create(dir, &next->duck_pack, err, err_size))
        return 0;

    if (session) {
        Session& old = *session;
        gl_renderer_clear_hd_texture_cache();
        char flush[256] = "";
        // A dump error refuses one replacement, reported; the error sticks
        // in the old pack, so it would refuse every later one.
        if (duck_texture_pack_flush_dumps(old.duck_pack, flush, sizeof flush) < 0) {
            old.status_text = flush;
            if (!old.dump_failed) {
                old.dump_failed = true;
                set_text(err, err_size, flush);
                return 0;
            }
        }
        if ((old.replacements || old.dump) && old.root == next->root)
            if (const char* failed = carry_tracking(*next, old)) {
                set_text(err, err_size, failed);
                return 0;
            }
    }

    gl_renderer_set_hd_texture_mode(replacements ? 1 : dump);
    gl_renderer_clear_hd_texture_cache();
    session = std::move(next);
    generation++;

    DuckTexturePackInfo duck{};
    duck_texture_pack_get_info(session->duck_pack, &duck);
    size_t count = size_t(duck.entry_count), ambiguous = size_t(duck.ambiguous_count);
    if (session->hash_pack) {
        HdTexturePackInfo hash{};
        hd_texture_pack_get_info(session->hash_pack, &hash);
        count = size_t(hash.replacements);
        ambiguous = size_t(hash.ambiguous);
    }
    std::printf("kestravin: texture pack '%s': %zu replacements, %zu ambiguous, %zu ignored\n",
                session->root.c_str(), count, ambiguous, size_t(duck.ignored_count));
    std::fflush(stdout);
    if (duck.message && *duck.message)
        std::fprintf(stderr, "kestravin: texture pack: %s\n", duck.message);
    return 1;
}

// The rectangle of VRAM, rows and columns wrapping, into out.
void copy_out(const UploadRect& r, std::vector<uint16_t>& out)
{
    out.resize(size_t(r.w) * r.h);
    for (uint32_t j = 0; j < r.h; j++) {
        const uint16_t* row = native_vram + size_t((r.y + j) & 511) * 1024;
        for (uint32_t i = 0; i < r.w; i++)
            out[size_t(j) * r.w + i] = row[(r.x + i) & 1023];
    }
}

void remember_upload(Session& s, const UploadRect& r)
{
    auto& list = s.restage_uploads;
    for (const UploadRect& e : list)
        if (e == r)
            return;
    list.push_back(r);
    auto area = [&] {
        uint64_t sum = 0;
        for (const UploadRect& e : list)
            sum += uint64_t(e.w) * e.h;
        return sum;
    };
    while (list.size() > 1 && (list.size() > k_restage_max || area() > k_restage_pixels))
        list.erase(list.begin());
}

void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

extern "C" {

// ---- the session --------------------------------------------------------------------

int gpu_hd_textures_configure(const char* dir, int replacements, int dump, char* err, size_t err_size)
{
    clear_text(err, err_size);
    if (!dir || !*dir) {
        if (replacements || dump) {
            set_text(err, err_size, "Select an external texture-pack directory.");
            return 0;
        }
        gpu_hd_textures_shutdown();
        return 1;
    }
    try {
        return open_session(dir, replacements != 0, dump != 0, err, err_size);
    } catch (const std::exception& e) {
        set_text(err, err_size, e.what());
    } catch (...) {
        set_text(err, err_size, "texture pack set-up failed");
    }
    return 0;
}

int gpu_hd_textures_reload(char* err, size_t err_size)
{
    clear_text(err, err_size);
    if (!session) {
        set_text(err, err_size, "No texture-pack session is active.");
        return 0;
    }
    const std::string root = session->root;
    return gpu_hd_textures_configure(root.c_str(), session->replacements, session->dump, err, err_size);
}

void gpu_hd_textures_shutdown(void)
{
    gl_renderer_set_hd_texture_mode(0);
    gl_renderer_clear_hd_texture_cache();
    if (!session)
        return;
    session.reset();
    generation++;
}

// A dump error sticks in the pack, so every later flush fails with it: it
// blocks one switch off, which reports it and leaves dumping on (failed);
// once reported it blocks nothing, and the pack forgets it as dumping goes
// off, so that a later run can dump again.
void gpu_hd_textures_set_dump_enabled(int on)
{
    const bool want = on != 0;
    if (!session || session->dump == want)
        return;
    sync_render_thread("hd_set_dump");
    Session& s = *session;
    // Nothing was tracked while the session was inactive.
    if (want && !s.replacements)
        reset_tracking(s);
    if (!want) {
        char msg[256] = "";
        if (duck_texture_pack_flush_dumps(s.duck_pack, msg, sizeof msg) < 0) {
            s.status_text = msg;
            if (!s.dump_failed) {
                s.dump_failed = true;
                return;
            }
            duck_texture_pack_reset_dump(s.duck_pack);
        }
    }
    gl_renderer_set_hd_texture_mode(want || s.replacements);
    s.dump = want;
    s.dump_failed = false;
}

void gpu_hd_textures_reset_tracking(void)
{
    if (session)
        reset_tracking(*session);
}

int gpu_hd_textures_replacements_enabled(void) { return session && session->replacements; }
int gpu_hd_textures_dump_enabled(void) { return session && session->dump; }
int gpu_hd_textures_active(void) { return session && (session->replacements || session->dump); }

void gpu_hd_textures_get_diag(GpuHdTextureDiag* out)
{
    if (!out)
        return;
    *out = GpuHdTextureDiag{};
    if (!session) {
        out->root = out->last_message = "";
        return;
    }
    sync_render_thread("hd_diag");
    Session& s = *session;
    *out = s.stats;
    out->root = s.root.c_str();
    out->replacements = s.replacements;
    out->active = s.replacements ? 1 : s.dump;
    out->dump = s.dump && !s.dump_failed;
    out->format = s.hash_pack ? 1 : 2;
    DuckTexturePackInfo duck{};
    duck_texture_pack_get_info(s.duck_pack, &duck);
    if (s.hash_pack) {
        HdTexturePackInfo hash{};
        hd_texture_pack_get_info(s.hash_pack, &hash);
        out->replacement_count = hash.replacements;
    } else {
        out->replacement_count = duck.entry_count;
    }
    out->dumped_textures = duck.dumps_queued;
    out->pending_dump_sources = duck.dirty_sources;
    out->decoded_images = duck.decodes_done;
    out->decoded_evictions = duck.decode_evictions;
    out->decoded_bytes = duck.decoded_bytes;
    std::string text = duck.message ? duck.message : "";
    if (!s.status_text.empty()) {
        if (!text.empty())
            text += "; ";
        text += s.status_text;
    }
    if (s.diag_texts.empty() || s.diag_texts.back() != text)
        s.diag_texts.push_back(std::move(text));
    out->last_message = s.diag_texts.back().c_str();
}

void gpu_hd_textures_suppress_dumps(int flag) { dumps_suppressed.store(flag != 0, std::memory_order_release); }

void gpu_hd_textures_note_applied(void)
{
    if (session)
        session->stats.applied_draws++;
}

void gpu_hd_textures_note_gl_cache(int evicted)
{
    if (session)
        (evicted ? session->stats.gl_evictions : session->stats.gl_uploads)++;
}

void gpu_hd_textures_bind_vram(uint16_t* vram) { native_vram = vram; }

// ---- tracking ---------------------------------------------------------------------------

void gpu_hd_textures_set_vram(uint16_t* vram)
{
    native_vram = vram;
    if (session)
        reset_tracking(*session);
}

void gpu_hd_textures_invalidate(int x, int y, int w, int h)
{
    if (w < 1 || h < 1 || !session)
        return;
    Session& s = *session;
    if (w > 1024 || h > 512) {
        reset_tracking(s);
        return;
    }
    const uint32_t vx = uint32_t(x) & 1023, vy = uint32_t(y) & 511;
    hd_texture_pack_invalidate(s.hash_pack, vx, vy, uint32_t(w), uint32_t(h));
    duck_texture_pack_invalidate(s.duck_pack, vx, vy, uint16_t(w), uint16_t(h));
}

void gpu_hd_textures_begin_upload(int x, int y, int w, int h) { gpu_hd_textures_invalidate(x, y, w, h); }

void gpu_hd_textures_track_upload(int x, int y, int w, int h, const uint16_t* pixels)
{
    if (h < 1 || h > 512 || w < 1 || w > 1024 || !session || !native_vram)
        return;
    Session& s = *session;
    if (w == 1024 && h == 512) {
        reset_tracking(s);
        return;
    }
    const UploadRect r{uint16_t(uint32_t(x) & 1023), uint16_t(uint32_t(y) & 511), uint16_t(w), uint16_t(h)};
    if (s.hash_pack) {
        // The GPU path hands the uploaded words; a replayed note reads them
        // back from the VRAM they went into.
        std::vector<uint16_t> copy;
        if (!pixels) {
            try {
                copy_out(r, copy);
            } catch (const std::bad_alloc&) {
                reset_tracking(s);
                return;
            }
            pixels = copy.data();
        }
        uint32_t crc = 0;
        hd_texture_pack_track_upload(s.hash_pack, r.x, r.y, r.w, r.h, pixels, size_t(r.w) * r.h, &crc);
        if (hd_texture_pack_has_texture(s.hash_pack, crc))
            remember_upload(s, r);
    }
    duck_texture_pack_track_upload(s.duck_pack, r.x, r.y, r.w, r.h, native_vram, k_vram_words);
}

void gpu_hd_textures_begin_copy(int sx, int sy, int dx, int dy, int w, int h)
{
    if (!session || !native_vram)
        return;
    Session& s = *session;
    s.copy_open = false;
    if (w < 1 || w > 1024 || h < 1 || h > 512) {
        reset_tracking(s);
        return;
    }
    const uint16_t vdx = uint16_t(uint32_t(dx) & 1023), vdy = uint16_t(uint32_t(dy) & 511);
    hd_texture_pack_invalidate(s.hash_pack, vdx, vdy, uint32_t(w), uint32_t(h));
    if (duck_texture_pack_begin_copy(s.duck_pack, uint16_t(uint32_t(sx) & 1023), uint16_t(uint32_t(sy) & 511), vdx, vdy,
                                     uint16_t(w), uint16_t(h), native_vram, k_vram_words) > 0)
        s.copy_open = true;
    else
        duck_texture_pack_invalidate(s.duck_pack, vdx, vdy, uint16_t(w), uint16_t(h));
}

void gpu_hd_textures_end_copy(void)
{
    if (!session || !session->copy_open)
        return;
    session->copy_open = false;
    if (duck_texture_pack_end_copy(session->duck_pack, native_vram, k_vram_words) < 0 && session)
        reset_tracking(*session);
}

// Only the hash-list pack's uploads come back: the name-keyed pack keys its
// textures by what is in VRAM and finds them again by itself.
void gpu_hd_textures_restage(void)
{
    if (!session)
        return;
    Session& s = *session;
    reset_tracking(s);
    if (!s.hash_pack || !native_vram)
        return;
    std::vector<uint16_t> copy;
    for (const UploadRect& r : s.restage_uploads) {
        copy_out(r, copy);
        if (hd_texture_pack_has_texture(s.hash_pack, hd_texture_crc32_words_le(copy.data(), copy.size())))
            hd_texture_pack_track_upload(s.hash_pack, r.x, r.y, r.w, r.h, copy.data(), copy.size(), nullptr);
    }
}

// ---- the residency record ---------------------------------------------------------------

int gpu_hd_textures_residency_save(uint8_t** out, size_t* out_size)
{
    if (out)
        *out = nullptr;
    if (out_size)
        *out_size = 0;
    if (!out || !out_size || !session || !session->hash_pack || !native_vram)
        return 0;
    uint8_t* blob = nullptr;
    size_t n = 0;
    if (!hd_texture_pack_tracking_state_save(session->hash_pack, &blob, &n))
        return 0;
    auto* record = static_cast<uint8_t*>(std::malloc(n + k_record_header));
    if (!record) {
        std::free(blob);
        return 0;
    }
    std::memcpy(record, "PHDR", 4);
    put_le32(record + 4, k_record_version);
    put_le32(record + 8, hd_texture_crc32_words_le(native_vram, k_vram_words));
    put_le32(record + 12, hd_texture_pack_identity(session->hash_pack));
    std::memcpy(record + k_record_header, blob, n);
    std::free(blob);
    *out = record;
    *out_size = n + k_record_header;
    return 1;
}

int gpu_hd_textures_residency_load(const uint8_t* record, size_t size)
{
    if (!record || size < k_record_header || !session || !session->hash_pack || !native_vram)
        return 0;
    HdTexturePack* pack = session->hash_pack;
    if (std::memcmp(record, "PHDR", 4) != 0 || get_le32(record + 4) != k_record_version ||
        get_le32(record + 12) != hd_texture_pack_identity(pack) ||
        get_le32(record + 8) != hd_texture_crc32_words_le(native_vram, k_vram_words))
        return 0;
    const uint8_t* blob = record + k_record_header;
    const size_t n = size - k_record_header;
    if (!hd_texture_pack_tracking_state_check(blob, n))
        return 0;
    return hd_texture_pack_tracking_state_load(pack, blob, n);
}

}  // extern "C"
