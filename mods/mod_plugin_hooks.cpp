// Plugins at work: activation at launch, the per-vblank calls, and the three
// hook tables the dispatchers search (function entries, guest functions,
// instructions), plus the netplay entry hooks game modules install.
//
// Every table is keyed by the physical address (the low 29 bits) so segment
// aliases of one function meet one entry, sorted once when it is built and
// searched by bisection: nothing here allocates on a dispatch. The call
// context (current plugin, CPU, finished flag, entry depth) is saved and put
// back by hand on every way out rather than by a guard object, because a
// hook may end in a guest long jump that no destructor would see; the long
// jumps restore it themselves through the context save and restore below.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "enhance/hd_textures.h"
#include "enhance/projection_track.h"
#include "enhance/widescreen.h"
#include "mods/launch_timing.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/psx_memory.h"
#include "state/netplay.h"

namespace KestravinV4 {
namespace {

// 0x80012340, 0xA0012340 and 0x00012340 all become 0x00012340.
constexpr uint32_t k_phys_mask = 0x1FFFFFFFu;

// One row of the entry, guest function and game tables. The plugin pointer leads into the
// committed plan's plugin list, so the plugin tables have to be emptied before that plan is
// replaced.
struct ActiveFunctionEntryHook {
    uint32_t address;  // physical
    // Returns nothing; a plugin's entry claims the function by calling psx_mod_finish_function.
    void (*entry)(CPUState*, uint32_t);
    // Claims the function by returning nonzero. Either callback may be null in the entry tables.
    int32_t (*filter)(CPUState*, uint32_t);
    const ModResolution::Plugin* plugin;  // null for a game's netplay hook
};

struct ActiveInstructionHook {
    uint32_t address;  // physical
    // The instruction the hook was written for; at any other word the hook stays silent.
    uint32_t expected_word;
    void (*callback)(CPUState*, uint32_t);
    const ModResolution::Plugin* plugin;
};

std::vector<ActiveFunctionEntryHook>& active_function_entry_hooks()
{
    static std::vector<ActiveFunctionEntryHook> t;
    return t;
}
std::vector<ActiveFunctionEntryHook>& active_guest_functions()
{
    static std::vector<ActiveFunctionEntryHook> t;
    return t;
}
std::vector<ActiveInstructionHook>& active_instruction_hooks()
{
    static std::vector<ActiveInstructionHook> t;
    return t;
}
// Filled by registration, not from the plan, so clear_function_entry_hooks leaves it alone and its
// rows survive a plan swap.
std::vector<ActiveFunctionEntryHook>& game_netplay_entry_hooks()
{
    static std::vector<ActiveFunctionEntryHook> t;
    return t;
}

// How many plugin entry hooks are on the stack. A long jump out of one skips the decrement, which
// is why the saved context carries this number.
int32_t s_function_entry_depth = 0;

// Each nested call keeps its own copy on the host stack, so a hook that sets off another hook gets
// its own context back afterwards.
struct CallContext {
    const ModResolution::Plugin* plugin;
    CPUState* cpu;
    bool finished;
};

CallContext keep_call_context(const RuntimeMods& s) { return {s.current_plugin, s.current_cpu, s.current_finished}; }
void restore_call_context(RuntimeMods& s, const CallContext& c)
{
    s.current_plugin = c.plugin;
    s.current_cpu = c.cpu;
    s.current_finished = c.finished;
}
// Clears the finished flag so that a request made by an outer hook is not taken for one by this
// plugin.
void enter_plugin(RuntimeMods& s, const ModResolution::Plugin* plugin, CPUState* cpu)
{
    s.current_plugin = plugin;
    s.current_cpu = cpu;
    s.current_finished = false;
}

bool plan_committed(const RuntimeMods& s) { return s.initialized && s.plan.ok; }

// Own-view netplay runs no plugin code on the shared machine outside a
// local-view pass; no such pass exists in this build.
bool own_view_forbids(const RuntimeMods& s) { return s.netplay_view; }

// Returns the half-open range of rows for one physical address, empty if there are none. The table
// must be sorted. With rows at 0x100, 0x200, 0x200 and 0x300, a lookup of 0x80000200 gives rows 1
// and 2. The pointers lead into the vector, so the table must not grow or be cleared while a
// caller walks them.
template <typename T>
std::pair<const T*, const T*> hooks_at(const std::vector<T>& table, uint32_t address)
{
    const uint32_t key = address & k_phys_mask;
    auto first = std::lower_bound(table.begin(), table.end(), key,
                                  [](const T& h, uint32_t k) { return h.address < k; });
    auto last = first;
    while (last != table.end() && last->address == key)
        ++last;
    return {table.data() + (first - table.begin()), table.data() + (last - table.begin())};
}

// Stable, so hooks on one address run in the order they were added: plan order for plugins,
// registration order for the game.
template <typename T>
void sort_by_address(std::vector<T>& table)
{
    std::stable_sort(table.begin(), table.end(), [](const T& a, const T& b) { return a.address < b.address; });
}

// The entry dispatcher leaves at once when this count is zero, so it must be refreshed after every
// change to either table; left at zero, newly added hooks would not run.
void update_function_entry_count()
{
    g_psx_mod_function_entry_hooks =
        uint32_t(active_function_entry_hooks().size() + game_netplay_entry_hooks().size());
}

// The environment is read once per process, and only the exact text "1" turns this on.
bool game_filter_offline_probe()
{
    static const bool on = [] {
        const char* v = std::getenv("PSX_GAME_FILTER_OFFLINE_PROBE");
        return v && std::strcmp(v, "1") == 0;
    }();
    return on;
}

// The last stop for a function entry, after the plugins' hooks. Outside netplay, and without the
// probe, the game's hooks stay idle even though they are counted. A nonzero result means a filter
// took the function.
int game_netplay_function_entry(CPUState* cpu, uint32_t address)
{
    const auto& table = game_netplay_entry_hooks();
    if (table.empty())
        return 0;
    if (!psx_netplay_active() && !game_filter_offline_probe())
        return 0;
    auto [h, end] = hooks_at(table, address);
    for (; h != end; ++h) {
        if (h->entry)
            h->entry(cpu, address);
        if (h->filter && h->filter(cpu, address) != 0) {
            // Register 31 holds the return address on MIPS, so the guest goes on as if the
            // function had already returned.
            cpu->pc = cpu->gpr[31];
            return 1;
        }
    }
    return 0;
}

// Nonzero while a hook runs on a copied CPU below; psx_mod_finish_function refuses requests during
// that time, through mod_host_output_scope.
int32_t s_host_output_depth = 0;

// Own view outside a local-view pass: host-output plugins see a copy of the
// machine whose stores go nowhere; the guest function always runs.
int host_output_function_entry(RuntimeMods& s, CPUState* cpu, uint32_t address)
{
    auto [h, end] = hooks_at(active_function_entry_hooks(), address);
    for (; h != end; ++h) {
        // Filters are passed over here: their only effect is to claim the function, which
        // host-output plugins may not do.
        if (!h->plugin || !h->plugin->host_output || !h->entry)
            continue;
        // A fresh copy for each hook, so register changes made by one reach neither the next hook
        // nor the guest. Replacing all six accessors matters, since one left in place would still
        // lead to the real machine.
        CPUState copy;
        std::memcpy(&copy, cpu, sizeof copy);
        copy.read_word = ho_peek_word;
        copy.write_word = ho_drop_word;
        copy.read_half = ho_peek_half;
        copy.write_half = ho_drop_half;
        copy.read_byte = ho_peek_byte;
        copy.write_byte = ho_drop_byte;
        const CallContext kept = keep_call_context(s);
        enter_plugin(s, h->plugin, &copy);
        s_host_output_depth++;
        h->entry(&copy, address);
        s_host_output_depth--;
        restore_call_context(s, kept);
    }
    // The game's own hooks get the real CPU, and their answer is the one the dispatcher sees.
    return game_netplay_function_entry(cpu, address);
}

}  // namespace

// Must come before a plan swap, because the rows point into the old plan. The entry count is
// recomputed, not zeroed, so the game's netplay hooks keep running.
void clear_function_entry_hooks()
{
    active_function_entry_hooks().clear();
    active_guest_functions().clear();
    active_instruction_hooks().clear();
    g_psx_mod_guest_functions = 0;
    g_psx_mod_instruction_hooks = 0;
    update_function_entry_count();
}

bool mod_host_output_write_blocked()
{
    const RuntimeMods& s = state();
    if (!s.netplay_view)
        return false;
    // The second test covers a host-output plugin that is current without having come through the
    // copied-CPU path.
    return s_host_output_depth > 0 || (s.current_plugin && s.current_plugin->host_output);
}

bool mod_host_output_scope() { return s_host_output_depth > 0 && state().netplay_view; }

}  // namespace KestravinV4

