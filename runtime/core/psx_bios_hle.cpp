// BIOS shortcuts. Minimal form: neither tier exists yet, so the hook stays
// empty whatever is asked.
#include "runtime/core/psx_bios_hle.h"

extern "C" {
PsxBiosHleHook g_psx_bios_hle_hook = nullptr;

int psx_bios_hle_configure(int, int)
{
    g_psx_bios_hle_hook = nullptr;
    return 0;
}

BiosHlePlan* psx_bios_hle_plan(BiosHlePlan* plan, const BiosHlePlanRequest* req)
{
    *plan = BiosHlePlan{};
    if (req->kernel_calls) {
        if (req->has_deliver_event)
            plan->enable_kernel_calls = 1;
        else
            plan->warn_no_deliver_event = 1;
    }
    if (((req->kernel_calls && !req->keep_intro) || req->boot_skip) && req->game_loaded) {
        if (req->has_shell_entry)
            plan->enable_boot_skip = 1;
        else
            plan->warn_no_shell_entry = 1;
    }
    return plan;
}

int psx_bios_hle_enabled(void) { return 0; }
int psx_bios_hle_boot_skip_enabled(void) { return 0; }
int psx_bios_hle_boot_turbo_active(void) { return 0; }
const char* psx_bios_hle_backend_name(void)
{
    return psx_bios_hle_enabled() ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)";
}
}
