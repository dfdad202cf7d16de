// manifest.toml: conditions, resources, constraints, requirements, disc
// overlays, plugins and derived discs. Requirements, overlays and plugins
// belong to features and are refused in legacy packages; derived discs are
// a legacy conversion and refused in feature-style ones.
#include <algorithm>
#include <set>
#include <system_error>

#include "mods/mod_manifest_read.h"
#include "runtime/cdrom/cdrom.h"

namespace KestravinV4::manifest {

namespace fs = std::filesystem;

// Turns the sections of one parsed manifest into records appended to the package held by Reading,
// stopping at the first broken rule. The section readers share one shape: an absent section
// returns at once, format version or package style is checked next, and each entry is built in a
// local record that is pushed only when complete. The package's features, options and targets must
// be filled in beforehand, because entries are checked against them by lookup. Requirements,
// overlays, plugins and derived discs all hand their conditions to read_conditions. The code
// relies on refuse not returning, since the lines after it use what was just checked.
void refuse_unknown_keys(const toml::value& table, std::initializer_list<const char*> allowed,
                         const std::string& prefix)
{
    std::vector<std::string> unknown;
    for (const auto& entry : table.as_table()) {
        const std::string& key = entry.first;
        if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; }))
            unknown.push_back(key);
    }
    // Naming the smallest key makes the message independent of the table's order: with "zeta" and
    // "alpha" both unknown, "alpha" is reported.
    if (!unknown.empty())
        refuse(prefix + *std::min_element(unknown.begin(), unknown.end()));
}

// Merges the two spellings of a condition, the when_option/when_value pair and the when table,
// into one map, then checks the whole map. Option ids are looked up under the given feature, so a
// condition cannot name another feature's option. An entry with neither spelling leaves the map as
// it was, which means no condition.
void read_conditions(const toml::value& entry, const ModPackage& package, const std::string& feature,
                     std::map<std::string, std::string>& conditions, const std::string& label)
{
    const std::string when_option = optional_text(entry, "when_option", "");
    const std::string when_value = optional_text(entry, "when_value", "");
    // Absent keys read as empty text, so comparing emptiness catches a pair of which only one half
    // was given.
    if (when_option.empty() != when_value.empty())
        refuse(label + " condition requires both when_option and when_value");
    if (!when_option.empty())
        conditions[when_option] = when_value;
    if (has(entry, "when")) {
        // The library's table has no order; conflicts are found in key order.
        std::map<std::string, std::string> when;
        for (const auto& [key, value] : toml::find(entry, "when").as_table())
            when[key] = toml::get<std::string>(value);
        for (const auto& [key, value] : when) {
            // emplace leaves an existing value alone and returns its place. With when_option
            // "mode" and when_value "fast" already stored, a when table holding mode = "fast" is
            // accepted as a repeat, and mode = "slow" is refused.
            auto [at, added] = conditions.emplace(key, value);
            if (!added && at->second != value)
                refuse(label + " has conflicting conditions for " + key);
        }
    }
    // Runs after the merge so that conditions from either spelling get the same checks.
    for (const auto& [option_id, value] : conditions) {
        const ModOption* option = find_option(package, feature, option_id);
        if (!option)
            refuse(label + " references unknown option");
        if (!valid_option_value(*option, value))
            refuse(label + " condition has invalid option value");
    }
}

// ---- resources ------------------------------------------------------------------------

namespace {

// The loader in mod_media.cpp has an upper bound of the same value; a larger file needs both
// raised, or it is refused at one end or the other.
constexpr int64_t k_verified_media_max = 536870912;  // 512 MiB

bool one_of(const std::string& text, std::initializer_list<const char*> names)
{
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return text == n; });
}

}  // namespace

