// Selections over small catalogs: the version in force, effective values and
// resource paths, changes with their requirement cascades and constraint
// checks, and the features other packages' requirements pull in.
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

// Returns the top of a format 9 manifest, to which the tests append feature, option and constraint
// tables. The top text goes in before [[target]] because a TOML key belongs to the last table
// header above it: a package-level key placed any later would land inside the target table.
std::string head(const std::string& id, const std::string& version, const std::string& top = "")
{
    return "format_version = 9\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"N\"\n" + top +
           "[[target]]\ngame_id = \"*\"\n";
}

// The id doubles as the display name, so messages that quote either one show the same letter. A
// feature is written as default off unless the caller passes true.
std::string feature(const std::string& id, bool on = false)
{
    return "[[feature]]\nid = \"" + id + "\"\nname = \"" + id + "\"\ndefault_enabled = " + (on ? "true" : "false") +
           "\n";
}

// Option and value are written as a pair, and the option decides: with an empty option the value
// is dropped and the constraint asks just for the required feature to be on.
std::string requires_feature(const std::string& owner, const std::string& required, const std::string& option = "",
                             const std::string& value = "")
{
    return "[[constraint]]\nfeature = \"" + owner + "\"\nkind = \"requires_feature\"\nrequires_feature = \"" +
           required + "\"\n" +
           (option.empty() ? "" : "requires_option = \"" + option + "\"\nrequires_value = \"" + value + "\"\n");
}

// The option names feature b as its owner, so this text fits just a package that also declares b.
// It starts at slow, which lets a test tell a value set by a requirement (fast) from the default.
const std::string k_mode = "[[option]]\nfeature = \"b\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"choice\"\n"
                           "default = \"slow\"\nchoice = [{value = \"slow\", label = \"S\"}, {value = \"fast\", label = \"F\"}]\n";

// Each test gets its own scratch folder with a manager rooted in it. The usual order is install(),
// then scan(), then calls on m: install() writes text to disk, and the catalog knows nothing of it
// until a scan.
class ModSelectionRules : public ::testing::Test {
protected:
    // Must stay declared above m: members are built in declaration order, and m takes its root
    // from dir.path().
    kv_test::ScratchDir dir{"mod_select_", KV_TEST_OUT};
    ModPackageManager m{dir.path()};

    // The same id and version go into the folder names and the manifest text, because a scan turns
    // down a package whose path disagrees with its manifest.
    void install(const std::string& id, const std::string& version, const std::string& body,
                 const std::string& top = "")
    {
        write_text(dir / "installed" / id / version / "manifest.toml", head(id, version, top) + body);
    }
    // A fatal assertion in a helper returns from the helper alone, so after a failed scan the
    // calling test goes on and may report further failures.
    void scan()
    {
        std::string error;
        ASSERT_TRUE(m.scan(&error)) << error;
        // A rejected manifest does not make scan() fail, it leaves a message; without this check a
        // typo in a test's manifest would show up later as a missing package. The streamed element
        // is read just when the assertion fails, so an empty list is not indexed.
        ASSERT_TRUE(m.scan_messages.empty()) << m.scan_messages[0];
    }
};

TEST_F(ModSelectionRules, VersionInForce)
{
    // The first row fails if versions are compared as text, where "1.9.0" sorts after "1.10.0".
    // The second puts a prerelease below its own release, and the third puts that prerelease above
    // a release with a lower number.
    const struct {
        std::vector<std::string> versions;
        std::string newest;
    } cases[] = {
        {{"1.9.0", "1.10.0"}, "1.10.0"},
        {{"2.0.0-rc1", "2.0.0"}, "2.0.0"},
        {{"2.0.0-rc1", "1.10.0"}, "2.0.0-rc1"},
    };
    for (const auto& c : cases) {
        ModCatalog catalog;
        for (const std::string& v : c.versions)
            catalog["p"][v].version = v;
        // The catalog is filled by hand and the selections are empty, so nothing is chosen and the
        // newest version has to win.
        const ModPackage* p = find_selected(catalog, "p", {});
        ASSERT_TRUE(p);
        EXPECT_EQ(p->version, c.newest);
    }
    install("p", "1.0.0", feature("f"));
    scan();
    m.selections["p"].version = "1.0.1";  // chosen but not installed: nothing in force
    // Indexing the map is enough to create the entry. It is dormant because no package has that
    // id, while p, whose chosen version is missing, is not listed: the package itself is there.
    m.selections["gone"];
    EXPECT_EQ(m.selected_package("p"), nullptr);
    EXPECT_EQ(m.dormant_selections(), std::vector<std::string>{"gone"});
    std::string error;
    // The leading zero is not normalised away: "01.0.0" does not select the installed 1.0.0.
    EXPECT_FALSE(m.select_version("p", "01.0.0", &error));
    EXPECT_EQ(error, "package version is not installed");
    EXPECT_TRUE(m.select_version("p", "1.0.0", &error));
    EXPECT_NE(m.selected_package("p"), nullptr);
}

