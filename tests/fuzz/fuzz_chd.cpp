// CHD images through the image reader's CHD branch and our CHD reader: the
// identification start-up runs on a chosen disc, then a mount whose tracks
// are read raw and as user data at their edges, and the metadata list.
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/chd_file.h"
#include "tests/fuzz/fuzz_support.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile image("disc.chd");
    image.set(data, size);
    KestravinV4::identify_disc(image.path(), "SLUS-01234", 0, false, false, nullptr);

    PS1::ISOReader r;
    if (r.Open(image.path())) {
        uint8_t raw[PS1::kRawSectorSize];
        auto read = [&](uint32_t lba) {
            r.ReadRawSector(lba, raw);
            r.ReadSector(lba, raw);
            r.GetReadError();
        };
        for (int n = 1; n <= int(r.TrackCount()); ++n) {
            read(r.TrackPregapLBA(n));
            read(r.TrackStartLBA(n));
            read(r.TrackStartLBA(n) + 1);
        }
        if (r.GetSectorCount() > 0)
            read(r.GetSectorCount() - 1);
        read(r.GetSectorCount());
    }

    // The metadata list as a caller walks it, every tag, to its end.
    chd_file* chd = nullptr;
    if (chd_open(image.path().c_str(), CHD_OPEN_READ, nullptr, &chd) == CHDERR_NONE) {
        char meta[256];
        uint32_t len = 0, tag = 0;
        uint8_t flags = 0;
        for (uint32_t i = 0; i < 64; ++i)
            if (chd_get_metadata(chd, 0, i, meta, sizeof meta, &len, &tag, &flags) != CHDERR_NONE)
                break;
        const chd_header* h = chd_get_header(chd);
        std::vector<uint8_t> hunk(h->hunkbytes);
        for (uint32_t n = 0; n < h->hunkcount && n < 4; ++n)
            chd_read(chd, n, hunk.data());
        if (h->hunkcount > 0)
            chd_read(chd, h->hunkcount - 1, hunk.data());
        chd_close(chd);
    }
    return 0;
}
