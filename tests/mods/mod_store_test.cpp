// The package store and the state file over package trees made in a
// temporary folder: what a scan admits, the legacy catalog's migration, and
// state.toml in both directions.
#include "mods/mod_package_manager.h"

#include <gtest/gtest.h>

#include "tests/mods/mod_test_files.h"
#include "tests/support/scratch_dir.h"

#ifndef KV_TEST_OUT
#error "KV_TEST_OUT must name a folder of the build"
#endif

using namespace KestravinV4;
namespace fs = std::filesystem;
using kv_test::write_text;

namespace {

// A feature-style package: feature f (default on) and g of the given
// channel, f owning a boolean option.
std::string manifest(const std::string& id, const std::string& version, const std::string& g_channel = "stable")
{
    // The option names g as its feature, and g leaves default_enabled out and so starts off.
    // Stripping g therefore has to take the option along.
    return "format_version = 6\nid = \"" + id + "\"\nversion = \"" + version +
           "\"\nname = \"N\"\n[[target]]\ngame_id = \"*\"\n"
           "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
           "[[feature]]\nid = \"g\"\nname = \"G\"\nchannel = \"" + g_channel + "\"\n"
           "[[option]]\nfeature = \"g\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n";
}

// Has no [[feature]] table, which makes it a legacy package. The dot in the option id is
// deliberate: a bare TOML key v.1 would mean a nested table, so the state file has to quote it.
std::string legacy_manifest(const std::string& id, const std::string& version)
{
    return "format_version = 1\nid = \"" + id + "\"\nversion = \"" + version +
           "\"\nname = \"L\"\n[[target]]\ngame_id = \"*\"\n"
           "[[option]]\nid = \"v.1\"\nlabel = \"V\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 0\n";
}

TEST(ModPackageStore, ScanAdmitsMatchingDirectoriesInstalledOverBundled)
{
    kv_test::ScratchDir dir("mod_store_", KV_TEST_OUT);
    // The root does not exist yet, and a scan of it still succeeds with an empty catalog.
    ModPackageManager m(dir / "missing");
    std::string error;
    EXPECT_TRUE(m.scan(&error));  // no root, no roots: no packages
    EXPECT_TRUE(m.catalog.empty());

    m.set_root(dir.path());
    // Version 1.0.0 of a is placed under both bundled and installed to see which copy wins; b
    // exists just as bundled, so it must still be admitted.
    write_text(dir / "bundled/a/1.0.0/manifest.toml", manifest("a", "1.0.0"));
    write_text(dir / "bundled/b/2.0.0/manifest.toml", manifest("b", "2.0.0"));
    // Replacing zero characters at position 0 inserts the comment line in front, and the manifest
    // stays valid.
    write_text(dir / "installed/a/1.0.0/manifest.toml", manifest("a", "1.0.0").replace(0, 0, "# installed\n"));
    // The folder says 1.0.0 and the manifest 1.0.1, so the package is turned down.
    write_text(dir / "installed/c/1.0.0/manifest.toml", manifest("c", "1.0.1"));
    write_text(dir / "installed/d/1.0.0/manifest.toml", "format_version = 1\n");
    fs::create_directories(dir / "installed/e/1.0.0");  // no manifest: no message
    write_text(dir / "installed/stray.txt", "");
    // Rejected packages do not fail the scan: it returns true, leaves c and d out of the catalog
    // and gives one message for each.
    ASSERT_TRUE(m.scan(&error)) << error;

    ASSERT_EQ(m.catalog.size(), 2u);
    EXPECT_EQ(m.catalog.at("a").at("1.0.0").origin, ModPackageOrigin::installed);
    EXPECT_EQ(m.catalog.at("b").at("2.0.0").origin, ModPackageOrigin::bundled);
    EXPECT_FALSE(m.catalog.count("c"));
    ASSERT_EQ(m.scan_messages.size(), 2u);
    // Directory iteration has no fixed order, so the messages are sorted before being checked by
    // index; the path of c sorts before that of d.
    std::sort(m.scan_messages.begin(), m.scan_messages.end());
    EXPECT_EQ(m.scan_messages[0],
              (dir / "installed/c/1.0.0/manifest.toml").string() + ": package path does not match manifest id/version");
    // Finding the text at position 0 means the message starts with the manifest's path. The reason
    // after it is left open.
    EXPECT_EQ(m.scan_messages[1].rfind((dir / "installed/d/1.0.0/manifest.toml").string() + ": ", 0), 0u);
}

TEST(ModPackageStore, LegacyCatalogMovesIntoInstalled)
{
    kv_test::ScratchDir dir("mod_store_", KV_TEST_OUT);
    write_text(dir / "packages/a/1.0.0/manifest.toml", manifest("a", "1.0.0"));
    write_text(dir / "packages/a/1.0.0/art.png", "x");
    // The extra first line tells the two copies of b apart. The installed one must survive, so the
    // final text has to be without it.
    write_text(dir / "packages/b/1.0.0/manifest.toml", "# the legacy copy\n" + manifest("b", "1.0.0"));
    write_text(dir / "installed/b/1.0.0/manifest.toml", manifest("b", "1.0.0"));
    // A stray file does not keep the old folder alive: packages is gone after the scan.
    write_text(dir / "packages/readme.txt", "");
    ModPackageManager m(dir.path());
    std::string error;
    ASSERT_TRUE(m.scan(&error)) << error;
    EXPECT_TRUE(m.scan_messages.empty());
    EXPECT_FALSE(fs::exists(dir / "packages"));
    EXPECT_EQ(kv_test::read_text(dir / "installed/a/1.0.0/art.png"), "x");
    EXPECT_EQ(kv_test::read_text(dir / "installed/b/1.0.0/manifest.toml"), manifest("b", "1.0.0"));
    EXPECT_EQ(m.catalog.size(), 2u);
}

TEST(ModPackageStore, DeveloperFeaturesAreStrippedWhenUnavailable)
{
    kv_test::ScratchDir dir("mod_store_", KV_TEST_OUT);
    write_text(dir / "installed/a/1.0.0/manifest.toml", manifest("a", "1.0.0", "developer"));
    ModPackageManager m(dir.path());
    // Has to be set before scan(), because the stripping shows in the catalog that the scan
    // builds.
    m.developer_features_available = false;
    std::string error;
    ASSERT_TRUE(m.scan(&error)) << error;
    const ModPackage& p = m.catalog.at("a").at("1.0.0");
    ASSERT_EQ(p.features.size(), 1u);
    EXPECT_EQ(p.features[0].id, "f");
    EXPECT_TRUE(p.options.empty());  // g's option went with it

    // Works on a copy, so the catalog entry stays as it is. With f moved to the developer channel
    // no feature would remain, and the function reports that by returning false.
    ModPackage only_developer = p;
    only_developer.features[0].channel = ModChannel::developer;
    EXPECT_FALSE(ModPackageManager::strip_developer_features(only_developer));
}

// ---- state.toml ----------------------------------------------------------------------

class ModStateFile : public ::testing::Test {
protected:
    // Declared before m, whose constructor needs the finished folder path.
    kv_test::ScratchDir dir{"mod_state_", KV_TEST_OUT};
    ModPackageManager m{dir.path()};

