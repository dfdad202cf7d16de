// Launch guards start-up installs once the game configuration and the disc
// are known: the text image guard, which hands the dirty-RAM tracker the
// pristine text of the game's executable so that translated game code runs
// natively while the code in guest RAM still equals it; and the RAM reader
// of the guest cycle scale's gate.
#pragma once

#include <cstdint>
#include <string>

namespace KestravinV4 {

// Registers the text image from the local executable exe (its bytes after
// the 2048-byte header) or, failing that, from the boot executable on the
// disc at disc_path; load is the guest address the text is loaded at.
// Prints what it armed, or a warning when it found nothing.
void arm_text_image_guard(const std::string& exe, uint32_t load, const std::string& disc_path);

}  // namespace KestravinV4

// The little-endian value of count (1..4) bytes of guest RAM at addr, the
// address masked to the RAM size; 0 without RAM or for count 0.
uint32_t gcs_gate_read_ram(uint32_t addr, uint32_t count);
