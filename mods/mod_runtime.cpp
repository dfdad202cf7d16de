// The mod runtime's services to the machine core and the disc. Minimal form:
// no plugin is loaded and no plan committed, so nothing is replaced, no hook
// is ever in progress and the disc is the image as it stands.
#include "mods/mod_runtime.h"

#include "runtime/core/psx_memory.h"
#include "runtime/spu/spu.h"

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

void mod_runtime_on_vblank(void) {}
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
}

// ---- start-up's services -------------------------------------------------------------
#include <system_error>

namespace KestravinV4 {

namespace fs = std::filesystem;

static const char* const k_no_package_manager = "mod packages cannot be read by this build";

ModPluginAudit mod_audit_registered_plugins(const std::vector<fs::path>& roots)
{
    ModPluginAudit audit;
    for (const fs::path& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) {
            audit.errors.push_back(root.string() + ": not a directory");
            continue;
        }
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() == "manifest.toml")
                audit.errors.push_back(it->path().string() + ": " + k_no_package_manager);
    }
    return audit;
}

std::vector<std::string> mod_registered_plugin_ids() { return {}; }

bool mod_runtime_initialize(const fs::path& mods_root, const std::string&, uint32_t, const fs::path&,
                            std::string* error)
{
    std::error_code ec;
    if (!fs::exists(mods_root, ec))
        return true;  // no packages: nothing to read
    if (error)
        *error = std::string(k_no_package_manager) + " (" + mods_root.string() + ")";
    return false;
}

bool mod_runtime_commit(const std::string&, std::string*, int) { return true; }
bool mod_runtime_commit_netplay_view(const std::string&, std::string*) { return true; }
fs::path mod_runtime_effective_disc_path() { return {}; }
void mod_runtime_enable_disc_patches() {}

}  // namespace KestravinV4
