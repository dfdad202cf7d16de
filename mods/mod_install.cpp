// Installing a package version from a ZIP archive and removing an installed
// one. An install validates the whole archive before it writes a byte, then
// extracts into a staging folder under the mods root and publishes the
// version with one rename, so "installed" never shows a half-written
// package; every failure after the staging folder exists removes it.
// Neither operation saves state.toml or touches the selections.
#include <fstream>
#include <system_error>

#include "mods/mod_archive.h"
#include "mods/mod_package_manager.h"
#include "runtime/cdrom/cdrom.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// Returns false whatever happens, so a caller can report and leave in one statement. A null error
// drops the text but not the failure.
bool fail(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
    return false;
}

// Replaces a file already at target. The folder must exist, since opening a stream creates none;
// extract sees to that first.
bool write_content(const fs::path& target, const std::vector<uint8_t>& content)
{
    // A plain file always, whatever the entry's attributes say: no links.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    // Closing flushes what is still buffered, and a failed flush sets the stream's fail state. The
    // result is therefore taken after the close, so a disk that fills on the last bytes counts as
    // a failure.
    out.close();
    return static_cast<bool>(out);
}

// Stops at the first entry that fails and leaves what is already written; the caller removes the
// staging folder.
bool extract(const ZipArchive& zip, const fs::path& staging, std::string* error)
{
    std::vector<uint8_t> content;
    for (const ZipEntry& entry : zip.entries()) {
        std::error_code ec;
        const fs::path target = staging / entry.name;
        if (entry.is_directory) {
            fs::create_directories(target, ec);
            // The error code decides, not the return value: create_directories also returns false
            // for a folder that already exists.
            if (ec)
                return fail(error, "cannot create archive directory: " + ec.message());
            continue;
        }
        if (!zip.read_entry(entry, content, error))
            return false;
        // An archive may list a file without listing its folder, or list the folder later, so the
        // parents are made for each file.
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return fail(error, "cannot create archive parent directory: " + ec.message());
        if (!write_content(target, content))
            return fail(error, "cannot extract archive entry: " + entry.name);
    }
    return true;
}

}  // namespace

// id and version are written only on success. Failures up to the creation of the staging folder
// return through fail, later ones through refuse, which also cleans up.
bool ModPackageManager::install_archive(const fs::path& archive_path, std::string* id, std::string* version,
                                        std::string* error)
{
    std::vector<uint8_t> bytes;
    if (!read_file(archive_path, bytes, error))
        return false;
    ZipArchive zip;
    if (!zip.open(bytes, error))
        return false;
    bool has_manifest = false;
    // The name must match exactly, so a manifest inside a subfolder, such as "pack/manifest.toml",
    // does not count.
    for (const ZipEntry& entry : zip.entries())
        has_manifest |= !entry.is_directory && entry.name == "manifest.toml";
    if (!has_manifest)
        return fail(error, "archive root does not contain manifest.toml");

    std::error_code ec;
    const fs::path staging_root = root / ".staging";
    fs::create_directories(staging_root, ec);
    if (ec)
        return fail(error, "cannot create install staging root: " + ec.message());
    // The name comes from the archive's bytes, so the same archive maps to the same folder on each
    // try and a leftover one blocks it.
    const fs::path staging =
        staging_root / ("install-" + std::to_string(crc32_compute(bytes.data(), bytes.size())));
    // symlink_status does not follow links, so even a dangling link counts as taken. The folder is
    // not this call's own, so it is reported and left alone.
    if (fs::exists(fs::symlink_status(staging, ec)))
        return fail(error, "install staging path already exists; remove " + staging.string());
    if (!fs::create_directory(staging, ec) || ec)
        return fail(error, "cannot create staging directory: " + ec.message());

    // Cleanup errors are ignored so that the caller sees the first failure. Valid only until the
    // rename, after which the files are no longer in staging.
    auto refuse = [&](std::string text) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return fail(error, std::move(text));
    };
    std::string text;
    if (!extract(zip, staging, &text))
        return refuse(text);
    ModPackage package;
    if (!read_manifest(staging / "manifest.toml", package, &text))
        return refuse(text);
    if (!developer_features_available && !strip_developer_features(package))
        return refuse("this package contains only developer-channel features, which are not available in this build");
    // The manifest's id and version choose the place; the archive's file name plays no part.
    const fs::path destination = installed_root() / package.id / package.version;
    if (fs::exists(fs::symlink_status(destination, ec)))
        return refuse("package version is already installed");
    // Only the parent is made: the rename itself brings the version folder into being.
    fs::create_directories(destination.parent_path(), ec);
    if (ec)
        return refuse("cannot create package directory: " + ec.message());
    fs::rename(staging, destination, ec);
    if (ec)
        return refuse("cannot publish installed package: " + ec.message());

    // The manifest is read again in its installed place, as a scan would read
    // it: the paths it stores (overlay payloads, disc patches) are built from
    // the folder it was read in, and the staging folder is gone.
    ModPackage installed;
    // This reading has all features again, so the developer ones are stripped a second time. If
    // stripping is what fails, text is still empty and the fixed message is used.
    if (!read_manifest(destination / "manifest.toml", installed, &text) ||
        (!developer_features_available && !strip_developer_features(installed))) {
        std::error_code ignored;
        fs::remove_all(destination, ignored);
        return fail(error, text.empty() ? "cannot publish installed package: manifest changed" : text);
    }
    installed.origin = ModPackageOrigin::installed;
    if (id)
        *id = installed.id;
    if (version)
        *version = installed.version;
    // std::move is only a cast here: both keys are copied into the maps before the assignment
    // empties installed.
    catalog[installed.id][installed.version] = std::move(installed);
    return true;
}

