// Whole-machine runs: a disc image booted through our BIOS from the reset
// vector, the way kestravin-run boots the game, for a number of frames or
// until the guest ends. What comes back is what a player would have seen
// and what the guest printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/psx_translated.h"

namespace guest {

// The picture on display: the GPU's displayed area (not the whole of VRAM)
// as presentation reads it, one 0xRRGGBB word a pixel, row by row. hash is
// 64-bit FNV-1a over the pixels as 0xFFRRGGBB in little-endian byte order.
struct DisplayedFrame {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> rgb;
    uint64_t hash = 0;
};
DisplayedFrame displayed_frame();
// false when the file cannot be written.
bool write_png(const DisplayedFrame& frame, const std::string& path);

struct DiscRun {
    bool ended = false;   // the guest ended before the frame limit
    uint32_t frames = 0;  // vblanks run
    uint64_t cycles = 0;  // guest cycles at the end
    std::vector<std::string> tty;
    DisplayedFrame frame;
    CPUState cpu{};            // the context at the end
    std::vector<uint8_t> ram;  // main RAM at the end
};

// Boots the disc (a cue sheet) with the program's translated module, built
// by `variant` or linked into the test, serving the code it loads;
// each_frame as BiosMachine::run_frames calls it.
DiscRun run_disc(const std::string& disc, const std::string& program, const std::string& variant,
                 uint32_t max_frames, void (*each_frame)(uint32_t frame) = nullptr);
DiscRun run_disc(const std::string& disc, const std::string& program, PsxGameModuleInitFn linked,
                 uint32_t max_frames);

}  // namespace guest
