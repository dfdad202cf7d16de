// Plugins as a committed plan puts them to work, for tests: a valid plan
// set straight into the mod runtime's record and activated, and taken away
// again with everything the registry held.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"

namespace kv_test {

using KestravinV4::ModResolution;

inline ModResolution::Plugin plan_plugin(const std::string& id, bool host_output = false)
{
    ModResolution::Plugin p;
    p.id = id;
    p.package = "pkg." + id;
    p.feature = "feat";
    p.host_output = host_output;
    return p;
}

// Commits a valid plan of these plugins and activates it.
inline void commit_plugins(std::vector<ModResolution::Plugin> plugins)
{
    KestravinV4::RuntimeMods& s = KestravinV4::state();
    s.initialized = true;
    s.plan = ModResolution{};
    s.plan.ok = true;
    s.plan.plugins = std::move(plugins);
    mod_runtime_activate_plugins();
}

// No plan, own view off, empty hook tables, nothing registered.
inline void drop_plugins()
{
    KestravinV4::RuntimeMods& s = KestravinV4::state();
    s.plan = ModResolution{};
    s.initialized = false;
    s.netplay_view = false;
    mod_runtime_activate_plugins();
    KestravinV4::mod_clear_plugins_for_tests();
}

// The plugins of these ids committed for a scope.
struct PluginPlan {
    explicit PluginPlan(const std::vector<std::string>& ids)
    {
        std::vector<ModResolution::Plugin> plugins;
        for (const std::string& id : ids)
            plugins.push_back(plan_plugin(id));
        commit_plugins(std::move(plugins));
    }
    ~PluginPlan() { drop_plugins(); }
    PluginPlan(const PluginPlan&) = delete;
    PluginPlan& operator=(const PluginPlan&) = delete;
};

}  // namespace kv_test
