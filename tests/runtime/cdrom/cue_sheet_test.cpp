// The cue sheet parser: FILE, TRACK, INDEX, PREGAP and POSTGAP lines as
// sheets in the wild write them, and the lines it must shrug off.
#include "runtime/cdrom/cdrom.h"

#include "cdrom_test_util.h"

namespace {

using namespace cdrom_test;
using KestravinV4::CueSheet;
using KestravinV4::parse_cue_sheet;

// Googletest builds a new fixture object for each test, so the files a test writes belong to that
// test alone. Within a test the directory stays: files written before a loop serve all its cases,
// while each call of parse() replaces the sheet.
class CueSheetTest : public ::testing::Test {
protected:
    CueSheet parse(const std::string& text)
    {
        write_text(dir / "disc.cue", text);
        return parse_cue_sheet(dir / "disc.cue");
    }
    ScratchDir dir;
};

TEST_F(CueSheetTest, FileLines)
{
    // A name may be quoted or bare. The type counts as binary only when it is the whole word
    // BINARY, in any case: BINARYX, or no type at all, still adds the file, but not as binary. A
    // quote that never closes, an empty name or no name adds nothing.
    const struct {
        const char* line;
        bool added;
        const char* name;
        bool binary;
    } cases[] = {
        {"FILE \"My Game (Track 1).bin\" BINARY", true, "My Game (Track 1).bin", true},
        {"FILE game.bin BINARY", true, "game.bin", true},
        {"  FILE \"game.bin\" binary", true, "game.bin", true},
        {"file \"Game.BIN\" Binary", true, "Game.BIN", true},
        {"FILE \"track.wav\" WAVE", true, "track.wav", false},
        {"FILE \"track.mp3\" MP3", true, "track.mp3", false},
        {"FILE \"game.bin\"", true, "game.bin", false},
        {"FILE \"game.bin\" BINARYX", true, "game.bin", false},
        {"FILE \"unterminated.bin BINARY", false, "", false},
        {"FILE \"\" BINARY", false, "", false},
        {"FILE", false, "", false},
    };
    for (const auto& c : cases) {
        // A FILE line of any kind forgets the track pending before it.
        const CueSheet s = parse(std::string("FILE \"first.bin\" BINARY\nTRACK 01 MODE2/2352\n") +
                                 c.line + "\nINDEX 01 00:00:00\n");
        ASSERT_TRUE(s.opened);
        // first.bin is entry 0 in each case, so an accepted line makes two files and a refused one
        // leaves one.
        ASSERT_EQ(s.files.size(), c.added ? 2u : 1u) << c.line;
        // Track 1 was still waiting for its INDEX 01 when the tested line came. Even a refused
        // FILE line drops it, so the INDEX 01 that follows has no track to commit.
        EXPECT_TRUE(s.tracks.empty()) << c.line;
        if (c.added) {
            EXPECT_EQ(s.files[1].name, c.name) << c.line;
            EXPECT_EQ(s.files[1].binary, c.binary) << c.line;
            EXPECT_EQ(s.files[1].path, dir / c.name) << c.line;
        }
    }
}

TEST_F(CueSheetTest, TrackTypes)
{
    // AUDIO carries no number and gives 2352. A size the parser does not take, such as 2324, or a
    // type without one gives 0, and the track is still committed. Text after a known size, as in
    // MODE1/2352X, does no harm.
    const struct {
        const char* type;
        bool audio;
        uint32_t sector_size;
    } cases[] = {
        {"MODE2/2352", false, 2352}, {"AUDIO", true, 2352},     {"MODE1/2048", false, 2048},
        {"MODE2/2336", false, 2336}, {"MODE2/2324", false, 0},  {"CDG", false, 0},
        {"mode1/2352", false, 2352}, {"MODE1/2352X", false, 2352},
    };
    for (const auto& c : cases) {
        const CueSheet s =
            parse(std::string("FILE \"a.bin\" BINARY\n  TRACK 07 ") + c.type + "\n  INDEX 01 00:00:00\n");
        ASSERT_EQ(s.tracks.size(), 1u) << c.type;
        EXPECT_EQ(s.tracks[0].number, 7);
        EXPECT_EQ(s.tracks[0].audio, c.audio) << c.type;
        EXPECT_EQ(s.tracks[0].sector_size, c.sector_size) << c.type;
    }
}

TEST_F(CueSheetTest, PositionsAndGapsInFrames)
{
    const CueSheet s = parse(
        "REM a comment naming nothing\r\n"
        "file \"a.bin\" binary\r\n"
        "  track 01 mode2/2352\r\n"
        "    index 01 01:02:03\r\n"
        "  TRACK 02 AUDIO\r\n"
        "    PREGAP 00:02:00\r\n"
        "    INDEX 01 00:90:00\r\n"
        "  TRACK 03 AUDIO\r\n"
        "    INDEX 00 00:00:00\r\n"
        "    INDEX 01 00:02:00\r\n"
        "    INDEX 02 00:03:00\r\n"
        "    INDEX 01 00:04:00");  // no line end, and a second INDEX 01
    ASSERT_EQ(s.tracks.size(), 3u);
    // (1 * 60 + 2) * 75 + 3 = 4653, at 75 frames a second.
    EXPECT_EQ(s.tracks[0].index1, 4653);
    EXPECT_FALSE(s.tracks[0].has_index0);
    EXPECT_EQ(s.tracks[1].pregap, 150);
    EXPECT_EQ(s.tracks[1].index1, 6750);  // seconds past 59 are taken as written
    EXPECT_TRUE(s.tracks[2].has_index0);
    EXPECT_EQ(s.tracks[2].index0, 0);
    // INDEX 01 at two seconds, 150 frames, commits the track. INDEX 02 does not move it, and the
    // second INDEX 01 would have given 300.
    EXPECT_EQ(s.tracks[2].index1, 150);
    for (const auto& t : s.tracks)
        EXPECT_EQ(t.file_index, 0u);
}

TEST_F(CueSheetTest, PostgapAppliesToTheTrackJustCommitted)
{
    const CueSheet s = parse(
        "FILE a.bin BINARY\n"
        "TRACK 01 MODE2/2352\n"
        "POSTGAP 00:01:00\n"  // before INDEX 01: ignored
        "INDEX 01 00:00:00\n"
        "POSTGAP 00:02:00\n"
        "TRACK 02 AUDIO\n"
        "INDEX 01 00:10:00\n"
        "TRACK 03 AUDIO\n"
        "POSTGAP 00:03:00\n"  // track 3 not committed yet, track 2 no longer current
        "INDEX 01 00:20:00\n");
    ASSERT_EQ(s.tracks.size(), 3u);
    // Two seconds are 150 frames. A result of 75 or 225 would mean that the POSTGAP written before
    // INDEX 01 had been taken or added.
    EXPECT_EQ(s.tracks[0].postgap, 150);
    // A TRACK line ends the reach of the track before it, though the new track still waits for its
    // INDEX 01. The three seconds therefore go neither to track 2 nor to track 3.
    EXPECT_EQ(s.tracks[1].postgap, 0);
    EXPECT_EQ(s.tracks[2].postgap, 0);
}

TEST_F(CueSheetTest, MalformedLinesAreIgnored)
{
    const CueSheet s = parse(
        "INDEX 01 00:00:00\n"            // before any FILE
        "TRACK 01 MODE2/2352\n"
        "INDEX 01 00:00:00\n"            // still no FILE: never committed
        "FILE a.bin BINARY\n"
        "TRACK 00 MODE2/2352\n"
        "INDEX 01 00:00:00\n"            // track number not positive
        "TRACK 02\n"                     // no type: not a TRACK line
        "TRACK 03 MODE2/2352\n"
        "INDEX 01 00:00\n"               // two fields
        "INDEX 01 00 :00:00\n"           // blank before a colon
        "\x01\x02garbage\xff\n"
        "\n"
        "INDEX 01 00:02:00\n"
        "TRACK 04 AUDIO\n"               // dropped: no INDEX 01 follows
        "TRACK 05 AUDIO\n"
        "INDEX 01 00:04:00\n");
    ASSERT_EQ(s.tracks.size(), 2u);
    EXPECT_EQ(s.tracks[0].number, 3);
    // Track 3 stays pending through the two bad INDEX lines, the garbage and the blank line, and
    // is committed by 00:02:00, which is 2 * 75 = 150.
    EXPECT_EQ(s.tracks[0].index1, 150);
    EXPECT_EQ(s.tracks[1].number, 5);
    EXPECT_EQ(s.files.size(), 1u);
}

// FILE is a keyword only as the first word of its line: CDTEXTFILE, and a
// TITLE or REM whose text holds the word, are lines like any other ignored.
TEST_F(CueSheetTest, FileCountsOnlyAsTheFirstWordOfItsLine)
{
    const CueSheet s = parse(
        "REM GENERATED BY A TOOL THAT NAMES THE FILE\n"
        "CDTEXTFILE \"disc.cdt\"\n"
        "  FILE \"a.bin\" BINARY\n"
        "  TRACK 01 MODE2/2352\n"
        "    TITLE \"Data File\"\n"
        "    INDEX 01 00:00:00\n"
        "\tFILE\t\"b.bin\"\tBINARY\n"
        "  TRACK 02 AUDIO\n"
        "    PERFORMER \"FILEs and more\"\n"
        "    INDEX 01 00:00:00\n"
        "FILEX \"c.bin\" BINARY\n");
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[0].name, "a.bin");
    EXPECT_EQ(s.files[1].name, "b.bin");
    ASSERT_EQ(s.tracks.size(), 2u);
    EXPECT_EQ(s.tracks[0].file_index, 0u);
    EXPECT_EQ(s.tracks[1].file_index, 1u);
    EXPECT_EQ(s.tracks[0].index1_line, 6u);
    EXPECT_EQ(s.tracks[1].index1_line, 10u);
}

