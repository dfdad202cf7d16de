// The netplay side of the mod runtime: feature option lists as offers and
// profiles write them, the session and settings fingerprints, and the
// netplay commits. Every commit that fails, at whichever step, must leave
// the selections, the committed plan and the session fingerprint as they
// were; the failure tables inject one failure per step.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "mods/mod_netplay_profile.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/cdrom/cdrom.h"
#include "state/netplay_lobby.h"
#include "tests/mods/captured_output.h"
#include "tests/mods/mod_plan_fixture.h"
#include "tests/mods/mod_test_files.h"
#include "tests/support/scratch_dir.h"

using namespace KestravinV4;
using namespace kv_test;
namespace fs = std::filesystem;

namespace {

// Activation callback for plugins that need to be registered but have nothing to do.
void noop() {}

// ---- feature option lists ---------------------------------------------------------------

TEST(FeatureOptionLists, EntriesSplitAtTheFirstEqualsAndListsNameFeatures)
{
    const struct {
        const char* entry;
        const char* key;
        const char* value;
    } splits[] = {{"a=b=c", "a", "b=c"}, {"=x", "", "x"}, {"abc", "abc", ""}, {"", "", ""}};
    for (const auto& c : splits) {
        // Both outputs start with old text, so a row expecting an empty key or value fails if the
        // split leaves its output untouched.
        std::string key = "old", value = "old";
        feat_token_split(c.entry, key, value);
        EXPECT_EQ(key, c.key) << c.entry;
        EXPECT_EQ(value, c.value) << c.entry;
    }
    // An empty list wants any feature asked for. Otherwise whole entry keys are compared: "ab"
    // does not want "a", and in "a=b,c" the b is a value, not a feature. A leading comma makes an
    // empty entry that matches the empty name, while a trailing comma makes none.
    const struct {
        const char* list;
        const char* feature;
        bool wanted;
    } wants[] = {{"", "x", true},   {"", "", true},      {"x,", "x", true},     {"x,", "", false},
                 {",x", "", true},  {",x", "x", true},   {"a=1,b", "b", true},  {"a=b,c", "b", false},
                 {"ab", "a", false}, {"a=x~1", "a", true}};
    for (const auto& c : wants)
        EXPECT_EQ(feat_csv_wants(c.list, c.feature), c.wanted) << "'" << c.list << "' for '" << c.feature << "'";
}

ModPackage options_package()
{
    // The options a and b belong to the package's feature f and read "0" until something sets
    // them, so a "0" in the expectations below means not applied.
    ModPackage p = plan_package("pkg");
    p.options.push_back(integer_option("a", "0"));
    p.options.push_back(integer_option("b", "0"));
    return p;
}

TEST(FeatureOptionLists, OptionsOfTheFirstEntryWithAValueAreApplied)
{
    // In an entry "+" separates options and "~" splits a name from its value. "f=,f=a~1" gives a
    // the value 1 because the first entry has no value and is passed over, whereas "f=a~1,f=a~2"
    // stops at the first. One trailing "+" is accepted, but an empty item between two options is
    // malformed.
    const struct {
        const char* list;
        bool ok;
        const char* a;
        const char* b;
        const char* error;
    } cases[] = {
        {nullptr, true, "0", "0", ""},
        {"", true, "0", "0", ""},
        {"f=,f=a~1", true, "1", "0", ""},
        {"f=a~1+b~2", true, "1", "2", ""},
        {"f=a~1+", true, "1", "0", ""},
        {"f=a~1,f=a~2", true, "1", "0", "later entries are not read"},
        {"g=a~1+b~2+c~3,f", true, "0", "0", "another feature's entry is never applied"},
        {"f", true, "0", "0", ""},
        // The items before a malformed one are set; callers roll back.
        {"f=a~1+~2", false, "1", "0", "pkg/f: malformed option in netplay mod plan"},
        {"f=a~1+b", false, "1", "0", "pkg/f: malformed option in netplay mod plan"},
        {"f=+a~1", false, "0", "0", "pkg/f: malformed option in netplay mod plan"},
        {"f=a~1++b~2", false, "1", "0", "pkg/f: malformed option in netplay mod plan"},
        {"f=zz~1", false, "0", "0", "unknown feature option"},
        // An empty value reaches the manager, which judges it.
        {"f=a~", false, "0", "0", "invalid feature option value"},
        {"f=a~x~y", false, "0", "0", "invalid feature option value"},
    };
    for (const auto& c : cases) {
        // A new manager for each row, since a refused list can leave the options before the bad
        // item set.
        ModPackageManager m;
        put(m, options_package());
        std::string error;
        EXPECT_EQ(feat_csv_apply_options(m, "pkg", "f", c.list, &error), c.ok) << (c.list ? c.list : "null");
        EXPECT_EQ(m.feature_option_value("pkg", "f", "a"), c.a) << (c.list ? c.list : "null");
        EXPECT_EQ(m.feature_option_value("pkg", "f", "b"), c.b) << (c.list ? c.list : "null");
        // In accepted rows the error column is just a remark on the case, so it is compared for
        // refusals alone.
        if (!c.ok) {
            EXPECT_EQ(error, c.error) << c.list;
        }
        EXPECT_FALSE(feat_csv_apply_options(m, "pkg", "f", "f=~", nullptr)) << "a null error pointer is allowed";
    }
}

// ---- the runtime ------------------------------------------------------------------------

std::string selections_text(const ModPackageManager& m)
{
    // Flattens the selections, with versions, enabled and explicit flags and option values, into
    // one string so that a rollback can be checked with a single comparison. The catalog is not
    // part of it: installing or erasing a package there has to be checked in other ways.
    std::ostringstream out;
    for (const auto& [id, s] : m.selections) {
        out << id << " v=" << s.version << " on=" << s.enabled << ";";
        for (const auto& [fid, f] : s.features) {
            out << " " << fid << ":" << f.enabled << f.is_explicit;
            for (const auto& [k, v] : f.values)
                out << " " << k << "=" << v;
        }
        out << "\n";
    }
    return out.str();
}

// Has the shape of a fingerprint when c is a lower-case hex digit, and is used with 'z' for one
// that has the right length but is not hex.
std::string hex64(char c) { return std::string(64, c); }

// Fills a fixed-size field of the lobby structure. The strict comparison keeps room for at least
// one zero byte, and the memset removes the tail of a longer earlier text. A failed ASSERT leaves
// this helper only; the calling test carries on with the field unchanged.
void put_text(char* field, size_t size, const std::string& text)
{
    ASSERT_LT(text.size(), size);
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), text.size());
}

