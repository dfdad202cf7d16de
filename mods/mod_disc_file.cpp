// Whole files of the disc as the game will see them: host code (the resident
// packs, plugins) asks for a file by name and gets its bytes with the
// committed plan's disc writes and overlays in. Each request opens its own
// reader on the effective image and walks the ISO 9660 tree through patched
// sectors, so a plan that renames or moves a file is followed. The plan's
// patches go in here whenever a plan is committed, before the drive's
// patching is enabled, since start-up reads files before the drive runs.
// Added extents are not part of this view.
//
// Directory records are disc data: every length is checked against the
// sector, a directory is read to at most k_dir_sectors_max sectors and a
// path to at most k_path_depth_max components, so a damaged or looping
// tree ends the lookup instead of holding it.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>

#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/cdrom/cdrom.h"

namespace KestravinV4 {

namespace {

namespace fs = std::filesystem;

// Largest file served: 360000 sectors of 2048 bytes.
constexpr uint32_t k_disc_file_max = 737280000u;

constexpr uint32_t k_pvd_lba = 16;
constexpr size_t k_pvd_root_extent = 158;
constexpr size_t k_pvd_root_size = 166;
constexpr size_t k_rec_name_len = 32;
constexpr size_t k_rec_name = 33;

// A directory of 1 MiB holds some 20000 records, far beyond any on a CD.
constexpr uint64_t k_dir_sectors_max = 512;
// ISO 9660 allows eight levels; extensions a few more.
constexpr size_t k_path_depth_max = 64;

constexpr size_t k_raw_mode = 15;
constexpr size_t k_raw_submode = 18;
constexpr uint8_t k_submode_form2 = 0x20;
constexpr size_t k_mode1_user = 16;

std::string upper_bytes(std::string s)
{
    for (char& ch : s)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// The image the view reads: the plan's derived disc, else the disc in the
// drive (the game's, a roster swap included), else the one the plan was
// committed against, for reads made before the drive has it.
fs::path effective_image()
{
    const RuntimeMods& s = state();
    if (!s.effective_disc_path.empty())
        return s.effective_disc_path;
    const std::string served = served_disc_path();
    return served.empty() ? s.disc_path : fs::path(served);
}

struct FileExtent {
    uint32_t lba = 0;
    uint32_t size = 0;
};

// The file's extent on the effective image, opened in reader; the reason
// when there is none to serve.
const char* locate(PS1::ISOReader& reader, const std::string& name, FileExtent& f)
{
    const fs::path image = effective_image();
    if (image.empty())
        return "no disc mounted";
    if (!reader.Open(image.string()))
        return "cannot open disc";
    bool directory = false;
    if (!find_effective_file(reader, name, f.lba, f.size, directory) || directory)
        return "not found on the disc";
    return nullptr;
}

bool servable_size(uint32_t size) { return size != 0 && size <= k_disc_file_max; }

// The C services' lookup: a servable file's extent, false for any refusal.
bool locate_servable(PS1::ISOReader& reader, const char* path, FileExtent& f)
{
    return path && path[0] && !locate(reader, path, f) && servable_size(f.size);
}

}  // namespace

bool read_effective_user_sector(PS1::ISOReader& reader, uint32_t lba, uint8_t out[k_user_sector])
{
    uint8_t raw[k_raw_sector];
    if (reader.ReadRawSector(lba, raw)) {
        const uint8_t mode = raw[k_raw_mode];
        if (mode != 1 && !(mode == 2 && !(raw[k_raw_submode] & k_submode_form2)))
            return false;
        // A Form 1 sector takes its user changes with the raw ones.
        patch_committed_disc_sector(lba, MOD_DISC_READ_RAW, raw, uint32_t(k_raw_sector));
        std::memcpy(out, raw + (mode == 1 ? k_mode1_user : k_raw_user_offset), k_user_sector);
        if (mode == 1)
            patch_committed_disc_sector(lba, MOD_DISC_READ_USER, out, uint32_t(k_user_sector));
    } else if (reader.ReadSector(lba, out)) {
        patch_committed_disc_sector(lba, MOD_DISC_READ_USER, out, uint32_t(k_user_sector));
    } else {
        return false;
    }
    return !state().disc_patches_rejected;
}

bool find_effective_file(PS1::ISOReader& reader, const std::string& path, uint32_t& lba, uint32_t& size,
                         bool& is_directory)
{
    uint8_t sector[k_user_sector];
    if (!read_effective_user_sector(reader, k_pvd_lba, sector) || sector[0] != 1 ||
        std::memcmp(sector + 1, "CD001", 5) != 0)
        return false;
    lba = reader.Read733(sector + k_pvd_root_extent);
    size = reader.Read733(sector + k_pvd_root_size);
    is_directory = true;

    size_t depth = 0;
    size_t at = 0;
    while (at < path.size()) {
        const size_t end = path.find_first_of("/\\", at);
        const std::string component = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? path.size() : end + 1;
        if (component.empty())
            continue;
        if (!is_directory || ++depth > k_path_depth_max)
            return false;
        const std::string want = upper_bytes(component);
        const uint64_t sectors = (uint64_t(size) + k_user_sector - 1) / k_user_sector;
        if (sectors > k_dir_sectors_max)
            return false;
        bool found = false;
        for (uint64_t i = 0; i < sectors && !found; i++) {
            if (uint64_t(lba) + i > UINT32_MAX || !read_effective_user_sector(reader, uint32_t(lba + i), sector))
                return false;
            size_t off = 0;
            while (off < k_user_sector) {
                const size_t len = sector[off];
                if (len == 0)
                    break;
                const size_t name_len = off + k_rec_name_len < k_user_sector ? sector[off + k_rec_name_len] : 0;
                if (len <= k_rec_name || off + len > k_user_sector || len < k_rec_name + name_len)
                    return false;  // a malformed directory
                PS1::ISOFileEntry e;
                if (name_len == 0) {  // names nothing
                    off += len;
                    continue;
                }
                if (!reader.ParseDirectoryRecord(sector + off, e))
                    return false;
                // "." and ".." name nothing a path can ask for.
                if (e.name != "." && e.name != ".." && upper_bytes(e.name) == want) {
                    lba = e.lba;
                    size = e.size;
                    is_directory = e.is_directory;
                    found = true;
                    break;
                }
                off += len;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

bool mod_runtime_read_disc_file_sectors(const std::string& name, uint32_t max_bytes, std::vector<uint8_t>& data,
                                        uint32_t& lba, uint32_t& size, std::string* error)
{
    lba = 0;
    size = 0;
    std::string why;
    try {
        PS1::ISOReader reader;
        FileExtent f;
        if (const char* missing = locate(reader, name, f)) {
            why = missing;
        } else if (!servable_size(f.size) || (max_bytes != 0 && f.size > max_bytes)) {
            why = "unsupported size " + std::to_string(f.size);
        } else {
            const uint32_t sectors = (f.size + uint32_t(k_user_sector) - 1) / uint32_t(k_user_sector);
            data.resize(size_t(sectors) * k_user_sector);
            for (uint32_t i = 0; i < sectors && why.empty(); i++) {
                if (uint64_t(f.lba) + i > UINT32_MAX ||
                    !read_effective_user_sector(reader, f.lba + i, data.data() + size_t(i) * k_user_sector))
                    why = "unreadable sector " + std::to_string(uint64_t(f.lba) + i);
            }
            if (why.empty()) {
                lba = f.lba;
                size = f.size;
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

using namespace KestravinV4;

extern "C" int psx_mod_read_disc_file(const char* path, void* buffer, uint32_t capacity, uint32_t* out_size)
{
    if (out_size)
        *out_size = 0;
    if (!out_size || (!buffer && capacity != 0))
        return 0;
    try {
        PS1::ISOReader reader;
        FileExtent f;
        if (!locate_servable(reader, path, f))
            return 0;
        if (buffer) {
            if (capacity < f.size)
                return 0;
            uint8_t sector[k_user_sector];
            auto* out = static_cast<uint8_t*>(buffer);
            for (uint32_t done = 0, i = 0; done < f.size; i++) {
                if (uint64_t(f.lba) + i > UINT32_MAX || !read_effective_user_sector(reader, f.lba + i, sector))
                    return 0;
                const uint32_t n = std::min<uint32_t>(f.size - done, uint32_t(k_user_sector));
                std::memcpy(out + done, sector, n);
                done += n;
            }
        }
        *out_size = f.size;
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

extern "C" int psx_mod_disc_file_extent(const char* path, uint32_t* out_lba, uint32_t* out_size)
{
    if (out_lba)
        *out_lba = 0;
    if (out_size)
        *out_size = 0;
    if (!out_lba || !out_size)
        return 0;
    try {
        PS1::ISOReader reader;
        FileExtent f;
        if (!locate_servable(reader, path, f))
            return 0;
        *out_lba = f.lba;
        *out_size = f.size;
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}
