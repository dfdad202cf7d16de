// Media preparation before resolution: registered preparers are handed the
// inputs of each feature that is on and their outputs are bound as that
// feature's resources, all or nothing. And the mod runtime's commit, which
// prepares, resolves and refuses a launch with the plan's errors.
#include "mods/mod_package_manager.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "mods/launch_timing.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "tests/mods/mod_plan_fixture.h"
#include "tests/mods/mod_test_files.h"
#include "tests/support/scratch_dir.h"

#ifndef KV_TEST_OUT
#error "KV_TEST_OUT must name a folder of the build"
#endif

using namespace KestravinV4;
using namespace kv_test;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Outputs = std::map<std::string, fs::path>;

namespace {

// The latest records of the launch-timing ring, newest last.
std::vector<HostLaunchTimingRecord> latest_stages(size_t count)
{
    // The snapshot writes into the vector's storage, so the vector gets its full size first and is
    // then cut to the number of records returned. A ring with fewer records gives a shorter
    // result, which is why callers check the size or use at().
    std::vector<HostLaunchTimingEntry> entries(count);
    entries.resize(host_launch_timing_snapshot(entries.data(), count, nullptr, nullptr));
    std::vector<HostLaunchTimingRecord> records;
    for (const HostLaunchTimingEntry& e : entries)
        records.push_back(e.record);
    return records;
}

ModResource resource(const std::string& id, bool required, bool input_only = false, const std::string& sha = "")
{
    // The label "the " + id is what error texts show to the user, as in "select the disc", so a
    // test can change the id and still expect the old label.
    ModResource r;
    r.feature = "f";
    r.id = id;
    r.label = "the " + id;
    r.required = required;
    r.input_only = input_only;
    r.sha256 = sha;
    // A hash is given only for the text "abc", hence the size of 3. Without a hash the size stays
    // 0.
    r.size = sha.empty() ? 0 : 3;
    return r;
}

// Registers one preparer, test.prep, that notes each context and hands the work to behaviour. A
// test changes what the preparer does by assigning behaviour and never has to register again.
class ModPrepare : public ::testing::Test {
protected:
    ScratchDir dir{"mod_prepare_", KV_TEST_OUT};
    // Built from dir, so it must be declared after it: members are constructed in order of
    // declaration.
    ModPackageManager m{dir / "mods"};
    const std::string k_abc_sha = fingerprint_text("abc");

    // What the test preparer saw and does.
    std::vector<ModPrepareContext> seen;
    // Looked up when the preparer is called, not when it is registered, so an assignment made
    // after SetUp takes effect.
    std::function<bool(const ModPrepareContext&, Outputs&, std::string&)> behaviour;

    void SetUp() override
    {
        // The table of preparers outlives the fixture, and the callback below captures this. It is
        // erased here and again in TearDown, because an entry left behind would call into a
        // destroyed test.
        media_preparers().erase("test.prep");
        ASSERT_TRUE(mod_register_media_preparer(
            "test.prep",
            [this](const ModPrepareContext& c, Outputs& out, std::string& error) {
                // Noted before behaviour runs, so a call that fails or throws is counted too.
                seen.push_back(c);
                return behaviour(c, out, error);
            },
            [](const ModPrepareContext&, Outputs&, std::string& error) {
                // The alternate callback only fails with its own text, which is enough for a test
                // to see that it ran in place of the normal one.
                error = "alternate ran";
                return false;
            }));
        behaviour = binds_rom();
    }
    // Writes and returns the verified output "rom".
    static std::function<bool(const ModPrepareContext&, Outputs&, std::string&)> binds_rom()
    {
        // The bytes "abc" are the ones k_abc_sha was made from, so the output passes the hash
        // check that resolution makes later.
        return [](const ModPrepareContext& c, Outputs& out, std::string&) {
            write_text(c.cache_directory / "rom.bin", "abc");
            out["rom"] = c.cache_directory / "rom.bin";
            return true;
        };
    }
    void TearDown() override { media_preparers().erase("test.prep"); }

