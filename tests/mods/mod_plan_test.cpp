// What packages contribute besides writes (disc overlays read again from
// disk, plugins, resources with donor media, derived discs, built-in
// resolvers), how those are merged, and the canonical plan text that the
// fingerprint is made of.
#include "mods/mod_package_manager.h"

#include <gtest/gtest.h>

#include "mods/mod_plugin_registry.h"
#include "tests/mods/mod_plan_fixture.h"
#include "tests/mods/mod_test_files.h"
#include "tests/support/scratch_dir.h"

#ifndef KV_TEST_OUT
#error "KV_TEST_OUT must name a folder of the build"
#endif

using namespace KestravinV4;
using namespace kv_test;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

namespace {

// Does nothing: resolution only looks a plugin up by its id, and no test in this file activates
// the plan it gets.
void activation() {}

// Goes through the function that also makes the plan fingerprint, so expected payload hashes and
// fingerprints have one text form.
std::string sha_of(const std::string& text) { return fingerprint_text(text); }

// Each test gets an empty scratch folder and a manager of its own. Packages are built as values,
// given real files under dir by the helpers below, stored with put() and then resolved. The plugin
// and resolver registries are reached through free functions and belong to no manager, so they
// need clearing by hand.
class ModPlan : public ::testing::Test {
protected:
    // Must stay declared before m, which is constructed from dir.path(); members are built in this
    // order and destroyed in reverse.
    ScratchDir dir{"mod_plan_", KV_TEST_OUT};
    ModPackageManager m{dir.path()};

    void SetUp() override
    {
        // Start from empty registries, so that an "unavailable" error or a successful registration
        // does not depend on what ran before.
        mod_clear_plugins_for_tests();
        mod_clear_builtin_resolvers_for_tests();
    }
    void TearDown() override
    {
        // Clearing again drops callbacks that must not outlive a test: the resolver in
        // BuiltInResolvers holds a reference to a local variable of its test.
        mod_clear_plugins_for_tests();
        mod_clear_builtin_resolvers_for_tests();
    }

