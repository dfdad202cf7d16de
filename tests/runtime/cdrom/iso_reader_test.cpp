// The disc image reader: raw or cooked detection, the layout of files and
// gaps on one LBA space, sector reads, bad input, and the generated images.
#include "runtime/cdrom/cdrom.h"

#include "cdrom_test_util.h"

#include <sys/stat.h>

#include <array>
#include <cstring>

namespace {

using namespace cdrom_test;
using PS1::BinSpan;
using PS1::ISOReader;

// Opens disc images and cue sheets and checks how the reader lays them out, reads them and refuses
// them. Spans and tracks are copied out of the reader into plain structs whose equality and stream
// operators let a whole layout be compared, and printed on failure, in one check. The ReaderTest
// cases write small images to a scratch directory, with sectors tagged by their number, so a read
// shows which stored sector it came from. The GeneratedImages cases open fixture discs and
// recompute the error detection and correction fields on their own.
struct Span {
    uint32_t start, count;
    // Index of the file in the sheet, counted from 0, or -1 for a gap that no file stores.
    int32_t segment;
    // Sector within that file at which the span begins; 0 for a gap.
    uint32_t file_sector;
    bool operator==(const Span&) const = default;
};

// pregap is the LBA where the pregap begins, not its length. It equals start when the track has
// none: {2, true, 10, 8} has two pregap sectors, {2, true, 17, 17} has none.
struct Track {
    int number;
    bool audio;
    uint32_t start, pregap;
    bool operator==(const Track&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Span; without it a mismatch prints raw bytes.
std::ostream& operator<<(std::ostream& o, const Span& s)
{
    return o << "{" << s.start << "," << s.count << "," << s.segment << "," << s.file_sector << "}";
}

std::ostream& operator<<(std::ostream& o, const Track& t)
{
    return o << "{" << t.number << "," << t.audio << "," << t.start << "," << t.pregap << "}";
}

// The LBA map as the reader exposes it, walked from LBA 0.
std::vector<Span> map_of(const ISOReader& r)
{
    std::vector<Span> out;
    uint32_t lba = 0;
    while (const BinSpan* s = r.SpanForLBA(lba)) {
        out.push_back({s->start_lba, s->count, s->segment, s->file_sector});
        // The next lookup starts right after this span. A hole in the map would end the walk early
        // and give a shorter list; a span with count 0 would keep the loop on the spot.
        lba = s->start_lba + s->count;
    }
    return out;
}

// last comes from the caller's expectation, not from the reader. A track the reader does not know
// comes back as {n, false, 0, 0} and shows up as a mismatch.
std::vector<Track> tracks_of(const ISOReader& r, int last)
{
    std::vector<Track> out;
    for (int n = 1; n <= last; ++n)
        out.push_back({n, r.TrackIsAudio(n), r.TrackStartLBA(n), r.TrackPregapLBA(n)});
    return out;
}

bool all_zero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

// Used after Close and after a failed Open alike: both must leave the same empty state, with
// nothing kept from an image opened earlier. The checks are EXPECTs, so one failure does not hide
// the others.
void expect_closed(ISOReader& r)
{
    uint8_t buf[2352];
    EXPECT_FALSE(r.IsOpen());
    EXPECT_EQ(r.GetSectorCount(), 0u);
    EXPECT_EQ(r.TrackCount(), 0u);
    EXPECT_FALSE(r.ReadSector(0, buf));
    EXPECT_EQ(r.GetBinPath(), "");
    EXPECT_EQ(r.GetRootDirectory(), 0u);
}

// r is declared after dir and therefore destroyed first, before the directory object whose files
// it may hold open.
class ReaderTest : public ::testing::Test {
protected:
    // Each call replaces the same disc.cue, so a path returned earlier then names the new sheet.
    // FILE names in the text are relative and resolve next to the sheet, in dir.
    std::string cue(const std::string& text)
    {
        write_text(dir / "disc.cue", text);
        return (dir / "disc.cue").string();
    }
    ScratchDir dir;
    ISOReader r;
};

TEST_F(ReaderTest, CookedImageIsOneSpanAndOneDataTrack)
{
    // 489 sectors are 1001472 bytes. Cut to 1000000 they hold 488 whole sectors (999424 bytes) and
    // 576 bytes over.
    std::vector<uint8_t> img = cooked_sectors(489, 0x11000000);
    img.resize(1000000);  // the partial 489th sector is dropped
    write_file(dir / "game.iso", img);
    ASSERT_TRUE(r.Open((dir / "game.iso").string())) << r.GetOpenError();
    EXPECT_EQ(r.GetSectorCount(), 488u);
    EXPECT_EQ(map_of(r), (std::vector<Span>{{0, 488, 0, 0}}));
    EXPECT_EQ(r.TrackCount(), 1u);
    EXPECT_EQ(tracks_of(r, 1), (std::vector<Track>{{1, false, 0, 0}}));
    EXPECT_EQ(r.GetBinPath(), (dir / "game.iso").string());
    EXPECT_EQ(r.GetVolumeID(), "");  // no ISO 9660 is no error
    EXPECT_EQ(r.GetRootDirectory(), 0u);

    uint8_t buf[2352];
    ASSERT_TRUE(r.ReadSector(487, buf));
    EXPECT_EQ(tag_of(buf), 0x11000000u | 487);
    // The tag also stands in the last four bytes of the sector, so this shows that the full 2048
    // bytes were delivered.
    EXPECT_EQ(tag_of(buf + 2044), 0x11000000u | 487);
    // The count is the first LBA out of range: 487 reads, 488 does not.
    EXPECT_FALSE(r.ReadSector(r.GetSectorCount(), buf));
    EXPECT_FALSE(r.ReadRawSector(0, buf));  // no raw data exists
    EXPECT_FALSE(r.ReadSector(0, nullptr));
}

TEST_F(ReaderTest, RawOrCookedByTheFirstSyncPattern)
{
    std::vector<uint8_t> damaged = raw_sectors(10, 0x22000000);
    // Byte 5 lies inside the 12-byte sync pattern. One wrong byte there is enough for the image to
    // count as cooked.
    damaged[5] = 0x00;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool raw;
        uint32_t sectors;
    } cases[] = {
        {"raw.bin", raw_sectors(10, 0x22000000), true, 10},
        {"damaged.bin", damaged, false, 11},           // 23520 bytes as 2048-byte sectors
        {"nosync.bin", raw_sectors(10, 0x22000000, false), false, 11},
        {"short_raw.bin", std::vector<uint8_t>(11, 0), false, 0},  // < 12 bytes
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, c.bytes);
        // Starts as the opposite of the expected answer, so a call that returns true without
        // setting it is caught.
        bool raw = !c.raw;
        ASSERT_TRUE(ISOReader::FirstFileIsRaw((dir / c.name).string(), &raw)) << c.name;
        EXPECT_EQ(raw, c.raw) << c.name;
        ASSERT_TRUE(r.Open((dir / c.name).string())) << c.name << ": " << r.GetOpenError();
        // The 11-byte file still mounts, with 0 sectors; a file of 0 bytes is refused instead, as
        // the bad input test shows.
        EXPECT_EQ(r.GetSectorCount(), c.sectors) << c.name;
    }
    // A null result pointer is refused even though the file itself is fine.
    EXPECT_FALSE(ISOReader::FirstFileIsRaw((dir / "raw.bin").string(), nullptr));

