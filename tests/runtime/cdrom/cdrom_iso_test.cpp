// The controller's disc access: the image's track layout, the extra track of
// sectors mods add past the image, mod audio tracks that replace the audio
// view, and mod patches in both kinds of read.
#include "controller_fixture.h"

#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_iso.h"

namespace {

using namespace cdrom_test;
using Bytes = std::vector<uint8_t>;

// Holds one image handle, opened directly through the disc access, beside the controller that the
// base fixture drives. The two are separate: open() fills iso, while tests that send commands work
// on the disc mounted in the controller.
class IsoAccess : public ControllerTest {
protected:
    void open(const char* image)
    {
        // A test may call open() several times, as the CHD loop does, so the previous handle is
        // released first. On the first call iso is still null, which iso_close accepts.
        iso_close(iso);
        iso = iso_open(fixture(image).string().c_str());
        ASSERT_NE(iso, nullptr);
        // Taken before a test sets any mod extents, because iso_sector_count includes them. Tests
        // place their mod sectors relative to this end of the image.
        image_sectors = iso_sector_count(iso);
    }
    void TearDown() override { iso_close(iso); }
    PS1::ISOReader* iso = nullptr;
    uint32_t image_sectors = 0;
};

TEST_F(IsoAccess, WithoutModsTheAudioViewIsTheImage)
{
    open("multi.cue");
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(fixture("multi.cue").string()));
    EXPECT_EQ(iso_track_count(iso), 3);
    EXPECT_EQ(iso_cdda_track_count(iso), 3);
    EXPECT_EQ(iso_cdda_sector_count(iso), r.GetSectorCount());
    // Runs one past each end of the three tracks, so the answers for tracks 0 and 4 must match the
    // reader's too.
    for (int n = 0; n <= 4; n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(iso_track_start_lba(iso, n), r.TrackStartLBA(n));
        EXPECT_EQ(iso_cdda_track_start_lba(iso, n), r.TrackStartLBA(n));
        EXPECT_EQ(iso_cdda_track_pregap_lba(iso, n), r.TrackPregapLBA(n));
        EXPECT_EQ(iso_cdda_track_is_audio(iso, n), r.TrackIsAudio(n) ? 1 : 0);
    }
    uint8_t a[2352], b[2352];
    ASSERT_EQ(iso_read_cdda_sector(iso, r.TrackStartLBA(2), a, sizeof a), 1);
    ASSERT_TRUE(r.ReadRawSector(r.TrackStartLBA(2), b));
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);

    // A null handle answers neutrally.
    EXPECT_EQ(iso_sector_count(nullptr), 0u);
    // Without a disc the count is one track, not zero, while sector counts and start positions are
    // zero.
    EXPECT_EQ(iso_track_count(nullptr), 1);
    EXPECT_EQ(iso_cdda_track_count(nullptr), 1);
    EXPECT_EQ(iso_track_start_lba(nullptr, 1), 0u);
    EXPECT_EQ(iso_track_is_audio(nullptr, 1), 0);
    EXPECT_EQ(iso_read_sector(nullptr, 0, a, sizeof a), 0);
    EXPECT_EQ(iso_open(fixture("missing.cue").string().c_str()), nullptr);
    iso_close(nullptr);
}

