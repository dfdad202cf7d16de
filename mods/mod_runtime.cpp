// The mod runtime's services to the machine core and the disc, and the
// launch's life cycle that start-up drives: initialisation (packages,
// selections, the executable's hash), the commit (the disc's hash once per
// path, media preparation, resolution, installation) and the switches that
// follow. Plugins and their hooks live in mod_plugin_hooks.cpp; the plan's
// patches are applied by mod_exe_patch.cpp and mod_disc_patch.cpp.
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_memory.h"
#include "runtime/spu/spu.h"

namespace {

// Named counters: the first 128 names get an entry each, kept by pointer.
constexpr int k_mod_counter_slots = 128;
// Entries are never removed or reordered. Because the name is held by pointer, its text has to
// stay valid and unchanged for as long as counters are added to or snapshots are read.
struct ModCounter {
    const char* name;
    uint64_t value;
    uint64_t last_frame;  // g_mod_vblanks at the last update
};
ModCounter g_mod_counters[k_mod_counter_slots];
int g_mod_counter_count = 0;
uint64_t g_mod_counter_overflow = 0;  // what names without an entry added

}  // namespace

uint64_t KestravinV4::g_mod_vblanks = 0;
using KestravinV4::g_mod_vblanks;

extern "C" {
uint32_t g_psx_mod_guest_functions = 0;
uint32_t g_psx_mod_instruction_hooks = 0;
uint32_t g_psx_mod_function_entry_hooks = 0;


// Inside a host-output call the sound chip is the shared machine's: no change.
int psx_mod_spu_sample_bank(uint32_t index, const void* data, uint32_t length)
{
    return KestravinV4::mod_host_output_scope() ? 0 : spu_register_sample_bank(index, data, length);
}
int psx_mod_spu_bind_voice_bank(uint32_t voice, uint32_t bank)
{
    return KestravinV4::mod_host_output_scope() ? 0 : spu_bind_next_voice_bank(voice, bank);
}
int psx_mod_spu_private_voice_play(uint32_t voice, uint32_t bank, const SpuPrivateVoiceParams* params, uint32_t mode)
{
    return KestravinV4::mod_host_output_scope() ? 0 : spu_private_voice_play(voice, bank, params, mode);
}
int psx_mod_spu_private_voice_stop(uint32_t mask)
{
    return KestravinV4::mod_host_output_scope() ? 0 : spu_private_voice_stop(mask);
}
int psx_mod_spu_private_voice_volume(uint32_t voice, uint16_t left, uint16_t right)
{
    return KestravinV4::mod_host_output_scope() ? 0 : spu_private_voice_volume(voice, left, right);
}
// A query asks for no change to the sound chip, so it goes through even inside a host-output call.
uint32_t psx_mod_spu_private_voice_active(void) { return spu_private_voice_active(); }

// Finds the entry by a linear search and creates it on first use, so adding 0 to a new name still
// takes a slot. A null or empty name is ignored.
void psx_mod_counter_add(const char* name, uint32_t amount)
{
    if (!name || !name[0])
        return;
    for (int i = 0; i < g_mod_counter_count; i++) {
        ModCounter& c = g_mod_counters[i];
        // The pointer test is a shortcut for a repeated call from the same place; the text
        // comparison lets equal names stored at different addresses share one entry.
        if (c.name == name || std::strcmp(c.name, name) == 0) {
            c.value += amount;
            c.last_frame = g_mod_vblanks;
            return;
        }
    }
    // Reached only when the search found nothing, so names that already have an entry keep
    // counting after the table is full. All later names share the one overflow total.
    if (g_mod_counter_count == k_mod_counter_slots) {
        g_mod_counter_overflow += amount;
        return;
    }
    g_mod_counters[g_mod_counter_count++] = {name, amount, g_mod_vblanks};
}

// Copies at most capacity entries but returns how many exist, so a caller can detect a short
// buffer: with 5 counters and capacity 3, three are filled in and 5 comes back. A null array is
// skipped, and a capacity of 0 just asks for the count.
int psx_mod_counters_snapshot(const char** names, uint64_t* values, uint64_t* last_frames, int capacity,
                              uint64_t* out_overflow)
{
    const int n = capacity < g_mod_counter_count ? capacity : g_mod_counter_count;
    for (int i = 0; i < n; i++) {
        if (names)
            names[i] = g_mod_counters[i].name;
        if (values)
            values[i] = g_mod_counters[i].value;
        if (last_frames)
            last_frames[i] = g_mod_counters[i].last_frame;
    }
    if (out_overflow)
        *out_overflow = g_mod_counter_overflow;
    return g_mod_counter_count;
}
}

