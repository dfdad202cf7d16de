// state.toml: the player's selections and shared-source bindings, read in
// format versions 1 (packages only) and 2 (packages and features) and
// written in version 2.
//
// Every text written is quoted so that the file stays valid TOML: control
// bytes are escaped, and a text that is not UTF-8 (a path from a foreign
// file system) refuses the save, since a file the next load cannot parse
// would lose every selection. The file is replaced whole through a flushed
// temporary, never deleted first.
#include <sstream>
#include <system_error>

#include <toml.hpp>

#include "config/config.h"
#include "mods/mod_package_manager.h"
#include "platform/file_replace.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// Marks a file that parses as TOML but whose content is not acceptable. load_state catches it as a
// std::exception, together with the parser's own errors.
struct StateFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A TOML basic string: quote, backslash, newline and carriage return by
// their short escapes, every other control byte as \u00XX.
std::string quote_toml(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        // Plain char may be signed. Without the cast, bytes from 0x80 up could compare below 0x20
        // and be escaped as control bytes, which would break UTF-8 text.
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b == 0x7F) {
            static const char k_hex[] = "0123456789ABCDEF";
            out += "\\u00";
            out += k_hex[b >> 4];
            out += k_hex[b & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The value texts of a values table: scalars only.
std::map<std::string, std::string> read_values(const toml::value& table, const char* fault)
{
    // Brings every scalar to the text form in which selections hold values: true becomes "true"
    // and 7 becomes "7". Floats, dates, arrays and nested tables raise the caller's fault text.
    std::map<std::string, std::string> values;
    for (const auto& entry : toml::find(table, "values").as_table()) {
        const toml::value& v = entry.second;
        if (v.is_boolean())
            values[entry.first] = v.as_boolean() ? "true" : "false";
        else if (v.is_integer())
            values[entry.first] = std::to_string(v.as_integer());
        else if (v.is_string())
            values[entry.first] = v.as_string().str;
        else
            throw StateFault(fault);
    }
    return values;
}

// Fills the caller's maps as it goes and throws at the first fault, so they may be half filled
// afterwards; load_state clears them in that case.
void read_state(const toml::value& root, ModSelections& selections, std::map<std::string, fs::path>& sources)
{
    // A missing or non-integer format_version throws here, before anything is stored.
    const int64_t format_version = toml::find<int64_t>(root, "format_version");
    if (format_version != 1 && format_version != 2)
        throw StateFault("unsupported state format_version");
    if (root.contains("sources")) {
        for (const auto& entry : toml::find(root, "sources").as_table()) {
            if (!mod_valid_identifier(entry.first) || !entry.second.is_string())
                throw StateFault("invalid shared source binding");
            sources[entry.first] = fs::path(entry.second.as_string().str);
        }
    }
    if (root.contains("package")) {
        for (const toml::value& entry : toml::find(root, "package").as_array()) {
            const std::string id = toml::find<std::string>(entry, "id");
            if (!mod_valid_identifier(id))
                throw StateFault("invalid state package id");
            ModSelection selection;
            // A package's enabled and version are optional, and one of the wrong type is ignored,
            // leaving the default. The id above is required.
            if (entry.contains("enabled") && toml::find(entry, "enabled").is_boolean())
                selection.enabled = toml::find<bool>(entry, "enabled");
            if (entry.contains("version") && toml::find(entry, "version").is_string())
                selection.version = toml::find<std::string>(entry, "version");
            if (entry.contains("values"))
                selection.values = read_values(entry, "state option values must be scalar");
            // Replaces the whole entry, so the last of two tables with the same id wins. It also
            // means packages must be read before features, or this would wipe the features already
            // stored.
            selections[id] = std::move(selection);
        }
    }
    // In a version 1 file a feature array is ignored, not refused.
    if (format_version != 2 || !root.contains("feature"))
        return;
    for (const toml::value& entry : toml::find(root, "feature").as_array()) {
        const std::string package_id = toml::find<std::string>(entry, "package_id");
        const std::string id = toml::find<std::string>(entry, "id");
        if (!mod_valid_identifier(package_id) || !mod_valid_identifier(id))
            throw StateFault("invalid state feature identity");
        ModFeatureSelection feature;
        // Unlike a package's, a feature's enabled is required, and a missing one makes the load
        // fail.
        feature.enabled = toml::find<bool>(entry, "enabled");
        // Every feature in the file counts as a choice, so an entry saved with its default becomes
        // explicit on the next load.
        feature.is_explicit = true;
        if (entry.contains("values"))
            feature.values = read_values(entry, "state feature option values must be scalar");
        if (entry.contains("resources")) {
            for (const auto& resource : toml::find(entry, "resources").as_table()) {
                if (!mod_valid_identifier(resource.first))
                    throw StateFault("invalid state feature resource id");
                if (!resource.second.is_string())
                    throw StateFault("state feature resource paths must be strings");
                feature.resources[resource.first] = resource.second.as_string().str;
            }
        }
        // Creates the package's selection if the file has no package table for it. A repeated
        // feature replaces the earlier one.
        selections[package_id].features[id] = std::move(feature);
    }
}

// The texts of the state file; not_utf8 counts texts that are not UTF-8.
struct StateText {
    std::ostringstream out;
    size_t not_utf8 = 0;

    // Counts a bad text but still returns it quoted, so the writing code needs no error path;
    // save_state looks at the count once, at the end.
    std::string q(const std::string& text)
    {
        if (utf8_invalid_offset(text) != std::string_view::npos)
            not_utf8++;
        return quote_toml(text);
    }
    // Keys are quoted as well, since a bare key with a dot in it would be read as a nested table.
    // The caller writes the table header first.
    void table(const std::map<std::string, std::string>& entries)
    {
        for (const auto& [key, value] : entries)
            out << q(key) << " = " << q(value) << "\n";
    }
};

}  // namespace

// Having no file is a success with empty selections. What was held in memory is dropped first in
// every case.
bool ModPackageManager::load_state(std::string* error)
{
    selections.clear();
    sources.clear();
    const fs::path path = root / "state.toml";
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as a file that is
    // there and not as a missing one.
    if (!fs::exists(fs::symlink_status(path, ec)))
        return true;
    try {
        std::istringstream text(read_toml_text(path, "state.toml"));
        // The path passed to the parser only names the source in its error messages.
        read_state(toml::parse(text, path.string()), selections, sources);
    } catch (const std::exception& e) {
        // A damaged file gives no selections, not some of them.
        selections.clear();
        sources.clear();
        if (error)
            *error = path.string() + ": " + e.what();
        return false;
    }
    return true;
}

bool ModPackageManager::save_state(std::string* error) const
{
    auto fail = [&](const std::string& text) {
        if (error)
            *error = text;
        return false;
    };
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec)
        return fail("cannot create mods directory: " + ec.message());

    // The whole text is built in memory, so nothing on disk changes until all of it has been
    // checked.
    StateText s;
    // Must come before any table header, because in TOML a key after a header belongs to that
    // table.
    s.out << "format_version = 2\n";
    if (!sources.empty()) {
        s.out << "\n[sources]\n";
        for (const auto& [name, path] : sources)
            s.out << s.q(name) << " = " << s.q(path.string()) << "\n";
    }
    for (const auto& [id, selection] : selections) {
        s.out << "\n[[package]]\nid = " << s.q(id) << "\n";
        if (!selection.version.empty())
            s.out << "version = " << s.q(selection.version) << "\n";
        const ModPackage* package = find_selected(catalog, id, selection);
        if (package && package->features.size() == 1 && package->features[0].legacy) {
            // Has to precede [package.values] for the same reason: written after it, enabled would
            // be read as one of the option values.
            s.out << "enabled = " << (selection.enabled ? "true" : "false") << "\n";
            if (!selection.values.empty()) {
                // In TOML this header attaches to the latest [[package]], so it must directly
                // follow the package it belongs to.
                s.out << "[package.values]\n";
                s.table(selection.values);
            }
        }
    }
    for (const auto& [id, selection] : selections) {
        const ModPackage* package = find_selected(catalog, id, selection);
        for (const auto& [feature_id, feature] : selection.features) {
            // An entry that holds no choice is written with the default in
            // force, which is what the player saw.
            bool enabled = feature.enabled;
            // Without a manifest for the selected version there is no default to look up, and the
            // stored flag is written.
            if (!feature.is_explicit && package) {
                if (const ModFeature* f = find_feature(*package, feature_id))
                    enabled = f->default_enabled;
            }
            s.out << "\n[[feature]]\npackage_id = " << s.q(id) << "\nid = " << s.q(feature_id)
                  << "\nenabled = " << (enabled ? "true" : "false") << "\n";
            if (!feature.values.empty()) {
                // The two sub-tables attach to the latest [[feature]]; an empty one is left out,
                // which read_state accepts.
                s.out << "[feature.values]\n";
                s.table(feature.values);
            }
            if (!feature.resources.empty()) {
                s.out << "[feature.resources]\n";
                s.table(feature.resources);
            }
        }
    }
    // Tested only after the last text has been quoted, so the count covers all of them, and before
    // the replace, so a refusal leaves the previous file as it was.
    if (s.not_utf8 > 0)
        return fail("cannot save state: " + std::to_string(s.not_utf8) + " text(s) are not UTF-8");
    const fs::path path = root / "state.toml";
    if (!host_file_replace(path, s.out.str()))
        return fail("cannot write " + path.string());
    return true;
}

}  // namespace KestravinV4