// The order of the steps matters. Defaults are read while p has no selection entry, and the later
// setters create one; moving a setter up would hide the no-entry case.
TEST_F(ModSelectionRules, EffectiveStatesAndValues)
{
    // Without a [[feature]] table the package counts as legacy, and its option has no owner. The
    // checks below reach it through a feature called "legacy".
    install("legacy", "1.0.0",
            "[[option]]\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 4\n");
    install("p", "1.0.0", feature("on", true) + feature("off") +
                              "[[option]]\nfeature = \"off\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\n"
                              "min = 0\nmax = 9\ndefault = 4\n");
    scan();
    // No selection entry: the legacy feature is off, the others follow their defaults.
    EXPECT_FALSE(m.feature_enabled("legacy", "legacy"));
    EXPECT_TRUE(m.feature_enabled("p", "on"));
    EXPECT_FALSE(m.feature_enabled("p", "off"));
    EXPECT_EQ(m.feature_option_value("p", "off", "n"), "4");

    // A stored value makes an entry that holds no choice: the default still rules.
    std::string error;
    ASSERT_TRUE(m.set_feature_option("p", "off", "n", "6", &error)) << error;
    EXPECT_FALSE(m.selections.at("p").features.at("off").is_explicit);
    EXPECT_FALSE(m.feature_enabled("p", "off"));
    EXPECT_EQ(m.feature_option_value("p", "off", "n"), "6");

    // The package-level switch and values serve legacy packages only.
    ASSERT_TRUE(m.set_enabled("legacy", true, &error)) << error;
    ASSERT_TRUE(m.set_option("legacy", "n", "2", &error)) << error;
    EXPECT_TRUE(m.feature_enabled("legacy", "legacy"));
    EXPECT_EQ(m.feature_option_value("legacy", "legacy", "n"), "2");
    // These fields are written directly because the setters refuse them for p, as the checks below
    // show. The stray 9 must not replace the feature's stored 6, nor may the package switch turn
    // the feature on.
    m.selections["p"].enabled = true;
    m.selections["p"].values["n"] = "9";
    EXPECT_FALSE(m.feature_enabled("p", "off"));
    EXPECT_EQ(m.feature_option_value("p", "off", "n"), "6");

    // Each call writes its own text, so they are checked one at a time.
    auto check = [&](bool ok, const std::string& message) {
        EXPECT_FALSE(ok) << message;
        EXPECT_EQ(error, message);
    };
    check(m.set_enabled("p", true, &error), "feature-style packages must be enabled per feature");
    check(m.set_enabled("none", true, &error), "package is not installed");
    check(m.set_option("p", "n", "1", &error), "feature-style package options must name a feature");
    // The range is 0 to 9, so 10 is one past the maximum.
    check(m.set_option("legacy", "n", "10", &error), "invalid option value");
    check(m.set_option("legacy", "x", "1", &error), "unknown package option");
    check(m.set_feature_enabled("legacy", "legacy", true, &error), "unknown package feature");
    // Option n exists in p but belongs to feature off; naming feature on does not find it.
    check(m.set_feature_option("p", "on", "n", "1", &error), "unknown feature option");
    check(m.set_feature_option("p", "off", "n", "10", &error), "invalid feature option value");
}

