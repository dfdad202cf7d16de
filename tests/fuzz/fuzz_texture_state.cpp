// The hash-list pack's "HDT1" tracking state, as a savestate load restores
// it: a blob the check accepts loads, saves back byte for byte, and its
// uploads are found by writes and draws through the rebuilt index.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "enhance/hd_texture_pack.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile png("1-2.png");
    static HdTexturePack* pack = [] {
        HdTexturePack* p = nullptr;
        char error[256];
        if (!hd_texture_pack_create(kv_fuzz::scratch_dir().c_str(), &p, error, sizeof error))
            std::abort();
        return p;
    }();
    static std::vector<uint16_t> vram(1024 * 512);

    const int valid = hd_texture_pack_tracking_state_check(data, size);
    if (hd_texture_pack_tracking_state_load(pack, data, size) != valid)
        std::abort();
    if (!valid)
        return 0;
    uint8_t* saved = nullptr;
    size_t saved_size = 0;
    if (!hd_texture_pack_tracking_state_save(pack, &saved, &saved_size) || saved_size != size ||
        std::memcmp(saved, data, size) != 0)
        std::abort();
    std::free(saved);
    HdTexturePackMatch match;
    hd_texture_pack_match_draw(pack, 0x100, 0, 0, 0, 255, 250, 5, vram.data(), vram.size(), &match);
    hd_texture_pack_invalidate(pack, 1000, 500, 100, 20);
    hd_texture_pack_match_draw(pack, 0x10F, 0, 0, 0, 255, 0, 255, vram.data(), vram.size(), &match);
    return 0;
}