// Writes offer slot i and marks the caps valid. The count grows to cover i and is never lowered,
// so slots are filled from 0 upwards: writing slot 1 alone would count an empty slot 0 as an offer
// too.
void offer(PsxLobbyMatchCaps& caps, int i, const std::string& id, const std::string& version,
           const std::string& features)
{
    caps.valid = 1;
    if (caps.offer_count <= i)
        caps.offer_count = i + 1;
    put_text(caps.offers[i].id, sizeof caps.offers[i].id, id);
    put_text(caps.offers[i].version, sizeof caps.offers[i].version, version);
    put_text(caps.offers[i].features, sizeof caps.offers[i].features, features);
}

// A launch with mods: feature-style p (f on by default with options a and
// b, g off whose options must not fall), p's older version, and the whole
// package w, off.
class NetplayCommit : public ::testing::Test {
protected:
    // The order matters: the process-wide profile and plugins are cleared first, the runtime is
    // initialised before packages are put into its manager, and the offline commit comes last so
    // that it covers them all. The two baselines recorded at the end are what expect_unchanged
    // compares against.
    void SetUp() override
    {
        mod_netplay_profile_clear_for_tests();
        mod_clear_plugins_for_tests();
        fs::create_directories(dir / "mods");
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(dir / "mods", "GAME-1", 0x80010000, dir / "none.exe", &error)) << error;
        ModPackage p = options_package();
        ModFeature g;
        g.id = "g";
        g.name = "G";
        p.features.push_back(g);
        ModOption x = integer_option("x", "0"), y = integer_option("y", "0");
        x.feature = y.feature = "g";
        p.options.push_back(x);
        p.options.push_back(y);
        // The constraint wants x and y in order. The defaults 0 and 0 satisfy it.
        ModConstraint order;
        order.feature = "g";
        order.kind = ModConstraintKind::ordered_integer;
        order.options = {"x", "y"};
        p.constraints.push_back(order);
        put(manager(), p);
        put(manager(), plan_package("p0", "1.0.0"));
        ModPackage older = options_package();
        older.version = "0.9.0";
        put(manager(), older);
        ModPackage w = plan_package("w");
        make_legacy(w);
        put(manager(), w);
        // g's stored values break its order: enabling g is refused.
        ModFeatureSelection& gs = manager().selections["pkg"].features["g"];
        // 5 before 1 is out of order. With g off this does not disturb the offline commit below,
        // but an offer that asks for g has to fail while it is being applied.
        gs.values = {{"x", "5"}, {"y", "1"}};
        // Switched off explicitly: without a stored selection p0 would be on by default and would
        // become part of the offline plan.
        manager().selections["p0"].features["f"] = {false, true, {}, {}};