TEST_F(ModSelectionRules, ResourcePaths)
{
    const std::string prepare = "prepare = \"prep\"\n";
    // The folder resource points at a plain file on purpose, and link at a name inside the package
    // whose target lies elsewhere. The last resource has no default and shares the source name
    // "disc" with package q.
    install("p", "1.0.0",
            feature("f") +
                "[[resource]]\nfeature = \"f\"\nid = \"file\"\nlabel = \"L\"\ndefault = \"art/a.png\"\n"
                "[[resource]]\nfeature = \"f\"\nid = \"folder\"\nlabel = \"L\"\nformat = \"folder\"\n"
                "default = \"art/a.png\"\n"
                "[[resource]]\nfeature = \"f\"\nid = \"link\"\nlabel = \"L\"\ndefault = \"out.png\"\n"
                "[[resource]]\nfeature = \"f\"\nid = \"src\"\nlabel = \"L\"\ninput_only = true\nshared_source = \"disc\"\n",
            prepare);
    write_text(dir / "installed/p/1.0.0/art/a.png", "x");
    write_text(dir / "outside.png", "x");
    // The joined path of out.png looks as if it were inside the package; following the link is
    // what reveals that it ends outside.
    fs::create_symlink(dir / "outside.png", dir / "installed/p/1.0.0/out.png");
    install("q", "1.0.0",
            feature("f") + "[[resource]]\nfeature = \"f\"\nid = \"src\"\nlabel = \"L\"\ninput_only = true\n"
                           "shared_source = \"disc\"\n",
            prepare);
    scan();

    const fs::path home = dir / "installed/p/1.0.0";
    EXPECT_EQ(m.feature_resource_path("p", "f", "file"), home / "art/a.png");  // as joined
    EXPECT_EQ(m.feature_resource_path("p", "f", "folder"), fs::path());        // a file where a folder is due
    EXPECT_EQ(m.feature_resource_path("p", "f", "link"), fs::path());          // leaves the package

    std::string error;
    // Every refusal must give both a false result and its exact message, for feature f of package
    // p.
    auto refused = [&](const std::string& resource, const fs::path& path, const std::string& message) {
        EXPECT_FALSE(m.set_feature_resource_path("p", "f", resource, path, &error)) << message;
        EXPECT_EQ(error, message);
    };
    // The path exists but is a directory, so existence alone does not satisfy a file resource.
    refused("file", dir / "installed", "selected resource path is not a file");
    refused("folder", dir / "missing", "selected resource path is not a directory");
    refused("file", fs::path(), "resource path is empty");
    refused("none", dir / "outside.png", "unknown feature resource");
    // A path the user picks may lie outside the package. The same outside.png was refused above
    // when a packaged default led to it.
    ASSERT_TRUE(m.set_feature_resource_path("p", "f", "file", dir / "outside.png", &error)) << error;
    EXPECT_EQ(m.feature_resource_path("p", "f", "file"), dir / "outside.png");

    // A shared source: the first package in id order that binds one, until
    // the source itself is bound.
    m.selections["q"].features["f"].resources["src"] = (dir / "q.bin").string();
    EXPECT_EQ(m.feature_resource_path("p", "f", "src"), dir / "q.bin");
    write_text(dir / "disc.bin", "");
    // The setter records the path under the source name in m.sources, not just for q, which is why
    // p now gets disc.bin ahead of the q.bin bound before.
    ASSERT_TRUE(m.set_feature_resource_path("q", "f", "src", dir / "disc.bin", &error)) << error;
    EXPECT_EQ(m.sources.at("disc"), dir / "disc.bin");
    EXPECT_EQ(m.feature_resource_path("p", "f", "src"), dir / "disc.bin");
}

