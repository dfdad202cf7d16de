// Selection lookups: the version in force, feature states, effective option
// values, conditions, resource paths and dormant selections. The precedence
// every other step relies on: an explicit choice over the manifest default,
// a selection's value over the option default, a shared source's binding
// over a package's own.
#include <system_error>

#include "mods/mod_package_manager.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// selection_of hands this out by reference for a package without a selection, so it has to outlive
// every call; a temporary there would leave the caller with a dangling reference.
const ModSelection k_no_selection{};

}  // namespace

// The result points into the catalog, so it holds only while the catalog is unchanged. A selection
// that names a version gets exactly that version or null; it does not fall back to another
// installed one.
const ModPackage* find_selected(const ModCatalog& catalog, const std::string& package_id,
                                const ModSelection& selection)
{
    const auto versions = catalog.find(package_id);
    if (versions == catalog.end() || versions->second.empty())
        return nullptr;
    if (!selection.version.empty()) {
        const auto it = versions->second.find(selection.version);
        return it == versions->second.end() ? nullptr : &it->second;
    }
    // Versions are ranked by compare_semver, not by their text, under which 1.9.0 would beat
    // 1.10.0. On a tie the strict comparison keeps the one met first.
    const ModPackage* newest = nullptr;
    for (const auto& [text, package] : versions->second) {
        if (!newest || compare_semver(package.version, newest->version) > 0)
            newest = &package;
    }
    return newest;
}

// Null means that nothing is stored for the feature, and callers then fall back to the manifest's
// defaults. A legacy feature also gives null: its state lives in the selection itself (enabled,
// values), so callers must handle legacy before relying on this.
const ModFeatureSelection* find_feature_selection(const ModPackage& package, const ModSelection& selection,
                                                  const std::string& feature_id)
{
    const ModFeature* feature = find_feature(package, feature_id);
    if (!feature || feature->legacy)
        return nullptr;
    const auto it = selection.features.find(feature_id);
    return it == selection.features.end() ? nullptr : &it->second;
}

bool feature_on(const ModPackage& package, const ModSelection& selection, const std::string& feature_id)
{
    const ModFeature* feature = find_feature(package, feature_id);
    if (!feature)
        return false;
    if (feature->legacy)
        return selection.enabled;
    const ModFeatureSelection* chosen = find_feature_selection(package, selection, feature_id);
    // An entry can exist without an explicit on/off choice, and its enabled flag then counts for
    // nothing: with default_enabled true, is_explicit false and enabled false, the feature is on.
    return chosen && chosen->is_explicit ? chosen->enabled : feature->default_enabled;
}

// A stored value wins even when it is empty or when the feature's on/off state was not chosen
// explicitly, and it is not checked against the option here. An unknown option with nothing stored
// gives an empty string.
std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   const std::string& feature_id, const std::string& option_id)
{
    const ModFeature* feature = find_feature(package, feature_id);
    if (feature && feature->legacy) {
        const auto it = selection.values.find(option_id);
        if (it != selection.values.end())
            return it->second;
    } else if (const ModFeatureSelection* chosen = find_feature_selection(package, selection, feature_id)) {
        const auto it = chosen->values.find(option_id);
        if (it != chosen->values.end())
            return it->second;
    }
    const ModOption* option = find_option(package, feature_id, option_id);
    return option ? option->default_value : std::string();
}

// Every condition must hold, so an empty map matches. Values are compared as exact text after
// defaults are applied; whether the feature is on plays no part.
bool conditions_match(const ModPackage& package, const ModSelection& selection, const std::string& feature_id,
                      const std::map<std::string, std::string>& conditions)
{
    for (const auto& [option_id, value] : conditions) {
        if (effective_option_value(package, selection, feature_id, option_id) != value)
            return false;
    }
    return true;
}

