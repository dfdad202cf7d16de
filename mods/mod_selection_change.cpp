// Selection changes, all or nothing: each is checked against the manifest of
// the version in force and, for feature changes, made on a working copy that
// replaces the stored selection only when the package's constraints hold.
// Turning a feature on turns on what it requires; turning one off or
// changing an option turns off what no longer has its requirement.
#include <system_error>
#include <tuple>

#include "mods/mod_package_manager.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// Writes the reason only if the caller gave a place for it. It returns false so that a refusal
// fits in one return statement.
bool fail(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
    return false;
}

// True only for a package with exactly one feature, and that one marked legacy. A package with no
// feature, or with two or more, counts as feature-style even if one of them is marked legacy.
bool legacy_style(const ModPackage& package)
{
    return package.features.size() == 1 && package.features[0].legacy;
}

}  // namespace

// ---- requirements and constraints -----------------------------------------------------

bool apply_feature_requirements(const ModPackage& package, ModSelection& selection, const std::string& feature_id,
                                std::set<std::string>& visiting, std::string* error)
{
    // The walk goes depth first and edits the selection in place, and its edits stay when a deeper
    // step fails, so callers pass a copy they can drop. The set holds just the path being
    // followed: if A needs B and B needs A, the second visit to A returns true here and the
    // recursion ends.
    if (!visiting.insert(feature_id).second)
        return true;  // a cycle: already being followed
    for (const ModConstraint& c : package.constraints) {
        if (c.kind != ModConstraintKind::requires_feature || c.feature != feature_id)
            continue;
        const ModFeature* required = find_feature(package, c.requires_feature);
        // This is checked before the entry is touched, because indexing the features map below
        // would create an entry for an id the package does not have.
        if (!required || required->legacy) {
            visiting.erase(feature_id);
            return fail(error, feature_id + ": has an invalid feature requirement");
        }
        ModFeatureSelection& entry = selection.features[c.requires_feature];
        entry.enabled = true;
        entry.is_explicit = true;
        // This overwrites the value the option had. If two enabled features need different values,
        // the later write stands, and the constraint check in commit_feature_change then refuses
        // the change.
        if (!c.requires_option.empty())
            entry.values[c.requires_option] = c.requires_value;
        if (!apply_feature_requirements(package, selection, c.requires_feature, visiting, error)) {
            visiting.erase(feature_id);
            return false;
        }
    }
    // The feature leaves the path once it is done, so another branch may walk it again. If A needs
    // B and C and both need D, D is followed twice with the same result and is not mistaken for a
    // cycle.
    visiting.erase(feature_id);
    return true;
}

// Only requires_feature constraints turn a feature off here. A broken ordered_integer constraint
// is left as it is, for commit_feature_change to refuse.
void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection)
{
    // Passes repeat until one changes nothing, since a feature turned off may be what an earlier
    // constraint relied on. With A needing B listed before B needing C, and C off, pass one turns
    // B off, pass two turns A off and pass three ends the loop.
    for (bool changed = true; changed;) {
        changed = false;
        for (const ModConstraint& c : package.constraints) {
            if (c.kind != ModConstraintKind::requires_feature)
                continue;
            const ModFeature* owner = find_feature(package, c.feature);
            if (!owner || owner->legacy || !feature_on(package, selection, c.feature))
                continue;
            if (!runtime_constraint_satisfied(package, selection, c, nullptr)) {
                ModFeatureSelection& entry = selection.features[c.feature];
                entry.enabled = false;
                // The entry is marked as a choice, so that the off state counts and the manifest's
                // default does not apply in its place.
                entry.is_explicit = true;
                changed = true;
            }
        }
    }
}

bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* message)
{
    // A constraint binds only while its own feature is on. For a feature that is off or not in the
    // package it counts as met, so values that would break it can be stored until the feature is
    // enabled.
    if (!find_feature(package, constraint.feature) || !feature_on(package, selection, constraint.feature))
        return true;
    switch (constraint.kind) {
    case ModConstraintKind::requires_feature: {
        const ModFeature* required = find_feature(package, constraint.requires_feature);
        // The message uses the display name when there is one and the id otherwise; required may
        // still be null here, so it is tested first.
        const std::string label = required && !required->name.empty() ? required->name : constraint.requires_feature;
        if (!required || !feature_on(package, selection, constraint.requires_feature))
            return fail(message, "requires " + label + " to be enabled");
        // The value compared is the effective one, so an option with no stored choice can still
        // meet the requirement. An empty requires_option means that the feature being on is
        // enough.
        if (!constraint.requires_option.empty() &&
            effective_option_value(package, selection, constraint.requires_feature, constraint.requires_option) !=
                constraint.requires_value) {
            const ModOption* option = find_option(package, constraint.requires_feature, constraint.requires_option);
            const std::string option_label =
                option && !option->label.empty() ? option->label : constraint.requires_option;
            return fail(message, "requires " + label + " " + option_label + " = " + constraint.requires_value);
        }
        return true;
    }
    case ModConstraintKind::ordered_integer:
        // The check itself is shared code that takes a lookup. This lookup reads the options of
        // the constraint's own feature from the selection passed in, so a working copy is judged
        // by its own values and not by the stored ones.
        return constraint_satisfied(
            package, constraint,
            [&](const std::string& option_id) {
                return effective_option_value(package, selection, constraint.feature, option_id);
            },
            message);
    }
    // Reached only by a kind the switch does not list. It counts as unmet, so a new kind without a
    // case blocks changes while its feature is on.
    return fail(message, "unsupported constraint kind");
}

bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string* failing_feature, std::string* message)
{
    // Stops at the first broken constraint in manifest order and reports only that one. Both
    // output texts are left untouched when everything holds.
    for (const ModConstraint& c : package.constraints) {
        std::string why;
        if (!runtime_constraint_satisfied(package, selection, c, &why)) {
            if (failing_feature)
                *failing_feature = c.feature;
            if (message)
                *message = why;
            return false;
        }
    }
    return true;
}

// ---- package-level changes ------------------------------------------------------------

bool ModPackageManager::set_enabled(const std::string& package_id, bool enabled, std::string* error)
{
    if (!catalog.count(package_id))
        return fail(error, "package is not installed");
    const ModPackage* package = selected_package(package_id);
    if (!package)
        return fail(error, "package/version is not installed");
    // The package-wide switch has a meaning only for the legacy shape; other packages go through
    // set_feature_enabled.
    if (!legacy_style(*package))
        return fail(error, "feature-style packages must be enabled per feature");
    // Indexing creates the entry on the first change to a package, which is why every check comes
    // before it.
    selections[package_id].enabled = enabled;
    return true;
}

bool ModPackageManager::select_version(const std::string& package_id, const std::string& version,
                                       std::string* error)
{
    const auto versions = catalog.find(package_id);
    if (versions == catalog.end() || !versions->second.count(version))
        return fail(error, "package version is not installed");
    // Only the version text is replaced. The options, features and resource paths stored for the
    // package stay in its entry.
    selections[package_id].version = version;
    return true;
}

bool ModPackageManager::set_option(const std::string& package_id, const std::string& option_id,
                                   const std::string& value, std::string* error)
{
    const ModPackage* package = selected_package(package_id);
    if (!package)
        return fail(error, "package/version is not installed");
    if (!legacy_style(*package))
        return fail(error, "feature-style package options must name a feature");
    // The options of a legacy package are looked up under the fixed feature id "legacy", but the
    // value is stored in the package's own values map and not under a feature.
    const ModOption* option = find_option(*package, "legacy", option_id);
    if (!option)
        return fail(error, "unknown package option");
    if (!valid_option_value(*option, value))
        return fail(error, "invalid option value");
    selections[package_id].values[option_id] = value;
    return true;
}

// ---- feature changes ------------------------------------------------------------------

bool ModPackageManager::commit_feature_change(const std::string& package_id, const std::string& feature_id,
                                              const ModPackage& package, ModSelection& working, std::string* error)
{
    // The last step of both feature setters. On success the working copy is moved from, so the
    // caller must not use it afterwards; on refusal the stored entry is not touched.
    std::string failing;
    std::string message;
    if (!package_constraints_satisfied(package, working, &failing, &message))
        return fail(error, package_id + "/" + (failing.empty() ? feature_id : failing) + ": " + message);
    selections[package_id] = std::move(working);
    return true;
}

