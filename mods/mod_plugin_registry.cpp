// The registry tables. Function-local statics, so that a static constructor
// of another file may register before main without an order problem; the
// objects of built-in plugins reach the program only because the runtime is
// linked whole.
#include "mods/mod_plugin_registry.h"

namespace KestravinV4 {

// Callers share the one live table. Map nodes do not move on insertion, so the pointers
// entry_for() and find() hand out stay valid while other ids are added, until the table is
// cleared.
std::map<std::string, RegisteredPlugin>& registered_plugins()
{
    static std::map<std::string, RegisteredPlugin> table;
    return table;
}

namespace {

// Guest addresses alias across KUSEG, KSEG0 and KSEG1 in their low 29 bits.
constexpr uint32_t k_physical_mask = 0x1FFFFFFFu;
// Both ends are inclusive and compared after masking: 0x8F000010 and 0xAF000010 both give
// 0x0F000010, which lies inside.
constexpr uint32_t k_guest_function_first = 0x0F000000u;
constexpr uint32_t k_guest_function_last = 0x0FFFFFFFu;
// Instruction hooks lie in the largest RAM window the machine may have.
constexpr uint32_t k_instruction_mask = 0x1FFFFFFCu;
// Exclusive bound of 8 MiB: the last word a hook can name is 0x007FFFFC.
constexpr uint32_t k_ram_window = 0x00800000u;
// The end of KSEG1. It is checked on the unmasked address, because masking would fold a higher one
// such as 0xC0001000 into plain RAM at 0x00001000.
constexpr uint32_t k_last_segment_address = 0xBFFFFFFFu;

// The id's entry, created empty when new: an entry is made before the
// rules of the kind are checked, and a refusal leaves it empty.
RegisteredPlugin* entry_for(const std::string& id)
{
    return mod_valid_identifier(id) ? &registered_plugins()[id] : nullptr;
}

// slot is a pointer to a data member, so one body serves the activation, vblank and savestate
// callbacks. A slot that is already set refuses the new callback, even the same one again.
bool register_single(const std::string& id, void (*callback)(), void (*RegisteredPlugin::*slot)())
{
    RegisteredPlugin* p = entry_for(id);
    // p is tested first, since the slot can be read only through a real entry.
    if (!p || !callback || p->*slot)
        return false;
    p->*slot = callback;
    return true;
}

// Entry hooks and filters share one list, so a filter is also refused where the plugin already has
// an entry hook, and the other way round.
bool register_entry_hook(const std::string& id, const ModFunctionEntryHook& hook)
{
    RegisteredPlugin* p = entry_for(id);
    if (!p || (!hook.entry && !hook.filter) || hook.address == 0)
        return false;
    // 0x80010000 and 0xA0010000 both mask to 0x00010000, so the second is refused. Both sides are
    // masked here because the list keeps addresses as given.
    for (const ModFunctionEntryHook& h : p->function_entry_hooks)
        if ((h.address & k_physical_mask) == (hook.address & k_physical_mask))
            return false;
    p->function_entry_hooks.push_back(hook);
    return true;
}

// Tells a real registration from the empty entry that a refused one may leave. A new kind added to
// RegisteredPlugin must be tested here as well, or a plugin with only that kind counts as not
// registered.
bool has_any(const RegisteredPlugin& p)
{
    return p.savestate || p.activation || p.vblank || !p.function_entry_hooks.empty() ||
           !p.guest_functions.empty() || !p.instruction_hooks.empty();
}

// Looks up with find() and not operator[], so asking about an unknown id does not add an entry.
const RegisteredPlugin* find(const std::string& id)
{
    const auto& table = registered_plugins();
    const auto it = table.find(id);
    return it == table.end() ? nullptr : &it->second;
}

}  // namespace

bool mod_register_activation_plugin(const std::string& id, void (*callback)())
{
    return register_single(id, callback, &RegisteredPlugin::activation);
}

bool mod_register_vblank_plugin(const std::string& id, void (*callback)())
{
    return register_single(id, callback, &RegisteredPlugin::vblank);
}

bool mod_register_savestate_plugin(const std::string& id, void (*callback)())
{
    return register_single(id, callback, &RegisteredPlugin::savestate);
}

bool mod_register_function_entry_plugin(const std::string& id, uint32_t address,
                                        void (*entry)(CPUState*, uint32_t))
{
    return register_entry_hook(id, ModFunctionEntryHook{address, entry, nullptr});
}

bool mod_register_function_filter_plugin(const std::string& id, uint32_t address,
                                         int32_t (*filter)(CPUState*, uint32_t))
{
    return register_entry_hook(id, ModFunctionEntryHook{address, nullptr, filter});
}

bool mod_register_guest_function_plugin(const std::string& id, uint32_t address,
                                        void (*callback)(CPUState*, uint32_t))
{
    RegisteredPlugin* p = entry_for(id);
    const uint32_t physical = address & k_physical_mask;
    if (!p || !callback || address > k_last_segment_address || (address & 3u) != 0 ||
        physical < k_guest_function_first || physical > k_guest_function_last)
        return false;
    // One function per word whoever registered it: a guest jump must reach
    // exactly one.
    for (const auto& [other_id, other] : registered_plugins())
        for (const ModFunctionEntryHook& f : other.guest_functions)
            if (f.address == physical)
                return false;
    // Stored masked, so the duplicate search above can compare addresses directly. That search
    // covers the plugin's own list too, since its entry is in the table by then.
    p->guest_functions.push_back(ModFunctionEntryHook{physical, callback, nullptr});
    return true;
}

bool mod_register_instruction_plugin(const std::string& id, uint32_t address, uint32_t expected_word,
                                     void (*callback)(CPUState*, uint32_t))
{
    RegisteredPlugin* p = entry_for(id);
    // The mask also drops the two lowest bits, so alignment has to be tested on address itself:
    // 0x80012346 would otherwise pass as 0x00012344.
    const uint32_t physical = address & k_instruction_mask;
    if (!p || !callback || (address & 3u) != 0 || address > k_last_segment_address || physical >= k_ram_window)
        return false;
    // Only this plugin's own list is searched, unlike guest functions, which are unique across the
    // whole table.
    for (const ModInstructionHook& h : p->instruction_hooks)
        if (h.address == physical)
            return false;
    p->instruction_hooks.push_back(ModInstructionHook{physical, expected_word, callback});
    return true;
}

bool mod_plugin_registered(const std::string& id)
{
    const RegisteredPlugin* p = find(id);
    return p && has_any(*p);
}

std::vector<std::string> mod_registered_plugin_ids()
{
    // A savestate callback or instruction hooks alone give a plan nothing
    // to switch on.
    std::vector<std::string> ids;
    for (const auto& [id, p] : registered_plugins())
        if (p.activation || p.vblank || !p.function_entry_hooks.empty() || !p.guest_functions.empty())
            ids.push_back(id);
    return ids;
}

std::vector<ModFunctionEntryHook> mod_function_entry_hooks(const std::string& id)
{
    const RegisteredPlugin* p = find(id);
    return p ? p->function_entry_hooks : std::vector<ModFunctionEntryHook>{};
}

std::vector<ModFunctionEntryHook> mod_guest_functions(const std::string& id)
{
    const RegisteredPlugin* p = find(id);
    return p ? p->guest_functions : std::vector<ModFunctionEntryHook>{};
}

std::vector<ModInstructionHook> mod_instruction_hooks(const std::string& id)
{
    const RegisteredPlugin* p = find(id);
    return p ? p->instruction_hooks : std::vector<ModInstructionHook>{};
}

void mod_invoke_activation_plugin(const std::string& id)
{
    const RegisteredPlugin* p = find(id);
    if (p && p->activation)
        p->activation();
}

void mod_invoke_vblank_plugin(const std::string& id)
{
    const RegisteredPlugin* p = find(id);
    if (p && p->vblank)
        p->vblank();
}

void mod_invoke_savestate_plugin(const std::string& id)
{
    const RegisteredPlugin* p = find(id);
    if (p && p->savestate)
        p->savestate();
}

// This ends the life of the entries, so pointers from earlier lookups must not be used afterwards.
// Media preparers and built-in resolvers stay.
void mod_clear_plugins_for_tests() { registered_plugins().clear(); }

std::map<std::string, MediaPreparer>& media_preparers()
{
    static std::map<std::string, MediaPreparer> table;
    return table;
}

bool mod_register_media_preparer(const std::string& id, ModMediaPreparerFn primary, ModMediaPreparerFn alternate)
{
    // An empty alternate is accepted; prepare_resources() then fails if it is asked to use it.
    if (!mod_valid_identifier(id) || !primary)
        return false;
    // emplace() leaves an existing entry as it is and second is false then, so a duplicate id is
    // refused without a search beforehand.
    return media_preparers().emplace(id, MediaPreparer{std::move(primary), std::move(alternate)}).second;
}

std::map<std::string, ModBuiltinResolver>& builtin_resolvers()
{
    static std::map<std::string, ModBuiltinResolver> table;
    return table;
}

bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver)
{
    if (!mod_valid_identifier(id) || !resolver)
        return false;
    // The first resolver under an id stays; contribute_builtin() later finds it by the text after
    // "builtin:".
    return builtin_resolvers().emplace(id, std::move(resolver)).second;
}

