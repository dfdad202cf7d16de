// Launch messages, and the choice of disc and BIOS: the order of their
// sources, the searches that find a configured image, the validation that
// lets an image through, and the remembered picks (disc.cfg, bios.cfg).
#include "frontend/launch_media.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>

#include <SDL.h>

#include "frontend/freeze_watchdog.h"
#include "frontend/runtime_paths.h"
#include "frontend/startup.h"
#include "mods/mod_runtime.h"
#include "platform/host_path.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_bios_module.h"
#include "runtime/core/psx_bios_registry.h"
#include "state/savestate.h"

namespace fs = std::filesystem;

// ---- state ------------------------------------------------------------------------------
std::string s_picker_game_name = "Kestravin";
// When set, it replaces the environment's picks entirely: its refusal is final and the environment
// is not consulted.
PickRuntimeFileHook g_pick_runtime_file_hook = nullptr;
// Looked up by stem_key, so keys must be upper-case file names without directory or extension,
// such as "GAME" for "discs/game.cue".
std::unordered_map<std::string, std::string> g_disc_serials;
// The expectation common to all discs; netplay_expect_for_disc copies it and replaces the
// fingerprint where the disc has its own.
KestravinV4::NetplayDiscExpect g_netplay_disc_expect;
std::unordered_map<std::string, std::string> g_disc_netplay_fps;
const char* const s_bundled_bios_rel = "bios/openbios.bin";
// While this is empty no BIOS module can be built, and only the back ends in the registry count.
std::string s_bios_exe_dir;
// When false, choose_bios_for_launch does not fall back on the bundled BIOS, and a launch without
// a usable image has to ask for one.
bool s_openbios_allowed = true;

// Picks the environment has handed out, per option.
static std::map<std::string, size_t> s_env_picks_taken;

