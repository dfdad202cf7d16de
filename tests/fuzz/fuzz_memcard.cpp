// Memory-card images as start-up binds them to the slots: the file is read
// (only exactly 128 KiB is a card), the launcher's summary of its directory
// frames is taken, and the guest reads the header, the directory and a save's
// first sector through the card protocol. Writes are left out: they replace
// the card file on disk. The first byte's low bit pads (or cuts) the rest
// to 128 KiB, so that a small input can still be a card.
#include "runtime/sio/sio.h"
#include "runtime/sio/sio_internal.h"
#include "tests/fuzz/fuzz_support.h"

#include <vector>

namespace {

// One read command: the card's answers end with its status byte.
void read_sector(uint16_t sector)
{
    mc_init();
    const uint8_t bytes[] = {0x81, 0x52, 0x00, 0x00, uint8_t(sector >> 8), uint8_t(sector)};
    for (uint8_t b : bytes)
        mc_process_byte(b);
    for (int i = 0; i < 4 + 128 + 2; ++i)
        mc_process_byte(0x00);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile card("card1.mcd");
    if (size < 1)
        return 0;
    std::vector<uint8_t> image(data + 1, data + size);
    if (data[0] & 1)
        image.resize(MEMCARD_SIZE, 0);
    card.set(image);

    const MemcardSlotPaths slots = {card.path().c_str(), 1, nullptr, 0};
    memcard_init_slots(kv_fuzz::scratch_dir().c_str(), &slots);
    MemcardSummary summary;
    memcard_summary_path(card.path().c_str(), &summary);
    g_sio_state.selected_slot = 0;
    for (uint16_t sector : {0, 1, 15, 64, 1023, 1024, 0xFFFF})
        read_sector(sector);
    uint8_t first[2];
    int present = 0, dirty = 0;
    const char* path = nullptr;
    memcard_debug_info(0, &path, first, &present, &dirty);
    return 0;
}
