// The device commands of the debug server (SPU, memory cards, SIO)
// through real TCP clients, with the state_frames guest running: replies
// are compared with the devices read on the emulation thread at the same
// safe point.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"
#include "tests/debug/server/debug_server_harness.h"
#include "tests/harness/guest_harness.h"

using debug_test::Harness;
using debug_test::request;
using debug_test::value_of;

namespace {

// Turns n bytes into hex text in address order, two digits a byte, so the result is always 2 * n
// characters and n = 0 gives an empty string. The case must match the command under test: spu_ram
// answers in upper case, card_buffer_dump in lower case.
std::string hex_of(const uint8_t* bytes, size_t n, bool upper)
{
    std::string out;
    char pair[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(pair, sizeof pair, upper ? "%02X" : "%02x", bytes[i]);
        out += pair;
    }
    return out;
}

// Lets the guest run n more frames (the frame counter runs on across tests).
void run_frames(const Harness& h, uint64_t n)
{
    // The target is fixed once and then polled without a time limit, so this must be called while
    // the guest is running. The tests below call it before hold(true) for that reason.
    const uint64_t until = h.frames() + n;
    while (h.frames() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// gtest builds a new fixture, and so a new Harness, for each test. Device state changed through
// on_emulation is not part of the fixture, so several tests put it back themselves before they
// end.
class DebugDevices : public ::testing::Test {
protected:
    Harness h;
};

// Sound RAM windows end at its last byte; the SPU's own replies keep
// their shape while the guest plays.
TEST_F(DebugDevices, SpuRamWindowsStopAtTheEndOfSoundRam)
{
    // args is spliced into the request, and addr and len are what the reply must show after
    // limiting. Sound RAM ends at 524288, so 64 bytes from 524280 become 8, and from 524288 none.
    // An address far past the end is echoed as it is with length 0. Without len the window is 16
    // bytes, a len of 0 or -3 becomes 1, and 99999 is cut to 4096.
    struct Case {
        const char* args;
        uint32_t addr, len;
    } cases[] = {
        {"\"addr\":524280,\"len\":64", 524280, 8}, {"\"addr\":524288,\"len\":64", 524288, 0},
        {"\"addr\":4294967295,\"len\":4", 0xFFFFFFFFu, 0}, {"\"addr\":4096", 4096, 16},
        {"\"addr\":0,\"len\":0", 0, 1}, {"\"addr\":0,\"len\":99999", 0, 4096}, {"\"addr\":\"0x1000\",\"len\":-3", 4096, 1},
    };
    // A pattern at the end of sound RAM (the guest's sample sits at 0x1000
    // and nothing else writes above the capture area).
    h.on_emulation([] {
        // Fills the last 16 bytes with A0 to AF. The window at 524280 starts at the ninth of them,
        // which is why the closing check expects A8 to AF.
        for (uint32_t i = 0; i < 16; i++)
            spu_get_ram()[SPU_RAM_BYTES - 16 + i] = static_cast<uint8_t>(0xA0 + i);
    });
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.len);
        // The expected bytes are copied on the emulation thread before the request is sent, and
        // the guest runs on in between. The comparison therefore holds only for memory that
        // nothing rewrites, such as the sample and the pattern above.
        h.on_emulation([&] {
            if (c.len)
                spu_ram_peek(c.addr, bytes.data(), c.len);
        });
        char head[96];
        // %05X is a minimum width: 4096 prints as 0x01000, while 0xFFFFFFFF still prints all eight
        // digits.
        std::snprintf(head, sizeof head, "{\"id\":2,\"ok\":true,\"addr\":\"0x%05X\",\"len\":%u,\"hex\":\"", c.addr,
                      c.len);
        const std::string reply = request(h.port(), std::string("{\"cmd\":\"spu_ram\",\"id\":2,") + c.args + "}\n");
        ASSERT_EQ(reply.rfind(head, 0), 0u) << c.args << " -> " << reply.substr(0, 120);
        // After the head come two digits a byte and then three closing characters: the quote, the
        // brace and the line feed. This also catches extra bytes in windows whose contents are not
        // compared.
        ASSERT_EQ(reply.size(), std::strlen(head) + 2 * c.len + 3) << c.args;
        if (c.addr >= 0x1000) {  // below it the SPU's capture buffers move
            EXPECT_EQ(reply.substr(std::strlen(head), 2 * c.len), hex_of(bytes.data(), c.len, true)) << c.args;
        }
    }
    // A request without an id is answered with id 0.
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"spu_ram\",\"addr\":524280,\"len\":64}\n"),
              "{\"id\":0,\"ok\":true,\"addr\":\"0x7FFF8\",\"len\":8,\"hex\":\"A8A9AAABACADAEAF\"}\n");
}

