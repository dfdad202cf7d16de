// Savestate requests and their service. Requests are queued from the host
// event loop, start-up and the debug server, and served by savestate_poll
// from the interrupt check, where the guest stands between blocks at an
// address a load can resume at. A load first takes a raw snapshot of the
// running machine: any failure puts it back, and a load that cannot take
// it is refused, so a refused or failed load never leaves the machine half
// restored.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/savestate_hooks.h"
#include "mods/mod_runtime.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "state/boot_state.h"
#include "state/netplay.h"
#include "state/savestate.h"

namespace {

// Holds at most one waiting save and one waiting load, and serves them when the interrupt check
// calls savestate_poll. The request functions go through queue, which records the slot and asks
// for polling through want_poll. A save comes first: it picks a resume address, waits if none will
// do, then writes the image and thumbnail. A load snapshots the machine, restores from a slot file
// or the blob, and either rolls back or resynchronises and hands control to the scheduler. Results
// reach readers through one-shot flags, the status fields and the front end's hooks.
constexpr double k_save_defer_ms = 2000.0;
constexpr uint32_t k_rom_exception = 0xBFC00180u;

int s_title_blocked = 0;
// -1 means nothing is queued. A new request of the same kind replaces the slot number of one still
// waiting.
int s_save_pending = -1, s_load_pending = -1;
// The slot whose wait has begun, or -1; s_save_defer_t0 means something only while this is set.
int s_save_defer_slot = -1;
double s_save_defer_t0 = 0.0;
// Owned here and released by drop_blob. While it is set, serve_load restores from it and ignores
// the slot file.
uint8_t* s_load_blob = nullptr;
size_t s_load_blob_len = 0;
// Set when a request ends and cleared by the matching take function or by the next request of that
// kind.
uint8_t s_save_failed = 0, s_load_failed = 0, s_load_completed = 0;
uint32_t s_last_save_pc = 0;
// Goes up by one in finish_status, so a reader that remembers the number can tell a newly finished
// request from the last one.
uint32_t s_status_generation = 0;
bool s_status_pending = false;
int s_status_last_ok = 0;
bool s_status_last_load = false;
int s_status_last_slot = -1;

void drop_blob()
{
    std::free(s_load_blob);
    s_load_blob = nullptr;
    s_load_blob_len = 0;
}

// A queued request asks the interrupt check for a turn at every check.
void want_poll() { psx_irq_want_poll(PSX_POLL_SAVESTATE, s_save_pending >= 0 || s_load_pending >= 0); }

void finish_status(int ok)
{
    s_status_pending = false;
    s_status_last_ok = ok;
    s_status_generation++;
}

// Address 0, unaligned addresses and the exception vectors are ruled out before the dispatch
// lookup. 0x80010002 fails on its low bits, while 0x80010004 goes on to psx_is_dispatchable.
bool resumable(uint32_t pc)
{
    return pc != 0 && (pc & 3u) == 0 && pc != k_rom_exception && pc != 0x80000000u && pc != 0x80000080u &&
           psx_is_dispatchable(pc);
}

bool mod_hook_running()
{
    // The context is copied out just to read its depth; while that is not 0, savestate_poll leaves
    // requests queued.
    ModFunctionEntryContext mod;
    mod_runtime_function_entry_context_save(&mod);
    return mod.depth != 0;
}

// Refusals 1 (title), 3 (configuration) and 5 (scheduler) of a request;
// null when it may be queued.
const char* refusal(int operation, int slot, bool* silent)
{
    *silent = false;
    const char* text = nullptr;
    // The title block is tested first, so its message wins when several reasons apply. Operation 0
    // is a save and 1 a load.
    if (s_title_blocked) {
        text = "Save states are unavailable in this game mode";
        std::fprintf(stderr, "savestate: %s\n", text);
    } else if (!savestate_configured()) {
        std::fprintf(stderr, "savestate: not configured\n");
        text = "Save states are not available yet";
    } else if (slot < 0 || slot >= PSX_SAVESTATE_SLOTS) {
        *silent = true;
        // The result is not null, so queue still refuses, but it returns ahead of the hook call: a
        // bad slot number is turned down without a message.
        return "";
    } else if (operation == 1 && !psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot "
                             "load states.\n");
        text = "Cannot load: this run uses the legacy thread scheduler";
    }
    if (text)
        psx_frontend_on_savestate_refused(operation, slot, text);
    return text;
}

