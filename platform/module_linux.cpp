// Loadable modules through the dynamic loader.
#include "platform/module.h"

#include <dlfcn.h>

namespace KestravinV4 {

HostModule* host_module_open(const char* path, std::string* error)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle && error) {
        const char* why = dlerror();
        *error = why ? why : "unknown loader error";
    }
    return static_cast<HostModule*>(handle);
}

void* host_module_symbol(HostModule* module, const char* name) { return module ? dlsym(module, name) : nullptr; }

void host_module_close(HostModule* module)
{
    if (module)
        dlclose(module);
}

}  // namespace KestravinV4
