// What a device's snapshot target takes of the rest of the machine, for the
// device alone: the guest clock, which the target moves; an interrupt line
// that only sets its I_STAT bit; no deadline to keep; no guest RAM and no
// exception in progress; DMA channel 3 idle; a disc without mods; netplay and
// savestate slots inactive; no native overlay code or interpreter running;
// no guest code dispatched and no cycle sampling.
#include <cstdint>

#include "mods/mod_runtime.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "state/netplay.h"
#include "state/savestate.h"

extern "C" {

uint64_t psx_cycle_count = 0;
uint32_t g_psx_cyc_batch = 0;
PsxModes g_psx_modes = {};
int g_psx_guest_time_frozen = 0;
uint32_t i_stat = 0, i_mask = 0;
uint8_t* g_psx_ram = nullptr;
uint32_t g_psx_ram_mask = 0;

uint64_t psx_get_cycle_count(void) { return psx_cycle_count; }
uint32_t psx_devices_recompute_deadline(void) { return 0; }
void psx_irq_raise(uint32_t line, uint32_t) { i_stat |= 1u << line; }
uint32_t interrupts_get_cycles_since_vblank(void) { return 0; }
int dma_cdrom_transfer_active(void) { return 0; }
uint32_t memory_get_sr(void) { return 0; }
int psx_get_in_exception(void) { return 0; }

uint32_t mod_runtime_disc_extent_start(void) { return 0; }
uint32_t mod_runtime_disc_sector_count(uint32_t n) { return n; }
int mod_runtime_read_disc_extent(uint32_t, int, uint8_t*, uint32_t) { return 0; }
void mod_runtime_patch_disc_sector(uint32_t, int, uint8_t*, uint32_t) {}
int mod_runtime_cdda_track_count(void) { return 0; }
uint32_t mod_runtime_cdda_track_start(int) { return 0; }
int mod_runtime_read_cdda_sector(uint32_t, uint8_t*, uint32_t, uint32_t*) { return 0; }

int psx_netplay_cd_bisect_active(void) { return 0; }
int psx_netplay_is_resimulating(void) { return 0; }
uint32_t psx_netplay_sim_tick(void) { return 0; }
void savestate_set_disc_scope(int) {}

uint32_t overlay_loader_native_inprogress(void) { return 0; }
int32_t g_dirty_interp_active = 0;
uint32_t psx_exec_phase(void) { return 0; }
uint32_t g_psx_last_block = 0;
uint32_t psx_cycle_sample_period = 0;
PsxCycleSampleHook psx_cycle_sample_hook = nullptr;
void dirty_ram_parity_watch_page(uint32_t, int) {}
void dirty_ram_card_watch_all(int) {}
int dirty_ram_block_log_latest(DirtyBlockLogRecord*) { return 0; }
// The SIO's poll of the debug server, which these targets do not link.
void debug_server_poll(void) {}

}  // extern "C"
