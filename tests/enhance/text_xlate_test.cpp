// Text translation's host side: the files and their tables, the hex readers
// and the hash, the substitution's rules on a CPU context over main RAM, the
// fixed-place passes, VRAM patches and the status report.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enhance/text_xlate.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t k_text = 0x80010000u, k_sp = 0x801FFF00u;
constexpr uint32_t k_scratch = (k_sp & ~7u) - 2304;

uint8_t* ram(uint32_t a) { return g_psx_ram + (a & 0x1FFFFFu); }
void poke(uint32_t a, std::initializer_list<uint8_t> b)
{
    std::memcpy(ram(a), b.begin(), b.size());
}
std::vector<uint8_t> peek(uint32_t a, size_t n) { return {ram(a), ram(a) + n}; }

std::string json(const char* sub)
{
    static char buf[1 << 16];
    const int n = text_xlate_debug_json(sub, buf, sizeof buf);
    return std::string(buf, static_cast<size_t>(n));
}

class TextXlate : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(g_psx_ram, 0, 0x200000);
        root = fs::path(KV_TEST_OUT) / "xlate" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root);
        fs::create_directories(root / "translations");
    }
    void TearDown() override
    {
        fs::remove_all(root / "translations");
        text_xlate_init(root.c_str(), "en");  // nothing loaded
    }
    void file(const std::string& name, const std::string& text)
    {
        std::ofstream(root / "translations" / name) << text;
    }
    // Loads the folder; returns the log line.
    std::string load(const char* lang = "en")
    {
        ::testing::internal::CaptureStderr();
        text_xlate_init(root.c_str(), lang);
        text_xlate_set_language(lang);
        return ::testing::internal::GetCapturedStderr();
    }
    // One dispatch with a0 at text.
    uint32_t dispatch(uint32_t a0, uint32_t sp = k_sp)
    {
        CPUState ctx{};
        ctx.gpr[4] = a0;
        ctx.gpr[29] = sp;
        text_xlate_on_dispatch(&ctx, 0x80012340u);
        return ctx.gpr[4];
    }
    // Enough dispatches that the fixed-place passes run once.
    void passes()
    {
        for (int i = 0; i < 512; i++)
            dispatch(0);
    }
    fs::path root;
};

TEST(TextXlateReaders, HexHashAndFullWidthCodes)
{
    struct {
        const char* hex;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"82a082A2", {0x82, 0xA0, 0x82, 0xA2}},
        {"82A08", {0x82, 0xA0}},  // the odd digit is ignored
        {"82 A0", {}},
        {"8", {}},
        {"zz00", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex_to_bytes(c.hex), c.bytes) << c.hex;
    EXPECT_EQ(hex_to_halfwords("00800100"), (std::vector<uint16_t>{0x8000, 0x0001}));
    EXPECT_TRUE(hex_to_halfwords("008001").empty());
    EXPECT_EQ(psx_fnv1a64(nullptr, 0), 0x14650FB0739D0383ull);
    EXPECT_EQ(psx_fnv1a64(reinterpret_cast<const uint8_t*>("abc"), 3), 0xE16801510DB89EFDull);
    const std::pair<char, uint16_t> codes[] = {{'0', 0x824F}, {'9', 0x8258}, {'A', 0x8260}, {'Z', 0x8279},
                                               {'a', 0x8281}, {'z', 0x829A}, {'!', 0x8149}, {'@', 0x8197},
                                               {'_', 0x8151}, {' ', 0x8140}, {'#', 0x8140}, {'~', 0x8140}};
    for (const auto& [ch, code] : codes)
        EXPECT_EQ(fw_sjis_for_ascii(static_cast<uint8_t>(ch)), code) << ch;
}

