// Disc sectors and audio tracks plugins add from their resources while they
// are activated, and how the disc reader sees them once disc patches are on.
//
// Extents are runs of Mode 2 payloads (a raw sector from byte 16: the
// subheader twice, then the user data with its error codes, 2336 bytes)
// appended behind the image as one extra data track; a raw read rebuilds
// sync and header in front of the payload as stored. Audio tracks replace
// the disc's CD audio with a layout of their own: track 1 is the data
// track, the added tracks follow from LBA 150, each either 2352-byte
// sectors of a resource or a track of the image played from its own
// sectors. Sizes and offsets come from plugins and are checked in 64 bits;
// a refused call of several tracks keeps none of them.
#include <cstring>
#include <exception>
#include <memory>

#include "mods/mod_disc_extent.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/cdrom/cdrom.h"

using namespace KestravinV4;

namespace {

constexpr uint64_t k_payload = 2336;
constexpr uint64_t k_extent_end_limit = 449850;
constexpr uint64_t k_audio_end_limit = 449849;
constexpr size_t k_max_audio_tracks = 98;
constexpr uint32_t k_first_audio_lba = 150;

// The loaded bytes of the running plugin's resource; false when none.
bool resource_bytes(const char* id, const uint8_t*& data, uint64_t& size)
{
    uint64_t address = 0;
    if (!id || !psx_mod_current_resource_bytes(id, &address, &size))
        return false;
    data = reinterpret_cast<const uint8_t*>(uintptr_t(address));
    return true;
}

// count records of record_size bytes at offset fit in the resource.
bool fits(uint64_t size, uint64_t offset, uint32_t count, uint64_t record_size)
{
    return offset <= size && size - offset >= uint64_t(count) * record_size;
}

// The image the extents and tracks are laid against.
std::unique_ptr<PS1::ISOReader> open_image(const RuntimeMods& s)
{
    const std::filesystem::path& path = s.effective_disc_path.empty() ? s.disc_path : s.effective_disc_path;
    auto reader = std::make_unique<PS1::ISOReader>();
    if (path.empty() || !reader->Open(path.string()))
        return nullptr;
    return reader;
}

uint8_t bcd(uint32_t v) { return uint8_t((v / 10) << 4 | v % 10); }

// Appends one audio track behind the last; false when refused.
bool append_audio_track(RuntimeMods& s, uint32_t count, uint32_t source_lba, const uint8_t* data)
{
    if (count == 0 || !s.activating || s.audio_tracks.size() >= k_max_audio_tracks)
        return false;
    const uint32_t start =
        s.audio_tracks.empty() ? k_first_audio_lba : s.audio_tracks.back().start_lba + s.audio_tracks.back().count;
    if (uint64_t(start) + count > k_audio_end_limit)
        return false;
    s.audio_tracks.push_back({start, count, source_lba, data});
    return true;
}

// One element of a track list; false when refused.
bool append_track_source(RuntimeMods& s, const PSXModCddaTrackSource& t)
{
    if (t.resource_id) {
        const uint8_t* data = nullptr;
        uint64_t size = 0;
        if (t.source_track != 0 || t.sector_count == 0 || !resource_bytes(t.resource_id, data, size) ||
            !fits(size, t.offset, t.sector_count, k_raw_sector))
            return false;
        return append_audio_track(s, t.sector_count, 0, data + t.offset);
    }
    if (t.offset != 0 || t.sector_count != 0 || t.source_track == 0)
        return false;
    const std::unique_ptr<PS1::ISOReader> image = open_image(s);
    if (!image || t.source_track > image->TrackCount() || !image->TrackIsAudio(int(t.source_track)))
        return false;
    const uint32_t start = image->TrackStartLBA(int(t.source_track));
    const uint32_t end = t.source_track < image->TrackCount() ? image->TrackPregapLBA(int(t.source_track) + 1)
                                                              : image->GetSectorCount();
    if (end <= start)
        return false;
    return append_audio_track(s, end - start, start, nullptr);
}

const RuntimeMods::DiscExtent* extent_at(const RuntimeMods& s, uint32_t lba)
{
    for (const RuntimeMods::DiscExtent& e : s.disc_extents)
        if (lba - e.start_lba < e.count)
            return &e;
    return nullptr;
}

}  // namespace

