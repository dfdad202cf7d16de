// The slot files: their names per BIOS and disc, the move of slot files
// from before BIOS folders with its note and notices, reading and writing
// slot files within the image's cap, the header check of a slot, and the
// thumbnail sidecar.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "state/boot_state.h"
#include "state/savestate.h"
#include "tests/state/state_machine.h"

namespace {

namespace fs = std::filesystem;

// Runs the slot functions against real files below KV_TEST_OUT. A test empties its own folder,
// points savestate_configure at it, and then checks the names, reads and writes that follow. The
// configured root, BIOS name and disc scope are shared state that later calls use, so a test
// configures before it touches a slot. The helpers write and read_text go straight to the disk, so
// files can be planted or inspected without the functions under test.
constexpr uint32_t k_entry = 0x80012345u, k_bios = 0x1234ABCDu, k_openbios = 0x0B105000u;

// Emptying the folder matters for repeat runs: a leftover .pst_bios_isolated note would stop the
// migration test from moving anything. remove_all accepts a path that does not exist yet.
fs::path fresh_root(const std::string& name)
{
    fs::path d = fs::path(KV_TEST_OUT) / "slot_files" / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// The stream is a temporary, so it is flushed and closed before the function returns, and a
// savestate call right after it sees the whole file. The parent folder must already exist.
void write(const fs::path& p, const std::vector<uint8_t>& bytes)
{
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

// Binary mode keeps line ends as stored. A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The first 12 bytes of an image: magic, version, BIOS word sum.
std::vector<uint8_t> head(uint32_t magic, uint32_t version, uint32_t bios)
{
    std::vector<uint8_t> b;
    // Words are stored low byte first on any host: 0x1234ABCD becomes CD AB 34 12.
    for (uint32_t w : {magic, version, bios})
        for (int i = 0; i < 4; i++)
            b.push_back(uint8_t(w >> (8 * i)));
    return b;
}

// Uses whatever root, BIOS and disc scope are set at the moment of the call, so a path taken
// earlier can differ from one taken after a change.
std::string slot_path(int slot)
{
    char p[1024];
    EXPECT_EQ(savestate_slot_path(slot, p, sizeof p), 1);
    return p;
}

class SavestateSlots : public ::testing::Test {
protected:
    // The disc scope survives savestate_configure, so without this reset a scope set by one test
    // would show up in the file names of the next.
    void TearDown() override { savestate_set_disc_scope(0); }
};

TEST_F(SavestateSlots, SlotFilesAreNamedPerBiosAndDisc)
{
    const fs::path root = fresh_root("names");
    // Set before configuring on purpose: the scope has to still hold in the slot 3 name below.
    savestate_set_disc_scope(2);
    // Both trailing slashes must be dropped, or the root comparison on the next line fails.
    savestate_configure((root.string() + "//").c_str(), k_bios, k_entry, "scph1001", 0);
    EXPECT_EQ(std::string(savestate_root_dir()), root.string());
    EXPECT_TRUE(fs::is_directory(root / "scph1001"));
    EXPECT_EQ(slot_path(3), (root / "scph1001" / "state_80012345_disc2_slot03.pst").string());
    // Clearing the scope changes the next name at once, without configuring again.
    savestate_set_disc_scope(0);
    EXPECT_EQ(slot_path(11), (root / "scph1001" / "state_80012345_slot11.pst").string());
    // Slot 12 is the first number past the range, as 11 was accepted above. The buffer starts as
    // "x" so that the final check proves a refused call empties it. Sixteen bytes cannot hold even
    // the bare file name, which has 25 characters.
    char p[16] = "x";
    EXPECT_EQ(savestate_slot_path(12, p, sizeof p), 0);
    EXPECT_EQ(savestate_slot_path(0, p, sizeof p), 0) << "does not fit";
    EXPECT_STREQ(p, "");

    savestate_configure("", k_bios, 0x80010000u, "openbios", 0);
    EXPECT_EQ(slot_path(0), "state_80010000_slot00.pst") << "no root: the working folder";
    savestate_configure(root.c_str(), k_bios, k_entry, "", 0);
    EXPECT_EQ(slot_path(1), (root / "state_80012345_slot01.pst").string()) << "no BIOS name: the root";
}

// The folder is picked from each file's own header, not from the BIOS now running. A version 7 or
// 9 header with the openbios sum goes to openbios; another sum, version 6, or a file too short for
// a header falls to scph1001. Names with a disc token, nine address digits, a one-digit slot or an
// extra suffix do not match and stay.
TEST_F(SavestateSlots, LegacySlotFilesMoveIntoTheFolderOfTheBiosThatSavedThemOnce)
{
    const fs::path root = fresh_root("migrate");
    struct File {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* ends_in;  // folder under root, "" where it stays
    } files[] = {
        {"state_80010000_slot00.pst", head(BOOT_STATE_MAGIC, 9, k_openbios), "openbios"},
        {"state_8001_slot01.pst", head(BOOT_STATE_MAGIC, 7, k_openbios), "openbios"},
        {"state_80010000_slot02.pst", head(BOOT_STATE_MAGIC, 9, k_bios), "scph1001"},
        {"state_80010000_slot03.pst", head(BOOT_STATE_MAGIC, 6, k_openbios), "scph1001"},
        {"state_80010000_slot04.pst", {1, 2, 3}, "scph1001"},
        {"state_80010000_disc2_slot00.pst", head(BOOT_STATE_MAGIC, 9, k_openbios), ""},
        {"state_800100000_slot00.pst", head(BOOT_STATE_MAGIC, 9, k_openbios), ""},
        {"state_80010000_slot0.pst", head(BOOT_STATE_MAGIC, 9, k_openbios), ""},
        {"state_80010000_slot00.pst.bak", head(BOOT_STATE_MAGIC, 9, k_openbios), ""},
        {"notes.txt", {}, ""},
    };
    for (const File& f : files)
        write(root / f.name, f.bytes);
    fs::create_directories(root / "state_80010000_slot09.pst");  // a folder of that name stays
    // One whose place is taken already is skipped and left.
    fs::create_directories(root / "scph1001");
    // The zeroed header names no known BIOS, so this file is bound for scph1001, where the
    // one-byte file written next already holds its name. That byte must survive.
    write(root / "state_80010000_slot05.pst", head(0, 0, 0));
    write(root / "scph1001" / "state_80010000_slot05.pst", {9});

    testing::internal::CaptureStdout();
    savestate_configure(root.c_str(), k_bios, 0x80010000u, "openbios", k_openbios);
    const std::string out = testing::internal::GetCapturedStdout();
    // Five are the first five rows of the table and the skipped one is slot 5. The slot 9 folder
    // and the names that do not match count as neither.
    EXPECT_EQ(out, "kestravin: savestate BIOS isolate — migrated 5 legacy .pst (skipped 1) under " + root.string() +
                       "\n");
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(fs::exists(root / f.ends_in / f.name));
        // The old path must be gone as well, which tells a move from a copy.
        if (f.ends_in[0]) {
            EXPECT_FALSE(fs::exists(root / f.name));
        }
    }
    EXPECT_TRUE(fs::is_directory(root / "state_80010000_slot09.pst"));
    EXPECT_TRUE(fs::exists(root / "state_80010000_slot05.pst"));
    EXPECT_EQ(read_text(root / "scph1001" / "state_80010000_slot05.pst"), "\x09");
    EXPECT_EQ(read_text(root / ".pst_bios_isolated"), "kestravin-pst-bios-isolated-v1\nmoved=5\nskipped=1\n");

    // The note keeps a second configuration from moving anything.
    write(root / "state_80010000_slot06.pst", head(BOOT_STATE_MAGIC, 9, k_openbios));
    // Slot 6 has a name and header that would have qualified on the first run, so only the note
    // holds it back.
    testing::internal::CaptureStdout();
    savestate_configure(root.c_str(), k_bios, 0x80010000u, "openbios", k_openbios);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(fs::exists(root / "state_80010000_slot06.pst"));

    // A disc scope: the folder's slot files without one are named, not used.
    savestate_set_disc_scope(1);
    testing::internal::CaptureStdout();
    savestate_configure(root.c_str(), k_bios, 0x80010000u, "openbios", k_openbios);
    // The two are slots 0 and 1, moved into openbios above; the second counts although its address
    // part is only 8001.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kestravin: 2 savestate(s) in " + (root / "openbios").string() +
                  " predate per-disc naming and are not listed; nothing in them says which disc they were taken on, "
                  "so rename with the disc token to use one.\n");
    // Slot 0 now resolves to a name with the disc token, so the file without it is not found.
    EXPECT_EQ(savestate_slot_exists(0), 0);
}

TEST_F(SavestateSlots, SlotFilesAreReadAndWrittenWholeWithinTheImageCap)
{
    const fs::path root = fresh_root("files");
    savestate_configure(root.c_str(), k_bios, k_entry, "openbios", 0);
    // Not a valid image: reading and writing a slot move bytes without looking at the header.
    const std::vector<uint8_t> image(1000, 0x5A);
    EXPECT_EQ(savestate_slot_exists(2), 0);
    ASSERT_EQ(savestate_write_slot(2, image.data(), image.size()), 1);
    EXPECT_EQ(savestate_slot_exists(2), 1);
    int64_t mtime = 0;
    EXPECT_EQ(savestate_slot_mtime(2, &mtime), 1);
    EXPECT_GT(mtime, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "openbios"), fs::directory_iterator()), 1)
        << "no temporary left";
    uint8_t* data = nullptr;
    size_t n = 0;
    ASSERT_EQ(savestate_read_slot(2, &data, &n), 1);
    EXPECT_EQ(std::vector<uint8_t>(data, data + n), image);
    // The buffer from savestate_read_slot belongs to the caller and is released with free.
    std::free(data);

    // The cap itself is still readable and one byte more is not. The ull suffix makes that
    // addition 64 bits wide.
    struct Case {
        const char* what;
        uint64_t size;
        int read;
    } cases[] = {{"empty", 0, 0}, {"one byte", 1, 1}, {"the cap", BOOT_STATE_MAX_BYTES, 1},
                 {"a byte over it", BOOT_STATE_MAX_BYTES + 1ull, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::resize_file(slot_path(2), c.size);  // sparse
        // A non-null junk pointer shows that a failed read sets it to null. If it were left alone,
        // the free below would be handed address 1.
        data = reinterpret_cast<uint8_t*>(1);
        EXPECT_EQ(savestate_read_slot(2, &data, &n), c.read);
        EXPECT_EQ(n, c.read ? c.size : 0u);
        EXPECT_EQ(data == nullptr, !c.read);
        std::free(data);
        // Existence and readability differ: a file over the cap still counts as existing, while an
        // empty one does not.
        EXPECT_EQ(savestate_slot_exists(2), c.size ? 1 : 0);
    }
    testing::internal::CaptureStderr();
    // The message covers two causes; configured=1 in it shows that the slot number was the one at
    // fault.
    EXPECT_EQ(savestate_write_slot(12, image.data(), image.size()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "savestate: write_slot=12 failed (not configured / bad slot) dir='" + (root / "openbios").string() +
                  "' configured=1\n");
    EXPECT_EQ(savestate_write_slot(3, nullptr, 10), 0);
}

TEST_F(SavestateSlots, ASlotsHeaderIsCheckedAgainstThisRun)
{
    const fs::path root = fresh_root("compatible");
    savestate_configure(root.c_str(), k_bios, k_entry, "openbios", 0);
    auto m = state_test::power_on();
    uint8_t* image = nullptr;
    size_t n = 0;
    ASSERT_EQ(boot_state_save_buffer(&m->ctx, k_bios, k_entry, &image, &n), 1);
    ASSERT_EQ(savestate_write_slot(0, image, n), 1);
    std::free(image);
    // Flipping the lowest bit turns 1234ABCD into 1234ABCC, the smallest mismatch the header check
    // has to notice. The checksum is an argument, so no second BIOS is needed.
    ASSERT_EQ(boot_state_save_buffer(&m->ctx, k_bios ^ 1u, k_entry, &image, &n), 1);
    ASSERT_EQ(savestate_write_slot(1, image, n), 1);
    std::free(image);
    char reason[256];
    EXPECT_EQ(savestate_slot_compatible(0, reason, sizeof reason), 1);
    // Success also writes the reason, as an empty string, so text from an earlier refusal cannot
    // linger.
    EXPECT_STREQ(reason, "");
    EXPECT_EQ(savestate_slot_compatible(1, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "bios=1234ABCC(want 1234ABCD)");
    EXPECT_EQ(savestate_slot_compatible(2, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "missing");

    // The thumbnail sidecar: the displayed picture, opaque, and back.
    ASSERT_EQ(savestate_capture_thumb(0), 1);
    EXPECT_EQ(fs::file_size(slot_path(0) + ".thumb"), 49164u);
    std::vector<uint32_t> px(PSX_SAVESTATE_THUMB_W * PSX_SAVESTATE_THUMB_H);
    ASSERT_EQ(savestate_read_thumb(0, px.data(), PSX_SAVESTATE_THUMB_W, PSX_SAVESTATE_THUMB_H), 1);
    for (uint32_t p : px)
        ASSERT_EQ(p >> 24, 0xFFu);
    // Another size is refused, not scaled to fit.
    EXPECT_EQ(savestate_read_thumb(0, px.data(), 64, 48), 0);
    // One byte short of the full size is enough for the sidecar to be rejected as a whole.
    fs::resize_file(slot_path(0) + ".thumb", 49163);
    EXPECT_EQ(savestate_read_thumb(0, px.data(), PSX_SAVESTATE_THUMB_W, PSX_SAVESTATE_THUMB_H), 0) << "short";
    EXPECT_EQ(savestate_read_thumb(5, px.data(), PSX_SAVESTATE_THUMB_W, PSX_SAVESTATE_THUMB_H), 0) << "none";
}

}  // namespace
