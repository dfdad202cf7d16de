// Donor media: files, N64 ROMs and disc images the player supplies for a
// package, read whole into one canonical byte form and proven by the size
// and SHA-256 the package declares. The canonical form makes the proof
// independent of how the player's copy is stored: a ROM in any of its three
// byte orders, a disc as an .iso, raw sectors or a CHD.
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "mods/mod_package_manager.h"
#include "runtime/cdrom/cdrom.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t k_media_size_max = 0x20000000;
constexpr uint64_t k_n64_rom_min = 64;
constexpr uint64_t k_n64_rom_max = 0x4000000;
constexpr uint32_t k_disc_min_sectors = 17;  // the volume descriptor at 16 and one more
constexpr uint32_t k_raw_sector = 2352;
constexpr uint32_t k_user_sector = 2048;

struct MediaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The user data of one data sector, from its raw form when the image keeps
// it (so that the mode byte can be checked), else as the image stores it.
void read_disc_sector(PS1::ISOReader& reader, uint32_t lba, uint8_t* out)
{
    uint8_t raw[k_raw_sector] = {};
    if (reader.ReadRawSector(lba, raw)) {
        if (raw[15] == 1)
            std::memcpy(out, raw + 16, k_user_sector);
        else if (raw[15] == 2)
            std::memcpy(out, raw + 24, k_user_sector);  // after the subheader
        else
            throw MediaError("donor volume contains a non-data sector");
        return;
    }
    if (!reader.ReadSector(lba, out))
        throw MediaError("cannot read donor volume sector");
}

void read_file_media(const fs::path& file, const std::string& format, uint64_t size, std::vector<uint8_t>& bytes)
{
    std::error_code ec;
    const uint64_t on_disk = fs::file_size(file, ec);
    if (ec)
        throw MediaError(ec.message());
    if (on_disk != size)
        throw MediaError("donor file size does not match");
    const bool rom = format == "n64-rom";
    if (rom && (size < k_n64_rom_min || size > k_n64_rom_max || size % 4 != 0))
        throw MediaError("invalid N64 ROM size");
    bytes.assign(size, 0);
    std::ifstream in(file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size)) ||
        in.peek() != std::ifstream::traits_type::eof())
        throw MediaError("cannot read complete donor file");
    if (!rom)
        return;
    const uint32_t start = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    if (start == 0x80371240)
        return;
    if (start == 0x37804012) {
        for (uint64_t i = 0; i < size; i += 2)
            std::swap(bytes[i], bytes[i + 1]);
    } else if (start == 0x40123780) {
        for (uint64_t i = 0; i < size; i += 4) {
            std::swap(bytes[i], bytes[i + 3]);
            std::swap(bytes[i + 1], bytes[i + 2]);
        }
    } else {
        throw MediaError("unrecognized N64 ROM byte order");
    }
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void read_disc_media(const fs::path& file, uint64_t size, std::vector<uint8_t>& bytes)
{
    PS1::ISOReader reader;
    if (!reader.Open(file.string()))
        throw MediaError("cannot open donor disc");
    uint8_t pvd[k_user_sector];
    read_disc_sector(reader, 16, pvd);
    static const uint8_t k_block_2048[4] = {0x00, 0x08, 0x08, 0x00};
    if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0 || pvd[6] != 1 ||
        std::memcmp(pvd + 128, k_block_2048, 4) != 0)
        throw MediaError("donor disc is not a 2048-byte ISO9660 volume");
    const uint32_t track_sectors = reader.TrackCount() < 2 ? reader.GetSectorCount() : reader.TrackPregapLBA(2);
    const uint32_t volume_sectors = le32(pvd + 80);
    if (reader.TrackIsAudio(1) || reader.TrackStartLBA(1) != 0 || volume_sectors != be32(pvd + 84) ||
        volume_sectors < track_sectors || track_sectors < k_disc_min_sectors ||
        uint64_t(track_sectors) * k_user_sector != size)
        throw MediaError("donor data-track size does not match");
    bytes.assign(size, 0);
    for (uint32_t lba = 0; lba < track_sectors; lba++)
        read_disc_sector(reader, lba, bytes.data() + uint64_t(lba) * k_user_sector);
}

}  // namespace

bool load_mod_media(const fs::path& file, const std::string& format, uint64_t size, const std::string& sha256,
                    std::shared_ptr<const std::vector<uint8_t>>& out, std::string* error)
{
    out.reset();
    if (error)
        error->clear();
    std::string reason;
    try {
        if (size < 1 || size > k_media_size_max || !mod_valid_sha256_text(sha256))
            throw MediaError("invalid donor size or SHA-256");
        auto bytes = std::make_shared<std::vector<uint8_t>>();
        if (format == "file" || format == "n64-rom")
            read_file_media(file, format, size, *bytes);
        else if (format == "psx-disc")
            read_disc_media(file, size, *bytes);
        else
            throw MediaError("unsupported donor media format");
        uint8_t digest[32];
        psx_sha256_compute(bytes->data(), bytes->size(), digest);
        if (hex_bytes(std::vector<uint8_t>(digest, digest + 32)) != sha256)
            throw MediaError("donor SHA-256 does not match");
        out = std::move(bytes);
        return true;
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (error)
        *error = reason;
    return false;
}

}  // namespace KestravinV4
