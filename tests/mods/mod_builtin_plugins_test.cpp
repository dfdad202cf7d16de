// The built-in plugins activated by a committed plan whose packages name
// them: each turns the option texts a package carries into its setter's
// arguments, falling back to its default for anything but a whole count of
// at least 1 or exactly "true"; and the internal-resolution request.
#include <gtest/gtest.h>

#include <string>

#include "enhance/hd_textures.h"
#include "enhance/pgxp_hooks.h"
#include "frontend/mod_host.h"
#include "mods/mod_builtin_plugins.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/psx_memory.h"
#include "tests/enhance/texture_fixtures.h"
#include "tests/mods/captured_output.h"
#include "tests/mods/mod_test_files.h"

using namespace KestravinV4;
using namespace kv_test;
namespace fs = std::filesystem;

namespace {

// A package of one feature that names a plugin and declares the options it
// reads (their types do not matter: the tests set the texts themselves; an
// undeclared option reads as missing unless set).
std::string manifest(const std::string& id, const std::string& feature, const std::string& plugin,
                     const std::vector<std::string>& options)
{
    // The game id "*" lets the package apply to the GAME-1 that the tests resolve for. The feature
    // id is repeated in the plugin table because that is what ties the plugin to the feature.
    std::string m = "format_version = 9\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\n"
                    "game_id = \"*\"\n[[feature]]\nid = \"" + feature + "\"\nname = \"F\"\n"
                    "[[plugin]]\nfeature = \"" + feature + "\"\nid = \"" + plugin + "\"\n";
    // Each option gets a table of its own tied to the same feature; an empty list leaves the
    // manifest with no option at all.
    for (const std::string& o : options)
        m += "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + o + "\"\nlabel = \"O\"\ntype = \"boolean\"\n";
    return m;
}

// The texts that manifest() turns into one installed package. The id also names the package's
// folder under mods/installed and is its key in the plan's selections, so it has to be the same in
// all three places.
struct Package {
    const char* id;
    const char* feature;
    const char* plugin;
    std::vector<std::string> options;
};
// activate() finds the feature to enable by looking up the package id here and uses the row
// without a null check, so a test may pass only ids listed in this table.
const Package k_packages[] = {
    {"psx.enhancement.fast-loading", "fast-loading", "psx.fast-loading", {"uncapped", "multiplier"}},
    {"psx.enhancement.cd-speed", "cd-speed", "psx.cd-speed", {"instant", "instant_budget", "multiplier"}},
    {"psx.enhancement.pgxp", "pgxp", "psx.pgxp", {"cpu_mode", "culling"}},
    {"test.bezel", "bezel", "psx.bezel", {}},
    {"test.hd", "hd", "psx.hd-textures", {}},  // a missing option, not a default, when unset
};

class BuiltinPlugins : public ::testing::Test {
protected:
    // Registers the plugins, writes the manifests to disk and then initializes the runtime on that
    // folder. The manifests come before the initialization because activate() works with the
    // packages the manager knows from it.
    void SetUp() override
    {
        // Another test of this program may have emptied the registry.
        mod_clear_plugins_for_tests();
        psx_register_builtin_speed_plugins();
        psx_register_builtin_pgxp_plugin();
        psx_register_builtin_bezel_plugin();
        // No package in the table names a RAM plugin; the 8 MB test puts one into the plan by its
        // id, and that needs this registration.
        psx_register_builtin_ram_plugins();
        psx_register_builtin_hd_textures_plugin();
        for (const Package& p : k_packages)
            write_text(dir / "mods/installed" / p.id / "1.0.0/manifest.toml",
                       manifest(p.id, p.feature, p.plugin, p.options));
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(dir / "mods", "GAME-1", 0, {}, &error)) << error;
    }
    // The runtime state and the RAM and PGXP requests outlive the fixture, so they are put back
    // for the next test in the process. The plan is emptied before the activation call, so that
    // call has no plugin of the finished test to run again.
    void TearDown() override
    {
        state().plan = ModResolution{};
        state().initialized = false;
        mod_runtime_activate_plugins();
        psx_ram_reset_size_request();
        pgxp_mod_request(0, 0, 0);
    }