    // Raw user data starts after sync, header and subheader.
    ASSERT_TRUE(r.Open((dir / "raw.bin").string()));
    uint8_t buf[2352];
    ASSERT_TRUE(r.ReadSector(3, buf));
    EXPECT_EQ(tag_of(buf), 0x22000000u | 3);
    ASSERT_TRUE(r.ReadRawSector(3, buf));
    EXPECT_EQ(std::memcmp(buf, PS1::kSync, 12), 0);
    // These test sectors hold the tag at byte 12 as well, where a real disc has its header, so the
    // raw copy can be checked right behind the sync pattern.
    EXPECT_EQ(tag_of(buf + 12), 0x22000000u | 3);
}

TEST_F(ReaderTest, SheetDeclarationWinsOverTheFileContent)
{
    write_file(dir / "nosync.bin", raw_sectors(10, 0x33000000, false));
    write_file(dir / "sync.bin", raw_sectors(10, 0x33000000));
    // The declared track type sets the sector size: 23520 bytes are 10 sectors of 2352 or 11 of
    // 2048, whatever the first bytes look like. MODE2/2336 is refused, and so is one file whose
    // tracks declare different sector sizes.
    const struct {
        const char* sheet;
        bool opens;
        bool raw;
        uint32_t sectors;
    } cases[] = {
        {"FILE nosync.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n", true, true, 10},
        {"FILE sync.bin BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n", true, false, 11},
        {"FILE sync.bin BINARY\nTRACK 01 CDG\nINDEX 01 00:00:00\n", true, true, 10},
        {"FILE sync.bin BINARY\nTRACK 01 MODE2/2336\nINDEX 01 00:00:00\n", false, false, 0},
        {"FILE sync.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
         "TRACK 02 MODE1/2048\nINDEX 01 00:00:05\n",
         false, false, 0},
    };
    for (const auto& c : cases) {
        const std::string path = cue(c.sheet);
        bool raw = false;
        EXPECT_EQ(ISOReader::FirstFileIsRaw(path, &raw), c.opens) << c.sheet;
        EXPECT_EQ(r.Open(path), c.opens) << c.sheet;
        if (!c.opens) {
            EXPECT_NE(r.GetOpenError(), "") << c.sheet;
            expect_closed(r);
            continue;
        }
        EXPECT_EQ(raw, c.raw) << c.sheet;
        EXPECT_EQ(r.GetSectorCount(), c.sectors) << c.sheet;
        uint8_t buf[2352];
        // A raw read works just when the sheet makes the image raw, even for sync.bin, whose bytes
        // are raw but which is declared as 2048.
        EXPECT_EQ(r.ReadRawSector(0, buf), c.raw) << c.sheet;
    }
}

TEST_F(ReaderTest, LayoutOfTracksAndGaps)
{
    write_file(dir / "a.bin", raw_sectors(20, 0x44000000));
    write_file(dir / "b.bin", raw_sectors(30, 0x55000000));
    const char* head = "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n";
    // INDEX times count within a file, LBAs count over the whole disc with its gaps. For the
    // inserted pregap, 00:02:00 is 150 sectors and INDEX 01 is file sector 10: LBA 0 to 9 come
    // from the file, 10 to 159 are gap, and file sector 10 appears at LBA 160.
    const struct {
        std::string name;
        std::string sheet;
        // A span is split where the next track's first index lies, not at its start. With INDEX 00
        // at 8 and INDEX 01 at 10 the spans hold 8 and 12 sectors, and the track's start falls
        // inside the second.
        std::vector<Span> map;
        // An inserted gap shifts what follows it: INDEX 01 at file sector 12 behind a 5-sector
        // POSTGAP puts the track at LBA 17.
        std::vector<Track> tracks;
        uint8_t gap_mode = 0;  // the mode a gap's raw header carries, 0 for none
    } cases[] = {
        {"stored pregap in a second file",
         std::string(head) + "FILE b.bin BINARY\nTRACK 02 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:00:10\n",
         {{0, 20, 0, 0}, {20, 30, 1, 0}},
         {{1, false, 0, 0}, {2, true, 30, 20}}},
        {"inserted pregap",
         std::string(head) + "TRACK 02 AUDIO\nPREGAP 00:02:00\nINDEX 01 00:00:10\n",
         {{0, 10, 0, 0}, {10, 150, -1, 0}, {160, 10, 0, 10}},
         {{1, false, 0, 0}, {2, true, 160, 10}}},
        {"stored pregap in the same file",
         std::string(head) + "TRACK 02 AUDIO\nINDEX 00 00:00:08\nINDEX 01 00:00:10\n",
         {{0, 8, 0, 0}, {8, 12, 0, 8}},
         {{1, false, 0, 0}, {2, true, 10, 8}}},
        {"postgap after the first track",
         std::string("FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\nPOSTGAP 00:00:05\n"
                     "TRACK 02 AUDIO\nINDEX 01 00:00:12\n"),
         {{0, 12, 0, 0}, {12, 5, -1, 0}, {17, 8, 0, 12}},
         {{1, false, 0, 0}, {2, true, 17, 17}},
         2},
        {"postgap on the last track of a file",
         std::string("FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\nPOSTGAP 00:00:04\n"
                     "FILE b.bin BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n"),
         {{0, 20, 0, 0}, {20, 4, -1, 0}, {24, 30, 1, 0}},
         {{1, false, 0, 0}, {2, true, 24, 24}},
         2},
        {"a file without tracks",
         std::string(head) + "FILE b.bin BINARY\n",
         {{0, 20, 0, 0}, {20, 30, 1, 0}},
         {{1, false, 0, 0}}},
        {"sheet without tracks",
         "FILE a.bin BINARY\n",
         {{0, 20, 0, 0}},
         {{1, false, 0, 0}}},
        {"index on the last sector of its file",
         std::string(head) + "TRACK 02 AUDIO\nINDEX 01 00:00:19\n",
         {{0, 19, 0, 0}, {19, 1, 0, 19}},
         {{1, false, 0, 0}, {2, true, 19, 19}}},
    };
    for (const auto& c : cases) {
        // r is still open from the previous case, so Open also has to replace the old layout
        // completely.
        ASSERT_TRUE(r.Open(cue(c.sheet))) << c.name << ": " << r.GetOpenError();
        EXPECT_EQ(map_of(r), c.map) << c.name;
        EXPECT_EQ(tracks_of(r, int(c.tracks.size())), c.tracks) << c.name;
        EXPECT_EQ(r.TrackCount(), c.tracks.size()) << c.name;
        const Span& last = c.map.back();
        EXPECT_EQ(r.GetSectorCount(), last.start + last.count) << c.name;
        // The path is that of the first file, also when the sheet names several.
        EXPECT_EQ(r.GetBinPath(), (dir / "a.bin").string()) << c.name;
        // Every sector reads from where the map says, gaps as zeros; a data
        // track's gap read raw has the sync pattern and its own header.
        for (const Span& s : c.map) {
            // The two ends of a span are where an error of one sector would read from its
            // neighbour.
            for (uint32_t lba : {s.start, s.start + s.count - 1}) {
                uint8_t user[2048], raw[2352];
                ASSERT_TRUE(r.ReadSector(lba, user)) << c.name << " lba " << lba;
                ASSERT_TRUE(r.ReadRawSector(lba, raw)) << c.name << " lba " << lba;
                if (s.segment < 0) {
                    EXPECT_TRUE(all_zero(user, sizeof user)) << c.name << " lba " << lba;
                    if (c.gap_mode) {
                        // Sync pattern, then minute, second and frame in BCD, then the mode. LBA 0
                        // is time 00:02:00, so LBA 23 is frame 173, or 00:02:23, with frame byte
                        // 0x23. The fixed minute and second hold for LBAs below 75, which covers
                        // the gaps that use this header.
                        const uint8_t header[16] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                                                    0x00, 0x02, uint8_t((lba + 150) % 75 / 10 * 16 + (lba + 150) % 10),
                                                    c.gap_mode};
                        EXPECT_EQ(std::memcmp(raw, header, sizeof header), 0) << c.name << " lba " << lba;
                        EXPECT_TRUE(all_zero(raw + 16, sizeof raw - 16)) << c.name << " lba " << lba;
                    } else {
                        EXPECT_TRUE(all_zero(raw, sizeof raw)) << c.name << " lba " << lba;
                    }
                } else {
                    // The expected tag is the file's base value with the sector's number in that
                    // file. LBA 160 behind the inserted pregap gives 10 + 160 - 160 = 10, so
                    // 0x4400000A.
                    const uint32_t tag = (s.segment == 0 ? 0x44000000u : 0x55000000u) |
                                         (s.file_sector + lba - s.start);
                    EXPECT_EQ(tag_of(user), tag) << c.name << " lba " << lba;
                    EXPECT_EQ(tag_of(raw + 12), tag) << c.name << " lba " << lba;
                }
            }
        }
    }
    // An unknown track number gets zeros and false, not an error, so callers cannot tell it from a
    // data track at LBA 0.
    EXPECT_EQ(r.TrackStartLBA(99), 0u);
    EXPECT_EQ(r.TrackPregapLBA(99), 0u);
    EXPECT_FALSE(r.TrackIsAudio(99));
}

