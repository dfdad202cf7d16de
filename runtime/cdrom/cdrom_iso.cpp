// The controller's disc access: the mounted reader behind a C interface,
// with the mod plan's added extents, audio tracks and sector patches.
#include "runtime/cdrom/cdrom_iso.h"

#include "mods/mod_runtime.h"
#include "runtime/cdrom/cdrom.h"

#include <cstdio>
#include <new>
#include <string>

using PS1::ISOReader;

namespace {

// The last read fault told, so that a guest retrying a damaged sector (or a
// raw read falling back to a cooked one) does not repeat it.
std::string s_last_read_fault;

void tell_read_fault(ISOReader* iso)
{
    const std::string why = iso->GetReadError();
    // Only the latest message is remembered: faults A, A print once, but A, B, A print three
    // times. An empty reason leaves the remembered one in place. The memory is shared by all
    // readers and outlives iso_close.
    if (why.empty() || why == s_last_read_fault)
        return;
    s_last_read_fault = why;
    std::fprintf(stderr, "kestravin: CD-ROM: %s\n", why.c_str());
}

int image_track_count(ISOReader* iso) { return int(iso->TrackCount()); }

// The extra data track that stands for the mods' added extents, 0 when none.
int extent_track(ISOReader* iso)
{
    // The added track follows the image's last one, so an image with 3 tracks gives 4. A start of
    // 0 means there are no extents.
    return mod_runtime_disc_extent_start() != 0 ? image_track_count(iso) + 1 : 0;
}

// kind: MOD_DISC_READ_USER, _RAW or _AUDIO (a raw read of an audio sector).
int read_data(ISOReader* iso, uint32_t lba, uint8_t* out, uint32_t size, int kind)
{
    const int raw = kind != MOD_DISC_READ_USER;
    const uint32_t need = raw ? PS1::kRawSectorSize : PS1::kSectorSize;
    if (!iso || !out || size < need)
        return 0;
    // Extents are asked first; the image is read only when they do not supply the sector.
    if (!mod_runtime_read_disc_extent(lba, raw, out, size)) {
        const bool ok = raw ? iso->ReadRawSector(lba, out) : iso->ReadSector(lba, out);
        if (!ok) {
            tell_read_fault(iso);
            return 0;
        }
    }
    // Patches apply to sectors from either source. They are given need rather than size, so room
    // beyond the sector is not offered to them.
    mod_runtime_patch_disc_sector(lba, kind, out, need);
    return 1;
}

}  // namespace

extern "C" {

ISOReader* iso_open(const char* path)
{
    if (!path)
        return nullptr;
    // A failed allocation and a failed Open both end as null, so a caller never owns an unmounted
    // reader.
    ISOReader* iso = new (std::nothrow) ISOReader();
    if (iso && !iso->Open(path)) {
        delete iso;
        iso = nullptr;
    }
    return iso;
}

void iso_close(ISOReader* iso)
{
    if (!iso)
        return;
    iso->Close();
    delete iso;
}

int iso_read_sector(ISOReader* iso, uint32_t lba, uint8_t* out, uint32_t size)
{
    return read_data(iso, lba, out, size, MOD_DISC_READ_USER);
}

int iso_read_raw_sector(ISOReader* iso, uint32_t lba, uint8_t* out, uint32_t size)
{
    return read_data(iso, lba, out, size, MOD_DISC_READ_RAW);
}

int iso_read_cdda_sector(ISOReader* iso, uint32_t lba, uint8_t* out, uint32_t size)
{
    if (!iso || !out || size < PS1::kRawSectorSize)
        return 0;
    if (mod_runtime_cdda_track_count() == 0)
        return read_data(iso, lba, out, size, MOD_DISC_READ_AUDIO);
    uint32_t mapped = 0;
    // Result 1 means out already holds the sector; 2 means the image's sector at mapped must be
    // read. This path bypasses read_data, so its extent lookup and patch step do not run here.
    switch (mod_runtime_read_cdda_sector(lba, out, size, &mapped)) {
    case 1:
        return 1;
    case 2:
        if (iso->ReadRawSector(mapped, out))
            return 1;
        tell_read_fault(iso);
        return 0;
    default:
        return 0;
    }
}

uint32_t iso_sector_count(ISOReader* iso)
{
    return iso ? mod_runtime_disc_sector_count(iso->GetSectorCount()) : 0;
}

int iso_track_count(ISOReader* iso)
{
    if (!iso)
        return 1;
    return image_track_count(iso) + (extent_track(iso) ? 1 : 0);
}

uint32_t iso_track_start_lba(ISOReader* iso, int n)
{
    if (!iso)
        return 0;
    // extent_track answers 0 when there are no extents, so without the n != 0 test a query for
    // track 0 would match it and never reach the reader.
    if (n != 0 && n == extent_track(iso))
        return mod_runtime_disc_extent_start();
    return iso->TrackStartLBA(n);
}

uint32_t iso_track_pregap_lba(ISOReader* iso, int n)
{
    if (!iso)
        return 0;
    // The added track has no separate pregap: it begins at its start LBA.
    if (n != 0 && n == extent_track(iso))
        return mod_runtime_disc_extent_start();
    return iso->TrackPregapLBA(n);
}

int iso_track_is_audio(ISOReader* iso, int n) { return iso && iso->TrackIsAudio(n) ? 1 : 0; }

int iso_cdda_track_count(ISOReader* iso)
{
    // Mod tracks are checked before the handle, so their count is returned even for a null iso.
    if (const int c = mod_runtime_cdda_track_count())
        return c;
    return iso_track_count(iso);
}

uint32_t iso_cdda_track_start_lba(ISOReader* iso, int n)
{
    if (mod_runtime_cdda_track_count())
        return mod_runtime_cdda_track_start(n);
    return iso_track_start_lba(iso, n);
}

uint32_t iso_cdda_track_pregap_lba(ISOReader* iso, int n)
{
    if (mod_runtime_cdda_track_count())
        return mod_runtime_cdda_track_start(n);
    return iso_track_pregap_lba(iso, n);
}

int iso_cdda_track_is_audio(ISOReader* iso, int n)
{
    // Track 1 is never audio here: with c = 5, tracks 2 to 5 are, while 1 and 6 are not.
    if (const int c = mod_runtime_cdda_track_count())
        return n >= 2 && n <= c ? 1 : 0;
    return iso_track_is_audio(iso, n);
}

uint32_t iso_cdda_sector_count(ISOReader* iso)
{
    // Track number 0 stands for the whole layout here, and its result serves as the sector count.
    if (mod_runtime_cdda_track_count())
        return mod_runtime_cdda_track_start(0);
    return iso_sector_count(iso);
}

}  // extern "C"