TEST_F(IsoAccess, AddedExtentsAreOneMoreDataTrack)
{
    open("game.cue");
    auto& mod = cdrom_doubles::state().mod;
    mod.extent_start = image_sectors;
    // The end is exclusive: ten sectors, the last at image_sectors + 9, so the read at
    // image_sectors + 10 below fails.
    mod.extent_end = image_sectors + 10;
    EXPECT_EQ(iso_sector_count(iso), image_sectors + 10);
    EXPECT_EQ(iso_track_count(iso), 2);
    EXPECT_EQ(iso_track_start_lba(iso, 2), image_sectors);
    EXPECT_EQ(iso_track_pregap_lba(iso, 2), image_sectors);
    EXPECT_EQ(iso_track_is_audio(iso, 2), 0);
    uint8_t user[2048], raw[2352];
    ASSERT_EQ(iso_read_sector(iso, image_sectors + 3, user, sizeof user), 1);
    // The expected byte carries the low four bits of the LBA, so a read landing on a neighbouring
    // sector fails. An LBA ending in hex 3 gives 0xE3.
    EXPECT_EQ(user[0], 0xE0 | ((image_sectors + 3) & 0x0F));
    ASSERT_EQ(iso_read_raw_sector(iso, image_sectors + 3, raw, sizeof raw), 1);
    EXPECT_EQ(std::memcmp(raw, PS1::kSync, 12), 0);
    // Byte 15 follows the 12 sync bytes and the three address bytes: it is the sector's mode.
    EXPECT_EQ(raw[15], 2);
    EXPECT_EQ(iso_read_sector(iso, image_sectors + 10, user, sizeof user), 0);

    // GetTN reports the extra track.
    send(0x13);
    // The response is status, first track, last track; the last is 2 although the image alone has
    // one track.
    EXPECT_EQ(response(), (Bytes{0x02, 0x01, 0x02}));
}

TEST_F(IsoAccess, ModAudioTracksReplaceTheAudioView)
{
    open("multi.cue");
    auto& mod = cdrom_doubles::state().mod;
    // The list starts at track 2, since track 1 stays the data track: two starts make three
    // tracks. multi.cue has three as well, so the start positions below are what tell the two
    // views apart.
    mod.cdda_starts = {image_sectors, image_sectors + 300};
    mod.cdda_end = image_sectors + 600;
    EXPECT_EQ(iso_cdda_track_count(iso), 3);
    EXPECT_EQ(iso_cdda_track_is_audio(iso, 1), 0);
    EXPECT_EQ(iso_cdda_track_is_audio(iso, 2), 1);
    EXPECT_EQ(iso_cdda_track_is_audio(iso, 3), 1);
    EXPECT_EQ(iso_cdda_track_is_audio(iso, 4), 0);
    EXPECT_EQ(iso_cdda_track_start_lba(iso, 1), 0u);
    EXPECT_EQ(iso_cdda_track_start_lba(iso, 3), image_sectors + 300);
    EXPECT_EQ(iso_cdda_track_pregap_lba(iso, 3), image_sectors + 300);
    EXPECT_EQ(iso_cdda_sector_count(iso), image_sectors + 600);
    EXPECT_EQ(iso_track_count(iso), 3) << "the image view is unchanged";

    uint8_t a[2352];
    ASSERT_EQ(iso_read_cdda_sector(iso, image_sectors + 5, a, sizeof a), 1);
    EXPECT_EQ(a[100], 0xCD);
    EXPECT_EQ(iso_read_cdda_sector(iso, 10, a, sizeof a), 0) << "not in a mod track";
    // A mod track that points into the image reads the image's raw sector.
    mod.cdda_source_offset = 20;
    // Five sectors into the mod track plus the source offset 20 gives image sector 25, read raw
    // below for comparison.
    ASSERT_EQ(iso_read_cdda_sector(iso, image_sectors + 5, a, sizeof a), 1);
    uint8_t b[2352];
    ASSERT_EQ(iso_read_raw_sector(iso, 25, b, sizeof b), 1);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
}