// Negative lengths or positions past the int32 range are not positions on a
// disc; taking them would give a gap of four billion sectors.
TEST_F(CueSheetTest, TimesOutsideTheFrameRangeAreIgnored)
{
    const CueSheet s = parse(
        "FILE a.bin BINARY\n"
        "TRACK 01 MODE2/2352\n"
        "PREGAP -01:00:00\n"
        "INDEX 01 99999999999999:00:00\n"
        "INDEX 01 00:00:00\n"
        "POSTGAP 00:-5:00\n"
        "TRACK 02 MODE2/2352\n"
        "PREGAP 9999999:00:00\n"
        "INDEX 01 00:-1:00\n"
        "INDEX 01 477218:00:00\n");  // 2,147,481,000 frames: still in range
    // A refused INDEX 01 leaves its track pending, so that the next valid one can still commit it.
    // Both tracks here depend on that.
    ASSERT_EQ(s.tracks.size(), 2u);
    EXPECT_EQ(s.tracks[0].pregap, 0);
    EXPECT_EQ(s.tracks[0].index1, 0);
    EXPECT_EQ(s.tracks[0].postgap, 0);
    EXPECT_EQ(s.tracks[1].pregap, 0);
    // 477218 * 60 * 75 = 2147481000, under the int32 limit of 2147483647; one minute more adds
    // 4500 frames and would pass it.
    EXPECT_EQ(s.tracks[1].index1, 2147481000);
}

