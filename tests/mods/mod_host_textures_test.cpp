// Plugins driving the replacement-texture session over real packs in a
// scratch folder: the pack comes only from the running plugin's selected
// resource, dumping and reloading need a session on a pack folder, every
// refusal says why on standard error, and the next activation ends what
// the last one started.
#include <gtest/gtest.h>

#include <string>

#include "enhance/hd_textures.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "tests/enhance/texture_fixtures.h"
#include "tests/mods/captured_output.h"
#include "tests/mods/mod_plugin_plan.h"
#include "tests/mods/mod_test_files.h"

using namespace KestravinV4;
using namespace kv_test;
namespace fs = std::filesystem;

namespace {

// What the activation callback asks for and what it got.
const char* g_resource = "pack";
int g_replacements = 1, g_dump = 0;
int g_result = -1;

void activate_pack() { g_result = psx_mod_set_hd_texture_pack(g_resource, g_replacements, g_dump); }

class HostTextures : public ::testing::Test {
protected:
    void SetUp() override
    {
        mod_clear_plugins_for_tests();
        ASSERT_TRUE(mod_register_activation_plugin("hdpack", activate_pack));
        g_resource = "pack";
        g_replacements = 1, g_dump = 0;
        g_result = -1;
        // A hash-list pack of one replacement image.
        write_file(dir / "pack/0123ABCD-00000000.png",
                   texture_fixtures::png(8, 8, 4, texture_fixtures::pattern(8, 8, 4)));
    }
    void TearDown() override { drop_plugins(); }

    ModResolution::Resource resource(const std::string& feature, const std::string& id, const std::string& path)
    {
        ModResolution::Resource r;
        r.package = "pkg.hdpack";
        r.feature = feature;
        r.id = id;
        r.path = path;
        return r;
    }
    // Commits a plan of the one plugin with these resources and activates
    // it, with what it printed.
    Output activate(std::vector<ModResolution::Resource> resources)
    {
        RuntimeMods& s = state();
        s.initialized = true;
        s.plan = ModResolution{};
        s.plan.ok = true;
        s.plan.plugins.push_back(plan_plugin("hdpack"));
        s.plan.resources = std::move(resources);
        return capture([] { mod_runtime_activate_plugins(); });
    }
    static GpuHdTextureDiag diag()
    {
        GpuHdTextureDiag d;
        gpu_hd_textures_get_diag(&d);
        return d;
    }

    ScratchDir dir{"mod_host_textures_", KV_TEST_OUT};
};

TEST_F(HostTextures, APluginRunsThePackItsResourceSelectsUntilTheNextActivation)
{
    const std::string pack = (dir / "pack").string();
    Output o = activate({resource("other", "pack", "/elsewhere"), resource("feat", "pack", pack)});
    EXPECT_EQ(g_result, 1);
    const std::string line = "kestravin: HD textures: " + pack + " (replacements on, dumping off)\n";
    ASSERT_GE(o.out.size(), line.size()) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - line.size()), line) << "after the pack's own summary";
    EXPECT_EQ(o.err, "");
    EXPECT_STREQ(diag().root, pack.c_str());
    EXPECT_EQ(diag().format, 1);
    EXPECT_EQ(diag().replacement_count, 1u);
    EXPECT_EQ(diag().dump, 0);

    // Outside any plugin call as well: the session is there.
    EXPECT_EQ(psx_mod_set_hd_texture_dump(1), 1);
    EXPECT_EQ(diag().dump, 1);
    o = capture([] { EXPECT_NE(psx_mod_reload_hd_texture_pack(), 0); });
    EXPECT_EQ(o.err, "");
    EXPECT_STREQ(diag().root, pack.c_str());
    EXPECT_EQ(diag().replacements, 1);
    EXPECT_EQ(diag().dump, 1) << "a reload keeps the session's switches";
    EXPECT_EQ(psx_mod_set_hd_texture_dump(0), 1);
    EXPECT_EQ(diag().dump, 0);

    // A plan without the plugin: activation ends the session it started.
    state().plan.plugins.clear();
    mod_runtime_activate_plugins();
    EXPECT_STREQ(diag().root, "");
    EXPECT_EQ(gpu_hd_textures_active(), 0);
    EXPECT_EQ(psx_mod_set_hd_texture_dump(1), 0);
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 0);
    int reloaded = -1;
    o = capture([&] { reloaded = psx_mod_reload_hd_texture_pack(); });
    EXPECT_EQ(reloaded, 0);
    EXPECT_EQ(o.err, "kestravin: HD textures: No texture-pack session is active.\n");
}

TEST_F(HostTextures, WithoutAUsablePackFolderNothingIsConfigured)
{
    const std::string no_folder = "kestravin: HD textures require a selected pack folder\n";
    fs::create_directories(dir / "x-texture-replacements");  // a hash-list pack by name, without its list
    const std::string long_path = (dir / std::string(4100, 'p')).string();
    struct Case {
        const char* name;
        const char* asked;
        std::vector<ModResolution::Resource> resources;
        std::string err;  // its start
    } cases[] = {
        {"no such resource", "pack", {resource("feat", "media", (dir / "pack").string())}, no_folder},
        {"another feature's", "pack", {resource("other", "pack", (dir / "pack").string())}, no_folder},
        {"empty id", "", {resource("feat", "", (dir / "pack").string())}, no_folder},
        {"a path no 4096-byte buffer holds", "pack", {resource("feat", "pack", long_path)}, no_folder},
        {"a pack that fails to open", "pack",
         {resource("feat", "pack", (dir / "x-texture-replacements").string())}, "kestravin: HD textures: "},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_resource = c.asked;
        const Output o = activate(c.resources);
        EXPECT_EQ(g_result, 0);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
        EXPECT_EQ(o.err.back(), '\n');
        EXPECT_STREQ(diag().root, "");
        EXPECT_EQ(psx_mod_set_hd_texture_dump(1), 0);
        EXPECT_EQ(gpu_hd_textures_dump_enabled(), 0);
    }
    // Outside a plugin call there is no resource to take.
    EXPECT_EQ(capture([] { EXPECT_EQ(psx_mod_set_hd_texture_pack("pack", 1, 0), 0); }).err, no_folder);

    // A session on the pack with both switches off is not active: dumping
    // is not switched on behind the player's back.
    g_resource = "pack";
    g_replacements = 0;
    const Output o = activate({resource("feat", "pack", (dir / "pack").string())});
    EXPECT_EQ(g_result, 1);
    EXPECT_NE(o.out.find("(replacements off, dumping off)"), std::string::npos) << o.out;
    EXPECT_EQ(psx_mod_set_hd_texture_dump(1), 0);
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 0);
}

}  // namespace