bool ModPackageManager::set_feature_enabled(const std::string& package_id, const std::string& feature_id,
                                            bool enabled, std::string* error)
{
    const ModPackage* package = selected_package(package_id);
    const ModFeature* feature = package ? find_feature(*package, feature_id) : nullptr;
    if (!feature || feature->legacy)
        return fail(error, "unknown package feature");
    ModSelection working = selections[package_id];  // the one entry a refusal keeps
    // Enabling does not cascade. If A needs option m of B at 2 while C, already on, needs it at 1,
    // enabling A sets m to 2, C's constraint fails and the whole change is refused with C named.
    if (enabled) {
        std::set<std::string> visiting;
        if (!apply_feature_requirements(*package, working, feature_id, visiting, error))
            return false;
    }
    ModFeatureSelection& entry = working.features[feature_id];
    entry.enabled = enabled;
    entry.is_explicit = true;
    // The cascade has to run after the entry is switched off, as it looks for features whose
    // requirement no longer holds in the working copy.
    if (!enabled)
        cascade_unsatisfied_feature_requirements(*package, working);
    return commit_feature_change(package_id, feature_id, *package, working, error);
}

bool ModPackageManager::set_feature_option(const std::string& package_id, const std::string& feature_id,
                                           const std::string& option_id, const std::string& value,
                                           std::string* error)
{
    const ModPackage* package = selected_package(package_id);
    const ModFeature* feature = package ? find_feature(*package, feature_id) : nullptr;
    const ModOption* option = feature ? find_option(*package, feature_id, option_id) : nullptr;
    // The lookups above are chained, so a non-null option implies a non-null feature and the
    // legacy test can dereference it.
    if (!option || feature->legacy)
        return fail(error, "unknown feature option");
    if (!valid_option_value(*option, value))
        return fail(error, "invalid feature option value");
    ModSelection working = selections[package_id];
    working.features[feature_id].values[option_id] = value;
    // If A needs this option at "high" and it is set to "low", A is turned off here. A broken
    // ordering between integer options is not repaired this way and makes the commit refuse.
    cascade_unsatisfied_feature_requirements(*package, working);
    return commit_feature_change(package_id, feature_id, *package, working, error);
}

bool ModPackageManager::set_feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                                  const std::string& resource_id, const fs::path& path,
                                                  std::string* error)
{
    // Works on the stored entry directly, without a working copy: neither kind of constraint looks
    // at resource paths, so there is nothing to check again.
    const ModPackage* package = selected_package(package_id);
    const ModFeature* feature = package ? find_feature(*package, feature_id) : nullptr;
    const ModResource* resource = feature ? find_resource(*package, feature_id, resource_id) : nullptr;
    if (!resource || feature->legacy)
        return fail(error, "unknown feature resource");
    if (path.empty())
        return fail(error, "resource path is empty");
    // The error_code overloads return false for a path that is missing or cannot be examined, so
    // it is refused with a message and no exception is thrown.
    std::error_code ec;
    if (resource->format == "folder" || resource->format == "directory") {
        if (!fs::is_directory(path, ec))
            return fail(error, "selected resource path is not a directory");
    } else if (!fs::is_regular_file(path, ec)) {
        return fail(error, "selected resource path is not a file");
    }
    // A resource with a shared source is bound once under the source's name, outside the package's
    // selection, so setting it here changes the binding for every resource that names the same
    // source.
    if (resource->shared_source.empty())
        selections[package_id].features[feature_id].resources[resource_id] = path.string();
    else
        sources[resource->shared_source] = path;
    return true;
}

// ---- effective selections -------------------------------------------------------------

