// Launch messages, and the disc and BIOS choice in the form this build
// needs: the command line and game.toml name them; the remembered choices
// (disc.cfg, bios.cfg), settings.toml and the open-file dialog come with the
// full selection.
#include "frontend/launch_media.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <SDL.h>

#include "frontend/runtime_paths.h"
#include "frontend/startup.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_bios_registry.h"

namespace fs = std::filesystem;

std::string s_picker_game_name = "Kestravin";
const char* const s_bundled_bios_rel = "bios/openbios.bin";
std::string s_bios_exe_dir;
bool s_openbios_allowed = true;

// ---- launch messages --------------------------------------------------------------

void launcher_message(LaunchMessageKind kind, const std::string& title, const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    if (g_headless || g_hidden_window)
        return;
    const Uint32 flags = kind == LAUNCH_MESSAGE_INFORMATION ? SDL_MESSAGEBOX_INFORMATION : SDL_MESSAGEBOX_WARNING;
    SDL_ShowSimpleMessageBox(flags, title.c_str(), text.c_str(), nullptr);
}

void launcher_warning(const std::string& title, const std::string& text)
{
    launcher_message(LAUNCH_MESSAGE_WARNING, title, text);
}

// ---- disc -------------------------------------------------------------------------

bool validate_disc_for_launch(const std::string& path)
{
    PS1::ISOReader reader;
    if (!reader.Open(path)) {
        launcher_warning("Disc Image Not Found", reader.GetOpenError() + "\n\nSelected path:\n" + path);
        return false;
    }
    if (!reader.ParseVolumeDescriptor())
        launcher_warning("Disc Image Warning",
                         "No ISO9660 CD001 header was found at the standard PS1 disc locations.\n\nThis may be the "
                         "wrong game or a corrupt image. The runtime will try to run it anyway.");
    return true;
}

// ---- BIOS -------------------------------------------------------------------------

static bool exists_on_disk(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(p, ec);
}

const PsxBiosBackend* bios_backend_for_file(const std::string& path, uint32_t* crc, uint64_t* size)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f)
        return nullptr;
    const std::streamoff len = f.tellg();
    if (len < 0)
        return nullptr;
    if (size)
        *size = static_cast<uint64_t>(len);
    if (len < 1)
        return nullptr;
    std::vector<uint8_t> bytes(static_cast<size_t>(len));
    f.seekg(0);
    if (!f.read(reinterpret_cast<char*>(bytes.data()), len))
        return nullptr;
    const uint32_t c = crc32_compute(bytes.data(), bytes.size());
    if (crc)
        *crc = c;
    psx_bios_registry_seeded_count();
    for (uint32_t i = 0; i < psx_bios_registry_count; i++) {
        const PsxBiosImage* img = psx_bios_registry[i]->image;
        if (img && img->size == static_cast<uint64_t>(len) && img->crc32 == c)
            return psx_bios_registry[i];
    }
    return nullptr;
}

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
    // No outside BIOS module builder exists here, so no known dump is
    // offered to be built on first use.
    return text.empty() ? "(this build ships its own BIOS)" : text;
}

bool validate_bios_for_launch(const std::string& path)
{
    uint32_t crc = 0;
    uint64_t size = 0;
    if (const PsxBiosBackend* b = bios_backend_for_file(path, &crc, &size))
        return psx_bios_activate(b) != 0;
    char body[512];
    std::snprintf(body, sizeof body,
                  "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\nThis build "
                  "accepts: %s\n\nThe compiled-in code would execute against mismatched data and crash.",
                  static_cast<unsigned long long>(size), crc, bios_accepted_images().c_str());
    launcher_warning("BIOS Mismatch", body);
    return false;
}

// A configured BIOS path: as given when it exists, else beside the
// executable. (The search under similar names comes with the full selection.)
static fs::path resolve_bios_path(const char* text, const char* argv0)
{
    if (!text || !*text)
        return {};
    fs::path p(text);
    if (exists_on_disk(p)) {
        std::error_code ec;
        fs::path a = fs::absolute(p, ec);
        return ec ? p : a;
    }
    return anchor_on_exe_dir(argv0, p);
}

static std::string choose_bundled_bios(const char* argv0)
{
    const PsxBiosBackend* bundled = psx_bios_bundled();
    fs::path p = resolve_bios_path(s_bundled_bios_rel, argv0);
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

std::string choose_bios_for_launch(const char* argv0, const char* cli_bios)
{
    if (psx_bios_registry_seeded_count() == 0) {
        launcher_warning("Setup host — finish Generate & rebuild",
                         "This executable is the first-run setup host (no game/BIOS code linked).\n\nUse Generate & "
                         "rebuild in the launcher. After that succeeds, open this same shortcut again — it starts the "
                         "game from build-release/ (where bios/, mods/, and settings live).\n\nOr run "
                         "build-release/<game>.exe directly.");
        return {};
    }
    const bool builtin_usable = s_openbios_allowed && psx_bios_bundled() != nullptr;
    // Only back ends the executable carries can run: without a registered
    // user module no other image is possible (there is no module builder).
    const bool user_possible = psx_bios_has_selectable() != 0;
    if (builtin_usable && !user_possible)
        return choose_bundled_bios(argv0);

    fs::path candidate = cli_bios ? resolve_bios_path(cli_bios, argv0) : fs::path();
    if (!candidate.empty() && exists_on_disk(candidate)) {
        if (validate_bios_for_launch(candidate.string()))
            return candidate.string();
        return builtin_usable ? choose_bundled_bios(argv0) : std::string();
    }
    if (builtin_usable)
        return choose_bundled_bios(argv0);
    // The player would be asked to pick an image here; without a dialog on
    // this host the pick is always cancelled.
    const std::string accepted = bios_accepted_images();
    launcher_message(LAUNCH_MESSAGE_INFORMATION, s_picker_game_name + " — PlayStation BIOS needed",
                     s_picker_game_name +
                         " requires a PlayStation BIOS.\n\nStep 1 of 2 — PlayStation BIOS\n\nIn the next window, "
                         "select your PlayStation BIOS dump. This build requires the exact image it was compiled "
                         "from: " +
                         accepted +
                         ". Usually named SCPH1001.BIN and exactly 512 KB. Dump from your own console or otherwise "
                         "legally obtain it.\n\n(This is NOT the game disc — that is asked for next.)");
    if (g_headless || g_hidden_window)
        std::fprintf(stderr,
                     "kestravin: headless — cannot prompt for '%s'.\n  Supply it on the command line:  %s <path>   "
                     "(or set it in game.toml).\n",
                     (s_picker_game_name + " — Step 1 of 2: select PlayStation BIOS (" + accepted + ")").c_str(),
                     "--bios");
    return {};
}