    // Package p, preparer test.prep: an optional and a required input, a
    // verified output "rom".
    ModPackage prepared(const std::string& game = "*")
    {
        // The manifest side of the setup: two inputs for the preparer and one output with a hash
        // and a size to prove it by.
        ModPackage p = plan_package("p");
        p.prepare = "test.prep";
        p.targets = {{game, "", ""}};
        // Tests reach the disc input as resources[1], so the order of this list matters to them.
        p.resources = {resource("optional", false, true), resource("disc", true, true),
                       resource("rom", true, false, k_abc_sha)};
        return p;
    }
    void bind_disc_input()
    {
        // The index operators create the selection of "p" and its feature when they are missing.
        // Tests that later read selections.at("p") rely on this.
        ModFeatureSelection& f = m.selections["p"].features["f"];
        f.resources["disc"] = (dir / "disc.cue").string();
    }
    bool prepare(std::string* error, bool alternate = false)
    {
        // chosen.cue is the disc the launch was started with, and disc.cue is the one bound as an
        // input. The names differ so that a test can tell which of the two reached the preparer.
        return m.prepare_resources("GAME-1", dir / "chosen.cue", dir / "cache", error, alternate);
    }
};

TEST_F(ModPrepare, OutputsAreBoundAndResolutionProvesThem)
{
    ModPackage p = prepared();
    // A copy of f under the id g and off by default. The package's preparer must not be called for
    // it.
    ModFeature g = p.features[0];
    g.id = "g";
    g.default_enabled = false;
    p.features.push_back(g);
    put(m, p);
    bind_disc_input();
    fs::create_directories(dir / "cache");

    std::string error;
    ASSERT_TRUE(prepare(&error)) << error;
    ASSERT_EQ(seen.size(), 1u);  // g is off and is not prepared
    // The newest record belongs to the preparer call itself, and it names the package and the
    // feature the call was made for.
    const HostLaunchTimingRecord call = latest_stages(1).at(0);
    EXPECT_EQ(call.stage, uint32_t(k_launch_stage_media_provider));
    EXPECT_EQ(call.ok, 1u);
    EXPECT_STREQ(call.package, "p");
    EXPECT_STREQ(call.feature, "f");
    const ModPrepareContext& c = seen[0];
    EXPECT_EQ(c.package->id, "p");
    EXPECT_EQ(c.feature, "f");
    EXPECT_EQ(c.disc_path, dir / "chosen.cue");
    EXPECT_EQ(c.cache_directory, dir / "cache");
    // This is the parent of the "mods" folder the manager was given, not that folder.
    EXPECT_EQ(c.base_directory, dir.path());
    // The optional input nobody bound arrives as an empty path and is not left out, so a preparer
    // can look up each declared input. The output "rom" is not among the inputs.
    EXPECT_EQ(c.inputs, (Outputs{{"disc", dir / "disc.cue"}, {"optional", fs::path()}}));
    const ModFeatureSelection& bound = m.selections.at("p").features.at("f");
    EXPECT_EQ(bound.resources.at("rom"), (dir / "cache" / "rom.bin").string());

    // The two input-only resources served the preparer and do not enter the plan. Only the output
    // does, with its 3 bytes loaded.
    const ModResolution plan = m.resolve("GAME-1", "", "", false);
    ASSERT_TRUE(plan.ok) << plan.errors[0];
    ASSERT_EQ(plan.resources.size(), 1u);
    EXPECT_EQ(plan.resources[0].id, "rom");
    ASSERT_TRUE(plan.resources[0].data);
    EXPECT_EQ(plan.resources[0].data->size(), 3u);
}

TEST_F(ModPrepare, NothingToPrepare)
{
    // This package names no preparer, so being switched on gives it nothing to run.
    put(m, plan_package("plain"));
    put(m, prepared("GAME-2"));  // another game: skipped though its feature is on
    m.selections["plain"].enabled = true;
    // The GAME-2 package has a required disc input without a path. Preparing it would fail with
    // "select the disc", so success shows that it was skipped, and the unchanged count shows that
    // no selection was made for it.
    const ModSelections before = m.selections;
    std::string error;
    EXPECT_TRUE(prepare(&error));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(m.selections.size(), before.size());
    EXPECT_TRUE(m.selections.at("plain").enabled);
}

TEST_F(ModPrepare, FailuresLeaveTheSelectionsAsTheyWere)
{
    struct Case {
        const char* name;
        // Edits package p before it enters the catalog. Null leaves it as prepared() built it.
        std::function<void(ModPackage&)> change;
        // Runs for package p only. When it is null, both packages use the preparer that binds
        // "rom" properly.
        std::function<bool(const ModPrepareContext&, Outputs&, std::string&)> preparer;
        std::string error;
        bool alternate = false;
    };
    // Builds a preparer that returns the offending id together with a proper "rom". The required
    // output is therefore present, and the refusal can only be about the extra one.
    auto output = [this](const std::string& id) {
        // The id is captured by value because the preparer is called long after this helper has
        // returned.
        return [this, id](const ModPrepareContext&, Outputs& out, std::string&) {
            write_text(dir / "cache" / "out.bin", "abc");
            out[id] = dir / "cache" / "out.bin";
            out["rom"] = dir / "cache" / "out.bin";
            return true;
        };
    };
    // A text the preparer sets itself is prefixed with the package's name, while an exception's
    // text and the complaint about an undeclared output are reported bare. In the second case the
    // input is renamed to "unbound", so the path bound to "disc" no longer reaches it, but the
    // error still uses the label "the disc". The alternate flag holds for the whole run, so
    // package a, being first, already fails there.
    const Case cases[] = {
        {"no such preparer", [](ModPackage& p) { p.prepare = "other.prep"; }, nullptr,
         "Package p: media preparer is not installed"},
        {"a required input without a path", [](ModPackage& p) { p.resources[1].id = "unbound"; }, nullptr,
         "Package p: select the disc"},
        {"the preparer fails",
         nullptr,
         [](const ModPrepareContext&, Outputs&, std::string& error) {
             error = "disc unreadable";
             return false;
         },
         "Package p: disc unreadable"},
        {"the alternate runs when asked", nullptr, nullptr, "Package a: alternate ran", true},
        {"the preparer throws", nullptr,
         [](const ModPrepareContext&, Outputs&, std::string&) -> bool { throw std::runtime_error("boom"); }, "boom"},
        {"an undeclared output", nullptr, output("nothing"), "preparer returned an undeclared or unverified output"},
        {"an input as output", nullptr, output("optional"), "preparer returned an undeclared or unverified output"},
        {"an output without a hash", [](ModPackage& p) { p.resources.push_back(resource("plain", false)); },
         output("plain"), "preparer returned an undeclared or unverified output"},
        {"a required output left out",
         nullptr,
         [](const ModPrepareContext&, Outputs&, std::string&) { return true; }, "Package p: preparer omitted the rom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty catalog and no selections, since the manager is shared by
        // the loop.
        m.catalog.clear();
        m.selections.clear();
        // Package a is prepared first and succeeds; its binding must not survive.
        ModPackage a = prepared();
        // The copy still carries the name of p, and errors are prefixed with the name, so both id
        // and name have to change.
        a.id = "a";
        a.name = "Package a";
        // Only p gets a disc path from bind_disc_input. With its disc still required, a would fail
        // first and hide the error under test.
        a.resources[1].required = false;
        put(m, a);
        ModPackage p = prepared();
        if (c.change)
            c.change(p);
        put(m, p);
        bind_disc_input();
        // Taken after the disc is bound, so it holds exactly one selection, that of p.
        const ModSelections before = m.selections;
        if (c.preparer) {
            auto inner = c.preparer;
            behaviour = [this, inner](const ModPrepareContext& ctx, Outputs& out, std::string& error) {
                if (ctx.package->id == "a") {
                    // a.bin is never written. Preparation accepts the path as it is, and proving
                    // the file is left to resolution, so a counts as a success here.
                    out["rom"] = dir / "a.bin";
                    return true;
                }
                return inner(ctx, out, error);
            };
        } else {
            behaviour = binds_rom();
        }
        std::string error;
        EXPECT_FALSE(prepare(&error, c.alternate));
        EXPECT_EQ(error, c.error);
        // Three sides of one rule: no selection was added, p did not keep a "rom" binding, and the
        // binding of a, whose preparer had succeeded, was dropped with the rest.
        EXPECT_EQ(m.selections.size(), before.size());
        EXPECT_FALSE(m.selections.at("p").features.at("f").resources.count("rom"));
        EXPECT_FALSE(m.selections.count("a"));
    }
}

// A feature on only because another package requires it is prepared too.
TEST_F(ModPrepare, ImplicitFeaturesArePrepared)
{
    ModPackage p = prepared();
    // Nothing selects p, and its own default is off, so the requirement of q is the only thing
    // that can switch f on.
    p.features[0].default_enabled = false;
    // No disc is bound in this test, and a required input without a path would stop the
    // preparation.
    p.resources[1].required = false;
    put(m, p);
    ModPackage q = plan_package("q");
    q.requirements.push_back({"f", "p", "*", "f", {}});
    put(m, q);
    fs::create_directories(dir / "cache");
    std::string error;
    ASSERT_TRUE(prepare(&error)) << error;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].feature, "f");
}