    // Resolves a plan of the one package, sets its option texts (an option
    // left out reads as unset) and activates it; what it printed.
    Output activate(const char* package, const std::map<std::string, std::string>& values,
                    std::vector<ModResolution::Resource> resources = {})
    {
        std::string error;
        ModPackageManager& m = state().manager;
        const Package* p = nullptr;
        for (const Package& k : k_packages)
            if (std::string(k.id) == package)
                p = &k;
        // The feature is enabled before resolve(), so that the plan made on the next line includes
        // the package and its plugin.
        EXPECT_TRUE(m.set_feature_enabled(package, p->feature, true, &error)) << error;
        state().plan = m.resolve("GAME-1", "", "", false);
        EXPECT_TRUE(state().plan.ok);
        // The texts are written into the finished plan, past the manager, so a plugin sees them
        // exactly as given: "12x" reaches it even though the manifest declares the option as a
        // boolean.
        ModFeatureSelection& chosen = state().plan.selections[package].features[p->feature];
        chosen.values = values;
        // With no values the map gets a key that no package here declares, so it is not empty
        // while the package's own options still read as unset.
        if (values.empty())
            chosen.values["unrelated"] = "x";
        state().plan.resources = std::move(resources);
        // The globals keep their values between cases, so they are set to -1 first. A test that
        // still finds -1 afterwards knows that the plugin stored nothing there.
        g_mod_load_wall_multiplier = g_mod_load_release_frames = -1;
        g_mod_disc_speed_divisor = g_mod_disc_instant_rate = -1;
        return capture([] { mod_runtime_activate_plugins(); });
    }

    ScratchDir dir{"mod_builtin_", KV_TEST_OUT};
};

TEST_F(BuiltinPlugins, FastLoadingTakesAWholeCountOrFourAndUncappedWins)
{
    // The expected multiplier is the global's value after activation: the parsed count, 4 for a
    // text that is not a whole count of at least 1, 0 when uncapped is exactly "true", or the -1
    // from activate() when nothing was stored. "2000" parses as a whole count, so it does not fall
    // back to 4.
    struct Case {
        std::map<std::string, std::string> values;
        int32_t multiplier;
    } cases[] = {
        {{{"multiplier", "12"}}, 12},
        {{{"multiplier", "12x"}}, 4},
        {{{"multiplier", "0"}}, 4},
        {{{"multiplier", "-3"}}, 4},
        {{{"multiplier", ""}}, 4},
        {{{"multiplier", " 7"}}, 4},
        {{{"multiplier", "99999999999"}}, 4},
        {{}, 4},
        {{{"multiplier", "2000"}}, -1},  // the setter refuses it
        {{{"uncapped", "true"}, {"multiplier", "12"}}, 0},
        {{{"uncapped", "True"}, {"multiplier", "12"}}, 12},
    };
    for (const Case& c : cases) {
        // The trace shows the value of the first key in map order. "multiplier" sorts before
        // "uncapped", so both cases with two options are labelled "12".
        SCOPED_TRACE(c.values.empty() ? std::string("(none)") : c.values.begin()->second);
        activate("psx.enhancement.fast-loading", c.values);
        EXPECT_EQ(g_mod_load_wall_multiplier, c.multiplier);
        // The two globals change together: an accepted multiplier also sets the release frames to
        // 0, and a refused one leaves both at -1.
        EXPECT_EQ(g_mod_load_release_frames, c.multiplier < 0 ? -1 : 0);
    }
}

TEST_F(BuiltinPlugins, CdSpeedIsADivisorOrInstantReadsWithABudget)
{
    // One of two modes is expected. With instant exactly "true" the divisor is 0 and the rate is
    // the budget, or 32 when that is missing or not a count; the multiplier is then ignored.
    // Otherwise the divisor is the multiplier, or 4, and the instant rate keeps its -1, so "yes"
    // with a budget of 64 and a multiplier of 8 gives 8 and -1.
    struct Case {
        std::map<std::string, std::string> values;
        int32_t divisor, instant;
    } cases[] = {
        {{{"multiplier", "8"}}, 8, -1},
        {{{"multiplier", "8.5"}}, 4, -1},
        {{}, 4, -1},
        {{{"instant", "true"}}, 0, 32},
        {{{"instant", "true"}, {"instant_budget", "64"}}, 0, 64},
        {{{"instant", "true"}, {"instant_budget", "lots"}, {"multiplier", "8"}}, 0, 32},
        {{{"instant", "yes"}, {"instant_budget", "64"}, {"multiplier", "8"}}, 8, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.values));
        activate("psx.enhancement.cd-speed", c.values);
        EXPECT_EQ(g_mod_disc_speed_divisor, c.divisor);
        EXPECT_EQ(g_mod_disc_instant_rate, c.instant);
    }
}