// ---- start-up's services -------------------------------------------------------------
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>

#include "mods/launch_timing.h"
#include "mods/mod_netplay_profile.h"
#include "mods/mod_package_manager.h"
#include "mods/mod_runtime_state.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

bool netplay_content_negotiation_enabled = false;

std::string hex_digest(const uint8_t digest[32]) { return hex_bytes(std::vector<uint8_t>(digest, digest + 32)); }

// The texture-pack folder name of a game id: anything but letters, digits,
// '-' and '_' becomes '_', so the id can never climb out of texture-packs.
std::string texture_pack_folder_name(const std::string& game_id)
{
    // An empty name would add no folder of its own below texture-packs, so a fixed one stands in.
    if (game_id.empty())
        return "game";
    std::string name = game_id;
    // For example "AB-12.34" becomes "AB-12_34". The cast matters because isalnum is undefined for
    // negative char values, which bytes above 127 can be. Two ids that differ only in replaced
    // characters end up sharing a folder.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            c = '_';
    return name;
}

// A target of "*" matches whatever the game is, while a package that lists no targets matches
// none.
bool targets_game(const ModPackage& p, const std::string& game_id)
{
    for (const ModTarget& t : p.targets)
        if (t.game_id == game_id || t.game_id == "*")
            return true;
    return false;
}

bool declares_pack_folder(const ModPackage& p, const std::string& feature)
{
    for (const ModResource& r : p.resources)
        if (r.feature == feature && r.id == "pack" && (r.format == "folder" || r.format == "directory"))
            return true;
    return false;
}

// HD texture plugins of packages for this game that declare a "pack" folder
// but have none bound get <mods>/texture-packs/<game>, with its replacements
// and dumps folders made. A failure is reported and the next entry tried.
void bind_default_texture_packs(RuntimeMods& s)
{
    const std::string name = texture_pack_folder_name(s.game_id);
    // The catalog maps an id to its versions, but only the selected version is looked at; an id
    // with nothing selected is skipped.
    for (const auto& [id, versions] : s.manager.catalog) {
        const ModPackage* p = s.manager.selected_package(id);
        if (!p || !targets_game(*p, s.game_id))
            continue;
        for (const ModPlugin& plugin : p->plugins) {
            if (plugin.id != "psx.hd-textures" || !s.manager.feature_resource_path(id, plugin.feature, "pack").empty() ||
                !declares_pack_folder(*p, plugin.feature))
                continue;
            std::error_code ec;
            // Each step runs only if the one before left ec clear, so the folder is bound only
            // after both subfolders exist. An empty why at the end means there is nothing to
            // report.
            const fs::path folder = fs::absolute(s.manager.root / "texture-packs" / name, ec);
            std::string why;
            if (!ec)
                fs::create_directories(folder / "replacements", ec);
            if (!ec)
                fs::create_directories(folder / "dumps", ec);
            if (ec)
                why = ec.message();
            else
                s.manager.set_feature_resource_path(id, plugin.feature, "pack", folder, &why);
            if (!why.empty())
                std::fprintf(stderr, "kestravin: texture pack folder: %s\n", why.c_str());
        }
    }
}

}  // namespace

// The one runtime state that all the life-cycle functions here share. It is built on the first
// call, which avoids depending on the order in which globals are initialised.
RuntimeMods& state()
{
    static RuntimeMods s;
    return s;
}

// Empty until something is stored in it; mod_runtime_initialize empties it again so that a held
// manager does not carry over into the next launch.
std::optional<ModPackageManager>& offline_manager_before_netplay()
{
    static std::optional<ModPackageManager> held;
    return held;
}

