// Sectors and audio tracks a plugin adds to a small generated disc while it
// is activated, as the disc reader and the CD-ROM controller then see them:
// extents as one more data track behind the image with rebuilt headers in
// front of each stored payload, audio tracks as a layout of their own from
// LBA 150, sizes checked without 32-bit overflow, and a refused list of
// tracks leaving nothing of itself behind.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "mods/mod_disc_extent.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/cdrom/cdrom_iso.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timing.h"
#include "tests/mods/mod_plugin_plan.h"
#include "tests/mods/mod_test_files.h"

using namespace KestravinV4;
using namespace kv_test;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
// Builds small cue/bin discs in a scratch directory, gives the mod runtime a plan with in-memory
// resources, and checks what the disc then holds. A test queues resources with add_resource, then
// calls activate, which parks the test's lambda in g_activate for the plugin callback to run, so
// its append calls happen during activation. Results are read back through the runtime's own
// queries, through an ISOReader and through the controller's ports. Payload and sample bytes
// encode their sector, so a wrong offset shows as a wrong value. The runtime state is global,
// which is why SetUp and TearDown both drop plugins.
std::function<void()> g_activate;
// The callback is registered as a plain function with no arguments, so the test body reaches it
// through the global. An empty g_activate makes activation do nothing.
void activate_extender()
{
    if (g_activate)
        g_activate();
}

// count Mode 2 payloads: subheader {file, channel = sector, submode, coding}
// twice, then user data whose every byte is tag + sector.
Bytes payloads(uint32_t count, uint8_t tag, bool bad_last = false)
{
    // One stored sector is 2336 bytes: two 4-byte subheader copies and 2328 bytes of data and
    // tail. The 12 sync bytes and 4 header bytes of a raw sector are not stored.
    Bytes v(size_t(count) * 2336);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t* p = v.data() + size_t(i) * 2336;
        const uint8_t sub[4] = {tag, uint8_t(i), 0x08, uint8_t(0x10 + i)};
        std::memcpy(p, sub, 4);
        std::memcpy(p + 4, sub, 4);
        std::memset(p + 8, uint8_t(tag + i), 2328);
        // Flips one bit of the submode in the second subheader copy only. The two copies then
        // disagree, which is what makes this payload invalid.
        if (bad_last && i + 1 == count)
            p[6] ^= 1;
    }
    return v;
}

// 2352-byte audio sectors whose samples count up from base.
Bytes audio(uint32_t sectors, uint16_t base)
{
    Bytes v(size_t(sectors) * 2352);
    // A sector holds 1176 little-endian 16-bit samples, so sector n begins with base + n * 1176,
    // modulo 65536. The first sample of a sector is enough to tell which one was read.
    for (size_t i = 0; i < v.size() / 2; i++) {
        const uint16_t s = uint16_t(base + i);
        v[2 * i] = uint8_t(s), v[2 * i + 1] = uint8_t(s >> 8);
    }
    return v;
}