// The guest is not held here, so counters may move between two requests. The checks use fixed
// widths, bounds and one-sided comparisons instead of exact values.
TEST_F(DebugDevices, SpuStatusVoicesAndEvents)
{
    const std::string status = request(h.port(), "{\"cmd\":\"spu_status\",\"id\":1}\n");
    EXPECT_EQ(status.rfind("{\"id\":1,\"ok\":true,\"ctrl\":\"0x", 0), 0u) << status;
    EXPECT_NE(value_of(status, "render_frames"), "0") << "the guest plays a looping sample";
    for (const char* key : {"irq_addr", "reverb_mbase", "reverb_cur"})
        EXPECT_EQ(value_of(status, key).size(), 7u) << key;  // 20 bits: 0x + five digits
    EXPECT_EQ(value_of(status, "capture_pos").size(), 5u);

    const std::string voices = request(h.port(), "{\"cmd\":\"spu_voices\",\"id\":2}\n");
    // Voices are numbered 0 to 23, so the entry for 23 must be there and one for 24 must not.
    EXPECT_NE(voices.find("{\"v\":23,"), std::string::npos) << voices.substr(0, 300);
    EXPECT_EQ(voices.find("{\"v\":24,"), std::string::npos);
    EXPECT_EQ(voices.substr(voices.size() - 3), "]}\n");

    EXPECT_EQ(request(h.port(), "{\"cmd\":\"spu_events_reset\",\"id\":3}\n"), "{\"id\":3,\"ok\":true}\n\n");
    uint64_t total = 0;
    // Read before the listing is requested. The guest can only add events in the meantime, so the
    // reply's total may be higher than this one but not lower.
    h.on_emulation([&] { total = spu_event_total(); });
    // The guest keys voices on and off each frame: once events exist, a
    // count above them lists what there is, oldest first.
    const std::string events = request(h.port(), "{\"cmd\":\"spu_events\",\"id\":4,\"count\":4096}\n");
    EXPECT_EQ(events.rfind("{\"id\":4,\"ok\":true,\"total\":", 0), 0u) << events.substr(0, 100);
    const unsigned long long listed = std::stoull(value_of(events, "count"));
    EXPECT_GE(std::stoull(value_of(events, "total")), total);
    EXPECT_LE(listed, std::stoull(value_of(events, "total")));
    // A count of 0 may still list one event, as the len of 0 does for spu_ram, so the bound is 1
    // and not 0.
    const std::string one = request(h.port(), "{\"cmd\":\"spu_events\",\"count\":0}\n");
    EXPECT_LE(std::stoull(value_of(one, "count")), 1ull) << one.substr(0, 200);
}

// The card slots and windows: the arguments are checked against the two
// slots and the 131072 bytes of an image before any copy.
TEST_F(DebugDevices, CardBufferDumpChecksSlotOffsetAndLength)
{
    // An absolute path, because mc_status is later expected to give the card's path back exactly
    // as it was handed over. The folder is emptied first so that a card left by an earlier run
    // cannot take part.
    const std::filesystem::path dir = std::filesystem::current_path() / "debug_devices_cards";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string card = (dir / "card1.mcd").string();
    std::vector<uint8_t> image(131072);
    // The i >> 8 term shifts the pattern by one every 256 bytes. Without it each 256-byte block
    // would be the same, since 7 * 256 is a multiple of 256, and a window read from the wrong
    // block would pass. Byte 0 is 0 here, while byte 256 is 1.
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    // The first two bytes replace the pattern before the import, so that mc_status can show them
    // as the magic MC, 4D43 in hex. The dump of offset 0 expects them too, as it compares with
    // this same image.
    image[0] = 'M';
    image[1] = 'C';
    h.on_emulation([&] {
        // Only the first slot gets a path. The second stays absent, which the "slot empty" case
        // for slot 1 and the slot1 part of mc_status depend on.
        const MemcardSlotPaths paths{card.c_str(), 1, nullptr, 0};
        memcard_init_slots(dir.string().c_str(), &paths);
        ASSERT_EQ(memcard_import_raw(0, image.data()), 0);
    });

    // An argument left out takes its default: slot 0, offset 0, len 256. Offset 131072, the
    // image's end, passes the offset check but leaves nothing to read, so it fails later with
    // another text than 131073. From 131000 only 131072 - 131000 = 72 bytes remain of the 256
    // asked for.
    struct Case {
        const char* args;
        const char* error;  // null: a window of len bytes at offset
        uint32_t offset, len;
    } cases[] = {
        {"\"slot\":2", "bad slot", 0, 0},
        {"\"slot\":-1", "bad slot", 0, 0},
        {"\"offset\":131073", "bad offset", 0, 0},
        {"\"offset\":-1", "bad offset", 0, 0},
        {"\"len\":0", "bad len", 0, 0},
        {"\"slot\":1", "slot empty or read failed", 0, 0},
        {"\"offset\":131072", "slot empty or read failed", 0, 0},
        {"\"offset\":131000,\"len\":256", nullptr, 131000, 72},
        {"", nullptr, 0, 256},
        {"\"offset\":\"0x100\",\"len\":3", nullptr, 256, 3},
        {"\"len\":999999", nullptr, 0, 131072},
    };
    for (const Case& c : cases) {
        // The comma goes in only when there are arguments, because the case that tests the
        // defaults has an empty args and a comma would then stand before the closing brace.
        const std::string reply =
            request(h.port(), std::string("{\"cmd\":\"card_buffer_dump\",\"id\":7") + (*c.args ? "," : "") + c.args + "}\n");
        if (c.error) {
            EXPECT_EQ(reply, std::string("{\"id\":7,\"ok\":false,\"error\":\"") + c.error + "\"}\n") << c.args;
            continue;
        }
        const std::string want = "{\"id\":7,\"ok\":true,\"slot\":0,\"offset\":" + std::to_string(c.offset) +
                                 ",\"len\":" + std::to_string(c.len) + ",\"hex\":\"" +
                                 hex_of(image.data() + c.offset, c.len, false) + "\"}\n";
        EXPECT_EQ(reply, want) << c.args;
    }

    const std::string mc = request(h.port(), "{\"cmd\":\"mc_status\",\"id\":8}\n");
    // The match stops before the value of dirty, so slot 0 may be either clean or waiting to be
    // written.
    EXPECT_NE(mc.find("\"slot0\":{\"present\":1,\"dirty\":"), std::string::npos) << mc;
    EXPECT_NE(mc.find("\"path\":\"" + card + "\",\"magic\":\"MC\",\"magic_hex\":\"4D43\"}"), std::string::npos) << mc;
    // An absent slot's image is zeroed: two unprintable bytes.
    EXPECT_NE(mc.find("\"slot1\":{\"present\":0,\"dirty\":false,\"path\":\"\",\"magic\":\"??\",\"magic_hex\":\"0000\"}"),
              std::string::npos)
        << mc;
    // The slots are set up again without paths before the folder is deleted, so the card file is
    // no longer named as a slot's path when it goes.
    h.on_emulation([&] { memcard_init_slots(nullptr, nullptr); });
    std::filesystem::remove_all(dir);
}

