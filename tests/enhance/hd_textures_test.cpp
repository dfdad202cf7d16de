// The replacement-texture session over real packs in scratch folders, with
// the renderer's side a link-time double: opening, replacing and closing
// sessions and what each does to the generation and the renderer, the
// tracking a reload carries over and what is restaged, the dump switch,
// draws served by one image or by one composed of several parts, the
// composition cache's limits, and the residency record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "enhance/duck_texture_pack_internal.h"
#include "enhance/hd_texture_pack_internal.h"
#include "enhance/hd_textures_internal.h"
#include "tests/enhance/duck_texture_pack_fixture.h"
#include "tests/enhance/texture_fixtures.h"
#include "tests/support/gl_hd_texture_double.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
namespace fx = texture_fixtures;
using duck_pack_test::hex;
using kv_test::ScratchDir;

constexpr uint16_t k_clut_x = 0, k_clut_y = 500;
// A 4-bit page at (640, 256).
constexpr uint16_t k_page = 10 | 0x10;

struct Configured {
    int result;
    std::string message;
};

class HdTextures : public ::testing::Test {
protected:
    ScratchDir dir{"hdsess_", KV_TEST_OUT};
    duck_pack_test::Vram vram;

    void SetUp() override
    {
        gl_hd_texture_double_reset();
        gpu_hd_textures_set_vram(vram.words.data());
    }
    void TearDown() override
    {
        gpu_hd_textures_shutdown();
        gpu_hd_textures_set_vram(nullptr);
        gpu_hd_textures_suppress_dumps(0);
    }
    Configured configure(const std::string& root, int replacements, int dump)
    {
        char err[256] = "untouched";
        const int r = gpu_hd_textures_configure(root.c_str(), replacements, dump, err, sizeof err);
        return {r, err};
    }
    GpuHdTextureDiag diag()
    {
        GpuHdTextureDiag d;
        gpu_hd_textures_get_diag(&d);
        return d;
    }
    // The VRAM words of a rectangle, row by row, as the GPU path hands them.
    std::vector<uint16_t> words(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const
    {
        std::vector<uint16_t> out;
        for (uint32_t r = y; r < y + h; r++)
            for (uint32_t c = x; c < x + w; c++)
                out.push_back(vram.words[r * 1024 + c]);
        return out;
    }
    void upload(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
    {
        const std::vector<uint16_t> px = words(x, y, w, h);
        gpu_hd_textures_track_upload(int(x), int(y), int(w), int(h), px.data());
    }
    // A name-keyed file for the 4-bit upload at (x, 256) of `cols` words and
    // 16 rows, replacing the region of `region_w` texels from its left.
    std::string upload_name(uint32_t x, uint32_t cols, uint32_t region_w, bool semi = false) const
    {
        return std::string("texupload-") + (semi ? "ST" : "") + "P4-" + hex(vram.hash(x, 256, cols, 16)) + "-" +
               hex(vram.hash(k_clut_x, k_clut_y, 16, 1)) + "-" + std::to_string(cols) + "x16-0-0-" +
               std::to_string(region_w) + "x16-P0-15.png";
    }
    void image(const fs::path& p, int w, int h, const std::vector<uint8_t>& rgba)
    {
        kv_test::write_file(p, fx::png(w, h, 4, rgba));
    }
    // A hash-list pack whose one image replaces the 4×16-word upload at
    // (640, 256); its root.
    std::string hash_pack_knowing_the_upload_at_640();
    // Asks for every entry of the session's name-keyed pack until none is
    // pending: what the worker needs before a draw finds the images.
    void await_decodes()
    {
        DuckTexturePack* pack = hd_textures::session->duck_pack;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (uint64_t id = 1; id <= pack->entries.size(); id++)
            while (duck_texture_pack_request_decode(pack, id) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int acquire(int u0, int v0, int u1, int v1, GpuHdTextureImage& im, uint32_t window = 0, int semi = 0,
                uint16_t page = k_page)
    {
        return gpu_hd_textures_acquire_gl_draw(page, k_clut_x, k_clut_y, u0, v0, u1, v1, window, semi, &im);
    }
};

// RGBA pixels of a w x h image: colour from the position, alpha as given.
std::vector<uint8_t> rgba(int w, int h, uint8_t (*alpha)(int x, int y))
{
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(x * 7 + 1), p[1] = uint8_t(y * 5 + 1), p[2] = 90, p[3] = alpha(x, y);
        }
    return px;
}

std::string HdTextures::hash_pack_knowing_the_upload_at_640()
{
    const std::vector<uint16_t> known = words(640, 256, 4, 16);
    const uint32_t crc = hd_texture_crc32_words_le(known.data(), known.size());
    char name[32];
    std::snprintf(name, sizeof name, "%08X-00000000.png", unsigned(crc));
    image(dir / "hash" / name, 16, 16, rgba(16, 16, [](int, int) -> uint8_t { return 255; }));
    return (dir / "hash").string();
}

TEST_F(HdTextures, ConfigureOpensReplacesAndClosesSessions)
{
    for (const char* root : {"", static_cast<const char*>(nullptr)}) {
        char err[128] = "x";
        EXPECT_EQ(gpu_hd_textures_configure(root, 1, 0, err, sizeof err), 0);
        EXPECT_STREQ(err, "Select an external texture-pack directory.");
        EXPECT_EQ(gpu_hd_textures_configure(root, 0, 0, err, sizeof err), 1) << "closes: there was nothing open";
        EXPECT_STREQ(err, "");
    }
    const uint64_t g0 = hd_textures::generation;
    EXPECT_EQ(hd_textures::generation, g0) << "closing no session is no transition";

    // A plain folder becomes a name-keyed pack; with both flags clear the
    // session is open but inactive.
    fs::create_directories(dir / "plain");
    EXPECT_EQ(configure((dir / "plain").string(), 0, 0).result, 1);
    EXPECT_EQ(gpu_hd_textures_active(), 0);
    EXPECT_TRUE(fs::is_directory(dir / "plain/replacements"));
    EXPECT_TRUE(fs::is_directory(dir / "plain/dumps"));
    EXPECT_EQ(diag().format, 2);
    EXPECT_EQ(hd_textures::generation, g0 + 1);
    EXPECT_EQ(gl_hd_texture_double().modes.back(), 0);

    // A folder named "replacements" stands for its parent.
    fs::create_directories(dir / "pack/replacements");
    EXPECT_EQ(configure((dir / "pack/replacements").string(), 1, 0).result, 1);
    EXPECT_TRUE(fs::is_directory(dir / "pack/dumps"));
    EXPECT_FALSE(fs::exists(dir / "pack/replacements/dumps"));
    EXPECT_EQ(gpu_hd_textures_active(), 1);
    EXPECT_EQ(hd_textures::generation, g0 + 2);
    EXPECT_EQ(gl_hd_texture_double().modes.back(), 1);

    // Meant as a hash-list pack by its name: that pack's failure is the
    // answer, and nothing of the new pack is installed.
    fs::create_directories(dir / "x-texture-replacements");
    const int clears = gl_hd_texture_double().clears;
    const size_t modes = gl_hd_texture_double().modes.size();
    const Configured failed = configure((dir / "x-texture-replacements").string(), 0, 1);
    EXPECT_EQ(failed.result, 0);
    EXPECT_NE(failed.message.find("Hashes.ini"), std::string::npos) << failed.message;
    EXPECT_FALSE(fs::exists(dir / "x-texture-replacements/dumps"));
    EXPECT_EQ(hd_textures::generation, g0 + 2);
    EXPECT_EQ(std::string(diag().root), (dir / "pack/replacements").string());
    EXPECT_EQ(gpu_hd_textures_replacements_enabled(), 1);
    EXPECT_EQ(gl_hd_texture_double().clears, clears);
    EXPECT_EQ(gl_hd_texture_double().modes.size(), modes);

    char err[64] = "x";
    EXPECT_EQ(gpu_hd_textures_configure("", 0, 0, err, sizeof err), 1);
    EXPECT_EQ(gpu_hd_textures_active(), 0);
    EXPECT_STREQ(diag().root, "");
    EXPECT_EQ(hd_textures::generation, g0 + 3);
    EXPECT_EQ(gl_hd_texture_double().modes.back(), 0);
    EXPECT_EQ(gpu_hd_textures_reload(err, sizeof err), 0);
    EXPECT_STREQ(err, "No texture-pack session is active.");
}

// A hash-list pack keeps its tracking across a reload of the same root
// string only, and only its known uploads are remembered for restaging.
TEST_F(HdTextures, AReloadCarriesTrackingOverOnlyForTheSameRootString)
{
    const std::string root = hash_pack_knowing_the_upload_at_640();
    ASSERT_EQ(configure(root, 1, 0).result, 1);
    EXPECT_EQ(diag().format, 1);
    EXPECT_FALSE(fs::exists(dir / "hash/dumps")) << "a hash-list pack gets no folders";
    upload(640, 256, 4, 16);
    upload(700, 300, 8, 8);  // no replacement has its CRC
    const auto tracked = [] { return hd_texture_pack_tracking_upload_count(hd_textures::session->hash_pack); };
    const auto duck_tracked = [] { return hd_textures::session->duck_pack->uploads.size(); };
    EXPECT_EQ(tracked(), 2u);
    EXPECT_EQ(hd_textures::session->restage_uploads.size(), 1u);
    const size_t duck_uploads = duck_tracked();
    EXPECT_GT(duck_uploads, 0u);

    const uint64_t g = hd_textures::generation;
    char err[256];
    ASSERT_EQ(gpu_hd_textures_reload(err, sizeof err), 1) << err;
    EXPECT_EQ(hd_textures::generation, g + 1);
    EXPECT_EQ(tracked(), 2u);
    EXPECT_EQ(duck_tracked(), duck_uploads);
    EXPECT_EQ(hd_textures::session->restage_uploads.size(), 1u);

    ASSERT_EQ(configure(root + "/", 1, 0).result, 1) << "the same folder under another string";
    EXPECT_EQ(hd_textures::generation, g + 2);
    EXPECT_EQ(tracked(), 0u);
    EXPECT_EQ(duck_tracked(), 0u);
    EXPECT_TRUE(hd_textures::session->restage_uploads.empty());

    // After a load, only the known upload comes back.
    upload(640, 256, 4, 16);
    upload(700, 300, 8, 8);
    gpu_hd_textures_restage();
    EXPECT_EQ(tracked(), 1u);
    EXPECT_EQ(duck_tracked(), 0u) << "the name-keyed pack is not restaged";
    EXPECT_EQ(hd_textures::generation, g + 2);
}

TEST_F(HdTextures, RememberedUploadsAreBoundedByCountAndArea)
{
    // Every CRC is known: one replacement per texture of one word.
    image(dir / "hash/00000001-00000000.png", 1, 1, rgba(1, 1, [](int, int) -> uint8_t { return 255; }));
    ASSERT_EQ(configure((dir / "hash").string(), 1, 0).result, 1);
    hd_textures::Session& s = *hd_textures::session;
    s.hash_pack->texture_hashes.clear();
    for (uint32_t i = 0; i < 300; i++) {
        const std::vector<uint16_t> px = words(i % 1000, i / 1000, 1, 1);
        s.hash_pack->texture_hashes.insert(hd_texture_crc32_words_le(px.data(), 1));
        upload(i % 1000, i / 1000, 1, 1);
        upload(i % 1000, i / 1000, 1, 1);  // the same rectangle again is not added
    }
    ASSERT_EQ(s.restage_uploads.size(), 256u);
    EXPECT_EQ(s.restage_uploads.front().x, 44) << "the oldest went first";

    // Another root string: a session of its own, nothing remembered.
    ASSERT_EQ(configure((dir / "hash/").string(), 1, 0).result, 1);
    hd_textures::Session& t = *hd_textures::session;
    const auto big = [&](uint16_t y, uint16_t h) {
        std::vector<uint16_t> px = words(0, y, 1024, h);
        t.hash_pack->texture_hashes.insert(hd_texture_crc32_words_le(px.data(), px.size()));
        gpu_hd_textures_track_upload(0, y, 1024, h, px.data());
    };
    big(0, 257);
    ASSERT_EQ(t.restage_uploads.size(), 1u);
    big(0, 256);
    ASSERT_EQ(t.restage_uploads.size(), 1u) << "together more than VRAM: the older went";
    EXPECT_EQ(t.restage_uploads[0].h, 256);
    gpu_hd_textures_track_upload(0, 0, 1024, 512, vram.words.data());
    EXPECT_EQ(t.restage_uploads.size(), 1u) << "a whole-VRAM upload only resets";
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(t.hash_pack), 0u);
}

TEST_F(HdTextures, TheDumpSwitchAndTrackingResetsKeepTheGeneration)
{
    fs::create_directories(dir / "plain");
    ASSERT_EQ(configure((dir / "plain").string(), 0, 0).result, 1);
    const uint64_t g = hd_textures::generation;
    const int clears = gl_hd_texture_double().clears;
    gpu_hd_textures_set_dump_enabled(1);
    EXPECT_EQ(gpu_hd_textures_active(), 1);
    EXPECT_EQ(gl_hd_texture_double().modes.back(), 1);
    EXPECT_EQ(gl_hd_texture_double().clears, clears + 1) << "nothing was tracked while inactive";
    ASSERT_EQ(gl_hd_texture_double().syncs.size(), 1u);
    EXPECT_EQ(gl_hd_texture_double().syncs[0], "hd_set_dump");
    gpu_hd_textures_set_dump_enabled(1);
    EXPECT_EQ(gl_hd_texture_double().syncs.size(), 1u) << "no change, no work";
    gpu_hd_textures_reset_tracking();
    gpu_hd_textures_invalidate(0, 0, 1025, 1);
    EXPECT_EQ(gl_hd_texture_double().clears, clears + 3);
    gpu_hd_textures_invalidate(0, 0, 0, 1);
    EXPECT_EQ(gl_hd_texture_double().clears, clears + 3);
    EXPECT_EQ(hd_textures::generation, g);

    // A draw of an upload is recorded; with the dumps folder made a file,
    // the flush fails and dumping stays on, its error shown.
    upload(640, 256, 4, 16);
    const int box[4] = {0, 0, 15, 15};
    gpu_hd_textures_observe_draw(k_page, k_clut_x, k_clut_y, box, 0, 0);
    EXPECT_EQ(diag().draw_queries, 1u);
    fs::remove_all(dir / "plain/dumps");
    kv_test::write_file(dir / "plain/dumps", {1});
    gpu_hd_textures_set_dump_enabled(0);
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 1);
    const GpuHdTextureDiag d = diag();
    EXPECT_EQ(d.dump, 0);
    EXPECT_STRNE(d.last_message, "");
    const size_t texts = hd_textures::session->diag_texts.size();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(diag().last_message, d.last_message);
    EXPECT_EQ(hd_textures::session->diag_texts.size(), texts) << "an unchanged text is not kept again";
    gpu_hd_textures_observe_draw(k_page, k_clut_x, k_clut_y, box, 0, 0);
    EXPECT_EQ(diag().draw_queries, 1u) << "a failed dump observes no more draws";
    EXPECT_EQ(hd_textures::generation, g);
}

// A dump error sticks in the pack, so that every later flush meets it. It
// refuses one switch off and one reload, reported; after that neither is
// refused, though the folder is still unusable. (A hash-list pack: its
// session makes no folders, so only the dump meets the broken one.)
TEST_F(HdTextures, ADumpErrorRefusesTheSwitchOffAndTheReloadOnlyOnce)
{
    const std::string root = hash_pack_knowing_the_upload_at_640();
    const int box[4] = {0, 0, 15, 15};
    auto dump_a_draw_into_a_broken_folder = [&] {
        upload(640, 256, 4, 16);
        gpu_hd_textures_observe_draw(k_page, k_clut_x, k_clut_y, box, 0, 0);
        kv_test::write_file(dir / "hash/dumps", {1});
    };
    ASSERT_EQ(configure(root, 0, 1).result, 1);
    dump_a_draw_into_a_broken_folder();
    gpu_hd_textures_set_dump_enabled(0);
    ASSERT_EQ(gpu_hd_textures_dump_enabled(), 1) << "the switch that meets the error reports it";
    EXPECT_STRNE(diag().last_message, "");
    gpu_hd_textures_set_dump_enabled(0);
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 0) << "the next one goes through";
    EXPECT_EQ(gl_hd_texture_double().modes.back(), 0);