TEST_F(TextXlate, LoadsRowsAndLogsWhatItRead)
{
    file("a.toml", "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"Hi\"\n");
    EXPECT_EQ(load(), "[xlate] loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s) in " +
                          (root / "translations").string() + " (lang=en apply=on)\n");
    // The later file wins for the same bytes and both rows count; a broken
    // file keeps the rows read before its fault; the wrong-sized rectangle
    // and the bad rows are dropped.
    file("b.toml",
         "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"Yo\"\n"
         "[[entry]]\nsrc_hex = \"82 A0\"\nen = \"x\"\n"
         "[[entry]]\nsrc_hex = \"8141\"\nen = \"\"\n"
         "[[vram_patch]]\nsrc_hex = \"" + std::string(24 * 4, '0') + "\"\nen_hex = \"" + std::string(24 * 4, '1') +
             "\"\nx = 1000\ny = 0\nw = 24\nh = 1\n"
         "[[vram_patch]]\nsrc_hex = \"" + std::string(25 * 4, '0') + "\"\nen_hex = \"" + std::string(25 * 4, '1') +
             "\"\nx = 1000\ny = 0\nw = 25\nh = 1\n"
         "[[glyph_label]]\naddr = 0x80020000\nsrc_hex = \"8140\"\nen = \"A\"\nwidth = 1\n");
    file("c.toml", "glyph_label = [1]\n[[entry]]\nsrc_hex = \"8142\"\nen = \"kept\"\n");
    file("d.toml", "entry = [1]\n");
    file("f.toml", "[[entry]\nsrc_hex = \"8144\"\n");
    file("e.txt", "[[entry]]\nsrc_hex = \"8143\"\nen = \"ignored\"\n");
    const std::string log = load();
    EXPECT_NE(log.find("loaded 3 entries + 0 glyph-labels + 1 vram-patches + 0 msg-inplace from 2 file(s)"),
              std::string::npos)
        << log;
    EXPECT_NE(json("stats").find("\"table_entries\":2,"), std::string::npos) << json("stats");
    // Source mode reads entries alone and applies nothing.
    for (const char* lang : {"jp", "off", ""}) {
        const std::string s = load(lang);
        EXPECT_NE(s.find("0 vram-patches"), std::string::npos) << lang << ": " << s;
        EXPECT_NE(s.find(std::string("(lang=") + lang + " apply=off)"), std::string::npos) << s;
    }
}

TEST_F(TextXlate, SubstitutionRules)
{
    file("a.toml",
         "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"Hi\"\n"
         "[[entry]]\nsrc_hex = \"82A0820382A2\"\nen = \"No\"\n"
         "[[entry]]\nsrc_hex = \"82A482A6\"\nen = \"A\\nB\"\n");
    load();
    // Replaced high byte first, ended as the source (NUL).
    poke(k_text, {0x82, 0xA0, 0x82, 0xA2, 0x00});
    EXPECT_EQ(dispatch(k_text), k_scratch);
    EXPECT_EQ(peek(k_scratch, 5), (std::vector<uint8_t>{0x82, 0x67, 0x82, 0x89, 0x00}));
    poke(k_scratch + 10, {0x82, 0xA0, 0x82, 0xA2, 0x00});
    EXPECT_EQ(dispatch(k_scratch + 10), k_scratch + 10) << "its own output is not looked at again";
    EXPECT_EQ(dispatch(k_text, 0x80000F00u), k_text) << "stack too low";
    // A NUL-ended text with a control byte is the game's own code.
    poke(k_text, {0x82, 0xA0, 0x82, 0x03, 0x82, 0xA2, 0x00});
    EXPECT_EQ(dispatch(k_text), k_text);
    // A line feed is FE FF before an FF FF end, dropped before a NUL.
    poke(k_text, {0x82, 0xA4, 0x82, 0xA6, 0xFF, 0xFF});
    EXPECT_EQ(dispatch(k_text + 0), k_scratch);
    EXPECT_EQ(peek(k_scratch, 8), (std::vector<uint8_t>{0x82, 0x60, 0xFE, 0xFF, 0x82, 0x61, 0xFF, 0xFF}));
    poke(k_text + 0x100, {0x82, 0xA4, 0x82, 0xA6, 0x00});
    EXPECT_EQ(dispatch(k_text + 0x100, k_sp - 0x1000), k_scratch - 0x1000);
    EXPECT_EQ(peek(k_scratch - 0x1000, 5), (std::vector<uint8_t>{0x82, 0x60, 0x82, 0x61, 0x00}));
}