        // The offline plan in force before the netplay commit.
        ASSERT_TRUE(mod_runtime_commit("", &error, false)) << error;
        offline_fp = mod_runtime_fingerprint();
        ASSERT_EQ(offline_fp.size(), 64u);
        offline_selections = selections_text(manager());
    }
    // The runtime state outlives the fixture, so what a test may leave behind is undone by hand:
    // the saved offline manager, the session fingerprint, the committed plan, the view flag, the
    // profile and the plugins.
    void TearDown() override
    {
        offline_manager_before_netplay().reset();
        mod_runtime_set_session_plan_fp("");
        RuntimeMods& s = state();
        s.initialized = false;
        s.plan = ModResolution{};
        s.netplay_view = false;
        mod_netplay_profile_clear_for_tests();
        mod_clear_plugins_for_tests();
    }
    static ModPackageManager& manager() { return state().manager; }

    // The portable fingerprint the selections would have with change made.
    template <class F>
    std::string fingerprint_with(F&& change)
    {
        // Works on a copy, so a test can predict a host's fingerprint without touching the
        // selections it is about to commit. The empty disc arguments make the result the portable
        // one that peers compare.
        ModPackageManager copy = manager();
        change(copy);
        return copy.resolve("GAME-1", "", "", false).fingerprint;
    }

    // Nothing of a failed commit is left behind.
    void expect_unchanged(const std::string& what, const std::string& session_fp)
    {
        // The session fingerprint is a parameter because callers plant one of their own before the
        // commit. A rollback that merely cleared it, or put the offline plan's in its place, would
        // be caught.
        EXPECT_EQ(selections_text(manager()), offline_selections) << what;
        EXPECT_EQ(mod_runtime_fingerprint(), offline_fp) << what;
        EXPECT_EQ(mod_runtime_session_plan_fp(), session_fp) << what;
        EXPECT_FALSE(offline_manager_before_netplay().has_value()) << what;
        EXPECT_EQ(psx_mod_netplay_is_active(), 0) << what;
    }

    ScratchDir dir{"mod_netplay_", KV_TEST_OUT};
    std::string offline_fp, offline_selections;
};

TEST_F(NetplayCommit, TheSessionFingerprintVerifiesOnlyWhenThisMachineResolvesToIt)
{
    std::string error;
    EXPECT_TRUE(mod_runtime_verify_session_plan_fp(&error)) << "no fingerprint: nothing to agree on";
    const std::string here = mod_runtime_plan_fingerprint_portable();
    ASSERT_EQ(here, offline_fp) << "no disc hash: the portable fingerprint is the plan's";
    mod_runtime_set_session_plan_fp(here);
    EXPECT_TRUE(mod_runtime_verify_session_plan_fp(&error));

    // A well-formed fingerprint that differs gets both sides' first 16 digits added to the
    // message, here "host 0000000000000000". One with a wrong digit or with 63 or 65 characters
    // gets the bare sentence, as there is no proper host value to show.
    const struct {
        std::string session;
        bool suffix;
    } refused[] = {{hex64('0'), true},
                   {std::string(here).replace(0, 1, here[0] == 'a' ? "A" : "G"), false},  // not lower-case hex
                   {here.substr(0, 63), false},
                   {here + "0", false}};
    for (const auto& c : refused) {
        mod_runtime_set_session_plan_fp(c.session);
        error.clear();
        EXPECT_FALSE(mod_runtime_verify_session_plan_fp(&error)) << c.session;
        std::string expected = "this machine resolves the session's mods differently from the host";
        if (c.suffix)
            expected += " (host " + c.session.substr(0, 16) + ", here " + here.substr(0, 16) + ")";
        EXPECT_EQ(error, expected);
    }

    // A resource without verified media gives no portable fingerprint.
    ModPackage r = plan_package("res");
    ModResource resource;
    resource.feature = "f";
    resource.id = "rom";
    resource.format = "file";
    r.resources.push_back(resource);
    put(manager(), r);
    write_text(dir / "rom.bin", "rom");
    std::string why;
    // With its file assigned the resource resolves. The check after this confirms that the plan
    // really contains it, so the empty fingerprint further down comes from the resource and not
    // from its absence.
    ASSERT_TRUE(manager().set_feature_resource_path("res", "f", "rom", dir / "rom.bin", &why)) << why;
    ASSERT_EQ(manager().resolve("GAME-1", "", "", false).resources.size(), 1u);
    EXPECT_EQ(mod_runtime_plan_fingerprint_portable(), "");
    // The session value is well formed this time, but this machine has no fingerprint of its own
    // to set beside it, so the message again comes without the two prefixes.
    mod_runtime_set_session_plan_fp(hex64('0'));
    EXPECT_FALSE(mod_runtime_verify_session_plan_fp(&error));
    EXPECT_EQ(error, "this machine resolves the session's mods differently from the host");
}

