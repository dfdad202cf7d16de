// The freeze check: why the guest stopped making progress, gathered from
// the interrupt check, the SIO and card protocol, the interrupt controller,
// the dirty-RAM runner and its slices and the jumps to address 0. Counters
// this machine does not keep (the asynchronous-return arming count, its
// sentinel resume PC, the nesting gate, run control) answer 0.
#include <cstdio>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_interp.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_slice.h"
#include "runtime/core/psx_timing.h"
#include "runtime/sio/sio.h"

namespace KestravinV4::dbg {

// Takes a snapshot and changes nothing itself: it gathers the figures from each subsystem, formats
// them as one object and sends that in one piece. Comparing two replies taken some time apart
// shows which counters have stopped moving.
void handle_freeze_check(int id, const char* line)
{
    long window = arg_int(line, "window", 256);
    // The window is kept between 1 and 65536 but only repeated in the reply. The history and the
    // recent function figures are constants, so it selects nothing.
    window = window < 1 ? 1 : window > 65536 ? 65536 : window;
    // The six slots go out in index order: total checks, dispatch count, in exception, cooldown,
    // exception entries and blocked re-entries. Slots 1 to 3 are narrowed to 32 bits on the way,
    // so a dispatch count past 4294967295 starts again from 0.
    uint64_t diag[6] = {};
    psx_get_freeze_diag(diag);
    uint32_t pending = 0, stat = 0, ctrl = 0, card = 0;
    int32_t countdown = 0;
    // The countdown comes second in the call although it is declared apart from the others, being
    // the only signed value.
    sio_get_freeze_diag(&pending, &countdown, &stat, &ctrl, &card);
    // Both output pointers are null because only the returned total is wanted, not the entries of
    // the ring.
    const uint32_t sio_irq_total = sio_get_irq_ring(nullptr, nullptr);
    using ull = unsigned long long;
    char buf[8192];
    // Format and arguments pair up by position alone across a long list, so a new member has to go
    // in at the same place in both. The 64-bit counters are cast to match %llu, and the SIO
    // registers are masked to 16 bits so that they print as four digits. Members with a literal 0
    // in the format take no argument and must be skipped when counting.
    std::snprintf(
        buf, sizeof buf,
        "{\"id\":%d,\"ok\":true,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"total_checks\":%llu,"
        "\"dispatch_count\":%u,\"in_exception\":%d,\"post_exception_cooldown\":%d,\"exception_entries\":%llu,"
        "\"exception_reentry_blocks\":%llu,\"sio_irq_pending\":%d,\"sio_irq_countdown\":%d,\"sio_stat\":\"0x%04X\","
        "\"sio_ctrl\":\"0x%04X\",\"sio_card_active\":%d,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
        "\"async_rfe_resume_pc\":\"0x%08X\",\"dirty_safe_resume_pc\":\"0x%08X\",\"async_rfe_set\":0,"
        "\"async_rfe_fire\":%llu,\"reach_dirty\":%llu,\"reach_traps\":%llu,\"reach_async\":\"0x00000000\","
        "\"dirty_ram_blocks\":%llu,\"dirty_ram_insns\":%llu,\"dirty_ram_aborts\":%llu,\"dirty_ram_guard_yields\":%llu,"
        "\"slice_fired\":%llu,\"slice_irq_taken\":%llu,\"slice_block\":\"0x%08X\",\"slice_first_pc\":\"0x%08X\","
        "\"slice_first_insn\":\"0x%08X\",\"slice_committed\":\"0x%08X\",\"slice_istat\":\"0x%08X\","
        "\"slice_imask\":\"0x%08X\",\"slice_sr\":\"0x%08X\",\"slice_entry_deliverable\":%u,\"fn_entry_total\":0,"
        "\"sio_irq_total\":%u,\"sio_byte_seq\":%u,\"mc_max_state\":%d,\"mc_aborts\":%d,\"mc_read_done\":%d,"
        "\"tx_writes\":%d,\"psx_cycle_count\":%llu,\"frame_count\":%llu,\"paused\":0,\"step_count\":0,\"run_to\":0,"
        "\"client_connected\":0,\"window\":%ld,\"recent_func_min\":\"0x00000000\",\"recent_func_max\":\"0x00000000\","
        "\"recent_total\":0,\"pczero_count\":%llu,\"pczero_addr\":\"0x%08X\",\"pczero_ra\":\"0x%08X\","
        "\"pczero_in_exc\":%u,\"pczero_async_rfe\":\"0x%08X\",\"pczero_dirty_safe\":\"0x%08X\",\"nestgate_depth\":0,"
        "\"nestgate_rfepend\":0,\"nestgate_escreason\":0,\"nestgate_iec\":0,\"hist\":[]}",
        id, g_debug_current_func_addr, g_debug_last_store_pc, static_cast<ull>(diag[0]),
        static_cast<uint32_t>(diag[1]), static_cast<int>(diag[2]), static_cast<int>(diag[3]),
        static_cast<ull>(diag[4]), static_cast<ull>(diag[5]), static_cast<int>(pending), countdown, stat & 0xFFFFu,
        ctrl & 0xFFFFu, card ? 1 : 0, i_stat, i_mask, g_async_rfe_resume_pc, g_dirty_safe_resume_pc,
        static_cast<ull>(g_async_rfe_fire_count), static_cast<ull>(g_sentinel_reach_dirty),
        static_cast<ull>(g_sentinel_reach_traps), static_cast<ull>(g_dirty_ram_blocks_run),
        static_cast<ull>(g_dirty_ram_insns_run), static_cast<ull>(g_dirty_ram_aborts),
        static_cast<ull>(g_dirty_ram_guard_yields), static_cast<ull>(g_slice_fired),
        static_cast<ull>(g_slice_irq_taken), g_slice_last_block, g_slice_last_first_pc, g_slice_last_first_insn,
        g_slice_last_committed, g_slice_last_istat, g_slice_last_imask, g_slice_last_sr, g_slice_entry_deliverable,
        sio_irq_total, sio_get_seq(), static_cast<int>(sio_get_mc_max_state()),
        static_cast<int>(sio_get_mc_abort_count()), static_cast<int>(sio_get_mc_read_done()),
        static_cast<int>(sio_get_tx_writes()), static_cast<ull>(psx_get_cycle_count()),
        static_cast<ull>(s_frame_count), window, static_cast<ull>(g_pczero_count), g_pczero_addr, g_pczero_ra,
        g_pczero_in_exc, g_pczero_async_rfe, g_pczero_dirty_safe);
    // The text goes out as a terminated string without a length, which works because snprintf
    // always ends what it writes within the buffer.
    debug_server_send_line(buf);
}

}  // namespace KestravinV4::dbg