TEST_F(DebugDevices, SioStateReadsThePortRegisters)
{
    std::string stat, ctrl;
    h.on_emulation([&] {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%04X", sio_peek_stat());
        stat = buf;
        std::snprintf(buf, sizeof buf, "0x%04X", sio_peek_ctrl());
        ctrl = buf;
    });
    const std::string reply = request(h.port(), "{\"cmd\":\"sio_state\",\"id\":5}\n");
    EXPECT_EQ(reply.rfind("{\"id\":5,\"ok\":true,\"sio_stat\":\"", 0), 0u) << reply;
    // The guest is not held between the peek and the command, so this relies on the control
    // register keeping its value across the two stops. For the status register only the width is
    // checked: 0x and four digits make six characters.
    EXPECT_EQ(value_of(reply, "sio_ctrl"), ctrl);
    EXPECT_EQ(value_of(reply, "sio_stat").size(), 6u);
    EXPECT_EQ(value_of(reply, "last_ctrl_on_tx").size(), 6u);
    (void)stat;
}

}  // namespace

namespace {

// Reads through the guest's own bus path, side effects included, so a read can change the device.
// The callers run it inside on_emulation, never on the test's thread.
uint32_t read_port(uint32_t addr) { return psx_read_word(addr); }

// The form in which irq_state and dma_state print a register: 0x and eight upper-case digits,
// padded with zeros.
std::string x8(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// The interrupt controller and the counters as the guest's loads see them,
// taken at the same stop of the machine as the commands' replies.
TEST_F(DebugDevices, IrqAndTimersAgreeWithTheGuestsRegisterReads)
{
    // A few frames in, the counters run and the guest's interrupts are on.
    run_frames(h, 3);
    // From here to hold(false) the guest stands still, while on_emulation and the server's
    // commands still run. Without the hold the counters would move on between the direct reads and
    // the replies.
    h.hold(true);
    uint32_t stat = 0, mask = 0, count[3], target[3];
    h.on_emulation([&] {
        stat = read_port(0x1F801070u);
        mask = read_port(0x1F801074u);
        // Each counter's registers lie 16 bytes after the previous one's, with the count at +0,
        // the mode at +4 and the target at +8. For n = 1 the count is at 0x1F801110 and the target
        // at 0x1F801118. The registers are 16 bits wide, so the upper half of the word is dropped.
        for (uint32_t n = 0; n < 3; n++) {
            count[n] = read_port(0x1F801100u + 16 * n) & 0xFFFFu;
            target[n] = read_port(0x1F801108u + 16 * n) & 0xFFFFu;
        }
    });
    const std::string irq = request(h.port(), "{\"cmd\":\"irq_state\",\"id\":1}\n");
    EXPECT_EQ(value_of(irq, "i_stat"), x8(stat)) << irq;
    EXPECT_EQ(value_of(irq, "i_mask"), x8(mask)) << irq;
    // 0x61 is 0x01 + 0x20 + 0x40: bit 0 for the vblank, bit 5 for counter 1 and bit 6 for counter
    // 2.
    EXPECT_EQ(mask, 0x61u) << "state_frames unmasks the vblank and counters 1 and 2";
    EXPECT_EQ(value_of(irq, "cop0_sr"), "0x00000000") << "no CPU context registered";

    const std::string timers = request(h.port(), "{\"cmd\":\"timers_state\",\"id\":2}\n");
    // Since the mode is read after the reply, the comparison also shows that the command left the
    // reached flags alone: had it cleared one that was set, the two values would differ.
    uint32_t mode[3];
    h.on_emulation([&] {
        for (uint32_t n = 0; n < 3; n++)  // a mode read clears its reached flags: after the reply
            mode[n] = read_port(0x1F801104u + 16 * n) & 0xFFFFu;
    });
    for (uint32_t n = 0; n < 3; n++) {
        char want[96];
        std::snprintf(want, sizeof want, "{\"ch\":%u,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,", n, count[n],
                      mode[n], target[n]);
        EXPECT_NE(timers.find(want), std::string::npos) << want << " in " << timers;
    }
    EXPECT_EQ(target[1], 37u);
    EXPECT_EQ(target[2], 5000u);

    // Only the lines both raised and unmasked are pending.
    struct Case {
        // pending is stat & mask: 5 & 1 gives 1, 0x7FF with nothing unmasked gives 0, and 0x60 &
        // 0x40 gives 0x40.
        uint32_t stat, mask;
        const char* pending;
    } cases[] = {{5, 1, "0x00000001"}, {0x7FF, 0, "0x00000000"}, {0x60, 0x40, "0x00000040"}};
    for (const Case& c : cases) {
        uint32_t saved_stat = 0, saved_mask = 0;
        h.on_emulation([&] {
            // The variables are set directly because a write to the status port can only
            // acknowledge interrupts, not raise them. The old values return before the hold ends,
            // so the guest never sees the invented ones.
            saved_stat = i_stat, saved_mask = i_mask;
            i_stat = c.stat, i_mask = c.mask;
        });
        const std::string reply = request(h.port(), "{\"cmd\":\"irq_state\"}\n");
        h.on_emulation([&] { i_stat = saved_stat, i_mask = saved_mask; });
        EXPECT_EQ(value_of(reply, "pending"), c.pending) << reply;
    }
    h.hold(false);
}

}  // namespace

namespace {

// The CD-ROM listings after a guest's session against the test disc: the
// machine is held, the session runs on the emulation thread to its end,
// and the listings then name the sectors it read.
TEST_F(DebugDevices, CdromHistoriesListTheSectorsTheGuestRead)
{
    h.hold(true);
    std::unique_ptr<guest::Machine> cd;
    uint32_t first = 0, size = 0;
    h.on_emulation([&] {
        cd = std::make_unique<guest::Machine>("cd_session", "gcc");
        // The cycle count, interrupt controller and counters start afresh, so the session does not
        // inherit what state_frames left in them.
        psx_cycles_reset_for_boot();
        interrupts_init();
        timers_init();
        const uint8_t id[4] = {'S', 'C', 'E', 'A'};
        cdrom_set_id_bytes(id);
        ASSERT_EQ(cdrom_init((std::string(KV_CDROM_FIXTURES) + "/game.cue").c_str()), 1);
        // Both histories are cleared after the disc is opened and before the program runs. The
        // sector sequences then start at 0 with the session's own reads, which the check of oldest
        // below needs.
        cdrom_debug_clear_sector_history();
        cdrom_debug_clear_command_history();
        ASSERT_TRUE(cd->run()) << cd->error();
        ASSERT_EQ(cd->out(0), 0u) << "the program's own checks";
        // The program reports back through its output words: 0 is its error result, 2 the size of
        // BIG.DAT in bytes and 3 the file's first sector.
        size = cd->out(2);
        first = cd->out(3);
    });
    // An ASSERT inside the lambda leaves only the lambda. If the session failed there, size is
    // still 0 and the test stops here instead of checking listings of a run that did not finish.
    ASSERT_GT(size, 2048u) << "BIG.DAT spans several sectors";

    const std::string all = request(h.port(), "{\"cmd\":\"cdrom_sector_history\",\"id\":3,\"count\":8192}\n");
    ASSERT_EQ(all.rfind("{\"id\":3,\"ok\":true,\"total\":", 0), 0u) << all.substr(0, 200);
    EXPECT_EQ(value_of(all, "oldest"), "0");
    // The volume descriptor, and every sector of the file, newest first.
    const size_t pvd = all.find("\"lba\":16,");
    ASSERT_NE(pvd, std::string::npos) << all.substr(0, 400);
    // The digits are the type byte 01, the letters CD001 and the version byte 01. The search
    // starts at the entry for sector 16, so the same bytes in an earlier entry do not count.
    EXPECT_NE(all.find("\"hex\":\"01434430303101", pvd), std::string::npos) << "CD001 at the descriptor's start";
    size_t last_at = 0;
    // Walks the file from its last sector down to its first. The sector count is rounded up, so
    // 2049 bytes take 2 sectors and 2048 take 1. The test compares lba before decreasing it, so
    // the body still sees first and never goes below it. As the list is newest first, each lower
    // sector must be found further along in the text.
    for (uint32_t lba = first + (size - 1) / 2048 + 1; lba-- > first;) {
        const size_t at = all.find("\"lba\":" + std::to_string(lba) + ",");
        ASSERT_NE(at, std::string::npos) << "sector " << lba;
        EXPECT_GT(at, last_at) << "older sectors come later";
        last_at = at;
    }
    const unsigned long long total = std::stoull(value_of(all, "total"));
    // Every read is expected in the listing, so the session must fit both in the ring and in the
    // 8192 entries asked for.
    EXPECT_EQ(value_of(all, "emitted"), std::to_string(total));

    // Three entries: the last three sequences; an LBA filter (a bare
    // decimal) only that sector's reads.
    const std::string three = request(h.port(), "{\"cmd\":\"cdrom_sector_history\",\"count\":3}\n");
    // Sequences count from 0, so the newest is total - 1.
    for (unsigned long long s : {total - 1, total - 2, total - 3})
        EXPECT_NE(three.find("{\"seq\":" + std::to_string(s) + ","), std::string::npos) << s;
    EXPECT_EQ(value_of(three, "emitted"), "3");
    const std::string one = request(h.port(), "{\"cmd\":\"cdrom_sector_history\",\"lba\":" + std::to_string(first) + "}\n");
    EXPECT_NE(one.find("\"lba\":" + std::to_string(first) + ","), std::string::npos);
    EXPECT_EQ(one.find("\"lba\":16,"), std::string::npos);

    const std::string cmds = request(h.port(), "{\"cmd\":\"cdrom_command_history\",\"count\":8192}\n");
    EXPECT_NE(cmds.find("\"kind\":\"exec\",\"cmd\":\"0x06\""), std::string::npos) << "ReadN";
    // No frame of this session reaches 1000000, so the filter leaves an empty but well-formed
    // list.
    EXPECT_NE(request(h.port(), "{\"cmd\":\"cdrom_command_history\",\"frame_lo\":1000000}\n")
                  .find("\"entries\":[],\"emitted\":0}"),
              std::string::npos);

    // A clear empties the ring it names.
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"cdrom_sector_history_clear\",\"id\":4}\n"), "{\"id\":4,\"ok\":true}\n");
    // The clear resets the total as well as the entries, so sequence numbers start again from 0.
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"cdrom_sector_history\"}\n"),
              "{\"id\":0,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[],\"emitted\":0}\n");

    const std::string state = request(h.port(), "{\"cmd\":\"cdrom_state\"}\n");
    EXPECT_NE(state.find("\"has_disc\":1,"), std::string::npos) << state;
    // A negative offset acts as 0, and the length of 5000 is cut to at most 2340. The reply's own
    // len is then used to check that the hex text has two digits for each byte.
    const std::string dump = request(h.port(), "{\"cmd\":\"cdrom_sector_dump\",\"offset\":-4,\"len\":5000}\n");
    EXPECT_NE(dump.find("\"offset\":0,"), std::string::npos) << dump.substr(0, 300);
    const std::string got = value_of(dump, "len");
    ASSERT_FALSE(got.empty());
    EXPECT_LE(std::stoul(got), 2340u);
    EXPECT_EQ(value_of(dump, "hex").size(), 2 * std::stoul(got));
    cd.reset();
}

}  // namespace