TEST_F(ModSelectionRules, RequirementsTurnOnAndCascadesTurnOff)
{
    // The requirements form two groups: c needs a, and a needs b with mode fast; x and y need each
    // other. b needs nothing, so it can stand alone.
    install("p", "1.0.0",
            feature("a") + feature("b") + feature("c") + feature("x") + feature("y") + k_mode +
                requires_feature("a", "b", "mode", "fast") + requires_feature("c", "a") +
                requires_feature("x", "y") + requires_feature("y", "x"));
    scan();
    std::string error;
    // C turns on A, A turns on B with mode fast.
    ASSERT_TRUE(m.set_feature_enabled("p", "c", true, &error)) << error;
    EXPECT_TRUE(m.feature_enabled("p", "a") && m.feature_enabled("p", "b"));
    // A feature switched on by a requirement is stored as an explicit choice, so it no longer
    // follows its own default.
    EXPECT_TRUE(m.selections.at("p").features.at("b").is_explicit);
    EXPECT_EQ(m.feature_option_value("p", "b", "mode"), "fast");

    // B's mode moved away from what A needs: A, and C after it, go off, and
    // the change stands.
    ASSERT_TRUE(m.set_feature_option("p", "b", "mode", "slow", &error)) << error;
    EXPECT_FALSE(m.feature_enabled("p", "a"));
    EXPECT_FALSE(m.feature_enabled("p", "c"));
    EXPECT_TRUE(m.feature_enabled("p", "b"));

    // B off takes the chain with it; turning it on again turns nothing else on.
    ASSERT_TRUE(m.set_feature_enabled("p", "c", true, &error)) << error;
    ASSERT_TRUE(m.set_feature_enabled("p", "b", false, &error)) << error;
    EXPECT_FALSE(m.feature_enabled("p", "a") || m.feature_enabled("p", "c"));
    ASSERT_TRUE(m.set_feature_enabled("p", "b", true, &error)) << error;
    EXPECT_FALSE(m.feature_enabled("p", "a"));

    // Mutual requirements end.
    ASSERT_TRUE(m.set_feature_enabled("p", "x", true, &error)) << error;
    EXPECT_TRUE(m.feature_enabled("p", "y"));
}

TEST_F(ModSelectionRules, RefusedChangesLeaveSelectionsAndStateAsTheyWere)
{
    // Both options start at 1 and must satisfy lo <= hi, so raising lo alone to 2 breaks the rule.
    // The message names the options by label, Low and High, not by id.
    install("p", "1.0.0",
            feature("f", true) +
                "[[option]]\nfeature = \"f\"\nid = \"lo\"\nlabel = \"Low\"\ntype = \"integer\"\nmin = 0\nmax = 9\n"
                "default = 1\n"
                "[[option]]\nfeature = \"f\"\nid = \"hi\"\nlabel = \"High\"\ntype = \"integer\"\nmin = 0\nmax = 9\n"
                "default = 1\n"
                "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
                "options = [\"lo\", \"hi\"]\n" +
                feature("g"));
    scan();
    std::string error;
    ASSERT_TRUE(m.save_state(&error)) << error;
    // Kept as the baseline: a refused change must leave the file on disk exactly like this.
    const std::string state = kv_test::read_text(dir / "state.toml");

    EXPECT_FALSE(m.set_feature_option("p", "f", "lo", "2", &error));
    EXPECT_EQ(error, "p/f: Low must be less than or equal to High");
    // The empty entry made for a package without one is the one trace left.
    ASSERT_EQ(m.selections.size(), 1u);
    EXPECT_TRUE(m.selections.at("p").features.empty());
    EXPECT_EQ(kv_test::read_text(dir / "state.toml"), state);

    // Off, its constraint does not bind; on again, it does.
    ASSERT_TRUE(m.set_feature_enabled("p", "f", false, &error)) << error;
    // Accepted because f is off, leaving lo at 2 and hi at its default 1. Turning f on has to
    // recheck stored values, and it is refused with the same message.
    EXPECT_TRUE(m.set_feature_option("p", "f", "lo", "2", &error)) << error;
    EXPECT_FALSE(m.set_feature_enabled("p", "f", true, &error));
    EXPECT_EQ(error, "p/f: Low must be less than or equal to High");
    EXPECT_FALSE(m.feature_enabled("p", "f"));

    // A requirement of a legacy feature cannot be met.
    ModPackage& p = m.catalog.at("p").at("1.0.0");
    ModFeature legacy;
    legacy.id = "legacy";
    legacy.name = "L";
    legacy.legacy = true;
    p.features.push_back(legacy);
    ModConstraint needs_legacy;
    needs_legacy.feature = "g";
    needs_legacy.kind = ModConstraintKind::requires_feature;
    needs_legacy.requires_feature = "legacy";
    p.constraints.push_back(needs_legacy);
    // Counted before the call, since f already has an entry here. An equal count afterwards shows
    // that the refused change left no entry for g or for the legacy feature.
    const size_t entries = m.selections.at("p").features.size();
    EXPECT_FALSE(m.set_feature_enabled("p", "g", true, &error));
    EXPECT_EQ(error, "g: has an invalid feature requirement");
    EXPECT_EQ(m.selections.at("p").features.size(), entries);
    EXPECT_FALSE(m.feature_enabled("p", "g"));
}

