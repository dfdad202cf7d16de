// The mod package manager: the catalog of package versions found on disk
// (read from their manifest.toml, the one reader and validator of it), the
// player's selections kept in state.toml, the lookups that turn both into
// answers, the changes that keep them consistent, the effective selections
// that other packages' requirements pull in, the media preparation before a
// plan is made, and the plan itself.
//
// A value object owned by the mod runtime, which copies it to keep a backup;
// not thread-safe, used on the emulation thread only. Every operation that
// can fail returns bool with an optional error text, stored only on failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mods/mod_package.h"

namespace KestravinV4 {

// The choice for one feature. While is_explicit is false the feature follows
// its manifest default, whatever enabled says.
struct ModFeatureSelection {
    bool enabled = false;
    bool is_explicit = false;
    std::map<std::string, std::string> values;     // option id -> value text
    std::map<std::string, std::string> resources;  // resource id -> bound path (UTF-8)
};

// The choice for one package id. enabled and values serve the one feature of
// a legacy package; version empty means the newest installed version.
struct ModSelection {
    bool enabled = false;
    std::string version;
    std::map<std::string, std::string> values;
    std::map<std::string, ModFeatureSelection> features;
};

// Package id -> version text -> package, both in byte order.
using ModCatalog = std::map<std::string, std::map<std::string, ModPackage>>;
using ModSelections = std::map<std::string, ModSelection>;

// The mod plan: what resolution hands to the mod runtime. All or nothing:
// while errors holds a text the plan carries no writes, overlays, derived
// discs, plugins, resources, packages, selections or fingerprint at all.
// packages points into the manager's catalog and is valid until the next
// scan; the media bytes of resources are shared by copies of the plan.
struct ModResolution {
    // A guarded byte write. A full write replaces the whole guard; a sparse
    // one (replacement empty) owns only its fields' bytes and compares the
    // rest of the guard without writing it.
    struct Write {
        struct Field {
            uint64_t offset = 0;  // inside the guard
            std::vector<uint8_t> bytes;
        };
        ModPatchTarget target = ModPatchTarget::main_exe;
        uint64_t address = 0;  // main_exe: guest address; disc targets: byte offset in the target's space
        std::vector<uint8_t> guard;
        std::vector<uint8_t> replacement;
        std::vector<Field> fields;  // sorted by offset, non-overlapping
        std::string package;
        std::string feature;
    };
    // Disc bytes replaced by a payload read and verified during resolution.
    struct Overlay {
        ModPatchTarget target = ModPatchTarget::disc_user;
        uint64_t offset = 0;
        std::vector<uint8_t> payload;
        std::string sha256;
        std::string expected_sha256;  // of the stock bytes it covers, or empty
        std::string package;
        std::string feature;
    };
    struct DerivedDisc {
        std::string kind;
        std::filesystem::path patch;
        std::string patch_sha256;
        int64_t output_size = 0;
        std::string output_sha256;
        std::string package;
    };
    struct Plugin {
        std::string id;
        std::string package;
        std::string feature;
        bool local_view = false;
        bool input = false;
        bool host_output = false;
    };
    // A bound resource; data holds the verified media when sha256 is set.
    struct Resource {
        std::string package;
        std::string feature;
        std::string id;
        std::filesystem::path path;
        std::string format;
        std::string sha256;
        std::shared_ptr<const std::vector<uint8_t>> data;
        uint64_t size = 0;  // the declared size of verified media, else 0
    };
    // One refused requirement or conflict; message is also an error text.
    struct Diagnostic {
        std::string message;
        std::string code;
        std::string package;
        std::string feature;
        std::string related_package;
        std::string related_feature;
    };
    // A feature switched on by another package's requirement.
    struct ImplicitFeature {
        std::string package;
        std::string feature;
        std::string required_by_package;
        std::string required_by_feature;
    };