    fs::remove(dir / "hash/dumps");
    ASSERT_EQ(configure(root, 0, 1).result, 1) << "the folder usable again";
    dump_a_draw_into_a_broken_folder();
    char err[256] = "";
    EXPECT_EQ(gpu_hd_textures_reload(err, sizeof err), 0);
    EXPECT_STRNE(err, "");
    const uint64_t g = hd_textures::generation;
    EXPECT_EQ(gpu_hd_textures_reload(err, sizeof err), 1) << err;
    EXPECT_EQ(hd_textures::generation, g + 1);
}

TEST_F(HdTextures, QueriesApplyTheTextureWindowAndRefuseWhatNoPackServes)
{
    struct Case {
        uint16_t texpage;
        int u0, v0, u1, v1;
        uint32_t window;
        bool ok;
        uint8_t u_min, u_max, v_min, v_max;
    };
    const Case cases[] = {
        {k_page, 0, 0, 255, 255, 1, true, 0, 247, 0, 255},                  // mask x 1: bit 3 cleared
        {k_page, 0, 0, 15, 15, 2 | 2 << 10, true, 16, 31, 0, 15},          // offset x sets bit 4
        {k_page, 0, 0, 15, 15, 2 << 5 | 3 << 15, true, 0, 15, 16, 31},     // rows: mask y, offset y
        {k_page, 0, 0, 256, 15, 0, false, 0, 0, 0, 0},
        {k_page, 0, -1, 15, 15, 0, false, 0, 0, 0, 0},
        {k_page, 5, 0, 4, 15, 0, false, 0, 0, 0, 0},
        {uint16_t(k_page | 3 << 7), 0, 0, 15, 15, 0, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.u0) + ".." + std::to_string(c.u1) + " window " + std::to_string(c.window));
        HdTextureDrawQuery q{};
        ASSERT_EQ(hd_textures::build_query(c.texpage, 3, 4, c.u0, c.v0, c.u1, c.v1, c.window, q), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(q.page_x, 640);
        EXPECT_EQ(q.page_y, 256);
        EXPECT_EQ(q.depth, 0);
        EXPECT_EQ(q.u_min, c.u_min);
        EXPECT_EQ(q.u_max, c.u_max);
        EXPECT_EQ(q.v_min, c.v_min);
        EXPECT_EQ(q.v_max, c.v_max);
        EXPECT_EQ(q.clut_x, 3);
        EXPECT_EQ(q.vram, vram.words.data());
    }

    // A refused draw still counts as a query and touches no pack.
    fs::create_directories(dir / "plain");
    ASSERT_EQ(configure((dir / "plain").string(), 1, 0).result, 1);
    GpuHdTextureImage im{};
    EXPECT_EQ(acquire(0, 0, 256, 15, im), 0);
    EXPECT_EQ(acquire(0, -1, 15, 15, im), 0);
    EXPECT_EQ(diag().draw_queries, 2u);
    EXPECT_EQ(hd_textures::session->duck_pack->match_cache.size(), 0u);
}