TEST_F(NetplayCommit, ANegotiatedCommitFollowsTheOfferAndEndingNetplayRestoresTheSelection)
{
    PsxLobbyMatchCaps caps{};
    offer(caps, 0, "pkg", "1.0.0", "f=a~3+b~4");
    // w is a whole package without separate features to name, so its offer leaves both version and
    // features empty, and the commit is expected to switch on its legacy feature.
    offer(caps, 1, "w", "", "");
    // The expected fingerprint is reached through direct manager calls instead of the offer text,
    // so it checks that parsing and applying the offer end in the same selections.
    const std::string host = fingerprint_with([](ModPackageManager& m) {
        m.set_feature_enabled("pkg", "f", true, nullptr);
        m.set_feature_option("pkg", "f", "a", "3", nullptr);
        m.set_feature_option("pkg", "f", "b", "4", nullptr);
        m.set_enabled("w", true, nullptr);
        m.selections["p0"].features["f"] = {false, true, {}, {}};
    });
    put_text(caps.plan_fingerprint, sizeof caps.plan_fingerprint, host);

    std::string error;
    ASSERT_TRUE(commit_for_netplay_offer("", &caps, &error)) << error;
    EXPECT_EQ(mod_runtime_fingerprint(), host);
    EXPECT_EQ(mod_runtime_session_plan_fp(), host);
    EXPECT_EQ(manager().feature_option_value("pkg", "f", "a"), "3");
    EXPECT_TRUE(manager().feature_enabled("w", "legacy"));
    EXPECT_FALSE(manager().feature_enabled("pkg", "g")) << "a feature the host does not run stays off";
    ASSERT_TRUE(offline_manager_before_netplay().has_value());
    // The saved manager was copied before the offer was applied; that copy is what ending netplay
    // puts back.
    EXPECT_EQ(selections_text(*offline_manager_before_netplay()), offline_selections);

    // Ending netplay restores the saved manager and clears the session fingerprint, but it commits
    // no plan. The result goes to last_plan and the plan in force is no longer ok, so a launch
    // that goes on offline has to commit again.
    mod_runtime_end_netplay();
    EXPECT_EQ(selections_text(manager()), offline_selections);
    EXPECT_FALSE(offline_manager_before_netplay().has_value());
    EXPECT_EQ(mod_runtime_session_plan_fp(), "");
    EXPECT_EQ(state().last_plan.fingerprint, offline_fp) << "resolved again, not committed";
    EXPECT_FALSE(state().plan.ok);

    // The offer unchanged, but a host running without p0 while this
    // machine has it on by default: p0 is switched off to match.
    manager().selections.erase("p0");
    ASSERT_TRUE(commit_for_netplay_offer("", &caps, &error)) << error;
    EXPECT_FALSE(manager().feature_enabled("p0", "f"));
    EXPECT_EQ(mod_runtime_fingerprint(), host);
}

TEST_F(NetplayCommit, AFailedNegotiatedCommitRollsEverythingBack)
{
    // Differs from the fingerprints in the offers as well as from the offline plan's, so after
    // each failure it is clear whether the earlier value was really put back.
    const std::string prior = hex64('e');
    // The rows fail at successively different steps: finding the package and version, enabling
    // features, applying options, then comparing fingerprints. An all-1 fingerprint will not match
    // a resolved plan, but it matters only to rows that get as far as the comparison. An empty
    // error means that some message is expected, whatever its wording.
    const struct {
        const char* what;
        const char* id;
        const char* version;
        const char* features;
        std::string fingerprint;
        std::string error;
    } cases[] = {
        {"version not installed", "pkg", "9.9.9", "f", hex64('1'), "package version is not installed"},
        {"package not installed", "gone", "", "f", hex64('1'), "gone is not installed"},
        {"refused to enable in a pass", "pkg", "1.0.0", "g", hex64('1'), ""},
        {"unknown feature", "pkg", "1.0.0", "f,zz", hex64('1'), "pkg: unknown netplay feature zz"},
        {"empty feature token", "pkg", "1.0.0", ",f", hex64('1'), "pkg: unknown netplay feature "},
        {"malformed option", "pkg", "1.0.0", "f=a~1+~2", hex64('1'), "pkg/f: malformed option in netplay mod plan"},
        {"refused option", "pkg", "1.0.0", "f=zz~1", hex64('1'), "unknown feature option"},
        {"plan differs from the host's", "pkg", "1.0.0", "f=a~1", hex64('1'), "this machine resolves the session's "
                                                                             "mods differently from the host (host "
                                                                             "1111111111111111, here "},
        {"fingerprint not hex", "pkg", "1.0.0", "f", std::string(64, 'z'),
         "this machine resolves the session's mods differently from the host"},
        {"no fingerprint", "pkg", "1.0.0", "f", "", "Netplay mod plan is missing its fingerprint."},
    };
    for (const auto& c : cases) {
        // Planted again for each row, so one row's result does not depend on what the row before
        // it left.
        mod_runtime_set_session_plan_fp(prior);
        PsxLobbyMatchCaps caps{};
        offer(caps, 0, c.id, c.version, c.features);
        put_text(caps.plan_fingerprint, sizeof caps.plan_fingerprint, c.fingerprint);
        std::string error;
        EXPECT_FALSE(commit_for_netplay_offer("", &caps, &error)) << c.what;
        if (c.error.empty()) {
            EXPECT_FALSE(error.empty()) << c.what;
        } else {
            // Compared as a prefix, because the mismatch message goes on with the first digits of
            // this machine's own fingerprint, which the table cannot spell out.
            EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what;
        }
        expect_unchanged(c.what, prior);
    }

    // An offer of nothing is a vanilla session; no valid offer is a LAN one.
    PsxLobbyMatchCaps caps{};
    caps.valid = 1;
    std::string error;
    // With no offers the empty plan fingerprint is accepted, while the same empty field was an
    // error in the last row above, where a package was offered.
    EXPECT_TRUE(commit_for_netplay_offer("", &caps, &error));
    EXPECT_EQ(mod_runtime_fingerprint(), "");
    EXPECT_EQ(mod_runtime_session_plan_fp(), "");
}

