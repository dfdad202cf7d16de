// Disc images through the image reader and ISO 9660: the identification
// start-up runs on a chosen disc, then a mount and a walk of the root, its
// folders and their files. The first byte says how the rest becomes an
// image, so that small inputs reach the volume descriptor at sector 16:
//   0  the image as it is
//   1  2048-byte sectors after 16 empty ones (a partial last sector is padded)
//   2  the same as raw 2352-byte Mode 2 Form 1 sectors
//   3  the same as raw Mode 1 sectors
#include "runtime/cdrom/cdrom.h"
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr uint32_t k_system_area = 16;
constexpr size_t k_file_bytes = 64 * 1024;

std::vector<uint8_t> image_of(uint8_t form, const uint8_t* data, size_t size)
{
    if (form == 0)
        return std::vector<uint8_t>(data, data + size);
    std::vector<uint8_t> img;
    if (form == 1) {
        const size_t sectors = (size + 2047) / 2048;
        img.assign((k_system_area + sectors) * 2048, 0);
        std::copy(data, data + size, img.begin() + k_system_area * 2048);
        return img;
    }
    const int mode = form == 2 ? 2 : 1;
    uint32_t lba = 0;
    for (; lba < k_system_area; ++lba)
        kv_fuzz::append_raw_sector(img, lba, mode, nullptr, 0);
    for (size_t at = 0; at < size; at += 2048, ++lba)
        kv_fuzz::append_raw_sector(img, lba, mode, data + at, std::min<size_t>(2048, size - at));
    return img;
}

void walk(PS1::ISOReader& r)
{
    static std::vector<uint8_t> file(k_file_bytes);
    uint8_t raw[PS1::kRawSectorSize];
    r.ReadRawSector(16, raw);
    r.GetVolumeID();
    for (const PS1::ISOFileEntry& e : r.ListFiles("")) {
        if (!e.is_directory) {
            r.ReadFile(e.name, file.data(), file.size());
            continue;
        }
        for (const PS1::ISOFileEntry& f : r.ListFiles(e.name))
            if (!f.is_directory)
                r.ReadFile(e.name + "/" + f.name, file.data(), file.size());
    }
    r.GetFileSize("SYSTEM.CNF");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile disc("disc.bin");
    if (size < 1)
        return 0;
    disc.set(image_of(data[0] & 3, data + 1, size - 1));
    KestravinV4::identify_disc(disc.path(), "SLUS-01234", 0, false, false, nullptr);
    PS1::ISOReader r;
    if (r.Open(disc.path()))
        walk(r);
    return 0;
}
