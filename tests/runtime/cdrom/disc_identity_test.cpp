// Disc identification: serial, region and volume of the generated discs in
// every image form, the table-of-contents fingerprint, the CRC, the boot
// serial scan, and the netplay disc expectations.
#include "runtime/cdrom/cdrom.h"

#include "cdrom_test_util.h"

#include <cstring>

namespace {

using namespace cdrom_test;
using KestravinV4::DiscIdentity;
using KestravinV4::identify_disc;
using KestravinV4::NetplayDiscExpect;

// Runs identify_disc with nothing expected and no CRC unless asked for. The CRC request stands
// before the expected CRC here but after it in identify_disc; the types convert silently, so a
// swapped argument in the call below would still compile.
DiscIdentity identify(const fs::path& p, const std::string& serial = "", bool crc = false,
                      const NetplayDiscExpect* expect = nullptr, uint32_t expected_crc = 0, bool crc_expected = false)
{
    return identify_disc(p, serial, expected_crc, crc_expected, crc, expect);
}

std::string sha256_hex(const std::string& text)
{
    uint8_t d[32];
    psx_sha256_compute(text.data(), text.size(), d);
    // 64 digits and a terminator: each step writes two digits and a zero, which the next step
    // overwrites.
    char out[65];
    for (int i = 0; i < 32; i++)
        std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

// CRC-32 of every raw sector of a mounted image, in order.
uint32_t raw_crc(const fs::path& image)
{
    PS1::ISOReader r;
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so does not
    // compile in a function that returns one.
    EXPECT_TRUE(r.Open(image.string()));
    uint32_t crc = 0xFFFFFFFFu;
    uint8_t s[2352];
    for (uint32_t lba = 0; lba < r.GetSectorCount(); lba++) {
        EXPECT_TRUE(r.ReadRawSector(lba, s));
        crc = crc32_update(crc, s, sizeof s);
    }
    return ~crc;
}

TEST(DiscIdentity, TheGeneratedDiscIsKnownInEveryImageForm)
{
    // The exact text whose SHA-256 is the fingerprint: a version line, the track count, the
    // lead-out, then one line per track with a=0 for data. The sector size is not part of it, so
    // the raw and the 2048-byte image of one disc share a fingerprint.
    const std::string one_track = "kestravin-toc-v1\ntracks=1\nleadout=232\nt=1,a=0,start=0,pregap=0\n";
    const struct {
        const char* image;
        bool via_cue;
    } forms[] = {{"game.cue", true}, {"game.bin", true}, {"game.iso", false}};
    for (const auto& f : forms) {
        SCOPED_TRACE(f.image);
        const DiscIdentity id = identify(fixture(f.image), "slus-00001");
        EXPECT_TRUE(id.mounted);
        EXPECT_TRUE(id.iso9660_found);
        EXPECT_EQ(id.volume_id, "KV TEST DISC");
        EXPECT_EQ(id.boot_serial, "SLUS-00001");
        EXPECT_EQ(id.region, "NTSC-U");
        EXPECT_TRUE(id.serial_expected);
        EXPECT_TRUE(id.serial_match);
        // game.bin counts as mounted through a cue sheet because the sheet beside it takes its
        // place. cue_substituted, checked after the loop, marks that replacement.
        EXPECT_EQ(id.via_cue, f.via_cue);
        EXPECT_TRUE(id.toc_opened);
        EXPECT_EQ(id.track_count, 1);
        EXPECT_EQ(id.leadout_lba, 232u);
        EXPECT_EQ(id.toc_fingerprint, sha256_hex(one_track));
        EXPECT_TRUE(id.netplay_ok);
        EXPECT_EQ(id.message, "");
        EXPECT_FALSE(id.crc_computed);
    }
    EXPECT_TRUE(identify(fixture("game.bin")).cue_substituted);
}

TEST(DiscIdentity, AChdIsKnownLikeItsCueSheet)
{
    const DiscIdentity cue = identify(fixture("cd.cue"), "SLUS-00001", true);
    const DiscIdentity chd = identify(fixture("cd_default.chd"), "SLUS-00001", true);
    for (const DiscIdentity* id : {&cue, &chd}) {
        EXPECT_TRUE(id->mounted);
        EXPECT_TRUE(id->iso9660_found);
        EXPECT_EQ(id->volume_id, "KV TEST DISC");
        EXPECT_EQ(id->boot_serial, "SLUS-00001");
        EXPECT_EQ(id->region, "NTSC-U");
        EXPECT_TRUE(id->serial_match);
        EXPECT_EQ(id->track_count, 3);
        EXPECT_TRUE(id->crc_computed);
        EXPECT_EQ(id->message, "");
    }
    // chdman pads each track to a multiple of four frames. That padding must not show in the track
    // positions or the lead-out, or the same disc would get another fingerprint as a CHD.
    EXPECT_EQ(chd.toc_fingerprint, cue.toc_fingerprint);
    EXPECT_EQ(chd.leadout_lba, cue.leadout_lba);
    EXPECT_FALSE(chd.via_cue);
    // A CHD's CRC is over its raw sectors; a cue sheet's over its data file.
    EXPECT_EQ(chd.image_crc32, raw_crc(fixture("cd.cue")));
    // This covers the file of track 1 alone, while the CHD's value covers the audio tracks too. A
    // CRC taken from one form of this disc therefore does not serve as the expected CRC of the
    // other.
    EXPECT_EQ(cue.image_crc32, crc32_compute(read_all(fixture("cd (Track 1).bin")).data(),
                                             read_all(fixture("cd (Track 1).bin")).size()));

    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(fixture("cd.cue").string()));
    std::string text = "kestravin-toc-v1\ntracks=3\nleadout=" + std::to_string(r.GetSectorCount()) + "\n";
    for (int n = 1; n <= 3; n++)
        text += "t=" + std::to_string(n) + ",a=" + (n > 1 ? "1" : "0") + ",start=" +
                std::to_string(r.TrackStartLBA(n)) + ",pregap=" + std::to_string(r.TrackPregapLBA(n)) + "\n";
    EXPECT_EQ(chd.toc_fingerprint, sha256_hex(text));
}

// A CHD that chdman made from an .iso (one MODE1 track of 2048-byte
// sectors) is identified as that .iso, its CRC included.
TEST(DiscIdentity, AChdOfAnIsoIsIdentifiedAsTheIso)
{
    const DiscIdentity iso = identify(fixture("game.iso"), "", true);
    const DiscIdentity chd = identify(fixture("game_iso.chd"), "", true);
    EXPECT_EQ(chd.message, "");
    EXPECT_TRUE(chd.iso9660_found);
    EXPECT_EQ(chd.volume_id, iso.volume_id);
    EXPECT_EQ(chd.boot_serial, "SLUS-00001");
    EXPECT_EQ(chd.region, iso.region);
    EXPECT_TRUE(chd.crc_computed);
    // Equal values mean that this CHD is summed over its 2048-byte sectors. Summing full 2352-byte
    // sectors, as for the CHD with audio above, would give a different CRC.
    EXPECT_EQ(chd.image_crc32, iso.image_crc32);
}

TEST(DiscIdentity, CrcFieldsFollowTheRequest)
{
    const std::vector<uint8_t> iso = read_all(fixture("game.iso"));
    const uint32_t crc = crc32_compute(iso.data(), iso.size());
    DiscIdentity id = identify(fixture("game.iso"), "", false, nullptr, crc, true);
    // An expected CRC alone does not cause one to be computed. crc_match is then false and
    // image_crc32 is 0, so crc_match says something about the image only when crc_computed is set.
    EXPECT_FALSE(id.crc_computed);
    EXPECT_FALSE(id.crc_match);
    EXPECT_EQ(id.image_crc32, 0u);
    EXPECT_TRUE(id.crc_expected);
    id = identify(fixture("game.iso"), "", true, nullptr, crc, true);
    EXPECT_TRUE(id.crc_computed);
    EXPECT_EQ(id.image_crc32, crc);
    EXPECT_TRUE(id.crc_match);
    id = identify(fixture("game.iso"), "", true, nullptr, crc ^ 1, true);
    EXPECT_FALSE(id.crc_match);
}

TEST(DiscIdentity, ImagesWithoutAVolumeOrData)
{
    ScratchDir dir;
    // Under 34816 bytes: not searched.
    write_file(dir / "small.iso", std::vector<uint8_t>(34815, 0));
    // Sector 16, where the volume descriptor lies, ends at 16 * 2048 + 2048 = 34816, so this image
    // is one byte short of holding it. It still counts as mounted; only the volume is not found.
    DiscIdentity id = identify(dir / "small.iso", "SCES-01234");
    EXPECT_TRUE(id.mounted);
    EXPECT_FALSE(id.iso9660_found);
    EXPECT_EQ(id.message, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
    EXPECT_EQ(id.region, "PAL") << "from the expected serial";

    // A cue sheet whose data file is missing: the resolution's note, not
    // the sheet's own text read as data.
    write_text(dir / "lost.cue", "FILE \"lost.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    id = identify(dir / "lost.cue");
    EXPECT_FALSE(id.mounted);
    EXPECT_FALSE(id.toc_opened);
    EXPECT_FALSE(id.netplay_ok) << "no expectation: netplay_ok is toc_opened";
    EXPECT_EQ(id.toc_fingerprint, "");
    EXPECT_EQ(id.message, "The cue sheet \"lost.cue\" references files that are not next to it: \"lost.bin\".");
    id = identify(dir / "nothing.iso");
    EXPECT_EQ(id.message, "Could not open the disc image or its CUE-referenced BIN file.");

    // A CHD that does not open, and one without a volume.
    write_file(dir / "bad.chd", std::vector<uint8_t>(200, 7));
    id = identify(dir / "bad.chd");
    EXPECT_FALSE(id.mounted);
    EXPECT_EQ(id.message, "Could not open or decode the CHD disc image.");
    // Unlike the cue sheet above, a CHD that fails to open keeps netplay_ok true when nothing is
    // expected, so netplay_ok does not tell whether the disc was mounted.
    EXPECT_TRUE(id.netplay_ok);

    // A raw image found at its first place, a cooked one at its second.
    EXPECT_TRUE(identify(fixture("game.bin")).iso9660_found);
    EXPECT_TRUE(identify(fixture("game.iso")).iso9660_found);
}

TEST(DiscIdentity, VolumeIdentifiersLoseOnlyTrailingBlanks)
{
    std::vector<uint8_t> iso = read_all(fixture("game.iso"));
    const struct {
        const char* raw;  // 32 bytes
        const char* id;
    } cases[] = {{"AB CD\t                          ", "AB CD"},
                 {"                                ", ""},
                 {"  X                           \t ", "  X"}};
    ScratchDir dir;
    for (const auto& c : cases) {
        // Sector 16 holds the primary volume descriptor, and its volume identifier is the 32 bytes
        // at offset 40. Each case overwrites all 32, so one image buffer serves the whole table
        // and nothing is left from the case before.
        std::memcpy(&iso[16 * 2048 + 40], c.raw, 32);
        write_file(dir / "v.iso", iso);
        EXPECT_EQ(identify(dir / "v.iso").volume_id, c.id) << c.raw;
    }
}

TEST(DiscIdentity, BootSerialScan)
{
    // A serial is four letters, an underscore, three digits, a dot and two digits, returned in
    // upper case with a hyphen and no dot: sles_003.44 gives SLES-00344. A folder before the name
    // is skipped. A name that does not fit does not end the scan: in the fifth and sixth cases a
    // later cdrom: supplies the serial.
    const struct {
        const char* text;
        const char* serial;
        const char* region;
    } cases[] = {
        {"BOOT = cdrom:\\ABCD_123.45;1\r\n", "ABCD-12345", ""},
        {"BOOT = cdrom:\\SLUS_123.45;1\r\n", "SLUS-12345", "NTSC-U"},
        {"BOOT=CdRoM://sles_003.44;1", "SLES-00344", "PAL"},
        {"BOOT = cdrom:\\DIR\\SCPS_100.01;1", "SCPS-10001", "NTSC-J"},
        {"cdrom:AB_1.2 cdrom:\\SLPM_861.23", "SLPM-86123", "NTSC-J"},
        {"cdrom:\\ABCD_12X.45 then cdrom:\\WXYZ_987.65", "WXYZ-98765", ""},
        {"BOOT = cdrom:\\MAIN.EXE;1", "", ""},
        {"cdrom:", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string s = KestravinV4::scan_boot_serial(reinterpret_cast<const uint8_t*>(c.text),
                                                            std::strlen(c.text));
        EXPECT_EQ(s, c.serial);
        EXPECT_EQ(KestravinV4::region_from_serial(s), c.region);
    }
    // The four-letter prefix is enough for a region and may be in lower case; three letters give
    // none.
    for (const char* prefix : {"scus", "LSP9", "SCED", "SLED", "ESPM", "SCPM"})
        EXPECT_NE(KestravinV4::region_from_serial(prefix), "") << prefix;
    EXPECT_EQ(KestravinV4::region_from_serial("SLU"), "");
}

TEST(DiscIdentity, ExpectedSerialMatchesInEitherSpelling)
{
    ScratchDir dir;
    // SYSTEM.CNF aside, "slus_000.01" is the boot file's name on the disc.
    EXPECT_TRUE(identify(fixture("game.iso"), "slus-00001").serial_match);
    EXPECT_TRUE(identify(fixture("game.iso"), "SLUS_000.01").serial_match);
    // The expected text is searched for in the disc's data, and "KV TEST" is part of the volume
    // name KV TEST DISC. A match therefore does not prove that the text is the boot serial.
    EXPECT_TRUE(identify(fixture("game.iso"), "KV TEST").serial_match) << "any text of the data";
    DiscIdentity id = identify(fixture("game.iso"), "SCES-99999");
    EXPECT_FALSE(id.serial_match);
    // SCES would mean PAL, but the expected serial gives the region only when the disc yields no
    // serial of its own, as with small.iso above.
    EXPECT_EQ(id.region, "NTSC-U") << "the boot serial wins";
    EXPECT_FALSE(identify(fixture("game.iso")).serial_expected);
}

TEST(DiscIdentity, NetplayExpectations)
{
    const DiscIdentity three = identify(fixture("cd.cue"));
    NetplayDiscExpect none;
    NetplayDiscExpect tracks;
    tracks.required_tracks = 3;
    NetplayDiscExpect cue;
    cue.require_cue = true;
    NetplayDiscExpect leadout;
    leadout.has_required_leadout_lba = true;
    leadout.required_leadout_lba = 1000;
    NetplayDiscExpect fp;
    fp.required_disc_fp = three.toc_fingerprint;

    // The bare track file passes fp because the sheet beside it is mounted in its place. An
    // expectation that asks for nothing still fails a missing cue sheet, since there is no table
    // of contents to judge.
    const struct {
        const char* image;
        const NetplayDiscExpect* expect;
        const char* message;  // "" when it passes
    } cases[] = {
        {"cd.cue", &none, ""},
        {"cd.cue", &tracks, ""},
        {"cd.cue", &cue, ""},
        {"cd.cue", &fp, ""},
        {"cd (Track 1).bin", &fp, ""},
        {"game.cue", &tracks, "Disc has 1 track(s); netplay requires 3 (use the supported multi-track .cue dump)."},
        {"game.iso", &cue, "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
        {"game.cue", &leadout, "Disc lead-out LBA 232 != required 1000."},
        {"game.cue", &fp, "Disc TOC fingerprint does not match this build's required dump."},
        // A CHD is held to the expectation like any other image.
        {"cd_default.chd", &fp, ""},
        {"cd_default.chd", &cue,
         "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
        {"mode1.chd", &tracks, "Disc has 1 track(s); netplay requires 3 (use the supported multi-track .cue dump)."},
        {"missing.cue", &none, "Disc TOC could not be opened for netplay."},
        {"missing.chd", &fp, "Disc TOC could not be opened for netplay."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        const DiscIdentity id = identify(fixture(c.image), "", false, c.expect);
        // Verdict and message must agree: netplay_ok holds exactly when the message is empty.
        EXPECT_EQ(id.netplay_ok, *c.message == 0);
        EXPECT_EQ(id.netplay_message, c.message);
    }

    // Applying an expectation rewrites the verdict and nothing else.
    DiscIdentity id = three;
    // id is a copy, so three still holds the values to compare with. The first call fails on the
    // lead-out; the second judges the same stored fields again, without being given the image, and
    // must clear the earlier message as well.
    KestravinV4::apply_netplay_disc_expect(id, leadout);
    EXPECT_FALSE(id.netplay_ok);
    KestravinV4::apply_netplay_disc_expect(id, none);
    EXPECT_TRUE(id.netplay_ok);
    EXPECT_EQ(id.netplay_message, "");
    EXPECT_EQ(id.toc_fingerprint, three.toc_fingerprint);
}

}  // namespace
