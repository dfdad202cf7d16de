// The mounted disc: the controller's reset and first mount, the roster of a
// multi-disc title with the swap to another of its discs, and the lid cycle
// a swap or a forced reinsert plays to the guest. The lid opens with
// interrupt 5 (0x11, 0x08), stays open two seconds of guest time and closes
// with the shell bit kept until the guest's next Getstat. A disc whose image
// cannot be opened leaves the drive empty, never half mounted.
#include "runtime/cdrom/cdrom_internal.h"

#include <cstring>
#include <string>

#include "runtime/cdrom/cdrom_iso.h"
#include "runtime/core/psx_timing.h"
#include "runtime/spu/spu.h"
#include "state/savestate.h"

namespace {

CdromState& S = g_cdrom_state;
CdromDriveState& D = g_cdrom_drive_state;

constexpr uint32_t k_lid_open_cycles = 67737600;  // two seconds
constexpr uint32_t k_roster_slots = 8;
constexpr size_t k_roster_path_bytes = 1024;  // with the terminating NUL

// ---- the roster ------------------------------------------------------------------
char s_disc_roster[k_roster_slots][k_roster_path_bytes];
uint32_t s_disc_roster_count = 0;
int32_t s_disc_selected = 0;  // 1-based, 0 when none
// The image the reader was opened on, for those who read the disc with
// their own reader; empty while no disc is mounted.
std::string s_mounted_path;

void mount(const char* path)
{
    iso_close(g_cdrom_iso);
    g_cdrom_iso = iso_open(path);
    s_mounted_path = g_cdrom_iso ? path : "";
}

void open_lid(void)
{
    cdrom_stop_read();
    cdrom_cdda_stop();
    cdrom_xa_reset();
    spu_cd_audio_reset();
    S.stat_reg = CDROM_STAT_SHELL | CDROM_STAT_ERROR;
    D.lid_close_due = psx_cycle_count + k_lid_open_cycles;
    D.lid_open = 1;
    D.lid_shell_latch = 1;
    D.lid_irq_pending = 1;
    cdrom_present_lid_open_irq_if_ready();
    trace_cdrom('O', 0, k_lid_open_cycles, 0);
}

}  // namespace

void cdrom_present_lid_open_irq_if_ready(void)
{
    if (!D.lid_irq_pending || S.irq_flag != 0)
        return;
    S.stat_reg = CDROM_STAT_SHELL | CDROM_STAT_ERROR;
    cdrom_response_clear();
    cdrom_response_push(S.stat_reg);
    cdrom_response_push(0x08);
    cdrom_set_irq(CDROM_INT_ERROR);
    cdrom_irq_set_done();
    D.lid_irq_pending = 0;
}

void cdrom_lid_step(void)
{
    cdrom_present_lid_open_irq_if_ready();
    if (D.lid_irq_pending || !D.lid_open || psx_cycle_count < D.lid_close_due)
        return;
    D.lid_open = 0;
    D.lid_close_due = 0;
    S.stat_reg = uint8_t((S.stat_reg & 0x0E) | CDROM_STAT_SHELL | (g_cdrom_iso ? CDROM_STAT_MOTOR : 0));
    trace_cdrom('w', 0, g_cdrom_iso ? 1 : 0, 0);
}

extern "C" {

// ---- init and reset ---------------------------------------------------------------------

int cdrom_init(const char* path)
{
    // The controller and the drive from power-on. Not touched: the disc
    // (unless a new one is named), the volume matrix, the GetID bytes, the
    // roster, the instant rate and the game speed, the post-load boost, when
    // the last load ended and the diagnostic counters.
    S = CdromState{};
    D = CdromDriveState{};
    g_disc_speed_divisor = 1;
    // The head waits where the drive parks; a read without a Setloc starts
    // there.
    cdrom_set_head_lba(CDROM_PARK_LBA);
    S.seek_min = uint8_t(D.read_min);
    S.seek_sec = uint8_t(D.read_sec);
    S.seek_sect = uint8_t(D.read_sect);
    spu_cd_audio_reset();
    if (path)
        mount(path);
    const bool disc = cdrom_disc_present();
    S.stat_reg = disc ? CDROM_STAT_MOTOR : CDROM_STAT_SHELL;
    cdrom_diag_reset();
    trace_cdrom('N', 0, disc ? 1 : 0, 0);
    return disc ? 1 : 0;
}

int cdrom_has_disc(void) { return cdrom_disc_present() ? 1 : 0; }

const char* cdrom_mounted_disc_path(void) { return s_mounted_path.c_str(); }

uint32_t cdrom_mounted_sector_count(void) { return g_cdrom_iso ? iso_sector_count(g_cdrom_iso) : 0; }

int cdrom_mounted_track_count(void) { return g_cdrom_iso ? iso_track_count(g_cdrom_iso) : 0; }

// ---- the roster and disc changes ---------------------------------------------------------

void cdrom_disc_roster_set(const char* const* paths, int count, int selected)
{
    s_disc_roster_count = 0;
    s_disc_selected = 0;
    if (!paths || count < 1)
        return;
    const uint32_t n = uint32_t(count) < k_roster_slots ? uint32_t(count) : k_roster_slots;
    for (uint32_t i = 0; i < n; i++) {
        const char* p = paths[i];
        if (!p || std::strlen(p) >= k_roster_path_bytes)
            continue;
        std::memcpy(s_disc_roster[s_disc_roster_count], p, std::strlen(p) + 1);
        s_disc_roster_count++;
    }
    if (selected >= 1 && uint32_t(selected) <= s_disc_roster_count)
        s_disc_selected = selected;
}

int cdrom_disc_roster_count(void) { return int(s_disc_roster_count); }

const char* cdrom_disc_roster_path(int n)
{
    return n >= 1 && uint32_t(n) <= s_disc_roster_count ? s_disc_roster[n - 1] : nullptr;
}

int cdrom_disc_selected(void) { return s_disc_selected; }

int cdrom_disc_select(int n)
{
    if (n < 1 || uint32_t(n) > s_disc_roster_count || s_disc_roster[n - 1][0] == '\0')
        return 0;
    open_lid();
    mount(s_disc_roster[n - 1]);
    if (!g_cdrom_iso) {
        s_disc_selected = 0;
        return 0;
    }
    for (CdromSectorSlot& slot : D.ring) {
        slot.size = 0;
        slot.pos = 0;
    }
    D.ring_read = 0;
    D.ring_write = 0;
    S.request_reg &= 0x7F;
    D.last_sector_lba = -1;
    D.last_sector_size = 0;
    S.setloc_lba = -1;
    cdrom_warm_route_disarm();
    s_disc_selected = n;
    savestate_set_disc_scope(s_disc_roster_count >= 2 ? n : 0);
    trace_cdrom('M', uint32_t(n), 1, 0);
    return 1;
}

void debug_force_cd_reinsert(void) { open_lid(); }

}  // extern "C"
