// Test doubles for the services the CD-ROM controller takes from subsystems
// that are not built yet or that tests must steer: DMA channel 3's transfer
// state, the mod runtime's view of the disc, and the SPU's CD audio input,
// whose pushes are kept here (and passed on) so tests can read every frame.
// Linked with --wrap, so the controller's calls land here; reset() gives the
// answers of a machine with no DMA running and no mod plan.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace cdrom_doubles {

struct ModDisc {
    uint32_t extent_start = 0;   // 0: no added extents
    uint32_t extent_end = 0;     // first LBA after the extents
    std::vector<uint32_t> cdda_starts;  // mod audio tracks 2, 3, ...: start LBAs
    uint32_t cdda_end = 0;              // end of the last mod track
    int32_t cdda_source_offset = -1;    // >= 0: tracks point into the image at start + offset
    // Patches: one byte put at (lba, raw, offset).
    struct Patch {
        uint32_t lba;
        int raw;
        uint32_t offset;
        uint8_t value;
    };
    std::vector<Patch> patches;
};

// One call of spu_cd_audio_push: its stereo frames, L R L R ...
struct AudioPush {
    uint64_t cycle;
    std::vector<int16_t> samples;
};

struct State {
    int dma_active = 0;
    ModDisc mod;
    uint64_t extent_asks = 0;  // calls of mod_runtime_read_disc_extent
    std::vector<AudioPush> pushes;
    uint64_t audio_resets = 0;
};

State& state();
void reset();

}  // namespace cdrom_doubles