fs::path effective_resource_path(const ModPackage& package, const ModSelection& selection,
                                 const std::string& feature_id, const std::string& resource_id)
{
    const ModFeature* feature = find_feature(package, feature_id);
    if (!feature || feature->legacy)
        return {};
    if (const ModFeatureSelection* chosen = find_feature_selection(package, selection, feature_id)) {
        const auto it = chosen->resources.find(resource_id);
        // Unlike an option value, an empty stored path counts as unset and lets the package's
        // default through. A non-empty one is returned without looking at the disk, so the caller
        // must cope with a missing file.
        if (it != chosen->resources.end() && !it->second.empty())
            return fs::path(it->second);
    }
    const ModResource* resource = find_resource(package, feature_id, resource_id);
    if (!resource || resource->default_path.empty() || package.directory.empty())
        return {};
    // The default must really lie inside the package, links resolved, and
    // be of the format's file type; the path is returned as joined.
    const fs::path candidate = package.directory / resource->default_path;
    const bool folder = resource->format == "folder" || resource->format == "directory";
    std::error_code ec;
    if (folder ? !fs::is_directory(candidate, ec) : !fs::is_regular_file(candidate, ec))
        return {};
    // Both paths are made canonical before they are compared; otherwise a link inside the package
    // could lead to a file elsewhere and still look contained.
    const fs::path real = fs::canonical(candidate, ec);
    if (ec)
        return {};
    const fs::path home = fs::canonical(package.directory, ec);
    if (ec)
        return {};
    const fs::path inside = real.lexically_relative(home);
    // With the package at /mods/a, /mods/a/tex/x.bin gives tex/x.bin and passes, while
    // /mods/b/x.bin gives ../b/x.bin and is refused. The empty test must come first, because
    // begin() of an empty path cannot be dereferenced.
    if (inside.empty() || inside.is_absolute() || inside.has_root_name() || *inside.begin() == "..")
        return {};
    return candidate;
}

// ---- the manager's lookups ----------------------------------------------------------

const ModSelection& ModPackageManager::selection_of(const std::string& package_id) const
{
    const auto it = selections.find(package_id);
    return it == selections.end() ? k_no_selection : it->second;
}

// Without a selection the newest version stands in, so a package the player never touched still
// resolves, and its features follow their manifest defaults.
const ModPackage* ModPackageManager::selected_package(const std::string& package_id) const
{
    return find_selected(catalog, package_id, selection_of(package_id));
}

const ModFeature* ModPackageManager::selected_feature(const std::string& package_id,
                                                      const std::string& feature_id) const
{
    const ModPackage* package = selected_package(package_id);
    return package ? find_feature(*package, feature_id) : nullptr;
}

bool ModPackageManager::feature_enabled(const std::string& package_id, const std::string& feature_id) const
{
    const ModPackage* package = selected_package(package_id);
    return package && feature_on(*package, selection_of(package_id), feature_id);
}

std::string ModPackageManager::feature_option_value(const std::string& package_id, const std::string& feature_id,
                                                    const std::string& option_id) const
{
    const ModPackage* package = selected_package(package_id);
    return package ? effective_option_value(*package, selection_of(package_id), feature_id, option_id)
                   : std::string();
}

fs::path ModPackageManager::feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                                  const std::string& resource_id) const
{
    const ModPackage* package = selected_package(package_id);
    if (!package)
        return {};
    const ModResource* resource = find_resource(*package, feature_id, resource_id);
    if (!resource || resource->shared_source.empty())
        return effective_resource_path(*package, selection_of(package_id), feature_id, resource_id);
    // A binding made for the shared source is returned as it stands and ends the search, ahead of
    // any path stored in a package's selection.
    const auto bound = sources.find(resource->shared_source);
    if (bound != sources.end())
        return bound->second;
    // Without a binding, the first usable path of any package with a selection serves the source,
    // in catalog order. The asking package gets no priority, and whether a package or feature is
    // switched on is not considered.
    for (const auto& [other_id, versions] : catalog) {
        const auto chosen = selections.find(other_id);
        if (chosen == selections.end())
            continue;
        const ModPackage* other = find_selected(catalog, other_id, chosen->second);
        if (!other)
            continue;
        for (const ModResource& r : other->resources) {
            if (r.shared_source != resource->shared_source)
                continue;
            fs::path path = effective_resource_path(*other, chosen->second, r.feature, r.id);
            if (!path.empty())
                return path;
        }
    }
    return {};
}

// Dormant means that no version of the package is installed. A selection naming a missing version
// of a package that has others is not listed, although selected_package gives null for it.
std::vector<std::string> ModPackageManager::dormant_selections() const
{
    std::vector<std::string> dormant;
    for (const auto& [id, selection] : selections) {
        const auto versions = catalog.find(id);
        if (versions == catalog.end() || versions->second.empty())
            dormant.push_back(id);
    }
    return dormant;
}

}  // namespace KestravinV4