TEST_F(ModSelectionRules, RequirementsOfOtherPackages)
{
    const std::string requirement = "[[requirement]]\nfeature = \"x\"\npackage = \"b\"\nrequires_feature = \"y\"\n"
                                    "version = \">=2.0.0\"\n";
    const std::string b = feature("y") + feature("z") + requires_feature("y", "z");
    // x is on by default, so its requirement on b/y applies without any stored selection.
    install("a", "1.0.0", feature("x", true) + requirement);
    install("b", "1.5.0", b);
    scan();
    std::vector<ModResolution::ImplicitFeature> implicit;
    std::vector<ModResolution::Diagnostic> diagnostics;
    std::vector<std::string> errors;
    // The unmet requirement is reported twice, as plain text and as a diagnostic with the same
    // message. It adds nothing to the result, which stays empty like the manager's own selections.
    ModSelections result = m.effective_selections(&implicit, &diagnostics, &errors);
    ASSERT_EQ(errors, std::vector<std::string>{"a/x requires b/y, but b 1.5.0 does not satisfy >=2.0.0"});
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].code, "requirement:b/y");
    EXPECT_EQ(diagnostics[0].message, errors[0]);
    EXPECT_EQ(diagnostics[0].package, "a");
    EXPECT_EQ(diagnostics[0].related_feature, "y");
    EXPECT_TRUE(implicit.empty());
    EXPECT_TRUE(result.empty());

    // Satisfied: b/y comes on with what y itself requires; only y is implicit.
    fs::remove_all(dir / "installed/b");
    install("b", "2.0.0", b);
    scan();
    // Emptied so that the checks below see just what the next call adds.
    implicit.clear();
    errors.clear();
    result = m.effective_selections(&implicit, nullptr, &errors);
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(implicit.size(), 1u);
    EXPECT_EQ(implicit[0].package, "b");
    EXPECT_EQ(implicit[0].feature, "y");
    EXPECT_EQ(implicit[0].required_by_package, "a");
    EXPECT_EQ(implicit[0].required_by_feature, "x");
    // z comes on through y's constraint inside b, not through a's requirement, so it is enabled in
    // the result yet absent from the implicit list.
    EXPECT_TRUE(result.at("b").features.at("y").enabled && result.at("b").features.at("z").enabled);
    EXPECT_TRUE(m.selections.empty()) << "the manager is not changed";
    EXPECT_TRUE(m.feature_implicitly_enabled("b", "y"));
    EXPECT_FALSE(m.feature_implicitly_enabled("b", "z"));

    // A package that is not installed; a chosen version that is not.
    m.selections["b"].version = "3.0.0";
    errors.clear();
    m.effective_selections(nullptr, nullptr, &errors);
    EXPECT_EQ(errors, std::vector<std::string>{"a/x requires b/y, but the selected version of b is not installed"});
    // The selection of 3.0.0 is still there, so this also shows that a missing package is reported
    // ahead of a missing version.
    fs::remove_all(dir / "installed/b");
    scan();
    errors.clear();
    m.effective_selections(nullptr, nullptr, &errors);
    EXPECT_EQ(errors, std::vector<std::string>{"a/x requires b/y, but package b is not in this build's mod catalog"});
}

}  // namespace
