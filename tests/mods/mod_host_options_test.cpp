// Plugin code reading the committed plan's options and its own feature's
// resources: every answer lands in the caller's buffer whole or not at all,
// and nothing is answered outside a committed plan or a running plugin.
#include <gtest/gtest.h>

#include <cstring>

#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "tests/mods/mod_test_files.h"

using namespace KestravinV4;
using namespace kv_test;
namespace fs = std::filesystem;

namespace {

// Two packages with the same manifest are installed in a scratch folder, but feature f is switched
// on in opt alone, so a lookup that ignores the selection would wrongly answer for idle. The
// fixture resolves those choices into state().plan, which the option and resource calls read.
// Calls about the running plugin also need state().current_plugin, which a test points at the
// fixture's own record. Resources are pushed into the plan by hand, since the manifests declare
// none.
std::string manifest(const std::string& id)
{
    return "format_version = 9\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\n"
           "game_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n[[feature]]\nid = \"g\"\nname = \"G\"\n"
           "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\n"
           "max = 9999\ndefault = 1234\n"
           "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n";
}

class HostOptions : public ::testing::Test {
protected:
    // Order matters: the manifests must be on disk before initialization looks for them, and the
    // feature and option must be set before resolve, whose result becomes the plan under test.
    void SetUp() override
    {
        write_text(dir / "mods/installed/opt/1.0.0/manifest.toml", manifest("opt"));
        write_text(dir / "mods/installed/idle/1.0.0/manifest.toml", manifest("idle"));
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(dir / "mods", "GAME-1", 0, {}, &error)) << error;
        ModPackageManager& m = state().manager;
        ASSERT_TRUE(m.set_feature_enabled("opt", "f", true, &error)) << error;
        ASSERT_TRUE(m.set_feature_option("opt", "f", "on", "true", &error)) << error;
        state().plan = m.resolve("GAME-1", "", "", false);
        ASSERT_TRUE(state().plan.ok);
        me.package = "opt";
        me.feature = "f";
    }
    // The pointer may refer to me, a member of this fixture, and would dangle once the fixture is
    // destroyed.
    void TearDown() override { state().current_plugin = nullptr; }

    ScratchDir dir{"mod_host_options_", KV_TEST_OUT};
    ModResolution::Plugin me;
};

TEST_F(HostOptions, AValueIsWrittenOnlyWhenItAndItsNulFit)
{
    char out[8];
    // The text 1234 needs five bytes with its NUL, so capacity 4 is refused with an empty string
    // and 5 is the smallest that succeeds.
    struct Case {
        const char* package;
        const char* feature;
        const char* option;
        uint32_t size;
        int result;
        const char* text;
    } cases[] = {
        {"opt", "f", "n", 4, 0, ""},
        {"opt", "f", "n", 5, 1, "1234"},
        {"opt", "f", "on", 8, 1, "true"},
        {"opt", "f", "none", 8, 0, ""},
        {"idle", "f", "n", 8, 0, ""},  // installed, not selected
        {nullptr, "f", "n", 8, 0, ""},
        {"opt", "f", nullptr, 8, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option ? c.option : "(null)") + " size " + std::to_string(c.size));
        // Filled with X so that an empty result proves the call itself wrote the NUL, instead of
        // finding one left by the case before.
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(psx_mod_option_value(c.package, c.feature, c.option, out, c.size), c.result);
        EXPECT_STREQ(out, c.text);
    }
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(psx_mod_option_value("opt", "f", "n", out, 0), 0);
    EXPECT_EQ(out[0], 'X') << "a zero capacity is never written";
    EXPECT_EQ(psx_mod_option_value("opt", "f", "n", nullptr, 8), 0);

    // The plan still holds the value; clearing ok alone must be enough to stop the answer.
    state().plan.ok = false;
    EXPECT_EQ(psx_mod_option_value("opt", "f", "n", out, 8), 0);
}

TEST_F(HostOptions, TheRunningPluginReadsItsOwnFeatureAndNothingOutsideACall)
{
    char out[16];
    EXPECT_EQ(psx_mod_current_option_value("n", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    state().current_plugin = &me;
    EXPECT_EQ(psx_mod_current_option_value("n", out, sizeof out), 1);
    EXPECT_STREQ(out, "1234");

    const auto bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
    auto resource = [](const char* feature, const char* id, const char* path) {
        ModResolution::Resource r;
        r.package = "opt";
        r.feature = feature;
        r.id = id;
        r.path = path;
        return r;
    };
    // The order is part of the test. Feature g's pack comes first, so a search by id alone would
    // return /other/feature, and the media entry without data precedes the one that has it.
    auto& resources = state().plan.resources;
    resources.push_back(resource("g", "pack", "/other/feature"));
    resources.push_back(resource("f", "pack", "/mods/pack"));
    resources.push_back(resource("f", "media", "/a/b"));
    resources.push_back(resource("f", "media", "/a/c"));
    resources.back().data = bytes;

    char path[16];
    EXPECT_EQ(psx_mod_current_resource_path("pack", path, sizeof path), 1);
    EXPECT_STREQ(path, "/mods/pack");
    EXPECT_EQ(psx_mod_current_resource_path("pack", path, 10), 0) << "10 bytes hold no 10-character path";
    EXPECT_STREQ(path, "");
    EXPECT_EQ(psx_mod_current_resource_path("", path, sizeof path), 0);

    // The first entry without loaded bytes is passed over for one with them.
    uint64_t data = 1, size = 1;
    EXPECT_EQ(psx_mod_current_resource_bytes("media", &data, &size), 1);
    // The address is that of the plan's shared vector, not of a copy, so it is good for as long as
    // something holds that vector.
    EXPECT_EQ(data, reinterpret_cast<uintptr_t>(bytes->data()));
    EXPECT_EQ(size, 3u);
    // This entry has a path but no loaded bytes. The outputs still hold the last answer, so the
    // zeros below show that a failure clears them.
    EXPECT_EQ(psx_mod_current_resource_bytes("pack", &data, &size), 0);
    EXPECT_EQ(data, 0u);
    EXPECT_EQ(size, 0u);

    me.feature = "h";  // same package, a feature without the resource
    EXPECT_EQ(psx_mod_current_resource_path("pack", path, sizeof path), 0);
}

}  // namespace