    // A package whose directory lies in the scratch folder.
    ModPackage package(const std::string& id)
    {
        ModPackage p = plan_package(id);
        // The folder has to exist before overlay() or donor() writes a payload into it.
        p.directory = dir / id;
        fs::create_directories(p.directory);
        return p;
    }
    // An overlay of feature f whose payload file holds text.
    ModOverlay overlay(const ModPackage& p, const std::string& file, const std::string& text, uint64_t offset,
                       ModPatchTarget target = ModPatchTarget::disc_user)
    {
        // File, hash and size all come from the same text, so the overlay verifies until a test
        // rewrites the file. Two overlays with the same file name must hold the same text, or the
        // later call spoils the earlier one.
        write_text(p.directory / file, text);
        ModOverlay o;
        o.feature = "f";
        o.target = target;
        o.offset = int64_t(offset);
        o.file = p.directory / file;
        o.sha256 = sha_of(text);
        o.size = text.size();
        return o;
    }
    // A verified resource of feature f: donor.bin in the package, holding "abc".
    ModResource donor(const ModPackage& p)
    {
        // Size and hash describe exactly these three bytes. Calling this again puts the file back
        // to "abc", which matters to a test that has changed it.
        write_text(p.directory / "donor.bin", "abc");
        ModResource r;
        r.feature = "f";
        r.id = "donor";
        r.default_path = "donor.bin";
        r.size = 3;
        r.sha256 = sha_of("abc");
        return r;
    }
    // The game id is arbitrary, because the fixture's packages target "*". The disc hash and the
    // skip flag are passed straight on to the manager.
    ModResolution resolve(const std::string& disc = "", bool skip_prepared = false) const
    {
        return m.resolve("GAME-1", "", disc, skip_prepared);
    }
};

// A payload edited or removed after the scan must not reach a plan, and
// putting it back must be seen too: nothing is cached between resolutions.
TEST_F(ModPlan, OverlaysAreReadAgainOnEveryResolve)
{
    ModPackage p = package("p");
    p.overlays.push_back(overlay(p, "pay.bin", "abc", 0x930));
    put(m, p);
    const fs::path file = p.directory / "pay.bin";

    ModResolution plan = resolve();
    ASSERT_TRUE(plan.ok);
    ASSERT_EQ(plan.overlays.size(), 1u);
    EXPECT_EQ(plan.overlays[0].payload, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(plan.overlays[0].sha256, sha_of("abc"));

    // Same length as "abc", so only the hash can tell the two apart; "abcd" below differs in
    // length too and gets the same message.
    write_text(file, "abd");
    plan = resolve();
    EXPECT_EQ(plan.errors, Strings{"p/f: overlay payload changed after installation"});
    // A failed plan does not keep the overlay it could not verify.
    EXPECT_TRUE(plan.overlays.empty());
    write_text(file, "abcd");
    EXPECT_EQ(resolve().errors, Strings{"p/f: overlay payload changed after installation"});
    // A missing file is told apart from a changed one, and the message carries its full path.
    fs::remove(file);
    EXPECT_EQ(resolve().errors, Strings{"p/f: cannot open " + file.string()});
    write_text(file, "abc");
    EXPECT_TRUE(resolve().ok);
}

TEST_F(ModPlan, OverlaysMergeWithWritesAndEachOther)
{
    // Ranges in the expected errors are half-open and cover one byte. "-XZ-" at 0xff puts X on
    // 0x100 and Z on 0x101, where the write has Y, hence 0x101-0x102. "lo world" at 0x203 repeats
    // the last two bytes of "hello" (0x203 and 0x204) and so agrees. "LO" differs in both of those
    // bytes, but only the first is reported. "other" at 0x205 starts right where "hello" ends.
    struct Case {
        const char* name;
        std::string a_text;
        uint64_t a_offset;
        std::string b_text;  // empty: b lays no overlay
        uint64_t b_offset;
        Strings errors;
        size_t overlays;
    };
    // Package a also writes "XY" over "__" at disc_user byte 0x100.
    const Case cases[] = {
        {"an overlay that writes what the write writes", "-XY-", 0xff, "", 0, {}, 1},
        {"an overlay that disagrees with the write", "-XZ-", 0xff, "", 0,
         {"a/f collides at disc_user:0x101-0x102 with a/f"}, 0},
        {"an overlay over the write's guard only: guards play no part", "__", 0xfe, "", 0, {}, 1},
        {"the same overlay from two packages", "hello", 0x200, "hello", 0x200, {}, 1},
        {"overlays that agree where they overlap", "hello", 0x200, "lo world", 0x203, {}, 2},
        {"overlays that disagree", "hello", 0x200, "LO", 0x203, {"b/f collides at disc_user:0x203-0x204 with a/f"},
         0},
        {"apart", "hello", 0x200, "other", 0x205, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A manager for each case keeps b's package from leaking into the next one. The scratch
        // folder is shared, which is fine because overlay() rewrites the payloads each time.
        ModPackageManager local{dir.path()};
        ModPackage a = package("a");
        a.patches.push_back(literal_patch(ModPatchTarget::disc_user, 0x100, {'_', '_'}, {'X', 'Y'}));
        // Both contributions come from the same feature, so a disagreement here is reported as a/f
        // against a/f: belonging together does not excuse a conflict.
        a.overlays.push_back(overlay(a, "a.bin", c.a_text, c.a_offset));
        put(local, a);
        if (!c.b_text.empty()) {
            ModPackage b = package("b");
            b.overlays.push_back(overlay(b, "b.bin", c.b_text, c.b_offset));
            put(local, b);
        }
        const ModResolution plan = local.resolve("GAME-1", "", "", false);
        EXPECT_EQ(plan.errors, c.errors);
        // Each collision gives one error text and one diagnostic.
        EXPECT_EQ(plan.diagnostics.size(), c.errors.size());
        EXPECT_EQ(plan.overlays.size(), c.overlays);
    }
}

// Of five overlays three survive, sorted by order and not by their place in the package: -1
// (0x40), 0 (0x10), 2 (0x30). The offsets are all different, so they identify the overlays in the
// result.
TEST_F(ModPlan, OverlaySelection)
{
    ModPackage p = package("p");
    ModOverlay when_off = overlay(p, "x.bin", "x", 0x10);
    when_off.has_when_feature = true;
    when_off.when_feature_package = "other";  // not active
    when_off.when_feature_id = "f";
    // Asks for the feature to be off. Package "other" is not even in the catalog, and that counts
    // as off, so this overlay stays.
    when_off.when_feature_enabled = false;
    // Copies the whole condition and turns it round; with the feature not active, this one is
    // dropped.
    ModOverlay when_on = when_off;
    when_on.when_feature_enabled = true;
    when_on.offset = 0x20;
    ModOverlay later = overlay(p, "y.bin", "y", 0x30);
    later.order = 2;
    ModOverlay earlier = overlay(p, "z.bin", "z", 0x40);
    earlier.order = -1;
    ModOverlay other_value = earlier;
    // Option n has its default, 5, so an overlay that asks for 6 is left out.
    other_value.conditions["n"] = "6";
    p.options.push_back(integer_option("n", "5"));
    p.overlays = {later, when_off, when_on, earlier, other_value};
    put(m, p);
    const ModResolution plan = resolve();
    ASSERT_TRUE(plan.ok) << plan.errors[0];
    std::vector<uint64_t> offsets;
    for (const ModResolution::Overlay& o : plan.overlays)
        offsets.push_back(o.offset);
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0x40, 0x10, 0x30}));
}