    bool ok = false;
    std::string fingerprint;  // SHA-256 text of the canonical plan text
    std::vector<const ModPackage*> packages;  // dependency order
    std::vector<Write> writes;
    std::vector<Overlay> overlays;
    std::vector<DerivedDisc> derived_discs;
    std::vector<Plugin> plugins;
    std::vector<Resource> resources;
    std::vector<Diagnostic> diagnostics;
    std::vector<ImplicitFeature> implicit_features;  // kept for rejected plans too
    std::map<std::string, ModSelection> selections;  // the effective selections resolved
    std::vector<std::string> errors;                 // in the order found
};

// What a built-in resolver sees of the running resolution, valid during the
// call only.
struct ModBuiltinResolverContext {
    const std::map<std::string, const ModPackage*>* packages = nullptr;  // the active packages by id
    const std::map<std::string, ModSelection>* selections = nullptr;     // the effective selections
};

// What a media preparer is given for one feature, valid during the call.
struct ModPrepareContext {
    const ModPackage* package = nullptr;
    std::string feature;
    std::filesystem::path disc_path;
    std::filesystem::path cache_directory;
    std::filesystem::path base_directory;  // the parent of the mods root
    std::map<std::string, std::filesystem::path> inputs;  // input resource id -> bound path, maybe empty
};

// Reads donor media into its canonical form ("file": as stored; "n64-rom":
// big-endian; "psx-disc": the 2048 user bytes of every sector of the data
// track) and proves it by the declared size and SHA-256. On failure out is
// null and *error (when given) the reason. Never throws.
bool load_mod_media(const std::filesystem::path& file, const std::string& format, uint64_t size,
                    const std::string& sha256, std::shared_ptr<const std::vector<uint8_t>>& out,
                    std::string* error);

// ---- selection lookups -----------------------------------------------------------------
// Pure; missing packages, features, options or resources give null, false or
// empty answers.

// The catalog version a selection puts in force: its chosen version exactly,
// or with none chosen the newest installed one.
const ModPackage* find_selected(const ModCatalog& catalog, const std::string& package_id,
                                const ModSelection& selection);
// The selection's entry for a feature of the package that is not legacy.
const ModFeatureSelection* find_feature_selection(const ModPackage& package, const ModSelection& selection,
                                                  const std::string& feature_id);
// Whether the feature is on: a legacy feature follows the package switch, any
// other an explicit entry, else its default.
bool feature_on(const ModPackage& package, const ModSelection& selection, const std::string& feature_id);
// The stored value (not validated), else the option's default, else empty.
std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   const std::string& feature_id, const std::string& option_id);
bool conditions_match(const ModPackage& package, const ModSelection& selection, const std::string& feature_id,
                      const std::map<std::string, std::string>& conditions);
// The bound path as stored, else the package default when it really lies
// inside the package directory (links resolved) and has the format's file
// type; the default is returned as joined, not canonical. Empty otherwise.
std::filesystem::path effective_resource_path(const ModPackage& package, const ModSelection& selection,
                                              const std::string& feature_id, const std::string& resource_id);

// ---- feature requirements and constraints ----------------------------------------------

// Turns on (explicitly) every feature feature_id requires through the
// package's requires_feature constraints, with the option values they name,
// following chains; visiting ends cycles.
bool apply_feature_requirements(const ModPackage& package, ModSelection& selection, const std::string& feature_id,
                                std::set<std::string>& visiting, std::string* error);
// Turns off every feature whose requires_feature constraint no longer holds,
// until nothing changes. Never turns anything on.
void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection);
// A constraint binds only while its owning feature is on.
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* message);
// The first failing constraint's owner and message.
bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string* failing_feature, std::string* message);

class ModPackageManager {
public:
    explicit ModPackageManager(std::filesystem::path root = {});

    // Reads one manifest.toml into out, accepted whole or refused whole: on
    // the first broken rule false, out a fresh package (nothing of the
    // refused one is kept) and, when error is given, "<path>: <message>".
    // The overlay payloads it names are read and hashed here. Never throws.
    static bool read_manifest(const std::filesystem::path& path, ModPackage& out, std::string* error);

    // ---- the store on disk: root/bundled/ID/VERSION, root/installed/ID/VERSION,
    // the legacy root/packages/ID/VERSION moved into installed at every scan.

    // Empties the catalog, selections and sources.
    void set_root(std::filesystem::path new_root);
    std::filesystem::path installed_root() const { return root / "installed"; }
    std::filesystem::path bundled_root() const { return root / "bundled"; }
    // Rebuilds the catalog and scan_messages: bundled first, so that an
    // installed version replaces the bundled one of the same id and version.
    // False only when a root cannot be listed (then installed is not read
    // after a failed bundled).
    bool scan(std::string* error);
    void migrate_legacy_root();
    bool scan_root(const std::filesystem::path& root_dir, ModPackageOrigin origin, std::string* error);
    // Removes the developer-channel features and everything they own; true
    // while a feature is left.
    static bool strip_developer_features(ModPackage& package);

