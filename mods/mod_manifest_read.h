// What the manifest reader's files share: the reading modes of a key, the
// refusal, and the state of one read. Only the reader's own files include
// this.
//
// Every key is read in one of three modes:
// - required: missing or of another TOML type fails with the library's text;
// - optional: missing takes the default, another type fails;
// - lenient: missing or of another type takes the default silently.
// Looking a key up in a value that is not a table fails with the library's
// text, which is how an array element that is not a table is refused.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <toml.hpp>

#include "mods/mod_package.h"

namespace KestravinV4::manifest {

// A broken rule of the manifest; read_manifest puts the path in front.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] inline void refuse(const std::string& message) { throw Refusal(message); }

// One read in progress. format_version is known (1 to 9) from the first
// section on.
struct Reading {
    const toml::value& root;
    ModPackage& package;
    bool feature_style;
};

inline bool has(const toml::value& table, const char* key) { return table.contains(key); }

inline std::string required_text(const toml::value& t, const char* key) { return toml::find<std::string>(t, key); }
inline int64_t required_int(const toml::value& t, const char* key) { return toml::find<int64_t>(t, key); }
inline bool required_bool(const toml::value& t, const char* key) { return toml::find<bool>(t, key); }

inline std::string optional_text(const toml::value& t, const char* key, const std::string& fallback)
{
    return has(t, key) ? toml::find<std::string>(t, key) : fallback;
}
inline int64_t optional_int(const toml::value& t, const char* key, int64_t fallback)
{
    return has(t, key) ? toml::find<int64_t>(t, key) : fallback;
}

inline std::string lenient_text(const toml::value& t, const char* key, const std::string& fallback)
{
    if (!has(t, key))
        return fallback;
    const toml::value& v = toml::find(t, key);
    return v.is_string() ? v.as_string().str : fallback;
}
inline int64_t lenient_int(const toml::value& t, const char* key, int64_t fallback)
{
    if (!has(t, key))
        return fallback;
    const toml::value& v = toml::find(t, key);
    return v.is_integer() ? v.as_integer() : fallback;
}
inline bool lenient_bool(const toml::value& t, const char* key, bool fallback)
{
    if (!has(t, key))
        return fallback;
    const toml::value& v = toml::find(t, key);
    return v.is_boolean() ? v.as_boolean() : fallback;
}

// The entries of a section (an array of tables), or null when the key is
// absent; a value that is not an array fails with the library's text.
inline const toml::array* section(const toml::value& root, const char* key)
{
    return has(root, key) ? &toml::find(root, key).as_array() : nullptr;
}

// Refuses with prefix + the key for the first key (in byte order, so that
// the text does not depend on the library's table order) not in allowed.
void refuse_unknown_keys(const toml::value& table, std::initializer_list<const char*> allowed,
                         const std::string& prefix);

// The owner feature of an entry: its `feature` key in a feature-style
// package, "legacy" in a legacy one (whose entries' `feature` keys are not
// read).
inline std::string owner_feature(const Reading& r, const toml::value& entry)
{
    return r.feature_style ? required_text(entry, "feature") : std::string("legacy");
}

// The integer option of the feature with that id, or null.
inline const ModOption* integer_option(const ModPackage& package, const std::string& feature, const std::string& id)
{
    const ModOption* option = find_option(package, feature, id);
    return option && option->type == ModOptionType::integer ? option : nullptr;
}

// The when_option/when_value pair and the `when` table of an entry into
// conditions, each checked against the owner feature's options; label
// ("patch", "overlay", ...) begins every message.
void read_conditions(const toml::value& entry, const ModPackage& package, const std::string& feature,
                     std::map<std::string, std::string>& conditions, const std::string& label);

// The sections after options, in reading order.
void read_resources(Reading& r);
void read_constraints(Reading& r);
void read_requirements(Reading& r);
void read_patches(Reading& r);
void read_overlays(Reading& r);
void read_plugins(Reading& r);
void read_derived_discs(Reading& r);

}  // namespace KestravinV4::manifest
