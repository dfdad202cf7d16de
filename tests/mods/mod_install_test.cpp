// Installing package versions from ZIP archives (fixtures made by
// make_zip_fixtures.py with Python's zipfile, broken ones patched from good
// ones) and removing installed versions.
#include "mods/mod_package_manager.h"

#include <gtest/gtest.h>

#include "runtime/cdrom/cdrom.h"
#include "tests/mods/mod_test_files.h"
#include "tests/support/scratch_dir.h"

#ifndef KV_TEST_OUT
#error "KV_TEST_OUT must name a folder of the build"
#endif
#ifndef KV_ZIP_FIXTURES
#error "KV_ZIP_FIXTURES must name the folder of the archive fixtures"
#endif

using namespace KestravinV4;
namespace fs = std::filesystem;
using kv_test::write_text;

namespace {

// Fixture archives are installed into a scratch mods folder, and the tests compare the returned
// error, the catalog and the folder tree with what should be there. An install extracts under
// .staging and ends up in installed/id/version, so the tree shows how far a refused archive got:
// nothing at all, or an empty .staging. The removal test writes manifests by hand and scans them,
// then switches features off step by step to lift one refusal after another.
const fs::path k_fixtures = KV_ZIP_FIXTURES;

// EXPECT and not ASSERT, because ASSERT needs a function returning void. A file that cannot be
// read marks the test failed and yields whatever was read, so the caller carries on.
std::vector<uint8_t> bytes_of(const fs::path& file)
{
    std::vector<uint8_t> out;
    EXPECT_TRUE(read_file(file, out, nullptr)) << file;
    return out;
}

// Every file and folder below dir, relative, in order.
std::vector<std::string> tree(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder gives the same empty list as an empty one, so a comparison with an empty
    // list does not tell the two apart.
    if (!fs::exists(dir, ec))
        return names;
    for (const auto& item : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(item.path(), dir).generic_string());
    // Directory iteration has no specified order, and the callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// The manager is built from the folder's path, so dir must stay declared before m. Destruction
// runs the other way round, and the manager is gone before its folder is.
struct Mods {
    kv_test::ScratchDir dir{"mod_install_", KV_TEST_OUT};
    ModPackageManager m{dir.path()};

    std::string install_error(const std::string& fixture)
    {
        std::string error;
        EXPECT_FALSE(m.install_archive(k_fixtures / fixture, nullptr, nullptr, &error)) << fixture;
        return error;
    }
};

TEST(ModInstall, ArchivesInstallByteForByte)
{
    for (const char* fixture : {"stored.zip", "deflated.zip", "deflated_fast.zip", "commented.zip"}) {
        SCOPED_TRACE(fixture);
        // A new folder and manager for each archive: all four hold zp 1.0.0, and a second install
        // of that version would be refused.
        Mods t;
        std::string id, version, error;
        ASSERT_TRUE(t.m.install_archive(k_fixtures / fixture, &id, &version, &error)) << error;
        EXPECT_EQ(id, "zp");
        EXPECT_EQ(version, "1.0.0");
        const fs::path installed = t.m.installed_root() / "zp/1.0.0";
        // This archive is checked on one payload file alone; the continue also skips the folder,
        // link and staging checks below.
        if (std::string(fixture) == "commented.zip") {
            EXPECT_EQ(bytes_of(installed / "data/abc.bin"), bytes_of(k_fixtures / "payload/data/abc.bin"));
            continue;
        }
        for (const char* name : {"data/abc.bin", "data/noise.bin", "data/runs.bin", "dir/file.bin", "empty.bin"})
            EXPECT_EQ(bytes_of(installed / name), bytes_of(k_fixtures / "payload" / name)) << name;
        // The folder holds no file that would create it on the way, so its own archive entry has
        // to.
        EXPECT_TRUE(fs::is_directory(installed / "empty"));
        // A link entry is written as the plain file of its stored bytes.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(installed / "data/link.bin")));
        // The seven stored bytes spell abc.bin, the link's target, and they must arrive as content
        // without being followed.
        EXPECT_EQ(bytes_of(installed / "data/link.bin"), std::vector<uint8_t>({'a', 'b', 'c', '.', 'b', 'i', 'n'}));
        // Published whole: the staging folder is empty again.
        EXPECT_EQ(tree(t.dir / ".staging"), std::vector<std::string>{});
    }
}

TEST(ModInstall, InstalledVersionReadsFromItsInstalledPlace)
{
    Mods t;
    std::string error;
    ASSERT_TRUE(t.m.install_archive(k_fixtures / "deflated.zip", nullptr, nullptr, &error)) << error;
    const fs::path installed = t.m.installed_root() / "zp/1.0.0";
    // A reference into the catalog, still read after legacy.zip is installed below, so that
    // install must leave this entry in place.
    const ModPackage& p = t.m.catalog.at("zp").at("1.0.0");
    EXPECT_EQ(p.origin, ModPackageOrigin::installed);
    EXPECT_EQ(p.directory, installed);
    ASSERT_EQ(p.overlays.size(), 1u);
    // Files are extracted under .staging first, so a path recorded there would point nowhere after
    // publishing. The patch path of the legacy package is checked for the same reason.
    EXPECT_EQ(p.overlays[0].file, installed / "data/abc.bin");
    // Compares addresses: the selected package is the catalog's own entry, not a copy.
    EXPECT_EQ(t.m.selected_package("zp"), &p);
    EXPECT_TRUE(t.m.feature_enabled("zp", "f"));

    ASSERT_TRUE(t.m.install_archive(k_fixtures / "legacy.zip", nullptr, nullptr, &error)) << error;
    const ModPackage& legacy = t.m.catalog.at("zl").at("2.0.0");
    ASSERT_EQ(legacy.derived_discs.size(), 1u);
    EXPECT_EQ(legacy.derived_discs[0].patch, t.m.installed_root() / "zl/2.0.0/p.vcdiff");

    // A scan of the same tree finds the same package.
    ModPackageManager rescanned(t.dir.path());
    ASSERT_TRUE(rescanned.scan(&error)) << error;
    EXPECT_EQ(rescanned.catalog.at("zp").at("1.0.0").overlays[0].file, p.overlays[0].file);
}

// Archives refused before anything is written: no staging folder, nothing
// installed.
TEST(ModInstall, ArchivesRefusedBeforeWriting)
{
    // The errors are std::string because the one for nul.zip contains a NUL. Its length is
    // therefore given: 17 characters of "unsafe ZIP path: " and 9 of the entry name, NUL included,
    // make 26.
    const struct {
        const char* fixture;
        std::string error;
    } cases[] = {
        {"short.zip", "not a ZIP archive"},
        {"no_end.zip", "ZIP end record is missing"},
        {"end_only.zip", "archive root does not contain manifest.toml"},
        {"entries_4097.zip", "ZIP central directory is invalid"},
        {"nested.zip", "archive root does not contain manifest.toml"},
        {"slip.zip", "unsafe ZIP path: ../x"},
        {"drive.zip", "unsafe ZIP path: C:/x"},
        {"absolute.zip", "unsafe ZIP path: /tmp/x"},
        {"nul.zip", std::string("unsafe ZIP path: x/../..\0y", 26)},
        {"too_big.zip", "expanded archive exceeds the size limit"},
        {"encrypted.zip", "encrypted ZIP entries are not supported"},
        {"bzip2.zip", "ZIP compression method is not supported"},
        {"missing.zip", "cannot open " + (k_fixtures / "missing.zip").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        Mods t;
        EXPECT_EQ(t.install_error(c.fixture), c.error);
        // Lists the whole mods folder, so even an empty .staging would fail here.
        EXPECT_EQ(tree(t.dir.path()), std::vector<std::string>{});
        EXPECT_TRUE(t.m.catalog.empty());
    }
}

// Archives refused while extracting or after: the staging folder goes, the
// installed root and the catalog stay as they were.
TEST(ModInstall, LateRefusalsLeaveOnlyTheStagingRoot)
{
    const struct {
        const char* fixture;
        std::string error;
    } cases[] = {
        {"bad_crc.zip", "ZIP entry checksum failed: data/z.bin"},
        {"stored_sizes.zip", "stored ZIP entry has inconsistent size"},
        {"inflate_short.zip", "cannot inflate ZIP entry: data/z.bin"},
        {"inflate_long.zip", "cannot inflate ZIP entry: data/z.bin"},
        {"bad_local.zip", "ZIP local entry is invalid"},
        {"bad_payload.zip", "ZIP entry payload is invalid"},
        // Exactly at the limit passes the size check; the stored entry whose
        // sizes then disagree is refused before its content is allocated.
        {"at_limit.zip", "stored ZIP entry has inconsistent size"},
        {"dev_only.zip",
         "this package contains only developer-channel features, which are not available in this build"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        Mods t;
        // Needed for dev_only.zip, which is refused because its features are not available in this
        // build.
        t.m.developer_features_available = false;
        // An existing version gives a refusal something to damage. Its text is no real manifest,
        // which does not matter as this test does not scan.
        write_text(t.dir / "installed/keep/1.0.0/manifest.toml", "kept");
        EXPECT_EQ(t.install_error(c.fixture), c.error);
        // The per-archive folder inside .staging must be gone, while .staging itself remains. The
        // list compares names, not contents.
        EXPECT_EQ(tree(t.dir.path()),
                  (std::vector<std::string>{".staging", "installed", "installed/keep", "installed/keep/1.0.0",
                                            "installed/keep/1.0.0/manifest.toml"}));
        EXPECT_TRUE(t.m.catalog.empty());
    }
    Mods t;
    const std::string error = t.install_error("bad_manifest.zip");
    // The message begins with a path inside the scratch folder, so it cannot sit in the table
    // above; rfind from position 0 tests for that beginning.
    EXPECT_EQ(error.rfind((t.dir / ".staging").string(), 0), 0u) << error;
    EXPECT_EQ(tree(t.dir.path()), std::vector<std::string>{".staging"});
}

TEST(ModInstall, InstalledVersionsAndStagingLeftoversAreNeverOverwritten)
{
    Mods t;
    std::string error;
    ASSERT_TRUE(t.m.install_archive(k_fixtures / "small_stored.zip", nullptr, nullptr, &error)) << error;
    const fs::path installed = t.m.installed_root() / "zp/1.0.0";
    const std::vector<std::string> before = tree(t.dir.path());
    // Another archive of the same version.
    EXPECT_EQ(t.install_error("second.zip"), "package version is already installed");
    EXPECT_EQ(tree(t.dir.path()), before);
    // Equal trees prove equal names alone, so the manifest's text is searched as well to show that
    // it was not replaced.
    EXPECT_EQ(kv_test::read_text(installed / "manifest.toml").find("another build"), std::string::npos);
    EXPECT_EQ(t.m.catalog.at("zp").size(), 1u);

    // What a crash left in staging stops the same archive until removed.
    Mods u;
    std::vector<uint8_t> archive = bytes_of(k_fixtures / "second.zip");
    // The staging folder is named after the CRC-32 of the whole archive, in decimal. The same
    // bytes therefore always meet the same folder, which is how a leftover blocks this archive.
    const fs::path staging =
        u.dir / ".staging" / ("install-" + std::to_string(crc32_compute(archive.data(), archive.size())));
    write_text(staging / "leftover", "x");
    EXPECT_EQ(u.install_error("second.zip"), "install staging path already exists; remove " + staging.string());
    // The refusal must not clear the folder by itself; removing it is left to the user, whom the
    // message gives the path.
    EXPECT_TRUE(fs::exists(staging / "leftover"));
    fs::remove_all(staging);
    // The same manager succeeds once the folder is gone, so the earlier refusal left nothing
    // behind that blocks a retry.
    EXPECT_TRUE(u.m.install_archive(k_fixtures / "second.zip", nullptr, nullptr, &error)) << error;
}

// A feature-style package with one feature, then body.
std::string manifest(const std::string& id, const std::string& version, const std::string& body = "",
                     int format_version = 6, const std::string& feature = "f", bool on = true)
{
    // The body follows the feature's last key, so it has to open with a table header of its own;
    // bare keys would become part of the feature in TOML.
    return "format_version = " + std::to_string(format_version) + "\nid = \"" + id + "\"\nversion = \"" + version +
           "\"\nname = \"N\"\n[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"" + feature +
           "\"\nname = \"F\"\ndefault_enabled = " + (on ? "true" : "false") + "\n" + body;
}

TEST(ModRemove, KeepsVersionsInForceAndBundledOnes)
{
    Mods t;
    write_text(t.dir / "installed/a/1.0.0/manifest.toml", manifest("a", "1.0.0"));
    write_text(t.dir / "installed/a/2.0.0/manifest.toml", manifest("a", "2.0.0"));
    // The bound <2.0.0 excludes the newest a, so b holds on to 1.0.0 although 2.0.0 is the version
    // in force.
    write_text(t.dir / "installed/b/1.0.0/manifest.toml",
               manifest("b", "1.0.0", "[[dependency]]\nid = \"a\"\nversion = \"<2.0.0\"\n"));
    write_text(t.dir / "bundled/c/1.0.0/manifest.toml", manifest("c", "1.0.0"));
    write_text(t.dir / "installed/d/1.0.0/manifest.toml", manifest("d", "1.0.0"));
    // e's feature switches on h's feature x, which is off by default.
    write_text(t.dir / "installed/e/1.0.0/manifest.toml",
               manifest("e", "1.0.0", "[[requirement]]\nfeature = \"f\"\npackage = \"h\"\nrequires_feature = \"x\"\n", 7));
    write_text(t.dir / "installed/h/1.0.0/manifest.toml", manifest("h", "1.0.0", "", 6, "x", false));
    std::string error;
    ASSERT_TRUE(t.m.scan(&error)) << error;
    // A manifest passed over with a message would make the refusals below fail, or succeed for the
    // wrong reason.
    ASSERT_TRUE(t.m.scan_messages.empty()) << t.m.scan_messages[0];

    // a 2.0.0 is in force (newest) with f on by default.
    EXPECT_FALSE(t.m.remove_version("a", "2.0.0", &error));
    EXPECT_EQ(error, "cannot remove an active package version");
    // a 1.0.0 is what the active b depends on.
    EXPECT_FALSE(t.m.remove_version("a", "1.0.0", &error));
    EXPECT_EQ(error, "cannot remove a version required by b");
    // Switched off first so that the refusal can come from c being bundled and not from it being
    // active.
    ASSERT_TRUE(t.m.set_feature_enabled("c", "f", false, &error)) << error;
    EXPECT_FALSE(t.m.remove_version("c", "1.0.0", &error));
    EXPECT_EQ(error, "cannot remove a bundled package; it ships with the game");
    // h's own feature is off by default, so what keeps it is the requirement. That is made by a
    // feature, and the message names package and feature, e/f, where a dependency names the
    // package alone.
    EXPECT_FALSE(t.m.remove_version("h", "1.0.0", &error));
    EXPECT_EQ(error, "cannot remove a version required by e/f");
    EXPECT_FALSE(t.m.remove_version("d", "9.0.0", &error));
    EXPECT_EQ(error, "package version is not installed");
    // Checked after the refusals, since an error could still be returned with the files already
    // deleted.
    EXPECT_TRUE(fs::exists(t.dir / "installed/a/1.0.0/manifest.toml"));

    // With b's feature off nothing depends on a 1.0.0 any more.
    ASSERT_TRUE(t.m.set_feature_enabled("b", "f", false, &error)) << error;
    ASSERT_TRUE(t.m.remove_version("a", "1.0.0", &error)) << error;
    EXPECT_FALSE(fs::exists(t.dir / "installed/a/1.0.0"));
    EXPECT_EQ(t.m.catalog.at("a").size(), 1u);
    // The last version of an id takes the id with it; its selection stays.
    ASSERT_TRUE(t.m.set_feature_enabled("d", "f", false, &error)) << error;
    ASSERT_TRUE(t.m.remove_version("d", "1.0.0", &error)) << error;
    EXPECT_FALSE(t.m.catalog.count("d"));
    EXPECT_TRUE(t.m.selections.count("d"));
}

}  // namespace
