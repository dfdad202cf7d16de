// The name-keyed pack's config.yaml, read as opening a pack reads it: any
// text opens the pack (a line it does not take is only a note), and the
// notes text stays bounded however many lines are noted.
#include <cstdlib>

#include "enhance/duck_texture_pack.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile config("config.yaml");
    config.set(data, size);
    DuckTexturePack* pack = nullptr;
    char error[256];
    if (!duck_texture_pack_create(kv_fuzz::scratch_dir().c_str(), &pack, error, sizeof error))
        std::abort();
    DuckTexturePackInfo info{};
    duck_texture_pack_get_info(pack, &info);
    // No replacement folder: an alias can name no file.
    if (info.entry_count != 0 || (info.message[0] && info.ignored_count == 0))
        std::abort();
    duck_texture_pack_destroy(pack);
    return 0;
}
