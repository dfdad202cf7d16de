// A stand-in BIOS module for the dispatcher's own algorithm: a table of plain
// host functions playing translated BIOS functions, with copy windows of its
// own, behind a back end that runs the product's dispatcher. Test-only.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "runtime/core/psx_translated.h"

namespace biosdouble {

// The double's windows (its own layout, not any real BIOS's).
constexpr uint32_t kKernelRom = 0x1FC10000u;  // ROM bytes the "BIOS" copies to RAM
constexpr uint32_t kKernelSize = 0x1000u;
constexpr uint32_t kKernelKey = 0x500u;
constexpr uint32_t kShellRam = 0x30000u;      // RAM the "shell" runs in
constexpr uint32_t kShellSize = 0x2000u;
constexpr uint32_t kShellKey = 0x1FC08000u;

struct Row {
    uint32_t key;
    PsxTranslatedFn fn;
};

// Replaces the table (sorted here) and activates the double's back end.
void install(std::initializer_list<Row> rows);
// The same with rows built by the caller (any order).
void install(const Row* rows, uint32_t count);

extern const PsxBiosModule& module;
extern const PsxBiosBackend& backend;

}  // namespace biosdouble