// ---- the runtime's commit ---------------------------------------------------------------

std::string manifest(const std::string& id, const std::string& body, const std::string& top = "")
{
    // Extra top-level keys go in before the first table header, because TOML assigns a key to the
    // table opened above it. The body comes last and either opens tables of its own or is empty.
    // The feature is on by default, so no selection is needed.
    return "format_version = 9\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"Package " + id + "\"\n" + top +
           "[[target]]\ngame_id = \"GAME-1\"\n[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n" + body;
}

std::string exe_patch(const std::string& replace)
{
    // Both packages patch the two bytes at 16, which is 0x10, and expect zeros there. "0100" and
    // "0200" differ only in the first byte, so the collision is reported as 0x10-0x11, with the
    // end not included.
    return "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 16\nexpected = \"0000\"\nreplace = \"" +
           replace + "\"\n";
}

TEST_F(ModPrepare, CommitRefusesTheLaunchWithThePlansFirstError)
{
    const fs::path root = dir / "mods";
    std::string error;
    // none.exe does not exist. Initialization still succeeds, and these packages' targets name a
    // game id only, so no executable hash is needed to match them.
    ASSERT_TRUE(mod_runtime_initialize(root, "GAME-1", 0x80010000, dir / "none.exe", &error)) << error;
    EXPECT_TRUE(mod_runtime_commit("", &error, 1));  // no packages: an empty plan

    write_text(root / "installed/a/1.0.0/manifest.toml", manifest("a", exe_patch("0100")));
    write_text(root / "installed/b/1.0.0/manifest.toml", manifest("b", exe_patch("0200")));
    ASSERT_TRUE(mod_runtime_initialize(root, "GAME-1", 0x80010000, dir / "none.exe", &error)) << error;
    error.clear();
    // Package a comes first by id, so its patch stands as the reference and b is the one refused.
    EXPECT_FALSE(mod_runtime_commit((dir / "disc.iso").string(), &error, 1));
    EXPECT_EQ(error, "b/f collides at main_exe:0x10-0x11 with a/f");
    // The commit's stages, each inside the commit: the disc hash (the file
    // is missing), the preparation, then the refused resolution.
    const std::vector<HostLaunchTimingRecord> stages = latest_stages(4);
    ASSERT_EQ(stages.size(), 4u);
    // A stage is recorded when it ends, so the commit, which encloses the other three, is the
    // newest record.
    const HostLaunchTimingRecord& commit = stages[3];
    EXPECT_EQ(commit.stage, uint32_t(k_launch_stage_commit));
    EXPECT_EQ(commit.ok, 0u);
    // Pairs of stage and expected result. The failed disc hash is followed by a preparation that
    // succeeded, so a disc that cannot be read does not end the commit by itself.
    const uint32_t inner[3][2] = {{k_launch_stage_disc_hash, 0}, {k_launch_stage_prepare_resources, 1},
                                  {k_launch_stage_resolve, 0}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(stages[i].stage, inner[i][0]);
        EXPECT_EQ(stages[i].ok, inner[i][1]);
        // The parent id ties each inner stage to this commit and not to the earlier one on the
        // empty catalog.
        EXPECT_EQ(stages[i].parent_id, commit.scope_id);
    }

    // A preparer that fails stops the commit before resolution.
    fs::remove_all(root / "installed/b");
    write_text(root / "installed/c/1.0.0/manifest.toml",
               manifest("c", "", "prepare = \"test.prep\"\n"));
    ASSERT_TRUE(mod_runtime_initialize(root, "GAME-1", 0x80010000, dir / "none.exe", &error)) << error;
    // Package c names test.prep, the preparer registered by the fixture, so the runtime's commit
    // ends up in this function.
    behaviour = [](const ModPrepareContext&, Outputs&, std::string& why) {
        why = "cannot read the disc";
        return false;
    };
    EXPECT_FALSE(mod_runtime_commit("", &error, 1));
    EXPECT_EQ(error, "Package c: cannot read the disc");

    // Binding nothing is enough here, because c declares no resources and so has no required
    // output to miss.
    behaviour = [](const ModPrepareContext&, Outputs&, std::string&) { return true; };
    error.clear();
    // The runtime is not initialized again. A refused commit leaves it able to accept the next
    // one.
    EXPECT_TRUE(mod_runtime_commit("", &error, 1)) << error;
    // The accepted plan is committed: its fingerprint is the runtime's.
    EXPECT_EQ(mod_runtime_fingerprint().size(), 64u);
}

