// Function-entry trace and game-start detection (minimal form: see the
// header).
#include "runtime/core/psx_fntrace.h"

#include "runtime/core/psx_dirty_ram.h"

#include <cstdlib>

#include "debug/debug_hooks.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_memory.h"

extern "C" {

// ---- the function-entry ring ---------------------------------------------------
FnTraceRecord g_fntrace_ring[PSX_FNTRACE_RING_SIZE];
uint64_t g_fntrace_seq = 0;
static int s_record_all = -1;  // PSX_FNTRACE_ALL, -1 until read

// ---- game start ------------------------------------------------------------------
static uint32_t s_game_entry_phys = 0;  // 0: detection off
static int s_game_started = 0;

static int record_all(void)
{
    if (s_record_all < 0) {
        const char* v = std::getenv("PSX_FNTRACE_ALL");
        s_record_all = v && v[0] && v[0] != '0';
    }
    return s_record_all;
}

void fntrace_maybe_mark_game_started(CPUState*, uint32_t addr)
{
    if (!s_game_started && s_game_entry_phys && (addr & 0x1FFFFFFFu) == s_game_entry_phys) {
        s_game_started = 1;
        g_text_guard_gen++;
        memory_clear_low_boot_scratch();
        cdrom_notify_game_started();
    }
}

void fntrace_record(CPUState* ctx, uint32_t addr)
{
    fntrace_maybe_mark_game_started(ctx, addr);
    if (record_all()) {
        FnTraceRecord& r = g_fntrace_ring[g_fntrace_seq % PSX_FNTRACE_RING_SIZE];
        r = FnTraceRecord{static_cast<uint32_t>(s_frame_count), addr, ctx->gpr[31], ctx->gpr[4], ctx->gpr[5],
                          ctx->gpr[6], ctx->gpr[7], ctx->gpr[19], ctx->gpr[29]};
        g_fntrace_seq++;
    }
}

void fntrace_set_game_range(uint32_t entry, uint32_t)
{
    s_game_entry_phys = entry & 0x1FFFFFFFu;
    s_game_started = 0;
    g_text_guard_gen++;
}

int fntrace_is_game_started(void) { return s_game_started; }

int fntrace_entry_is_plain(uint32_t addr)
{
    if (record_all())
        return 0;
    return s_game_started || !s_game_entry_phys || (addr & 0x1FFFFFFFu) != s_game_entry_phys;
}

int fntrace_restore_game_started(int flag)
{
    s_game_started = flag != 0;
    g_text_guard_gen++;
    return s_game_started;
}
}