// Clears the flags of the same operation first, so a result taken later belongs to this request
// and not to an earlier one.
int queue(int operation, int slot)
{
    bool silent = false;
    if (refusal(operation, slot, &silent))
        return 0;
    if (operation == 0) {
        s_save_failed = 0;
        s_last_save_pc = 0;
        // Forgets a wait in progress, so asking again for the same slot starts a fresh 2 seconds.
        s_save_defer_slot = -1;
        s_save_pending = slot;
    } else {
        s_load_failed = 0;
        s_load_completed = 0;
        s_load_pending = slot;
    }
    s_status_pending = true;
    s_status_last_load = operation == 1;
    s_status_last_slot = slot;
    // Has to follow the assignments above, as want_poll reads the pending slots.
    want_poll();
    return 1;
}

int netplay_refusal()
{
    if (!psx_netplay_active())
        return 0;
    std::fprintf(stderr, psx_netplay_is_host() ? "savestate: during netplay use host Shift+F / F (synced path)\n"
                                               : "savestate: netplay guest cannot save/load (host-only)\n");
    return 1;
}

// The save's resume address: the first usable of the candidates.
uint32_t pick_save_pc(const CPUState* cpu, uint32_t hint)
{
    const uint32_t safe = psx_irq_resume_context_snapshot_pc();
    // In order of preference, ending with the return address register. Zeros are passed over by
    // resumable, so an unknown source needs no special case. With no snapshot address, a hint of
    // 0x80010002 and a dispatchable cpu->pc of 0x80010008, the last is chosen. The search stops at
    // the first match, even if serve_save then finds that address unfit and waits.
    const uint32_t candidates[] = {safe ? safe : 0u,       hint, cpu->pc, psx_compiled_irq_resume_pc(),
                                   psx_last_irq_check_pc(), 0u,   cpu->gpr[31]};
    for (uint32_t pc : candidates)
        if (resumable(pc))
            return pc;
    return 0;
}

// Prints the slot from s_save_pending, so it has to be called before that is cleared.
void fail_save_line(const char* what, const CPUState* cpu, uint32_t hint, uint32_t pc)
{
    std::fprintf(stderr,
                 "savestate: %s slot %d — no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X last=0x%08X "
                 "sticky=0x%08X ra=0x%08X safe=%d site=%d)\n",
                 what, s_save_pending, hint, cpu->pc, psx_compiled_irq_resume_pc(), psx_last_irq_check_pc(), 0u,
                 cpu->gpr[31], psx_irq_resume_context_snapshot_safe_at(pc),
                 int(psx_irq_resume_context_snapshot_site()));
}

// Ends a save that got past the wait. The address is kept only on success, so
// savestate_last_save_pc gives 0 after a failure.
void save_done(int slot, uint32_t pc, int ok, const char* path)
{
    s_last_save_pc = ok ? pc : 0;
    s_save_failed = ok ? 0 : 1;
    finish_status(ok);
    std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED", slot, pc, path);
    psx_frontend_on_savestate_notify(0, slot, ok);
}

// true when the save was served or dropped; false while it waits.
bool serve_save(CPUState* cpu, uint32_t hint)
{
    const int slot = s_save_pending;
    const uint32_t pc = pick_save_pc(cpu, hint);
    // The address must be resumable and accepted by the interrupt snapshot. Without a hint the CPU
    // must also stand at that address; the mask drops the segment bits, so 0x80010000 and
    // 0xA0010000 count as the same place.
    const bool ok_here = resumable(pc) && psx_irq_resume_context_snapshot_safe_at(pc) &&
                         (hint != 0 || (cpu->pc & 0x1FFFFFFFu) == (pc & 0x1FFFFFFFu));
    if (!ok_here) {
        const double now = boot_state_mono_ms();
        // The first failed check for a slot starts the clock and prints the reason; later checks
        // wait without printing, or each poll would add a line.
        if (s_save_defer_slot != slot) {
            s_save_defer_slot = slot;
            s_save_defer_t0 = now;
            fail_save_line("deferring", cpu, hint, pc);
        }
        // Begun at 1000 ms, the save still waits at 2999 (1999 elapsed) and fails at 3000.
        if (now - s_save_defer_t0 < k_save_defer_ms)
            return false;
        fail_save_line("SAVE FAILED", cpu, hint, pc);
        s_save_pending = -1;
        s_save_defer_slot = -1;
        s_last_save_pc = 0;
        s_save_failed = 1;
        finish_status(0);
        psx_frontend_on_savestate_notify(0, slot, 0);
        return true;
    }
    s_save_pending = -1;
    s_save_defer_slot = -1;
    if (hint == 0)
        std::fprintf(stderr, "savestate: slot %d resume_pc was 0 — using fallback pc=0x%08X\n", slot, pc);
    char path[1024];
    if (!savestate_slot_path(slot, path, sizeof path)) {
        save_done(slot, pc, 0, "(no path)");
        return true;
    }
    uint32_t checksum = 0, entry = 0;
    savestate_get_integrity(&checksum, &entry);
    // The chosen address goes into a copy, so the running CPU keeps its own pc.
    CPUState copy = *cpu;
    copy.pc = pc;
    const int ok = boot_state_save(&copy, checksum, entry, path);
    if (ok) {
        // The result is ignored: a slot without a picture is still a good save.
        savestate_capture_thumb(slot);
        // No HD-texture pack keeps residency in this build: a residency file
        // beside the slot would belong to an older save.
        char hdres[1040];
        std::snprintf(hdres, sizeof hdres, "%s.hdres", path);
        std::remove(hdres);
    }
    save_done(slot, pc, ok, path);
    return true;
}