// A track whose INDEX 01 its file does not store would start beyond the disc
// or inside the next file's sectors; the sheet is refused, naming the line.
TEST_F(ReaderTest, IndexPastTheEndOfItsFileIsRefusedNamingTheLine)
{
    write_file(dir / "a.bin", raw_sectors(20, 0x44000000));
    write_file(dir / "b.bin", raw_sectors(30, 0x55000000));
    const char* head = "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n";
    // With 20 sectors in a.bin, index 19 is the last accepted one and 20 the first refused. Lines
    // count from 1 and blank ones are included: in the third sheet the empty line is 7 and the
    // index is on 8. Its 00:01:00 is sector 75, past the 30 of b.bin; the PREGAP does not extend
    // the file.
    const struct {
        std::string sheet;
        const char* line;
    } cases[] = {
        {std::string(head) + "TRACK 02 AUDIO\nINDEX 01 00:00:20\n", "line 5:"},
        {std::string(head) + "TRACK 02 AUDIO\nINDEX 00 00:00:10\nINDEX 01 00:00:30\n", "line 6:"},
        {std::string(head) + "FILE b.bin BINARY\nTRACK 02 AUDIO\nPREGAP 00:02:00\n\nINDEX 01 00:01:00\n",
         "line 8:"},
        {"FILE b.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 99:00:00\n", "line 3:"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(r.Open(cue(c.sheet))) << c.sheet;
        const std::string why = r.GetOpenError();
        EXPECT_NE(why.find(c.line), std::string::npos) << c.sheet << "\n" << why;
        EXPECT_NE(why.find("INDEX 01"), std::string::npos) << why;
        expect_closed(r);
    }
}

// Gaps of absurd length must not wrap the 32-bit LBA space into overlapping
// spans; such a sheet is refused.
TEST_F(ReaderTest, LayoutBeyondTheLbaRangeIsRefused)
{
    write_file(dir / "a.bin", raw_sectors(2, 0));
    std::string sheet = "FILE a.bin BINARY\n";
    // 477218 minutes are 2147481000 sectors, which still fits a signed 32-bit number. Two such
    // gaps reach 4294962000, just 5296 short of 2^32, so it takes the third to pass the range.
    for (int t = 1; t <= 3; ++t)
        sheet += "TRACK 0" + std::to_string(t) + " AUDIO\nPREGAP 477218:00:00\nINDEX 01 00:00:00\n";
    EXPECT_FALSE(r.Open(cue(sheet)));
    EXPECT_NE(r.GetOpenError(), "");
    expect_closed(r);
}

TEST_F(ReaderTest, BadInputFailsClearlyAndLeavesTheReaderClosed)
{
    write_file(dir / "good.bin", raw_sectors(4, 0));
    write_file(dir / "empty.bin", {});
    // The content is no real CHD file; the test asks for a refusal that names the format.
    write_file(dir / "game.chd", {1, 2, 3});
    fs::create_directory(dir / "folder.bin");
    fs::create_directory(dir / "folder.cue");
    ASSERT_EQ(::mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
    // Writes the sheet while the table below is being built, so the sheets are in place before the
    // first Open.
    const auto sheet = [&](const char* name, const std::string& text) {
        write_text(dir / name, text);
        return (dir / name).string();
    };
    // The garbage sheet is built with an explicit length of 16 because its first byte is NUL,
    // where a plain literal would end.
    const struct {
        std::string path;
        const char* why;  // a word the reason must contain
    } cases[] = {
        {(dir / "missing.iso").string(), "not found"},
        {(dir / "folder.bin").string(), "not a regular file"},
        {(dir / "folder.cue").string(), "not a regular file"},
        {(dir / "pipe.bin").string(), "not a regular file"},
        {(dir / "empty.bin").string(), "empty"},
        {(dir / "game.chd").string(), "CHD"},
        {sheet("nofile.cue", "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"), "no FILE"},
        {sheet("garbage.cue", std::string("\x00\xff\x13 binary junk\n", 16)), "no FILE"},
        {sheet("wave.cue", "FILE good.bin BINARY\nFILE \"t.wav\" WAVE\n"), "BINARY"},
        {sheet("missing.cue", "FILE good.bin BINARY\nFILE gone.bin BINARY\n"), "not found"},
        {sheet("dirfile.cue", "FILE folder.bin BINARY\n"), "not a regular file"},
        {sheet("pipefile.cue", "FILE pipe.bin BINARY\n"), "not a regular file"},
        {sheet("emptyfile.cue", "FILE empty.bin BINARY\n"), "empty"},
    };
    for (const auto& c : cases) {
        // Mounting a good image first means the failing Open has something to drop; expect_closed
        // then shows that none of it is left.
        ASSERT_TRUE(r.Open((dir / "good.bin").string()));
        EXPECT_FALSE(r.Open(c.path)) << c.path;
        EXPECT_NE(r.GetOpenError().find(c.why), std::string::npos)
            << c.path << ": " << r.GetOpenError();
        expect_closed(r);
    }
    ASSERT_TRUE(r.Open((dir / "good.bin").string()));
    // A successful Open also clears the reason left by the failure before it.
    EXPECT_EQ(r.GetOpenError(), "");
    r.Close();
    expect_closed(r);
    r.Close();  // closing twice is harmless
}

TEST_F(ReaderTest, ShortReadFailsAndLeavesTheStreamUsable)
{
    write_file(dir / "game.bin", raw_sectors(10, 0x66000000));
    ASSERT_TRUE(r.Open((dir / "game.bin").string()));
    // The file shrinks under the mounted image: sector 9 is cut short.
    fs::resize_file(dir / "game.bin", 9 * 2352 + 100);
    uint8_t buf[2352];
    // Sector 9 begins at byte 21168 and now has 100 bytes left, too few for the user data as well
    // as for the raw sector.
    EXPECT_FALSE(r.ReadSector(9, buf));
    EXPECT_FALSE(r.ReadRawSector(9, buf));
    // A short read leaves a file stream in a failed state, and until that is cleared later reads
    // fail too. This read shows that the reader recovers.
    ASSERT_TRUE(r.ReadSector(8, buf));
    EXPECT_EQ(tag_of(buf), 0x66000000u | 8);
    ASSERT_TRUE(r.ReadRawSector(2, buf));
    EXPECT_EQ(tag_of(buf + 12), 0x66000000u | 2);
}

// ---------------------------------------------------------------------------
// Generated images (tools/discgen)
// ---------------------------------------------------------------------------

TEST(GeneratedImages, CookedAndRawImagesServeTheSameUserData)
{
    ISOReader iso, bin;
    ASSERT_TRUE(iso.Open(fixture("game.iso").string())) << iso.GetOpenError();
    ASSERT_TRUE(bin.Open(fixture("game.cue").string())) << bin.GetOpenError();
    // These are ASSERTs because the loop below relies on both images having the same length.
    ASSERT_EQ(iso.GetSectorCount(), fs::file_size(fixture("game.iso")) / 2048);
    ASSERT_EQ(bin.GetSectorCount(), iso.GetSectorCount());
    EXPECT_EQ(bin.GetVolumeID(), "KVTESTDISC");
    EXPECT_EQ(bin.GetRootDirectory(), iso.GetRootDirectory());
    EXPECT_EQ(bin.GetBinPath(), fixture("game.bin").string());
    for (uint32_t lba = 0; lba < iso.GetSectorCount(); ++lba) {
        uint8_t a[2048], b[2048];
        ASSERT_TRUE(iso.ReadSector(lba, a));
        ASSERT_TRUE(bin.ReadSector(lba, b));
        ASSERT_EQ(std::memcmp(a, b, 2048), 0) << "lba " << lba;
    }
    bool raw = false;
    ASSERT_TRUE(ISOReader::FirstFileIsRaw(fixture("game.cue").string(), &raw));
    EXPECT_TRUE(raw);
    // raw is still true from the sheet, so the call has to write false and not merely leave the
    // variable alone.
    ASSERT_TRUE(ISOReader::FirstFileIsRaw(fixture("game.iso").string(), &raw));
    EXPECT_FALSE(raw);
}

// A Mode 1 sector has no subheader: its user data starts at byte 16, where
// its header's mode byte says, not at the Mode 2 offset.
TEST(GeneratedImages, Mode1RawImageServesItsFileSystem)
{
    ISOReader iso, m1;
    ASSERT_TRUE(iso.Open(fixture("game.iso").string())) << iso.GetOpenError();
    ASSERT_TRUE(m1.Open(fixture("mode1.cue").string())) << m1.GetOpenError();
    EXPECT_EQ(m1.GetVolumeID(), "KVTESTDISC");
    EXPECT_EQ(m1.GetRootDirectory(), iso.GetRootDirectory());
    ASSERT_EQ(m1.GetSectorCount(), iso.GetSectorCount());
    for (uint32_t lba = 0; lba < iso.GetSectorCount(); ++lba) {
        uint8_t a[2048], b[2048], raw[2352];
        ASSERT_TRUE(iso.ReadSector(lba, a));
        ASSERT_TRUE(m1.ReadSector(lba, b));
        ASSERT_EQ(std::memcmp(a, b, 2048), 0) << "lba " << lba;
        ASSERT_TRUE(m1.ReadRawSector(lba, raw));
        ASSERT_EQ(raw[15], 1) << "lba " << lba;
        // The offset comes from the sector's own mode byte: 16 for Mode 1, and 24 for Mode 2, past
        // the 8-byte subheader.
        ASSERT_EQ(PS1::RawUserDataOffset(raw), 16u);
    }
    const std::vector<uint8_t> cnf = read_all(fixture("tree/SYSTEM.CNF"));
    std::vector<uint8_t> got(2047);
    // The limit of 2047 is above the file's size, so the returned count is the length of the file,
    // not the limit.
    ASSERT_EQ(m1.ReadFile("SYSTEM.CNF", got.data(), got.size()), cnf.size());
    got.resize(cnf.size());
    EXPECT_EQ(got, cnf);
}

// Bytes whose value tells their offset, as discgen writes them.
std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    // 251 is prime, so the pattern does not line up with powers of two: offsets 0 and 256 differ
    // by 5. A read from a wrong sector or offset therefore shows.
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t((i % 251) + seed);
    return v;
}

// A Form 2 sector (streamed audio and video) is Mode 2: its 2324 user bytes
// start after the subheader, and the 2048-byte read gives their first part.
TEST(GeneratedImages, Form2SectorsAreReadAfterTheirSubheader)
{
    ISOReader iso, r;
    ASSERT_TRUE(iso.Open(fixture("game.iso").string()));
    ASSERT_TRUE(r.Open(fixture("form2.bin").string())) << r.GetOpenError();
    // The image holds the sectors of game.iso first and 16 Form 2 sectors behind them, so the
    // count of the cooked image is the LBA of the first one.
    const uint32_t first = iso.GetSectorCount();
    ASSERT_EQ(r.GetSectorCount(), first + 16);
    EXPECT_EQ(r.GetVolumeID(), "KVTESTDISC");
    for (uint32_t lba = first; lba < first + 16; ++lba) {
        const std::vector<uint8_t> want = pattern(2324, lba & 0xFF);
        uint8_t user[2048], raw[2352];
        ASSERT_TRUE(r.ReadSector(lba, user));
        EXPECT_EQ(std::memcmp(user, want.data(), 2048), 0) << "lba " << lba;
        ASSERT_TRUE(r.ReadRawSector(lba, raw));
        EXPECT_EQ(raw[15], 2);
        EXPECT_EQ(raw[16], 1) << "file";
        EXPECT_EQ(raw[17], lba & 7) << "channel";
        EXPECT_TRUE(raw[18] & 0x20) << "form 2";
        // The four subheader bytes are stored twice, at 16 and again at 20.
        EXPECT_EQ(std::memcmp(raw + 16, raw + 20, 4), 0);
        // 24 + 2324 = 2348, which leaves the last four bytes of the sector outside the user data.
        EXPECT_EQ(std::memcmp(raw + 24, want.data(), 2324), 0) << "lba " << lba;
    }
}

// Checks the generated raw sectors against the definitions of the format,
// not against the generator's method: EDC as the CRC of polynomial
// 0xD8018001, and P and Q parity by their Reed-Solomon syndromes over
// GF(2^8) with x^8+x^4+x^3+x^2+1, which are zero for every valid codeword.
class Gf256 {
public:
    // Walks the powers of 2. When bit 8 appears, 0x11D, the field polynomial, folds it back into a
    // byte: 0x80 doubles to 0x100 and becomes 0x1D. The 255 steps pass through each nonzero byte
    // once.
    Gf256()
    {
        int x = 1;
        for (int i = 0; i < 255; ++i) {
            // The powers are stored twice in a row, so that mul can add two logarithms without a
            // modulo: the largest sum is 254 + 254 = 508.
            exp_[i] = exp_[i + 255] = uint8_t(x);
            log_[x] = i;
            x <<= 1;
            if (x & 0x100)
                x ^= 0x11D;
        }
    }
    // Zero has no logarithm. Its table entry stays 0, which is the logarithm of 1, so zero
    // operands have to be sorted out first.
    uint8_t mul(uint8_t a, uint8_t b) const { return (a && b) ? exp_[log_[a] + log_[b]] : 0; }
    // The powers repeat after 255 steps. n must not be negative, or the index would be.
    uint8_t pow(int n) const { return exp_[n % 255]; }

private:
    std::array<uint8_t, 510> exp_{};
    std::array<int, 256> log_{};
};

// Works from the low bit up, starts at 0 and has no final inversion, unlike the usual CRC-32.
uint32_t edc_of(const uint8_t* p, size_t n)
{
    uint32_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ ((c & 1) ? 0xD8018001u : 0);
    }
    return c;
}

