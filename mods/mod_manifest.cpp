// manifest.toml: the entry point, the package keys, targets, dependencies,
// conflicts, features and options. The sections are read in a fixed order,
// features before everything that names them and options before everything
// that tests them, so that every reference finds its target if the file has
// it; each entry is read, checked and appended before the next.
//
// Format versions admit more as they rise; a key or form above the declared
// version is refused where it is met, even as an empty array.
#include <set>
#include <sstream>

#include "config/config.h"
#include "mods/mod_manifest_read.h"
#include "mods/mod_package_manager.h"

namespace KestravinV4 {

namespace fs = std::filesystem;
using namespace manifest;

namespace {

// Fills a ModPackage from a manifest file and hands it over only once the whole file has been
// accepted. read_manifest calls read_package, which parses the text, ties the document and the
// package together in a Reading and passes that to one section reader after another. Later readers
// look up what earlier ones appended, so the calls cannot be reordered freely. A broken rule or a
// library failure throws, and read_manifest turns the exception into a false result and a message
// that starts with the path.
bool valid_web_url(const std::string& text) { return text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0; }

const char* const k_bad_channel = "channel must be stable, experimental or developer";

// The package keys as read, before any of them is checked: a bad channel or
// author link is refused before a bad format version.
void read_package_keys(Reading& r, int64_t& format_version)
{
    ModPackage& p = r.package;
    const toml::value& root = r.root;
    format_version = required_int(root, "format_version");
    p.id = required_text(root, "id");
    p.version = required_text(root, "version");
    p.name = required_text(root, "name");
    p.author = optional_text(root, "author", "");
    if (const toml::array* links = section(root, "author_link")) {
        std::set<std::string> names;
        // The set lives for this one array, and insert reports a repeated name through its second
        // member, so emptiness and duplicates are refused by one test.
        for (const toml::value& entry : *links) {
            ModAuthorLink link;
            link.name = required_text(entry, "name");
            link.url = required_text(entry, "url");
            if (link.name.empty() || !names.insert(link.name).second)
                refuse("empty or duplicate author link name");
            if (!valid_web_url(link.url))
                refuse("author link URL must use http or https");
            p.author_links.push_back(std::move(link));
        }
    }
    p.description = optional_text(root, "description", "");
    p.license = optional_text(root, "license", "");
    p.source_name = optional_text(root, "source_name", "");
    p.source_url = optional_text(root, "source_url", "");
    // An empty URL skips both steps, so a source_name given without a URL is kept as written; the
    // fallback name is filled in only where there is a link to label.
    if (!p.source_url.empty()) {
        if (!valid_web_url(p.source_url))
            refuse("source URL must use http or https");
        if (p.source_name.empty())
            p.source_name = "Project page";
    }
    // The fallback is the value the fresh ModPackage already holds, so the default for a missing
    // key is set in the type and not repeated here.
    p.resolver = optional_text(root, "resolver", p.resolver);
    p.save_compatibility = optional_text(root, "save_compatibility", p.save_compatibility);
    // A missing channel leaves the package's initial one in place. A key that is present must be a
    // string, because the type failure comes from required_text before the name is looked up.
    if (has(root, "channel") && !mod_channel_from_name(required_text(root, "channel"), p.channel))
        refuse(k_bad_channel);
}

void check_package_keys(Reading& r, int64_t format_version)
{
    ModPackage& p = r.package;
    // The range is tested on the 64-bit value before it is narrowed: 4294967297 would otherwise
    // become 1 in 32 bits and pass as a supported version.
    if (format_version < 1 || format_version > 9)
        refuse("unsupported format_version");
    p.format_version = static_cast<int32_t>(format_version);
    if (!mod_valid_identifier(p.id))
        refuse("invalid package id");
    if (!parse_semver(p.version).valid)
        refuse("invalid semantic version");
    if (p.name.empty())
        refuse("package name is empty");
    // rfind with position 0 can match only at the start of the text, which makes it a prefix test.
    if (p.resolver != "declarative" && p.resolver.rfind("builtin:", 0) != 0)
        refuse("resolver must be declarative or builtin:<id>");
    if (p.save_compatibility != "shared" && p.save_compatibility != "isolated")
        refuse("save_compatibility must be shared or isolated");
}

// Runs after check_package_keys, since it compares p.format_version, which is set there. The key
// is read leniently, so a value that is not a string counts as absent.
void read_prepare(Reading& r)
{
    ModPackage& p = r.package;
    p.prepare = lenient_text(r.root, "prepare", "");
    if (!p.prepare.empty() && (p.format_version < 9 || !mod_valid_identifier(p.prepare)))
        refuse("media preparation requires format_version 9 and a valid provider id");
}

void read_targets(Reading& r)
{
    if (const toml::array* entries = section(r.root, "target")) {
        for (const toml::value& entry : *entries) {
            ModTarget target;
            target.game_id = required_text(entry, "game_id");
            // Both hashes are optional, and a missing one is stored as an empty string.
            target.exe_sha256 = optional_text(entry, "exe_sha256", "");
            target.disc_sha256 = optional_text(entry, "disc_sha256", "");
            if (target.game_id.empty())
                refuse("target game_id is empty");
            r.package.targets.push_back(std::move(target));
        }
    }
    // Catches an absent section and an empty array alike, because either one leaves the list
    // empty.
    if (r.package.targets.empty())
        refuse("package has no [[target]] entries");
}

void read_dependencies_and_conflicts(Reading& r)
{
    if (const toml::array* entries = section(r.root, "dependency")) {
        for (const toml::value& entry : *entries) {
            ModRequirement dependency;
            dependency.id = required_text(entry, "id");
            // A missing version keeps the default that ModRequirement starts with.
            dependency.version = optional_text(entry, "version", dependency.version);
            if (!mod_valid_identifier(dependency.id))
                refuse("invalid dependency id");
            r.package.dependencies.push_back(std::move(dependency));
        }
    }
    if (has(r.root, "conflicts")) {
        // Converts the whole array at once, so an element that is not a string fails in the
        // library before the first id is checked. The strings belong to the converted copy and can
        // be moved from.
        for (std::string& id : toml::find<std::vector<std::string>>(r.root, "conflicts")) {
            if (!mod_valid_identifier(id))
                refuse("invalid conflict id");
            r.package.conflicts.push_back(std::move(id));
        }
    }
}

// Fills the feature list that later sections check their owner against. It has at least one entry
// on return: the synthetic one of a legacy package, or those declared in the file.
void read_features(Reading& r)
{
    ModPackage& p = r.package;
    if (!r.feature_style) {
        ModFeature legacy;
        // Must stay equal to the id owner_feature returns for a legacy package; otherwise the
        // entries of such a package would be refused for an unknown feature.
        legacy.id = "legacy";
        legacy.name = p.name;
        legacy.author = p.author;
        legacy.description = p.description;
        legacy.channel = p.channel;
        legacy.legacy = true;
        p.features.push_back(std::move(legacy));
        return;
    }
    std::set<std::string> ids;
    // The dereference relies on feature_style being set from the presence of this same key, so
    // section cannot return null here.
    for (const toml::value& entry : *section(r.root, "feature")) {
        ModFeature feature;
        feature.id = required_text(entry, "id");
        feature.name = required_text(entry, "name");
        feature.author = optional_text(entry, "author", "");
        feature.description = optional_text(entry, "description", "");
        feature.group = optional_text(entry, "group", feature.group);
        feature.default_enabled = lenient_bool(entry, "default_enabled", false);
        feature.hidden = lenient_bool(entry, "hidden", false);
        // The feature inherits the package's channel first, and a key of its own then overwrites
        // it.
        feature.channel = p.channel;
        if (has(entry, "channel")) {
            const std::string channel = required_text(entry, "channel");
            if (p.format_version < 6)
                refuse("per-feature channel requires format_version 6");
            if (!mod_channel_from_name(channel, feature.channel))
                refuse(k_bad_channel);
        }
        if (!mod_valid_identifier(feature.id) || !ids.insert(feature.id).second)
            refuse("invalid or duplicate feature id");
        if (feature.name.empty())
            refuse("feature name is empty");
        p.features.push_back(std::move(feature));
    }
    // Reached with an empty list when the file has the key but its array holds nothing.
    if (p.features.empty())
        refuse("package has no [[feature]] entries");
}

// Completes an option whose common keys are already read. The default ends up as text for all
// three types, so an integer default of 15 is stored as "15".
void read_option_type(const toml::value& entry, const std::string& type, ModOption& option)
{
    if (type == "choice") {
        option.type = ModOptionType::choice;
        option.default_value = required_text(entry, "default");
        bool declared = false;
        // The array must exist, since find throws for a missing key. An empty one is refused as
        // well, because declared then stays false.
        for (const toml::value& choice_entry : toml::find(entry, "choice").as_array()) {
            ModChoice choice;
            choice.value = required_text(choice_entry, "value");
            choice.label = required_text(choice_entry, "label");
            declared = declared || choice.value == option.default_value;
            option.choices.push_back(std::move(choice));
        }
        if (!declared)
            refuse("choice default is not declared");
    } else if (type == "integer") {
        option.type = ModOptionType::integer;
        option.min = required_int(entry, "min");
        option.max = required_int(entry, "max");
        option.step = lenient_int(entry, "step", 1);
        // The default must lie on the grid that starts at min: with min 10, max 20 and step 5, 15
        // passes (5 % 5 is 0) and 12 is refused (2 % 5 is 2). The test for a step of at least 1
        // stands before the remainder, so short-circuiting keeps a step of 0 from dividing.
        const int64_t value = required_int(entry, "default");
        // default - min spans up to 2^64 - 1: in 128 bits.
        const bool valid = option.min <= option.max && option.step >= 1 && option.min <= value &&
                           value <= option.max &&
                           (static_cast<__int128>(value) - option.min) % option.step == 0;
        if (!valid)
            refuse("invalid integer bounds/default");
        option.default_value = std::to_string(value);
    } else if (type == "boolean") {
        option.type = ModOptionType::boolean;
        // A TOML boolean is what an author means by `default = true`; the
        // string forms "true" and "false" are kept.
        option.default_value = "false";
        // A missing default, or one that is neither a boolean nor a string, leaves the option at
        // "false".
        if (has(entry, "default")) {
            const toml::value& v = toml::find(entry, "default");
            if (v.is_boolean())
                option.default_value = v.as_boolean() ? "true" : "false";
            else if (v.is_string())
                option.default_value = v.as_string().str;
        }
        if (option.default_value != "true" && option.default_value != "false")
            refuse("boolean default must be true or false");
    } else {
        refuse("unknown option type");
    }
}

void read_options(Reading& r)
{
    ModPackage& p = r.package;
    if (const toml::array* entries = section(r.root, "option")) {
        // The key is the pair of feature and option id, so two features may each have an option
        // with the same id.
        std::set<std::pair<std::string, std::string>> ids;
        for (const toml::value& entry : *entries) {
            ModOption option;
            option.feature = owner_feature(r, entry);
            option.id = required_text(entry, "id");
            option.label = required_text(entry, "label");
            option.description = optional_text(entry, "description", "");
            option.group = optional_text(entry, "group", option.group);
            option.disabled_by = optional_text(entry, "disabled_by", "");
            const std::string type = required_text(entry, "type");
            // read_features has already run, so the owner must be in the list by now; a legacy
            // owner is found through the synthetic feature.
            if (!find_feature(p, option.feature))
                refuse("option references unknown feature");
            if (!mod_valid_identifier(option.id) || !ids.emplace(option.feature, option.id).second)
                refuse("invalid or duplicate option id");
            read_option_type(entry, type, option);
            p.options.push_back(std::move(option));
        }
    }
    // A disabled_by may name an option declared later in the file.
    for (const ModOption& option : p.options) {
        // An empty name means that no other option disables this one.
        if (option.disabled_by.empty())
            continue;
        if (option.disabled_by == option.id)
            refuse("option disabled_by references itself");
        // The lookup stays within the option's own feature, so a boolean with the right id in
        // another feature does not satisfy it.
        const ModOption* by = find_option(p, option.feature, option.disabled_by);
        if (!by || by->type != ModOptionType::boolean)
            refuse("option disabled_by must name a boolean option in the same feature");
    }
}

void read_package(const fs::path& path, ModPackage& p)
{
    // The whole text is read first and parsed from memory; the path passed to parse serves as the
    // source name in the library's error texts.
    std::istringstream text(read_toml_text(path, "manifest"));
    const toml::value root = toml::parse(text, path.string());
    // Reading keeps references, so root and p must outlive it. The mere presence of the feature
    // key selects the feature style, even when its array is empty.
    Reading r{root, p, has(root, "feature")};
    // Held outside the package until check_package_keys has accepted it, because later readers
    // take p.format_version to be within range.
    int64_t format_version = 0;
    read_package_keys(r, format_version);
    p.directory = path.parent_path();
    check_package_keys(r, format_version);
    read_prepare(r);
    read_targets(r);
    read_dependencies_and_conflicts(r);
    read_features(r);
    read_options(r);
    read_resources(r);
    read_constraints(r);
    read_requirements(r);
    read_patches(r);
    read_overlays(r);
    read_plugins(r);
    read_derived_discs(r);
}

}  // namespace

// Builds into a local package, so a file that fails halfway leaves no partial data in out. On
// failure out is reset to a default package, not left as it was, and error may be null.
bool ModPackageManager::read_manifest(const fs::path& path, ModPackage& out, std::string* error)
{
    ModPackage package;
    try {
        // Refusals derive from std::runtime_error, so the one handler takes them together with the
        // library's standard exceptions.
        read_package(path, package);
    } catch (const std::exception& e) {
        out = ModPackage{};
        if (error)
            *error = path.string() + ": " + e.what();
        return false;
    }
    out = std::move(package);
    return true;
}

}  // namespace KestravinV4
