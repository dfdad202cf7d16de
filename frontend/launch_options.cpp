// The command-line pass, the launcher markers and the mod-plugin audit.
#include "frontend/launch_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "frontend/port_settings.h"
#include "mods/mod_runtime.h"

namespace fs = std::filesystem;

namespace {

// The second character is read only when the first is a hyphen, so an empty argument stops at its
// terminator. An argument with a single hyphen does not match and so can still be part of a joined
// path.
bool starts_with_two_hyphens(const char* a) { return a[0] == '-' && a[1] == '-'; }

bool exists_on_disk(const std::string& p)
{
    // With the error code passed in, a failed lookup does not throw. A path whose status cannot be
    // read counts as absent, while a directory counts as present.
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    return !ec && fs::status_known(st) && st.type() != fs::file_type::not_found;
}

// Launchers sometimes pass a path with spaces unquoted. From argv[first],
// joins the following arguments (up to one beginning with "--") one at a
// time and keeps the longest join that exists; without one, argv[first]
// alone. Returns the number of arguments used.
int take_joined_path(int argc, char** argv, int first, std::string* out)
{
    std::string candidate = argv[first];
    // Index of the last argument in the longest join found so far, -1 while nothing exists. The
    // caller must have checked that argv[first] is there.
    int best = exists_on_disk(candidate) ? first : -1;
    std::string best_text = best >= 0 ? candidate : std::string();
    // A miss does not end the search, since a longer join may still exist. For "/g/My", "Game",
    // "(1).cue" the first two tries can fail and the third match.
    for (int k = first + 1; k < argc && !starts_with_two_hyphens(argv[k]); k++) {
        candidate += ' ';
        candidate += argv[k];
        if (exists_on_disk(candidate)) {
            best = k;
            best_text = candidate;
        }
    }
    // Only the first word is used up here; the caller's loop then handles the later ones as
    // arguments of their own.
    if (best < 0) {
        *out = argv[first];
        return 1;
    }
    *out = best_text;
    // With first = 2 and best = 3 the path took arguments 2 and 3, so the result is 2.
    return best - first + 1;
}

// Taking the array by reference keeps sizeof at 64; a longer text is cut to 63 characters and a
// terminator.
void copy_address(char (&dst)[64], const char* src) { std::snprintf(dst, sizeof dst, "%s", src); }

}  // namespace

int launch_args_contain(int argc, char** argv, const char* opt)
{
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], opt) == 0)
            return 1;
    return 0;
}

bool launch_env_on(const char* name)
{
    // Only the first character decides: "false" counts as on, "01" as off.
    const char* v = std::getenv(name);
    return v && v[0] && v[0] != '0';
}

void launch_parse_command_line(int argc, char** argv, LaunchOptions* o, PsxNetplayConfig* np)
{
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const bool has_value = i + 1 < argc;
        auto is = [a](const char* name) { return std::strcmp(a, name) == 0; };

        if (is("--bios") || is("--game") || is("--disc") || is("--memcard-dir")) {
            if (!has_value)
                continue;
            std::string value;
            const int used = take_joined_path(argc, argv, i + 1, &value);
            // Leaves i on the last word of the path, and the loop's own increment moves past it.
            // With the option at 1 and used = 2, i becomes 3 and the next pass reads 4.
            i += used;
            if (is("--bios")) {
                o->bios = value;
                o->bios_chosen = true;
            } else if (is("--game")) {
                o->game = value;
            } else if (is("--disc")) {
                o->disc = value;
            } else {
                o->memcard_dir = value;
            }
        } else if (is("--debug-port") || is("--netplay-query")) {
            // The value is skipped though unused here; otherwise the 5000 of "--debug-port 5000"
            // would reach the positional branch and be taken as the BIOS.
            if (has_value)
                i++;
        } else if (is("--renderer")) {
            if (!has_value)
                continue;
            // The value is used up even when it names no known renderer, and the earlier choice
            // then stands.
            const char* v = argv[++i];
            if (!std::strcmp(v, "software"))
                o->renderer = 0;
            else if (!std::strcmp(v, "opengl"))
                o->renderer = 1;
            else if (!std::strcmp(v, "vulkan"))
                o->renderer = 2;
        } else if (is("--window-title")) {
            if (has_value)
                o->window_title = argv[++i];
        } else if (is("--headless-opengl")) {
            o->headless = true;
            o->headless_opengl = true;
        } else if (is("--headless")) {
            o->headless = true;
        } else if (is("--hidden-window")) {
            o->hidden_window = true;
        } else if (is("--netplay")) {
            np->enabled = 1;
        } else if (is("--net-slot") || is("--net-input-player") || is("--net-bind") || is("--net-peer") ||
                   is("--net-delay") || is("--net-session-id")) {
            if (!has_value)
                continue;
            const char* v = argv[++i];
            // Any of these options turns netplay on, even without "--netplay". A number that does
            // not parse is read as 0.
            np->enabled = 1;
            if (is("--net-slot"))
                np->slot = std::atoi(v);
            else if (is("--net-input-player"))
                np->input_player = std::atoi(v);
            else if (is("--net-bind"))
                copy_address(np->bind, v);
            else if (is("--net-peer"))
                copy_address(np->peer, v);
            else if (is("--net-delay"))
                np->delay = std::atoi(v);
            else
                np->session_id = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
        } else if (a[0] == '-') {
            // Other options, the launcher's own and the earlier passes' ones.
        } else if (!o->bios_chosen) {
            // A bare argument is taken as it stands, without joining. A later "--bios" still
            // replaces it, but a bare argument after "--bios" is dropped.
            o->bios = a;
            o->bios_chosen = true;
        } else {
            std::fprintf(stderr, "kestravin: ignoring unexpected positional argument after BIOS selection: %s\n", a);
        }
    }
}

void launch_print_build_marker(void) { std::printf("PS1_TOLVANE_BUILD:%s\n", k_build_digest); }

void launch_print_settings_dump(void)
{
    for (const auto& [key, value] : tolvane_port.values)
        std::printf("%s=%s\n", key.c_str(), value.c_str());
    const char* fill = std::getenv("PS1_TOLVANE_FILL_SCREEN");
    std::printf("effective_fill=%s\n", fill ? fill : "");
}

int launch_run_mod_audit(int argc, char** argv)
{
    std::vector<fs::path> roots;
    int i = 1;
    while (i < argc && std::strcmp(argv[i], "--audit-mod-plugins") != 0)
        i++;
    // The first step passes the option itself. If the option is absent, i is already argc, so the
    // loop does not run and roots stays empty.
    for (i++; i < argc && !starts_with_two_hyphens(argv[i]); i++)
        roots.emplace_back(argv[i]);

    KestravinV4::ModPluginAudit audit = KestravinV4::mod_audit_registered_plugins(roots);
    const size_t registered = KestravinV4::mod_registered_plugin_ids().size();
    std::printf("mod plugin audit: %zu manifest(s), %zu declared id(s), %zu registered id(s)\n", audit.manifests_read,
                audit.declared.size(), registered);
    for (const std::string& e : audit.errors)
        std::printf("  manifest error: %s\n", e.c_str());
    for (const std::string& id : audit.undeclared)
        std::printf("  UNDECLARED (can never run): %s\n", id.c_str());
    // An empty root list fails, so an audit that was given nothing to scan cannot report PASS.
    const bool pass = !roots.empty() && audit.errors.empty() && audit.undeclared.empty();
    std::printf("mod plugin audit: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
