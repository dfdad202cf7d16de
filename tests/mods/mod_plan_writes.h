// Plan writes and committed plans as the patch tests build them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mods/mod_package_manager.h"

namespace kv_test {

// Leaves package and feature unset, so a test that needs an owner in its messages must fill them
// in afterwards.
inline KestravinV4::ModResolution::Write plan_write(KestravinV4::ModPatchTarget target, uint64_t address,
                                                    std::vector<uint8_t> guard, std::vector<uint8_t> replacement)
{
    KestravinV4::ModResolution::Write w;
    w.target = target;
    w.address = address;
    w.guard = std::move(guard);
    w.replacement = std::move(replacement);
    return w;
}

// Marks the plan as good without resolving anything: nothing checks the writes and overlays for
// collisions, and the fingerprint is whatever the caller passes, not a hash of the contents. Tests
// can therefore pair any fingerprint with any writes.
inline KestravinV4::ModResolution valid_plan_of(std::string fingerprint,
                                                std::vector<KestravinV4::ModResolution::Write> writes,
                                                std::vector<KestravinV4::ModResolution::Overlay> overlays = {})
{
    KestravinV4::ModResolution plan;
    plan.ok = true;
    plan.fingerprint = std::move(fingerprint);
    plan.writes = std::move(writes);
    plan.overlays = std::move(overlays);
    return plan;
}

}  // namespace kv_test