// Packages that name the executable's or the disc's SHA-256 match only the
// files the runtime hashed.
TEST_F(ModPrepare, CommitMatchesTargetsByTheHashedFiles)
{
    const fs::path root = dir / "mods";
    // The file contents are the very texts hashed into the manifest below, so only these two files
    // can match the target.
    write_text(dir / "game.exe", "exe");
    write_text(dir / "disc.iso", "disc");
    write_text(dir / "other.iso", "other");
    // One target carries both hashes, so the executable and the disc have to match together;
    // either one being wrong refuses the package.
    const std::string targets = "[[target]]\ngame_id = \"GAME-1\"\nexe_sha256 = \"" + fingerprint_text("exe") +
                                "\"\ndisc_sha256 = \"" + fingerprint_text("disc") + "\"\n";
    write_text(root / "installed/d/1.0.0/manifest.toml",
               "format_version = 9\nid = \"d\"\nversion = \"1.0.0\"\nname = \"D\"\n" + targets +
                   "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n");
    std::string error;
    ASSERT_TRUE(mod_runtime_initialize(root, "GAME-1", 0x80010000, dir / "game.exe", &error)) << error;
    EXPECT_TRUE(mod_runtime_commit((dir / "disc.iso").string(), &error, 1)) << error;
    // The disc is given with each commit and the executable with the initialization. Here only the
    // disc is wrong, and the commit after this one succeeds again with the right disc, so nothing
    // of the refused disc sticks.
    EXPECT_FALSE(mod_runtime_commit((dir / "other.iso").string(), &error, 1));
    EXPECT_EQ(error, "package does not target this game/image: d");
    EXPECT_TRUE(mod_runtime_commit((dir / "disc.iso").string(), &error, 1)) << error;
    // other.exe was never written, so there is no hash for the target to match. The disc is the
    // right one, which leaves the executable as the only cause of the refusal.
    ASSERT_TRUE(mod_runtime_initialize(root, "GAME-1", 0x80010000, dir / "other.exe", &error)) << error;
    EXPECT_FALSE(mod_runtime_commit((dir / "disc.iso").string(), &error, 1));
}

}  // namespace