// An empty path is a success with an empty digest, so callers need no special case for a launch
// without a disc. On failure the digest is left empty too, and error, if given, receives the
// reason.
bool sha256_file(const fs::path& path, std::string& digest, std::string* error)
{
    digest.clear();
    if (path.empty())
        return true;
    auto fail = [&](std::string text) {
        if (error)
            *error = std::move(text);
        return false;
    };
    const DiscPathResolution disc = resolve_disc_path(path);
    uint8_t out[32];
    // A CHD is hashed by its decoded content, not its file bytes, so how the container was
    // compressed does not affect the digest. Raw sectors of 2352 bytes are fed in LBA order: a
    // two-sector image hashes 4704 bytes. Other images are hashed as the data file stands.
    if (path_has_extension_ci(disc.mount_path, ".chd")) {
        PS1::ISOReader reader;
        if (!reader.Open(disc.mount_path.string()))
            return fail("cannot decode image fingerprint: " + disc.mount_path.string());
        PsxSha256Context ctx;
        psx_sha256_init(&ctx);
        uint8_t sector[2352];
        for (uint32_t lba = 0; lba < reader.GetSectorCount(); lba++) {
            if (!reader.ReadRawSector(lba, sector))
                return fail("cannot finish decoding image fingerprint: " + disc.mount_path.string());
            psx_sha256_update(&ctx, sector, sizeof sector);
        }
        psx_sha256_final(&ctx, out);
    } else {
        const int result = psx_sha256_file(disc.data_path, out);
        if (result == PSX_SHA256_FILE_CANNOT_OPEN)
            return fail("cannot fingerprint image: " + disc.data_path.string());
        if (result != PSX_SHA256_FILE_OK)
            return fail("cannot finish fingerprinting image: " + disc.data_path.string());
    }
    digest = hex_digest(out);
    return true;
}