// Reads the files, folders and media a package asks for. The fields depend on one another in a
// chain: shared_source needs input_only, and input_only needs a preparer, so p.prepare must be
// known before this runs.
void read_resources(Reading& r)
{
    ModPackage& p = r.package;
    const toml::array* entries = section(r.root, "resource");
    if (!entries)
        return;
    if (p.format_version < 5)
        refuse("resources require format_version 5");
    // Keyed by feature and id together, so two features may each have a resource "rom", while one
    // feature may not have two.
    std::set<std::pair<std::string, std::string>> ids;
    for (const toml::value& entry : *entries) {
        ModResource res;
        res.feature = owner_feature(r, entry);
        res.id = required_text(entry, "id");
        res.label = required_text(entry, "label");
        res.description = lenient_text(entry, "description", "");
        res.file_patterns = lenient_text(entry, "file_patterns", "");
        res.file_description = lenient_text(entry, "file_description", "");
        // The fallback is the record's own initial value, so an absent format keeps the default
        // set in ModResource.
        res.format = lenient_text(entry, "format", res.format);
        res.required = lenient_bool(entry, "required", false);
        // Any one of size, sha256 or a disc or ROM format makes the entry verified media, and from
        // then on both size and sha256 are required. A folder with a sha256 is refused below,
        // since folders are not among the formats that can be verified.
        if (has(entry, "size") || has(entry, "sha256") || one_of(res.format, {"psx-disc", "n64-rom"})) {
            if (p.format_version < 8)
                refuse("verified media requires format_version 8");
            const int64_t size = required_int(entry, "size");
            res.sha256 = required_text(entry, "sha256");
            // The range is checked while size is still signed. After the cast below, -1 would look
            // like a huge positive number.
            if (size < 1 || size > k_verified_media_max || !mod_valid_sha256_text(res.sha256) ||
                !one_of(res.format, {"file", "n64-rom", "psx-disc"}))
                refuse("invalid verified media identity or format");
            res.size = static_cast<uint64_t>(size);
        }
        res.shared_source = lenient_text(entry, "shared_source", "");
        res.input_only = lenient_bool(entry, "input_only", false);
        res.hidden = lenient_bool(entry, "hidden", false);
        res.default_path = lenient_text(entry, "default", "");

        // A default path is for unverified resources that come with the package. sha256 is filled
        // only in the branch above, so testing it is enough to rule out verified media.
        if (!res.default_path.empty() &&
            (!safe_archive_name(res.default_path) || !res.sha256.empty() || res.input_only ||
             !res.shared_source.empty() || !one_of(res.format, {"file", "folder", "directory"})))
            refuse("resource default must be a safe package-relative file or folder");
        if ((res.input_only || res.hidden || !res.shared_source.empty()) && p.format_version < 9)
            refuse("source bindings require format_version 9");
        if (!res.shared_source.empty() && (!res.input_only || !mod_valid_identifier(res.shared_source)))
            refuse("shared_source requires an input resource and valid id");
        if (res.input_only && p.prepare.empty())
            refuse("source inputs require a trusted preparer");
        if (!find_feature(p, res.feature))
            refuse("resource references unknown feature");
        // The id is tested first, so only well-formed ids enter the set; emplace then reports a
        // repeat by returning false in second.
        if (!mod_valid_identifier(res.id) || !ids.emplace(res.feature, res.id).second)
            refuse("invalid or duplicate resource id");
        if (res.label.empty())
            refuse("resource label is empty");
        // Verified media already passed a narrower list; this check is for the entries that
        // skipped that branch.
        if (!one_of(res.format, {"file", "folder", "directory", "n64-rom", "psx-disc"}))
            refuse("unsupported resource format");
        p.resources.push_back(std::move(res));
    }
}

// ---- constraints and requirements -----------------------------------------------------

