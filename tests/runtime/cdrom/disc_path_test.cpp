// Disc path resolution: a .bin mounts the cue sheet that names it, an
// unusable sheet falls back to a data file beside it or explains itself,
// and everything else comes back as it was chosen, made absolute.
#include "runtime/cdrom/cdrom.h"

#include "cdrom_test_util.h"

namespace {

using namespace cdrom_test;
using KestravinV4::DiscPathResolution;
using KestravinV4::resolve_disc_path;

const char* k_three_tracks =
    "FILE \"Game (Track 1).bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
    "FILE \"Game (Track 2).bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"
    "FILE \"Game (Track 3).bin\" BINARY\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n";

class DiscPath : public ::testing::Test {
protected:
    fs::path file(const std::string& name, const std::string& text = "data")
    {
        write_text(dir / name, text);
        return dir / name;
    }
    void three_track_dump()
    {
        file("Game.cue", k_three_tracks);
        for (int n = 1; n <= 3; n++)
            file("Game (Track " + std::to_string(n) + ").bin");
    }
    ScratchDir dir;
};

void expect_flags(const DiscPathResolution& r, bool via_cue, bool substituted, bool fallback)
{
    EXPECT_EQ(r.via_cue, via_cue);
    EXPECT_EQ(r.cue_substituted, substituted);
    EXPECT_EQ(r.bare_fallback, fallback);
}

TEST_F(DiscPath, ABinOfAMultiTrackDumpMountsItsSheetWithANote)
{
    three_track_dump();
    const DiscPathResolution r = resolve_disc_path(dir / "Game (Track 1).bin");
    EXPECT_EQ(r.input_path, dir / "Game (Track 1).bin");
    EXPECT_EQ(r.mount_path, dir / "Game.cue");
    EXPECT_EQ(r.data_path, dir / "Game (Track 1).bin");
    expect_flags(r, true, true, false);
    EXPECT_EQ(r.note, "Mounting \"Game.cue\" instead of \"Game (Track 1).bin\" so the disc's 3 tracks (including "
                      "CD audio) are available.");

    // An audio track's file mounts the same sheet; the data file stays the first.
    const DiscPathResolution a = resolve_disc_path(dir / "Game (Track 3).bin");
    EXPECT_EQ(a.mount_path, dir / "Game.cue");
    EXPECT_EQ(a.data_path, dir / "Game (Track 1).bin");
}

TEST_F(DiscPath, ASheetIsFoundByItsStemOrByTheFolderScan)
{
    // Same stem, one track: the sheet, without a note.
    file("solo.bin");
    file("solo.cue", "FILE \"solo.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    DiscPathResolution r = resolve_disc_path(dir / "solo.bin");
    EXPECT_EQ(r.mount_path, dir / "solo.cue");
    expect_flags(r, true, true, false);
    EXPECT_EQ(r.note, "");

    // Named differently: found by the scan, in any case of extension.
    file("data.img");
    file("Other Name.CUE", "FILE \"data.img\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
    r = resolve_disc_path(dir / "data.img");
    EXPECT_EQ(r.mount_path, dir / "Other Name.CUE");
    expect_flags(r, true, true, false);

    // A sheet that names the file but also a missing WAVE is unusable and
    // does not own it; neither does a sheet naming other files.
    file("lone.bin");
    file("lone.cue", "FILE \"lone.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                     "FILE \"lone.wav\" WAVE\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");
    r = resolve_disc_path(dir / "lone.bin");
    EXPECT_EQ(r.mount_path, dir / "lone.bin");
    expect_flags(r, false, false, false);
    EXPECT_EQ(r.note, "");
}

TEST_F(DiscPath, AnUnusableSheetFallsBackToADataFileBesideIt)
{
    struct Case {
        const char* name;
        const char* sheet;   // null: no sheet at all
        const char* extra;   // another file to create, or null
        const char* mounts;  // null: the sheet itself, no fallback
        const char* note;
    };
    const Case cases[] = {
        {"a sibling with the sheet's stem", "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n",
         "x.img", "x.img",
         "The cue sheet \"x.cue\" does not resolve to a usable BINARY payload; falling back to \"x.img\". CD audio "
         "tracks described by the cue will not be available."},
        {"the data file beside a WAVE track",
         "FILE \"x data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
         "FILE \"x.wav\" WAVE\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n",
         "x data.bin", "x data.bin",
         "The cue sheet \"x.cue\" does not resolve to a usable BINARY payload; falling back to \"x data.bin\". CD "
         "audio tracks described by the cue will not be available."},
        {"a sibling found by the folder scan", "FILE \"gone.bin\" BINARY\n", "x.ISO", "x.ISO", nullptr},
        {"an unreadable sheet", nullptr, nullptr, nullptr, "The cue sheet \"x.cue\" could not be read."},
        {"a WAVE file only", "FILE \"x.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", nullptr, nullptr,
         "The cue sheet \"x.cue\" references a non-BINARY track payload (WAVE/MP3), which has no fixed sector "
         "geometry and cannot be mounted."},
        {"no FILE", "TRACK 01 MODE2/2352\n", nullptr, nullptr, "The cue sheet \"x.cue\" names no FILE."},
        {"two missing files",
         "FILE \"one.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
         "FILE \"two.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n",
         nullptr, nullptr, "The cue sheet \"x.cue\" references files that are not next to it: \"one.bin\", \"two.bin\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        if (c.sheet)
            write_text(d / "x.cue", c.sheet);
        if (c.extra)
            write_text(d / c.extra, "data");
        const DiscPathResolution r = resolve_disc_path(d / "x.cue");
        EXPECT_EQ(r.input_path, d / "x.cue");
        if (c.mounts) {
            EXPECT_EQ(r.mount_path, d / c.mounts);
            EXPECT_EQ(r.data_path, d / c.mounts);
            expect_flags(r, false, false, true);
        } else {
            EXPECT_EQ(r.mount_path, d / "x.cue");
            expect_flags(r, false, false, false);
        }
        if (c.note) {
            EXPECT_EQ(r.note, c.note);
        }
    }
}

TEST_F(DiscPath, UsableSheetsChdsAndOtherFilesComeBackAsChosen)
{
    three_track_dump();
    DiscPathResolution r = resolve_disc_path(dir / "Game.cue");
    EXPECT_EQ(r.mount_path, dir / "Game.cue");
    EXPECT_EQ(r.data_path, dir / "Game (Track 1).bin");
    expect_flags(r, true, false, false);
    EXPECT_EQ(r.note, "");

    for (const char* name : {"disc.chd", "disc.CHD", "disc.exe", "missing.bin", "noext"}) {
        SCOPED_TRACE(name);
        r = resolve_disc_path(dir / name);
        EXPECT_EQ(r.mount_path, dir / name);
        EXPECT_EQ(r.data_path, dir / name);
        expect_flags(r, false, false, false);
        EXPECT_EQ(r.note, "");
    }
    r = resolve_disc_path("");
    EXPECT_TRUE(r.input_path.empty() && r.mount_path.empty() && r.data_path.empty());
}

TEST_F(DiscPath, ALinkToATrackFileFindsTheSheetOfTheFileItNames)
{
    three_track_dump();
    fs::create_symlink(dir / "Game (Track 1).bin", dir / "Alias.bin");
    // No sheet names the link, but the file system says it is the first track.
    const DiscPathResolution r = resolve_disc_path(dir / "Alias.bin");
    EXPECT_EQ(r.mount_path, dir / "Game.cue");
    EXPECT_EQ(r.data_path, dir / "Game (Track 1).bin");
    expect_flags(r, true, true, false);

    // In a folder that does not exist nothing is found and nothing fails.
    const DiscPathResolution gone = resolve_disc_path(dir / "no" / "such" / "folder" / "x.bin");
    EXPECT_EQ(gone.mount_path, dir / "no" / "such" / "folder" / "x.bin");
    expect_flags(gone, false, false, false);
}

TEST_F(DiscPath, ARelativeChoiceIsMadeAbsolute)
{
    three_track_dump();
    const fs::path was = fs::current_path();
    fs::current_path(dir.path());
    const DiscPathResolution r = resolve_disc_path("Game (Track 2).bin");
    fs::current_path(was);
    EXPECT_EQ(r.input_path, dir / "Game (Track 2).bin");
    EXPECT_EQ(r.mount_path, dir / "Game.cue");
}

}  // namespace
