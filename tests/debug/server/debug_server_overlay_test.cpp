// The overlay pipeline commands through real TCP clients, with the guest
// program running on the harness's emulation thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "overlay/overlay_loader.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_memory.h"
#include "tests/debug/server/debug_server_requests.h"

using debug_test::Harness;
using debug_test::cmd;

namespace {

namespace fs = std::filesystem;

class OverlayCommands : public ::testing::Test {
protected:
    Harness h;
};

std::string crc_name(uint32_t offset, uint32_t size)
{
    char name[16];
    std::snprintf(name, sizeof name, "%08X.bin", crc32_compute(g_psx_ram + offset, size));
    return name;
}

// Two runs of written pages above the default first page, one below it:
// each run from 0x98000 up is one file named after its CRC in the overlays
// folder of the server's output folder, and listed once written; a KSEG0
// lo lies past the bitmap and lists nothing.
TEST_F(OverlayCommands, DumpWritesEachRunOfWrittenPagesAsItsCrc)
{
    h.hold(true);
    std::vector<uint32_t> saved(dirty_ram_get_bitmap_word_count());
    std::string first, second;
    h.on_emulation([&] {
        for (uint32_t i = 0; i < saved.size(); i++)
            saved[i] = dirty_ram_get_bitmap_word(i);
        std::vector<uint32_t> words(saved.size(), 0);
        words[0] = 1u << 3;                 // page 3: below the first page
        words[152 / 32] |= 3u << (152 % 32);  // pages 152-153
        words[160 / 32] |= 1u << (160 % 32);  // page 160
        dirty_ram_set_bitmap_words(words.data(), uint32_t(words.size()));
        first = crc_name(0x98000, 0x2000);
        second = crc_name(0xA0000, 0x1000);
    });
    const fs::path dir = fs::path("debug") / "overlays";
    fs::remove_all(dir);
    const std::string reply = cmd(h, "overlay_dump");
    EXPECT_EQ(reply, "{\"id\":1,\"ok\":true,\"regions\":[{\"addr\":\"0x00098000\",\"size\":8192,\"crc32\":\"0x" +
                         first.substr(0, 8) + "\",\"file\":\"" + first + "\"},{\"addr\":\"0x000A0000\",\"size\":4096,"
                         "\"crc32\":\"0x" + second.substr(0, 8) + "\",\"file\":\"" + second + "\"}]}\n\n");
    EXPECT_EQ(fs::file_size(dir / first), 8192u);
    std::ifstream f(dir / second, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 4096u);
    EXPECT_EQ(std::memcmp(bytes.data(), g_psx_ram + 0xA0000, 4096), 0);

    EXPECT_EQ(cmd(h, "overlay_dump", ",\"lo\":\"0x80098000\""), "{\"id\":1,\"ok\":true,\"regions\":[]}\n\n");
    EXPECT_EQ(cmd(h, "overlay_dump", ",\"dir\":\"../out\""),
              "{\"id\":1,\"ok\":false,\"error\":\"output path must stay inside the debug folder (relative, no '..')\"}\n");
    // A run whose file cannot be made (a folder holds its name) is not
    // listed, and the reply says so; a folder that cannot be made refuses.
    const fs::path part = fs::path("debug") / "partial";
    fs::remove_all(part);
    fs::create_directories(part / second);
    EXPECT_EQ(cmd(h, "overlay_dump", ",\"dir\":\"partial\""),
              "{\"id\":1,\"ok\":true,\"regions\":[{\"addr\":\"0x00098000\",\"size\":8192,\"crc32\":\"0x" +
                  first.substr(0, 8) + "\",\"file\":\"" + first + "\"}],\"error\":\"regions not written: 1\"}\n\n");
    fs::remove_all(part);
    std::ofstream(fs::path("debug") / "blocked") << "a file";
    EXPECT_EQ(cmd(h, "overlay_dump", ",\"dir\":\"blocked\""),
              "{\"id\":1,\"ok\":false,\"error\":\"cannot create the debug folder\"}\n");
    fs::remove(fs::path("debug") / "blocked");
    h.on_emulation([&] { dirty_ram_set_bitmap_words(saved.data(), uint32_t(saved.size())); });
    h.hold(false);
}

TEST_F(OverlayCommands, SwitchesTakeTheirValues)
{
    const struct {
        const char* name;
        const char* args;
        const char* reply;
    } cases[] = {
        {"overlay_irq_ratelimit", ",\"n\":0", "{\"id\":1,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":1}\n\n"},
        {"overlay_irq_ratelimit", ",\"n\":5", "{\"id\":1,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":5}\n\n"},
        {"overlay_irq_suppress_off", "", "{\"id\":1,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":0}\n\n"},
        {"overlay_native_event_granularity", "", "{\"id\":1,\"ok\":false,\"error\":\"missing mode (conservative|normal)\"}\n"},
        {"overlay_native_event_granularity", ",\"mode\":\"Conservative\"",
         "{\"id\":1,\"ok\":true,\"event_granularity\":\"normal\"}\n\n"},
        {"overlay_native_block", ",\"clear\":1,\"addr\":\"0x80012340\"",
         "{\"id\":1,\"ok\":true,\"count\":1,\"hits\":0,\"blocked\":[\"0x00012340\"]}\n\n"},
        {"overlay_native_block", ",\"addr\":\"0x80012344\"",
         "{\"id\":1,\"ok\":true,\"count\":2,\"hits\":0,\"blocked\":[\"0x00012340\",\"0x00012344\"]}\n\n"},
        {"overlay_native_block", ",\"clear\":1", "{\"id\":1,\"ok\":true,\"count\":0,\"hits\":0,\"blocked\":[]}\n\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cmd(h, c.name, c.args), c.reply) << c.name << c.args;
}

// A footprint file that cannot be written is a failure, not entries -1.
TEST_F(OverlayCommands, FootprintFileFailureIsAnError)
{
    fs::create_directories(fs::path("debug") / "fp_is_a_folder");
    EXPECT_EQ(cmd(h, "overlay_fp_dump", ",\"path\":\"fp_is_a_folder\""),
              "{\"id\":1,\"ok\":false,\"error\":\"overlay_fp file write failed\"}\n");
    const std::string written = cmd(h, "overlay_fp_dump");
    EXPECT_EQ(written.rfind("{\"id\":1,\"ok\":true,\"file\":\"debug/overlay_fp.json\",\"entries\":", 0), 0u) << written;
    EXPECT_TRUE(fs::exists(fs::path("debug") / "overlay_fp.json"));
}

}  // namespace