namespace {

// Fills a constraint that asks for another feature of the same package, and optionally for one
// value of an option there. Without requires_option the feature alone is the condition.
void read_requires_feature(const ModPackage& p, const toml::value& entry, ModConstraint& c)
{
    if (p.format_version < 4)
        refuse("requires_feature constraints require format_version 4");
    c.kind = ModConstraintKind::requires_feature;
    c.requires_feature = required_text(entry, "requires_feature");
    if (!find_feature(p, c.requires_feature))
        refuse("requires_feature references unknown feature");
    c.requires_option = lenient_text(entry, "requires_option", "");
    c.requires_value = lenient_text(entry, "requires_value", "");
    if (c.requires_option.empty() != c.requires_value.empty())
        refuse("requires_feature option constraint requires both requires_option and requires_value");
    if (c.requires_option.empty())
        return;
    // The option belongs to the required feature, not to the feature that owns the constraint.
    const ModOption* option = find_option(p, c.requires_feature, c.requires_option);
    if (!option)
        refuse("requires_feature references unknown option");
    if (!valid_option_value(*option, c.requires_value))
        refuse("requires_feature references invalid option value");
}

// Fills a constraint on the order of integer options as the manifest lists them. c.feature must be
// set by the caller, since each option is looked up under it.
void read_ordered_integer(const ModPackage& p, const toml::value& entry, ModConstraint& c)
{
    c.kind = ModConstraintKind::ordered_integer;
    const std::string direction = required_text(entry, "direction");
    if (direction == "nondecreasing")
        c.direction = ModOrderDirection::nondecreasing;
    else if (direction == "nonincreasing")
        c.direction = ModOrderDirection::nonincreasing;
    else
        refuse("ordered_integer direction must be nondecreasing or nonincreasing");
    // A missing key or a non-text element makes the TOML library throw here, so that error carries
    // the library's wording.
    c.options = toml::find<std::vector<std::string>>(entry, "options");
    if (c.options.size() < 2)
        refuse("ordered_integer requires at least two options");
    std::set<std::string> seen;
    for (const std::string& id : c.options) {
        if (!integer_option(p, c.feature, id))
            refuse("ordered_integer must reference same-feature integer options");
        if (!seen.insert(id).second)
            refuse("ordered_integer contains a duplicate option");
    }
    std::string why;
    // The pointer is used without a null test because the loop above has proved each id to be an
    // option of this feature. Keep that loop ahead of this check.
    auto default_of = [&](const std::string& id) { return find_option(p, c.feature, id)->default_value; };
    // The declared defaults must satisfy the constraint themselves. For a nondecreasing pair,
    // defaults of 2 and 5 fit, and 5 and 2 are refused.
    if (!constraint_satisfied(p, c, default_of, &why))
        refuse("constraint defaults are invalid: " + why);
}

}  // namespace

void read_constraints(Reading& r)
{
    ModPackage& p = r.package;
    const toml::array* entries = section(r.root, "constraint");
    if (!entries)
        return;
    if (p.format_version < 3)
        refuse("constraints require format_version 3");
    for (const toml::value& entry : *entries) {
        ModConstraint c;
        // Read even in legacy packages, where only "legacy" exists.
        c.feature = required_text(entry, "feature");
        const std::string kind = required_text(entry, "kind");
        // Checked before the kind is dispatched, because read_ordered_integer looks options up
        // under this feature.
        if (!find_feature(p, c.feature))
            refuse("constraint references unknown feature");
        if (kind == "requires_feature")
            read_requires_feature(p, entry, c);
        else if (kind == "ordered_integer")
            read_ordered_integer(p, entry, c);
        else
            refuse("unknown constraint kind");
        p.constraints.push_back(std::move(c));
    }
}

// Reads what a feature needs from another package. The other package is not looked up: only the
// form of its id and of its feature's id is checked, and the version is kept as text that must not
// be empty.
void read_requirements(Reading& r)
{
    ModPackage& p = r.package;
    const toml::array* entries = section(r.root, "requirement");
    if (!entries)
        return;
    if (!r.feature_style)
        refuse("requirements require explicit [[feature]] ownership");
    if (p.format_version < 7)
        refuse("requirements require format_version 7");
    for (const toml::value& entry : *entries) {
        refuse_unknown_keys(entry,
                            {"when", "feature", "package", "version", "when_value", "when_option", "requires_feature"},
                            "requirement has unknown field: ");
        ModFeatureRequirement req;
        req.feature = required_text(entry, "feature");
        if (!find_feature(p, req.feature))
            refuse("requirement references unknown feature");
        req.package = required_text(entry, "package");
        req.requires_feature = required_text(entry, "requires_feature");
        req.version = lenient_text(entry, "version", req.version);
        if (!mod_valid_identifier(req.package) || !mod_valid_identifier(req.requires_feature))
            refuse("requirement references an invalid id");
        // A dependency inside one package is expressed by read_requires_feature, which can look
        // the feature up at once.
        if (req.package == p.id)
            refuse("requirement names its own package; use a requires_feature [[constraint]] instead");
        if (req.version.empty())
            refuse("requirement version is empty");
        read_conditions(entry, p, req.feature, req.conditions, "requirement");
        p.requirements.push_back(std::move(req));
    }
}