// Syndromes of one codeword c_0..c_{n-1}: sum c_i and sum c_i * a^(n-1-i).
bool codeword_ok(const Gf256& gf, const std::vector<uint8_t>& c)
{
    uint8_t s0 = 0, s1 = 0;
    for (size_t i = 0; i < c.size(); ++i) {
        s0 ^= c[i];
        // The last symbol has weight 1 and the first a^(n-1), which is a^25 for the 26 symbols of
        // a P codeword. Two equal errors cancel in s0 but not here, because their weights differ.
        s1 ^= gf.mul(c[i], gf.pow(int(c.size() - 1 - i)));
    }
    return s0 == 0 && s1 == 0;
}

// Holds for 0 to 99: 74 becomes 0x74.
uint8_t bcd(uint32_t v) { return uint8_t((v / 10) << 4 | (v % 10)); }

// P parity over 86 columns of 24 bytes' words, Q over 52 diagonals of 43
// with P included, both over bytes 12..2247 of the sector.
void expect_parity(const Gf256& gf, const uint8_t* s, uint32_t lba)
{
    const uint8_t* b = s + 12;
    for (int m = 0; m < 86; ++m) {
        std::vector<uint8_t> c;
        // A column takes every 86th byte. 24 rows of 86 are 2064 bytes, sector bytes 12 to 2075,
        // so the parity begins at 2076.
        for (int j = 0; j < 24; ++j)
            c.push_back(b[m + 86 * j]);
        // The two parity bytes of column m lie 86 apart, in two rows that end at byte 2247.
        c.push_back(s[2076 + m]);
        c.push_back(s[2076 + 86 + m]);
        ASSERT_TRUE(codeword_ok(gf, c)) << "P " << m << " lba " << lba;
    }
    for (int m = 0; m < 52; ++m) {
        std::vector<uint8_t> c;
        // Diagonals go in pairs, one for each byte of a 16-bit word: m = 5 starts in row 2 at its
        // odd byte, 2 * 86 + 1 = 173.
        int idx = (m >> 1) * 86 + (m & 1);
        for (int j = 0; j < 43; ++j) {
            c.push_back(b[idx]);
            // 88 is one row down and one word to the right. The modulo wraps within 26 rows of 86,
            // 2236 bytes, the P rows included.
            idx = (idx + 88) % 2236;
        }
        // Two rows of 52 from byte 2248 end exactly at 2352, the end of the sector.
        c.push_back(s[2248 + m]);
        c.push_back(s[2248 + 52 + m]);
        ASSERT_TRUE(codeword_ok(gf, c)) << "Q " << m << " lba " << lba;
    }
}