namespace {

// The DMA controller's registers and its trace window: the guest draws
// through an ordering table every frame.
TEST_F(DebugDevices, DmaStateAndTraceWindow)
{
    // The frames come first so that the trace has something in it. The hold then keeps total the
    // same for the requests that follow, which count back from it.
    run_frames(h, 3);
    h.hold(true);
    uint32_t dpcr = 0;
    h.on_emulation([&] { dpcr = read_port(0x1F8010F0u); });
    const std::string state = request(h.port(), "{\"cmd\":\"dma_state\",\"id\":1}\n");
    EXPECT_EQ(value_of(state, "dpcr"), x8(dpcr)) << state;
    // The controller has seven channels, 0 to 6, so an entry for 7 must not appear.
    EXPECT_NE(state.find("{\"ch\":6,"), std::string::npos);
    EXPECT_EQ(state.find("{\"ch\":7,"), std::string::npos);
    EXPECT_NE(state.find("\"gpu_ot\":{\"starts\":"), std::string::npos);
    EXPECT_EQ(state.substr(state.size() - 3), "]}\n");

    const std::string all = request(h.port(), "{\"cmd\":\"dma_trace_dump\",\"count\":16384}\n");
    const unsigned long long total = std::stoull(value_of(all, "total"));
    // Also guards the subtraction below: with fewer than three events, total - 3 would wrap round
    // to a huge number.
    ASSERT_GE(total, 3u) << all.substr(0, 200);
    EXPECT_NE(all.find("\"kind\":\"start\",\"ch\":2,"), std::string::npos) << "the ordering-table walk";
    // The last three sequences, oldest first.
    const std::string three = request(h.port(), "{\"cmd\":\"dma_trace_dump\",\"count\":3}\n");
    // With a total of 100 these are sequences 97 and 99, and 97 must come first in the text. This
    // order is the reverse of cdrom_sector_history's.
    const size_t a = three.find("{\"seq\":" + std::to_string(total - 3) + ","),
                 b = three.find("{\"seq\":" + std::to_string(total - 1) + ",");
    EXPECT_NE(a, std::string::npos) << three;
    EXPECT_NE(b, std::string::npos) << three;
    EXPECT_LT(a, b);
    EXPECT_EQ(value_of(three, "emitted"), "3");
    // The clear and the dump after it both fall within the hold. A running guest would start new
    // transfers in between and the ring would not be empty.
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"dma_trace_clear\",\"id\":2}\n"), "{\"id\":2,\"ok\":true}\n");
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"dma_trace_dump\"}\n"),
              "{\"id\":0,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[],\"emitted\":0}\n");
    h.hold(false);
}

}  // namespace

