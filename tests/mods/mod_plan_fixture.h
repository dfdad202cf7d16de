// Small catalogs for the resolution tests, built as package values (the
// manifest reader has its own tests): feature-style packages that target
// every game, with helpers for the entries a test adds to them.
#pragma once

#include <string>
#include <vector>

#include "mods/mod_package_manager.h"

namespace kv_test {

using namespace KestravinV4;

// A package "id" with one feature "f", on by default, that targets any game.
inline ModPackage plan_package(const std::string& id, const std::string& version = "1.0.0")
{
    ModPackage p;
    p.format_version = 9;
    p.id = id;
    p.version = version;
    p.name = "Package " + id;
    p.targets.push_back({"*", "", ""});
    ModFeature f;
    f.id = "f";
    f.name = "F";
    f.default_enabled = true;
    p.features.push_back(f);
    return p;
}

// Makes p a legacy package: its one feature is the synthesized "legacy",
// on only while the package is switched on.
inline void make_legacy(ModPackage& p)
{
    p.features.assign(1, ModFeature{});
    p.features[0].id = "legacy";
    p.features[0].name = "Legacy";
    p.features[0].legacy = true;
}

inline ModPatch literal_patch(ModPatchTarget target, int64_t offset, std::vector<uint8_t> expected,
                              std::vector<uint8_t> replace, int64_t order = 0)
{
    ModPatch patch;
    patch.feature = "f";
    patch.target = target;
    patch.offset = offset;
    patch.expected = std::move(expected);
    patch.replace = std::move(replace);
    patch.order = order;
    return patch;
}

inline ModOption integer_option(const std::string& id, const std::string& default_value, int64_t min = 0,
                                int64_t max = 0x7FFFFFFF)
{
    ModOption o;
    o.feature = "f";
    o.id = id;
    o.label = id;
    o.type = ModOptionType::integer;
    o.default_value = default_value;
    o.min = min;
    o.max = max;
    return o;
}

inline void put(ModPackageManager& m, const ModPackage& p) { m.catalog[p.id][p.version] = p; }

// Selects a value for option of feature f (an explicit, enabled choice).
inline void choose(ModPackageManager& m, const std::string& package, const std::string& option,
                   const std::string& value)
{
    ModFeatureSelection& f = m.selections[package].features["f"];
    f.enabled = true;
    f.is_explicit = true;
    f.values[option] = value;
}

inline std::vector<std::string> package_ids(const ModResolution& plan)
{
    std::vector<std::string> ids;
    for (const ModPackage* p : plan.packages)
        ids.push_back(p->id);
    return ids;
}

}  // namespace kv_test
