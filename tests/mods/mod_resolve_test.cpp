// Resolution of small catalogs into mod plans: which packages take part and
// in which order, what their patches, overlays, plugins and resources become,
// how contributions are checked against each other, and the plan's text and
// fingerprint. Every rejected plan must be rejected whole.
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
using Write = ModResolution::Write;
using Strings = std::vector<std::string>;

namespace {

// The SHA-256 of the text "abc", used wherever a test needs a well-formed hash.
const std::string k_abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Writes the "emit" resolver hands out, by package id.
std::map<std::string, std::vector<Write>> s_emitted;

// Builds a write that replaces its whole span. The sizes of guard and replacement are not compared
// here, so a test can also build writes the resolution must reject.
Write full(ModPatchTarget target, uint64_t address, Bytes guard, Bytes replacement, const std::string& feature = "f")
{
    Write w;
    w.target = target;
    w.address = address;
    w.guard = std::move(guard);
    w.replacement = std::move(replacement);
    w.feature = feature;
    return w;
}

// Builds a write that guards the whole span but changes only the bytes its fields name. Those are
// the bytes it owns when writes are compared.
Write sparse(uint64_t address, Bytes guard, std::vector<Write::Field> fields)
{
    Write w = full(ModPatchTarget::main_exe, address, std::move(guard), {});
    w.fields = std::move(fields);
    return w;
}

// A write as one line: address, guard, then the replacement or the fields.
std::string describe(const Write& w)
{
    std::string text = std::to_string(w.address) + ":" + hex_bytes(w.guard);
    // A write without fields is a full one. A full write of 60 EA over two zero bytes at 0x100
    // reads "256:0000>60ea", and a sparse one lists its fields after the guard, as in
    // "256:0000000000000000 4=ffff". Addresses are decimal.
    if (w.fields.empty())
        return text + ">" + hex_bytes(w.replacement);
    for (const Write::Field& f : w.fields)
        text += " " + std::to_string(f.offset) + "=" + hex_bytes(f.bytes);
    return text;
}

// Keeps the order of the writes, so comparing the lines checks their sequence as well as their
// contents.
Strings describe_all(const std::vector<Write>& writes)
{
    Strings lines;
    for (const Write& w : writes)
        lines.push_back(describe(w));
    return lines;
}

// Errors, diagnostics and implicit features are not checked here, because a refused plan keeps
// them. Everything it could have put to work has to be empty, so a caller that overlooks ok finds
// nothing to apply.
void expect_rejected_whole(const ModResolution& plan)
{
    EXPECT_FALSE(plan.ok);
    EXPECT_TRUE(plan.fingerprint.empty());
    EXPECT_TRUE(plan.packages.empty());
    EXPECT_TRUE(plan.writes.empty());
    EXPECT_TRUE(plan.overlays.empty());
    EXPECT_TRUE(plan.derived_discs.empty());
    EXPECT_TRUE(plan.plugins.empty());
    EXPECT_TRUE(plan.resources.empty());
    EXPECT_TRUE(plan.selections.empty());
}

// Gives each test an empty manager and a resolver called "emit" that passes on prepared writes.
// Tests that loop over cases make a manager of their own for each case, and the resolver serves
// those too.
class ModResolve : public ::testing::Test {
protected:
    ScratchDir dir{"mod_resolve_", KV_TEST_OUT};
    ModPackageManager m{dir.path()};