// Refusals come first, then the disk, then the catalog. The checks use the effective selections,
// so a package switched on only because another needs it is protected too.
bool ModPackageManager::remove_version(const std::string& package_id, const std::string& version_text,
                                       std::string* error)
{
    std::vector<ModResolution::ImplicitFeature> implicit;
    const ModSelections effective = effective_selections(&implicit, nullptr, nullptr);
    // Static, because effective_of returns a reference that must outlive the call.
    static const ModSelection none{};
    auto effective_of = [&](const std::string& pid) -> const ModSelection& {
        const auto it = effective.find(pid);
        return it == effective.end() ? none : it->second;
    };
    auto any_feature_on = [](const ModPackage& package, const ModSelection& selection) {
        for (const ModFeature& feature : package.features) {
            if (feature_on(package, selection, feature.id))
                return true;
        }
        return false;
    };

    const ModSelection& own = effective_of(package_id);
    const ModPackage* in_force = find_selected(catalog, package_id, own);
    // Only the version in force is protected here: with 1.0 and 2.0 installed and 2.0 active, 1.0
    // passes this test.
    if (in_force && in_force->version == version_text && any_feature_on(*in_force, own)) {
        // The package may be on only as a requirement; naming the feature that needs it tells the
        // player what to switch off.
        for (const ModResolution::ImplicitFeature& record : implicit) {
            if (record.package == package_id)
                return fail(error, "cannot remove a version required by " + record.required_by_package + "/" +
                                       record.required_by_feature);
        }
        return fail(error, "cannot remove an active package version");
    }
    for (const auto& [other_id, versions] : catalog) {
        if (other_id == package_id)
            continue;
        const ModSelection& selection = effective_of(other_id);
        const ModPackage* other = find_selected(catalog, other_id, selection);
        if (!other || !any_feature_on(*other, selection))
            continue;
        for (const ModRequirement& dependency : other->dependencies) {
            // Another installed version that would also satisfy the requirement does not help: if
            // 1.0 and 2.0 both match, neither can be removed while the dependent is on.
            if (dependency.id == package_id && version_satisfies(version_text, dependency.version))
                return fail(error, "cannot remove a version required by " + other_id);
        }
    }

    const auto versions = catalog.find(package_id);
    if (versions == catalog.end() || !versions->second.count(version_text))
        return fail(error, "package version is not installed");
    const ModPackage& package = versions->second.at(version_text);
    if (package.origin == ModPackageOrigin::bundled)
        return fail(error, "cannot remove a bundled package; it ships with the game");
    std::error_code ec;
    // The catalog entry goes only after the files, so a failed deletion leaves the version listed.
    // A folder already missing is no error to remove_all.
    fs::remove_all(package.directory, ec);
    if (ec)
        return fail(error, "cannot remove package version: " + ec.message());
    // The package reference is dead from here on. The id goes with its last version, so no empty
    // entry stays behind.
    versions->second.erase(version_text);
    if (versions->second.empty())
        catalog.erase(versions);
    return true;
}

}  // namespace KestravinV4