    // The scan comes first because saving consults the catalog for feature defaults. One
    // feature-style package and one legacy package cover both kinds of state.
    void SetUp() override
    {
        write_text(dir / "installed/a/1.0.0/manifest.toml", manifest("a", "1.0.0"));
        write_text(dir / "installed/l/1.0.0/manifest.toml", legacy_manifest("l", "1.0.0"));
        std::string error;
        ASSERT_TRUE(m.scan(&error)) << error;
    }
    fs::path state() const { return dir / "state.toml"; }
};

TEST_F(ModStateFile, NoSelectionsIsOneLine)
{
    std::string error;
    ASSERT_TRUE(m.save_state(&error)) << error;
    EXPECT_EQ(kv_test::read_text(state()), "format_version = 2\n");
    // This entry exists in memory alone. Its disappearance shows that loading replaces the
    // selections instead of merging into them.
    m.selections["a"];
    ASSERT_TRUE(m.load_state(&error)) << error;
    EXPECT_TRUE(m.selections.empty() && m.sources.empty());
}

TEST_F(ModStateFile, RoundTripsSelectionsAndAwkwardTexts)
{
    // Holds a quote, a backslash, line breaks, a tab and two control characters, which a TOML
    // basic string needs escaped or which are easily lost, followed by multi-byte UTF-8 that must
    // come through unchanged.
    const std::string awkward = "q\"b\\n\nr\rt\tz\x01\x7f é ✓";
    m.sources["disc"] = fs::path("/d/" + awkward);
    ModSelection& l = m.selections["l"];
    l.enabled = true;
    l.values["v.1"] = "7";
    ModSelection& a = m.selections["a"];
    // The fields are enabled, is_explicit, values and resources. f defaults to on and is
    // explicitly off here, so a lost choice would come back as on.
    a.features["f"] = {false, true, {{"x", awkward}}, {{"r", "/p/" + awkward}}};
    a.features["g"] = {false, false, {}, {}};  // no choice: written with g's default (off)
    // Version 3.0.0 is not in the catalog. The chosen version survives the round trip, while the
    // enabled flag does not.
    m.selections["gone"].version = "3.0.0";
    m.selections["gone"].enabled = true;  // not written: no such version
    std::string error;
    ASSERT_TRUE(m.save_state(&error)) << error;

    // Copied first because load_state() overwrites m.selections.
    const ModSelections saved = m.selections;
    ASSERT_TRUE(m.load_state(&error)) << error;
    EXPECT_EQ(m.sources.at("disc"), fs::path("/d/" + awkward));
    EXPECT_TRUE(m.selections.at("l").enabled);
    EXPECT_EQ(m.selections.at("l").values, saved.at("l").values);
    const ModFeatureSelection& f = m.selections.at("a").features.at("f");
    EXPECT_TRUE(f.is_explicit);
    EXPECT_FALSE(f.enabled);
    EXPECT_EQ(f.values.at("x"), awkward);
    EXPECT_EQ(f.resources.at("r"), "/p/" + awkward);
    // g went in without a choice, but the file gives it a plain enabled value, so it comes back as
    // an explicit one.
    EXPECT_TRUE(m.selections.at("a").features.at("g").is_explicit);
    EXPECT_FALSE(m.selections.at("a").features.at("g").enabled);
    EXPECT_EQ(m.selections.at("gone").version, "3.0.0");
    EXPECT_FALSE(m.selections.at("gone").enabled);

    // A feature following its default is written with it: f defaults on.
    m.selections["a"].features["f"].is_explicit = false;
    ASSERT_TRUE(m.save_state(&error)) << error;
    ASSERT_TRUE(m.load_state(&error)) << error;
    EXPECT_TRUE(m.selections.at("a").features.at("f").enabled);
}

// A text the next load could not read is refused before anything is written.
TEST_F(ModStateFile, TextThatIsNotUtf8IsRefusedAndTheOldFileKept)
{
    m.selections["l"].enabled = true;
    std::string error;
    // Writes a good file first, so there is something that the refused save could damage.
    ASSERT_TRUE(m.save_state(&error)) << error;
    const std::string before = kv_test::read_text(state());
    // The bytes ff and fe cannot occur in UTF-8.
    m.selections["a"].features["f"].resources["r"] = "/p/\xff\xfe";
    EXPECT_FALSE(m.save_state(&error));
    EXPECT_EQ(error, "cannot save state: 1 text(s) are not UTF-8");
    EXPECT_EQ(kv_test::read_text(state()), before);
    // The two entries are the installed folder and state.toml.
    EXPECT_EQ(kv_test::entry_count(dir.path()), 2u) << "no temporary is left";
}

TEST_F(ModStateFile, ReadsBothVersionsAndRefusesDamagedFiles)
{
    struct Case {
        const char* what;
        std::string text;
        // A dash means that loading must fail but the wording is not fixed, so just the leading
        // file path is checked.
        std::string message;  // empty: loads
    };
    // The second row is used again by index after the loop, so new rows belong after it.
    const Case cases[] = {
        {"version 3", "format_version = 3\n", "unsupported state format_version"},
        {"version 1 has no features",
         "format_version = 1\n[[package]]\nid = \"a\"\nenabled = \"yes\"\n"
         "[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n",
         ""},
        {"feature without enabled", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\n", "-"},
        {"float value", "format_version = 2\n[[package]]\nid = \"l\"\nvalues = {x = 1.5}\n",
         "state option values must be scalar"},
        {"float feature value", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n"
                                "values = {x = 1.5}\n",
         "state feature option values must be scalar"},
        {"package id", "format_version = 2\n[[package]]\nid = \"A\"\n", "invalid state package id"},
        {"feature identity", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"F\"\nenabled = true\n",
         "invalid state feature identity"},
        {"source name", "format_version = 2\n[sources]\nDisc = \"/d\"\n", "invalid shared source binding"},
        {"resource id", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n"
                        "resources = {R = \"/p\"}\n",
         "invalid state feature resource id"},
        {"resource path", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n"
                          "resources = {r = 1}\n",
         "state feature resource paths must be strings"},
        {"syntax", "format_version = 2\n[[package]\n", "-"},
    };
    for (const Case& c : cases) {
        // Loads a good file before each case, so that there are selections to lose. Empty
        // selections after a failure then come from the failed load and not from an earlier case.
        write_text(state(), "format_version = 2\n[[package]]\nid = \"l\"\nenabled = true\n");
        std::string error;
        ASSERT_TRUE(m.load_state(&error)) << error;
        write_text(state(), c.text);
        const bool loaded = m.load_state(&error);
        if (c.message.empty()) {
            EXPECT_TRUE(loaded) << c.what << ": " << error;
            continue;
        }
        EXPECT_FALSE(loaded) << c.what;
        if (c.message != "-") {
            EXPECT_EQ(error, state().string() + ": " + c.message) << c.what;
        }
        EXPECT_EQ(error.rfind(state().string() + ": ", 0), 0u) << c.what;
        EXPECT_TRUE(m.selections.empty()) << c.what << ": a damaged file gives no selections";
    }
    // Version 1: enabled of another type is off, features are not read.
    write_text(state(), cases[1].text);
    std::string error;
    ASSERT_TRUE(m.load_state(&error));
    EXPECT_FALSE(m.selections.at("a").enabled);
    EXPECT_TRUE(m.selections.at("a").features.empty());
    // Scalars of every kind become texts.
    write_text(state(), "format_version = 2\n[[package]]\nid = \"l\"\nvalues = {b = true, i = 7, s = \"x\"}\n"
                        "[[feature]]\npackage_id = \"z\"\nid = \"f\"\nenabled = true\n");
    ASSERT_TRUE(m.load_state(&error)) << error;
    EXPECT_EQ(m.selections.at("l").values,
              (std::map<std::string, std::string>{{"b", "true"}, {"i", "7"}, {"s", "x"}}));
    EXPECT_FALSE(m.selections.at("z").enabled);  // made for its feature
}

}  // namespace
