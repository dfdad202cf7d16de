// The port settings file: reading it, writing it back for the in-game
// settings menus, and exporting it into the environment.
#include "frontend/port_settings.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/host_env.h"
#include "platform/raw_file.h"

// Settings travel from a text file into one shared map, from there into environment variables, and
// back to disk through a temporary file and renames. The load has to come first: it remembers the
// path that both the save and the shader lookup build on. Numeric reads go through the text
// lookup, so a missing key and an empty value end in the same fallback.
TolvanePortConfig tolvane_port;

namespace {

// The exported keys in their fixed order. Reference mode (comparing against
// the original presentation) exports only the window geometry and fill.
struct PortExport {
    const char* key;
    const char* variable;
    // When false, the row is skipped in reference mode and its variable keeps whatever value it
    // already had.
    bool kept_in_reference_mode;
};
constexpr PortExport k_port_exports[] = {
    {"fill", "PS1_TOLVANE_FILL_SCREEN", true},
    {"aspect", "PS1_TOLVANE_OUTPUT_ASPECT", true},
    {"width", "PS1_TOLVANE_WINDOW_WIDTH", true},
    {"height", "PS1_TOLVANE_WINDOW_HEIGHT", true},
    {"refresh", "PS1_TOLVANE_REFRESH_HZ", true},
    {"resolution", "PSX_INTERNAL_RESOLUTION", false},
    {"aa", "PSX_AA_MODE", false},
    {"filter", "PSX_TEXTURE_FILTER", false},
    {"geometry", "PSX_GEOMETRY_CORRECTION", false},
    {"perspective", "PSX_PERSPECTIVE_TEXTURING", false},
    {"cpu", "PSX_PGXP_CPU_MODE", false},
    {"color", "PSX_PGXP_COLOR", false},
    {"lod", "PSX_TEXTURE_LOD", false},
    {"aniso", "PSX_ANISO", false},
    {"fmv", "PSX_FMV_CHROMA", false},
    {"vsync", "PSX_VSYNC", false},
    {"bloom", "PSX_BLOOM", false},
};

}  // namespace

void TolvanePortConfig::load(const std::filesystem::path& file)
{
    path = file;
    // A second load must not mix in entries from the earlier file.
    values.clear();
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
        // Binary mode keeps the carriage return of a CRLF line; left on, "width=640" would fail
        // the number check.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first equals sign splits, so "a=b=c" stores "b=c" under "a". Lines skipped here
        // or above are not kept, so the next save drops them.
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        // For a repeated key the last line wins.
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

std::string TolvanePortConfig::get(const std::string& key, const std::string& fallback) const
{
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
}

int TolvanePortConfig::number(const std::string& key, int fallback) const
{
    std::string text = get(key, "");
    if (text.empty())
        return fallback;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // Rejects overflow, text without digits, trailing characters and values out of range: "12px"
    // and "40000" give the fallback, "-1" is accepted.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < -1 || v > 32767)
        return fallback;
    return static_cast<int>(v);
}

bool TolvanePortConfig::save() const
{
    using namespace KestravinV4;
    std::string text = "# Fenwarrow native port settings\n";
    for (const auto& [key, value] : values)
        text += key + "=" + value + "\n";
    const std::string file = path.string(), tmp = file + ".tmp", bak = file + ".bak";
    const int fd = host_raw_create(tmp.c_str());
    if (fd < 0)
        return false;
    // On the disk before the renames: a crash between them must not leave
    // an empty settings file behind.
    bool ok = host_raw_write(fd, text.data(), text.size());
    ok = ok && host_raw_sync(fd);
    // The close stands left of the && so that it runs even after a failed write or sync.
    ok = host_raw_close(fd) && ok;
    if (!ok)
        return false;
    host_raw_remove(bak.c_str());
    std::error_code ec;
    // On a first save there is no old file to move aside.
    if (std::filesystem::exists(path, ec) && !host_raw_rename(file.c_str(), bak.c_str()))
        return false;
    if (!host_raw_rename(tmp.c_str(), file.c_str())) {
        // Puts the old settings back under their name when the new file cannot take it.
        host_raw_rename(bak.c_str(), file.c_str());
        return false;
    }
    return true;
}

void tolvane_port_environment()
{
    const char* ref = std::getenv("PS1_TOLVANE_TEST_ORIGINAL");
    const bool reference_mode = ref && ref[0] == '1';
    for (const PortExport& e : k_port_exports) {
        if (reference_mode && !e.kept_in_reference_mode)
            continue;
        std::string v = tolvane_port.get(e.key, "");
        if (!v.empty())
            KestravinV4::host_env_set(e.variable, v.c_str());
    }
    if (!reference_mode) {
        std::string style = tolvane_port.get("style", "");
        // Other style names export no shader; "neutral" selects neutral.pfx in tolvane-postfx
        // beside the settings file.
        if (style == "vibrant" || style == "neutral") {
            std::filesystem::path shader = tolvane_port.path.parent_path() / "tolvane-postfx" / (style + ".pfx");
            KestravinV4::host_env_set("PSX_POST_SHADER", shader.string().c_str());
        }
    }
    char fill[2];
    // Comes after the loop, so an exported "fill" takes precedence over the default.
    if (!KestravinV4::host_env_copy("PS1_TOLVANE_FILL_SCREEN", fill, sizeof fill))
        KestravinV4::host_env_set("PS1_TOLVANE_FILL_SCREEN", "1");
}
