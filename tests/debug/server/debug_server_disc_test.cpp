// The disc, CD-ROM speed, load and event-ring commands through real TCP
// clients, with the guest program running on the harness's emulation
// thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "debug/debug_hooks.h"
#include "frontend/startup.h"
#include "frontend/vblank.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_dma_internal.h"
#include "tests/debug/server/debug_server_requests.h"

using debug_test::Harness;
using debug_test::cmd;
using debug_test::count_of;
using debug_test::error_of;

namespace {

namespace fs = std::filesystem;

class DiscCommands : public ::testing::Test {
protected:
    Harness h;
};

// Records around the requested range, appended as the CD-ROM DMA appends
// them: the range lists only those inside it, the default every one of the
// tail, oldest first.
TEST_F(DiscCommands, ReadLogListsTheTailWithinTheRange)
{
    h.hold(true);
    uint32_t total = 0;
    h.on_emulation([&] {
        for (int32_t lba : {16, 99, 100, 150, 200, 201})
            dma_cd_log_append(lba, 0x80100000u + uint32_t(lba) * 4, 2048);
        total = cd_dma_log_get_total();
    });
    const auto entry = [](int lba) {
        char text[96];
        std::snprintf(text, sizeof text, "{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":2048}", lba,
                      0x80100000u + uint32_t(lba) * 4);
        return std::string(text);
    };
    const std::string head = "{\"id\":1,\"ok\":true,\"total\":" + std::to_string(total) + ",\"count\":6,\"entries\":[\n";
    EXPECT_EQ(cmd(h, "cd_read_log", ",\"tail\":6,\"lba_lo\":100,\"lba_hi\":200"),
              head + entry(100) + "\n," + entry(150) + "\n," + entry(200) + "\n]}\n\n");
    const std::string all = cmd(h, "cd_read_log", ",\"tail\":6");
    EXPECT_EQ(all.rfind(head + entry(16) + "\n," + entry(99) + "\n,", 0), 0u) << all;
    EXPECT_NE(all.find(entry(201) + "\n]}"), std::string::npos) << all;
    EXPECT_EQ(count_of(cmd(h, "cd_read_log", ",\"tail\":6,\"max_entries\":2"), "{\"lba\":"), 2u);
    const uint32_t wide = total < 65536 ? total : 65536;
    EXPECT_EQ(cmd(h, "cd_read_log", ",\"tail\":-1,\"lba_lo\":201").find(",\"count\":" + std::to_string(wide) + ","),
              head.find(",\"count\":"));
    h.hold(false);
}

// The roster is listed with its paths escaped; selecting a disc that
// cannot be opened is refused as start-up refuses it, and the drive keeps
// what it had.
TEST_F(DiscCommands, DiscSelectChecksTheDiscAndListsTheRoster)
{
    // Headless: the refused disc's warning goes to the log, not to a message
    // box (which would need a display).
    g_headless = 1;
    EXPECT_EQ(cmd(h, "disc_select", ",\"n\":1"), error_of(1, "no multi-disc roster registered"));
    const std::string game = std::string(KV_CDROM_FIXTURES) + "/game.cue";
    const fs::path missing = fs::path(KV_TEST_OUT) / "no \"such\" disc.cue";
    int had = -1;
    h.on_emulation([&] {
        const uint8_t id[4] = {'S', 'C', 'E', 'A'};
        cdrom_set_id_bytes(id);
        cdrom_init(game.c_str());
        const std::string m = missing.string();
        const char* paths[] = {game.c_str(), m.c_str()};
        cdrom_disc_roster_set(paths, 2, 1);
        had = cdrom_has_disc();
    });
    ASSERT_EQ(had, 1);
    std::string escaped = missing.string();
    escaped.replace(escaped.find("\"such\""), 6, "\\\"such\\\"");
    const std::string listing = "\"count\":2,\"selected\":1,\"discs\":[\"" + game + "\",\"" + escaped +
                                "\"],\"has_disc\":true,\"sectors\":";
    const std::string stay = cmd(h, "disc_select", ",\"n\":0");
    EXPECT_EQ(stay.rfind("{\"id\":1,\"ok\":true," + listing, 0), 0u) << stay;
    const std::string refused = cmd(h, "disc_select", ",\"n\":2");
    EXPECT_EQ(refused.rfind("{\"id\":1,\"ok\":false," + listing, 0), 0u) << refused;
    EXPECT_EQ(cmd(h, "disc_select", ",\"n\":7").rfind("{\"id\":1,\"ok\":false," + listing, 0), 0u);
    h.on_emulation([] { cdrom_disc_roster_set(nullptr, 0, 0); });
    g_headless = 0;
}

