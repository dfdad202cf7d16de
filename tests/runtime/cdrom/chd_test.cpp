// CHD disc images: images chdman made from a generated disc read back byte
// for byte like the disc, in every codec; the track metadata becomes the
// track table and LBA map; one hunk is decoded once for its sectors; and
// damaged or unsupported images are refused at open or fail their reads
// with a reason, never reading outside a buffer.
#include "runtime/cdrom/cdrom.h"

#include "cdrom_test_util.h"
#include "chd_writer.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using namespace cdrom_test;
using chd_test::Meta;
using PS1::ISOReader;

// Bytes of a whole raw sector: 12 of sync, 4 of header and the 2336 that follow. A CHD frame in
// these tests is 2448 bytes, the same sector with 96 bytes of subcode after it.
constexpr uint32_t k_raw = 2352;

// Every sector of a and b equal, raw and (for data tracks) as user data.
void expect_same_disc(ISOReader& a, ISOReader& b)
{
    // The counts have to agree before the loops, which index both readers by a's numbers. A fatal
    // assertion leaves only this function, so the calling test goes on after it.
    ASSERT_EQ(a.GetSectorCount(), b.GetSectorCount());
    ASSERT_EQ(a.TrackCount(), b.TrackCount());
    for (int n = 1; n <= int(a.TrackCount()); n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(a.TrackStartLBA(n), b.TrackStartLBA(n));
        EXPECT_EQ(a.TrackPregapLBA(n), b.TrackPregapLBA(n));
        EXPECT_EQ(a.TrackIsAudio(n), b.TrackIsAudio(n));
    }
    EXPECT_EQ(a.GetVolumeID(), b.GetVolumeID());
    // User data is compared up to track 2's pregap, or to the end of a disc with one track. That
    // span has to be data, because ReadSector is asserted to succeed on it.
    const uint32_t data_end = a.TrackCount() > 1 ? a.TrackPregapLBA(2) : a.GetSectorCount();
    uint8_t x[k_raw], y[k_raw];
    // Mismatches are added up and checked once after the loop; a data sector can add two, one for
    // its raw bytes and one for its 2048 user bytes.
    size_t differing = 0;
    for (uint32_t lba = 0; lba < a.GetSectorCount(); lba++) {
        ASSERT_TRUE(a.ReadRawSector(lba, x)) << lba;
        ASSERT_TRUE(b.ReadRawSector(lba, y)) << lba << ": " << b.GetReadError();
        differing += std::memcmp(x, y, k_raw) != 0;
        if (lba < data_end) {
            // ReadSector reuses x and y, so it has to come after the raw comparison.
            ASSERT_TRUE(a.ReadSector(lba, x));
            ASSERT_TRUE(b.ReadSector(lba, y));
            differing += std::memcmp(x, y, 2048) != 0;
        }
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_FALSE(b.ReadRawSector(b.GetSectorCount(), y)) << "past the end";
    EXPECT_EQ(b.GetReadError(), "") << "a read outside the disc is no fault of the image";
}

// The parameter is a fixture's file name. Each one is compared with the same cd.cue, so a new
// value has to be an image of that disc.
class ChdmanImage : public ::testing::TestWithParam<const char*> {};

TEST_P(ChdmanImage, ReadsBackEverySectorOfItsSourceDisc)
{
    ISOReader cue, chd;
    ASSERT_TRUE(cue.Open(fixture("cd.cue").string()));
    ASSERT_TRUE(chd.Open(fixture(GetParam()).string())) << chd.GetOpenError();
    ASSERT_EQ(chd.TrackCount(), 3u);
    EXPECT_FALSE(chd.TrackIsAudio(1));
    EXPECT_TRUE(chd.TrackIsAudio(2));
    EXPECT_TRUE(chd.TrackIsAudio(3));
    EXPECT_EQ(chd.GetBinPath(), fixture(GetParam()).string());
    expect_same_disc(cue, chd);
}

// The codecs one by one (the raw image, zlib, LZMA, FLAC); chdman's default
// mix with copies of earlier hunks; and hunks of 27 frames, 64 KiB and more.
INSTANTIATE_TEST_SUITE_P(Codecs, ChdmanImage,
                         ::testing::Values("cd_none.chd", "cd_cdzl.chd", "cd_cdlz.chd", "cd_cdfl.chd", "cd_default.chd",
                                           "cd_hunk27.chd"),
                         [](const auto& info) {
                             std::string n = info.param;
                             // Cuts the three characters of "cd_" and the four of ".chd":
                             // "cd_cdzl.chd" has 11 characters, so 11 - 7 = 4 are kept from index
                             // 3, giving "cdzl". The result has to be a valid test name, without
                             // dots.
                             return n.substr(3, n.size() - 7);
                         });

// The size check shows that the parity is really left out of the file; the comparison alone would
// also pass on an image that stored it.
TEST(Chd, Mode1SectorsStoredWithoutTheirParityComeBackWhole)
{
    // Stored with parity, 232 sectors would not fit in 32 KiB.
    EXPECT_LT(fs::file_size(fixture("mode1.chd")), 32768u);
    ISOReader cue, chd;
    ASSERT_TRUE(cue.Open(fixture("mode1.cue").string()));
    ASSERT_TRUE(chd.Open(fixture("mode1.chd").string())) << chd.GetOpenError();
    expect_same_disc(cue, chd);
}

// chdman stores an .iso as one MODE1 track, its 2048-byte sectors at each
// frame's start: the image reads as the .iso does, with no raw sectors.
TEST(Chd, AnImageOfAnIsoReadsAsTheIso)
{
    ISOReader iso, chd;
    ASSERT_TRUE(iso.Open(fixture("game.iso").string()));
    ASSERT_TRUE(chd.Open(fixture("game_iso.chd").string())) << chd.GetOpenError();
    ASSERT_EQ(chd.GetSectorCount(), iso.GetSectorCount());
    ASSERT_EQ(chd.TrackCount(), 1u);
    EXPECT_FALSE(chd.TrackIsAudio(1));
    EXPECT_EQ(chd.GetVolumeID(), iso.GetVolumeID());
    uint8_t x[k_raw], y[k_raw];
    for (uint32_t lba = 0; lba < iso.GetSectorCount(); lba++) {
        ASSERT_TRUE(iso.ReadSector(lba, x));
        ASSERT_TRUE(chd.ReadSector(lba, y)) << lba << ": " << chd.GetReadError();
        ASSERT_EQ(std::memcmp(x, y, 2048), 0) << lba;
        // A kind of read the image cannot offer counts like one past the end: it returns false and
        // leaves the error text empty, which is kept for damage.
        ASSERT_FALSE(chd.ReadRawSector(lba, y)) << "an .iso has no raw sectors";
        ASSERT_EQ(chd.GetReadError(), "") << "and that is no fault of the image";
    }
    PS1::ISOFileEntry a, b;
    ASSERT_TRUE(iso.FindFile("SYSTEM.CNF", a));
    ASSERT_TRUE(chd.FindFile("SYSTEM.CNF", b));
    EXPECT_EQ(a.lba, b.lba);
}

// Every cooked track type, each frame holding what its mode keeps of the
// sector at its start: the user data reads back from where the mode puts
// it, and a sector kept from its subheader on reads raw with its sync and
// header made again, as its source had them.
TEST(Chd, CookedTracksReadTheirUserDataAndTheirRawSectorsWhereTheyHaveThem)
{
    ISOReader cue;
    ASSERT_TRUE(cue.Open(fixture("game.cue").string()));
    const uint32_t count = cue.GetSectorCount();
    // The source sectors are Mode 2 Form 1, so user data starts at 12 + 4 + 8 = 24, after sync,
    // header and subheader. A frame kept from 16 on has 2352 - 16 = 2336 bytes.
    const struct {
        const char* type;
        uint32_t from, bytes;  // what a frame keeps of the raw Mode 2 Form 1 sector
        // Whether ReadRawSector has to succeed. From offset 16 on only sync and header are
        // missing, and they can be made again; a frame of 2048 bytes has lost its subheader too.
        bool raw;
    } cases[] = {
        {"MODE1", 24, 2048, false},
        {"MODE2_FORM1", 24, 2048, false},
        {"MODE2", 16, 2336, true},
        {"MODE2_FORM_MIX", 16, 2336, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        chd_test::Spec spec;
        for (uint32_t lba = 0; lba < count; lba++) {
            uint8_t raw[k_raw];
            ASSERT_TRUE(cue.ReadRawSector(lba, raw));
            // The frame is added as zeros and filled from its start, so whatever the mode does not
            // keep, and the subcode, stays zero.
            const size_t at = spec.frames.size();
            spec.frames.resize(at + chd_test::k_frame, 0);
            std::memcpy(spec.frames.data() + at, raw + c.from, c.bytes);
        }
        // A track's frames are padded to a multiple of four, so 5 frames would grow to 8. FRAMES
        // below still gives the count without padding.
        while (spec.frames.size() / chd_test::k_frame % 4)
            spec.frames.resize(spec.frames.size() + chd_test::k_frame, 0);
        spec.meta = {{chd_test::k_tag_cht2, std::string("TRACK:1 TYPE:") + c.type + " SUBTYPE:NONE FRAMES:" +
                                                std::to_string(count) + " PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0"}};
        ScratchDir dir;
        write_file(dir / "cooked.chd", chd_test::make_chd(spec));
        ISOReader chd;
        ASSERT_TRUE(chd.Open((dir / "cooked.chd").string())) << chd.GetOpenError();
        EXPECT_EQ(chd.GetVolumeID(), cue.GetVolumeID());
        uint8_t x[k_raw], y[k_raw];
        for (uint32_t lba = 0; lba < count; lba++) {
            ASSERT_TRUE(cue.ReadSector(lba, x));
            ASSERT_TRUE(chd.ReadSector(lba, y)) << lba;
            ASSERT_EQ(std::memcmp(x, y, 2048), 0) << lba;
            ASSERT_EQ(chd.ReadRawSector(lba, y), c.raw) << lba;
            ASSERT_TRUE(cue.ReadRawSector(lba, x));
            if (c.raw) {
                ASSERT_EQ(std::memcmp(x, y, k_raw), 0) << lba;
            }
        }
    }
}

TEST(Chd, ZstdImageWithCopiedHunksReadsBackItsDisc)
{
    ISOReader cue, chd;
    ASSERT_TRUE(cue.Open(fixture("cd.cue").string()));
    chd_test::Spec spec;
    // The frames come from the cue reader itself, with audio swapped into the byte order a CHD
    // stores, so the CHD reader has to swap it back to match.
    chd_test::frames_of_disc(cue, &spec.frames, &spec.meta);
    ScratchDir dir;
    write_file(dir / "cd.chd", chd_test::make_chd(spec));
    ASSERT_TRUE(chd.Open((dir / "cd.chd").string())) << chd.GetOpenError();
    expect_same_disc(cue, chd);

    // The same frames in an uncompressed image.
    spec.compressed = false;
    // The capitals in the extension also check that an image is recognised whatever the case of
    // its name.
    write_file(dir / "raw.CHD", chd_test::make_chd(spec));
    // The same reader opens a second image here, so a hunk or track table kept from the first
    // could show up as a difference.
    ASSERT_TRUE(chd.Open((dir / "raw.CHD").string())) << chd.GetOpenError();
    expect_same_disc(cue, chd);
}

TEST(Chd, SectorsOfOneHunkDecodeItOnce)
{
    ISOReader chd;
    ASSERT_TRUE(chd.Open(fixture("cd_cdlz.chd").string()));
    // Opening may decode hunks of its own, so the test counts from here and not from zero.
    const uint64_t at_open = chd.ChdHunksDecoded();
    uint8_t s[k_raw];
    for (uint32_t lba = 0; lba < 8; lba++)
        ASSERT_TRUE(chd.ReadRawSector(lba, s));
    ASSERT_TRUE(chd.ReadSector(7, s));
    // All nine reads so far, sectors 0 to 7 raw and 7 again as user data, lie in hunk 0, so both
    // kinds of read have to share the decoded hunk.
    EXPECT_EQ(chd.ChdHunksDecoded(), at_open + 1);
    // Sector 8 is the first of hunk 1 and takes the place of hunk 0, so going back to sector 0
    // decodes hunk 0 again: 1 + 1 + 1 = 3. A cache of two hunks would give 2 and fail the check
    // below.
    ASSERT_TRUE(chd.ReadSector(8, s));
    ASSERT_TRUE(chd.ReadSector(0, s));
    EXPECT_EQ(chd.ChdHunksDecoded(), at_open + 3);
}

// ---- the LBA map from the track metadata -----------------------------------------------

// Frames whose first word is their own index, so a read shows which frame
// it reached.
std::vector<uint8_t> numbered_frames(uint32_t count)
{
    // The rest of each frame stays zero, and the layout test relies on it: user data read from
    // offset 24 has to show 0, not the index.
    std::vector<uint8_t> v(size_t(count) * chd_test::k_frame, 0);
    for (uint32_t f = 0; f < count; f++)
        put_words(v, size_t(f) * chd_test::k_frame, 4, f);
    return v;
}

// One set of track metadata and the LBA map it has to give. The stored frames are the same for
// each case, so only the metadata makes the difference.
struct Layout {
    const char* name;
    std::vector<Meta> meta;
    // Sectors on the whole disc, counting a pregap the image leaves out but not the padding frames
    // between tracks.
    uint32_t total;
    // The LBA where track 2 proper starts and the LBA where its pregap starts; they are equal when
    // it has no pregap.
    uint32_t start2, pregap2;
    uint32_t gap_end;  // LBAs from pregap2 up to here read as zeros; pregap2 when none
    // A frame index in the image, not an LBA: the two part after track 1, whose 1001 frames take
    // up 1004.
    uint32_t frame_at_start2;
};

class ChdLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(ChdLayout, TracksAndSpansFollowTheMetadata)
{
    const Layout& L = GetParam();
    chd_test::Spec spec;
    // Track 1 padded to 1004 frames, track 2's 5000, and 4 more to fill the last hunk: 6008 frames
    // are 751 hunks of 8.
    spec.frames = numbered_frames(1004 + 5000 + 4);
    spec.meta = L.meta;
    ScratchDir dir;
    write_file(dir / "t.chd", chd_test::make_chd(spec));
    ISOReader r;
    ASSERT_TRUE(r.Open((dir / "t.chd").string())) << r.GetOpenError();
    EXPECT_EQ(r.GetSectorCount(), L.total);
    EXPECT_EQ(r.TrackCount(), 2u);
    EXPECT_EQ(r.TrackStartLBA(1), 0u);
    EXPECT_EQ(r.TrackStartLBA(2), L.start2);
    EXPECT_EQ(r.TrackPregapLBA(2), L.pregap2);
    EXPECT_TRUE(r.TrackIsAudio(2));

    uint8_t s[k_raw];
    // The last sector of track 1, where LBA and frame index are still the same.
    ASSERT_TRUE(r.ReadRawSector(1000, s));
    EXPECT_EQ(tag_of(s), 1000u);
    ASSERT_TRUE(r.ReadSector(1000, s));
    EXPECT_EQ(tag_of(s), 0u) << "user data of a MODE2_RAW sector starts at 24";
    // Only the inserted pregap gets here: its gap runs from 1001 up to but not including 1151, so
    // sectors 1001 and 1150 are read.
    if (L.gap_end > L.pregap2) {
        for (uint32_t lba : {L.pregap2, L.gap_end - 1}) {
            ASSERT_TRUE(r.ReadRawSector(lba, s));
            EXPECT_EQ(std::count(s, s + k_raw, 0), int(k_raw)) << lba;
        }
    }
    // Audio comes out with the bytes of each sample swapped.
    ASSERT_TRUE(r.ReadRawSector(L.start2, s));
    const uint32_t f = L.frame_at_start2;
    // Swaps the two bytes in each half of the index: frame 1154 is 0x0482 and has to read as
    // 0x8204.
    EXPECT_EQ(tag_of(s), (f & 0xFF) << 8 | (f >> 8 & 0xFF) | (f >> 16 & 0xFF) << 24 | (f >> 24) << 16);
    EXPECT_FALSE(r.ReadRawSector(L.total, s));
}

// 1001 is not a multiple of four, so three padding frames follow the track. A reader that forgot
// them would find track 2 three frames too early.
const char* k_track1 = "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:1001 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";

// A stored pregap is part of the 5000 frames: the total is 1001 + 5000 = 6001 and track 2 starts
// at 1001 + 150 = 1151. An inserted one comes on top: the total is 6151, and LBA 1151 is then the
// track's first stored frame, 1004.
INSTANTIATE_TEST_SUITE_P(
    Metadata, ChdLayout,
    ::testing::Values(
        // A pregap whose type starts with V is stored as the track's first
        // frames; track 2 begins at frame 1004, track 1 padded to four.
        Layout{"StoredPregap",
               {{chd_test::k_tag_cht2, k_track1},
                {chd_test::k_tag_cht2,
                 "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:5000 PREGAP:150 PGTYPE:VAUDIO PGSUB:NONE POSTGAP:0"}},
               6001, 1151, 1001, 1001, 1004 + 150},
        // Any other pregap is silence the image leaves out.
        Layout{"InsertedPregap",
               {{chd_test::k_tag_cht2, k_track1},
                {chd_test::k_tag_cht2,
                 "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:5000 PREGAP:150 PGTYPE:AUDIO PGSUB:NONE POSTGAP:0"}},
               6151, 1151, 1001, 1151, 1004},
        // The older metadata has no pregap fields.
        Layout{"OlderMetadata",
               {{chd_test::k_tag_chtr, "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:1001"},
                {chd_test::k_tag_chtr, "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:5000"}},
               6001, 1001, 1001, 1001, 1004}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- refusals --------------------------------------------------------------------------

// Opens bytes written as a .chd; the reader's reason, or "" when it opened.
std::string open_error_of(const std::vector<uint8_t>& bytes)
{
    ScratchDir dir;
    write_file(dir / "x.chd", bytes);
    ISOReader r;
    // An image that opens gives an empty text, in which no expected reason can be found, so the
    // caller's check fails as it should.
    if (r.Open((dir / "x.chd").string()))
        return "";
    // A refused image may not leave a half-built disc behind: the reader has to be closed, without
    // tracks or sectors.
    EXPECT_FALSE(r.IsOpen());
    EXPECT_EQ(r.TrackCount(), 0u);
    EXPECT_EQ(r.GetSectorCount(), 0u);
    return r.GetOpenError();
}

// The image has as many tracks as meta has entries, over 16 stored frames, two hunks by default.
// The frame counts in meta need not agree with those 16.
std::vector<uint8_t> two_tracks(const std::vector<Meta>& meta, uint32_t hunk_bytes = 8 * chd_test::k_frame)
{
    chd_test::Spec spec;
    spec.hunk_bytes = hunk_bytes;
    spec.frames = numbered_frames(16);
    spec.meta = meta;
    return chd_test::make_chd(spec);
}

// The frame count goes into the text unchecked, so a case can claim none or more than 32 bits
// hold.
Meta cht2(int n, const char* type, long frames)
{
    return {chd_test::k_tag_cht2, "TRACK:" + std::to_string(n) + " TYPE:" + type + " SUBTYPE:NONE FRAMES:" +
                                      std::to_string(frames) + " PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0"};
}

// Overwrites a big-endian field in place, last byte first; the bytes have to exist already. The
// value 4 in four bytes becomes 00 00 00 04.
void put_be(std::vector<uint8_t>& v, size_t at, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--, value >>= 8)
        v[at + i] = uint8_t(value);
}

uint64_t get_be(const std::vector<uint8_t>& v, size_t at, int bytes)
{
    uint64_t x = 0;
    for (int i = 0; i < bytes; i++)
        x = x << 8 | v[at + i];
    return x;
}

TEST(Chd, ImagesThatCannotBeMountedAreRefusedWithTheirReason)
{
    const std::vector<uint8_t> made = read_all(fixture("cd_cdlz.chd"));
    // The header keeps the map's position as eight big-endian bytes at offset 40.
    const size_t map_at = size_t(get_be(made, 40, 8));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    std::vector<Case> cases;
    cases.push_back({"empty file", {}, "not a CHD file"});
    cases.push_back({"not a CHD", std::vector<uint8_t>(4096, 'x'), "not a CHD file"});
    cases.push_back({"header cut short", {made.begin(), made.begin() + 60}, "header is cut short"});
    // Changes one field in a copy of a good image, so the reason found belongs to that field and
    // no case affects the next.
    auto patched = [&](const char* name, size_t at, uint64_t value, int bytes, const char* reason) {
        std::vector<uint8_t> b = made;
        put_be(b, at, value, bytes);
        cases.push_back({name, b, reason});
    };
    patched("version 4", 12, 4, 4, "version 4 CHD");
    // One byte that is not zero in the header's parent SHA-1, which starts at 104, is enough to
    // make the image depend on a parent.
    patched("parent", 104, 0x5A, 1, "needs a parent");
    patched("hunk size 0", 56, 0, 4, "hunk size of 0 bytes");
    // 2448000 is a whole number of frames, so the size alone can be the reason for refusing it.
    patched("oversized hunks", 56, 2448 * 1000, 4, "hunk size of 2448000 bytes is outside");
    // The map's CRC follows its 4-byte length and 6-byte first offset, hence + 10. Flipping one
    // bit of the stored value makes it wrong whatever it was.
    patched("bad map CRC", map_at + 10, get_be(made, map_at + 10, 2) ^ 1, 2, "hunk map fails its CRC check");
    patched("unknown codec", 16, 0x68756666, 4, "codec 'huff'");
    patched("huge size", 32, uint64_t(1) << 40, 8, "more than any CD holds");
    cases.push_back({"truncated", {made.begin(), made.begin() + made.size() * 3 / 5}, "past the end of the file"});

    cases.push_back({"track numbered 1, 2, 4",
                     two_tracks({cht2(1, "MODE2_RAW", 4), cht2(2, "AUDIO", 4), cht2(4, "AUDIO", 4)}),
                     "track metadata entry 3 is numbered 4"});
    cases.push_back({"no frames", two_tracks({cht2(1, "MODE2_RAW", 0)}), "entry 1 has no frames"});
    cases.push_back({"type in lower case", two_tracks({cht2(1, "mode2_raw", 4)}), "unknown type mode2_raw"});
    cases.push_back({"unreadable metadata", two_tracks({{chd_test::k_tag_cht2, "TRACK:1 TYPE:AUDIO"}}),
                     "entry 1 cannot be read"});
    // 99999999999 is above 4294967295, the largest 32-bit count, so the number has to be refused
    // and not cut down to fit.
    cases.push_back({"frames beyond 32 bits", two_tracks({cht2(1, "MODE2_RAW", 99999999999)}),
                     "entry 1 cannot be read"});
    // Each count fits in 32 bits but the sum, 6000000000, does not; added up in 32 bits it would
    // wrap to 1705032704.
    cases.push_back({"frame counts adding up beyond 32 bits",
                     two_tracks({cht2(1, "MODE2_RAW", 2000000000), cht2(2, "AUDIO", 2000000000),
                                 cht2(3, "AUDIO", 2000000000)}),
                     "add up beyond what a disc can address"});
    cases.push_back({"no track", two_tracks({}), "no CD track metadata"});
    cases.push_back({"hunks of 4096 bytes", two_tracks({cht2(1, "MODE1_RAW", 4)}, 4096),
                     "hunks of 4096 bytes do not hold whole CD frames"});

    // Builds five hunks and lets the tweak change their plans before the map is written. The map's
    // CRC therefore matches, and the image gets past that check to the one under test.
    auto tweaked = [&](const char* name, std::function<void(uint32_t, chd_test::HunkPlan&)> tweak,
                       const char* reason) {
        chd_test::Spec spec;
        spec.frames = numbered_frames(40);
        spec.meta = {cht2(1, "MODE1_RAW", 40)};
        spec.tweak = std::move(tweak);
        cases.push_back({name, chd_test::make_chd(spec), reason});
    };
    tweaked("hunk from a parent", [](uint32_t h, chd_test::HunkPlan& p) { if (h == 2) p.kind = 6, p.ref = 9; },
            "hunk 2 refers to a parent");
    tweaked("copy of a later hunk", [](uint32_t h, chd_test::HunkPlan& p) { if (h == 1) p.kind = 5, p.ref = 3; },
            "hunk 1 copies hunk 3, which does not come before it");
    // A hunk that copies itself would never lead to stored bytes, so the source has to be strictly
    // earlier, not just no later.
    tweaked("copy of itself", [](uint32_t h, chd_test::HunkPlan& p) { if (h == 1) p.kind = 5, p.ref = 1; },
            "hunk 1 copies hunk 1");
    // One byte more than the 8 * 2448 = 19584 of a decoded hunk. A payload set here is written as
    // it is, since the writer compresses only when it is empty.
    tweaked("compressed hunk larger than the hunk",
            [](uint32_t h, chd_test::HunkPlan& p) { if (h == 0) p.payload.assign(8 * 2448 + 1, 0); },
            "hunk 0 claims 19585 compressed bytes");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string why = open_error_of(c.bytes);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // text begins with the prefix.
        EXPECT_EQ(why.rfind("CHD disc image refused (", 0), 0u) << why;
    }
}

TEST(Chd, AHunkThatDoesNotDecodeFailsItsSectorsAloneWithTheReason)
{
    // Hunk 1: sector data short by one sector; hunk 2: one sector too many;
    // hunk 3: a damaged byte the data's CRC catches; hunk 4: a sector data
    // length that runs past the hunk.
    chd_test::Spec spec;
    // 48 frames make hunks 0 to 5; hunks 0 and 5 stay whole, to show that damage between them does
    // not spread.
    spec.frames = numbered_frames(48);
    spec.meta = {cht2(1, "MODE1_RAW", 48)};
    spec.tweak = [](uint32_t h, chd_test::HunkPlan& p) {
        // Eight sectors are 18816 bytes; without one, 16464 are left, the two numbers in the
        // expected reason.
        if (h == 1)
            p.sectors.resize(p.sectors.size() - k_raw);
        if (h == 2)
            p.sectors.resize(p.sectors.size() + k_raw);
        // The plan's CRC was taken before the tweak runs, so this hunk decompresses without an
        // error and only the CRC can tell that a byte is wrong.
        if (h == 3)
            p.sectors[100] ^= 0xFF;
        // The payload is put together by hand: one byte of parity flags for eight frames, then the
        // two-byte length of the sector data, here 65535, then both zstd streams.
        if (h == 4) {
            const std::vector<uint8_t> a = chd_test::zstd(p.sectors), b = chd_test::zstd(p.subcode);
            p.payload = {0, 0xFF, 0xFF};
            p.payload.insert(p.payload.end(), a.begin(), a.end());
            p.payload.insert(p.payload.end(), b.begin(), b.end());
        }
    };
    ScratchDir dir;
    write_file(dir / "x.chd", chd_test::make_chd(spec));
    ISOReader r;
    ASSERT_TRUE(r.Open((dir / "x.chd").string())) << r.GetOpenError();
    uint8_t s[k_raw];
    const struct {
        uint32_t lba;
        const char* reason;
    } bad[] = {
        {8, "hunk 1: cdzs sector data: zstd data ends after 16464 of 18816 bytes"},
        {16, "hunk 2: cdzs sector data: zstd data is damaged or longer than expected"},
        {31, "hunk 3: its data fails its CRC check"},
        {32, "hunk 4: cdzs sector data length 65535 runs past the hunk's"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.lba);
        // Both kinds of read have to fail; the reason checked below is the one ReadSector leaves,
        // as the later call.
        EXPECT_FALSE(r.ReadRawSector(b.lba, s));
        EXPECT_FALSE(r.ReadSector(b.lba, s));
        EXPECT_NE(r.GetReadError().find(b.reason), std::string::npos) << r.GetReadError();
        EXPECT_EQ(r.GetReadError().rfind("CHD sector " + std::to_string(b.lba) + " cannot be read (", 0), 0u);
    }
    ASSERT_TRUE(r.ReadRawSector(0, s));
    EXPECT_EQ(tag_of(s), 0u);
    ASSERT_TRUE(r.ReadRawSector(47, s));
    EXPECT_EQ(tag_of(s), 47u);
    // A failed hunk is tried again, not served from the cache.
    const uint64_t decoded = r.ChdHunksDecoded();
    // Sectors 31 and 30 share hunk 3. The second read has to fail as well, and the count may not
    // move, since only hunks that decode whole are counted.
    EXPECT_FALSE(r.ReadRawSector(31, s));
    EXPECT_FALSE(r.ReadRawSector(30, s));
    EXPECT_EQ(r.ChdHunksDecoded(), decoded);
}

TEST(Chd, DamageAnywhereIsRefusedOrFailsReadsWithAReason)
{
    const std::vector<uint8_t> made = read_all(fixture("cd_default.chd"));
    const size_t map_at = size_t(get_be(made, 40, 8));
    ScratchDir dir;
    // A fixed seed damages the same bytes on each run, so a failure can be repeated. It may not be
    // zero, because xorshift would then give only zeros.
    uint32_t seed = 2463534242u;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    int refused = 0, bad_reads = 0;
    for (int k = 0; k < 64; k++) {
        // Header, metadata and map first, where one byte decides the most.
        std::vector<uint8_t> b = made;
        // Takes the regions in turn, 16 images each: the 124-byte header, the 300 bytes after it,
        // the map to the end of the file, and the whole file.
        const size_t region = k % 4;
        const size_t at = region == 0   ? next() % 124
                          : region == 1 ? 124 + next() % 300
                          : region == 2 ? map_at + next() % (made.size() - map_at)
                                        : next() % made.size();
        // The mask lies between 1 and 255, never 0, so the byte always changes.
        b[at] ^= uint8_t(1 + next() % 255);
        write_file(dir / "x.chd", b);
        ISOReader r;
        if (!r.Open((dir / "x.chd").string())) {
            EXPECT_NE(r.GetOpenError(), "") << at;
            refused++;
            continue;
        }
        uint8_t s[k_raw];
        // Samples every 23rd sector and runs up to eight past the end, so reads outside the
        // damaged image's disc are tried too.
        for (uint32_t lba = 0; lba < r.GetSectorCount() + 8; lba += 23) {
            // A sector past the end may fail without a reason; one inside the disc may not.
            if (!r.ReadRawSector(lba, s) && lba < r.GetSectorCount()) {
                EXPECT_NE(r.GetReadError(), "") << at << " " << lba;
                bad_reads++;
            }
        }
    }
    // Both outcomes have to occur at least once, or the checks in the loop would have proved
    // nothing.
    EXPECT_GT(refused, 0);
    EXPECT_GT(bad_reads, 0);
}

TEST(Chd, TrackMetadataPointingPastTheStoredFramesFailsThoseReads)
{
    ISOReader r;
    ScratchDir dir;
    write_file(dir / "x.chd", two_tracks({cht2(1, "MODE1_RAW", 40)}));  // 16 frames stored
    ASSERT_TRUE(r.Open((dir / "x.chd").string())) << r.GetOpenError();
    uint8_t s[k_raw];
    EXPECT_TRUE(r.ReadRawSector(15, s));
    // Opening accepts the 40 frames the metadata claims. Sector 16 lies in hunk 16 / 8 = 2, while
    // the image has only hunks 0 and 1.
    EXPECT_FALSE(r.ReadRawSector(16, s));
    EXPECT_NE(r.GetReadError().find("hunk 2: past the last hunk (2 hunks)"), std::string::npos) << r.GetReadError();
}

}  // namespace
