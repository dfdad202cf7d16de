// The controller's access to its mounted disc: a thin C interface over one
// PS1::ISOReader, and the one place where mods change what the drive sees
// (sectors they add past the image's end, shown as one extra data track;
// audio tracks they lay over the disc, which replace the track table for
// everything audio; patches to sectors as they are read). Every function
// takes the handle iso_open returned and answers a null handle with a
// neutral value. Only the controller calls these.
#pragma once

#include <cstdint>

namespace PS1 {
class ISOReader;
}

extern "C" {

// ---- open and close ------------------------------------------------------------
// A new reader on the image at path, or null when it cannot be mounted.
PS1::ISOReader* iso_open(const char* path);
void iso_close(PS1::ISOReader* iso);

// ---- sectors ---------------------------------------------------------------------
// 1 and the sector in out, else 0. Data reads need 2048 (user data) or 2352
// bytes (raw) of room; an audio read needs 2352.
int iso_read_sector(PS1::ISOReader* iso, uint32_t lba, uint8_t* out, uint32_t size);
int iso_read_raw_sector(PS1::ISOReader* iso, uint32_t lba, uint8_t* out, uint32_t size);
int iso_read_cdda_sector(PS1::ISOReader* iso, uint32_t lba, uint8_t* out, uint32_t size);

// ---- the image's track layout (with the mods' added extents) ----------------------
uint32_t iso_sector_count(PS1::ISOReader* iso);
int iso_track_count(PS1::ISOReader* iso);
uint32_t iso_track_start_lba(PS1::ISOReader* iso, int n);
uint32_t iso_track_pregap_lba(PS1::ISOReader* iso, int n);
int iso_track_is_audio(PS1::ISOReader* iso, int n);

// ---- the audio view: the mods' audio tracks when they define any, else the image's -
int iso_cdda_track_count(PS1::ISOReader* iso);
uint32_t iso_cdda_track_start_lba(PS1::ISOReader* iso, int n);
uint32_t iso_cdda_track_pregap_lba(PS1::ISOReader* iso, int n);
int iso_cdda_track_is_audio(PS1::ISOReader* iso, int n);
uint32_t iso_cdda_sector_count(PS1::ISOReader* iso);

}  // extern "C"
