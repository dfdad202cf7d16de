// A plugin registered by a static constructor in another object file, which
// sits in a static archive linked the way the runtime is: whole. A link that
// dropped unreferenced objects would lose it before main.
#include <gtest/gtest.h>

#include "mods/mod_plugin_registry.h"

TEST(PluginLink, ASelfRegisteringPluginInAWholeArchiveIsFoundBeforeAnyCall)
{
    EXPECT_TRUE(KestravinV4::mod_plugin_registered("test.self-registering"));
    const std::vector<std::string> ids = KestravinV4::mod_registered_plugin_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), "test.self-registering"), ids.end());
}

// The built-in plugins register themselves the same way; a package can only
// turn on what is in this list.
TEST(PluginLink, EverySixBuiltInPluginIsRegisteredBeforeAnyCall)
{
    const std::vector<std::string> ids = KestravinV4::mod_registered_plugin_ids();
    for (const char* id : {"psx.fast-loading", "psx.cd-speed", "psx.pgxp", "psx.bezel", "psx.8mb-ram",
                           "psx.hd-textures"})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
}
