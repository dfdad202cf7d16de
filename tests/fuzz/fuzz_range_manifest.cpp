// Range manifests as the overlay loader reads them beside a library in the
// cache: parsed from their file, and each accepted record's ranges put to
// the delay-slot test over a RAM that holds the input itself (repeated), so
// that branches and slots come from the same bytes.
#include <cstdlib>
#include <cstring>

#include "overlay/overlay_manifest.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
constexpr uint32_t k_ram = 0x200000u;
uint8_t s_ram[k_ram];
}  // namespace

extern "C" {
uint32_t g_psx_ram_size = k_ram;
uint32_t g_psx_ram_mask = k_ram - 1;
uint8_t* memory_get_ram_ptr(void) { return s_ram; }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile file("overlay.ranges");
    file.set(data, size);
    for (size_t i = 0; size > 0 && i < k_ram; i += size)
        std::memcpy(s_ram + i, data, size < k_ram - i ? size : k_ram - i);
    int count = 0, has_pair = 0, provenance = 0;
    uint64_t pair = 0;
    uint32_t segment = 0;
    OverlayManRecord* recs = parse_manifest(file.path().c_str(), &count, &pair, &has_pair, &provenance, &segment);
    for (int i = 0; recs && i < count; i++) {
        man_structurally_valid(&recs[i]);
        ranges_delay_slots_hashed(recs[i].start, recs[i].len, recs[i].nranges);
    }
    std::free(recs);
    return 0;
}
