// The text image guard: the local executable first, else the disc's boot
// executable found by name or through SYSTEM.CNF. The buffer handed to the
// tracker lives for the rest of the process.
#include "frontend/launch_guards.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_memory.h"

namespace KestravinV4 {

namespace {

constexpr uint64_t k_header = 2048;

// Every image handed to the tracker, kept (and reachable) to the end.
std::vector<std::unique_ptr<std::vector<uint8_t>>> s_images;

void arm(std::vector<uint8_t>* image, uint32_t load)
{
    s_images.emplace_back(image);
    dirty_ram_register_text_image(load & 0x1FFFFFFFu, image->data(), static_cast<uint32_t>(image->size()));
}

bool from_local(const std::string& exe, uint32_t load)
{
    if (exe.empty())
        return false;
    std::ifstream f(exe, std::ios::binary | std::ios::ate);
    if (!f)
        return false;
    const auto length = static_cast<uint64_t>(f.tellg());
    if (length <= k_header)
        return false;
    auto* image = new std::vector<uint8_t>(length - k_header);
    f.seekg(static_cast<std::streamoff>(k_header));
    if (!f.read(reinterpret_cast<char*>(image->data()), static_cast<std::streamsize>(image->size()))) {
        delete image;
        return false;
    }
    arm(image, load);
    std::printf("kestravin: text image guard armed (0x%08X..0x%08X, local EXE)\n", load,
                load + static_cast<uint32_t>(image->size()));
    return true;
}

// The boot file SYSTEM.CNF names: what follows the first "cdrom:" (any
// case), its directories and version left out.
std::string boot_name_of(PS1::ISOReader& iso)
{
    std::vector<uint8_t> text(2048, 0);
    iso.ReadFile("SYSTEM.CNF", text.data(), 2047);
    std::string lower(text.begin(), text.end());
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const size_t at = lower.find("cdrom:");
    if (at == std::string::npos)
        return {};
    size_t i = at + 6;
    while (i < text.size() && (text[i] == '/' || text[i] == '\\'))
        i++;
    std::string name;
    for (; i < text.size() && name.size() <= 64; i++) {
        const char c = static_cast<char>(text[i]);
        if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';')
            break;
        name.push_back(c);
    }
    const size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool from_disc(const std::string& exe, uint32_t load, const std::string& disc_path)
{
    if (disc_path.empty())
        return false;
    PS1::ISOReader iso;
    if (!iso.Open(disc_path))
        return false;
    const size_t slash = exe.find_last_of("/\\");
    std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
    PS1::ISOFileEntry entry;
    if (name.empty() || !iso.FindFile(name, entry)) {
        const std::string boot = boot_name_of(iso);
        if (!boot.empty() && iso.FindFile(boot, entry))
            name = boot;
    }
    if (name.empty() || !iso.FindFile(name, entry) || entry.size <= k_header)
        return false;
    std::vector<uint8_t> file(entry.size);
    const uint64_t got = iso.ReadFile(name, file.data(), file.size());
    if (got <= k_header)
        return false;
    auto* image = new std::vector<uint8_t>(file.begin() + static_cast<long>(k_header),
                                           file.begin() + static_cast<long>(got));
    arm(image, load);
    std::printf("kestravin: text image guard armed (0x%08X..0x%08X, disc %s)\n", load,
                load + static_cast<uint32_t>(image->size()), name.c_str());
    return true;
}

}  // namespace

void arm_text_image_guard(const std::string& exe, uint32_t load, const std::string& disc_path)
{
    if (from_local(exe, load) || from_disc(exe, load, disc_path))
        return;
    std::printf("kestravin: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) \xE2\x80\x94 native "
                "text dispatch will be conservative\n");
}

}  // namespace KestravinV4

uint32_t gcs_gate_read_ram(uint32_t addr, uint32_t count)
{
    const uint8_t* p = memory_get_ram_ptr();
    const uint32_t n = memory_get_ram_bytes();
    if (!p || n == 0 || count == 0)
        return 0;
    // RAM sizes are powers of two; the gate asks only for aligned 1, 2 or 4
    // bytes, so the bytes never cross the end of RAM.
    const uint32_t a = addr & (n - 1);
    uint32_t v = 0;
    for (uint32_t i = 0; i < count && a + i < n; i++)
        v |= uint32_t(p[a + i]) << ((8 * i) % 32);
    return v;
}