TEST_F(BuiltinPlugins, PgxpAndEightMegabytesAskTheirSubsystems)
{
    activate("psx.enhancement.pgxp", {{"cpu_mode", "TRUE"}, {"culling", "true"}});
    // Starting from -1 shows that the call really writes both flags, since 0 is a valid answer.
    int cpu = -1, culling = -1;
    EXPECT_EQ(pgxp_mod_requested(&cpu, &culling), 1);
    EXPECT_EQ(cpu, 0) << "only the exact text counts";
    EXPECT_EQ(culling, 1);
    // The second activation has no options and must replace the first request whole: culling goes
    // back from 1 to 0 while PGXP itself stays requested.
    activate("psx.enhancement.pgxp", {});
    EXPECT_EQ(pgxp_mod_requested(&cpu, &culling), 1);
    EXPECT_EQ(cpu, 0);
    EXPECT_EQ(culling, 0);

    psx_ram_reset_size_request();
    // The plan still holds the PGXP plugin from the activation above; it is cleared so that the
    // RAM plugin, named directly by its id, is the only one to run.
    state().plan.plugins.clear();
    ModResolution::Plugin ram;
    ram.id = "psx.8mb-ram";
    state().plan.plugins.push_back(ram);
    mod_runtime_activate_plugins();
    psx_ram_apply_size_request();
    EXPECT_EQ(psx_ram_8mb_active(), 1);
    // TearDown resets the request but does not apply it, so both steps are done here to keep the 8
    // MB size from staying active in later tests.
    psx_ram_reset_size_request();
    psx_ram_apply_size_request();
}

TEST_F(BuiltinPlugins, BezelPassesTheSelectedArtworkOrSaysThereIsNone)
{
    // The resource names the package and feature it belongs to and its own id. No frame.png is
    // written in this test, as the path is only compared and not opened here.
    ModResolution::Resource art;
    art.package = "test.bezel";
    art.feature = "bezel";
    art.id = "artwork";
    art.path = (dir / "frame.png").string();
    g_bezel_path.clear();
    Output o = activate("test.bezel", {}, {art});
    EXPECT_EQ(g_bezel_path, art.path.string());
    EXPECT_NE(o.out.find("kestravin: mod selected bezel artwork"), std::string::npos) << o.out;

    // The path is cleared again, or the artwork of the first activation would still be there and
    // hide whether the second one set anything.
    g_bezel_path.clear();
    o = activate("test.bezel", {});
    EXPECT_EQ(g_bezel_path, "");
    EXPECT_EQ(o.out, "kestravin: bezel artwork enabled with no image selected\n");
}

TEST_F(BuiltinPlugins, HdTexturesReplaceUnlessTurnedOffAndDumpOnlyWhenTurnedOn)
{
    write_file(dir / "pack/0123ABCD-00000000.png",
               texture_fixtures::png(8, 8, 4, texture_fixtures::pattern(8, 8, 4)));
    ModResolution::Resource pack;
    pack.package = "test.hd";
    pack.feature = "hd";
    pack.id = "pack";
    pack.path = (dir / "pack").string();
    // The two switches treat a missing text differently: unset replacements are on and an unset
    // dump is off. Once a text is present, only "true" turns either on, so "1" switches
    // replacements off.
    struct Case {
        std::map<std::string, std::string> values;
        const char* summary;
    } cases[] = {
        {{}, "(replacements on, dumping off)"},
        {{{"replacements", "true"}, {"dump", "true"}}, "(replacements on, dumping on)"},
        {{{"replacements", "false"}}, "(replacements off, dumping off)"},
        {{{"replacements", "1"}, {"dump", "1"}}, "(replacements off, dumping off)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        const Output o = activate("test.hd", c.values, {pack});
        EXPECT_NE(o.out.find(c.summary), std::string::npos) << o.out << o.err;
    }
}

TEST(InternalResolutionRequest, ZeroOrOneHundredTwentyToEightThousandOneHundredNinetyTwoLines)
{
    psx_mod_internal_resolution_reset();
    // The steps build on each other, and a refused value must leave the last accepted one in
    // place: 119 and 8193 both leave 720, and 0xFFFFFFFF leaves 8192. Zero is accepted and clears
    // the request.
    const struct {
        uint32_t lines;
        int result;
        int32_t request;
    } steps[] = {{720, 1, 720}, {119, 0, 720}, {8193, 0, 720}, {120, 1, 120},
                 {8192, 1, 8192}, {0xFFFFFFFFu, 0, 8192}, {0, 1, 0}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.lines);
        EXPECT_EQ(psx_mod_set_internal_resolution(s.lines), s.result);
        EXPECT_EQ(psx_mod_internal_resolution_request(), s.request);
    }
    // The last step left the request at 0, so a value is set first to give the reset something to
    // clear.
    psx_mod_set_internal_resolution(1080);
    psx_mod_internal_resolution_reset();
    EXPECT_EQ(psx_mod_internal_resolution_request(), 0);
}

}  // namespace