namespace {

// The dialog's wording and filters, as the player's launcher shows them.
const char k_disc_filter[] = "PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)\0*.cue;*.bin;*.img;*.iso;*.car;"
                             "*.chd\0All Files (*.*)\0*.*\0";
// Pairs of a label and its patterns, each ended by a zero byte. Callers build the string with
// sizeof, since a plain conversion would stop at the first zero.
const char k_bios_filter[] = "PlayStation BIOS (*.bin)\0*.bin\0All Files (*.*)\0*.*\0";
// The usual file name of the BIOS dump the player is asked for.
const char k_expected_bios_label[] = "SCPH1001.BIN";

// In these modes messages go to stderr alone, as nobody could close a message box.
bool quiet() { return g_headless || g_hidden_window; }

// A path whose status cannot be read counts as absent. A directory counts as present, so callers
// that need a file must test further.
bool exists_on_disk(const fs::path& p)
{
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return !ec && fs::status_known(st) && st.type() != fs::file_type::not_found;
}

// The cast matters: toupper is undefined for negative values, which a plain char can hold for
// bytes above 127.
std::string upper(std::string s)
{
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Directory and last extension fall away, so "a/Game.cue" and "b/game.bin" share the key "GAME"
// and count as the same disc.
std::string stem_key(const fs::path& p) { return upper(p.stem().string()); }

// The absolute form of p, or p when the library cannot make one.
fs::path absolute_or_self(const fs::path& p)
{
    if (KestravinV4::host_path_is_absolute(p))
        return p;
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

// The next path of KESTRAVIN_PICK_<OPTION> (newline-separated), if any.
bool env_pick(const char* option, std::string* out)
{
    // Dashes are dropped and letters raised, so "--disc" reads KESTRAVIN_PICK_DISC.
    std::string name = "KESTRAVIN_PICK_";
    for (const char* c = option; *c; c++)
        if (*c != '-')
            name += char(std::toupper(static_cast<unsigned char>(*c)));
    const char* list = std::getenv(name.c_str());
    if (!list)
        return false;
    // The count lasts for the whole process, so a caller that rejects one path gets the next one
    // when it asks again, and false once the list is used up.
    size_t& taken = s_env_picks_taken[name];
    std::string all(list);
    size_t at = 0;
    // With "a", an empty line and "b", the first call returns a and sets taken to 1; the second
    // moves taken past the empty entry to 2, returns b and leaves 3; the third finds nothing.
    for (size_t k = 0;; k++) {
        const size_t nl = all.find('\n', at);
        const std::string item = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (k == taken && !item.empty()) {
            taken++;
            *out = item;
            return true;
        }
        if (k == taken)
            taken++;  // an empty entry is skipped
        if (nl == std::string::npos)
            return false;
        at = nl + 1;
    }
}

}  // namespace

// ---- launch messages ------------------------------------------------------------------

void launcher_message(LaunchMessageKind kind, const std::string& title, const std::string& text)
{
    // Printed in every mode, so the log has the text even when a box is shown as well.
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    if (quiet())
        return;
    const Uint32 flags = kind == LAUNCH_MESSAGE_INFORMATION ? SDL_MESSAGEBOX_INFORMATION : SDL_MESSAGEBOX_WARNING;
    // The box holds the emulation thread until it is closed: no freeze.
    freeze_heartbeat_set_paused(1);
    SDL_ShowSimpleMessageBox(flags, title.c_str(), text.c_str(), nullptr);
    freeze_heartbeat_set_paused(0);
}

void launcher_warning(const std::string& title, const std::string& text)
{
    launcher_message(LAUNCH_MESSAGE_WARNING, title, text);
}

// ---- picking a file ---------------------------------------------------------------------

bool pick_runtime_file(const std::string& title, const std::string&, std::string* out, const char* option)
{
    // The out string is written only on success. False means no pick is left, and the callers'
    // asking loops end on it.
    std::string picked;
    const bool got = g_pick_runtime_file_hook ? g_pick_runtime_file_hook(option, &picked) : env_pick(option, &picked);
    if (got) {
        *out = picked;
        return true;
    }
    // A hook that gives nothing has already asked, so the command-line advice below would be out
    // of place.
    if (g_pick_runtime_file_hook)
        return false;
    std::fprintf(stderr,
                 "kestravin: %s — cannot prompt for '%s'.\n  Supply it on the command line:  %s <path>   (or set it in "
                 "game.toml).\n",
                 quiet() ? "headless" : "no file dialog on this host", title.c_str(), option);
    return false;
}

// ---- disc -----------------------------------------------------------------------------------

std::string expected_serial_for_disc(const fs::path& disc, const std::string& fallback)
{
    // A serial listed for this very disc goes before the title's default, which lets the discs of
    // one set carry different IDs.
    const auto it = g_disc_serials.find(stem_key(disc));
    return it != g_disc_serials.end() ? it->second : fallback;
}

KestravinV4::NetplayDiscExpect netplay_expect_for_disc(const fs::path& disc)
{
    KestravinV4::NetplayDiscExpect expect = g_netplay_disc_expect;
    const auto it = g_disc_netplay_fps.find(stem_key(disc));
    if (it != g_disc_netplay_fps.end())
        expect.required_disc_fp = it->second;
    return expect;
}

std::string normalize_disc_path_for_launch(const std::string& p)
{
    return KestravinV4::resolve_disc_path(p).mount_path.string();
}

// Only an image that cannot be mounted is refused. A missing file system or a wrong serial brings
// a warning and still passes, so true does not mean that the disc is the right one.
bool validate_disc_for_launch(const std::string& p, const std::string& default_serial)
{
    const std::string expected = expected_serial_for_disc(p, default_serial);
    const KestravinV4::DiscIdentity id = KestravinV4::identify_disc(p, expected, 0, false, false, nullptr);
    // With no expected serial, any disc meets this test.
    const bool serial_ok = expected.empty() || id.serial_match;
    std::string message = id.message;
    // Fills in the reason only where the identification gave none; its own message is kept.
    if (id.mounted && id.iso9660_found && !serial_ok && message.empty())
        message = "The disc header is readable, but it does not contain the expected game ID " + upper(expected) +
                  " in the early disc metadata.";
    if (!id.mounted) {
        launcher_warning("Disc Image Not Found", message + "\n\nSelected path:\n" + p);
        return false;
    }
    if (!id.iso9660_found || !serial_ok)
        launcher_warning("Disc Image Warning",
                         message + "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it "
                                   "anyway.");
    return true;
}

// Here k counts from 1; 0 or a number beyond the roster keeps the current disc, as does a roster
// of fewer than two.
fs::path resolve_selected_disc(const std::vector<fs::path>& roster, int k, const fs::path& current)
{
    if (roster.size() < 2 || k < 1 || size_t(k) > roster.size())
        return current;
    const fs::path& entry = roster[size_t(k - 1)];
    // When the choice is already current by name, the current path stays, even if the roster lists
    // the disc in another place.
    if (!current.empty() && stem_key(current) == stem_key(entry))
        return current;
    return entry;
}

// Compares by name alone, so a copy in another directory or format still matches. The index counts
// from 0 and the first match wins; -1 means an empty path or no match.
int roster_index_for_disc(const std::vector<fs::path>& roster, const fs::path& p)
{
    if (p.empty())
        return -1;
    const std::string key = stem_key(p);
    for (size_t i = 0; i < roster.size(); i++)
        if (stem_key(roster[i]) == key)
            return int(i);
    return -1;
}

// Sources are tried in turn: the command line, the configured disc, the remembered pick, then the
// player. An empty result means that no disc was chosen.
std::string choose_disc_for_launch(const DiscSources& src)
{
    // --disc stands alone: when it fails, nothing else is tried.
    if (src.cli_disc && !src.cli_disc->empty()) {
        const std::string p = normalize_disc_path_for_launch(*src.cli_disc);
        return validate_disc_for_launch(p, src.default_serial) ? p : std::string();
    }
    if (!src.current.empty()) {
        fs::path c(src.current);
        // A relative path that the search does not find stays as it was and is tried against the
        // working directory.
        if (!KestravinV4::host_path_is_absolute(c)) {
            const fs::path found = resolve_existing_runtime_path(src.current.c_str(), src.argv0);
            if (!found.empty())
                c = found;
        }
        const std::string p = normalize_disc_path_for_launch(c.string());
        // Existence is tested first so that a stale setting falls through to the next source
        // quietly; validation would put up a warning for it.
        if (exists_on_disk(p) && validate_disc_for_launch(p, src.default_serial))
            return p;
    }
    const fs::path cached = read_cached_path(src.argv0, "disc.cfg");
    if (!cached.empty()) {
        const std::string p =
            normalize_disc_path_for_launch(KestravinV4::host_resolve(exe_dir_from_argv(src.argv0), cached).string());
        if (exists_on_disk(p) && validate_disc_for_launch(p, src.default_serial))
            return p;
    }
    const std::string title = "Select " + s_picker_game_name + " disc image (.cue / .bin / .img / .iso / .car / .chd)";
    std::string picked;
    // Each rejected pick asks again, which takes the next path when the picks come from the
    // environment; the loop ends when a pick validates or none is given.
    while (pick_runtime_file(title, std::string(k_disc_filter, sizeof k_disc_filter), &picked, "--disc")) {
        // The pick itself is validated; its normalised form is remembered.
        if (!validate_disc_for_launch(picked, src.default_serial))
            continue;
        const std::string p = normalize_disc_path_for_launch(picked);
        // Written only after validation, so a rejected pick does not replace the one remembered
        // before.
        write_cached_path(src.argv0, "disc.cfg", p);
        return p;
    }
    return {};
}

// The mod runtime's image, where there is one, is for mounting only: the chosen path stays the
// player's disc and is not rewritten here.
std::string session_disc_path(const std::string& chosen)
{
    const fs::path effective = KestravinV4::mod_runtime_effective_disc_path();
    if (effective.empty())
        return chosen;
    std::printf("kestravin: stock disc remains %s; mounting private mod cache %s\n", chosen.c_str(),
                effective.string().c_str());
    return effective.string();
}

// Call it once the mount has been tried, since it judges by whether the drive holds a disc. An
// empty session path is no failure: the launch may go on without a disc.
bool finish_disc_mount(const std::string& session_disc, const std::vector<fs::path>& roster, int selected)
{
    if (!session_disc.empty() && !cdrom_has_disc()) {
        const KestravinV4::DiscPathResolution r = KestravinV4::resolve_disc_path(session_disc);
        std::string text = "The disc image was found and verified, but the CD-ROM drive could not mount it, so the "
                           "game would boot with an empty drive.\n\nSelected:\n" +
                           session_disc;
        if (r.mount_path != fs::path(session_disc))
            text += "\nMounted as:\n" + r.mount_path.string();
        if (!r.note.empty())
            text += "\n\n" + r.note;
        text += "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the .bin "
                "directly also works.";
        launcher_warning("Disc Could Not Be Mounted", text);
        return false;
    }
    // With fewer than two discs there is nothing to swap, so save states get scope 0 and no roster
    // is set.
    if (roster.size() < 2) {
        savestate_set_disc_scope(0);
        return true;
    }
    std::vector<std::string> texts;
    for (const fs::path& d : roster)
        texts.push_back(normalize_disc_path_for_launch(d.string()));
    // The pointers refer into texts, so texts must be complete before they are taken and must
    // outlive the roster call; growing it in between could move the strings.
    std::vector<const char*> list;
    for (const std::string& t : texts)
        list.push_back(t.c_str());
    const int found = roster_index_for_disc(roster, session_disc);
    // The drive's index counts from 1, so a match at position 1 gives 2. A session disc whose name
    // is not in the roster, as a mod's image may be, falls back on the selected number.
    const int index = found >= 0 ? found + 1 : selected;
    cdrom_disc_roster_set(list.data(), int(list.size()), index);
    savestate_set_disc_scope(index);
    return true;
}

// ---- BIOS: finding the image ------------------------------------------------------------------

fs::path resolve_bios_path(const char* text, const char* argv0)
{
    // Tries run from the most literal reading to the widest search. When all fail the text itself
    // comes back, so the caller must check that the result exists and can still name it in a
    // message.
    if (!text || !*text)
        return {};
    const fs::path p(text);
    if (exists_on_disk(p))
        return absolute_or_self(p);
    // A result equal to the argument is taken as no match; this test recurs in the climb below.
    const fs::path r = KestravinV4::resolve_bios_rom(p);
    if (r != p)
        return absolute_or_self(r);
    // An absolute path names one place, so it is not looked for in the directories above the
    // executable.
    if (KestravinV4::host_path_is_absolute(p))
        return p;
    const fs::path exe_dir = exe_dir_from_argv(argv0);
    // The search yields the directory that holds p, hence the join.
    const fs::path up = find_upward(exe_dir, p);
    if (!up.empty())
        return up / p;
    // The exact name was not found on the way up, so the climb is repeated with the looser BIOS
    // lookup at each level. It stops at the root, whose parent is itself.
    for (fs::path level = absolute_or_self(exe_dir);;) {
        const fs::path c = level / p;
        const fs::path similar = KestravinV4::resolve_bios_rom(c);
        if (similar != c && exists_on_disk(similar))
            return similar;
        const fs::path parent = level.parent_path();
        if (parent.empty() || parent == level)
            break;
        level = parent;
    }
    // Last, the same upward search for a copy under a kestravin-v4 directory.
    const fs::path q = fs::path("kestravin-v4") / p;
    const fs::path beside = find_upward(exe_dir, q);
    if (!beside.empty())
        return beside / q;
    return p;
}

// ---- BIOS: validation -------------------------------------------------------------------------

const PsxBiosBackend* bios_backend_for_file(const std::string& path, uint32_t* crc, uint64_t* size)
{
    // A directory opens as a stream here, with a length no buffer can take.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return nullptr;
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f)
        return nullptr;
    // The stream was opened at its end, so the position is the file's length.
    const std::streamoff len = f.tellg();
    if (len < 0)
        return nullptr;
    // The size is set before the content is read and the checksum after it. For an empty or
    // unreadable file the checksum stays as the caller set it, so callers start both at zero.
    if (size)
        *size = uint64_t(len);
    if (len < 1)
        return nullptr;
    std::vector<uint8_t> bytes(size_t(len), 0);
    f.seekg(0);
    if (!f.read(reinterpret_cast<char*>(bytes.data()), len))
        return nullptr;
    const uint32_t c = crc32_compute(bytes.data(), bytes.size());
    if (crc)
        *crc = c;
    // The count it returns is not needed; the call is made for its effect before the registry is
    // walked.
    psx_bios_registry_seeded_count();
    for (uint32_t i = 0; i < psx_bios_registry_count; i++) {
        const PsxBiosImage* img = psx_bios_registry[i]->image;
        // Size and checksum must both agree, because the translated code fits one exact image.
        if (img && img->size == uint64_t(len) && img->crc32 == c)
            return psx_bios_registry[i];
    }
    return nullptr;
}

// The module builder's progress, under the "Preparing your BIOS" message.
static void bios_build_progress(void*, float fraction, const char* text)
{
    // A negative fraction means progress without a known share, so no percentage is printed.
    // Adding 0.5 rounds to the nearest: 0.426 shows as 43%.
    if (fraction >= 0.0f)
        std::fprintf(stderr, "Preparing your BIOS: %3d%% %s\n", static_cast<int>(fraction * 100.0f + 0.5f), text);
    else
        std::fprintf(stderr, "Preparing your BIOS: %s\n", text);
}

static bool module_builder_here()
{
    return !s_bios_exe_dir.empty() && psx_bios_module_supported(s_bios_exe_dir.c_str());
}

// The list for messages to the player: first the back ends in the registry, then the images that
// could be built here. The bundled one is left out, as the player need not supply it.
std::string bios_accepted_images()
{
    std::string text;
    psx_bios_registry_seeded_count();
    for (uint32_t i = 0; i < psx_bios_registry_count; i++) {
        const PsxBiosImage* img = psx_bios_registry[i]->image;
        if (!img || img->bundled)
            continue;
        if (!text.empty())
            text += ", ";
        text += std::string(img->image_id ? img->image_id : "") + " (" + std::to_string(img->size / 1024) + " KB)";
    }
    if (module_builder_here()) {
        for (const PsxKnownBiosImage& k : psx_known_bios_images) {
            // An image already listed from the registry is not named again as one to build.
            if (text.find(k.label) != std::string::npos)
                continue;
            if (!text.empty())
                text += ", ";
            text += std::string(k.label) + " (" + std::to_string(k.size / 1024) + " KB, built on first use)";
        }
    }
    return text.empty() ? "(this build ships its own BIOS)" : text;
}

// Success also activates the back end, so after true the BIOS is in force and not merely accepted.
// An image without a back end here may still be built into a module if it is a known one and the
// builder can run.
bool validate_bios_for_launch(const std::string& path)
{
    uint32_t crc = 0;
    uint64_t size = 0;
    if (const PsxBiosBackend* b = bios_backend_for_file(path, &crc, &size))
        return psx_bios_activate(b) != 0;
    const char* known = psx_bios_module_known_id(crc, size);
    if (module_builder_here() && known) {
        // The notice appears only when a build lies ahead; a cached module loads without it.
        if (!psx_bios_module_is_cached(path.c_str(), s_bios_exe_dir.c_str()))
            launcher_message(LAUNCH_MESSAGE_INFORMATION, "Preparing your BIOS",
                             std::string(known) +
                                 " is not part of this build, so it will be compiled from your own image now. This "
                                 "happens once and can take a minute; the game starts when it finishes.");
        // Zeroed, so the warning below can print it even if the builder leaves no reason.
        char why[256] = {};
        psx_bios_module_set_progress(bios_build_progress, nullptr);
        const PsxBiosBackend* b = psx_bios_module_acquire(path.c_str(), s_bios_exe_dir.c_str(), 1, why, sizeof why);
        // Cleared before the result is looked at, so the callback is gone on success and failure
        // alike.
        psx_bios_module_set_progress(nullptr, nullptr);
        if (b)
            return psx_bios_activate(b) != 0;
        launcher_warning("BIOS Not Prepared",
                         std::string("Could not build a backend for this BIOS: ") + why +
                             "\n\nSee the log beside the executable. Clear the BIOS field to play on the bundled "
                             "OpenBIOS.");
        return false;
    }
    char body[512];
    // A long list of accepted images is cut off at the buffer's end.
    std::snprintf(body, sizeof body,
                  "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\nThis build "
                  "accepts: %s\n\nThe compiled-in code would execute against mismatched data and crash.",
                  static_cast<unsigned long long>(size), crc, bios_accepted_images().c_str());
    launcher_warning("BIOS Mismatch", body);
    return false;
}

// ---- BIOS: the selection --------------------------------------------------------------------

static std::string choose_bundled_bios(const char* argv0)
{
    // Callers must have checked that a bundled back end exists. With a null one, an unknown file
    // would match it in the comparison below, which finds null as well.
    const PsxBiosBackend* bundled = psx_bios_bundled();
    const fs::path p = resolve_bios_path(s_bundled_bios_rel, argv0);
    // The file must match the bundled back end itself; another BIOS under that name is refused
    // even if this build could run it.
    if (!p.empty() && exists_on_disk(p) && bios_backend_for_file(p.string(), nullptr, nullptr) == bundled &&
        psx_bios_activate(bundled))
        return p.string();
    launcher_warning("Bundled BIOS Missing", std::string("This build ships its own BIOS (") +
                                                 (bundled && bundled->image->image_id ? bundled->image->image_id : "") +
                                                 "), but the bundled image is missing or does not match.\n\n"
                                                 "Expected next to the executable:\n" +
                                                 s_bundled_bios_rel + "\n\nReinstall or rebuild.");
    return {};
}

// Asks for a BIOS until a pick validates; empty when the player cancels.
static std::string ask_for_bios(const char* argv0)
{
    const std::string accepted = bios_accepted_images();
    launcher_message(LAUNCH_MESSAGE_INFORMATION, s_picker_game_name + " — PlayStation BIOS needed",
                     s_picker_game_name +
                         " requires a PlayStation BIOS.\n\nStep 1 of 2 — PlayStation BIOS\n\nIn the next window, "
                         "select your PlayStation BIOS dump. This build requires the exact image it was compiled "
                         "from: " +
                         accepted + ". Usually named " + k_expected_bios_label +
                         " and exactly 512 KB. Dump from your own console or otherwise legally obtain it.\n\n(This "
                         "is NOT the game disc — that is asked for next.)");
    const std::string title = s_picker_game_name + " — Step 1 of 2: select PlayStation BIOS (" + accepted + ")";
    std::string picked;
    while (pick_runtime_file(title, std::string(k_bios_filter, sizeof k_bios_filter), &picked, "--bios")) {
        // A failed pick has already shown its warning, so the loop simply asks again. The path is
        // remembered only after its back end was activated.
        if (validate_bios_for_launch(picked)) {
            write_cached_path(argv0, "bios.cfg", picked);
            return picked;
        }
    }
    return {};
}

// A BIOS the player named is not used: one line says which file and why,
// before the built-in BIOS boots or the launch goes on as it would without one.
static void say_bios_not_used(const std::string& file, const std::string& why, bool builtin_usable)
{
    std::fprintf(stderr, "kestravin: BIOS %s %s%s\n", file.c_str(), why.c_str(),
                 builtin_usable ? "; booting the built-in BIOS instead" : "");
}

// Where only the built-in BIOS can run, a named one is looked at only to
// say why it is not used (the built-in image itself is no surprise).
static void check_unusable_bios_argument(const char* argv0, const char* bios_argument)
{
    const fs::path p = resolve_bios_path(bios_argument, argv0);
    std::error_code ec;
    if (!exists_on_disk(p)) {
        say_bios_not_used(bios_argument, "not found", true);
        return;
    }
    // The existence test lets directories through, so they get a reason of their own here.
    if (!fs::is_regular_file(p, ec)) {
        say_bios_not_used(p.string(), "is not a file", true);
        return;
    }
    uint32_t crc = 0;
    uint64_t size = 0;
    if (bios_backend_for_file(p.string(), &crc, &size) == psx_bios_bundled())
        return;
    char why[128];
    std::snprintf(why, sizeof why, "(%llu bytes, CRC32 %08X) is not an image this build can run",
                  static_cast<unsigned long long>(size), crc);
    say_bios_not_used(p.string(), why, true);
}

std::string choose_bios_for_launch(const char* argv0, const char* bios_argument)
{
    // With no back end at all no BIOS could run, so this is settled before any path is looked at.
    if (psx_bios_registry_seeded_count() == 0) {
        launcher_warning("Setup host — finish Generate & rebuild",
                         "This executable is the first-run setup host (no game/BIOS code linked).\n\nUse Generate & "
                         "rebuild in the launcher. After that succeeds, open this same shortcut again — it starts the "
                         "game from build-release/ (where bios/, mods/, and settings live).\n\nOr run "
                         "build-release/<game>.exe directly.");
        return {};
    }
    // Both parts are needed: the title may forbid the built-in BIOS, or the build may carry none.
    const bool builtin_usable = s_openbios_allowed && psx_bios_bundled() != nullptr;
    // Only back ends the executable carries (or a builder could make) can run.
    const bool user_possible = psx_bios_has_selectable() != 0 || module_builder_here();
    const bool named = bios_argument && *bios_argument;
    // Nothing the player could supply would run, so there is no dialog and the remembered pick is
    // not read; a named file is merely reported.
    if (builtin_usable && !user_possible) {
        if (named)
            check_unusable_bios_argument(argv0, bios_argument);
        return choose_bundled_bios(argv0);
    }
    fs::path candidate;
    // A named file that is missing does not bring back the remembered pick; the choice goes on as
    // if there were no candidate.
    if (named) {
        candidate = resolve_bios_path(bios_argument, argv0);
        if (!exists_on_disk(candidate)) {
            say_bios_not_used(bios_argument, "not found", builtin_usable);
            candidate.clear();
        }
    } else {
        // A remembered image that has since gone is dropped without a message, as the player did
        // not name it for this launch.
        candidate = read_cached_path(argv0, "bios.cfg");
        if (!exists_on_disk(candidate))
            candidate.clear();
    }
    // The player is asked only when the built-in BIOS cannot be used; otherwise it boots without a
    // question.
    if (candidate.empty())
        return builtin_usable ? choose_bundled_bios(argv0) : ask_for_bios(argv0);
    // A configured image that fails is not followed by the dialog.
    if (validate_bios_for_launch(candidate.string()))
        return candidate.string();
    say_bios_not_used(candidate.string(), "was refused", builtin_usable);
    // Without the built-in BIOS the result is empty, which tells the caller that no BIOS was
    // chosen.
    return builtin_usable ? choose_bundled_bios(argv0) : std::string();
}
