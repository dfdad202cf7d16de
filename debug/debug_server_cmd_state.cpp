// Savestate requests, the snapshot-safety report, the turbo flag, the
// dirty-RAM break and the refusals of the run control the server no longer
// has. A request only queues: the slot manager serves it from the interrupt
// check at a point the guest can resume at, never from this poll, whose
// stack sits inside whatever the guest was doing.
#include <cstdio>
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "mods/mod_runtime.h"
#include "runtime/core/psx_interrupts.h"
#include "state/netplay.h"
#include "state/savestate.h"

namespace KestravinV4::dbg {

// Answers the debug commands for savestates, snapshot safety, turbo and the dirty-RAM break. A
// handler that takes arguments reads them from the request line and refuses bad ones before it
// changes anything; the reply carries the request's id. The turbo pair shares g_input.turbo and
// the dirty-break trio shares g_dirty_break, so the state commands report what the setters last
// left there. The pause, continue, step and run-to-frame handlers only send an error.
void handle_savestate(int id, const char* line)
{
    // The default of -1 doubles as "not given", so an explicit negative slot gets the same reply.
    const long slot = arg_int(line, "slot", -1);
    if (slot < 0)
        return send_error(id, "missing slot");
    // Compared while still a long, so a value beyond the range of int is refused here and not
    // narrowed into a valid slot by the cast below.
    if (slot > PSX_SAVESTATE_SLOTS - 1) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"slot %ld out of range (0..%d)\"}", id, slot,
                              PSX_SAVESTATE_SLOTS - 1);
        return;
    }
    char op[16];
    if (!json_get_str(line, "op", op, sizeof op))
        return send_error(id, "missing op");
    const bool save = std::strcmp(op, "save") == 0;
    if (!save && std::strcmp(op, "load") != 0)
        return send_error(id, "op must be save|load");
    const int s = static_cast<int>(slot);
    int queued;
    // During netplay the request goes through the session, and a guest is refused before anything
    // is queued.
    if (psx_netplay_active()) {
        if (!psx_netplay_is_host())
            return send_error(id, "savestate refused (netplay guest; host-only)");
        queued = save ? psx_netplay_request_save(s) : psx_netplay_request_load(s);
    } else {
        queued = save ? savestate_request_save(s) : savestate_request_load(s);
    }
    // Only 1 counts as queued; any other result gets this one error, which therefore lists several
    // causes.
    if (queued != 1)
        return send_error(id,
                          "savestate request refused (LLE run cannot load states; check slot / configuration / "
                          "netplay host)");
    // op can be echoed without escaping because only the exact words save and load get this far.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"op\":\"%s\",\"slot\":%d}", id, op, s);
}

void handle_savestate_status(int id, const char*)
{
    char members[256];
    savestate_status_json(members, sizeof members);
    // The members are spliced in after a comma, so the writer must supply bare "name":value pairs
    // without outer braces.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, members);
}

void handle_snapshot_status(int id, const char*)
{
    // Read once, so the address in the reply is the one the safety test judged.
    const uint32_t pc = psx_irq_resume_context_snapshot_pc();
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"callback_active\":%s,\"host_call_depth\":%u,\"site\":%d,\"pc\":\"0x%08X\","
        "\"safe\":%s}",
        id, psx_mod_function_entry_active() ? "true" : "false",
        static_cast<unsigned>(psx_snapshot_host_call_depth()),
        static_cast<int>(psx_irq_resume_context_snapshot_site()), pc,
        psx_irq_resume_context_snapshot_safe_at(pc) ? "true" : "false");
}

void handle_turbo(int id, const char* line)
{
    long v = arg_int(line, "enabled", -1);
    // "on" is a second spelling, consulted only when "enabled" is absent or negative: enabled 0
    // with on 1 turns turbo off.
    if (v < 0)
        v = arg_int(line, "on", -1);
    if (v < 0)
        return send_error(id, "missing enabled");
    g_input.turbo = v != 0 ? 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, g_input.turbo);
}

void handle_turbo_state(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, g_input.turbo);
}

// Stopping the guest from the server thread would hold the emulation
// thread inside a frame; the rings answer the same questions without that.
void handle_pause(int id, const char*)
{
    send_error(id,
               "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead "
               "of synthesizing a snapshot");
}

void handle_continue(int id, const char*)
{
    send_error(id, "continue is removed (pause is removed; nothing to resume)");
}

void handle_step(int id, const char*)
{
    send_error(id,
               "step is removed; query a ring buffer over the window of interest instead of advancing N frames "
               "synchronously");
}

void handle_run_to_frame(int id, const char*)
{
    send_error(id,
               "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer "
               "instead");
}

void handle_dirty_break_range(int id, const char* line)
{
    uint32_t lo = 0, hi = 0;
    if (!arg_addr(line, "lo", &lo))
        return send_error(id, "missing lo");
    if (!arg_addr(line, "hi", &hi))
        return send_error(id, "missing hi");
    // An equal pair is refused too, so lo is below hi in any range armed here.
    if (lo >= hi)
        return send_error(id, "invalid range");
    DirtyBreak& b = g_dirty_break;
    // The hit count survives re-arming, while the registers, target and frame captured for the old
    // range are dropped with the reset.
    const uint64_t hits = b.hits;
    b = DirtyBreak{};
    b.hits = hits;
    b.lo = lo;
    b.hi = hi;
    b.active = true;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

void handle_dirty_break_clear(int id, const char*)
{
    // Bounds, hits and captured registers stay, so the state command can still show the last hit
    // after disarming.
    g_dirty_break.active = false;
    send_ok(id);
}

void handle_dirty_break_state(int id, const char*)
{
    const DirtyBreak& b = g_dirty_break;
    // "paused" is fixed text: no command here stops the guest.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":%llu,"
        "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
        "\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u,\"paused\":false}",
        id, b.active ? "true" : "false", b.lo, b.hi, static_cast<unsigned long long>(b.hits), b.target, b.ra,
        b.a[0], b.a[1], b.a[2], b.a[3], b.sp, b.frame);
}

}  // namespace KestravinV4::dbg
