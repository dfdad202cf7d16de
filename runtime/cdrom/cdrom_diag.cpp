// The controller's diagnostic rings: a trace of every port access, command,
// interrupt and sector, and a history of the commands with the state they
// met and the answer they gave. Every record is a fixed-size store into a
// preallocated ring, so the port path stays free of allocation and
// formatting. Also the netplay CD-timing cross-check line, written only
// while bisection is active (never in this build).
#include "runtime/cdrom/cdrom_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timing.h"
#include "state/netplay.h"

extern "C" {
extern uint32_t g_debug_last_store_pc;
}

// ---- rings ----------------------------------------------------------------------
static CdromTraceRecord s_trace[CDROM_TRACE_RECORDS];
static uint64_t s_trace_seq = 0;
static CdromCommandRecord s_commands[CDROM_COMMAND_RECORDS];
static uint64_t s_command_seq = 0;

static uint32_t pending_remaining(void)
{
    const CdromPendingResponse& p = g_cdrom_state.pending;
    if (!p.active || p.due <= psx_cycle_count)
        return 0;
    const uint64_t d = p.due - psx_cycle_count;
    return d > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(d);
}

void cdrom_trace(uint8_t kind, uint32_t a, uint32_t b, uint8_t c)
{
    const CdromState& s = g_cdrom_state;
    const CdromDriveState& d = g_cdrom_drive_state;
    const CdromSectorSlot& slot = d.ring[d.ring_read];
    CdromTraceRecord& r = s_trace[s_trace_seq % CDROM_TRACE_RECORDS];
    r.seq = s_trace_seq++;
    r.a = a;
    r.b = b;
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.frame = uint32_t(s_frame_count);
    r.i_stat = i_stat;
    r.kind = kind;
    r.c = c;
    r.index_reg = s.index_reg;
    r.stat_reg = s.stat_reg;
    r.irq_enable = s.irq_enable;
    r.irq_flag = s.irq_flag;
    r.param_count = uint8_t(s.param_count);
    r.response_read = uint8_t(s.response_read);
    r.response_count = uint8_t(s.response_count);
    r.slot_unread = cdrom_slot_unread(slot) ? 1 : 0;
    r.request_reg = s.request_reg;
    r.mode_reg = s.mode_reg;
    r.pending_command = s.pending.command;
    r.pending_active = uint8_t(s.pending.active);
    r.reading = uint8_t(d.reading);
    r.read_cmd = d.read_cmd;
    r.slot_pos = uint32_t(slot.pos);
    r.slot_size = uint32_t(slot.size);
    r.pending_in = pending_remaining();
    r.read_delay = d.read_delay;
}

void cdrom_record_command(uint8_t kind, uint8_t command, const uint8_t* params, int32_t count)
{
    const CdromState& s = g_cdrom_state;
    const CdromDriveState& d = g_cdrom_drive_state;
    CdromCommandRecord& r = s_commands[s_command_seq % CDROM_COMMAND_RECORDS];
    std::memset(&r, 0, sizeof r);
    r.seq = s_command_seq++;
    r.cycle = psx_cycle_count;
    r.frame = uint32_t(s_frame_count);
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.i_stat = i_stat;
    r.kind = kind;
    r.command = command;
    const int32_t n = cdrom_fifo_count(count);
    r.param_count = uint8_t(n);
    if (params && n > 0)
        std::memcpy(r.params, params, size_t(n));
    r.stat_reg = s.stat_reg;
    r.request_reg = s.request_reg;
    r.irq_enable = s.irq_enable;
    r.irq_flag = s.irq_flag;
    r.mode_reg = s.mode_reg;
    r.seek_min = s.seek_min;
    r.seek_sec = s.seek_sec;
    r.seek_sect = s.seek_sect;
    r.read_min = uint8_t(d.read_min);
    r.read_sec = uint8_t(d.read_sec);
    r.read_sect = uint8_t(d.read_sect);
    r.read_cmd = d.read_cmd;
    r.reading = d.reading ? 1 : 0;
    r.pending_command = s.pending.command;
    r.pending_active = s.pending.active ? 1 : 0;
    r.queued_command = s.queued_cmd.command;
    r.queued_valid = s.queued_cmd.valid ? 1 : 0;
    const int32_t rc = cdrom_fifo_count(s.response_count);
    r.response_count = uint8_t(rc);
    std::memcpy(r.response, s.response_fifo, size_t(rc));
}

// "%02x" pairs joined by commas, "-" for none; stops growing at 49 characters.
static void hex_list(char* out, size_t size, const uint8_t* bytes, int32_t n)
{
    if (n <= 0 || !bytes) {
        std::snprintf(out, size, "-");
        return;
    }
    size_t len = 0;
    out[0] = '\0';
    for (int32_t i = 0; i < n && len < 49; i++)
        len += size_t(std::snprintf(out + len, size - len, i ? ",%02x" : "%02x", bytes[i]));
}

void cdrom_bisect_cmd_log(const char* label, uint8_t command, const uint8_t* params, int32_t count, int32_t tracks,
                          int32_t td_lba)
{
    if (!psx_netplay_cd_bisect_active())
        return;
    const CdromState& s = g_cdrom_state;
    const CdromDriveState& d = g_cdrom_drive_state;
    char p[64], r[64];
    hex_list(p, sizeof p, params, count);
    hex_list(r, sizeof r, s.response_fifo, s.response_count);
    std::fprintf(stderr,
                 "kestravin: rb cd-cmd %s sim=%u cyc=%llu csv=%u cmd=%02x n=%d params=%s stat=%02x rn=%d "
                 "resp=%s irq_f=%02x mode=%02x reading=%d pend=%d/%d pend_cmd=%02x seek=%02d:%02d:%02d lba=%d "
                 "rMSF=%02d:%02d:%02d tracks=%d td_lba=%d resim=%d\n",
                 label, psx_netplay_sim_tick(), (unsigned long long)psx_cycle_count,
                 interrupts_get_cycles_since_vblank(), command, count, p, s.stat_reg, s.response_count, r,
                 s.irq_flag, s.mode_reg, d.reading ? 1 : 0, s.pending.active, int(pending_remaining()),
                 s.pending.active ? s.pending.command : 0, s.seek_min, s.seek_sec, s.seek_sect, s.setloc_lba,
                 d.read_min, d.read_sec, d.read_sect, tracks, td_lba, psx_netplay_is_resimulating());
    std::fflush(stderr);
}

bool cdrom_env_switch(const char* name, int* cache)
{
    if (*cache < 0) {
        const char* v = std::getenv(name);
        *cache = v && v[0] != '\0' && v[0] != '0' ? 1 : 0;
    }
    return *cache == 1;
}

void cdrom_diag_reset(void)
{
    cdrom_debug_clear_trace();
    cdrom_debug_clear_command_history();
}

extern "C" {

uint64_t cdrom_debug_get_trace(const CdromTraceRecord** out)
{
    if (out)
        *out = s_trace;
    return s_trace_seq;
}

uint64_t cdrom_debug_get_command_history(const CdromCommandRecord** out)
{
    if (out)
        *out = s_commands;
    return s_command_seq;
}

void cdrom_debug_clear_trace(void)
{
    std::memset(s_trace, 0, sizeof s_trace);
    s_trace_seq = 0;
}

void cdrom_debug_clear_command_history(void)
{
    std::memset(s_commands, 0, sizeof s_commands);
    s_command_seq = 0;
}

}  // extern "C"
