// Media preparation: before a plan is resolved, trusted preparers (native
// code registered under the id a package names in `prepare`) turn media the
// player supplies into the files the package's resources need; the outputs
// are bound as the feature's resource paths, so that resolution finds them
// through the ordinary lookup and proves them as donor media. The files are
// not opened here.
#include <stdexcept>

#include "mods/launch_timing.h"
#include "mods/mod_package_manager.h"
#include "mods/mod_plugin_registry.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// Marks failures raised in this file; the handler at the end of prepare_resources() catches it
// with the other standard exceptions and passes its text on as the error.
struct PrepareError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Compares the game id alone; the image hashes of a target are compared in resolution, by
// targets_game().
bool targets_game_id(const ModPackage& p, const std::string& game_id)
{
    for (const ModTarget& t : p.targets) {
        if (t.game_id == "*" || t.game_id == game_id)
            return true;
    }
    return false;
}

std::string utf8_text(const fs::path& path)
{
    try {
        // u8string() yields char8_t text in C++20, hence the copy, byte for byte, into a plain
        // std::string.
        const std::u8string text = path.u8string();
        return std::string(text.begin(), text.end());
    } catch (const std::exception&) {
        throw PrepareError("locale not supported");
    }
}

}  // namespace

bool ModPackageManager::prepare_resources(const std::string& game_id, const fs::path& disc_path,
                                          const fs::path& cache_directory, std::string* error, bool use_alternate)
{
    try {
        // Computed once, before any output is bound, so the choice of features that are on does
        // not change during the loop.
        const ModSelections effective = effective_selections(nullptr, nullptr, nullptr);
        // Outputs are bound in this copy, and the member is replaced only after the last package,
        // so a failure halfway leaves the selections as they were.
        ModSelections working = selections;
        for (const auto& listed : catalog) {
            const std::string& id = listed.first;
            const ModPackage* p = selected_package(id);
            if (!p || p->prepare.empty() || !targets_game_id(*p, game_id))
                continue;
            const auto chosen = effective.find(id);
            const ModSelection s = chosen == effective.end() ? ModSelection{} : chosen->second;
            for (const ModFeature& f : p->features) {
                if (!feature_on(*p, s, f.id))
                    continue;
                // Looked up only for a feature that is on, so a missing preparer does not matter
                // while the whole package is off.
                const auto registered = media_preparers().find(p->prepare);
                if (registered == media_preparers().end())
                    throw PrepareError(p->name + ": media preparer is not installed");
                ModPrepareContext context;
                context.package = p;
                context.feature = f.id;
                context.disc_path = disc_path;
                context.cache_directory = cache_directory;
                context.base_directory = root.parent_path();
                for (const ModResource& r : p->resources) {
                    if (r.feature != f.id || !r.input_only)
                        continue;
                    // An optional input without a file still gets an entry, with an empty path.
                    fs::path input = feature_resource_path(id, f.id, r.id);
                    if (input.empty() && r.required)
                        throw PrepareError(p->name + ": select " + r.label);
                    context.inputs[r.id] = std::move(input);
                }
                const ModMediaPreparerFn& call =
                    use_alternate ? registered->second.alternate : registered->second.primary;
                std::map<std::string, fs::path> outputs;
                std::string reason;
                bool prepared = false;
                {
                    // The scope ends with the inner block, so it covers the preparer call alone;
                    // set_ok() has to run before that end.
                    HostLaunchTimingScope timing(k_launch_stage_media_provider);
                    timing.set_labels(id.c_str(), f.id.c_str());
                    // call may be empty, since the alternate is optional, and calling an empty
                    // std::function would throw. The failure text is then the package name with an
                    // empty reason.
                    prepared = call && call(context, outputs, reason);
                    timing.set_ok(prepared);
                }
                if (!prepared)
                    throw PrepareError(p->name + ": " + reason);
                for (const auto& [resource_id, path] : outputs) {
                    const ModResource* r = find_resource(*p, f.id, resource_id);
                    // Only a declared output with a sha256 is taken, since resolution proves the
                    // file against that hash.
                    if (!r || r->input_only || r->sha256.empty())
                        throw PrepareError("preparer returned an undeclared or unverified output");
                    working[id].features[f.id].resources[resource_id] = utf8_text(path);
                }
                for (const ModResource& r : p->resources) {
                    // outputs holds just this feature's files, so each feature that is on has to
                    // be complete by itself.
                    if (r.feature == f.id && !r.input_only && r.required && !outputs.count(r.id))
                        throw PrepareError(p->name + ": preparer omitted " + r.label);
                }
            }
        }
        selections = std::move(working);
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return false;
    }
}

}  // namespace KestravinV4