extern "C" {

int psx_mod_append_disc_extent(const char* resource_id, uint64_t offset, uint32_t sectors, uint32_t* out_lba)
{
    if (!out_lba)
        return 0;
    *out_lba = 0;
    RuntimeMods& s = state();
    try {
        const uint8_t* data = nullptr;
        uint64_t size = 0;
        if (sectors == 0 || !s.activating || !resource_bytes(resource_id, data, size) ||
            !fits(size, offset, sectors, k_payload))
            return 0;
        uint32_t start;
        if (s.disc_extents.empty()) {
            const std::unique_ptr<PS1::ISOReader> image = open_image(s);
            if (!image || image->TrackCount() >= 99 || image->GetSectorCount() == 0)
                return 0;
            start = image->GetSectorCount();
        } else {
            start = s.disc_extents.back().start_lba + s.disc_extents.back().count;
        }
        if (uint64_t(start) + sectors > k_extent_end_limit)
            return 0;
        const uint8_t* payloads = data + offset;
        // Each payload's subheader is stored twice; a payload whose copies
        // differ is not a Mode 2 sector.
        for (uint64_t i = 0; i < sectors; i++) {
            const uint8_t* p = payloads + i * k_payload;
            if (std::memcmp(p, p + 4, 4) != 0)
                return 0;
        }
        s.disc_extents.push_back({start, sectors, payloads});
        s.extent_start_lba = s.disc_extents.front().start_lba;
        *out_lba = start;
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

int psx_mod_append_cdda_tracks(const PSXModCddaTrackSource* tracks, uint32_t count, uint32_t* out_starts,
                               int32_t* out_counts)
{
    if (count == 0 || count > k_max_audio_tracks || !out_starts || !out_counts)
        return 0;
    for (uint32_t i = 0; i < count; i++)
        out_starts[i] = 0, out_counts[i] = 0;
    RuntimeMods& s = state();
    if (!tracks || !s.activating || s.audio_tracks.size() + count > k_max_audio_tracks)
        return 0;
    const size_t before = s.audio_tracks.size();
    bool ok = true;
    try {
        for (uint32_t i = 0; i < count && ok; i++) {
            ok = append_track_source(s, tracks[i]);
            if (ok) {
                out_starts[i] = s.audio_tracks.back().start_lba;
                out_counts[i] = int32_t(s.audio_tracks.back().count);
            }
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (ok)
        return 1;
    s.audio_tracks.resize(before);
    for (uint32_t i = 0; i < count; i++)
        out_starts[i] = 0, out_counts[i] = 0;
    return 0;
}

uint32_t mod_runtime_disc_extent_start(void)
{
    const RuntimeMods& s = state();
    return s.disc_patches_enabled ? s.extent_start_lba : 0;
}

uint32_t mod_runtime_disc_sector_count(uint32_t n)
{
    const RuntimeMods& s = state();
    if (!s.disc_patches_enabled || s.disc_extents.empty())
        return n;
    const uint32_t end = s.disc_extents.back().start_lba + s.disc_extents.back().count;
    return end > n ? end : n;
}

int mod_runtime_read_disc_extent(uint32_t lba, int raw, uint8_t* out, uint32_t size)
{
    const RuntimeMods& s = state();
    if (!s.disc_patches_enabled || s.disc_extents.empty() || !out || size < (raw ? k_raw_sector : k_user_sector))
        return 0;
    const RuntimeMods::DiscExtent* e = extent_at(s, lba);
    if (!e)
        return 0;
    const uint8_t* payload = e->payloads + uint64_t(lba - e->start_lba) * k_payload;
    if (!raw) {
        std::memcpy(out, payload + 8, k_user_sector);
        return 1;
    }
    out[0] = 0x00;
    std::memset(out + 1, 0xFF, 10);
    out[11] = 0x00;
    const uint32_t a = lba + 150;
    out[12] = bcd(a / 4500);
    out[13] = bcd(a / 75 % 60);
    out[14] = bcd(a % 75);
    out[15] = 2;
    std::memcpy(out + 16, payload, k_payload);
    return 1;
}

int mod_runtime_cdda_track_count(void)
{
    const RuntimeMods& s = state();
    return s.disc_patches_enabled && !s.audio_tracks.empty() ? int(s.audio_tracks.size()) + 1 : 0;
}

uint32_t mod_runtime_cdda_track_start(int n)
{
    const RuntimeMods& s = state();
    if (!s.disc_patches_enabled || s.audio_tracks.empty())
        return 0;
    if (n == 0)
        return s.audio_tracks.back().start_lba + s.audio_tracks.back().count;
    if (n >= 2 && size_t(n) - 1 <= s.audio_tracks.size())
        return s.audio_tracks[size_t(n) - 2].start_lba;
    return 0;
}

int mod_runtime_read_cdda_sector(uint32_t lba, uint8_t* out, uint32_t size, uint32_t* mapped_lba)
{
    const RuntimeMods& s = state();
    if (!s.disc_patches_enabled || !out || size < k_raw_sector)
        return 0;
    for (const RuntimeMods::AudioTrack& t : s.audio_tracks) {
        if (lba - t.start_lba >= t.count)
            continue;
        if (t.data) {
            std::memcpy(out, t.data + uint64_t(lba - t.start_lba) * k_raw_sector, k_raw_sector);
            return 1;
        }
        if (!mapped_lba)
            return 0;
        *mapped_lba = lba - t.start_lba + t.source_lba;
        return 2;
    }
    return 0;
}

}  // extern "C"