TEST_F(ModPlan, Plugins)
{
    ModPackage a = package("a");
    // The same feature names the plugin twice. While the plugin is unknown, each entry gives its
    // own error; once it is registered, they merge into one.
    a.plugins.push_back({"f", "test.view", {}, 0, true, false, false});
    a.plugins.push_back({"f", "test.view", {}, 1, true, false, false});
    put(m, a);
    ModResolution plan = resolve();
    EXPECT_EQ(plan.errors, Strings(2, "a/f: trusted plugin is unavailable: test.view"));

    ASSERT_TRUE(mod_register_activation_plugin("test.view", activation));
    // An id can be registered only once, and one with an upper-case letter is refused.
    EXPECT_FALSE(mod_register_activation_plugin("test.view", activation));
    EXPECT_FALSE(mod_register_activation_plugin("Test.view", activation));
    plan = resolve();
    ASSERT_TRUE(plan.ok);
    ASSERT_EQ(plan.plugins.size(), 1u);  // twice from the same feature is once
    EXPECT_EQ(plan.plugins[0].id, "test.view");
    EXPECT_TRUE(plan.plugins[0].local_view);

    ModPackage b = package("b");
    // The same plugin id from another package but with different flags cannot be merged. The later
    // package is named first in the error, and the one that already holds the plugin comes last.
    b.plugins.push_back({"f", "test.view", {}, 0, false, true, false});
    put(m, b);
    plan = resolve();
    EXPECT_EQ(plan.errors, Strings{"b/f collides at plugin:test.view with a/f"});
    ASSERT_EQ(plan.diagnostics.size(), 1u);
    EXPECT_EQ(plan.diagnostics[0].code, "plugin:test.view");
    EXPECT_FALSE(plan.ok);
    // The collision also removes the plugin that a alone would have contributed.
    EXPECT_TRUE(plan.plugins.empty());
}

TEST_F(ModPlan, ResourcesAndTheirDonorMedia)
{
    ModPackage p = package("p");
    // Only has an effect at the end of the test, where resolve() is told to skip prepared
    // packages.
    p.prepare = "some.preparer";
    ModResource required = donor(p);
    required.id = "needed";
    // Without a default path and without a user's choice nothing is selected for this resource,
    // which is an error once it is required.
    required.default_path.clear();
    required.sha256.clear();
    required.size = 0;
    required.required = true;
    ModResource input = required;
    // Just as required and just as unselected, yet the plan is good and lists only the donor: an
    // input-only resource is neither demanded nor passed on here.
    input.id = "input";
    input.input_only = true;
    p.resources = {donor(p), input};
    put(m, p);

    ModResolution plan = resolve();
    ASSERT_TRUE(plan.ok) << plan.errors[0];
    ASSERT_EQ(plan.resources.size(), 1u);
    ASSERT_TRUE(plan.resources[0].data);
    EXPECT_EQ(*plan.resources[0].data, (Bytes{'a', 'b', 'c'}));
    const ModResolution copy = plan;
    // Copying a plan shares the loaded bytes instead of duplicating them.
    EXPECT_EQ(copy.resources[0].data.get(), plan.resources[0].data.get());

    // Size and hash are both wrong now, but only the size is reported. The next write keeps the
    // length at 3, so that the hash check is reached.
    write_text(p.directory / "donor.bin", "abcd");
    EXPECT_EQ(resolve().errors, Strings{"p/f: donor: donor file size does not match"});
    write_text(p.directory / "donor.bin", "abd");
    EXPECT_EQ(resolve().errors, Strings{"p/f: donor: donor SHA-256 does not match"});

    // Goes into the catalog's own copy, since changing p after put() would have no effect. Both
    // errors are then listed, in the order of the resources: the first does not end the check.
    m.catalog["p"]["1.0.0"].resources.push_back(required);
    EXPECT_EQ(resolve().errors,
              (Strings{"p/f: donor: donor SHA-256 does not match", "p/f: required resource not selected: needed"}));
    // A package with a media preparer leaves its resources to a later commit.
    plan = resolve("", true);
    // The donor on disk is still wrong and "needed" still unselected, but neither is looked at
    // when prepared packages are skipped.
    EXPECT_TRUE(plan.ok);
    EXPECT_TRUE(plan.resources.empty());
}