TEST_F(TextXlate, CaptureListsUntranslatedTextsUntilAReloadAddsThem)
{
    setenv("PSX_XLATE_CAPTURE", "1", 1);
    file("a.toml", "[[entry]]\nsrc_hex = \"8141\"\nen = \"x\"\n");
    load();
    unsetenv("PSX_XLATE_CAPTURE");
    poke(k_text, {0x00, 0x82, 0xA0, 0x82, 0xA2, 0x00});
    dispatch(k_text + 1);
    EXPECT_NE(json("todo").find("\"hex\":\"82a082a2\""), std::string::npos) << json("todo");
    file("b.toml", "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"Hi\"\n");
    EXPECT_EQ(json("reload").rfind("{\"reloaded\":true,\"entries\":2}", 0), 0u);
    EXPECT_EQ(json("todo").find("82a082a2"), std::string::npos) << json("todo");
    EXPECT_NE(json("all").find("\"xl\":true"), std::string::npos);
    // Captured texts outlive the reload.
    EXPECT_NE(json("stats").find("\"distinct_captured\":"), std::string::npos);
    text_xlate_init(root.c_str(), "en");
    setenv("PSX_XLATE_CAPTURE", "0", 1);
    load();
    unsetenv("PSX_XLATE_CAPTURE");
}

TEST_F(TextXlate, FixedPlacesArePatchedOnceTheirBytesAppear)
{
    file("a.toml",
         "[[glyph_label]]\naddr = 0x80020000\nsrc_hex = \"4081\"\nen = \"HELLO\"\nwidth = 8\n"
         "[[glyph_label]]\naddr = 0x80020100\nsrc_hex = \"4081\"\nen = \"HI\"\nwidth = 9\n"
         "[[entry]]\nsrc_hex = \"AABBCCDDEEFF\"\nen = \"OK\"\nram_addr = 0x80020200\n"
         "[[entry]]\nsrc_hex = \"ABBBCCDDEEFF\"\nen = \"OK\"\nram_addr = 0x80020300\nterm = \"none\"\n"
         "[[entry]]\nsrc_hex = \"ACBBCCDDEEFF\"\nen = \"O\\nK\"\nram_addr = 0x80020400\nterm = \"Ffff\"\n"
         "[[msg_sep]]\naddr = 0x80020500\n[[msg_sep]]\naddr = 0x80020502\n"
         "[[glyph_label]]\naddr = 0x80020600\nsrc_hex = \"4081\"\nen = \"Q\\\"\"\nwidth = 2\n"
         // Its last byte wraps around to a usable address: refused whole.
         "[[glyph_label]]\naddr = 0x80000010\nsrc_hex = \"4081\"\nen = \"WRAP\"\nwidth = 0xFFFFFFF8\n");
    load();
    passes();
    EXPECT_NE(json("stats").find("\"glyph_pending\":4"), std::string::npos) << "nothing loaded yet";
    poke(0x80020000, {0x40, 0x81, 0, 0, 0, 0, 0, 0, 0x77});
    poke(0x80020100, {0x40, 0x81, 0, 0, 0, 0, 0, 0, 0x77});
    poke(0x80020200, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x77, 0x77});
    poke(0x80020300, {0xAB, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x77, 0x77});
    poke(0x80020400, {0xAC, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x77, 0x77});
    poke(0x80020500, {0x40, 0x81, 0x81, 0x40});
    poke(0x80000010, {0x40, 0x81});
    // A reference image of the game's text over the messages, already
    // different from RAM everywhere: only what the passes write may reach it.
    static uint8_t image[0x200];
    std::memset(image, 0x55, sizeof image);
    dirty_ram_register_text_image(0x20200u, image, sizeof image);
    passes();
    EXPECT_EQ(std::vector<uint8_t>(image, image + 8),
              (std::vector<uint8_t>{0x6E, 0x82, 0x6A, 0x82, 0x40, 0x81, 0x00, 0x55}))
        << "the NUL-ended message declares its six bytes and the NUL";
    EXPECT_EQ(std::vector<uint8_t>(image + 0x100, image + 0x106),
              (std::vector<uint8_t>{0x6E, 0x82, 0x6A, 0x82, 0x55, 0x55}))
        << "without a terminator only the four bytes written";
    // Four letters of HELLO, low byte first, no room for padding.
    EXPECT_EQ(peek(0x80020000, 9), (std::vector<uint8_t>{0x67, 0x82, 0x64, 0x82, 0x6B, 0x82, 0x6B, 0x82, 0x77}));
    // HI and two spaces; the ninth byte is left.
    EXPECT_EQ(peek(0x80020100, 9), (std::vector<uint8_t>{0x67, 0x82, 0x68, 0x82, 0x40, 0x81, 0x40, 0x81, 0x77}));
    // OK padded to the source's six bytes and ended by a NUL.
    EXPECT_EQ(peek(0x80020200, 8), (std::vector<uint8_t>{0x6E, 0x82, 0x6A, 0x82, 0x40, 0x81, 0x00, 0x77}));
    // No terminator: the four bytes alone.
    EXPECT_EQ(peek(0x80020300, 8), (std::vector<uint8_t>{0x6E, 0x82, 0x6A, 0x82, 0xEE, 0xFF, 0x77, 0x77}));
    // A mixed-case "Ffff" is a NUL end; the line feed is FE FF in place.
    EXPECT_EQ(peek(0x80020400, 8), (std::vector<uint8_t>{0x6E, 0x82, 0xFE, 0xFF, 0x6A, 0x82, 0x00, 0x77}));
    // Only the full-width space in its stored order becomes a separator.
    EXPECT_EQ(peek(0x80020500, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0x81, 0x40}));
    EXPECT_EQ(peek(0x80000010, 4), (std::vector<uint8_t>{0x40, 0x81, 0, 0}));
    const std::string st = json("stats");
    EXPECT_NE(st.find("\"glyph_patched\":2,\"glyph_pending\":2"), std::string::npos) << st;
    EXPECT_NE(st.find("\"msg_inplace_patched\":3,\"msg_inplace_pending\":0"), std::string::npos) << st;
    // A quote in a label's text does not break the reply.
    EXPECT_NE(json("glyph").find("\"en\":\"Q\\\"\"}"), std::string::npos) << json("glyph");
    // Patched rows are not written again until a reload.
    poke(0x80020000, {0x40, 0x81});
    passes();
    EXPECT_EQ(peek(0x80020000, 2), (std::vector<uint8_t>{0x40, 0x81}));
}