namespace {

// VRAM windows read zeros past the right edge and never wrap to the left;
// the GPU timeline's frame window is checked before anything is listed.
TEST_F(DebugDevices, VramPeekAndGpuTimelineWindows)
{
    run_frames(h, 3);
    h.hold(true);
    h.on_emulation([] {
        // VRAM is addressed as rows of 1024 halfwords, so row 7 starts at 7 * 1024. The 7FFF
        // values at the start of the row are a marker: if the window of 8 from x = 1020 wrapped
        // round, they would show up where the reply must have zeros.
        uint16_t* vram = gpu_get_vram();
        for (uint32_t x = 0; x < 4; x++) {
            vram[7 * 1024 + 1020 + x] = static_cast<uint16_t>(0x1230 + x);  // the row's last four
            vram[7 * 1024 + x] = 0x7FFF;                                       // and its first four
        }
    });
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"vram_peek\",\"id\":1,\"x\":1020,\"y\":7,\"w\":8}\n"),
              "{\"id\":1,\"ok\":true,\"x\":1020,\"y\":7,\"w\":8,\"h\":1,\"hex\":\"1230123112321233"
              "0000000000000000\"}\n");
    // Columns left of 0 read as zeros too, and a width of 0 becomes 1. One column by two rows
    // gives two halfwords, hence eight digits.
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"vram_peek\",\"x\":-2,\"y\":7,\"w\":0,\"h\":2}\n"),
              "{\"id\":0,\"ok\":true,\"x\":-2,\"y\":7,\"w\":1,\"h\":2,\"hex\":\"00000000\"}\n");
    // Both sides are cut to 128, and each halfword takes four digits: 128 * 128 * 4 = 65536.
    const std::string big = request(h.port(), "{\"cmd\":\"vram_peek\",\"w\":999,\"h\":999}\n");
    EXPECT_EQ(value_of(big, "hex").size(), 128u * 128u * 4u);

    EXPECT_EQ(request(h.port(), "{\"cmd\":\"gpu_timeline\",\"id\":2,\"from\":10,\"to\":5}\n"),
              "{\"id\":2,\"ok\":false,\"error\":\"to < from\"}\n");
    // The guest draws and fills every frame: the default window ends at
    // the newest event's frame, and a negative from acts as 0.
    const std::string tl = request(h.port(), "{\"cmd\":\"gpu_timeline\"}\n");
    ASSERT_NE(tl.find("\"frames\":["), std::string::npos) << tl.substr(0, 200);
    EXPECT_NE(tl.find(",\"fill\","), std::string::npos) << tl.substr(0, 400);
    // The text compared is exactly 21 characters long. If it is changed, the number must change
    // with it.
    EXPECT_EQ(tl.substr(tl.size() - 21), "],\"truncated\":false}\n");
    const std::string all = request(h.port(), "{\"cmd\":\"gpu_timeline\",\"from\":-3,\"to\":100000}\n");
    EXPECT_NE(all.find("\"events\":[["), std::string::npos) << all.substr(0, 200);
    // The window from 0 to 100000 is expected to take in the default one, and the held guest adds
    // no events between the two requests, so this reply cannot be the shorter.
    EXPECT_GE(all.size(), tl.size());
    h.hold(false);
}

}  // namespace