uint32_t le32_at(const uint8_t* p)
{
    // The casts come before the shifts, so a top byte of 0x80 or more does not shift into the sign
    // bit of an int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

TEST(GeneratedImages, RawSectorsCarrySyncHeaderEdcAndEcc)
{
    const Gf256 gf;
    for (const int mode : {1, 2}) {
        ISOReader bin;
        ASSERT_TRUE(bin.Open(fixture(mode == 1 ? "mode1.cue" : "game.cue").string()));
        for (uint32_t lba = 0; lba < bin.GetSectorCount(); ++lba) {
            uint8_t s[2352];
            ASSERT_TRUE(bin.ReadRawSector(lba, s));
            ASSERT_EQ(std::memcmp(s, PS1::kSync, 12), 0) << lba;
            // Header times run 150 frames ahead of the LBA: LBA 0 is 00:02:00, and 4500 frames
            // make a minute.
            const uint32_t f = lba + 150;
            ASSERT_EQ(s[12], bcd(f / 4500)) << lba;
            ASSERT_EQ(s[13], bcd(f / 75 % 60)) << lba;
            ASSERT_EQ(s[14], bcd(f % 75)) << lba;
            ASSERT_EQ(s[15], mode) << lba;
            if (mode == 1) {
                // EDC covers sync, header and data; parity covers the header.
                ASSERT_EQ(le32_at(s + 2064), edc_of(s, 2064)) << lba;
                // Eight zero bytes fill the space between the EDC and the P parity at 2076.
                ASSERT_TRUE(all_zero(s + 2068, 8)) << lba;
            } else {
                ASSERT_EQ(std::memcmp(s + 16, s + 20, 4), 0) << lba;
                ASSERT_TRUE(s[18] & 0x08) << lba;  // data, Form 1
                ASSERT_FALSE(s[18] & 0x20) << lba;
                // Here the EDC leaves out the header: 8 subheader and 2048 data bytes from 16 to
                // 2071, with the EDC right behind them.
                ASSERT_EQ(le32_at(s + 2072), edc_of(s + 16, 2056)) << lba;
                // Mode 2 parity treats the header as zero.
                std::memset(s + 12, 0, 4);
            }
            // Comes last because the Mode 2 branch has cleared the header in s, which the checks
            // above still needed.
            expect_parity(gf, s, lba);
            // A failed ASSERT in expect_parity returns from that helper alone, so the test has to
            // stop itself or it would go on through the remaining sectors.
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
}

TEST(GeneratedImages, MultiFileSheetWithAudioTracksAndPregaps)
{
    // Length of the first file in sectors, and so the LBA at which the audio file begins.
    const uint32_t s1 = uint32_t(fs::file_size(fixture("game.bin")) / 2352);
    ISOReader r;
    ASSERT_TRUE(r.Open(fixture("multi.cue").string())) << r.GetOpenError();
    EXPECT_EQ(r.GetBinPath(), fixture("Multi (Track 1).bin").string());
    EXPECT_EQ(r.GetVolumeID(), "KVTESTDISC");
    ASSERT_EQ(r.TrackCount(), 3u);
    // Track 2 keeps its stored two-second pregap inside the audio file;
    // track 3's PREGAP is inserted as silence that no file stores.
    EXPECT_EQ(tracks_of(r, 3), (std::vector<Track>{{1, false, 0, 0},
                                                   {2, true, s1 + 150, s1},
                                                   {3, true, s1 + 900, s1 + 750}}));
    EXPECT_EQ(map_of(r), (std::vector<Span>{{0, s1, 0, 0},
                                            {s1, 750, 1, 0},
                                            {s1 + 750, 150, -1, 0},
                                            {s1 + 900, 300, 1, 750}}));
    // 750 stored, 150 inserted and 300 stored sectors follow the data track.
    EXPECT_EQ(r.GetSectorCount(), s1 + 1200);

    uint8_t raw[2352];
    // The audio tag counts sectors within the file, so the inserted gap does not advance it: file
    // sector 749 is at s1 + 749, and 750 only at s1 + 900. Real tags have their top bit set, so 0
    // is free to mean a gap.
    const struct {
        uint32_t lba;
        uint32_t audio_frame;  // 0: a gap
    } reads[] = {{s1, 0xA0000000u}, {s1 + 150, 0xA0000000u | 150}, {s1 + 749, 0xA0000000u | 749},
                 {s1 + 750, 0}, {s1 + 899, 0}, {s1 + 900, 0xA0000000u | 750},
                 {s1 + 1199, 0xA0000000u | 1049}};
    for (const auto& rd : reads) {
        ASSERT_TRUE(r.ReadRawSector(rd.lba, raw)) << rd.lba;
        if (rd.audio_frame == 0)
            EXPECT_TRUE(all_zero(raw, sizeof raw)) << rd.lba;
        else
            EXPECT_EQ(tag_of(raw + 2348), rd.audio_frame) << rd.lba;
    }
    EXPECT_FALSE(r.ReadRawSector(s1 + 1200, raw));

    // The data track of the first file is still a file system.
    const std::vector<uint8_t> cnf = read_all(fixture("tree/SYSTEM.CNF"));
    std::vector<uint8_t> got(2047);
    // The audio files and gaps behind track 1 must not disturb file access, since the data track
    // keeps its LBAs from 0.
    ASSERT_EQ(r.ReadFile("SYSTEM.CNF", got.data(), got.size()), cnf.size());
    got.resize(cnf.size());
    EXPECT_EQ(got, cnf);
}

}  // namespace