using namespace KestravinV4;

extern "C" {

// Works in two passes: every plugin's activation callback runs first, then the hook tables are
// rebuilt from the registry. The resets come before the callbacks so that what a plugin asks for
// survives, and they happen even without a committed plan, so nothing lingers from an earlier
// session.
void mod_runtime_activate_plugins(void)
{
    HostLaunchTimingScope stage(k_launch_stage_plugin_activation);
    gpu_ws_set_native_scene_predicate(nullptr);
    psx_projection_reset_session();
    psx_ram_reset_size_request();
    gpu_hd_textures_shutdown();
    RuntimeMods& s = state();
    if (plan_committed(s)) {
        // Plugins add their disc data again in the callbacks; without this a second activation
        // would pile it on top of the first.
        s.disc_extents.clear();
        s.audio_tracks.clear();
        s.extent_start_lba = 0;
        s.activating = true;
        for (const ModResolution::Plugin& plugin : s.plan.plugins) {
            HostLaunchTimingScope callback(k_launch_stage_plugin_callback, plugin.package.c_str(),
                                           plugin.feature.c_str());
            const CallContext kept = keep_call_context(s);
            // There is no guest CPU during activation, so a request to finish a function is
            // refused.
            enter_plugin(s, &plugin, nullptr);
            mod_invoke_activation_plugin(plugin.id);
            restore_call_context(s, kept);
            callback.set_ok(true);
        }
        s.activating = false;
    }
    clear_function_entry_hooks();
    if (plan_committed(s)) {
        auto& entries = active_function_entry_hooks();
        auto& guest = active_guest_functions();
        auto& insns = active_instruction_hooks();
        for (const ModResolution::Plugin& plugin : s.plan.plugins) {
            for (const ModFunctionEntryHook& h : mod_function_entry_hooks(plugin.id))
                entries.push_back({h.address & k_phys_mask, h.entry, h.filter, &plugin});
            // The filter stays null, since a guest function hook replaces the function outright
            // and has nothing to decide.
            for (const ModFunctionEntryHook& h : mod_guest_functions(plugin.id))
                guest.push_back({h.address & k_phys_mask, h.entry, nullptr, &plugin});
            for (const ModInstructionHook& h : mod_instruction_hooks(plugin.id))
                insns.push_back({h.address & k_phys_mask, h.expected_word, h.callback, &plugin});
        }
        // hooks_at bisects these tables, so they must be sorted before the first dispatch.
        sort_by_address(entries);
        sort_by_address(guest);
        sort_by_address(insns);
        g_psx_mod_guest_functions = uint32_t(guest.size());
        g_psx_mod_instruction_hooks = uint32_t(insns.size());
        update_function_entry_count();
    }
    stage.set_ok(true);
}

void mod_runtime_on_vblank(void)
{
    // Counted before the checks, so the counter advances without a plan and in a netplay view too.
    g_mod_vblanks++;
    RuntimeMods& s = state();
    if (!plan_committed(s) || s.netplay_view)
        return;
    // One save is enough for the loop, as enter_plugin overwrites the whole context for each
    // plugin.
    const CallContext kept = keep_call_context(s);
    for (const ModResolution::Plugin& plugin : s.plan.plugins) {
        enter_plugin(s, &plugin, nullptr);
        mod_invoke_vblank_plugin(plugin.id);
    }
    restore_call_context(s, kept);
}

// Replaces a guest function. Only the first hook at the address runs, which is the earliest in
// plan order; 1 means the guest code is to be skipped.
int psx_mod_dispatch_guest_function(CPUState* cpu, uint32_t address)
{
    // Higher addresses are not aliases of the lower segments, yet the mask would fold them
    // together: 0xC0012340 would match a hook at 0x00012340.
    if (address > 0xBFFFFFFFu || !cpu || g_psx_mod_guest_functions == 0)
        return 0;
    RuntimeMods& s = state();
    if (own_view_forbids(s))
        return 0;
    auto [h, end] = hooks_at(active_guest_functions(), address);
    if (h == end)
        return 0;
    const CallContext kept = keep_call_context(s);
    enter_plugin(s, h->plugin, cpu);
    h->entry(cpu, address);
    restore_call_context(s, kept);
    // Read after the hook has run, so a hook that uses register 31 has to put the return address
    // back.
    cpu->pc = cpu->gpr[31];
    return 1;
}

// Runs every plugin hook at the address in plan order until one claims the function, then skips
// the remaining ones and the game's hooks. Only an unclaimed entry reaches
// game_netplay_function_entry.
int psx_mod_function_entry(CPUState* cpu, uint32_t address)
{
    if (!cpu || g_psx_mod_function_entry_hooks == 0)
        return 0;
    RuntimeMods& s = state();
    if (own_view_forbids(s))
        return host_output_function_entry(s, cpu, address);
    auto [h, end] = hooks_at(active_function_entry_hooks(), address);
    for (; h != end; ++h) {
        const CallContext kept = keep_call_context(s);
        s.current_plugin = h->plugin;
        s_function_entry_depth++;
        s.current_cpu = cpu;
        s.current_finished = false;
        bool taken = false;
        if (h->entry) {
            h->entry(cpu, address);
            // The flag must be read here, before the context is put back, because restoring it
            // overwrites the flag with the outer call's value. A claim by the entry also keeps
            // this row's filter from running.
            taken = s.current_finished;
        }
        if (!taken && h->filter)
            taken = h->filter(cpu, address) != 0;
        s_function_entry_depth--;
        if (taken) {
            cpu->pc = cpu->gpr[31];
            restore_call_context(s, kept);
            return 1;
        }
        restore_call_context(s, kept);
    }
    return game_netplay_function_entry(cpu, address);
}

void psx_mod_instruction(CPUState* cpu, uint32_t pc, uint32_t insn)
{
    if (pc > 0xBFFFFFFFu || !cpu || g_psx_mod_instruction_hooks == 0)
        return;
    RuntimeMods& s = state();
    if (own_view_forbids(s))
        return;
    auto [h, end] = hooks_at(active_instruction_hooks(), pc);
    for (; h != end; ++h) {
        // Both the word being executed and the word now in memory must be the expected one. This
        // keeps the hook quiet when other code occupies the address, or when an earlier hook in
        // this loop has just changed the word.
        if (h->expected_word != insn || psx_mod_read_word(pc) != insn)
            continue;
        const CallContext kept = keep_call_context(s);
        // The null CPU makes psx_mod_finish_function refuse, since an instruction hook has no
        // function to finish.
        enter_plugin(s, h->plugin, nullptr);
        const uint32_t before = cpu->pc;
        h->callback(cpu, pc);
        restore_call_context(s, kept);
        if (cpu->pc != before) {
            // The interpreter has already decoded this instruction and its
            // delay slot: a moved PC cannot be honoured without corrupting it.
            std::fprintf(stderr, "kestravin: instruction hook at 0x%08X changed the PC\n", pc);
            std::abort();
        }
    }
    // Register 0 reads as zero on MIPS, so anything a callback stored there is wiped before the
    // guest goes on.
    cpu->gpr[0] = 0;
}

// Only raises a flag; the hook itself runs on to its end, and psx_mod_function_entry acts on the
// flag afterwards. The CPU must be the one handed to the current hook. In a guest function hook
// the call succeeds but changes nothing, as that dispatcher skips the function anyway.
int psx_mod_finish_function(CPUState* cpu)
{
    RuntimeMods& s = state();
    if (mod_host_output_scope())
        return 0;
    if (!cpu || cpu != s.current_cpu || !s.current_plugin)
        return 0;
    s.current_finished = true;
    return 1;
}

// The depth is counted only around the plugin hooks in psx_mod_function_entry, so a guest function
// or instruction hook does not raise it by itself.
int psx_mod_function_entry_active(void) { return s_function_entry_depth != 0 ? 1 : 0; }

// Taken before a point that a guest long jump may return to, and handed to the restore below after
// landing, in place of the clean-up the jump skipped. It holds a pointer into the plan, so it must
// not outlive a plan swap.
void mod_runtime_function_entry_context_save(ModFunctionEntryContext* out)
{
    if (!out)
        return;
    const RuntimeMods& s = state();
    *out = {s_function_entry_depth, s.current_plugin, s.current_cpu, s.current_finished ? 1 : 0};
}

void mod_runtime_function_entry_context_restore(const ModFunctionEntryContext* in)
{
    // Null stands for the empty context, which drops whatever hook was thought to be running.
    const ModFunctionEntryContext c = in ? *in : ModFunctionEntryContext{};
    RuntimeMods& s = state();
    s_function_entry_depth = c.depth;
    s.current_plugin = static_cast<const ModResolution::Plugin*>(c.plugin);
    s.current_cpu = c.ctx;
    s.current_finished = c.finished != 0;
}

// Registering the same callbacks again at the same physical address succeeds without adding a row,
// so a repeated set-up does not make a hook run twice. 0x80012340 and 0x00012340 count as the same
// address here. Address 0 is refused.
static int register_game_netplay_hook(uint32_t address, void (*entry)(CPUState*, uint32_t),
                                      int32_t (*filter)(CPUState*, uint32_t))
{
    if (address == 0 || (!entry && !filter))
        return 0;
    auto& table = game_netplay_entry_hooks();
    const uint32_t key = address & k_phys_mask;
    for (const ActiveFunctionEntryHook& h : table)
        if (h.address == key && h.entry == entry && h.filter == filter)
            return 1;
    table.push_back({key, entry, filter, nullptr});
    // Sorted on each registration, because a lookup may follow at any time.
    sort_by_address(table);
    update_function_entry_count();
    return 1;
}

// Entries and filters are registered separately, so a function with both has two rows, run in the
// order they were registered.
int psx_game_register_netplay_function_entry(uint32_t address, void (*entry)(CPUState*, uint32_t))
{
    return entry ? register_game_netplay_hook(address, entry, nullptr) : 0;
}

int psx_game_register_netplay_function_filter(uint32_t address, int32_t (*filter)(CPUState*, uint32_t))
{
    return filter ? register_game_netplay_hook(address, nullptr, filter) : 0;
}

}  // extern "C"