namespace {

// audio_wav writes the SPU's output tap inside the server's output folder:
// its samples are the frames the SPU handed to the output ring.
TEST_F(DebugDevices, AudioWavHoldsTheSpuOutputAndStaysInTheOutputFolder)
{
    run_frames(h, 3);
    h.hold(true);
    uint64_t total = 0;
    std::vector<int16_t> out;
    // The tap's total and the queued samples are taken at one stop, so the n frames popped are the
    // last n the tap counted. With a total of 5000 and n = 1500 they start at frame 3500, which is
    // the start sent below. A frame is a left and a right sample, hence the factor 2.
    h.on_emulation([&] {
        total = audio_trace_tap_total(AUDIO_TAP_SPU_OUT);
        out.resize(2 * size_t(spu_output_available()));
        spu_output_pop(out.data(), spu_output_available());
    });
    const uint64_t n = out.size() / 2;
    ASSERT_GT(n, 1000u);
    // The tap must still hold all n frames. If the output ring had queued more than the trace
    // keeps, the command could not return the oldest of them.
    ASSERT_LE(n, uint64_t(AUDIO_TRACE_PCM_FRAMES));
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](int16_t s) { return s != 0; })) << "the guest's voices play";

    // The server's paths are relative to the debug folder, so the request names dbg_audio/spu.wav
    // without the prefix. As the folder is removed here, the command has to create it as well.
    std::filesystem::remove_all("debug/dbg_audio");
    const std::string reply = request(h.port(), "{\"cmd\":\"audio_wav\",\"id\":9,\"path\":\"dbg_audio/spu.wav\",\"start\":" +
                                                    std::to_string(total - n) + ",\"count\":" + std::to_string(n) + "}\n");
    EXPECT_EQ(reply, "{\"id\":9,\"ok\":true,\"tap\":0,\"frames\":" + std::to_string(n) +
                         ",\"rate\":44100,\"tap_total\":" + std::to_string(total) + "}\n");
    SF_INFO info{};
    SNDFILE* f = sf_open("debug/dbg_audio/spu.wav", SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 44100);
    ASSERT_EQ(uint64_t(info.frames), n);
    std::vector<int16_t> got(out.size());
    // sf_readf_short counts frames, not samples, so n frames fill the 2 * n values of got.
    EXPECT_EQ(uint64_t(sf_readf_short(f, got.data(), info.frames)), n);
    sf_close(f);
    EXPECT_EQ(got, out);

    // Refused paths, taps without samples, windows outside what is held
    // and a file that cannot be written all answer ok:false under "err".
    const std::string failed = "dump failed (bad tap/path or empty ring)";
    const std::string refused = "output path must stay inside the debug folder (relative, no '..')";
    // A request without tap uses tap 0, as the reply above shows. A start equal to the total lies
    // just past the newest frame, so nothing is held there. The last case needs the folder left by
    // the successful dump, so these must run after it.
    struct Case {
        std::string args, err;
    } cases[] = {
        {"", "missing path"},
        {",\"path\":\"/tmp/x.wav\"", refused},
        {",\"path\":\"../x.wav\"", refused},
        {",\"path\":\"dbg_audio/x.wav\",\"tap\":2", failed},
        {",\"path\":\"dbg_audio/x.wav\",\"tap\":9", failed},
        {",\"path\":\"dbg_audio/x.wav\",\"tap\":-1", failed},
        {",\"path\":\"dbg_audio/x.wav\",\"start\":" + std::to_string(total), failed},
        {",\"path\":\"dbg_audio\"", failed},  // a folder stands there
    };
    for (const Case& c : cases)
        EXPECT_EQ(request(h.port(), "{\"cmd\":\"audio_wav\",\"id\":3" + c.args + "}\n"),
                  "{\"id\":3,\"ok\":false,\"err\":\"" + c.err + "\"}\n")
            << c.args;
    // A failed dump must not leave even an empty file behind, neither for a bad tap nor for a
    // refused path.
    EXPECT_FALSE(std::filesystem::exists("debug/dbg_audio/x.wav"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/x.wav"));

    const std::string stats = request(h.port(), "{\"cmd\":\"audio_stats\"}\n");
    EXPECT_NE(stats.find("\"taps\":[{\"name\":\"spu_out\",\"frames\":" + std::to_string(total) + ","),
              std::string::npos)
        << stats;
    EXPECT_NE(stats.find("\"spu_out\":{\"queued\":0,"), std::string::npos) << "the test emptied the ring";
    const std::string events = request(h.port(), "{\"cmd\":\"audio_events\",\"count\":3}\n");
    EXPECT_EQ(events.rfind("{\"id\":0,\"ok\":true,\"total\":", 0), 0u) << events;
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"sio_burst_stats\"}\n"),
              "{\"id\":0,\"ok\":true,\"calls\":0,\"iters_total\":0,\"iter_max\":0,\"break_idle\":0,"
              "\"break_mode_clear\":0,\"break_capped\":0,\"fires_in_burst\":0,\"last_iters\":0,"
              "\"last_break_reason\":\"n/a\"}\n\n");
    const std::string pace = request(h.port(), "{\"cmd\":\"pace_state\"}\n");
    EXPECT_NE(pace.find("\"sio_model\":\"cycle_paced\",\"sio_quantum_cycles\":64,"), std::string::npos) << pace;
    EXPECT_EQ(value_of(pace, "tx_writes_dropped_cross_device"), "0");
    const std::string audit = request(h.port(), "{\"cmd\":\"sio_arm_audit\"}\n");
    EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 8) << audit;  // seven pieces and an empty line
    EXPECT_NE(audit.find("\"none\":{\"tx_total\":"), std::string::npos) << audit;
    std::filesystem::remove_all("debug/dbg_audio");
    h.hold(false);
}

}  // namespace

