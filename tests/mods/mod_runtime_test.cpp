// The mod runtime's launch: initialisation that forgets the last launch,
// the disc hash once per path (files, cue sheets through their data file,
// CHDs by raw sector), default texture-pack folders, and plan installation
// all or nothing: the stock bytes under each overlay checked in the disc's
// own geometry, and nothing of the record touched by a refused plan. The
// donor disc is one image three ways (ISO, raw Mode 2 .bin, CHD of it).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/cdrom/cdrom.h"
#include "tests/mods/mod_test_files.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

#ifndef KV_MOD_DONORS
#error "KV_MOD_DONORS must name the donor disc folder"
#endif

using namespace KestravinV4;
using namespace kv_test;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// A file that cannot be opened comes back as an empty vector and not as an error, which is why
// SetUp checks the ISO for emptiness before a test uses it.
Bytes read_bytes(const fs::path& p)
{
    // Binary mode matters because the bytes are hashed and compared with sector data, so no
    // newline translation may touch them.
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string sha(const uint8_t* data, size_t size)
{
    uint8_t digest[32];
    psx_sha256_compute(data, size, digest);
    return hex_bytes(Bytes(digest, digest + 32));
}
// The default size means "to the end": it is cut down to what is left after the offset. The
// subtraction is unsigned, so the offset must not lie beyond the end of the buffer.
std::string sha(const Bytes& b, uint64_t offset = 0, uint64_t size = UINT64_MAX)
{
    size = std::min<uint64_t>(size, b.size() - offset);
    return sha(b.data() + offset, size_t(size));
}

// Looks a counter up by name in a fresh snapshot. A name that is not in the table reads as 0, the
// same as a counter that was never raised.
uint64_t counter(const char* name)
{
    const char* names[128];
    uint64_t values[128];
    // The return value is the number of entries in the table, not the number copied out, so the
    // loop below is bounded by the array size as well.
    const int n = psx_mod_counters_snapshot(names, values, nullptr, 128, nullptr);
    for (int i = 0; i < n && i < 128; i++)
        if (std::strcmp(names[i], name) == 0)
            return values[i];
    return 0;
}

// The donor three ways, made once per test: the cue sheet of the raw image
// and a CHD of it (whose raw sectors are the .bin's bytes), named in capitals.
class ModRuntime : public ::testing::Test {
protected:
    // A failed assertion in here keeps the test body from running, so the tests may rely on both
    // images, the cue sheet, the CHD and an initialised runtime.
    void SetUp() override
    {
        iso = read_bytes(donors / "donor.iso");
        bin = read_bytes(donors / "donor.bin");
        ASSERT_FALSE(iso.empty());
        // Raw sectors are 2352 bytes long. The tests divide by that size to count sectors and to
        // work out offsets, so the image must be a whole number of them.
        ASSERT_EQ(bin.size() % 2352, 0u);
        fs::create_directories(dir / "mods");
        // The cue sheet names its data file without a folder, so the image has to appear beside it
        // in the scratch folder. A link does that without copying the disc.
        fs::create_symlink(donors / "donor.bin", dir / "donor.bin");
        write_text(cue, "FILE \"donor.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
        const ProgramResult made = run_program({KV_CHDMAN, "createcd", "-f", "-i", cue.string(), "-o", chd.string()});
        ASSERT_EQ(made.status, 0) << made.err;
        std::string error;
        // The executable named here does not exist, which initialisation accepts. The tests
        // therefore start with mods enabled and no executable digest.
        ASSERT_TRUE(mod_runtime_initialize(dir / "mods", "GAME-1", 0x80010000, dir / "none.exe", &error)) << error;
    }

    // Must stay the first member: members are initialised in the order they are declared, and the
    // cue and CHD paths below are built from this folder.
    ScratchDir dir{"mod_runtime_", KV_TEST_OUT};
    const fs::path donors = KV_MOD_DONORS;
    const fs::path cue = dir / "donor.cue";
    const fs::path chd = dir / "DONOR.CHD";
    Bytes iso, bin;
};

// The smallest plan that install_plan accepts: marked ok, with a label to recognise it by and no
// changes. Tests add the writes, overlays or resources they are about.
ModResolution valid_plan(const std::string& fingerprint)
{
    ModResolution plan;
    plan.ok = true;
    plan.fingerprint = fingerprint;
    return plan;
}

// Sets just the target and the address, since these tests look at where a write is filed and not
// at the bytes it carries. It serves for executable writes too.
ModResolution::Write disc_write(ModPatchTarget target, uint64_t address)
{
    ModResolution::Write w;
    w.target = target;
    w.address = address;
    return w;
}

// The expected digest describes the stock bytes the payload will cover, not the payload itself.
// The fixed package and feature names are where the "p/f: " at the start of the expected messages
// comes from.
ModResolution::Overlay overlay(ModPatchTarget target, uint64_t offset, Bytes payload, std::string expected)
{
    ModResolution::Overlay o;
    o.target = target;
    o.offset = offset;
    o.payload = std::move(payload);
    o.expected_sha256 = std::move(expected);
    o.package = "p";
    o.feature = "f";
    return o;
}

TEST_F(ModRuntime, TheDiscIsHashedOncePerPathInItsOwnForm)
{
    // A reference to the process-wide state, so the checks after each commit see its current
    // values without fetching it again.
    RuntimeMods& s = state();
    std::string error;
    // Counters add up over the life of the process, so the test compares against this starting
    // value and not against zero.
    const uint64_t before = counter("startup.disc_hash");
    ASSERT_TRUE(mod_runtime_commit((donors / "donor.iso").string(), &error, true)) << error;
    EXPECT_EQ(s.disc_sha256, sha(iso));
    // The digest is remembered for the path of the last commit, so the count stays at one after
    // two commits of the ISO. The cue sheet and the CHD are new paths and bring it to three.
    ASSERT_TRUE(mod_runtime_commit((donors / "donor.iso").string(), &error, true)) << error;
    EXPECT_EQ(counter("startup.disc_hash"), before + 1) << "the same path again is not hashed";

    ASSERT_TRUE(mod_runtime_commit(cue.string(), &error, true)) << error;
    EXPECT_EQ(s.disc_sha256, sha(bin)) << "a cue sheet is hashed through its data file";
    ASSERT_TRUE(mod_runtime_commit(chd.string(), &error, true)) << error;
    EXPECT_EQ(s.disc_sha256, sha(bin)) << "a CHD is hashed by its raw sectors, whatever its compression";
    EXPECT_EQ(counter("startup.disc_hash"), before + 3);

    ASSERT_TRUE(mod_runtime_commit("", &error, true)) << error;
    EXPECT_EQ(s.disc_sha256, "");
    EXPECT_EQ(s.disc_path, fs::path());
    EXPECT_EQ(counter("startup.disc_hash"), before + 3) << "an empty path is not counted";

    // A missing image leaves the digest empty and the commit goes on.
    ASSERT_TRUE(mod_runtime_commit((dir / "gone.bin").string(), &error, true)) << error;
    EXPECT_EQ(s.disc_sha256, "");
    // The count is of attempts and not of digests obtained: the missing image raises it from three
    // to four although no digest results.
    EXPECT_EQ(counter("startup.disc_hash"), before + 4);
}

TEST_F(ModRuntime, InitialisationForgetsTheLastLaunchAndAFailedOneDisablesMods)
{
    RuntimeMods& s = state();
    std::string error;
    ModResolution plan = valid_plan("fp1");
    // The address is the start of raw sector 3, so the raw write index gets an entry that the next
    // initialisation has to clear.
    plan.writes.push_back(disc_write(ModPatchTarget::disc_raw, 2352 * 3));
    ASSERT_TRUE(install_plan(plan, false, false, &error)) << error;
    // Switched on so that the check for false after the second initialisation proves a reset and
    // not just the default.
    mod_runtime_enable_disc_patches();
    EXPECT_EQ(mod_runtime_fingerprint(), "fp1");

    ASSERT_TRUE(mod_runtime_initialize(dir / "mods", "GAME-2", 0x80012345, dir / "none.exe", &error)) << error;
    EXPECT_EQ(s.game_id, "GAME-2");
    // The entry point is kept without its upper segment bits: 0x80012345 given, 0x00012345 stored.
    EXPECT_EQ(s.entry_pc, 0x00012345u);
    EXPECT_TRUE(s.exe_sha256.empty() && s.last_error.empty()) << "a missing executable is no failure";
    EXPECT_FALSE(s.plan.ok);
    EXPECT_TRUE(s.raw_write_index.empty());
    EXPECT_FALSE(s.disc_patches_enabled);
    EXPECT_EQ(mod_runtime_fingerprint(), "");

    write_text(dir / "game.exe", "exe");
    ASSERT_TRUE(mod_runtime_initialize(dir / "mods", "GAME-2", 0, dir / "game.exe", &error)) << error;
    EXPECT_EQ(s.exe_sha256, sha(Bytes{'e', 'x', 'e'}));

    // A state file with a format version the runtime does not support makes initialisation fail,
    // which is the way this test gets a runtime with mods disabled.
    write_text(dir / "mods/state.toml", "format_version = 3\n");
    EXPECT_FALSE(mod_runtime_initialize(dir / "mods", "GAME-2", 0, dir / "game.exe", &error));
    EXPECT_NE(error.find("unsupported state format_version"), std::string::npos) << error;
    EXPECT_FALSE(s.initialized);
    // The cue sheet is a readable disc that a working runtime would hash, so the empty digest
    // below shows that the commit returned before doing any work.
    EXPECT_TRUE(mod_runtime_commit(cue.string(), &error, true)) << "without mods a commit does nothing";
    EXPECT_EQ(s.disc_sha256, "");
    EXPECT_FALSE(s.last_plan.ok);
    // With mods disabled, preparing for the launcher still succeeds, while the cached variant
    // answers false. Callers must not read that false as an error.
    EXPECT_TRUE(mod_runtime_prepare_for_launcher(cue.string(), &error));
    EXPECT_FALSE(mod_runtime_try_prepare_cached(cue.string()));
}

// A refused plan is kept as the last one offered and changes nothing else:
// not the committed plan, its indexes, its derived disc or the state file.
TEST_F(ModRuntime, ARefusedPlanChangesNothingButTheLastPlan)
{
    RuntimeMods& s = state();
    std::string error;
    ModResolution good = valid_plan("good");
    // Byte 7 of user sector 5, so the committed index has the single key 5 that the loop below
    // looks for after each refusal.
    good.writes.push_back(disc_write(ModPatchTarget::disc_user, 2048 * 5 + 7));
    // The second argument asks for the selections to be saved and the third marks a netplay
    // commit. The saved file is then deleted, so that any later save would show by its return.
    ASSERT_TRUE(install_plan(good, true, false, &error)) << error;
    ASSERT_TRUE(fs::exists(dir / "mods/state.toml"));
    fs::remove(dir / "mods/state.toml");
    // Set directly and not through a commit, so the overlay checks have a disc to read without
    // another plan being resolved or installed.
    s.disc_path = cue;

    ModResolution with_errors;
    with_errors.errors = {"a", "b"};
    ModResolution bad_overlay = valid_plan("bad");
    // The digest is that of sixteen 0x01 bytes, which the start of the disc's user data does not
    // hold, so the stock check refuses the overlay.
    bad_overlay.overlays.push_back(overlay(ModPatchTarget::disc_user, 0, Bytes(16, 0), sha(Bytes(16, 1))));
    ModResolution derived = valid_plan("derived");
    // The patch file is never created. The refusal is reported as a failed checksum under the last
    // field's name, "legacy".
    derived.derived_discs.push_back({"vcdiff", dir / "p.vcdiff", "", 1, "", "legacy"});
    ModResolution unverified = valid_plan("netplay");
    // The empty digest and zero size make this resource unverified, which is refused when the plan
    // is installed for netplay.
    unverified.resources.push_back({"p", "f", "rom", dir / "rom", "file", "", nullptr, 0});
    unverified.overlays = bad_overlay.overlays;  // never read: the resource fails first
    const struct {
        const ModResolution* plan;
        bool netplay;
        std::string error;
    } cases[] = {
        {&with_errors, false, "a\nb"},
        {&bad_overlay, false, "p/f: stock overlay range checksum failed"},
        {&derived, false, "legacy: derived-disc patch checksum failed"},
        {&unverified, true, "p/f: netplay requires a verified size and SHA-256 for resource rom"},
    };
    // Saving is requested for the cases outside netplay, so the missing state file shows that a
    // plan is refused before the selections are written.
    for (const auto& c : cases) {
        // Cleared so that a message left by the previous case cannot satisfy this one.
        error.clear();
        EXPECT_FALSE(install_plan(*c.plan, !c.netplay, c.netplay, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(s.last_error, c.error);
        EXPECT_EQ(s.last_plan.fingerprint, c.plan->fingerprint);
        EXPECT_EQ(s.last_plan.errors, c.plan->errors);
        EXPECT_EQ(s.plan.fingerprint, "good");
        // Fatal on purpose: the next line dereferences begin(), which must not happen on an empty
        // index.
        ASSERT_EQ(s.user_write_index.size(), 1u);
        EXPECT_EQ(s.user_write_index.begin()->first, 5u);
        EXPECT_FALSE(fs::exists(dir / "mods/state.toml")) << c.error << ": the selections were saved";
    }
    EXPECT_EQ(mod_runtime_fingerprint(), "good");

    // A netplay commit must resolve to the session's plan.
    const std::string host(64, 'a');
    // Read while "good" is installed, yet the refusal message below must quote the same value for
    // the "netplay" plan, so it does not follow the plan's own fingerprint string.
    const std::string here = mod_runtime_plan_fingerprint_portable();
    ASSERT_EQ(here.size(), 64u);
    mod_runtime_set_session_plan_fp(host);
    EXPECT_FALSE(install_plan(valid_plan("netplay"), false, true, &error));
    // The message shows the first 16 characters of each 64-character fingerprint.
    EXPECT_EQ(error, "this machine resolves the session's mods differently from the host (host " + host.substr(0, 16) +
                         ", here " + here.substr(0, 16) + ")");
    EXPECT_EQ(s.plan.fingerprint, "good");
    mod_runtime_set_session_plan_fp(here);
    EXPECT_TRUE(install_plan(valid_plan("netplay"), false, true, &error)) << error;
    // The session fingerprint is not part of this fixture, so the test sets it back before it
    // ends.
    mod_runtime_set_session_plan_fp("");
}

// An index maps a sector number to positions in the plan's writes or overlays. Positions count
// every entry of the list, including those that end up in no index.
TEST_F(ModRuntime, TheIndexesFileEachChangeUnderItsSectorsInPlanOrder)
{
    RuntimeMods& s = state();
    ModResolution plan = valid_plan("fp");
    auto write = [&](ModPatchTarget target, uint64_t address) { plan.writes.push_back(disc_write(target, address)); };
    write(ModPatchTarget::disc_raw, 2352 * 9 + 100);
    // Takes position 1 but belongs to no disc index, which is why raw sector 9 lists 0 and 2.
    write(ModPatchTarget::main_exe, 0x80010000);
    write(ModPatchTarget::disc_raw, 2352 * 9 + 2000);
    write(ModPatchTarget::disc_user, 2048 * 4 + 2047);
    // Sector 2 to the power 32 would become sector 0 if cut to 32 bits. The expected raw index has
    // no key 0, so the write is left out and not misfiled.
    write(ModPatchTarget::disc_raw, uint64_t(2352) << 32);  // no 32-bit LBA names it
    // Starts 2000 bytes into user sector 2 and covers 48 bytes there, all 2048 of sector 3 and 4
    // of sector 4 (48 + 2048 + 4 = 2100), so it is filed under three sectors.
    plan.overlays.push_back(overlay(ModPatchTarget::disc_user, 2048 * 2 + 2000, Bytes(2100), ""));
    plan.overlays.push_back(overlay(ModPatchTarget::disc_raw, 2352 * 9, Bytes(1), ""));
    // An empty payload covers no sector. Its position 2 therefore appears nowhere, and sector 3
    // lists just the first overlay.
    plan.overlays.push_back(overlay(ModPatchTarget::disc_user, 2048 * 3, Bytes(), ""));
    std::string error;
    ASSERT_TRUE(install_plan(plan, false, false, &error)) << error;
    using Index = RuntimeMods::SectorIndex;
    EXPECT_EQ(s.raw_write_index, (Index{{9, {0, 2}}}));
    EXPECT_EQ(s.user_write_index, (Index{{4, {3}}}));
    EXPECT_EQ(s.user_overlay_index, (Index{{2, {0}}, {3, {0}}, {4, {0}}}));
    EXPECT_EQ(s.raw_overlay_index, (Index{{9, {1}}}));
    EXPECT_TRUE(s.effective_disc_path.empty());
    // Installing a plan does not apply its executable writes; the one in this plan is still
    // pending here.
    EXPECT_FALSE(s.exe_writes_done);
}

// Overlays over the stock disc in each of its forms: the digest is taken
// over exactly the covered bytes in the overlay's coordinates.
TEST_F(ModRuntime, OverlaysAreCheckedAgainstTheStockBytesTheyCover)
{
    RuntimeMods& s = state();
    const uint64_t sectors = bin.size() / 2352;
    // User bytes across a sector boundary; raw bytes across one; the last bytes.
    const uint64_t user_at = 2048 * 16 + 2000, raw_at = 2352 * 16 + 2300;
    // The ISO holds 2048 user bytes per sector, so user offsets index it directly, as raw offsets
    // index the .bin. The user range takes 48 bytes of sector 16 and 52 of sector 17; the raw
    // range takes 52 and then 48.
    const std::string user_sha = sha(iso, user_at, 100), raw_sha = sha(bin, raw_at, 100);
    // The digest of a single 0x01 byte, which fits none of the ranges below. A case that uses it
    // fails either on the range or on the comparison.
    const std::string not_it = sha(Bytes{1});
    const std::string empty_sha = sha(Bytes{});
    const fs::path iso_path = donors / "donor.iso", nofile_cue = dir / "nofile.cue";
    // This sheet opens and has a track but no FILE line, which must give a different message from
    // a sheet that is missing.
    write_text(nofile_cue, "REM nothing\n  TRACK 01 MODE2/2352\n");
    // The first five rows ask for the same ranges through different disc forms and must agree. The
    // sixth gives the raw digest for a user range, so mixing up the two coordinate systems would
    // show. Ranges that begin 10 bytes before the end and run for 20 are refused as a whole.
    const struct {
        fs::path disc;
        ModResolution::Overlay o;
        std::string error;  // empty: committed
    } cases[] = {
        {cue, overlay(ModPatchTarget::disc_user, user_at, Bytes(100), user_sha), ""},
        {iso_path, overlay(ModPatchTarget::disc_user, user_at, Bytes(100), user_sha), ""},
        {chd, overlay(ModPatchTarget::disc_user, user_at, Bytes(100), user_sha), ""},
        {cue, overlay(ModPatchTarget::disc_raw, raw_at, Bytes(100), raw_sha), ""},
        {chd, overlay(ModPatchTarget::disc_raw, raw_at, Bytes(100), raw_sha), ""},
        {cue, overlay(ModPatchTarget::disc_user, user_at, Bytes(100), raw_sha),
         "p/f: stock overlay range checksum failed"},
        {chd, overlay(ModPatchTarget::disc_raw, sectors * 2352 - 10, Bytes(20), not_it),
         "overlay expected range exceeds stock CHD"},
        {cue, overlay(ModPatchTarget::disc_user, sectors * 2048 - 10, Bytes(20), not_it),
         "overlay expected range exceeds stock image"},
        {cue, overlay(ModPatchTarget::disc_raw, bin.size() - 10, Bytes(20), not_it),
         "overlay expected range exceeds stock image"},
        // Offsets far beyond the disc neither wrap nor read.
        {cue, overlay(ModPatchTarget::disc_user, (uint64_t(1) << 32) - 10, Bytes(20), not_it),
         "overlay expected range exceeds stock image"},
        {cue, overlay(ModPatchTarget::disc_user, UINT64_MAX - 30, Bytes(20), not_it),
         "overlay expected range exceeds stock image"},
        {chd, overlay(ModPatchTarget::disc_user, UINT64_MAX - 30, Bytes(20), not_it),
         "overlay expected range exceeds stock CHD"},
        // An empty payload hashes nothing.
        {cue, overlay(ModPatchTarget::disc_user, 0, Bytes(), empty_sha), ""},
        {cue, overlay(ModPatchTarget::disc_user, 0, Bytes(), not_it), "p/f: stock overlay range checksum failed"},
        // Without an expected digest the disc is not read at all.
        {dir / "gone.cue", overlay(ModPatchTarget::disc_user, 0, Bytes(4), ""), ""},
        {dir / "gone.cue", overlay(ModPatchTarget::disc_user, 0, Bytes(4), not_it),
         "cannot open disc CUE: " + (dir / "gone.cue").string()},
        {nofile_cue, overlay(ModPatchTarget::disc_raw, 0, Bytes(4), not_it),
         "disc CUE has no source file: " + nofile_cue.string()},
        {dir / "gone.chd", overlay(ModPatchTarget::disc_raw, 0, Bytes(4), not_it),
         "cannot open stock CHD range: " + (dir / "gone.chd").string()},
        {dir / "gone.bin", overlay(ModPatchTarget::disc_raw, 0, Bytes(4), not_it),
         "cannot open stock image range: " + (dir / "gone.bin").string()},
    };
    for (const auto& c : cases) {
        // Selects the disc without a commit, so images that do not exist can be tried and the
        // message comes from the overlay check alone.
        s.disc_path = c.disc;
        ModResolution plan = valid_plan("fp");
        plan.overlays.push_back(c.o);
        // Declared inside the loop so that it starts empty; an accepted plan must leave it so.
        std::string error;
        EXPECT_EQ(install_plan(plan, false, false, &error), c.error.empty())
            << c.disc << " at " << c.o.offset << ": " << error;
        EXPECT_EQ(error, c.error) << c.disc << " at " << c.o.offset;
    }
}

TEST_F(ModRuntime, TheRawImageOfACueSheetIsItsFirstFile)
{
    // The first FILE line is passed over because its quote never closes. The next one counts in
    // spite of the tab, the lower case and the double space, and the third is not reached.
    write_text(dir / "sub/disc.cue", "REM x\nFILE \"unterminated BINARY\n\tfile  \"a b.bin\" BINARY\nFILE c.bin BINARY\n");
    std::string error;
    EXPECT_EQ(raw_image_path(dir / "sub/disc.cue", &error), (dir / "sub/a b.bin").lexically_normal());
    // A path that is not a cue sheet is returned as it stands, without a look at the disk: this
    // file does not exist.
    EXPECT_EQ(raw_image_path(dir / "x.BIN", &error), dir / "x.BIN");
    // The extension is matched in either case, so this is treated as a cue sheet. As it cannot be
    // opened, the result is an empty path with a message.
    EXPECT_EQ(raw_image_path(dir / "x.CUE", &error), fs::path());
    EXPECT_EQ(error, "cannot open disc CUE: " + (dir / "x.CUE").string());
}

// HD texture plugins for this game get a folder of their own when they
// declare one and have none bound.
TEST_F(ModRuntime, TexturePackFoldersAreNamedAfterTheGameAndBoundOnce)
{
    // Writes an installed package with one feature, an HD texture plugin and one unbound resource.
    // The three packages made from it differ in resource format and target game, which decide
    // whether a folder is provided.
    auto package = [&](const std::string& id, const std::string& format, const std::string& game) {
        write_text(dir / ("mods/installed/" + id + "/1.0.0/manifest.toml"),
                   "format_version = 9\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\n"
                   "game_id = \"" + game + "\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n"
                   "[[plugin]]\nfeature = \"f\"\nid = \"psx.hd-textures\"\n"
                   "[[resource]]\nfeature = \"f\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"" + format + "\"\n");
    };
    package("folder", "folder", "*");
    package("file", "file", "*");
    package("other", "directory", "OTHER");
    std::string error;
    ASSERT_TRUE(mod_runtime_initialize(dir / "mods", "AB CD/1", 0, {}, &error)) << error;
    ModPackageManager& m = state().manager;
    // The space and the slash in the game id each become an underscore, so "AB CD/1" names one
    // folder and not a nested pair.
    const fs::path folder = fs::absolute(dir / "mods/texture-packs/AB_CD_1");
    EXPECT_EQ(m.feature_resource_path("folder", "f", "pack"), folder);
    EXPECT_TRUE(fs::is_directory(folder / "replacements") && fs::is_directory(folder / "dumps"));
    EXPECT_EQ(m.feature_resource_path("file", "f", "pack"), fs::path()) << "a file resource gets no folder";
    EXPECT_EQ(m.feature_resource_path("other", "f", "pack"), fs::path()) << "another game's package";

    // A bound folder is kept; an empty id names the folder "game".
    fs::create_directories(dir / "mine");
    ASSERT_TRUE(m.set_feature_resource_path("folder", "f", "pack", dir / "mine", &error)) << error;
    // The next initialisation starts from what is on disk, so the binding has to be saved to
    // survive it.
    ASSERT_TRUE(m.save_state(&error)) << error;
    ASSERT_TRUE(mod_runtime_initialize(dir / "mods", "", 0, {}, &error)) << error;
    EXPECT_EQ(state().manager.feature_resource_path("folder", "f", "pack"), dir / "mine");
    // The default folder is not even created when the feature's resource is already bound.
    EXPECT_FALSE(fs::exists(dir / "mods/texture-packs/game"));
}

// Under ctest each case has a process of its own, so nothing has set the
// runtime up yet.
TEST(ModRuntimeUnset, ACommitBeforeInitialisationSucceedsAndInstallsNothing)
{
    // A fixture test run earlier in the same process would have initialised the shared state, and
    // the checks for unset values would then mean nothing.
    if (state().initialized)
        GTEST_SKIP() << "needs a fresh process";
    // A marker text, to show that a successful commit does not write to the message at all.
    std::string error = "untouched";
    EXPECT_TRUE(mod_runtime_commit((fs::path(KV_MOD_DONORS) / "donor.iso").string(), &error, true));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(state().disc_sha256.empty());
    EXPECT_EQ(counter("startup.disc_hash"), 0u);
    EXPECT_FALSE(state().plan.ok);
    EXPECT_TRUE(mod_runtime_fingerprint().empty());
}

TEST(ModCounters, EqualNamesShareAnEntryAndNamesPastTheTableAddToTheOverflow)
{
    uint64_t overflow = 0;
    // With no arrays and a capacity of 0 the call still reports the number of entries and the
    // overflow. The table may already hold names, so later counts are relative to this one.
    const int before = psx_mod_counters_snapshot(nullptr, nullptr, nullptr, 0, &overflow);
    // Two arrays with equal text but different addresses, so a table that compared pointers would
    // make two entries. Equal literals might share one address and hide that.
    static char a[] = "count.same", b[] = "count.same";
    psx_mod_counter_add(a, 2);
    psx_mod_counter_add(b, 3);
    // Empty and null names are ignored, so the entry count below rises by one and not by more.
    psx_mod_counter_add("", 9);
    psx_mod_counter_add(nullptr, 9);
    EXPECT_EQ(psx_mod_counters_snapshot(nullptr, nullptr, nullptr, 0, nullptr), before + 1);
    EXPECT_EQ(counter("count.same"), 5u);

    static std::vector<std::string> names;
    // Static storage and the reserve keep the strings alive and in place, so the character
    // pointers handed to the counter calls stay valid after the test.
    names.reserve(200);
    // Fills the table exactly: the earlier entries, "count.same" and these make 128. With 3
    // entries before, 124 names are added (3 + 1 + 124). The earlier count must not exceed 127, or
    // the difference would turn negative and convert to a huge size.
    for (int i = 0; names.size() < size_t(127 - before); i++)
        names.push_back("count." + std::to_string(i));
    for (const std::string& n : names)
        psx_mod_counter_add(n.c_str(), 1);
    EXPECT_EQ(psx_mod_counters_snapshot(nullptr, nullptr, nullptr, 0, &overflow), 128);
    const uint64_t full = overflow;
    // The table is full, so this name gets no entry and its amount, 7, goes to the overflow.
    psx_mod_counter_add("count.late", 7);
    const char* got_names[2] = {};
    uint64_t values[2] = {}, frames[2] = {};
    // Room for two entries limits what is copied, not what is returned: the result is still 128.
    EXPECT_EQ(psx_mod_counters_snapshot(got_names, values, frames, 2, &overflow), 128);
    EXPECT_EQ(overflow, full + 7);
    EXPECT_EQ(counter("count.late"), 0u);
    EXPECT_NE(got_names[1], nullptr);
}

}  // namespace
