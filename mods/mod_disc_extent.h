// What plugins add to the disc while they are activated (mod_disc_extent.cpp):
// data sectors behind the image and audio tracks in place of its own. Both
// answer 1 when done and 0, with their outputs zeroed, when refused; a call
// outside plugin activation is refused. The disc reader's side is declared
// in mod_runtime.h.
#pragma once

#include <cstdint>

extern "C" {

// sectors 2336-byte Mode 2 payloads (subheader onwards) of the running
// plugin's resource from offset, as one run behind the image or the last
// run; *out_lba its first sector. Refused when the resource holds fewer,
// when a payload's two subheader copies differ, when the image cannot be
// opened or has 99 tracks, or when the run would end past LBA 449850.
int psx_mod_append_disc_extent(const char* resource_id, uint64_t offset, uint32_t sectors, uint32_t* out_lba);

// One audio track: sector_count 2352-byte sectors of a resource from offset
// (source_track 0), or, with resource_id null and offset and sector_count
// 0, the image's audio track source_track up to the next track's pregap.
typedef struct PSXModCddaTrackSource {
    const char* resource_id;
    uint64_t offset;
    uint32_t sector_count;
    uint32_t source_track;
} PSXModCddaTrackSource;

// count (1..98) tracks behind those added before, the first from LBA 150;
// every element is checked and appended in order, and a refused one takes
// the call's earlier ones away again. out_starts and out_counts get count
// entries each. At most 98 tracks in all, ending by LBA 449849.
int psx_mod_append_cdda_tracks(const PSXModCddaTrackSource* tracks, uint32_t count, uint32_t* out_starts,
                               int32_t* out_counts);

}  // extern "C"

static_assert(sizeof(PSXModCddaTrackSource) == 24);