TEST_F(HdTextures, ASingleReplacementIsReadyAfterTheWorkerRanOrServedFromTheRenderersCache)
{
    image(dir / "pack/replacements" / upload_name(640, 4, 16), 32, 32,
          rgba(32, 32, [](int, int) -> uint8_t { return 255; }));
    ASSERT_EQ(configure((dir / "pack").string(), 1, 0).result, 1);
    upload(640, 256, 4, 16);

    GpuHdTextureImage im{};
    EXPECT_EQ(acquire(0, 0, 15, 15, im), 0) << "the first draw only asks for the decode";
    EXPECT_EQ(im.lease, nullptr);
    await_decodes();
    ASSERT_EQ(acquire(0, 0, 15, 15, im), 1);
    EXPECT_EQ(im.kind, 2u);
    EXPECT_EQ(im.width, 32u);
    EXPECT_EQ(im.stride, 4 * im.width);
    EXPECT_NE(im.pixels, nullptr);
    EXPECT_EQ(im.span_u, 16u);
    EXPECT_EQ(im.span_v, 16u);
    EXPECT_EQ(im.origin_u, 0);
    EXPECT_EQ(im.generation, hd_textures::generation);
    EXPECT_EQ(im.key, 1u);
    gpu_hd_textures_release_image(&im);
    EXPECT_EQ(im.key, 0u);
    EXPECT_EQ(im.lease, nullptr);

    // Held by the renderer for this generation: no pixels are handed.
    gl_hd_texture_double().cache.push_back({1, hd_textures::generation, 32, 32});
    ASSERT_EQ(acquire(0, 0, 15, 15, im), 1);
    EXPECT_EQ(im.pixels, nullptr);
    EXPECT_EQ(im.stride, 128u);
    gpu_hd_textures_release_image(&im);
    ASSERT_EQ(gpu_hd_textures_acquire_draw(k_page, k_clut_x, k_clut_y, 0, 0, 15, 15, 0, 0, &im), 1);
    EXPECT_NE(im.pixels, nullptr) << "the plain entry point never asks the renderer";
    gpu_hd_textures_release_image(&im);
    gl_hd_texture_double().cache[0].generation--;
    ASSERT_EQ(acquire(0, 0, 15, 15, im), 1);
    EXPECT_NE(im.pixels, nullptr) << "an older session's image is not the renderer's";
    gpu_hd_textures_release_image(&im);

    const GpuHdTextureDiag d = diag();
    EXPECT_EQ(d.draw_queries, 5u);
    EXPECT_EQ(d.matched_draws, 5u);
    EXPECT_EQ(d.ready_draws, 4u);
    gpu_hd_textures_note_applied();
    gpu_hd_textures_note_gl_cache(0);
    gpu_hd_textures_note_gl_cache(1);
    EXPECT_EQ(diag().applied_draws, 1u);
    EXPECT_EQ(diag().gl_uploads, 1u);
    EXPECT_EQ(diag().gl_evictions, 1u);
}