TEST_F(ModPlan, BuiltInResolvers)
{
    ModPackage p = package("p");
    p.resolver = "builtin:test.resolver";
    p.patches.push_back(literal_patch(ModPatchTarget::main_exe, 0x10, {0}, {1}));  // ignored
    put(m, p);
    // The "builtin:" prefix selects the kind of resolver and is not part of the registered name.
    EXPECT_EQ(resolve().errors, Strings{"p: built-in resolver is unavailable: test.resolver"});

    // Captured by reference, so one registration can fail first and succeed later.
    bool succeed = false;
    ASSERT_TRUE(mod_register_builtin_resolver(
        "test.resolver", [&](const ModPackage& package, const ModSelection&, const ModBuiltinResolverContext& context,
                             std::vector<ModResolution::Write>& writes, Strings&) {
            // The resolver is handed the catalog's own package, not a copy, as the comparison of
            // addresses shows.
            EXPECT_TRUE(context.selections && context.packages && context.packages->at("p") == &package);
            ModResolution::Write w;
            w.address = 0x20;
            w.guard = {0};
            w.replacement = {2};
            w.package = package.id;
            w.feature = "f";
            writes.push_back(w);
            // The write has already been added at this point; returning false still fails the
            // whole resolution.
            return succeed;
        }));
    EXPECT_FALSE(mod_register_builtin_resolver("test.resolver", [](auto&&...) { return true; }));
    EXPECT_EQ(resolve().errors, Strings{"p: built-in resolver failed"});
    succeed = true;
    const ModResolution plan = resolve();
    ASSERT_TRUE(plan.ok);
    // Only the resolver's write at 0x20 is there; the package's own patch at 0x10 is not.
    ASSERT_EQ(plan.writes.size(), 1u);
    EXPECT_EQ(plan.writes[0].address, 0x20u);
}

TEST_F(ModPlan, OnlyOneDerivedDisc)
{
    for (const std::string id : {"a", "b"}) {
        ModPackage p = package(id);
        // A legacy feature follows the package switch, so selections[id].enabled alone decides
        // which provider is active.
        make_legacy(p);
        ModDerivedDisc d;
        d.patch = p.directory / "disc.vcdiff";
        d.patch_sha256 = sha_of(id);
        d.output_size = 1234;
        d.output_sha256 = sha_of("out");
        p.derived_discs = {d};
        put(m, p);
        m.selections[id].enabled = true;
    }
    // One error names all the active providers, instead of one error for each pair.
    EXPECT_EQ(resolve().errors, Strings{"more than one derived-disc provider is active: a, b"});
    m.selections["b"].enabled = false;
    const ModResolution plan = resolve();
    ASSERT_TRUE(plan.ok);
    ASSERT_EQ(plan.derived_discs.size(), 1u);
    EXPECT_EQ(plan.derived_discs[0].package, "a");
}