TEST_F(NetplayCommit, ALanCommitPublishesItsPortableFingerprintOrRollsBack)
{
    std::string error;
    // A stale session value: the successful LAN commit has to replace it with the fingerprint of
    // its own plan.
    mod_runtime_set_session_plan_fp(hex64('e'));
    ASSERT_TRUE(mod_runtime_commit_for_direct_netplay("", &error)) << error;
    EXPECT_EQ(mod_runtime_session_plan_fp(), offline_fp);
    ASSERT_TRUE(offline_manager_before_netplay().has_value());
    mod_runtime_end_netplay();
    // Ending netplay leaves no plan committed. The rollback checks below need the offline one in
    // force again, with offline_fp as its fingerprint.
    ASSERT_TRUE(mod_runtime_commit("", &error, false)) << error;
    offline_manager_before_netplay().reset();

    // A package only for this disc: the commit with the disc holds, but
    // the plan without the disc's hash does not, so peers could not
    // reproduce it; the plan before stays in force.
    const fs::path disc = dir / "disc.iso";
    write_text(disc, "disc bytes");
    uint8_t digest[32];
    // Hashes the same 10 bytes that were written to disc.iso, so the target below matches this
    // file and nothing else.
    psx_sha256_compute("disc bytes", 10, digest);
    ModPackage only = plan_package("only");
    only.targets = {{"*", "", hex_bytes(std::vector<uint8_t>(digest, digest + 32))}};
    put(manager(), only);
    // Taken after the package is installed, so the comparison below covers exactly what the failed
    // commit may have changed.
    const std::string with_only = selections_text(manager());
    mod_runtime_set_session_plan_fp(hex64('e'));
    EXPECT_FALSE(mod_runtime_commit_for_direct_netplay(disc.string(), &error));
    EXPECT_EQ(error, "LAN mods did not produce a verified content fingerprint.");
    EXPECT_EQ(mod_runtime_fingerprint(), offline_fp);
    EXPECT_EQ(mod_runtime_session_plan_fp(), hex64('e'));
    EXPECT_EQ(selections_text(manager()), with_only);
    EXPECT_FALSE(offline_manager_before_netplay().has_value());

    // A plan that cannot be resolved fails in the commit itself.
    ModPackage broken = plan_package("broken");
    ModPlugin plugin;
    plugin.feature = "f";
    plugin.id = "test.unregistered";
    broken.plugins.push_back(plugin);
    // The package tied to the disc is removed first; otherwise it could be the cause of the
    // failure that is meant to come from the unregistered plugin.
    manager().catalog.erase("only");
    put(manager(), broken);
    EXPECT_FALSE(mod_runtime_commit_for_direct_netplay("", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(mod_runtime_fingerprint(), offline_fp);
    EXPECT_EQ(mod_runtime_session_plan_fp(), hex64('e'));
}

// ---- own view -----------------------------------------------------------------------------

TEST(NetplayOwnView, OnlyFeaturesWhosePluginsAllHaveANetplayRoleAndNoPatchesStay)
{
    ModResolution plan;
    auto plugin = [](const char* package, const char* feature, bool local_view, bool input, bool host_output) {
        ModResolution::Plugin p;
        p.id = "x";
        p.package = package;
        p.feature = feature;
        p.local_view = local_view;
        p.input = input;
        p.host_output = host_output;
        return p;
    };
    // The feature half has one plugin with a role and one without, which is enough to drop it, as
    // sim is dropped for having none. Each of the packages b, c and d has a feature view that
    // would qualify on its plugin alone, so it is the write, overlay and derived disc added below
    // that remove them.
    plan.plugins = {plugin("a", "view", true, false, false), plugin("a", "input", false, true, false),
                    plugin("a", "out", false, false, true),  plugin("a", "sim", false, false, false),
                    plugin("a", "half", true, false, false), plugin("a", "half", false, false, false),
                    plugin("b", "view", true, false, false), plugin("c", "view", true, false, false),
                    plugin("d", "view", true, false, false)};
    ModResolution::Write w;
    w.package = "b";
    w.feature = "view";
    plan.writes.push_back(w);
    ModResolution::Overlay o;
    o.package = "c";
    o.feature = "view";
    plan.overlays.push_back(o);
    ModResolution::DerivedDisc d;
    // A derived disc is recorded here with its package and no feature, and that alone keeps d/view
    // out.
    d.package = "d";
    plan.derived_discs.push_back(d);
    // The names come back in sorted order, not in the order of the plugin list, where view stands
    // before input.
    EXPECT_EQ(mod_runtime_netplay_view_features(plan), (std::vector<std::string>{"a/input", "a/out", "a/view"}));
}

TEST_F(NetplayCommit, OwnViewKeepsOnlyViewFeaturesAndSaysSo)
{
    // Both ids need a registered callback, since a plan with an unregistered plugin cannot be
    // resolved.
    ASSERT_TRUE(mod_register_activation_plugin("test.view", noop));
    ASSERT_TRUE(mod_register_activation_plugin("test.sim", noop));
    ModPackage v = plan_package("view");
    ModFeature sim;
    sim.id = "sim";
    sim.name = "Sim";
    // On by default, so this feature takes part in an ordinary plan and its absence afterwards
    // shows that the view commit removed it.
    sim.default_enabled = true;
    v.features.push_back(sim);
    ModPlugin hud;
    hud.feature = "f";
    hud.id = "test.view";
    hud.local_view = true;
    ModPlugin engine;
    engine.feature = "sim";
    engine.id = "test.sim";
    v.plugins = {hud, engine};
    put(manager(), v);
    // The base fixture's text dates from before this package was installed, so the selections are
    // recorded anew.
    const std::string before = selections_text(manager());

    // Old text in the error shows that a successful commit empties it.
    std::string error = "old";
    const Output o = capture([&] { EXPECT_TRUE(mod_runtime_commit_netplay_view("", &error)); });
    EXPECT_EQ(error, "");
    EXPECT_NE(o.out.find("kestravin: mods cleared for netplay (vanilla session)\n"), std::string::npos);
    EXPECT_NE(o.out.find("kestravin: netplay keeps view/f for this player's own view only\n"), std::string::npos)
        << o.out;
    // pkg/f is on by default but has no plugin, and so nothing with a netplay role to keep.
    EXPECT_EQ(o.out.find("keeps pkg/"), std::string::npos) << "features without plugins are not kept";
    ASSERT_EQ(state().plan.plugins.size(), 1u);
    EXPECT_EQ(state().plan.plugins[0].id, "test.view");
    EXPECT_TRUE(mod_runtime_netplay_view_active());
    EXPECT_FALSE(mod_runtime_netplay_input_active());
    EXPECT_EQ(selections_text(manager()), before) << "the player's selections are put back";

    // Nothing qualifies: a vanilla session.
    manager().catalog.erase("view");
    // The call still returns true when no feature is left to keep. A plan that is not ok then
    // means playing without mods and is not a failure.
    EXPECT_TRUE(mod_runtime_commit_netplay_view("", &error));
    EXPECT_FALSE(state().plan.ok);
    EXPECT_FALSE(mod_runtime_netplay_view_active());
}

// ---- the title netplay profile ------------------------------------------------------------

class TitleProfileCommit : public NetplayCommit {
protected:
    // The base SetUp clears the plugin registry, so it has to run before the title's plugins are
    // registered. Its selection baseline is out of date once the settings package is added, and is
    // taken again below.
    void SetUp() override
    {
        NetplayCommit::SetUp();
        ASSERT_TRUE(mod_register_activation_plugin("title.sim", noop));
        ASSERT_TRUE(mod_register_activation_plugin("title.wide", noop));
        ModPackage settings = plan_package("title.settings");
        // The feature that plan_package creates gets the name the profile declares, and both
        // options have to be moved to it by name as well.
        settings.features[0].id = "opts";
        settings.features[0].default_enabled = false;
        ModOption speed = integer_option("speed", "1");
        ModOption wide;
        wide.feature = "opts";
        wide.id = "wide";
        wide.type = ModOptionType::boolean;
        wide.default_value = "false";
        speed.feature = "opts";
        settings.options = {wide, speed};
        put(manager(), settings);
        // 4 differs from the default of 1, so the fingerprints below show whether a plan was built
        // from the player's own settings or from the defaults.
        manager().set_feature_option("title.settings", "opts", "speed", "4", nullptr);
        offline_selections = selections_text(manager());
        profile.simulation_plugin = "title.sim";
        profile.version = "1.2";
        profile.renderer_plugin = "title.wide";
        profile.settings_package = "title.settings";
        profile.settings_feature = "opts";
        profile.renderer_option = "wide";
        // The renderer plugin joins the plan when the option wide has exactly this value. The
        // default "false" leaves it out.
        profile.renderer_option_value = "true";
    }
    // Kept out of SetUp so that a test can change the profile first. Registration holds a pointer
    // to this member, which stays valid until TearDown has cleared it.
    void register_profile() { ASSERT_EQ(psx_mod_register_netplay_profile(&profile), 1); }

    PSXModNetplayProfile profile{};
};

TEST_F(TitleProfileCommit, TheSettingsFingerprintHashesTheSortedOptions)
{
    PSXModNetplayProfile p = profile;
    p.settings_package = "p";
    p.settings_feature = "f";
    // Package p has no option called wide, so the renderer condition is dropped along with the
    // title's own package.
    p.renderer_option = p.renderer_option_value = nullptr;
    ModPackage pkg = plan_package("p");
    // Declared as b then a, while the hashed text has a first: peers get the same fingerprint
    // whatever the order of declaration.
    pkg.options = {integer_option("b", "2"), integer_option("a", "1")};
    put(manager(), pkg);
    ModResolution plan;
    std::string fp, error;
    // Null caps mean there is no host offer.
    ASSERT_TRUE(prepare_profile_settings(p, nullptr, plan, fp, &error)) << error;
    // "psx-trusted-settings-v1\np\n1.0.0\nf\na=1\nb=2\n"
    EXPECT_EQ(fp, "a2314a1fa0c5374f4e67713bb6a4c51de875f2c35768c99f4379912e28c0cc01");
    EXPECT_TRUE(plan.selections["p"].features["f"].enabled);
    EXPECT_EQ(plan.selections["p"].version, "1.0.0");

    p.settings_package = p.settings_feature = nullptr;
    // Without a settings package the call succeeds and overwrites the fingerprint of the call
    // before with an empty one.
    EXPECT_TRUE(prepare_profile_settings(p, nullptr, plan, fp, &error));
    EXPECT_EQ(fp, "");
}

TEST_F(TitleProfileCommit, TheProfilePlanCarriesItsPluginsAndIdentity)
{
    register_profile();
    std::string error;
    // Planted to show that a profile commit clears the session plan fingerprint. With a profile,
    // agreement rests on the options identity and the content identity instead.
    mod_runtime_set_session_plan_fp(hex64('e'));
    const Output o = capture([&] { EXPECT_TRUE(mod_runtime_commit_netplay("", &error)) << error; });
    EXPECT_NE(o.out.find("kestravin: title netplay profile 1.2 (title.sim)\n"), std::string::npos) << o.out;
    const ModResolution& plan = state().plan;
    ASSERT_TRUE(plan.ok);
    ASSERT_EQ(plan.plugins.size(), 1u) << "the player's wide is off: no renderer";
    EXPECT_EQ(plan.plugins[0].id, "title.sim");
    EXPECT_EQ(plan.plugins[0].package, "title.settings");
    EXPECT_EQ(plan.selections.at("title.settings").features.at("opts").values.at("speed"), "4");
    EXPECT_EQ(psx_mod_netplay_is_active(), 1);
    EXPECT_EQ(mod_runtime_session_plan_fp(), "");
    // The player's stored speed=4 and the default wide=false are hashed, since no host offer is
    // involved.
    EXPECT_EQ(mod_netplay_options_identity(),
              fingerprint_text("psx-trusted-settings-v1\ntitle.settings\n1.0.0\nopts\nspeed=4\nwide=false\n"));
    char identity[65];
    ASSERT_EQ(psx_mod_netplay_content_identity("", identity), 1);
    // The fingerprint of a profile plan is the content identity itself, here over an empty base
    // because no disc was given.
    EXPECT_EQ(mod_runtime_fingerprint(), identity);
    EXPECT_EQ(selections_text(manager()), offline_selections) << "the settings are worked out on a copy";

    // A host offering wide: its fingerprint, from the defaults plus the offer.
    PsxLobbyMatchCaps caps{};
    offer(caps, 0, "title.settings", "1.0.0", "opts=wide~true");
    std::string fp;
    ASSERT_TRUE(mod_runtime_netplay_settings_fingerprint(&caps, fp, &error)) << error;
    // speed is back to 1 although the player has stored 4: a host's settings are rebuilt from the
    // defaults, so a guest's own choices cannot make the two sides differ.
    EXPECT_EQ(fp, fingerprint_text("psx-trusted-settings-v1\ntitle.settings\n1.0.0\nopts\nspeed=1\nwide=true\n"));
    // For a profile session the plan fingerprint field of the offer carries the settings
    // fingerprint, and that is what the commit compares.
    put_text(caps.plan_fingerprint, sizeof caps.plan_fingerprint, fp);
    ASSERT_TRUE(commit_netplay_profile("", &caps, &error)) << error;
    // wide is now "true", the renderer option's value, so title.wide follows the simulation
    // plugin. It carries no package name, while the simulation plugin is listed under the settings
    // package.
    ASSERT_EQ(state().plan.plugins.size(), 2u);
    EXPECT_EQ(state().plan.plugins[1].id, "title.wide");
    EXPECT_EQ(state().plan.plugins[1].package, "");

    // Leaving ends the profile session.
    mod_runtime_end_netplay();
    EXPECT_EQ(psx_mod_netplay_is_active(), 0);
    EXPECT_EQ(mod_netplay_options_identity(), "");
    EXPECT_FALSE(state().plan.ok);

    // Slot 1 is still all zero, and counting it is enough for the settings fingerprint to be
    // refused.
    caps.offer_count = 2;
    EXPECT_FALSE(mod_runtime_netplay_settings_fingerprint(&caps, fp, &error));
    EXPECT_EQ(error, "Title netplay settings offer is missing");
}

TEST_F(TitleProfileCommit, WithoutASettingsPackageThePlanIsNamedByTheVersion)
{
    // All four pointers are cleared together, because registration does not accept the renderer
    // option without a settings package.
    profile.settings_package = profile.settings_feature = nullptr;
    profile.renderer_option = profile.renderer_option_value = nullptr;
    profile.aspect_mask = 2;  // 16:9 needs the renderer
    register_profile();
    std::string error;
    ASSERT_TRUE(mod_runtime_commit_for_netplay("", &error)) << error;
    // With no settings the fingerprint is the profile's version text itself, not a 64-digit
    // digest.
    EXPECT_EQ(mod_runtime_fingerprint(), "1.2");
    // Mask 2 has just bit 1 set, so the aspect is 1 and the renderer plugin is taken in with no
    // option asking for it.
    ASSERT_EQ(state().plan.plugins.size(), 2u);
    EXPECT_EQ(state().plan.plugins[0].package, "");
    EXPECT_EQ(mod_netplay_options_identity(), "");
}

TEST_F(TitleProfileCommit, AFailedProfileCommitRollsEverythingBack)
{
    const std::string prior = hex64('e');
    // The fingerprint an offer of wide~true really has. Rows that carry it are not stopped by the
    // comparison, so the row with the missing renderer plugin gets past it and fails at the later
    // step.
    const std::string wide_fp =
        fingerprint_text("psx-trusted-settings-v1\ntitle.settings\n1.0.0\nopts\nspeed=1\nwide=true\n");
    const struct {
        const char* what;
        void (*change)(PSXModNetplayProfile&);
        int offers;  // 0 none, 1 the settings package, 2 that and another
        const char* version;
        const char* features;
        std::string fingerprint;
        std::string error;
    } cases[] = {
        {"simulation plugin missing", [](PSXModNetplayProfile& p) { p.simulation_plugin = "title.none"; }, 0, "", "",
         "", "Title netplay simulation plugin is not registered"},
        {"settings package missing", [](PSXModNetplayProfile& p) { p.settings_package = "title.gone"; }, 0, "", "",
         "", "Title netplay settings feature is not installed"},
        {"settings feature missing", [](PSXModNetplayProfile& p) { p.settings_feature = "nope"; }, 0, "", "", "",
         "Title netplay settings feature is not installed"},
        {"two packages offered", [](PSXModNetplayProfile&) {}, 2, "1.0.0", "opts", wide_fp,
         "Title netplay profile accepts only its declared settings package"},
        {"another version offered", [](PSXModNetplayProfile&) {}, 1, "2.0.0", "opts", wide_fp,
         "Title netplay profile accepts only its declared settings package"},
        {"two tokens offered", [](PSXModNetplayProfile&) {}, 1, "1.0.0", "opts,opts", wide_fp,
         "Title netplay profile accepts only its declared settings feature"},
        {"another feature offered", [](PSXModNetplayProfile&) {}, 1, "1.0.0", "other=wide~true", wide_fp,
         "Title netplay profile accepts only its declared settings feature"},
        {"malformed offered option", [](PSXModNetplayProfile&) {}, 1, "1.0.0", "opts=wide~true+~1", wide_fp,
         "title.settings/opts: malformed option in netplay mod plan"},
        {"fingerprint differs", [](PSXModNetplayProfile&) {}, 1, "1.0.0", "opts=wide~true", hex64('1'),
         "Title netplay settings fingerprint does not match the host offer"},
        {"renderer plugin missing", [](PSXModNetplayProfile& p) { p.renderer_plugin = "title.nowide"; }, 1, "1.0.0",
         "opts=wide~true", wide_fp, "Title netplay renderer plugin is not registered"},
        {"package plan offered to a profile without settings",
         [](PSXModNetplayProfile& p) {
             p.settings_package = p.settings_feature = nullptr;
             p.renderer_option = p.renderer_option_value = nullptr;
         },
         1, "1.0.0", "opts", wide_fp, "Title netplay profile does not accept package mod plans"},
    };
    for (const auto& c : cases) {
        // The registered profile is a local of the round before, so it has to be dropped before
        // this row registers its own.
        mod_netplay_profile_clear_for_tests();
        PSXModNetplayProfile p = profile;
        // The changes that name missing plugins or packages still pass registration, which looks
        // at the form of the fields. The names are first looked up by the commit, and that is
        // where these rows fail.
        c.change(p);
        ASSERT_EQ(psx_mod_register_netplay_profile(&p), 1) << c.what;
        mod_runtime_set_session_plan_fp(prior);
        PsxLobbyMatchCaps caps{};
        if (c.offers >= 1)
            offer(caps, 0, "title.settings", c.version, c.features);
        if (c.offers == 2)
            offer(caps, 1, "pkg", "1.0.0", "f");
        put_text(caps.plan_fingerprint, sizeof caps.plan_fingerprint, c.fingerprint);
        std::string error;
        // capture keeps what the commit prints out of the test log.
        capture([&] { EXPECT_FALSE(commit_netplay_profile("", &caps, &error)) << c.what; });
        EXPECT_EQ(error, c.error) << c.what;
        // The same text has to reach the caller's string and the runtime's last_error.
        EXPECT_EQ(state().last_error, c.error) << c.what;
        expect_unchanged(c.what, prior);
        // The options identity belongs to the profile and is not covered by expect_unchanged, so
        // it is checked here: a failed commit must not leave the offered settings' identity set.
        EXPECT_EQ(mod_netplay_options_identity(), "") << c.what;
    }
}

}  // namespace