// Two uploads side by side, each with its own replacement: the draw over
// both gets one image, the left part twice the resolution of the right,
// each pixel in the alpha class of its part.
TEST_F(HdTextures, ADrawOverSeveralPartsGetsOneComposedImage)
{
    image(dir / "pack/replacements" / upload_name(640, 4, 16), 32, 32,
          rgba(32, 32, [](int, int y) -> uint8_t { return y % 2 ? 200 : 127; }));
    image(dir / "pack/replacements" / upload_name(644, 4, 16, true), 16, 16,
          rgba(16, 16, [](int, int) -> uint8_t { return 200; }));
    ASSERT_EQ(configure((dir / "pack").string(), 1, 0).result, 1);
    upload(640, 256, 4, 16);
    upload(644, 256, 4, 16);

    GpuHdTextureImage im{};
    EXPECT_EQ(acquire(0, 0, 31, 15, im), 0);
    await_decodes();
    ASSERT_EQ(acquire(0, 0, 31, 15, im), 1);
    EXPECT_EQ(im.kind, 4u);
    EXPECT_NE(im.key >> 63, 0u);
    EXPECT_EQ(im.width, 64u);
    EXPECT_EQ(im.height, 32u);
    EXPECT_EQ(im.stride, 256u);
    EXPECT_EQ(im.span_u, 32u);
    EXPECT_EQ(im.span_v, 16u);
    int wrong = 0;
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 64; x++) {
            const uint8_t* p = im.pixels + (size_t(y) * 64 + x) * 4;
            uint8_t want[4];
            if (x < 32 && y % 2 == 0) {
                want[0] = want[1] = want[2] = want[3] = 0;  // alpha 127 of an opaque part
            } else if (x < 32) {
                want[0] = uint8_t(x * 7 + 1), want[1] = uint8_t(y * 5 + 1), want[2] = 90, want[3] = 255;
            } else {
                const int sx = (x - 32) / 2, sy = y / 2;  // alpha 200 of a semi-transparent part
                want[0] = uint8_t(sx * 7 + 1), want[1] = uint8_t(sy * 5 + 1), want[2] = 90, want[3] = 128;
            }
            wrong += std::memcmp(p, want, 4) != 0;
        }
    EXPECT_EQ(wrong, 0);
    const uint64_t key = im.key;
    gpu_hd_textures_release_image(&im);

    ASSERT_EQ(acquire(0, 0, 31, 15, im), 1);
    EXPECT_EQ(im.key, key) << "found in the cache";
    gpu_hd_textures_release_image(&im);
    GpuHdTextureDiag d = diag();
    EXPECT_EQ(d.composition_builds, 1u);
    EXPECT_EQ(d.composition_hits, 1u);
    EXPECT_EQ(d.composition_pixels, 64u * 32u);

    // A held image outlives the cache; the next build is keyed anew.
    ASSERT_EQ(acquire(0, 0, 31, 15, im), 1);
    gpu_hd_textures_reset_tracking();
    EXPECT_TRUE(hd_textures::session->compositions.empty());
    EXPECT_EQ(im.pixels[(size_t(1) * 64) * 4 + 3], 255);
    gpu_hd_textures_release_image(&im);

    // Changed texels make another signature; the 257th composition pushes
    // out the one used least recently.
    upload(640, 256, 4, 16);
    upload(644, 256, 4, 16);
    std::vector<uint64_t> keys;
    for (int i = 0; i < 257; i++) {
        vram.words[260 * 1024 + 641] = uint16_t(i);  // under the box, not told to the packs
        ASSERT_EQ(acquire(0, 0, 31, 15, im), 1) << i;
        keys.push_back(im.key);
        gpu_hd_textures_release_image(&im);
        if (i == 1) {
            // The first is used again: the second becomes the oldest.
            vram.words[260 * 1024 + 641] = 0;
            ASSERT_EQ(acquire(0, 0, 31, 15, im), 1);
            EXPECT_EQ(im.key, keys[0]);
            gpu_hd_textures_release_image(&im);
        }
    }
    const auto& cache = hd_textures::session->compositions;
    ASSERT_EQ(cache.size(), 256u);
    EXPECT_EQ(hd_textures::session->composition_bytes, 256u * 64 * 32 * 4);
    const auto cached = [&](uint64_t k) {
        for (const auto& c : cache)
            if (c->key == k)
                return true;
        return false;
    };
    EXPECT_TRUE(cached(keys[0]));
    EXPECT_FALSE(cached(keys[1]));
    EXPECT_TRUE(cached(keys[256]));
}

