// The mod runtime's services to the machine core and the disc. Minimal form:
// no plugin is loaded and no plan committed, so nothing is replaced, no hook
// is ever in progress and the disc is the image as it stands.
#include "mods/mod_runtime.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_memory.h"
#include "runtime/spu/spu.h"

namespace {

// Named counters: the first 128 names get a slot each.
constexpr int k_counter_slots = 128;
struct ModCounter {
    const char* name;
    uint64_t value;
    uint64_t last_vblank;
};
ModCounter s_counters[k_counter_slots];
int s_counter_count = 0;
uint64_t s_counter_overflow = 0;
uint64_t s_vblanks = 0;

}  // namespace

extern "C" {
uint32_t g_psx_mod_guest_functions = 0;
uint32_t g_psx_mod_instruction_hooks = 0;
uint32_t g_psx_mod_function_entry_hooks = 0;
static ModFunctionEntryContext s_entry_ctx{};

int psx_mod_dispatch_guest_function(CPUState*, uint32_t) { return 0; }
void mod_runtime_on_dispatch(uint32_t) {}
void psx_mod_instruction(CPUState*, uint32_t, uint32_t) {}
int psx_mod_function_entry(CPUState*, uint32_t) { return 0; }

void mod_runtime_function_entry_context_save(ModFunctionEntryContext* out)
{
    if (out)
        *out = s_entry_ctx;
}

void mod_runtime_function_entry_context_restore(const ModFunctionEntryContext* in)
{
    s_entry_ctx = in ? *in : ModFunctionEntryContext{};
}

int mod_texture_bank_batchable(int, int, int) { return 0; }
const uint16_t* mod_texture_bank_pixels(uint32_t, uint32_t*, uint32_t*) { return nullptr; }
int psx_mod_option_value(const char*, const char*, const char*, char*, uint32_t) { return 0; }

void mod_runtime_on_vblank(void) { s_vblanks++; }
uint32_t mod_runtime_disc_extent_start(void) { return 0; }
uint32_t mod_runtime_disc_sector_count(uint32_t n) { return n; }
int mod_runtime_read_disc_extent(uint32_t, int, uint8_t*, uint32_t) { return 0; }
void mod_runtime_patch_disc_sector(uint32_t, int, uint8_t*, uint32_t) {}
int mod_runtime_cdda_track_count(void) { return 0; }
uint32_t mod_runtime_cdda_track_start(int) { return 0; }
int mod_runtime_read_cdda_sector(uint32_t, uint8_t*, uint32_t, uint32_t*) { return 0; }

int psx_mod_spu_sample_bank(uint32_t index, const void* data, uint32_t length)
{
    return spu_register_sample_bank(index, data, length);
}
int psx_mod_spu_bind_voice_bank(uint32_t voice, uint32_t bank) { return spu_bind_next_voice_bank(voice, bank); }
int psx_mod_spu_private_voice_play(uint32_t voice, uint32_t bank, const SpuPrivateVoiceParams* params, uint32_t mode)
{
    return spu_private_voice_play(voice, bank, params, mode);
}
int psx_mod_spu_private_voice_stop(uint32_t mask) { return spu_private_voice_stop(mask); }
int psx_mod_spu_private_voice_volume(uint32_t voice, uint16_t left, uint16_t right)
{
    return spu_private_voice_volume(voice, left, right);
}
uint32_t psx_mod_spu_private_voice_active(void) { return spu_private_voice_active(); }

uint8_t psx_mod_read_byte(uint32_t addr) { return psx_read_byte(addr); }

void psx_mod_counter_add(const char* name, uint32_t amount)
{
    if (!name || !name[0])
        return;
    for (int i = 0; i < s_counter_count; i++) {
        ModCounter& c = s_counters[i];
        if (c.name == name || std::strcmp(c.name, name) == 0) {
            c.value += amount;
            c.last_vblank = s_vblanks;
            return;
        }
    }
    if (s_counter_count == k_counter_slots) {
        s_counter_overflow += amount;
        return;
    }
    s_counters[s_counter_count++] = {name, amount, s_vblanks};
}
}

// ---- start-up's services -------------------------------------------------------------
#include <set>
#include <system_error>

#include "mods/mod_package_manager.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// The session's packages and selections.
ModPackageManager s_manager;

}  // namespace

