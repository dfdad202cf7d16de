// The plan's executable patches: written into guest RAM when the game first
// reaches its entry point (the BIOS has loaded the executable, none of it
// has run), all of them or none, and written again over the RAM a savestate
// load brings back. A write's guard is the bytes it expects at its address;
// the patch goes through the bus as a host store, so the text guard sees
// the changed words, and every rewritten range is marked as code so that
// translated code for the stock bytes stops running there.
//
// The entry-point test runs on every dispatch: three tests of the record
// and a return, nothing else, once the entry point has been dealt with.
#include <cstdio>
#include <map>

#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_memory.h"

namespace KestravinV4 {

namespace {

constexpr uint32_t k_phys_mask = 0x1FFFFFFFu;

// Bound once, so the dispatch test reads the record without the guard of
// state()'s first use.
RuntimeMods& s_mods = state();

bool is_main(const ModResolution::Write& w) { return w.target == ModPatchTarget::main_exe; }

// The bytes the plan's executable writes leave in RAM, by guest address; a
// later write of an address wins.
using PlanBytes = std::map<uint32_t, uint8_t>;

PlanBytes plan_bytes(const ModResolution& plan)
{
    PlanBytes bytes;
    for (const ModResolution::Write& w : plan.writes) {
        if (!is_main(w))
            continue;
        const uint32_t base = uint32_t(w.address);
        if (w.fields.empty()) {
            for (size_t i = 0; i < w.replacement.size(); i++)
                bytes[base + uint32_t(i)] = w.replacement[i];
            continue;
        }
        for (const ModResolution::Write::Field& f : w.fields)
            for (size_t i = 0; i < f.bytes.size(); i++)
                bytes[base + uint32_t(f.offset) + uint32_t(i)] = f.bytes[i];
    }
    return bytes;
}

// Every guard byte of every executable write, in plan order, before any
// byte is written. A byte that differs is still accepted when tolerated
// holds the plan's own byte there and RAM has it. False with the address
// of the first byte that is neither.
bool guards_hold(const ModResolution& plan, const PlanBytes* tolerated, uint32_t& failed_at)
{
    for (const ModResolution::Write& w : plan.writes) {
        if (!is_main(w))
            continue;
        for (size_t i = 0; i < w.guard.size(); i++) {
            const uint32_t at = uint32_t(w.address) + uint32_t(i);
            const uint8_t found = psx_read_byte(at);
            if (found == w.guard[i])
                continue;
            if (tolerated) {
                const auto it = tolerated->find(at);
                if (it != tolerated->end() && it->second == found)
                    continue;
            }
            failed_at = at;
            return false;
        }
    }
    return true;
}

void write_run(uint32_t at, const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i < bytes.size(); i++)
        psx_host_write_byte(at + uint32_t(i), bytes[i]);
    dirty_ram_mark_executable_range(at & k_phys_mask, uint32_t(bytes.size()));
}

// One write: its replacement as one run, or each sparse field at its
// offset with the bytes between fields left alone; each run is marked as
// rewritten code on its own.
void apply_main_write(const ModResolution::Write& w)
{
    const uint32_t base = uint32_t(w.address);
    if (w.fields.empty()) {
        write_run(base, w.replacement);
        return;
    }
    for (const ModResolution::Write::Field& f : w.fields)
        write_run(base + uint32_t(f.offset), f.bytes);
}

// Writes every executable write; true when there was one.
bool apply_main_writes(const ModResolution& plan)
{
    bool any = false;
    for (const ModResolution::Write& w : plan.writes)
        if (is_main(w)) {
            apply_main_write(w);
            any = true;
        }
    return any;
}

// The first dispatch of the entry point: the executable is the one the
// BIOS loaded, so the guards must match it exactly. Refused or applied,
// the entry point is not looked at again in this boot.
void reach_entry_point(RuntimeMods& s)
{
    s.exe_writes_done = true;
    if (!s.plan.ok || s.plan.writes.empty())
        return;
    uint32_t failed_at = 0;
    if (!guards_hold(s.plan, nullptr, failed_at)) {
        std::fprintf(stderr,
                     "kestravin: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                     s.plan.fingerprint.c_str(), failed_at);
        return;
    }
    apply_main_writes(s.plan);
    std::printf("kestravin: applied mod plan %s\n", s.plan.fingerprint.c_str());
}

}  // namespace

}  // namespace KestravinV4

extern "C" {

void mod_runtime_on_dispatch(uint32_t addr)
{
    KestravinV4::RuntimeMods& s = KestravinV4::s_mods;
    if (!s.initialized || s.exe_writes_done || (addr & KestravinV4::k_phys_mask) != s.entry_pc)
        return;
    KestravinV4::reach_entry_point(s);
}

// Loaded RAM may hold the stock executable, this plan's patched one, or
// something else (a state of another plan or edition, or one taken before
// the executable was loaded). Whatever this boot did at the entry point,
// the writes go in only where every guard byte is the stock byte or
// already the plan's own; otherwise nothing is written and the entry
// point, should it run again, checks for itself.
void mod_runtime_on_savestate_loaded(void)
{
    using namespace KestravinV4;
    RuntimeMods& s = s_mods;
    if (!s.initialized || !s.plan.ok || s.netplay_view)
        return;
    const PlanBytes tolerated = plan_bytes(s.plan);
    uint32_t failed_at = 0;
    if (!guards_hold(s.plan, &tolerated, failed_at)) {
        std::fprintf(stderr, "kestravin: mod plan %s rejected after savestate restore at 0x%08X (expected-byte "
                             "guard failed)\n",
                     s.plan.fingerprint.c_str(), failed_at);
        s.exe_writes_done = false;
        return;
    }
    const bool applied = apply_main_writes(s.plan);
    s.exe_writes_done = true;
    for (const ModResolution::Plugin& plugin : s.plan.plugins) {
        s.current_plugin = &plugin;
        mod_invoke_savestate_plugin(plugin.id);
        s.current_plugin = nullptr;
    }
    if (applied)
        std::printf("kestravin: reapplied mod plan %s after savestate restore\n", s.plan.fingerprint.c_str());
}

}  // extern "C"