TEST_F(HdTextures, ACompositionIsScaledByItsPartsUpToTheSizeLimit)
{
    // One part covering the left half of a 64-texel box: a composition,
    // scaled by that part's image.
    struct Case {
        int image_w;
        bool made;
        uint32_t width;
    };
    const Case cases[] = {{64, true, 128}, {8192, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image_w);
        ScratchDir pack{"hdlimit_", KV_TEST_OUT};
        image(pack / "replacements" / upload_name(640, 16, 32), c.image_w, 16,
              rgba(c.image_w, 16, [](int, int) -> uint8_t { return 255; }));
        ASSERT_EQ(configure(pack.path().string(), 1, 0).result, 1);
        upload(640, 256, 16, 16);
        GpuHdTextureImage im{};
        // The worker may already have decoded the part the upload named: a
        // composition is made early or not at all, never one past the limit.
        const int early = acquire(0, 0, 63, 15, im);
        EXPECT_TRUE(early == 0 || c.made) << early;
        gpu_hd_textures_release_image(&im);
        await_decodes();
        ASSERT_EQ(duck_texture_pack_request_decode(hd_textures::session->duck_pack, 1), 1) << "decoded";
        EXPECT_EQ(acquire(0, 0, 63, 15, im), c.made ? 1 : 0);
        EXPECT_EQ(im.width, c.width);
        if (c.made) {
            EXPECT_EQ(im.kind, 4u);
            EXPECT_EQ(im.height, 16u);
        }
        gpu_hd_textures_release_image(&im);
        gpu_hd_textures_shutdown();
    }

    // A 4-bit box ending in VRAM's last column is still composed.
    ScratchDir pack{"hdedge_", KV_TEST_OUT};
    const std::string name = std::string("texupload-P4-") + hex(vram.hash(1020, 256, 4, 16)) + "-" +
                             hex(vram.hash(k_clut_x, k_clut_y, 16, 1)) + "-4x16-0-0-8x16-P0-15.png";
    image(pack / "replacements" / name, 8, 16, rgba(8, 16, [](int, int) -> uint8_t { return 255; }));
    ASSERT_EQ(configure(pack.path().string(), 1, 0).result, 1);
    upload(1020, 256, 4, 16);
    GpuHdTextureImage im{};
    const uint16_t last_page = 15 | 0x10;  // x 960: texels 240..255 at columns 1020..1023
    EXPECT_EQ(acquire(240, 0, 255, 15, im, 0, 0, last_page), 0);
    await_decodes();
    EXPECT_EQ(acquire(240, 0, 255, 15, im, 0, 0, last_page), 1) << "the part covers only 8 of 16 texels";
    gpu_hd_textures_release_image(&im);
}