void serve_load(CPUState* cpu)
{
    const double t0 = boot_state_mono_ms();
    const int slot = s_load_pending;
    // Cleared before the work, because a successful load doesn't come back here to do it;
    // otherwise the same load would be served again.
    s_load_pending = -1;
    want_poll();
    const bool blob = s_load_blob != nullptr;
    const char* tag = blob ? " [blob]" : "";
    uint8_t* rollback = nullptr;
    size_t rollback_len = 0;
    uint32_t checksum = 0, entry = 0;
    savestate_get_integrity(&checksum, &entry);
    bool ok = false;
    // The snapshot has to come before either restore, as both write into the running machine.
    if (!boot_state_save_buffer_raw(cpu, checksum, entry, &rollback, &rollback_len)) {
        // Without a way back a load that fails midway would leave a half
        // restored machine: refuse it before anything changes.
        std::fprintf(stderr, "savestate: LOAD FAILED slot %d — no rollback snapshot%s\n", slot, tag);
        drop_blob();
    } else if (blob) {
        ok = boot_state_load_buffer(s_load_blob, s_load_blob_len, checksum, entry, cpu) != 0;
        if (!ok)
            std::fprintf(stderr, "savestate: LOAD FAILED blob (%zu bytes, entry=%08X)\n", s_load_blob_len, entry);
        // Dropped after the error line, which still prints the blob's length, and on success too,
        // so the next load doesn't find it.
        drop_blob();
    } else {
        char path[1024];
        if (savestate_slot_path(slot, path, sizeof path)) {
            ok = boot_state_load(path, checksum, entry, cpu) != 0;
            if (!ok)
                std::fprintf(stderr, "savestate: LOAD FAILED slot %d %s\n", slot, path);
        } else {
            std::fprintf(stderr, "savestate: LOAD FAILED slot %d (no path)\n", slot);
        }
    }
    // An image can restore without error and still hold an address the scheduler can't resume at;
    // that counts as a failure and goes through the rollback below.
    if (ok && !resumable(cpu->pc)) {
        std::fprintf(stderr, "savestate: LOAD FAILED slot %d — resume pc=0x%08X (null/undispatchable)%s\n", slot,
                     cpu->pc, tag);
        ok = false;
    }
    if (!ok) {
        // Put back what a load that failed midway restored; a refused one
        // changed nothing, and the snapshot's own load puts back the same.
        if (rollback && boot_state_load_buffer(rollback, rollback_len, checksum, entry, cpu)) {
            psx_cycles_resync_after_restore(cpu);
            interrupts_resync_after_restore();
        }
        std::free(rollback);
        // A failed load returns to the interrupt check, and the guest goes on from the state put
        // back.
        s_load_failed = 1;
        psx_frontend_on_savestate_notify(1, slot, 0);
        finish_status(0);
        return;
    }
    std::free(rollback);
    const double t_boot = boot_state_mono_ms();
    psx_cycles_resync_after_restore(cpu);
    interrupts_resync_after_restore();
    cdrom_accelerate_after_savestate();
    gpu_depth24_on_savestate_loaded();
    dirty_ram_irq_ambient_resync_after_restore();
    // The flag and status have to be set before the resume at the end, since nothing after that
    // call runs.
    s_load_completed = 1;
    finish_status(1);
    psx_frontend_on_savestate_loaded();
    const double t_end = boot_state_mono_ms();
    // "boot" covers the snapshot and the restore, "frontend" the resyncs and the loaded hook: 12.0
    // and 3.0 give a poll_total of 15.0.
    std::fprintf(stderr, "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f ms)%s\n",
                 slot, cpu->pc, t_boot - t0, t_end - t_boot, t_end - t0, tag);
    psx_frontend_on_savestate_notify(1, slot, 1);
    // Every buffer is freed: the resume does not come back.
    psx_scheduler_resume_at(cpu->pc);
}

}  // namespace

