// The overlay loader's part in thread switches and escapes. Minimal form: no
// native overlay code runs, so there is never a shadow comparison to protect.
#include "overlay/overlay_loader.h"

#include <cstdio>

extern "C" {
int32_t g_call_unit_depth = 0;
int32_t g_overlay_native_candidates = 0;

void overlay_cache_setup(void)
{
    std::printf("kestravin: overlay cache is not available in this build; loaded code stays interpreted\n");
}
void autocompile_shutdown(void) {}
void overlay_autocapture_shutdown(void) {}
void overlay_capture_wait_pending(void) {}
int overlay_capture_write_json(void) { return 0; }

int overlay_loader_shadow_native_thread_switch_bail(void) { return 0; }
int psx_overlay_shadow_diff_active(void) { return 0; }
void overlay_loader_shadow_scheduler_escape_fixup(void) {}
void overlay_capture_before_dma(uint32_t, uint32_t) {}
void overlay_capture_on_dma(uint32_t, uint32_t, const uint8_t*) {}
void overlay_loader_note_code_write(void) {}
int overlay_loader_is_candidate(uint32_t) { return 0; }
int overlay_loader_dispatch(CPUState*, uint32_t) { return 0; }
int overlay_loader_call_native(CPUState*, uint32_t) { return 0; }
int overlay_fp_enabled(void) { return 0; }
void overlay_regs_snap(OverlayRegsSnap* out, const CPUState* ctx)
{
    for (int i = 0; i < 32; i++)
        out->gpr[i] = ctx->gpr[i];
    out->pc = ctx->pc;
}
void overlay_fp_log(uint32_t, const OverlayRegsSnap*, CPUState*, int) {}
uint32_t psx_overlay_resident_crc_at(uint32_t, uint32_t* valid)
{
    if (valid)
        *valid = 0;
    return 0;
}
void overlay_loader_active_write_check(uint32_t, uint32_t) {}

const char* overlay_loader_arch_abi(void) { return "linux-x64"; }
int autocompile_toolchain_available(void) { return 0; }
int autocompile_busy(void) { return 0; }
const OverlayCallbacks* overlay_loader_callbacks(void)
{
    static const OverlayCallbacks table = {&pgxp_hooks_table};
    return &table;
}
void overlay_loader_resync_validation_after_restore(void) {}
}
