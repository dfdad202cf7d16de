// The plugin audit over trees of packages: the manifests it reads, the
// plugin ids they declare and each refused manifest or unusable root.
#include <gtest/gtest.h>

#include "mods/mod_runtime.h"
#include "tests/mods/mod_test_files.h"
#include "tests/support/scratch_dir.h"

#ifndef KV_TEST_OUT
#error "KV_TEST_OUT must name a folder of the build"
#endif

using namespace KestravinV4;
namespace fs = std::filesystem;
using kv_test::write_text;

namespace {

std::string plugin_manifest(const std::string& id, const std::string& plugin)
{
    return "format_version = 5\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"P\"\n"
           "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n"
           "[[plugin]]\nfeature = \"f\"\nid = \"" + plugin + "\"\n";
}

TEST(ModPluginAudit, ReadsEveryManifestUnderTheRoots)
{
    kv_test::ScratchDir dir("mod_audit_", KV_TEST_OUT);
    write_text(dir / "a/a/1.0.0/manifest.toml", plugin_manifest("a", "zeta"));
    write_text(dir / "a/b/1.0.0/manifest.toml", plugin_manifest("b", "alpha"));
    write_text(dir / "b/deep/c/2.0.0/manifest.toml", plugin_manifest("c", "zeta"));
    // Only the exact name counts.
    write_text(dir / "a/d/Manifest.toml", "broken");
    write_text(dir / "a/d/manifest.toml.bak", "broken");
    fs::create_directories(dir / "a/e/manifest.toml");  // a directory of that name
    write_text(dir / "a/bad/manifest.toml", plugin_manifest("bad", "Upper"));
    write_text(dir / "file", "");

    const ModPluginAudit audit =
        mod_audit_registered_plugins({dir / "a", dir / "b", dir / "file", dir / "missing"});
    EXPECT_EQ(audit.manifests_read, 3u);
    EXPECT_EQ(audit.declared, (std::vector<std::string>{"alpha", "zeta"}));
    // What this build registers and no package names: the built-in plugins.
    EXPECT_EQ(audit.undeclared, (std::vector<std::string>{"psx.8mb-ram", "psx.bezel", "psx.cd-speed",
                                                          "psx.fast-loading", "psx.hd-textures", "psx.pgxp"}));
    EXPECT_EQ(audit.errors, (std::vector<std::string>{(dir / "a/bad/manifest.toml").string() + ": invalid plugin id",
                                                      (dir / "file").string() + ": not a directory",
                                                      (dir / "missing").string() + ": not a directory"}));
}

}  // namespace
