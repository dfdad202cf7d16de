// The process-wide tables of trusted native code that mod packages may name
// by id: plugins, media preparers and built-in resolvers. Packages carry no
// code of their own; resolution only asks these tables whether an id is
// there. Filled by registrations (static constructors of built-in code,
// game modules, tests); nothing is ever removed while the program runs.
// No lock: registration and lookup happen on the emulation thread or before
// main.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_package_manager.h"

struct CPUState;

namespace KestravinV4 {

// ---- plugins --------------------------------------------------------------------------

struct ModFunctionEntryHook {
    uint32_t address = 0;
    void (*entry)(CPUState*, uint32_t) = nullptr;    // null for a filter
    int32_t (*filter)(CPUState*, uint32_t) = nullptr;  // null for an entry hook and a guest function
};

struct ModInstructionHook {
    uint32_t address = 0;  // physical, word aligned
    uint32_t expected_word = 0;
    void (*callback)(CPUState*, uint32_t) = nullptr;
};

// What one plugin id has registered; an entry with nothing in it counts as
// not registered.
struct RegisteredPlugin {
    void (*savestate)() = nullptr;
    void (*activation)() = nullptr;
    void (*vblank)() = nullptr;
    std::vector<ModFunctionEntryHook> function_entry_hooks;
    std::vector<ModFunctionEntryHook> guest_functions;
    std::vector<ModInstructionHook> instruction_hooks;
};

std::map<std::string, RegisteredPlugin>& registered_plugins();
// Refused (false) for an id that breaks the identifier rule, a null callback
// or an id that already has one; the first stays in force.
bool mod_register_activation_plugin(const std::string& id, void (*callback)());
// True when the id has at least one callback or hook.
bool mod_plugin_registered(const std::string& id);
void mod_clear_plugins_for_tests();

// ---- media preparers ------------------------------------------------------------------

// Fills outputs (resource id -> prepared file) or explains a failure in error.
using ModMediaPreparerFn = std::function<bool(const ModPrepareContext& context,
                                              std::map<std::string, std::filesystem::path>& outputs,
                                              std::string& error)>;
struct MediaPreparer {
    ModMediaPreparerFn primary;
    ModMediaPreparerFn alternate;  // may be empty
};

std::map<std::string, MediaPreparer>& media_preparers();
// Refused for an invalid id, an empty primary or an id already present.
bool mod_register_media_preparer(const std::string& id, ModMediaPreparerFn primary, ModMediaPreparerFn alternate);

// ---- built-in resolvers ---------------------------------------------------------------

// Computes the writes of a package whose resolver is "builtin:<id>",
// appending to the plan's writes and errors; false on failure.
using ModBuiltinResolver =
    std::function<bool(const ModPackage& package, const ModSelection& selection,
                       const ModBuiltinResolverContext& context, std::vector<ModResolution::Write>& writes,
                       std::vector<std::string>& errors)>;

std::map<std::string, ModBuiltinResolver>& builtin_resolvers();
// Refused for an invalid id, an empty callback or an id already present.
bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver);
void mod_clear_builtin_resolvers_for_tests();

}  // namespace KestravinV4