// Collects the plugin ids that manifests under the roots declare, then lists the registered ids
// that none of them names. A bad root or manifest adds an error and the audit goes on, so the
// result can be partial: check errors before relying on undeclared.
ModPluginAudit mod_audit_registered_plugins(const std::vector<fs::path>& roots)
{
    ModPluginAudit audit;
    // A set, so an id declared by several packages counts once and the declared list comes out
    // sorted.
    std::set<std::string> declared;
    for (const fs::path& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) {
            audit.errors.push_back(root.string() + ": not a directory");
            continue;
        }
        fs::recursive_directory_iterator it(root, ec), end;
        // An iteration error ends the walk of this root and is recorded after the loop; what was
        // gathered before it stays. The file check has its own error code so that one unreadable
        // entry does not stop the walk.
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

void mod_runtime_set_netplay_content_negotiation(bool enabled) { netplay_content_negotiation_enabled = enabled; }
bool mod_runtime_netplay_content_negotiation() { return netplay_content_negotiation_enabled; }

// Resets what a commit derived but keeps the manager, the game id, the hashes and disc_path, so a
// new plan can be resolved without hashing again. It also clears last_error, so a message still
// needed must be copied out first. The refresh comes last because it has to see the cleared
// fields.
void drop_committed_plan(RuntimeMods& s)
{
    clear_function_entry_hooks();
    s.disc_extents.clear();
    s.audio_tracks.clear();
    s.extent_start_lba = 0;
    s.plan = ModResolution{};
    s.last_plan = ModResolution{};
    s.raw_write_index.clear();
    s.user_write_index.clear();
    s.raw_overlay_index.clear();
    s.user_overlay_index.clear();
    s.effective_disc_path.clear();
    s.last_error.clear();
    s.exe_writes_done = false;
    s.disc_patches_enabled = false;
    s.disc_patches_rejected = false;
    s.netplay_view = false;
    refresh_disc_patching(s);
}

// Must succeed before a commit has any effect: if it fails, initialized stays false, and
// preparation and commit then return true without doing anything. Scan and state-load errors are
// fatal, while ignored manifests, dormant selections and a failed executable hash are not.
bool mod_runtime_initialize(const fs::path& mods_root, const std::string& title_id, uint32_t entry,
                            const fs::path& exe_path, std::string* error)
{
    RuntimeMods& s = state();
    // Nothing of an earlier launch survives, not even its failure.
    offline_manager_before_netplay().reset();
    mod_runtime_set_session_plan_fp("");
    psx_mod_netplay_set_active(0);
    psx_mod_netplay_set_options_identity("");
    s.manager.set_root(fs::path());
    drop_committed_plan(s);
    s.game_id.clear();
    s.exe_sha256.clear();
    s.disc_sha256.clear();
    s.disc_path.clear();
    s.entry_pc = 0;
    s.initialized = false;

    s.manager.set_root(mods_root);
    s.game_id = title_id;
    // Drops the top three address bits, so the cached, uncached and physical mirrors of an address
    // compare equal: 0x80010000 and 0xA0010000 both become 0x00010000.
    s.entry_pc = entry & 0x1FFFFFFFu;
    // The order matters: the scan runs first, and its failure skips loading the state, so
    // last_error holds the first problem.
    if (!s.manager.scan(&s.last_error) || !s.manager.load_state(&s.last_error)) {
        if (error)
            *error = s.last_error;
        return false;
    }
    for (const std::string& message : s.manager.scan_messages)
        std::fprintf(stderr, "kestravin: mod manifest ignored: %s\n", message.c_str());
    for (const std::string& id : s.manager.dormant_selections())
        std::printf("kestravin: mod selection kept but inactive: %s is not in this build's mod catalog\n",
                    id.c_str());
    // Has to follow the state load, because it works on the selected packages and leaves alone any
    // folder already bound.
    bind_default_texture_packs(s);
    // Packages that name no executable hash still match without one.
    if (!sha256_file(exe_path, s.exe_sha256, &s.last_error)) {
        s.exe_sha256.clear();
        s.last_error.clear();
    }
    s.initialized = true;
    return true;
}

// Without an initialised runtime there is nothing to prepare, and that counts as success so the
// launch can go on without mods.
bool mod_runtime_prepare_resources(const fs::path& disc, std::string* error)
{
    HostLaunchTimingScope timing(k_launch_stage_prepare_resources);
    RuntimeMods& s = state();
    if (!s.initialized) {
        timing.set_ok(true);
        return true;
    }
    const char* base = std::getenv("LOCALAPPDATA");
    std::error_code ec;
    // Imports go under LOCALAPPDATA when it is set and not empty, otherwise under the system's
    // temporary folder.
    const fs::path root = base && base[0] ? fs::path(base) : fs::temp_directory_path(ec);
    const bool ok = s.manager.prepare_resources(s.game_id, disc, root / "kestravin/imports", &s.last_error, false);
    timing.set_ok(ok);
    if (!ok && error)
        *error = s.last_error;
    return ok;
}

// Runs hash, media preparation, resolution and installation in that order, since resolution needs
// the disc's hash. It may be called repeatedly; each call resolves a fresh plan from the current
// selections.
bool mod_runtime_commit(const std::string& disc, std::string* error, bool persist)
{
    HostLaunchTimingScope timing(k_launch_stage_commit);
    RuntimeMods& s = state();
    s.netplay_view = false;
    if (!s.initialized) {
        timing.set_ok(true);
        return true;
    }
    // The hash is tied to the path alone, so a second commit with the same path reuses it, even if
    // the file's content has changed since. Initialisation clears disc_path and so forces a new
    // hash.
    if (fs::path(disc) != s.disc_path) {
        HostLaunchTimingScope hashing(k_launch_stage_disc_hash);
        if (!disc.empty())
            psx_mod_counter_add("startup.disc_hash", 1);
        std::string ignored;
        const bool hashed = sha256_file(disc, s.disc_sha256, &ignored);
        if (!hashed)
            s.disc_sha256.clear();  // packages naming a disc then do not match
        hashing.set_ok(hashed);
        // Recorded even when hashing failed, so the same unreadable disc is not tried again on
        // every commit.
        s.disc_path = disc;
    }
    if (!mod_runtime_prepare_resources(disc, error))
        return false;
    ModResolution plan;
    {
        HostLaunchTimingScope resolving(k_launch_stage_resolve);
        plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
        resolving.set_ok(plan.ok);
    }
    // A plan that did not resolve is handed over as well, so install_plan decides the result of
    // the commit. The third argument is simply the opposite of persist.
    const bool ok = install_plan(std::move(plan), persist, !persist, error);
    timing.set_ok(ok);
    return ok;
}

bool mod_runtime_prepare_for_launcher(const std::string& disc, std::string* error)
{
    return mod_runtime_commit(disc, error, true);
}

// Always answers that nothing cached was prepared, so a caller cannot skip the full commit on its
// account.
bool mod_runtime_try_prepare_cached(const std::string&) { return false; }

fs::path mod_runtime_effective_disc_path() { return state().effective_disc_path; }

// Returns a reference, so the empty case needs a static string to refer to. Otherwise it refers
// into the current plan, and its text changes when the plan is dropped or replaced; copy it to
// keep it.
const std::string& mod_runtime_fingerprint()
{
    const RuntimeMods& s = state();
    static const std::string none;
    return s.initialized && s.plan.ok ? s.plan.fingerprint : none;
}

// ---- disc files as the plan presents them ---------------------------------------------

std::string served_disc_path()
{
    // A disc image derived by the plan takes precedence; when there is none, the path of the
    // mounted disc is used.
    const fs::path derived = mod_runtime_effective_disc_path();
    return derived.empty() ? std::string(cdrom_mounted_disc_path()) : derived.string();
}

}  // namespace KestravinV4