// ---- disc overlays, plugins and derived discs -----------------------------------------

namespace {

// Ties an overlay to the state of a feature named by package and id. All three keys are required,
// so the wanted state is always spelled out, and has_when_feature marks the other fields as
// filled. As with requirements, the ids are checked for form only.
void read_when_feature(const ModPackage& p, const toml::value& entry, ModOverlay& overlay)
{
    if (p.format_version < 4)
        refuse("overlay when_feature requires format_version 4");
    const toml::value& when = toml::find(entry, "when_feature");
    refuse_unknown_keys(when, {"package", "feature", "enabled"}, "overlay when_feature has unknown field: ");
    overlay.has_when_feature = true;
    overlay.when_feature_package = required_text(when, "package");
    overlay.when_feature_id = required_text(when, "feature");
    overlay.when_feature_enabled = required_bool(when, "enabled");
    if (!mod_valid_identifier(overlay.when_feature_package) || !mod_valid_identifier(overlay.when_feature_id))
        refuse("overlay when_feature references an invalid id");
}

}  // namespace

// Reads patches laid over the disc image. Each payload is loaded and compared with its declared
// hash here, so a damaged package is refused while its manifest is read.
void read_overlays(Reading& r)
{
    ModPackage& p = r.package;
    const toml::array* entries = section(r.root, "overlay");
    if (!entries)
        return;
    if (!r.feature_style)
        refuse("disc overlays require explicit [[feature]] ownership");
    for (const toml::value& entry : *entries) {
        ModOverlay overlay;
        overlay.feature = required_text(entry, "feature");
        if (!find_feature(p, overlay.feature))
            refuse("overlay references unknown feature");
        const std::string target = required_text(entry, "target");
        if (target == "disc_raw")
            overlay.target = ModPatchTarget::disc_raw;
        else if (target == "disc_user")
            overlay.target = ModPatchTarget::disc_user;
        else
            refuse("overlay target must be disc_raw or disc_user");
        overlay.offset = required_int(entry, "offset");
        if (overlay.offset < 0)
            refuse("overlay offset is negative");
        const std::string file = required_text(entry, "file");
        // The name is checked as the manifest gives it, before it is joined to the package
        // directory.
        if (!safe_archive_name(file))
            refuse("overlay file path is unsafe");
        overlay.file = p.directory / file;
        overlay.sha256 = required_text(entry, "sha256");
        // Empty means that the manifest declared no expected hash, which is why only a non-empty
        // one is checked for form.
        overlay.expected_sha256 = optional_text(entry, "expected_sha256", "");
        if (!mod_valid_sha256_text(overlay.sha256) ||
            (!overlay.expected_sha256.empty() && !mod_valid_sha256_text(overlay.expected_sha256)))
            refuse("overlay hashes must be lowercase SHA-256");
        // The payload is hashed and dropped; resolution reads it again.
        std::vector<uint8_t> payload;
        std::string why;
        if (!read_file(overlay.file, payload, &why))
            refuse(why);
        if (payload.empty())
            refuse("overlay payload is empty");
        uint8_t digest[32];
        psx_sha256_compute(payload.data(), payload.size(), digest);
        // The digests are compared as text, so the declared one has to be in the lowercase form
        // demanded above.
        if (hex_bytes(std::vector<uint8_t>(digest, digest + sizeof digest)) != overlay.sha256)
            refuse("overlay payload checksum failed");
        overlay.size = payload.size();
        // Subtracting from the maximum asks whether offset plus size would wrap without doing the
        // addition that could wrap. The cast is sound because a negative offset was refused
        // earlier.
        if (overlay.size > UINT64_MAX - static_cast<uint64_t>(overlay.offset))
            refuse("overlay range overflows");
        // Without an explicit order an overlay takes the number of overlays read before it, so the
        // third entry gets 2 and manifest order stands.
        overlay.order = lenient_int(entry, "order", static_cast<int64_t>(p.overlays.size()));
        read_conditions(entry, p, overlay.feature, overlay.conditions, "overlay");
        if (has(entry, "when_feature"))
            read_when_feature(p, entry, overlay);
        p.overlays.push_back(std::move(overlay));
    }
    // A disc overlay is tied to exactly known disc images.
    if (!p.overlays.empty()) {
        // The targets must have been read by now; with none in the package this loop would check
        // nothing.
        for (const ModTarget& target : p.targets) {
            if (!mod_valid_sha256_text(target.disc_sha256))
                refuse("feature disc overlays require an exact disc_sha256 on every [[target]]");
        }
    }
}