TEST_F(TextXlate, VramPatchesApplyInsideTheUploadWhileTheirSourceIsThere)
{
    const std::string src(16 * 16 * 4, '0'), dst = [] {
        std::string s;
        for (int i = 0; i < 16 * 16; i++)
            s += "1f00";
        return s;
    }();
    file("a.toml", "[[vram_patch]]\nx = 520\ny = 8\nw = 16\nh = 16\nsrc_hex = \"" + src + "\"\nen_hex = \"" + dst +
                       "\"\n");
    load();
    gpu_init();
    for (int y = 0; y < 64; y++)
        for (int x = 512; x < 576; x++)
            gr_vram_write(x, y, 0);
    text_xlate_vram_upload(512, 0, 8, 64);
    EXPECT_EQ(gr_vram_read(520, 8), 0u) << "the patch is not inside this upload";
    text_xlate_vram_upload(512, 0, 64, 64);
    EXPECT_EQ(gr_vram_read(520, 8), 0x001Fu);
    EXPECT_EQ(gr_vram_read(535, 23), 0x001Fu);
    EXPECT_EQ(gr_vram_read(536, 23), 0u);
    EXPECT_EQ(json("vpatch"), "{\"applied_now\":0,\"patches\":[{\"x\":520,\"y\":8,\"w\":16,\"h\":16,\"applied\":1}]}");
    // The forced pass skips the rectangle test, not the source comparison.
    for (int y = 8; y < 24; y++)
        for (int x = 520; x < 536; x++)
            gr_vram_write(x, y, 0);
    EXPECT_EQ(json("vpatch"), "{\"applied_now\":1,\"patches\":[{\"x\":520,\"y\":8,\"w\":16,\"h\":16,\"applied\":2}]}");
}

}  // namespace