extern "C" {

// Switching off only clears the block and leaves the rest alone. Switching on raises a failure
// flag just for an operation that was waiting, so an idle reader sees no false failure.
void savestate_set_title_blocked(int on)
{
    s_title_blocked = on != 0;
    if (!s_title_blocked)
        return;
    if (s_save_pending >= 0 || s_save_defer_slot >= 0)
        s_save_failed = 1;
    if (s_load_pending >= 0)
        s_load_failed = 1;
    s_save_pending = s_load_pending = s_save_defer_slot = -1;
    s_last_save_pc = 0;
    s_status_pending = false;
    // A blob left behind would be taken by the next load in place of its slot file.
    drop_blob();
    // Runs after the slots are reset, so it withdraws the request for polling.
    want_poll();
}

int savestate_title_blocked(void) { return s_title_blocked; }

int savestate_request_save_protocol(int slot) { return queue(0, slot); }

int savestate_request_load_protocol(int slot)
{
    // A slot load must not pick up a blob queued earlier, because serve_load prefers the blob.
    drop_blob();
    return queue(1, slot);
}

int savestate_request_save(int slot) { return netplay_refusal() ? 0 : queue(0, slot); }
int savestate_request_load(int slot) { return netplay_refusal() ? 0 : savestate_request_load_protocol(slot); }

int savestate_request_load_blob_protocol(const uint8_t* data, size_t size)
{
    if (s_title_blocked) {
        const char* text = "Save states are unavailable in this game mode";
        std::fprintf(stderr, "savestate: %s\n", text);
        psx_frontend_on_savestate_refused(1, -1, text);
        return 0;
    }
    if (!savestate_configured()) {
        std::fprintf(stderr, "savestate: load_blob — not configured\n");
        return 0;
    }
    if (!data || size < 1 || size > BOOT_STATE_MAX_BYTES)
        return 0;
    if (!psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "savestate: load_blob requires the HLE scheduler\n");
        return 0;
    }
    // The copy is made before the old blob is dropped, so a failed allocation leaves a load that
    // was already queued as it was. The caller may free its own data once this returns.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
    if (!copy) {
        std::fprintf(stderr, "savestate: load_blob malloc(%zu) failed\n", size);
        return 0;
    }
    std::memcpy(copy, data, size);
    drop_blob();
    s_load_blob = copy;
    s_load_blob_len = size;
    // Slot 0 only satisfies the range check; the status and hooks report it for a blob load, but
    // its file is not read.
    if (queue(1, 0))
        return 1;
    drop_blob();
    return 0;
}

void savestate_poll(CPUState* cpu, uint32_t hint)
{
    // During an exception or a mod hook the request stays queued and is looked at again at a later
    // check.
    if ((s_save_pending < 0 && s_load_pending < 0) || !cpu || psx_get_in_exception() || mod_hook_running())
        return;
    if (s_save_pending >= 0 && !serve_save(cpu, hint))
        return;  // a load waits behind a waiting save
    // A finished save may have been the last request, so the polling flag is worked out again
    // before a load that may not return.
    want_poll();
    if (s_load_pending >= 0)
        serve_load(cpu);
}

int savestate_pending(void) { return s_save_pending >= 0 || s_load_pending >= 0; }

int savestate_status_json(char* buffer, size_t size)
{
    if (!buffer || !size)
        return 0;
    const int n = std::snprintf(buffer, size,
                                "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d",
                                s_status_generation, s_status_pending ? 1 : 0, s_status_last_ok,
                                s_status_last_load ? "load" : "save", s_status_last_slot);
    // A length equal to size means the text was cut to make room for the terminator, so that
    // counts as not fitting.
    return n > 0 && size_t(n) < size;
}

int savestate_take_load_completed(void)
{
    // Reading clears the flag, so one result is reported once and a second call gives 0.
    const int v = s_load_completed;
    s_load_completed = 0;
    return v;
}
int savestate_take_load_failed(void)
{
    const int v = s_load_failed;
    s_load_failed = 0;
    return v;
}
int savestate_take_save_failed(void)
{
    const int v = s_save_failed;
    s_save_failed = 0;
    return v;
}
// Reading this doesn't clear it; a new save request, a failed save or the title block sets it back
// to 0.
uint32_t savestate_last_save_pc(void) { return s_last_save_pc; }

}  // extern "C"