ModSelections ModPackageManager::effective_selections(std::vector<ModResolution::ImplicitFeature>* implicit_features,
                                                      std::vector<ModResolution::Diagnostic>* diagnostics,
                                                      std::vector<std::string>* errors) const
{
    // Works on a copy and adds the features that enabled features need from other packages; the
    // stored selections stay as the player left them. Each of the three output lists may be null.
    ModSelections result = selections;
    // Remembers the requirements already dealt with, so that later passes do not report the same
    // failure again. As a new pass needs a newly handled requirement, this also bounds the outer
    // loop.
    std::set<std::tuple<std::string, std::string, std::string, std::string>> processed;
    // Returns a copy, and an empty selection for a package without an entry, so that merely
    // looking adds nothing to the result.
    auto entry_of = [&](const std::string& id) -> ModSelection {
        const auto it = result.find(id);
        return it == result.end() ? ModSelection{} : it->second;
    };
    for (bool turned_on = true; turned_on;) {
        turned_on = false;
        for (const auto& listed : catalog) {
            const std::string& p_id = listed.first;
            const ModPackage* p = find_selected(catalog, p_id, entry_of(p_id));
            if (!p)
                continue;
            for (const ModFeatureRequirement& r : p->requirements) {
                // Fetched again for each requirement, because an earlier one may have changed this
                // package's entry.
                const ModSelection p_entry = entry_of(p_id);
                if (!find_feature(*p, r.feature) || !feature_on(*p, p_entry, r.feature))
                    continue;
                if (!conditions_match(*p, p_entry, r.feature, r.conditions))
                    continue;
                // Marked only after the feature is on and the conditions match. Marking it sooner
                // would lose a requirement that becomes active in a later pass.
                if (!processed.emplace(p_id, r.feature, r.package, r.requires_feature).second)
                    continue;
                // A failed requirement is reported and skipped; the others are still worked
                // through. The diagnostic's key names only the required package and feature, so
                // all who need the same one share it.
                auto report = [&](const std::string& reason) {
                    const std::string message = p_id + "/" + r.feature + " requires " + r.package + "/" +
                                                r.requires_feature + ", but " + reason;
                    if (errors)
                        errors->push_back(message);
                    if (diagnostics)
                        diagnostics->push_back({message, "requirement:" + r.package + "/" + r.requires_feature,
                                                p_id, r.feature, r.package, r.requires_feature});
                };
                const auto required_versions = catalog.find(r.package);
                if (required_versions == catalog.end() || required_versions->second.empty()) {
                    report("package " + r.package + " is not in this build's mod catalog");
                    continue;
                }
                ModSelection working = entry_of(r.package);
                const ModPackage* q = find_selected(catalog, r.package, working);
                if (!q) {
                    report("the selected version of " + r.package + " is not installed");
                    continue;
                }
                if (!version_satisfies(q->version, r.version)) {
                    report(r.package + " " + q->version + " does not satisfy " + r.version);
                    continue;
                }
                const ModFeature* wanted = find_feature(*q, r.requires_feature);
                if (!wanted || wanted->legacy) {
                    report(r.package + " " + q->version + " has no feature " + r.requires_feature);
                    continue;
                }
                // Already on, by the player's choice, by default or from an earlier step, so it is
                // not listed as implicit.
                if (feature_on(*q, working, r.requires_feature))
                    continue;
                ModFeatureSelection& entry = working.features[r.requires_feature];
                entry.enabled = true;
                entry.is_explicit = true;
                std::set<std::string> visiting;
                std::string why;
                // On failure the half-changed copy is dropped and the result keeps the entry it
                // had.
                if (!apply_feature_requirements(*q, working, r.requires_feature, visiting, &why)) {
                    report(why);
                    continue;
                }
                result[r.package] = std::move(working);
                // Asks for another pass, since the new feature may have requirements of its own in
                // a package already visited. If the catalog runs a, b, c, and c needs b, which
                // needs a, pass one turns on b's feature, pass two a's, and pass three finds
                // nothing.
                turned_on = true;
                if (implicit_features)
                    implicit_features->push_back({r.package, r.requires_feature, p_id, r.feature});
            }
        }
    }
    return result;
}

bool ModPackageManager::feature_implicitly_enabled(const std::string& package_id,
                                                   const std::string& feature_id) const
{
    // A feature that is enabled without the help of another package is not implicit, and this
    // spares the full computation below, which runs anew on every call.
    if (feature_enabled(package_id, feature_id))
        return false;
    std::vector<ModResolution::ImplicitFeature> implicit;
    effective_selections(&implicit, nullptr, nullptr);
    for (const ModResolution::ImplicitFeature& f : implicit) {
        if (f.package == package_id && f.feature == feature_id)
            return true;
    }
    return false;
}

}  // namespace KestravinV4