// Reads the plugins of features. The netplay text sets at most one of three role flags, and an
// absent or empty text sets none. The flags of the same names in ModResolution::Plugin decide in
// mod_netplay_commit.cpp which features stay on in an own-view session.
void read_plugins(Reading& r)
{
    ModPackage& p = r.package;
    const toml::array* entries = section(r.root, "plugin");
    if (!entries)
        return;
    if (!r.feature_style)
        refuse("plugins require explicit [[feature]] ownership");
    if (p.format_version < 5)
        refuse("plugins require format_version 5");
    for (const toml::value& entry : *entries) {
        ModPlugin plugin;
        plugin.feature = required_text(entry, "feature");
        if (!find_feature(p, plugin.feature))
            refuse("plugin references unknown feature");
        plugin.id = required_text(entry, "id");
        if (!mod_valid_identifier(plugin.id))
            refuse("invalid plugin id");
        // Defaults to the count of plugins read so far, as for overlays.
        plugin.order = lenient_int(entry, "order", static_cast<int64_t>(p.plugins.size()));
        const std::string netplay = lenient_text(entry, "netplay", "");
        if (netplay == "local_view")
            plugin.local_view = true;
        else if (netplay == "input")
            plugin.input = true;
        else if (netplay == "host_output")
            plugin.host_output = true;
        else if (!netplay.empty())
            refuse("plugin netplay must be \"local_view\", \"input\" or \"host_output\"");
        read_conditions(entry, p, plugin.feature, plugin.conditions, "plugin");
        p.plugins.push_back(std::move(plugin));
    }
}

// Reads the patches from which a legacy package's whole disc is derived. Only the presence of the
// patch file is tested here; its bytes are not read, unlike an overlay's payload.
void read_derived_discs(Reading& r)
{
    ModPackage& p = r.package;
    const toml::array* entries = section(r.root, "derived_disc");
    if (!entries)
        return;
    if (r.feature_style)
        refuse("derived_disc is a legacy conversion artifact and may not be used by feature-style packages");
    for (const toml::value& entry : *entries) {
        ModDerivedDisc disc;
        disc.kind = lenient_text(entry, "kind", disc.kind);
        const std::string patch = required_text(entry, "patch");
        disc.patch_sha256 = required_text(entry, "patch_sha256");
        disc.output_size = required_int(entry, "output_size");
        disc.output_sha256 = required_text(entry, "output_sha256");
        if (disc.kind != "vcdiff")
            refuse("derived_disc kind must be vcdiff");
        if (!safe_archive_name(patch))
            refuse("derived_disc patch path is unsafe");
        if (!mod_valid_sha256_text(disc.patch_sha256) || !mod_valid_sha256_text(disc.output_sha256))
            refuse("derived_disc hashes must be lowercase SHA-256");
        if (disc.output_size < 1)
            refuse("derived_disc output_size must be positive");
        // Legacy packages have no feature tables of their own, so options are looked up under the
        // fixed feature id "legacy".
        read_conditions(entry, p, "legacy", disc.conditions, "derived_disc");
        // The single pair takes the first condition in key order: with b = "1" and a = "2" it
        // becomes a and "2". The full set stays in conditions.
        if (!disc.conditions.empty()) {
            disc.when_option = disc.conditions.begin()->first;
            disc.when_value = disc.conditions.begin()->second;
        }
        disc.patch = p.directory / patch;
        std::error_code ec;
        // With an error code the call does not throw; a path that cannot be examined gives false
        // and is reported as missing.
        if (!fs::is_regular_file(disc.patch, ec))
            refuse("derived_disc patch asset is missing: " + patch);
        p.derived_discs.push_back(std::move(disc));
    }
}

}  // namespace KestravinV4::manifest