class DiscExtents : public ::testing::Test {
protected:
    void SetUp() override
    {
        drop_plugins();
        ASSERT_TRUE(mod_register_activation_plugin("extender", activate_extender));
        // Track 1: 1000 data sectors; tracks 2 and 3: 40 and 30 audio
        // sectors, each after a 2-second pregap stored in its file.
        write_file(dir / "data.bin", Bytes(1000 * 2352));
        // 370 sectors: the pregap of track 2 at 0-149, its audio at 150-189, the pregap of track 3
        // at 190-339 and its audio at 340-369. The cue times say the same: 00:02:40 is 2 * 75 + 40
        // = 190 and 00:04:40 is 340. On the disc all of this follows the 1000 data sectors.
        write_file(dir / "audio.bin", audio(150 + 40 + 150 + 30, 0));
        write_text(dir / "disc.cue",
                   "FILE data.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
                   "FILE audio.bin BINARY\nTRACK 02 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:02:00\n"
                   "TRACK 03 AUDIO\nINDEX 00 00:02:40\nINDEX 01 00:04:40\n");
        write_text(dir / "plain.cue", "FILE data.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    }
    void TearDown() override
    {
        // The lambdas capture locals of the test by reference, so the callback must not outlive
        // the test that set it.
        g_activate = nullptr;
        state().disc_patches_enabled = false;
        state().disc_path.clear();
        drop_plugins();
        cdrom_init("");
    }

    // Must be called before activate, which copies this list into the plan. The bytes are held by
    // shared_ptr, so the tests can still compare against resources[i].data afterwards.
    void add_resource(const std::string& id, Bytes bytes)
    {
        ModResolution::Resource r;
        r.package = "pkg.extender";
        r.feature = "feat";
        r.id = id;
        r.data = std::make_shared<const Bytes>(std::move(bytes));
        resources.push_back(r);
    }
    // Commits the plugin with the resources against the disc, activates it
    // (running body) and enables disc patches.
    void activate(const std::string& disc, std::function<void()> body)
    {
        // The plan, the disc path and the callback are all set before the plugins are activated,
        // because the body's append calls look up resources by id and place extents behind that
        // disc. Patches are switched on last; until then the disc queries report the bare image. A
        // second call replaces the plan and starts again with no extents.
        RuntimeMods& s = state();
        s.initialized = true;
        s.plan = ModResolution{};
        s.plan.ok = true;
        s.plan.plugins.push_back(plan_plugin("extender"));
        s.plan.resources = resources;
        s.disc_path = dir / disc;
        g_activate = std::move(body);
        mod_runtime_activate_plugins();
        mod_runtime_enable_disc_patches();
    }

    ScratchDir dir{"mod_extent_", KV_TEST_OUT};
    std::vector<ModResolution::Resource> resources;
};

// The controller's ports, for a whole-sector read.
void port(uint32_t reg, uint8_t index, uint8_t v)
{
    // The controller's registers are banked: the index written to the base port selects what the
    // other three ports mean, so it has to be written first each time.
    cdrom_write(CDROM_PORT_BASE, index);
    cdrom_write(CDROM_PORT_BASE + reg, v);
}
// Two decimal digits in one byte, as disc times are coded: 25 becomes 0x25. Valid for 0 to 99.
uint8_t bcd(uint32_t n) { return uint8_t((n / 10) * 16 + n % 10); }
void command(uint8_t cmd, std::initializer_list<uint8_t> params)
{
    // Parameters go into the FIFO before the command byte, since writing the command starts it
    // with whatever the FIFO holds.
    for (uint8_t p : params)
        port(2, 0, p);
    port(1, 0, cmd);
}
uint8_t irq_flag()
{
    // Bank 1 of the fourth port is the interrupt flag register; its low three bits give the
    // pending interrupt number, or 0 for none. This leaves bank 1 selected.
    cdrom_write(CDROM_PORT_BASE, 1);
    return uint8_t(cdrom_read(CDROM_PORT_BASE + 3) & 7);
}
void ack()
{
    // Status bit 5 says response bytes are waiting. They are drained first, then writing 7 clears
    // the three flag bits so that the next interrupt can be told from this one.
    while (cdrom_read(CDROM_PORT_BASE) & 0x20)
        cdrom_read(CDROM_PORT_BASE + 1);
    port(3, 1, 0x07);
}
void run_until_irq()
{
    // Advances the emulated clock in steps of 10000 cycles, at most 40 million, a little over one
    // second of machine time. On a timeout it returns without a word, so the caller has to check
    // the flag.
    for (int i = 0; i < 4000 && irq_flag() == 0; i++) {
        psx_cycle_count += 10000;
        psx_devices_service_to_now();
    }
}

// The 2340 bytes (header onwards) the controller delivers for lba, on a
// freshly mounted disc.
Bytes read_whole_sector(const fs::path& disc, int32_t lba)
{
    // Clock and interrupts start over for each read, so no pending event or flag from an earlier
    // sector is taken for this one's.
    psx_cycles_reset_for_boot();
    interrupts_init();
    EXPECT_EQ(cdrom_init(disc.string().c_str()), 1);
    command(0x0E, {0xA0});  // double speed, whole sectors
    run_until_irq();
    ack();
    // Disc addresses count from 150 frames before LBA 0, with 75 frames to the second and 4500 to
    // the minute. LBA 1000 gives frame 1150, which is 00:15:25.
    const uint32_t f = uint32_t(lba + 150);
    command(0x02, {bcd(f / 4500), bcd(f / 75 % 60), bcd(f % 75)});
    run_until_irq();
    ack();
    // A read answers twice: first the command is acknowledged, then a data-ready interrupt (1)
    // follows once the sector has arrived. Each needs its own wait, and the first must be
    // acknowledged before the second can be seen.
    command(0x06, {});
    run_until_irq();
    ack();  // the command's own answer
    run_until_irq();
    EXPECT_EQ(irq_flag(), 1) << "data ready";
    // Asks for the sector to be moved into the data FIFO; the reads below take their bytes from
    // there.
    port(3, 0, 0x80);
    // 2340 is a raw sector of 2352 bytes less its 12 sync bytes, so out[0..3] is the header and
    // the payload starts at out[4].
    Bytes out(2340);
    for (uint8_t& b : out)
        b = uint8_t(cdrom_read(CDROM_PORT_BASE + 2));
    ack();
    return out;
}

TEST_F(DiscExtents, ExtentsFollowTheImageAsOneMoreTrackWithTheirOwnHeadersAndSubheaders)
{
    add_resource("sectors", payloads(3, 0x40));
    add_resource("more", payloads(3, 0x80));
    // Neither 1 is a value the calls should report, so the checks below prove that both outputs
    // were written.
    uint32_t first = 1, second = 1;
    activate("plain.cue", [&] {
        EXPECT_EQ(psx_mod_append_disc_extent("sectors", 0, 3, &first), 1);
        // The offset skips one stored sector, so LBA 1003 and 1004 carry payloads 1 and 2 of this
        // resource.
        EXPECT_EQ(psx_mod_append_disc_extent("more", 2336, 2, &second), 1);
    });
    EXPECT_EQ(first, 1000u);
    EXPECT_EQ(second, 1003u);
    EXPECT_EQ(mod_runtime_disc_extent_start(), 1000u);
    EXPECT_EQ(mod_runtime_disc_sector_count(1000), 1005u);

    ASSERT_EQ(cdrom_init((dir / "plain.cue").string().c_str()), 1);
    EXPECT_EQ(cdrom_mounted_track_count(), 2) << "the extents are one more track";
    // The first and second sector of the first extent and the last of the second one.
    for (int32_t lba : {1000, 1001, 1004}) {
        SCOPED_TRACE(lba);
        const Bytes got = read_whole_sector(dir / "plain.cue", lba);
        const uint32_t a = uint32_t(lba) + 150;
        EXPECT_EQ(got[0], bcd(a / 4500));
        EXPECT_EQ(got[1], bcd(a / 75 % 60));
        EXPECT_EQ(got[2], bcd(a % 75));
        EXPECT_EQ(got[3], 2) << "mode 2";
        const Bytes& stored = *resources[lba < 1003 ? 0 : 1].data;
        // LBA 1004 maps to payload 1004 - 1003 + 1 = 2 of "more"; the added 1 is the sector
        // skipped by its offset.
        const size_t payload = size_t(lba < 1003 ? lba - 1000 : lba - 1003 + 1) * 2336;
        EXPECT_TRUE(std::equal(got.begin() + 4, got.end(), stored.begin() + payload)) << "the payload as stored";
    }
    // LBA 1000 is 00:15:25 as the disc counts, not 00:13:25.
    EXPECT_EQ(read_whole_sector(dir / "plain.cue", 1000)[1], 0x15);

    PS1::ISOReader* iso = iso_open((dir / "plain.cue").string().c_str());
    ASSERT_NE(iso, nullptr);
    uint8_t user[2048];
    ASSERT_EQ(iso_read_sector(iso, 1002, user, sizeof user), 1);
    // LBA 1002 is payload 2 of "sectors", whose data bytes are all 0x40 + 2. The 2048-byte read
    // must therefore begin behind the subheaders.
    EXPECT_EQ(user[0], 0x42);
    EXPECT_EQ(user[2047], 0x42);
    EXPECT_EQ(iso_read_sector(iso, 1005, user, sizeof user), 0) << "past the last extent";
    EXPECT_EQ(iso_track_start_lba(iso, 2), 1000u);
    iso_close(iso);
}

// Large images as sparse files: the end of the last extent may reach LBA
// 449850 and no further, and a header past ten minutes is BCD of LBA + 150.
TEST_F(DiscExtents, ExtentsOnALargeImageEndByLba449850)
{
    for (uint32_t sectors : {300000u, 449000u}) {
        const std::string name = "big" + std::to_string(sectors);
        {
            // Creates an empty file and closes it at once, because resize_file needs an existing
            // file to extend.
            std::ofstream(dir / (name + ".bin"));
        }
        fs::resize_file(dir / (name + ".bin"), uint64_t(sectors) * 2352);
        write_text(dir / (name + ".cue"), "FILE " + name + ".bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    }
    add_resource("sectors", payloads(851, 0x30));
    uint32_t lba = 1;
    activate("big300000.cue", [&] { ASSERT_EQ(psx_mod_append_disc_extent("sectors", 0, 100, &lba), 1); });
    EXPECT_EQ(lba, 300000u);
    uint8_t raw[2352];
    ASSERT_EQ(mod_runtime_read_disc_extent(300000, 1, raw, sizeof raw), 1);
    // Bytes 12 to 14 follow the sync pattern. 300000 + 150 = 300150 frames is 66 * 4500 + 42 * 75
    // + 0, thus 66:42:00.
    EXPECT_EQ(raw[12], 0x66);
    EXPECT_EQ(raw[13], 0x42);
    EXPECT_EQ(raw[14], 0x00);
    EXPECT_EQ(raw[15], 2);
    EXPECT_EQ(std::memcmp(raw + 16, resources[0].data->data(), 2336), 0);

    // The last allowed sector is LBA 449849: plus 150 it is frame 449999, or 99:59:74, the highest
    // time two BCD digits of minutes can hold. One sector more would need minute 100.
    activate("big449000.cue", [&] {
        EXPECT_EQ(psx_mod_append_disc_extent("sectors", 0, 851, &lba), 0) << "ends at 449851";
        EXPECT_EQ(psx_mod_append_disc_extent("sectors", 0, 850, &lba), 1) << "ends at 449850";
        EXPECT_EQ(psx_mod_append_disc_extent("sectors", 0, 1, &lba), 0) << "nothing after it";
    });
    // 449000 + 850. The 100 sectors added in the earlier activation are not counted here.
    EXPECT_EQ(mod_runtime_disc_sector_count(449000), 449850u);
}

TEST_F(DiscExtents, AnExtentIsRefusedWholeAndLeavesTheEarlierOnes)
{
    add_resource("good", payloads(7, 0x10));
    add_resource("bad", payloads(4, 0x20, true));
    uint32_t lba = 1;
    // "good" holds 7 * 2336 = 16352 bytes. 1838602 sectors need 4294974272 bytes, which in 32 bits
    // would wrap to 6976 and seem to fit. The last offset is 2^64 - 101, so adding 2336 in 64 bits
    // would wrap to 2235 and seem to fit too.
    struct Case {
        const char* name;
        const char* resource;
        uint64_t offset;
        uint32_t sectors;
    } cases[] = {
        {"a bad subheader in the last sector", "bad", 0, 4},
        {"no sectors", "good", 0, 0},
        {"no such resource", "none", 0, 1},
        {"fewer bytes than asked for", "good", 2336, 7},
        {"an offset past the end", "good", 8 * 2336, 1},
        {"a size past 4 GiB", "good", 0, 1838602},
        {"an offset that wraps", "good", ~uint64_t(0) - 100, 1},
    };
    activate("plain.cue", [&] {
        ASSERT_EQ(psx_mod_append_disc_extent("good", 0, 2, &lba), 1);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Set again for each case, so the 0 below is written by that very call and not left
            // from the one before.
            lba = 1;
            EXPECT_EQ(psx_mod_append_disc_extent(c.resource, c.offset, c.sectors, &lba), 0);
            EXPECT_EQ(lba, 0u);
        }
        EXPECT_EQ(psx_mod_append_disc_extent("bad", 0, 3, &lba), 1) << "the good sectors before it";
        // Directly behind the two sectors of the first extent: none of the refused requests in
        // between used up an LBA.
        EXPECT_EQ(lba, 1002u);
        EXPECT_EQ(psx_mod_append_disc_extent("good", 0, 1, nullptr), 0);
    });
    EXPECT_EQ(mod_runtime_disc_sector_count(1000), 1005u);

    // Outside activation nothing is added.
    EXPECT_EQ(psx_mod_append_disc_extent("good", 0, 1, &lba), 0);
    EXPECT_EQ(mod_runtime_disc_sector_count(1000), 1005u);
    // Before disc patches are on, the disc is the image.
    state().disc_patches_enabled = false;
    EXPECT_EQ(mod_runtime_disc_extent_start(), 0u);
    EXPECT_EQ(mod_runtime_disc_sector_count(1000), 1000u);
    uint8_t raw[2352];
    EXPECT_EQ(mod_runtime_read_disc_extent(1000, 1, raw, sizeof raw), 0);
}

TEST_F(DiscExtents, AudioTracksFormTheirOwnLayoutFromLba150)
{
    // 35 sectors, of which the two resource tracks use 0-9 and 10-29. The later list asks for 36,
    // one more than there are.
    add_resource("music", audio(35, 1000));
    uint32_t starts[3] = {9, 9, 9};
    int32_t counts[3] = {9, 9, 9};
    activate("disc.cue", [&] {
        const PSXModCddaTrackSource tracks[3] = {
            {"music", 0, 10, 0}, {"music", 10 * 2352, 20, 0}, {nullptr, 0, 0, 2}};
        ASSERT_EQ(psx_mod_append_cdda_tracks(tracks, 3, starts, counts), 1);
        // A later list whose third element is bad keeps none of itself.
        const PSXModCddaTrackSource later[3] = {{"music", 0, 1, 0}, {"music", 0, 1, 0}, {"music", 0, 36, 0}};
        uint32_t s2[3];
        int32_t c2[3];
        EXPECT_EQ(psx_mod_append_cdda_tracks(later, 3, s2, c2), 0);
        EXPECT_EQ(s2[0], 0u);
        EXPECT_EQ(c2[1], 0);
    });
    // The tracks are laid end to end: 150 + 10 = 160, 160 + 20 = 180, and 180 + 40 = 220 for the
    // lead-out. Element k of the list becomes track k + 2, since track 1 stays the data track.
    EXPECT_EQ(starts[0], 150u);
    EXPECT_EQ(starts[1], 160u);
    EXPECT_EQ(starts[2], 180u);
    EXPECT_EQ(counts[2], 40) << "image track 2 up to the pregap of track 3";
    EXPECT_EQ(mod_runtime_cdda_track_count(), 4);
    EXPECT_EQ(mod_runtime_cdda_track_start(1), 0u);
    EXPECT_EQ(mod_runtime_cdda_track_start(2), 150u);
    EXPECT_EQ(mod_runtime_cdda_track_start(4), 180u);
    EXPECT_EQ(mod_runtime_cdda_track_start(5), 0u);
    EXPECT_EQ(mod_runtime_cdda_track_start(0), 220u) << "the lead-out";

    uint8_t sector[2352];
    uint32_t mapped = 0;
    ASSERT_EQ(mod_runtime_read_cdda_sector(161, sector, sizeof sector, &mapped), 1);
    // Sector 161 is the second of the track at 160, whose bytes begin 10 sectors into the
    // resource, hence sector 11.
    EXPECT_EQ(std::memcmp(sector, resources[0].data->data() + 11 * 2352, 2352), 0);
    // A result of 2 means that the sector comes from the image: the buffer is not the answer, and
    // mapped names the image LBA to read instead.
    ASSERT_EQ(mod_runtime_read_cdda_sector(185, sector, sizeof sector, &mapped), 2);
    EXPECT_EQ(mapped, 1000u + 150 + 5) << "image track 2 starts after the data and its pregap";
    EXPECT_EQ(mod_runtime_read_cdda_sector(220, sector, sizeof sector, &mapped), 0);
    EXPECT_EQ(mod_runtime_read_cdda_sector(150, sector, 2351, &mapped), 0);

    // The drive's audio view is the added layout.
    PS1::ISOReader* iso = iso_open((dir / "disc.cue").string().c_str());
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(iso_cdda_track_count(iso), 4);
    EXPECT_EQ(iso_cdda_track_is_audio(iso, 1), 0);
    EXPECT_EQ(iso_cdda_track_is_audio(iso, 4), 1);
    ASSERT_EQ(iso_read_cdda_sector(iso, 185, sector, sizeof sector), 1);
    const uint16_t sample = uint16_t(sector[0] | sector[1] << 8);
    // The reader follows the mapping itself. Image LBA 1155 is sector 155 of audio.bin, whose
    // first sample is 155 * 1176 = 182280, or 51208 in 16 bits.
    EXPECT_EQ(sample, uint16_t((150 + 5) * 1176)) << "the image's own sector of track 2";
    iso_close(iso);

    EXPECT_EQ(psx_mod_append_cdda_tracks(nullptr, 1, starts, counts), 0) << "outside activation";
    EXPECT_EQ(mod_runtime_cdda_track_count(), 4);
}

TEST_F(DiscExtents, EachTrackElementIsCheckedBeforeAnyIsKept)
{
    add_resource("music", audio(4, 0));
    // "music" holds 4 sectors, 9408 bytes. 1826092 sectors need 4294968384 bytes, which 32-bit
    // arithmetic would wrap to 1088 and accept. Elements naming an image track may use only an
    // audio track of the image, here 2 or 3, and carry no offset.
    struct Case {
        const char* name;
        PSXModCddaTrackSource source;
    } cases[] = {
        {"a resource and a source track", {"music", 0, 1, 2}},
        {"no sectors", {"music", 0, 0, 0}},
        {"more sectors than the resource holds", {"music", 2352, 4, 0}},
        {"a size past 4 GiB", {"music", 0, 1826092, 0}},
        {"no such resource", {"none", 0, 1, 0}},
        {"a source track with an offset", {nullptr, 8, 0, 2}},
        {"source track 0", {nullptr, 0, 0, 0}},
        {"the data track", {nullptr, 0, 0, 1}},
        {"a track the image lacks", {nullptr, 0, 0, 4}},
    };
    activate("disc.cue", [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The first element is valid by itself, so an implementation that stored elements as
            // it checked them would leave it in audio_tracks.
            const PSXModCddaTrackSource list[2] = {{"music", 0, 2, 0}, c.source};
            uint32_t starts[2] = {7, 7};
            int32_t counts[2] = {7, 7};
            EXPECT_EQ(psx_mod_append_cdda_tracks(list, 2, starts, counts), 0);
            EXPECT_EQ(starts[0], 0u);
            EXPECT_EQ(counts[0], 0);
            EXPECT_TRUE(state().audio_tracks.empty());
        }
        // Track numbers end at 99 and the data track takes one, which leaves room for 98. With one
        // sector each, the last starts at 150 + 97 = 247.
        std::vector<PSXModCddaTrackSource> many(99, PSXModCddaTrackSource{"music", 0, 1, 0});
        std::vector<uint32_t> starts(99);
        std::vector<int32_t> counts(99);
        EXPECT_EQ(psx_mod_append_cdda_tracks(many.data(), 99, starts.data(), counts.data()), 0);
        EXPECT_EQ(psx_mod_append_cdda_tracks(many.data(), 98, starts.data(), counts.data()), 1);
        EXPECT_EQ(starts[97], 150u + 97);
        EXPECT_EQ(psx_mod_append_cdda_tracks(many.data(), 1, starts.data(), counts.data()), 0) << "a 99th";
        EXPECT_EQ(psx_mod_append_cdda_tracks(many.data(), 1, nullptr, counts.data()), 0);
    });
    EXPECT_EQ(mod_runtime_cdda_track_count(), 99);
}

}  // namespace