    // ---- archives: nothing in the program calls these; neither saves state.toml ----
    // Installs the version a ZIP archive holds under installed_root(),
    // validated whole and staged in root/.staging/install-<CRC-32 of the
    // archive> before one rename publishes it; the catalog gains it only then.
    bool install_archive(const std::filesystem::path& archive, std::string* id, std::string* version,
                         std::string* error);
    // Deletes an installed version that neither its own selection nor an
    // active dependant keeps in force; bundled versions stay.
    bool remove_version(const std::string& id, const std::string& version, std::string* error);

    // ---- state.toml (format versions 1 and 2) ----
    // Replaces selections and sources; a missing file is no selection. On a
    // fault false with "<path>: <message>", keeping what was read before it.
    bool load_state(std::string* error);
    // Publishes the whole file through a flushed temporary and a rename, so
    // that an old state.toml is replaced only by a complete new one.
    bool save_state(std::string* error) const;

    // ---- lookups ----
    const ModPackage* selected_package(const std::string& package_id) const;
    const ModFeature* selected_feature(const std::string& package_id, const std::string& feature_id) const;
    bool feature_enabled(const std::string& package_id, const std::string& feature_id) const;
    std::string feature_option_value(const std::string& package_id, const std::string& feature_id,
                                     const std::string& option_id) const;
    // A shared source's binding comes first, then the first package in id
    // order that binds or defaults one for it.
    std::filesystem::path feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                                const std::string& resource_id) const;
    // Selections of ids with no installed version, in id order.
    std::vector<std::string> dormant_selections() const;

    // ---- changes: each applies whole or not at all; none saves state.toml ----
    bool set_enabled(const std::string& package_id, bool enabled, std::string* error);
    bool select_version(const std::string& package_id, const std::string& version, std::string* error);
    bool set_option(const std::string& package_id, const std::string& option_id, const std::string& value,
                    std::string* error);
    bool set_feature_enabled(const std::string& package_id, const std::string& feature_id, bool enabled,
                             std::string* error);
    bool set_feature_option(const std::string& package_id, const std::string& feature_id,
                            const std::string& option_id, const std::string& value, std::string* error);
    bool set_feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                   const std::string& resource_id, const std::filesystem::path& path,
                                   std::string* error);

    // ---- effective selections ----
    // The selections plus every feature that enabled features' requirements
    // pull in from other packages; each unmet requirement is appended to the
    // lists given (never cleared). The manager is not changed.
    ModSelections effective_selections(std::vector<ModResolution::ImplicitFeature>* implicit_features,
                                       std::vector<ModResolution::Diagnostic>* diagnostics,
                                       std::vector<std::string>* errors) const;
    // On only through another package's requirement.
    bool feature_implicitly_enabled(const std::string& package_id, const std::string& feature_id) const;

    // ---- the plan ----
    // Runs the media preparers of the packages in force that target game_id
    // for their features that are on, and binds the outputs they return as
    // those features' resource paths. All or nothing: on the first failure
    // the selections stay as they were. use_alternate picks each preparer's
    // alternate callback.
    bool prepare_resources(const std::string& game_id, const std::filesystem::path& disc_path,
                           const std::filesystem::path& cache_directory, std::string* error,
                           bool use_alternate = false);
    // Resolves the effective selections into a plan for the running game and
    // images (either hash may be empty); skip_prepared_resources leaves out
    // the resources of packages that name a media preparer. Every problem is
    // an error text; nothing throws and the manager is not changed.
    ModResolution resolve(const std::string& game_id, const std::string& exe_sha256,
                          const std::string& disc_sha256, bool skip_prepared_resources) const;
    // An option's value under the selections the plan was resolved from.
    std::string feature_option_value(const ModResolution& resolution, const std::string& package_id,
                                     const std::string& feature_id, const std::string& option_id) const;

    std::filesystem::path root;
    bool developer_features_available = true;
    std::vector<std::string> scan_messages;
    ModCatalog catalog;
    ModSelections selections;
    std::map<std::string, std::filesystem::path> sources;

private:
    const ModSelection& selection_of(const std::string& package_id) const;
    // Stores the working copy when the package's constraints hold.
    bool commit_feature_change(const std::string& package_id, const std::string& feature_id,
                               const ModPackage& package, ModSelection& working, std::string* error);
};

}  // namespace KestravinV4