    void SetUp() override
    {
        // The emitted writes, the plugin registry and the resolver table are shared by the
        // process, so whatever another test left there is removed before the resolver is
        // registered again.
        s_emitted.clear();
        mod_clear_plugins_for_tests();
        mod_clear_builtin_resolvers_for_tests();
        ASSERT_TRUE(mod_register_builtin_resolver(
            "emit", [](const ModPackage& p, const ModSelection&, const ModBuiltinResolverContext& context,
                       std::vector<Write>& writes, Strings&) {
                // The resolver is handed the packages taking part in the plan, and its own package
                // must be among them.
                EXPECT_TRUE(context.packages && context.packages->count(p.id));
                // Each write is copied and stamped with the package's id, so the test tables can
                // leave the package out. An id without prepared writes yields an empty list, and
                // the resolver then succeeds without adding anything.
                for (Write w : s_emitted[p.id]) {
                    w.package = p.id;
                    writes.push_back(std::move(w));
                }
                return true;
            }));
    }
    void TearDown() override
    {
        mod_clear_plugins_for_tests();
        mod_clear_builtin_resolvers_for_tests();
    }

    // The game id is fixed, so a test picks the outcome of target matching through its packages
    // and the disc text.
    ModResolution resolve(const std::string& disc = "") const { return m.resolve("GAME-1", "", disc, false); }
};

TEST_F(ModResolve, EmptyCatalogIsAcceptedWithOnlyTheSourceDiscLine)
{
    for (const std::string& disc : {std::string(), k_abc_sha}) {
        const ModResolution plan = resolve(disc);
        EXPECT_TRUE(plan.ok);
        EXPECT_TRUE(plan.errors.empty() && plan.diagnostics.empty() && plan.packages.empty() && plan.writes.empty());
        // The fingerprint is the hash of the plan's text. For an empty catalog that text is this
        // single line, which is there even when no disc is given.
        EXPECT_EQ(plan.fingerprint, fingerprint_text("source_disc=" + disc + "\n"));
        EXPECT_EQ(plan.fingerprint.size(), 64u);
    }
}

TEST_F(ModResolve, ActivationAndTargets)
{
    // Errors and packages are the exact lists expected, and a plan is ok precisely when its error
    // list is empty.
    struct Case {
        const char* name;
        std::function<void(ModPackageManager&)> setup;
        Strings errors;
        Strings packages;
    };
    // A legacy package takes part only when a selection enables it, in contrast to a package with
    // a feature that is on by default.
    auto legacy = [](const std::string& id) {
        ModPackage p = plan_package(id);
        make_legacy(p);
        return p;
    };
    const Case cases[] = {
        {"a feature on by default activates", [](ModPackageManager& m) { put(m, plan_package("a")); }, {}, {"a"}},
        {"a legacy package without a selection never does",
         [&](ModPackageManager& m) { put(m, legacy("l")); }, {}, {}},
        {"a legacy package switched on does",
         [&](ModPackageManager& m) {
             put(m, legacy("l"));
             m.selections["l"].enabled = true;
         },
         {}, {"l"}},
        {"no feature on: not active, no word",
         [](ModPackageManager& m) {
             ModPackage p = plan_package("a");
             p.features[0].default_enabled = false;
             // This target does not match GAME-1, yet no error is expected: targets are checked
             // only for packages that are active.
             p.targets = {{"OTHER", "", ""}};
             put(m, p);
         },
         {}, {}},
        {"a disc hash never matches an empty disc text, reported once for two features",
         [](ModPackageManager& m) {
             ModPackage p = plan_package("a");
             // The game matches through "*", but a disc hash is asked for and the disc text is
             // empty. The second feature would double the message if targets were checked for each
             // feature and not for each package.
             p.targets = {{"*", "", k_abc_sha}};
             p.features.push_back(p.features[0]);
             p.features[1].id = "g";
             put(m, p);
         },
         {"package does not target this game/image: a"}, {}},
        {"another game id", [](ModPackageManager& m) {
             ModPackage p = plan_package("a");
             // Targets are alternatives, but one of them has to match as a whole. The first fails
             // on the game and the second on its hash, and the two halves that do fit are not
             // combined.
             p.targets = {{"GAME-2", "", ""}, {"GAME-1", k_abc_sha, ""}};
             put(m, p);
         },
         {"package does not target this game/image: a"}, {}},
        {"a selected version not installed, even disabled",
         [](ModPackageManager& m) {
             put(m, plan_package("a"));
             // Version 1.0.0 is the one installed. The selection is never enabled, and the unknown
             // version is an error all the same.
             m.selections["a"].version = "9.9.9";
         },
         {"selected package/version is not installed: a"}, {}},
        {"a selection for an id the catalog lacks", [](ModPackageManager& m) { m.selections["ghost"].enabled = true; },
         {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A manager for each case keeps the catalogs apart, although they share a folder.
        ModPackageManager local{dir.path()};
        c.setup(local);
        const ModResolution plan = local.resolve("GAME-1", "", "", false);
        EXPECT_EQ(plan.errors, c.errors);
        EXPECT_EQ(package_ids(plan), c.packages);
        EXPECT_EQ(plan.ok, c.errors.empty());
    }
}

TEST_F(ModResolve, DependencyOrderAndPackageChecks)
{
    // A package reduced to its id, its dependencies with version ranges and the ids it conflicts
    // with.
    struct Pkg {
        std::string id;
        std::vector<ModRequirement> deps;
        Strings conflicts;
    };
    struct Case {
        const char* name;
        std::vector<Pkg> packages;
        Strings order;
        Strings errors;
    };
    // Dependencies come first, and ids settle the rest. In the chain a needs c and c needs b,
    // which gives b, c, a although a is the lowest id. A cycle is reported once, for a only.
    // Version 1.0.0 of x fails ">=2.0.0". A conflict is reported from each side that names it, and
    // the conflict of b with "zz", which is not in the catalog, is no error.
    const Case cases[] = {
        {"a dependency first", {{"z", {{"a", "*"}}, {}}, {"a", {}, {}}}, {"a", "z"}, {}},
        {"unrelated packages by id", {{"m", {}, {}}, {"b", {}, {}}}, {"b", "m"}, {}},
        {"ties among dependencies by id", {{"c", {{"b", "*"}, {"a", "*"}}, {}}, {"a", {}, {}}, {"b", {}, {}}}, {"a", "b", "c"}, {}},
        {"a chain", {{"a", {{"c", "*"}}, {}}, {"b", {}, {}}, {"c", {{"b", "*"}}, {}}}, {"b", "c", "a"}, {}},
        {"mutual dependencies", {{"a", {{"b", "*"}}, {}}, {"b", {{"a", "*"}}, {}}}, {}, {"dependency cycle includes a"}},
        {"a dependency not active", {{"y", {{"x", "*"}}, {}}}, {}, {"y requires enabled package x"}},
        {"a version not satisfied", {{"y", {{"x", ">=2.0.0"}}, {}}, {"x", {}, {}}}, {}, {"y requires x >=2.0.0"}},
        {"conflicts named by each side", {{"a", {}, {"b"}}, {"b", {}, {"a", "zz"}}}, {},
         {"a conflicts with b", "b conflicts with a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModPackageManager local{dir.path()};
        for (const Pkg& spec : c.packages) {
            ModPackage p = plan_package(spec.id);
            p.dependencies = spec.deps;
            p.conflicts = spec.conflicts;
            put(local, p);
        }
        const ModResolution plan = local.resolve("GAME-1", "", "", false);
        EXPECT_EQ(plan.errors, c.errors);
        EXPECT_EQ(package_ids(plan), c.order);
        // A refused plan also has an empty order, so the comparison above already covers the
        // packages; this covers the rest.
        if (!c.errors.empty())
            expect_rejected_whole(plan);
    }
}

// One resolution lists every problem, of every package, and takes nothing.
TEST_F(ModResolve, EveryErrorIsReportedAtOnce)
{
    ModPackage a = plan_package("a");
    a.conflicts = {"b"};
    a.options.push_back(integer_option("n", "1", 0, 10));
    // This patch is valid by itself and must still be missing from the refused plan.
    a.patches.push_back(literal_patch(ModPatchTarget::main_exe, 0x20, {0}, {1}));
    put(m, a);
    // The option allows 0 to 10, so 11 is the first value past the upper end.
    choose(m, "a", "n", "11");
    ModPackage b = plan_package("b");
    b.dependencies = {{"missing", "*"}};
    b.conflicts = {"a"};
    put(m, b);
    ModPackage c = plan_package("c");
    c.targets = {{"GAME-2", "", ""}};
    put(m, c);
    ModPackage d = plan_package("d");
    // Nothing follows the prefix, so the resolver's name is empty and the expected message ends
    // right after its colon and space.
    d.resolver = "builtin:";
    put(m, d);

    const ModResolution plan = resolve();
    // The target mismatch leads the list although c sorts after a and b. After it come the
    // packages by id, with the conflict of a ahead of its option value and the missing dependency
    // of b ahead of its conflict.
    EXPECT_EQ(plan.errors, (Strings{"package does not target this game/image: c", "a conflicts with b",
                                    "a/f: invalid value for n", "b requires enabled package missing",
                                    "b conflicts with a", "d: built-in resolver is unavailable: "}));
    expect_rejected_whole(plan);

    // The contributions of the second phase are all listed too.
    ModPackageManager second{dir.path()};
    // These two packages pass the checks of targets, dependencies and option values, so resolution
    // goes on to what they contribute. A plan that failed the first checks would not list these
    // problems.
    ModPackage p = plan_package("p");
    p.patches.push_back(literal_patch(ModPatchTarget::main_exe, 0x10, {0, 0}, {1, 0}));
    // A patch that collides with nothing, to show that a good contribution does not survive beside
    // the bad ones.
    p.patches.push_back(literal_patch(ModPatchTarget::main_exe, 0x40, {0}, {7}));
    p.plugins.push_back({"f", "no.such-plugin", {}, 0, false, false, false});
    ModResource r;
    r.feature = "f";
    r.id = "rom";
    r.required = true;
    p.resources.push_back(r);
    put(second, p);
    ModPackage q = plan_package("q");
    // Takes the same two bytes as p with another value. p comes first by id, so q is the one
    // reported.
    q.patches.push_back(literal_patch(ModPatchTarget::main_exe, 0x10, {0, 0}, {2, 0}));
    put(second, q);
    const ModResolution plan2 = second.resolve("GAME-1", "", "", false);
    EXPECT_EQ(plan2.errors, (Strings{"p/f: trusted plugin is unavailable: no.such-plugin",
                                     "p/f: required resource not selected: rom",
                                     "q/f collides at main_exe:0x10-0x11 with p/f"}));
    expect_rejected_whole(plan2);
}

// Features pulled in by other packages' requirements are part of the plan,
// and stay listed when it is refused.
TEST_F(ModResolve, ImplicitFeatures)
{
    ModPackage p = plan_package("p");
    // With its default off and no selection, p could not take part by itself.
    p.features[0].default_enabled = false;
    put(m, p);
    ModPackage q = plan_package("q");
    q.requirements.push_back({"f", "p", "*", "f", {}});
    put(m, q);
    ModResolution plan = resolve();
    ASSERT_TRUE(plan.ok) << plan.errors[0];
    EXPECT_EQ(package_ids(plan), (Strings{"p", "q"}));
    ASSERT_EQ(plan.implicit_features.size(), 1u);
    // The plan's selections show the feature as enabled although the manager's own selections
    // never mention it.
    EXPECT_TRUE(plan.selections.at("p").features.at("f").enabled);

    // The catalog entry is changed in place, and the next resolve sees it. q now conflicts with
    // the package it requires: p is still pulled in, the conflict is then reported, and the
    // implicit feature stays listed while the rest of the plan is emptied.
    m.catalog["q"]["1.0.0"].conflicts = {"p"};
    plan = resolve();
    EXPECT_EQ(plan.errors, Strings{"q conflicts with p"});
    EXPECT_EQ(plan.implicit_features.size(), 1u);
    expect_rejected_whole(plan);
}

TEST_F(ModResolve, WritesFromTwoPackagesCollideWhicheverIsFirst)
{
    // The later package in plan order is refused, whichever id it has. Without a dependency a
    // comes first by id and b is refused; when a depends on b, b moves ahead and a is refused.
    for (const bool a_needs_b : {false, true}) {
        SCOPED_TRACE(a_needs_b ? "b first" : "a first");
        ModPackageManager local{dir.path()};
        ModPackage a = plan_package("a");
        a.patches.push_back(literal_patch(ModPatchTarget::main_exe, 0x10, {0, 0}, {1, 0}));
        if (a_needs_b)
            a.dependencies = {{"b", "*"}};
        ModPackage b = plan_package("b");
        b.patches.push_back(literal_patch(ModPatchTarget::main_exe, 0x10, {0, 0}, {2, 0}));
        put(local, a);
        put(local, b);
        const ModResolution plan = local.resolve("GAME-1", "", "", false);
        const std::string refused = a_needs_b ? "a" : "b", reference = a_needs_b ? "b" : "a";
        const std::string message = refused + "/f collides at main_exe:0x10-0x11 with " + reference + "/f";
        EXPECT_EQ(plan.errors, Strings{message});
        ASSERT_EQ(plan.diagnostics.size(), 1u);
        // The diagnostic holds the parts of the message separately: the place as its code, the
        // refused feature as package and feature, and the earlier one as the related pair.
        const ModResolution::Diagnostic& d = plan.diagnostics[0];
        EXPECT_EQ(d.message, message);
        // Both replacements end in 0, so only the byte at 0x10 differs and the range is one byte
        // long.
        EXPECT_EQ(d.code, "main_exe:0x10-0x11");
        EXPECT_EQ(d.package + "/" + d.feature, refused + "/f");
        EXPECT_EQ(d.related_package + "/" + d.related_feature, reference + "/f");
        expect_rejected_whole(plan);
    }
}

TEST_F(ModResolve, WriteMerging)
{
    const auto main = ModPatchTarget::main_exe;
    struct Case {
        const char* name;
        // The writes emitted for packages a and b. Those of a are merged first, so in a clash
        // between the two b is the one named as refused.
        std::vector<Write> a, b;
        Strings errors;
        // The number of writes in an accepted plan. An exact duplicate is merged away and counts
        // once, while writes that agree but have different spans both stay and count as two.
        size_t kept;
    };
    // Only owned bytes can collide, but guards are compared wherever they overlap. Where the first
    // differing byte is named, a writes 1, 2, 3 from 0x20 and b writes 2, 9 from 0x21: they agree
    // at 0x21 and differ at 0x22. Where guards disagree, a expects 1 at address 11 and b expects
    // 2, so 0xb is named. The sparse write at 0x100 guards eight zero bytes, so the guard of 6 at
    // 0x104 clashes although the sparse write changes nothing there.
    const Case cases[] = {
        {"identical writes: the second dropped", {full(main, 0x10, {0, 0}, {1, 0})}, {full(main, 0x10, {0, 0}, {1, 0})},
         {}, 1},
        {"one package against itself", {full(main, 0x10, {0, 0}, {1, 0}), full(main, 0x10, {0, 0}, {2, 0}, "g")}, {},
         {"a/g collides at main_exe:0x10-0x11 with a/f"}, 0},
        {"the first differing byte is named", {full(main, 0x20, {0, 0, 0}, {1, 2, 3})},
         {full(main, 0x21, {0, 0}, {2, 9})}, {"b/f collides at main_exe:0x22-0x23 with a/f"}, 0},
        {"guards that agree, owned bytes apart", {sparse(10, {0, 1}, {{0, {7}}})}, {full(main, 11, {1}, {9})}, {},
         2},
        {"guards that disagree", {full(main, 10, {0, 1}, {5, 5})}, {full(main, 11, {2}, {9})},
         {"b/f has an incompatible guard at main_exe:0xb-0xc with a/f"}, 0},
        {"a sparse write beside a full one inside its guard", {sparse(0x100, Bytes(8, 0), {{0, {1, 2}}})},
         {full(main, 0x104, {0, 0}, {3, 4})}, {}, 2},
        {"a sparse write's guard is compared where it owns nothing", {sparse(0x100, Bytes(8, 0), {{0, {1}}})},
         {full(main, 0x104, {6}, {3})}, {"b/f has an incompatible guard at main_exe:0x104-0x105 with a/f"}, 0},
        {"the same bytes from different writes both stay", {full(main, 0x10, {0, 0}, {1, 0})},
         {full(main, 0x10, {0}, {1})}, {}, 2},
        {"other targets never meet", {full(main, 0x10, {0, 0}, {1, 0})},
         {full(ModPatchTarget::disc_user, 0x10, {0, 0}, {2, 0})}, {}, 2},
        {"replacement shorter than its guard", {full(main, 0x10, {0, 0}, {1})}, {},
         {"a/f: resolver emitted invalid write"}, 0},
        {"empty guard", {full(main, 0x10, {}, {})}, {}, {"a/f: resolver emitted invalid write"}, 0},
        {"overlapping fields", {sparse(0x10, Bytes(4, 0), {{0, {1, 1}}, {1, {2}}})}, {},
         {"a/f: resolver emitted invalid write"}, 0},
        {"a field beyond the guard", {sparse(0x10, Bytes(4, 0), {{3, {1, 1}}})}, {},
         {"a/f: resolver emitted invalid write"}, 0},
        {"an empty field", {sparse(0x10, Bytes(4, 0), {{1, {}}})}, {}, {"a/f: resolver emitted invalid write"}, 0},
        {"fields that touch are fine", {sparse(0x10, Bytes(4, 0), {{0, {1, 1}}, {2, {2}}})}, {}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModPackageManager local{dir.path()};
        // Both packages take part in each case, even when one of them emits nothing. They have a
        // second feature, g, so that a write can be attributed to it, as in the case of one
        // package against itself.
        for (const std::string id : {"a", "b"}) {
            ModPackage p = plan_package(id);
            p.resolver = "builtin:emit";
            p.features.push_back(p.features[0]);
            p.features[1].id = "g";
            put(local, p);
        }
        s_emitted = {{"a", c.a}, {"b", c.b}};
        const ModResolution plan = local.resolve("GAME-1", "", "", false);
        EXPECT_EQ(plan.errors, c.errors);
        // Collision and guard errors name a place with " at " and come with one diagnostic. An
        // invalid write has no counterpart to relate to, so it is reported as an error only. The
        // condition counts as 1 or 0 when compared with the size.
        EXPECT_EQ(plan.diagnostics.size(), c.errors.size() == 1 && c.errors[0].find(" at ") != std::string::npos);
        EXPECT_EQ(plan.writes.size(), c.errors.empty() ? c.kept : 0);
        if (!c.errors.empty())
            expect_rejected_whole(plan);
    }
}

TEST_F(ModResolve, PatchesBecomeWrites)
{
    // Two little-endian MIPS instructions, LUI and ORI on the same register, with zero immediates.
    // The immediate is the first two bytes of each word, so an encoded value changes offsets 0-1
    // and 4-5 and leaves the opcodes alone.
    const Bytes lui_ori = {0x00, 0x00, 0x08, 0x3C, 0x00, 0x00, 0x08, 0x35};
    // Builds a patch whose bytes come from an option. The value is laid over a copy of the guard
    // at value_offset: 4660 is 0x1234, so at offset 1 of 09 09 09 it gives 09 34 12.
    auto from = [](const std::string& option, ModValueEncoding encoding, Bytes guard, int64_t value_offset = 0) {
        ModPatch patch = literal_patch(ModPatchTarget::main_exe, 0x100, std::move(guard), {});
        patch.replace_from = option;
        patch.encoding = encoding;
        patch.value_offset = value_offset;
        return patch;
    };
    // Builds a sparse patch from a list of fields, under one guard for the whole span.
    auto fields = [](std::vector<ModPatchField> list, Bytes guard) {
        ModPatch patch = literal_patch(ModPatchTarget::main_exe, 0x100, std::move(guard), {});
        patch.fields = std::move(list);
        return patch;
    };
    // A field that takes its bytes from option n, after the addend has been added.
    auto dynamic = [](int64_t offset, ModValueEncoding encoding, int64_t addend = 0) {
        ModPatchField field;
        field.offset = offset;
        field.option = "n";
        field.encoding = encoding;
        field.addend = addend;
        return field;
    };
    // A field with fixed bytes that depends on no option.
    auto literal = [](int64_t offset, Bytes bytes) {
        ModPatchField field;
        field.offset = offset;
        field.replace = std::move(bytes);
        return field;
    };
    struct Case {
        const char* name;
        std::vector<ModPatch> patches;
        std::map<std::string, std::string> values;  // n: integer, default "5"; c: a choice of "07", "3"
        // The lines expected from describe, in plan order. An empty list without errors means that
        // the patch was left out on purpose.
        Strings writes;
        Strings errors;
    };
    // Works on its own copy of the patch and returns it, so a case can alter a detail inside its
    // initializer.
    auto with = [](ModPatch patch, auto change) {
        change(patch);
        return patch;
    };
    const auto u16 = ModValueEncoding::u16le;
    const auto lui = ModValueEncoding::mips_lui_ori_u32;
    // 65538 is 0x00010002, so LUI takes 1 and ORI takes 2. With the addend, 70000 - 10000 = 60000
    // is 0xEA60, stored as 60 EA. INT64_MAX + 1 is refused and does not wrap. A value equal to the
    // guard writes nothing, unless omit_when_default is set: then only the default, 5, is left out
    // and 0 is kept. For sparse patches, 65535 has a zero upper half that matches the guard, so
    // only offset 4 remains. Writes sort by order -1, 1, 5, 5, and the tie keeps manifest order.
    const Case cases[] = {
        {"LUI/ORI halves", {from("n", lui, lui_ori)}, {{"n", "65538"}}, {"256:0000083c00000835>0100083c02000835"}, {}},
        {"LUI/ORI at its default under omit_when_default",
         {with(from("n", lui, lui_ori), [](ModPatch& p) { p.omit_when_default = true; })}, {}, {}, {}},
        {"a value whose encoding is the guard", {from("n", u16, {0, 0})}, {{"n", "0"}}, {}, {}},
        {"the same under omit_when_default, not the default: kept",
         {with(from("n", u16, {0, 0}), [](ModPatch& p) { p.omit_when_default = true; })}, {{"n", "0"}}, {"256:0000>0000"},
         {}},
        {"u16le at a value offset", {from("n", u16, {9, 9, 9}, 1)}, {{"n", "4660"}}, {"256:090909>093412"}, {}},
        {"u16le out of range", {from("n", u16, {0, 0})}, {{"n", "70000"}}, {}, {"p/f: could not encode replace_from option n"}},
        {"the addend brings it in range",
         {with(from("n", u16, {0, 0}), [](ModPatch& p) { p.addend = -10000; })}, {{"n", "70000"}}, {"256:0000>60ea"}, {}},
        {"the addend overflows",
         {with(from("n", ModValueEncoding::u32le, {0, 0, 0, 0}), [](ModPatch& p) { p.addend = INT64_MAX; })}, {{"n", "1"}},
         {}, {"p/f: could not encode replace_from option n"}},
        {"a value that is not canonical", {from("c", ModValueEncoding::u8, {0})}, {{"c", "07"}}, {},
         {"p/f: could not encode replace_from option c"}},
        {"when_integer on a value that is not canonical: left out",
         {with(literal_patch(ModPatchTarget::main_exe, 0x100, {0}, {1}),
               [](ModPatch& p) {
                   p.has_when_integer = true;
                   // The option's text "07" is not a canonical integer, so the condition cannot
                   // hold and the patch is left out quietly. Using the same text as a patch value
                   // is an error instead.
                   p.when_integer_option = "c";
                   p.when_integer_op = ModIntegerPredicateOp::ge;
               })},
         {{"c", "07"}}, {}, {}},
        {"when_integer that holds",
         {with(literal_patch(ModPatchTarget::main_exe, 0x100, {0}, {1}),
               [](ModPatch& p) {
                   p.has_when_integer = true;
                   p.when_integer_option = "n";
                   p.when_integer_op = ModIntegerPredicateOp::gt;
                   // Option n has its default of 5 here, and 5 > 4 holds, so the patch is applied.
                   p.when_integer_value = 4;
               })},
         {}, {"256:00>01"}, {}},
        {"conditions on another value",
         {with(literal_patch(ModPatchTarget::main_exe, 0x100, {0}, {1}), [](ModPatch& p) { p.conditions["n"] = "6"; })},
         {}, {}, {}},
        {"order, then manifest order",
         {literal_patch(ModPatchTarget::main_exe, 0x10, {0}, {1}, 5), literal_patch(ModPatchTarget::main_exe, 0x20, {0}, {2}, 1),
          literal_patch(ModPatchTarget::main_exe, 0x30, {0}, {3}, 5), literal_patch(ModPatchTarget::main_exe, 0x40, {0}, {4}, -1)},
         {}, {"64:00>04", "32:00>02", "16:00>01", "48:00>03"}, {}},
        {"sparse spans only where bytes differ",
         {fields({literal(6, {0}), dynamic(2, u16), literal(0, {7})}, Bytes(8, 0))}, {{"n", "4660"}},
         {"256:0000000000000000 0=07 2=3412"}, {}},
        {"sparse LUI/ORI whose upper half is the guard's",
         {fields({dynamic(0, lui)}, Bytes(8, 0))}, {{"n", "65535"}}, {"256:0000000000000000 4=ffff"}, {}},
        {"sparse with every span equal to the guard", {fields({dynamic(0, u16, -5), literal(4, {0})}, Bytes(8, 0))}, {},
         {}, {}},
        {"a failing field takes the whole patch",
         {fields({literal(0, {1}), dynamic(2, u16)}, Bytes(8, 0))}, {{"n", "-1"}}, {},
         {"p/f: could not encode sparse field option n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModPackageManager local{dir.path()};
        ModPackage p = plan_package("p");
        // The option's range is wider than u16 on both sides. Values such as 70000 and -1
        // therefore pass the option's own check, and their refusal comes from the encoding.
        p.options.push_back(integer_option("n", "5", -100, 100000));
        // Starts as an integer option and is turned into a choice, whose values are plain texts.
        // That is how "07", with its leading zero, can be a permitted value at all.
        ModOption choice = integer_option("c", "3");
        choice.type = ModOptionType::choice;
        choice.choices = {{"07", "seven"}, {"3", "three"}};
        p.options.push_back(choice);
        p.patches = c.patches;
        put(local, p);
        // A case without values runs on the defaults, 5 for n and "3" for c.
        for (const auto& [option, value] : c.values)
            choose(local, "p", option, value);
        const ModResolution plan = local.resolve("GAME-1", "", "", false);
        EXPECT_EQ(plan.errors, c.errors);
        // A refused plan has no writes to describe, so for those cases the error list alone is the
        // expectation.
        if (c.errors.empty()) {
            EXPECT_EQ(describe_all(plan.writes), c.writes);
        }
    }
}

}  // namespace