// The text behind the fingerprint, line by line; any change in its form
// changes every fingerprint and breaks netplay between builds.
TEST_F(ModPlan, FingerprintIsTheHashOfTheCanonicalText)
{
    ASSERT_TRUE(mod_register_activation_plugin("test.plug", activation));
    ModPackage a = package("a");
    ModFeature g = a.features[0];
    g.id = "g";
    // A disabled feature contributes nothing but still appears in the text, together with its
    // option h=1.
    g.default_enabled = false;
    a.features.push_back(g);
    a.options.push_back(integer_option("n", "5", 0, 100));
    ModOption h = integer_option("h", "1");
    h.feature = "g";
    a.options.push_back(h);
    a.patches.push_back(literal_patch(ModPatchTarget::main_exe, 0x80010000, {0x00, 0x00, 0x08, 0x3C},
                                      {0x01, 0x00, 0x08, 0x3C}));
    // Owns only some of its eight guarded bytes. The field at offset 4 is added first, yet the
    // text lists 0=0b00 before 4=aa: fields are written by offset.
    ModPatch sparse = literal_patch(ModPatchTarget::disc_user, 0x930, Bytes(8, 0), {});
    sparse.fields.push_back({4, {0xAA}, "", ModValueEncoding::u8, 0});
    sparse.fields.push_back({0, {0x0B, 0x00}, "", ModValueEncoding::u8, 0});
    a.patches.push_back(sparse);
    a.overlays.push_back(overlay(a, "o.bin", "abc", 0x10, ModPatchTarget::disc_raw));
    // The text gives the payload's hash first and then this one, the hash of what the overlay
    // replaces.
    a.overlays[0].expected_sha256 = sha_of("old");
    a.plugins.push_back({"f", "test.plug", {}, 0, false, false, false});
    write_text(a.directory / "notes.txt", "notes");
    ModResource notes = donor(a);
    notes.id = "notes";
    notes.default_path = "notes.txt";
    // With neither size nor hash to identify the content, the resource's line carries its full
    // path, where the donor's line has "file:3:" and a hash.
    notes.size = 0;
    notes.sha256.clear();
    a.resources = {donor(a), notes};
    put(m, a);
    // Replaces the default 5, so the text must read n=7.
    choose(m, "a", "n", "7");

    ModPackage l = package("l");
    make_legacy(l);
    ModDerivedDisc d;
    d.patch = l.directory / "disc.vcdiff";
    d.patch_sha256 = sha_of("patch");
    d.output_size = 1234;
    d.output_sha256 = sha_of("out");
    l.derived_discs = {d};
    put(m, l);
    m.selections["l"].enabled = true;

    const std::string disc = sha_of("disc");
    const ModResolution plan = resolve(disc);
    ASSERT_TRUE(plan.ok) << plan.errors[0];
    // Packages come first with their features and option values, then writes, overlays, derived
    // discs, plugins and resources. Addresses are lower-case hex without 0x, while sizes are
    // decimal. Package l has no feature in its derived-disc line, only its id.
    const std::string text = "source_disc=" + disc + "\n"
                             "a@1.0.0\n"
                             "feature:f=enabled\n"
                             "feature:f:n=7\n"
                             "feature:g=disabled\n"
                             "feature:g:h=1\n"
                             "l@1.0.0\n"
                             "feature:legacy=enabled\n"
                             "main_exe@80010000:0000083c>0100083c:a:f\n"
                             "sparse_disc_user@930:guard=0000000000000000:owned=0=0b00,4=aa,:a:f\n"
                             "disc_raw_overlay@10:" + sha_of("abc") + ":" + sha_of("old") + ":a:f\n"
                             "derived_disc:vcdiff:" + sha_of("patch") + ":1234:" + sha_of("out") + ":l\n"
                             "plugin:test.plug:a:f\n"
                             "resource:a:f:donor=file:3:" + sha_of("abc") + "\n"
                             "resource:a:f:notes=" + (a.directory / "notes.txt").string() + "\n";
    EXPECT_EQ(plan.fingerprint, fingerprint_text(text));
    EXPECT_EQ(plan.selections.at("a").features.at("f").values.at("n"), "7");
    EXPECT_EQ(m.feature_option_value(plan, "a", "f", "n"), "7");
    m.selections.clear();
    EXPECT_EQ(m.feature_option_value(plan, "a", "f", "n"), "7");  // the plan's, not the manager's
    // An empty plan knows nothing of package a and the selections are gone, so the option's
    // default is what remains.
    EXPECT_EQ(m.feature_option_value(ModResolution{}, "a", "f", "n"), "5");
    // The same catalog resolves to the same fingerprint every time.
    choose(m, "a", "n", "7");
    // The selections were cleared above; both have to be restored before the two fingerprints can
    // be compared.
    m.selections["l"].enabled = true;
    EXPECT_EQ(resolve(disc).fingerprint, plan.fingerprint);
}

}  // namespace
