// Loadable modules: shared objects opened at run time, their exported
// symbols, and closing them again. A module binds to the executable's
// exported symbols and to nothing else of another module (its symbols stay
// local to it).
#pragma once

#include <functional>
#include <string>

namespace KestravinV4 {

struct HostModule;

// Opens the shared object at path, every reference resolved now; null with
// the loader's reason in *error (when given) otherwise. Opening one that is
// open already hands out the same module again, counted.
HostModule* host_module_open(const char* path, std::string* error);
// The address of an exported symbol, or null.
void* host_module_symbol(HostModule* module, const char* name);
// Drops one opening; the last one unloads the module.
void host_module_close(HostModule* module);
// Calls fn with the name of every function the module defines and exports
// (its dynamic symbol table: global or weak, default visibility); false,
// with no call, when the module has no such table.
bool host_module_each_export(HostModule* module, const std::function<void(const char* name)>& fn);

}  // namespace KestravinV4
