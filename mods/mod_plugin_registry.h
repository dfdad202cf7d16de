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

// A registration under a valid id creates the id's entry before the rules
// of its kind are checked, so a refused one may leave an empty entry
// behind; an empty entry counts as not registered.
std::map<std::string, RegisteredPlugin>& registered_plugins();

// Each is refused (false) for an id that breaks the identifier rule or a
// null callback; the first registration of a kind stays in force.
// One activation, vblank and savestate callback per id.
bool mod_register_activation_plugin(const std::string& id, void (*callback)());
bool mod_register_vblank_plugin(const std::string& id, void (*callback)());
bool mod_register_savestate_plugin(const std::string& id, void (*callback)());
// One entry hook or filter per address and plugin, compared on the low 29
// bits (a segment alias is the same function); the address is kept as
// given. Address 0 is refused.
bool mod_register_function_entry_plugin(const std::string& id, uint32_t address,
                                        void (*entry)(CPUState*, uint32_t));
bool mod_register_function_filter_plugin(const std::string& id, uint32_t address,
                                         int32_t (*filter)(CPUState*, uint32_t));
// Native code guest code calls by jumping to a word of the synthetic
// physical range 0x0F000000..0x0FFFFFFF (KUSEG, KSEG0 or KSEG1), where no
// memory lies. One function per physical word across all plugins.
bool mod_register_guest_function_plugin(const std::string& id, uint32_t address,
                                        void (*callback)(CPUState*, uint32_t));
// A hook on a RAM instruction word (physical, below 8 MiB), run only while
// expected_word is there. One per word and plugin; plugins may share a word.
bool mod_register_instruction_plugin(const std::string& id, uint32_t address, uint32_t expected_word,
                                     void (*callback)(CPUState*, uint32_t));

// True when the id has at least one callback or hook.
bool mod_plugin_registered(const std::string& id);
// The ids, in byte order, of the plugins that do something a plan can ask
// for: an activation or vblank callback, an entry hook or a guest function.
std::vector<std::string> mod_registered_plugin_ids();
// Copies of the id's lists in registration order; empty for an unknown id.
std::vector<ModFunctionEntryHook> mod_function_entry_hooks(const std::string& id);
std::vector<ModFunctionEntryHook> mod_guest_functions(const std::string& id);
std::vector<ModInstructionHook> mod_instruction_hooks(const std::string& id);
// Call the id's callback of that kind, if it has one.
void mod_invoke_activation_plugin(const std::string& id);
void mod_invoke_vblank_plugin(const std::string& id);
void mod_invoke_savestate_plugin(const std::string& id);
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

// ---- registration for game modules and the built-in plugins ------------------------
// The registry's rules behind a C interface: 1 registered, 0 refused (a
// null id included). The entry-hook and filter forms refuse address 0 and
// a null callback before any entry is made.
extern "C" {

int psx_mod_register_activation_plugin(const char* id, void (*callback)(void));
int psx_mod_register_vblank_plugin(const char* id, void (*callback)(void));
int psx_mod_register_savestate_plugin(const char* id, void (*callback)(void));
int psx_mod_register_function_entry_plugin(const char* id, uint32_t address, void (*entry)(CPUState*, uint32_t));
int psx_mod_register_function_filter_plugin(const char* id, uint32_t address,
                                            int32_t (*filter)(CPUState*, uint32_t));
int psx_mod_register_guest_function_plugin(const char* id, uint32_t address,
                                           void (*callback)(CPUState*, uint32_t));
int psx_mod_register_instruction_plugin(const char* id, uint32_t address, uint32_t expected_word,
                                        void (*callback)(CPUState*, uint32_t));

}  // extern "C"