namespace {

// The SIO byte trace (state_frames sends no bytes), the thread-context
// ring and the traces this build does not record; a table of their
// argument errors and empty answers.
TEST_F(DebugDevices, TraceListingsAndTheirArgumentErrors)
{
    h.hold(true);
    // Starts at 1 so that the check for 0 can pass only if the lambda really ran.
    uint32_t sio_total = 1;
    h.on_emulation([&] { sio_total = sio_get_trace(nullptr, nullptr); });
    ASSERT_EQ(sio_total, 0u);
    // Replies are compared whole, line feeds included, because some commands end in an extra empty
    // line and others do not. A negative sequence counts as a missing one, while a byte_seq of 0
    // is valid and gives an empty list.
    struct Case {
        const char *request, *reply;
    } cases[] = {
        {"{\"cmd\":\"sio_trace\",\"id\":1}", "{\"id\":1,\"ok\":true,\"total\":0,\"count\":0,\"entries\":[\n]}\n\n"},
        {"{\"cmd\":\"sio_trace_window\",\"id\":2}", "{\"id\":2,\"ok\":false,\"error\":\"missing seq\"}\n"},
        {"{\"cmd\":\"sio_trace_window\",\"id\":2,\"seq\":-4}", "{\"id\":2,\"ok\":false,\"error\":\"missing seq\"}\n"},
        {"{\"cmd\":\"sio_trace_window\",\"id\":2,\"seq\":5}",
         "{\"id\":2,\"ok\":true,\"total\":0,\"oldest\":0,\"seq\":5,\"entries\":[\n],\"emitted\":0}\n\n"},
        {"{\"cmd\":\"sio_pc_window\",\"id\":3}", "{\"id\":3,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
        {"{\"cmd\":\"sio_pc_window\",\"id\":3,\"byte_seq\":0}",
         "{\"id\":3,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":0,\"entries\":[\n],\"emitted\":0}\n\n"},
        {"{\"cmd\":\"sio_ctrl_reg_window\",\"id\":3,\"byte_seq\":-1}",
         "{\"id\":3,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
        {"{\"cmd\":\"restore_trace_window\",\"id\":4}", "{\"id\":4,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
        {"{\"cmd\":\"restore_trace_window\",\"id\":4,\"byte_seq\":7}",
         "{\"id\":4,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":7,\"entries\":[],\"emitted\":0}\n"},
        {"{\"cmd\":\"chain_trace\",\"count\":9}", "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n"},
        {"{\"cmd\":\"probe_trace\"}", "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[\n]}\n\n"},
        {"{\"cmd\":\"sreg_trace_stats\"}", "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"capacity\":262144}\n"},
        {"{\"cmd\":\"sreg_trace_find\"}", "{\"id\":0,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}\n"},
        {"{\"cmd\":\"thread_trace\",\"tcb\":5}",
         "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0,\"oldest_seq\":0}\n"},
        {"{\"cmd\":\"probe_clear\",\"id\":8}", "{\"id\":8,\"ok\":true}\n"},
        {"{\"cmd\":\"spu_events_reset\",\"id\":8}", "{\"id\":8,\"ok\":true}\n\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(request(h.port(), std::string(c.request) + "\n"), c.reply) << c.request;

    // 300 saves and restores: the ring holds the newest 256.
    uint64_t saved_seq = 0;
    h.on_emulation([&] {
        saved_seq = g_thread_ctx_ring_seq;
        for (uint32_t s = 0; s < 300; s++) {
            // The ring is filled directly, with sequence s in slot s % 256. Sequences 256 to 299
            // overwrite 0 to 43, so the oldest one left is 300 - 256 = 44. It is even, so its op
            // is 0, a save, and its tcb is 0x80100000 + 44 = 0x8010002C. The newest, 299, is odd
            // and so a restore.
            ThreadContextRecord& r = g_thread_ctx_ring[s % PSX_SCHED_RING_SIZE];
            r = ThreadContextRecord{};
            r.seq = s;
            r.op = s & 1;
            r.tcb = 0x80100000u + s;
        }
        // The counter holds the number of records ever written, not the last sequence, so it is
        // 300 after sequence 299. The reply's total and available are checked against it.
        g_thread_ctx_ring_seq = 300;
    });
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"thread_ctx_ring\",\"count\":0}\n"),
              "{\"id\":0,\"ok\":true,\"total\":300,\"available\":256,\"entries\":[]}\n\n");
    const std::string all = request(h.port(), "{\"cmd\":\"thread_ctx_ring\",\"count\":300}\n");
    // Each record opens one brace and the reply itself opens one more, which is taken off. The 300
    // asked for are limited to the 256 held.
    EXPECT_EQ(std::count(all.begin(), all.end(), '{') - 1, 256) << all.substr(0, 200);
    EXPECT_NE(all.find("\"entries\":[{\"seq\":44,\"frame\":0,\"op\":\"save\",\"tcb\":\"0x8010002C\""), std::string::npos)
        << all.substr(0, 200);
    EXPECT_NE(all.find("{\"seq\":299,\"frame\":0,\"op\":\"restore\","), std::string::npos);
    // The counter goes back before the hold ends, so the guest's next record continues its own
    // numbering and not the test's.
    h.on_emulation([&] { g_thread_ctx_ring_seq = saved_seq; });
    h.hold(false);
}

}  // namespace
