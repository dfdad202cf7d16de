// What plugin code reads of the player's configuration for the committed
// plan: option values of any selected feature and the resources of its own
// feature. Every text goes into the caller's buffer, emptied first and
// written only when the whole value and its NUL fit, so a value a manifest
// made too long never reaches a plugin cut short.
#include <cstring>
#include <string>

#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"

using namespace KestravinV4;

namespace {

bool plan_committed(const RuntimeMods& s) { return s.initialized && s.plan.ok; }

void empty_buffer(char* out, uint32_t size)
{
    if (out && size > 0)
        out[0] = '\0';
}

int copy_text(const std::string& value, char* out, uint32_t size)
{
    if (value.empty() || value.size() + 1 > size)
        return 0;
    std::memcpy(out, value.c_str(), value.size() + 1);
    return 1;
}

const ModResolution::Resource* current_resource(const RuntimeMods& s, const char* id, bool with_data)
{
    const ModResolution::Plugin* p = s.current_plugin;
    for (const ModResolution::Resource& r : s.plan.resources) {
        if (r.package != p->package || r.feature != p->feature || r.id != id)
            continue;
        if (with_data && !r.data)
            continue;  // a later entry may hold the loaded bytes
        return &r;
    }
    return nullptr;
}

}  // namespace

extern "C" {

int psx_mod_option_value(const char* package, const char* feature, const char* option, char* out, uint32_t size)
{
    empty_buffer(out, size);
    const RuntimeMods& s = state();
    if (!package || !feature || !option || !out || size == 0 || !plan_committed(s))
        return 0;
    // The manager answers a declared default even for a package the plan
    // left out; a package that is not selected has no options to read.
    if (!s.plan.selections.count(package))
        return 0;
    return copy_text(s.manager.feature_option_value(s.plan, package, feature, option), out, size);
}

int psx_mod_current_option_value(const char* option, char* out, uint32_t size)
{
    empty_buffer(out, size);
    const ModResolution::Plugin* p = state().current_plugin;
    if (!p)
        return 0;
    return psx_mod_option_value(p->package.c_str(), p->feature.c_str(), option, out, size);
}

int psx_mod_current_resource_path(const char* resource, char* out, uint32_t size)
{
    empty_buffer(out, size);
    const RuntimeMods& s = state();
    if (!resource || !resource[0] || !out || size == 0 || !s.current_plugin || !plan_committed(s))
        return 0;
    const ModResolution::Resource* r = current_resource(s, resource, false);
    if (!r)
        return 0;
    const std::u8string utf8 = r->path.u8string();
    return copy_text(std::string(utf8.begin(), utf8.end()), out, size);
}

int psx_mod_current_resource_bytes(const char* resource, uint64_t* out_data, uint64_t* out_size)
{
    if (out_data)
        *out_data = 0;
    if (out_size)
        *out_size = 0;
    const RuntimeMods& s = state();
    if (!resource || !resource[0] || !out_data || !out_size || !s.current_plugin || !plan_committed(s))
        return 0;
    const ModResolution::Resource* r = current_resource(s, resource, true);
    if (!r)
        return 0;
    *out_data = reinterpret_cast<uintptr_t>(r->data->data());
    *out_size = r->data->size();
    return 1;
}

}  // extern "C"
