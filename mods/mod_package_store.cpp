// The package store on disk: the catalog rebuilt from the bundled and
// installed roots (ID/VERSION directories, each accepted only where both
// names equal its manifest's id and version), the legacy catalog moved into
// the installed root, and the removal of developer-channel features.
#include <algorithm>
#include <system_error>

#include "mods/mod_package_manager.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

ModPackageManager::ModPackageManager(fs::path root_dir) : root(std::move(root_dir)) {}

// Forgets the catalog, selections and sources with the old root, because they described packages
// found there. Nothing is read from the new root here, so the catalog stays empty until scan()
// runs.
void ModPackageManager::set_root(fs::path new_root)
{
    root = std::move(new_root);
    catalog.clear();
    selections.clear();
    sources.clear();
}

namespace {

// The error is dropped, so a path that is missing or cannot be examined counts as not a directory
// and its callers skip it instead of throwing.
bool directory_at(const fs::path& p)
{
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Calls visit(id, version, version directory) for each directory two levels
// below dir; one error state serves both levels, and the walk stops at the
// first listing failure, which it returns.
template <typename Visit>
std::error_code walk_versions(const fs::path& dir, Visit visit)
{
    std::error_code ec;
    for (fs::directory_iterator ids(dir, ec), end; !ec && ids != end; ids.increment(ec)) {
        if (!directory_at(ids->path()))
            continue;
        for (fs::directory_iterator versions(ids->path(), ec); !ec && versions != end; versions.increment(ec)) {
            if (directory_at(versions->path()))
                visit(ids->path().filename().string(), versions->path().filename().string(), versions->path());
        }
    }
    return ec;
}

}  // namespace

bool ModPackageManager::scan(std::string* error)
{
    catalog.clear();
    scan_messages.clear();
    // Runs before both roots are read so that versions moved out of the legacy catalog are picked
    // up by this same scan. The messages are cleared before it, since a failed migration adds one
    // of its own.
    migrate_legacy_root();
    if (!scan_root(bundled_root(), ModPackageOrigin::bundled, error))
        return false;
    return scan_root(installed_root(), ModPackageOrigin::installed, error);
}

bool ModPackageManager::scan_root(const fs::path& root_dir, ModPackageOrigin origin, std::string* error)
{
    // A root that does not exist is an empty one: a fresh install has nothing to report.
    std::error_code exists_ec;
    if (!fs::exists(root_dir, exists_ec))
        return true;
    const std::error_code ec = walk_versions(root_dir, [&](const std::string& id, const std::string& version,
                                                           const fs::path& dir) {
        const fs::path manifest = dir / "manifest.toml";
        std::error_code present_ec;
        // Looks at the entry itself instead of following it, so a dangling manifest link still
        // reaches read_manifest and yields a message. A directory with no manifest at all is
        // skipped without one.
        if (!fs::exists(fs::symlink_status(manifest, present_ec)))
            return;
        ModPackage package;
        std::string text;
        // A bad manifest costs only its own package: the text goes to scan_messages and the walk
        // carries on.
        if (!read_manifest(manifest, package, &text)) {
            scan_messages.push_back(text);  // already "<path>: <message>"
            return;
        }
        // The catalog is keyed by the directory names, so this keeps each key equal to the fields
        // of the package under it. A directory demo/1.2 whose manifest says version 1.3 is
        // refused.
        if (package.id != id || package.version != version) {
            scan_messages.push_back(manifest.string() + ": package path does not match manifest id/version");
            return;
        }
        if (!developer_features_available && !strip_developer_features(package))
            return;
        package.origin = origin;
        // Assignment, not insertion: scan() reads the bundled root first, so an installed package
        // with the same id and version replaces the bundled one.
        catalog[id][version] = std::move(package);
    });
    if (ec) {
        if (error)
            *error = "cannot scan packages: " + ec.message();
        return false;
    }
    return true;
}

void ModPackageManager::migrate_legacy_root()
{
    const fs::path legacy = root / "packages";
    std::error_code ec;
    if (!fs::exists(legacy, ec))
        return;
    // A version that cannot be moved does not stop the others, but a single one is enough to keep
    // the legacy directory from being removed as a whole at the end.
    size_t failures = 0;
    const std::error_code walk_ec = walk_versions(legacy, [&](const std::string& id, const std::string& version,
                                                              const fs::path& dir) {
        std::error_code op;
        const fs::path target = installed_root() / id / version;
        // A version already present in either current root wins, and the legacy copy is deleted,
        // not merged into it.
        if (fs::exists(bundled_root() / id / version, op) || fs::exists(target, op)) {
            fs::remove_all(dir, op);
            return;
        }
        // Only the id directory is created. The version directory must not exist yet, because the
        // rename below brings it along.
        fs::create_directories(target.parent_path(), op);
        if (op) {
            failures++;
            return;
        }
        fs::rename(dir, target, op);
        if (!op)
            return;
        // A rename cannot cross file systems, so its failure is not final: the error is cleared
        // and the tree is copied, then the source removed.
        op.clear();
        fs::copy(dir, target, fs::copy_options::recursive, op);
        if (op) {
            failures++;
            return;
        }
        fs::remove_all(dir, op);
    });
    if (failures > 0 || walk_ec) {
        scan_messages.push_back(legacy.string() + ": could not migrate " + std::to_string(failures) +
                                " package version(s) to " + installed_root().string() +
                                "; the old catalog was left in place");
        return;
    }
    fs::remove_all(legacy, ec);
}

// Returns whether any feature is left, so a package that had none to begin with is also reported
// as not worth keeping.
bool ModPackageManager::strip_developer_features(ModPackage& p)
{
    // Holds copies of the ids, because the features they come from are erased first and the other
    // lists are still to be matched against them.
    std::set<std::string> developer;
    for (const ModFeature& feature : p.features) {
        if (feature.channel == ModChannel::developer)
            developer.insert(feature.id);
    }
    if (developer.empty())
        return !p.features.empty();
    // Erases the entries whose owning feature is in the set. Features name themselves by id and
    // the other lists by feature, hence the accessor. With developer feature a and ordinary
    // feature b, the patches of a go and those of b stay in order.
    auto strip = [&](auto& list, auto owner) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const auto& entry) { return developer.count(owner(entry)) != 0; }),
                   list.end());
    };
    auto by_feature = [](const auto& entry) -> const std::string& { return entry.feature; };
    strip(p.features, [](const ModFeature& f) -> const std::string& { return f.id; });
    strip(p.options, by_feature);
    strip(p.constraints, by_feature);
    strip(p.requirements, by_feature);
    strip(p.patches, by_feature);
    strip(p.overlays, by_feature);
    strip(p.plugins, by_feature);
    strip(p.resources, by_feature);
    return !p.features.empty();
}

}  // namespace KestravinV4
