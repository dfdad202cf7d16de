// The stand-in BIOS module of the dispatcher tests.
#include "tests/runtime/core/bios_double.h"

#include <algorithm>
#include <vector>

#include "runtime/core/psx_bios_registry.h"

namespace biosdouble {
namespace {

// Holds one module and one back end for the whole program and refills their tables on each install
// call. Both entry points feed that module to psx_dispatch_impl, so the dispatcher under test runs
// on the rows given last. The two vectors own the memory the module and back end point into, so
// those pointers hold until the next install.
std::vector<BiosDispatchRow> s_rows;
std::vector<KernelBodyRow> s_bodies;   // one word per kernel row, so that each may run natively
PsxBiosModule s_module{PSX_BIOS_MODULE_ABI, nullptr, 0, kKernelRom, kKernelSize, kKernelKey,
                       kShellRam, kShellSize, kShellKey, 0, 0, 0, 0};
const PsxBiosImage s_image{kKernelKey, kKernelKey + kKernelSize, kKernelRom - 0x1FC00000u, kShellRam, 0,
                           0x80000u, 0, 0, "0", "TESTBIOS", 0, 0};

void entry_dispatch(CPUState* ctx, uint32_t addr) { psx_dispatch_impl(&s_module, ctx, addr, 0); }
void entry_dispatch_call(CPUState* ctx, uint32_t addr, uint32_t ret) { psx_dispatch_impl(&s_module, ctx, addr, ret); }

}  // namespace

const PsxBiosModule& module = s_module;
PsxBiosBackend s_backend{&s_image, entry_dispatch, entry_dispatch_call, nullptr, 0, 0, nullptr, 0, 0};
const PsxBiosBackend& backend = s_backend;

void install(const Row* rows, uint32_t count)
{
    s_rows.clear();
    for (uint32_t i = 0; i < count; i++)
        s_rows.push_back({rows[i].key, 0, rows[i].fn});
    // std::sort is not stable, so two rows with the same key may end up in either order.
    std::sort(s_rows.begin(), s_rows.end(), [](const BiosDispatchRow& a, const BiosDispatchRow& b) { return a.key < b.key; });
    s_module.rows = s_rows.data();
    s_module.row_count = static_cast<uint32_t>(s_rows.size());
    s_bodies.clear();
    // The unsigned subtraction tests both ends of the window at once: key 0x500 gives 0 and 0x14FF
    // gives 0xFFF, both inside, while 0x4FF wraps round to a huge value and stays out.
    for (const BiosDispatchRow& r : s_rows)
        if (r.key - kKernelKey < kKernelSize)
            s_bodies.push_back({r.key, r.key, r.key + 4});
    s_backend.kernel_bodies = s_bodies.data();
    s_backend.kernel_body_count = static_cast<uint32_t>(s_bodies.size());
    psx_bios_register(&backend);
    psx_bios_activate(&backend);
}

void install(std::initializer_list<Row> rows) { install(rows.begin(), static_cast<uint32_t>(rows.size())); }

}  // namespace biosdouble