// Switches change only for the values they take; the rest report.
TEST_F(DiscCommands, LoadSwitchesTakeOnlyTheirValues)
{
    const int32_t was = g_turbo_loads_enabled;
    const auto enabled = [&](const std::string& args) {
        const std::string r = cmd(h, "turbo_loads", args);
        return r.substr(0, r.find(",\"load_active\""));
    };
    EXPECT_EQ(enabled(",\"n\":1"), "{\"id\":1,\"ok\":true,\"enabled\":1");
    EXPECT_EQ(enabled(",\"n\":2"), "{\"id\":1,\"ok\":true,\"enabled\":1");
    EXPECT_EQ(enabled(",\"n\":0"), "{\"id\":1,\"ok\":true,\"enabled\":0");
    EXPECT_EQ(enabled(""), "{\"id\":1,\"ok\":true,\"enabled\":0");
    g_turbo_loads_enabled = was;

    const int rate = cdrom_get_instant_rate();
    const std::string now = "{\"id\":1,\"ok\":true,\"instant_max_per_frame\":" + std::to_string(rate) + "}\n\n";
    EXPECT_EQ(cmd(h, "cdrom_instant_rate", ",\"n\":0"), now);
    EXPECT_EQ(cmd(h, "cdrom_instant_rate", ",\"n\":9000"),
              "{\"id\":1,\"ok\":true,\"instant_max_per_frame\":4096}\n\n");
    cmd(h, "cdrom_instant_rate", ",\"n\":" + std::to_string(rate));

    EXPECT_EQ(cmd(h, "cdrom_bursts", ",\"count\":0").find("\"bursts\":["), cmd(h, "cdrom_bursts").find("\"bursts\":["));
    const std::string edges = cmd(h, "load_transitions", ",\"count\":0");
    EXPECT_EQ(edges.rfind("{\"id\":1,\"ok\":true,\"total\":" + std::to_string(load_transition_total()), 0), 0u);
    EXPECT_LE(count_of(edges, "{\"seq\":"), 1u) << "count 0 asks for one";
}

// The file is written in the server's output folder and holds as many
// events as the reply says; a path leaving the folder is refused.
TEST_F(DiscCommands, EventRingFileTailAndClear)
{
    h.hold(true);
    h.on_emulation([] {
        event_ring_clear();
        for (uint8_t d = 1; d <= 3; d++)
            event_ring_record(1, d);
    });
    fs::remove(fs::path("debug") / "ring_test.json");
    EXPECT_EQ(cmd(h, "event_ring_dump", ",\"path\":\"ring_test.json\""),
              "{\"id\":1,\"ok\":true,\"file\":\"debug/ring_test.json\",\"entries\":3}\n\n");
    std::ifstream f(fs::path("debug") / "ring_test.json");
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(count_of(text, "\"seq\""), 3u) << text;
    EXPECT_EQ(cmd(h, "event_ring_dump", ",\"path\":\"../ring_test.json\""),
              error_of(1, "output path must stay inside the debug folder (relative, no '..')"));

    const std::string one = cmd(h, "event_ring_tail", ",\"n\":0");
    EXPECT_EQ(one.rfind("{\"id\":1,\"ok\":true,\"ring\":{\"total\":3,", 0), 0u) << one;
    EXPECT_EQ(count_of(one, "\"seq\""), 1u) << one;
    EXPECT_EQ(count_of(cmd(h, "event_ring_tail"), "\"seq\""), 3u);
    EXPECT_EQ(cmd(h, "event_ring_clear"), "{\"id\":1,\"ok\":true,\"cleared\":true}\n\n");
    EXPECT_EQ(cmd(h, "event_ring_tail").rfind("{\"id\":1,\"ok\":true,\"ring\":{\"total\":0,", 0), 0u);
    h.hold(false);
}

}  // namespace