TEST_F(CueSheetTest, UsabilityAndDataFile)
{
    write_file(dir / "d.bin", {1});
    write_file(dir / "a.bin", {1});
    fs::create_directory(dir / "folder.bin");
    // data_file is the index of the file that holds the data track: in the fifth case track 2 lies
    // in the second file, so 1. It is also 0 when there is no data track or no file at all, so the
    // index alone does not show that an entry exists.
    const struct {
        const char* text;
        bool usable;
        bool non_binary;
        size_t data_file;
    } cases[] = {
        {"REM nothing\n", false, false, 0},
        {"FILE missing.bin BINARY\n", false, false, 0},
        {"FILE folder.bin BINARY\n", false, false, 0},
        {"FILE d.bin BINARY\nFILE \"t.wav\" WAVE\n", false, true, 0},
        {"FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
         "FILE d.bin BINARY\nTRACK 02 MODE2/2352\nINDEX 01 00:00:00\n",
         true, false, 1},
        {"FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", true, false, 0},
    };
    for (const auto& c : cases) {
        const CueSheet s = parse(c.text);
        EXPECT_EQ(s.usable(), c.usable) << c.text;
        EXPECT_EQ(s.has_non_binary_file(), c.non_binary) << c.text;
        EXPECT_EQ(s.data_file_index(), c.data_file) << c.text;
    }
}

