// The registry tables. Function-local statics, so that a static constructor
// of another file may register before main without an order problem.
#include "mods/mod_plugin_registry.h"

namespace KestravinV4 {

std::map<std::string, RegisteredPlugin>& registered_plugins()
{
    static std::map<std::string, RegisteredPlugin> table;
    return table;
}

bool mod_register_activation_plugin(const std::string& id, void (*callback)())
{
    if (!mod_valid_identifier(id) || !callback)
        return false;
    RegisteredPlugin& plugin = registered_plugins()[id];
    if (plugin.activation)
        return false;
    plugin.activation = callback;
    return true;
}

bool mod_plugin_registered(const std::string& id)
{
    const auto& table = registered_plugins();
    const auto it = table.find(id);
    if (it == table.end())
        return false;
    const RegisteredPlugin& p = it->second;
    return p.savestate || p.activation || p.vblank || !p.function_entry_hooks.empty() ||
           !p.guest_functions.empty() || !p.instruction_hooks.empty();
}

void mod_clear_plugins_for_tests() { registered_plugins().clear(); }

std::map<std::string, MediaPreparer>& media_preparers()
{
    static std::map<std::string, MediaPreparer> table;
    return table;
}

bool mod_register_media_preparer(const std::string& id, ModMediaPreparerFn primary, ModMediaPreparerFn alternate)
{
    if (!mod_valid_identifier(id) || !primary)
        return false;
    return media_preparers().emplace(id, MediaPreparer{std::move(primary), std::move(alternate)}).second;
}

std::map<std::string, ModBuiltinResolver>& builtin_resolvers()
{
    static std::map<std::string, ModBuiltinResolver> table;
    return table;
}

bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver)
{
    if (!mod_valid_identifier(id) || !resolver)
        return false;
    return builtin_resolvers().emplace(id, std::move(resolver)).second;
}

void mod_clear_builtin_resolvers_for_tests() { builtin_resolvers().clear(); }

}  // namespace KestravinV4