void mod_clear_builtin_resolvers_for_tests() { builtin_resolvers().clear(); }

}  // namespace KestravinV4

extern "C" {

int psx_mod_register_activation_plugin(const char* id, void (*callback)(void))
{
    // The null test must come first, because building a std::string from a null pointer is
    // undefined. The bool result converts to 1 or 0.
    return id && KestravinV4::mod_register_activation_plugin(id, callback);
}

int psx_mod_register_vblank_plugin(const char* id, void (*callback)(void))
{
    return id && KestravinV4::mod_register_vblank_plugin(id, callback);
}

int psx_mod_register_savestate_plugin(const char* id, void (*callback)(void))
{
    return id && KestravinV4::mod_register_savestate_plugin(id, callback);
}

// These two refuse a hopeless request before it can leave an empty entry.
int psx_mod_register_function_entry_plugin(const char* id, uint32_t address, void (*entry)(CPUState*, uint32_t))
{
    return id && address && entry && KestravinV4::mod_register_function_entry_plugin(id, address, entry);
}

int psx_mod_register_function_filter_plugin(const char* id, uint32_t address,
                                            int32_t (*filter)(CPUState*, uint32_t))
{
    return id && address && filter && KestravinV4::mod_register_function_filter_plugin(id, address, filter);
}

int psx_mod_register_guest_function_plugin(const char* id, uint32_t address,
                                           void (*callback)(CPUState*, uint32_t))
{
    // A null callback or a bad address goes through to the C++ function, which refuses it after
    // the id's entry was made.
    return id && KestravinV4::mod_register_guest_function_plugin(id, address, callback);
}

int psx_mod_register_instruction_plugin(const char* id, uint32_t address, uint32_t expected_word,
                                        void (*callback)(CPUState*, uint32_t))
{
    return id && KestravinV4::mod_register_instruction_plugin(id, address, expected_word, callback);
}

}  // extern "C"