TEST_F(CueSheetTest, SheetThatIsNotARegularFileIsNotOpened)
{
    fs::create_directory(dir / "dir.cue");
    EXPECT_FALSE(parse_cue_sheet(dir / "dir.cue").opened);
    EXPECT_FALSE(parse_cue_sheet(dir / "missing.cue").opened);
    write_text(dir / "empty.cue", "");
    const CueSheet empty = parse_cue_sheet(dir / "empty.cue");
    EXPECT_TRUE(empty.opened);
    EXPECT_FALSE(empty.usable());
}

TEST_F(CueSheetTest, FileNamesResolveAgainstTheSheetIgnoringCase)
{
    fs::create_directories(dir / "sheets");
    fs::create_directories(dir / "data");
    write_file(dir / "data" / "TRACK01.BIN", {1});
    write_file(dir / "abs.bin", {1});
    write_text(dir / "sheets" / "x.cue", "FILE \"..\\data\\track01.bin\" BINARY\n"
                                         "FILE \"" + (dir / "abs.bin").string() + "\" BINARY\n"
                                         "FILE \"C:\\abs.bin\" BINARY\n");
    const CueSheet s = parse_cue_sheet(dir / "sheets" / "x.cue");
    ASSERT_EQ(s.files.size(), 3u);
    // Paths compare element by element without being normalised, so the result must keep the ".."
    // and carry the spelling on disk, TRACK01.BIN, not the sheet's. The sheet's backslashes count
    // as separators.
    EXPECT_EQ(s.files[0].path, dir / "sheets" / ".." / "data" / "TRACK01.BIN");
    EXPECT_TRUE(s.files[0].exists);
    EXPECT_EQ(s.files[1].path, dir / "abs.bin");
    EXPECT_TRUE(s.files[1].exists);
    // Drive letters mean nothing on this host: the name is relative.
    EXPECT_EQ(s.files[2].path, dir / "sheets" / "C:" / "abs.bin");
    EXPECT_FALSE(s.files[2].exists);
}

TEST_F(CueSheetTest, BareSheetNameInTheWorkingDirectoryFindsFilesIgnoringCase)
{
    write_file(dir / "GAME.BIN", {1});
    write_text(dir / "game.cue", "FILE \"game.bin\" BINARY\n");
    const fs::path old = fs::current_path();
    // The working directory belongs to the whole process. It is put back before the first
    // assertion, because a failing ASSERT returns at once and would leave later tests in this
    // folder.
    fs::current_path(dir.path());
    const CueSheet s = parse_cue_sheet("game.cue");
    fs::current_path(old);
    ASSERT_EQ(s.files.size(), 1u);
    // A sheet named without a folder has an empty parent path. The search must still look in the
    // working directory, and the result gets no "./" in front.
    EXPECT_EQ(s.files[0].path, fs::path("GAME.BIN"));
    EXPECT_TRUE(s.files[0].exists);
}

TEST(PathExtension, ComparesTheWholeExtensionIgnoringCase)
{
    using KestravinV4::path_has_extension_ci;
    // Only the last extension counts, with case ignored on both sides: game.cue.bak ends in .bak.
    // An empty extension matches just a name that has none.
    EXPECT_TRUE(path_has_extension_ci("/x/GAME.CUE", ".cue"));
    EXPECT_TRUE(path_has_extension_ci("game.Chd", ".CHD"));
    EXPECT_FALSE(path_has_extension_ci("game.cue.bak", ".cue"));
    EXPECT_FALSE(path_has_extension_ci("game.cu", ".cue"));
    EXPECT_TRUE(path_has_extension_ci("game", ""));
    EXPECT_FALSE(path_has_extension_ci("game.bin", ""));
}

}  // namespace