ModPluginAudit mod_audit_registered_plugins(const std::vector<fs::path>& roots)
{
    ModPluginAudit audit;
    std::set<std::string> declared;
    for (const fs::path& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) {
            audit.errors.push_back(root.string() + ": not a directory");
            continue;
        }
        fs::recursive_directory_iterator it(root, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->path().filename() != "manifest.toml" || !fs::is_regular_file(it->path(), type_ec))
                continue;
            ModPackage package;
            std::string error;  // already "<path>: <message>"
            if (!ModPackageManager::read_manifest(it->path(), package, &error)) {
                audit.errors.push_back(error);
                continue;
            }
            audit.manifests_read++;
            for (const ModPlugin& plugin : package.plugins)
                declared.insert(plugin.id);
        }
        if (ec)
            audit.errors.push_back(root.string() + ": " + ec.message());
    }
    audit.declared.assign(declared.begin(), declared.end());
    for (const std::string& id : mod_registered_plugin_ids())
        if (!declared.count(id))
            audit.undeclared.push_back(id);
    return audit;
}

std::vector<std::string> mod_registered_plugin_ids() { return {}; }

bool mod_runtime_initialize(const fs::path& mods_root, const std::string&, uint32_t, const fs::path&,
                            std::string* error)
{
    s_manager.set_root(mods_root);
    if (!s_manager.scan(error) || !s_manager.load_state(error))
        return false;
    for (const std::string& message : s_manager.scan_messages)
        std::fprintf(stderr, "kestravin: mod manifest ignored: %s\n", message.c_str());
    return true;
}

bool mod_runtime_commit(const std::string&, std::string*, int) { return true; }
bool mod_runtime_commit_netplay_view(const std::string&, std::string*) { return true; }
fs::path mod_runtime_effective_disc_path() { return {}; }
void mod_runtime_enable_disc_patches() {}

const std::string& mod_runtime_fingerprint()
{
    static const std::string none;
    return none;
}

// ---- disc files as the plan presents them ---------------------------------------------

namespace {

// Largest file served: 360000 sectors of 2048 bytes.
constexpr uint32_t k_disc_file_max = 737280000u;

std::string effective_disc()
{
    const fs::path derived = mod_runtime_effective_disc_path();
    return derived.empty() ? std::string(cdrom_mounted_disc_path()) : derived.string();
}

// The file's extent, or the reason it has none that serves.
const char* find_disc_file(PS1::ISOReader& iso, const std::string& name, PS1::ISOFileEntry& e)
{
    const std::string disc = effective_disc();
    if (disc.empty())
        return "no disc mounted";
    if (!iso.Open(disc))
        return "cannot open disc";
    if (!iso.FindFile(name, e) || e.is_directory)
        return "not found on the disc";
    return nullptr;
}

}  // namespace

bool mod_runtime_read_disc_file_sectors(const std::string& name, uint32_t max_bytes, std::vector<uint8_t>& data,
                                        uint32_t& lba, uint32_t& size, std::string* error)
{
    data.clear();
    lba = 0;
    size = 0;
    std::string why;
    try {
        PS1::ISOReader iso;
        PS1::ISOFileEntry e;
        if (const char* missing = find_disc_file(iso, name, e)) {
            why = missing;
        } else if (e.size == 0 || e.size > k_disc_file_max || (max_bytes != 0 && e.size > max_bytes)) {
            why = "unsupported size " + std::to_string(e.size);
        } else {
            const uint32_t sectors = (e.size + PS1::kSectorSize - 1) / PS1::kSectorSize;
            data.assign(size_t(sectors) * PS1::kSectorSize, 0);
            for (uint32_t i = 0; i < sectors && why.empty(); i++) {
                uint8_t* sector = data.data() + size_t(i) * PS1::kSectorSize;
                if (uint64_t(e.lba) + i > UINT32_MAX || !iso.ReadSector(e.lba + i, sector))
                    why = "unreadable sector " + std::to_string(uint64_t(e.lba) + i);
                else
                    mod_runtime_patch_disc_sector(e.lba + i, 0, sector, PS1::kSectorSize);
            }
            if (why.empty()) {
                lba = e.lba;
                size = e.size;
                return true;
            }
        }
    } catch (const std::exception& ex) {
        why = ex.what();
    }
    data.clear();
    if (error)
        *error = name + ": " + why;
    return false;
}

}  // namespace KestravinV4

extern "C" int psx_mod_disc_file_extent(const char* name, uint32_t* out_lba, uint32_t* out_size)
{
    if (out_lba)
        *out_lba = 0;
    if (out_size)
        *out_size = 0;
    if (!name || !name[0] || !out_lba || !out_size)
        return 0;
    try {
        PS1::ISOReader iso;
        PS1::ISOFileEntry e;
        if (KestravinV4::find_disc_file(iso, name, e) || e.size == 0 || e.size > KestravinV4::k_disc_file_max)
            return 0;
        *out_lba = e.lba;
        *out_size = e.size;
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}