TEST_F(HdTextures, AResidencyRecordIsRefusedUnlessItFitsThePackAndTheVram)
{
    const std::vector<uint16_t> known = words(640, 256, 4, 16);
    char name[32];
    std::snprintf(name, sizeof name, "%08X-00000000.png", unsigned(hd_texture_crc32_words_le(known.data(), 64)));
    image(dir / "hash" / name, 16, 16, rgba(16, 16, [](int, int) -> uint8_t { return 255; }));

    uint8_t* raw = nullptr;
    size_t size = 7;
    EXPECT_EQ(gpu_hd_textures_residency_save(&raw, &size), 0) << "no session";
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(configure((dir / "hash").string(), 1, 0).result, 1);
    upload(640, 256, 4, 16);
    ASSERT_EQ(gpu_hd_textures_residency_save(&raw, &size), 1);
    const std::vector<uint8_t> record(raw, raw + size);
    std::free(raw);
    ASSERT_GT(record.size(), 16u);
    EXPECT_EQ(std::memcmp(record.data(), "PHDR\x02\0\0\0", 8), 0);

    const auto tracked = [] { return hd_texture_pack_tracking_upload_count(hd_textures::session->hash_pack); };
    gpu_hd_textures_reset_tracking();
    ASSERT_EQ(tracked(), 0u);
    const auto spoiled = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> r = record;
        r[at] ^= v;
        return r;
    };
    const std::vector<uint8_t> refused[] = {
        std::vector<uint8_t>(record.begin(), record.begin() + 15),
        spoiled(0, 1),   // magic
        spoiled(4, 3),   // version 1
        spoiled(8, 1),   // VRAM CRC
        spoiled(12, 1),  // pack identity
        spoiled(16, 1),  // the tracking blob's own magic
        std::vector<uint8_t>(record.begin(), record.end() - 1),
    };
    for (const std::vector<uint8_t>& r : refused) {
        EXPECT_EQ(gpu_hd_textures_residency_load(r.data(), r.size()), 0) << r.size();
        EXPECT_EQ(tracked(), 0u);
    }
    vram.words[5] ^= 1;
    EXPECT_EQ(gpu_hd_textures_residency_load(record.data(), record.size()), 0) << "saved before a VRAM change";
    vram.words[5] ^= 1;
    EXPECT_EQ(gpu_hd_textures_residency_load(record.data(), record.size()), 1);
    EXPECT_EQ(tracked(), 1u);
}

}  // namespace
