// The last phase of resolution, inside the mod package manager.
#pragma once

#include <string>

#include "mods/mod_package_manager.h"

namespace KestravinV4 {

// Checks the plan's contributions against each other (one derived disc, one
// owner per plugin id, well-formed writes, no two entries giving different
// bytes for one target byte), then either completes the plan with its
// fingerprint and the effective selections, or empties it.
void merge_plan(ModResolution& plan, const std::string& disc_sha256, const ModSelections& selections);

}  // namespace KestravinV4