TEST_F(IsoAccess, ReadsRefuseShortBuffersAndApplyPatchesInTheirOwnCoordinates)
{
    open("game.cue");
    uint8_t buf[2352];
    EXPECT_EQ(iso_read_sector(iso, 16, buf, 2047), 0);
    EXPECT_EQ(iso_read_raw_sector(iso, 16, buf, 2351), 0);
    EXPECT_EQ(iso_read_cdda_sector(iso, 16, buf, 2351), 0);
    EXPECT_EQ(iso_read_sector(iso, 16, nullptr, 2048), 0);
    EXPECT_EQ(cdrom_doubles::state().extent_asks, 0u) << "refused before anything was read";

    // The second field picks the coordinates: 0 counts from the user data, 1 from the raw sector,
    // whose user data begins at byte 24. Raw byte 30 is thus user byte 6, and user byte 1 is raw
    // byte 25. Sector 16 is the ISO 9660 volume descriptor, 0x01 followed by "CD001" and version
    // 0x01, which gives the unpatched values expected at those two places.
    cdrom_doubles::state().mod.patches = {{16, 0, 1, 'X'}, {16, 1, 30, 'Y'}};
    ASSERT_EQ(iso_read_sector(iso, 16, buf, 2048), 1);
    EXPECT_EQ(buf[1], 'X');
    EXPECT_EQ(buf[6], 0x01) << "the raw patch is not applied to user data";
    ASSERT_EQ(iso_read_raw_sector(iso, 16, buf, sizeof buf), 1);
    EXPECT_EQ(buf[30], 'Y');
    EXPECT_EQ(buf[25], 'C') << "the user-data patch is not applied to the raw sector";
}

// A CHD serves the drive what its source disc does: every sector through
// the disc access, a data sector through ReadN and an audio sector through
// Play.
TEST_F(IsoAccess, ChdImageServesTheSectorsOfItsSourceDisc)
{
    PS1::ISOReader cue;
    ASSERT_TRUE(cue.Open(fixture("cd.cue").string()));
    // Starts at the pregap, not at track 2's start, so the pregap sectors are also read through
    // the audio view.
    const uint32_t audio_from = cue.TrackPregapLBA(2);
    for (const char* image : {"cd_default.chd", "cd_cdzl.chd"}) {
        SCOPED_TRACE(image);
        open(image);
        ASSERT_EQ(image_sectors, cue.GetSectorCount());
        EXPECT_EQ(iso_track_count(iso), 3);
        uint8_t a[2352], b[2352];
        size_t differing = 0;
        for (uint32_t lba = 0; lba < image_sectors; lba++) {
            const bool audio = lba >= audio_from;
            ASSERT_EQ(audio ? iso_read_cdda_sector(iso, lba, a, sizeof a) : iso_read_raw_sector(iso, lba, a, sizeof a),
                      1)
                << lba;
            ASSERT_TRUE(cue.ReadRawSector(lba, b));
            // Mismatches are counted rather than asserted, so one bad sector doesn't end the
            // comparison of the rest.
            differing += std::memcmp(a, b, sizeof a) != 0;
            if (!audio) {
                ASSERT_EQ(iso_read_sector(iso, lba, a, 2048), 1);
                ASSERT_TRUE(cue.ReadSector(lba, b));
                differing += std::memcmp(a, b, 2048) != 0;
            }
        }
        EXPECT_EQ(differing, 0u);
    }

    uint8_t raw[2352];
    ASSERT_TRUE(cue.ReadRawSector(16, raw));
    mount("cd_cdlz.chd");
    set_mode(0xA0);  // double speed, whole sectors
    setloc(16);
    send(0x06);
    EXPECT_EQ(response(), Bytes{0x22});
    ack();
    wait_irq(1);
    // Whole-sector mode delivers everything after the 12 sync bytes: 2352 - 12 = 2340.
    EXPECT_EQ(read_data(2340), Bytes(raw + 12, raw + 2352));
    ack();
    send(0x09);
    ack();

    ASSERT_TRUE(cue.ReadRawSector(cue.TrackStartLBA(3), raw));
    mount("cd_cdfl.chd");
    cdrom_doubles::state().pushes.clear();
    send(0x03, {0x03});
    ack();
    // One sector at single speed lasts 33868800 / 75 = 451584 cycles. The 100 extra let the first
    // sector arrive but stay far short of a second, so exactly one push is expected.
    run_for(451584 + 100);
    ASSERT_EQ(cdrom_doubles::state().pushes.size(), 1u);
    // 588 stereo frames of 16-bit samples fill the 2352 bytes of a sector.
    std::vector<int16_t> want(2 * 588);
    std::memcpy(want.data(), raw, sizeof raw);
    EXPECT_EQ(cdrom_doubles::state().pushes[0].samples, want);
}

}  // namespace
