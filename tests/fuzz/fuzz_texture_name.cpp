// File names of the name-keyed texture pack: a name that parses prints a
// canonical stem that parses back to the same key.
#include <cstdlib>
#include <cstring>
#include <string>

#include "enhance/duck_texture_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    DuckTextureKey key{};
    if (!duck_texture_parse_name(name.c_str(), &key))
        return 0;
    char stem[DUCK_TEXTURE_NAME_MAX];
    DuckTextureKey again{};
    if (!duck_texture_format_name(&key, stem, sizeof stem) || !duck_texture_parse_name(stem, &again) ||
        std::memcmp(&key, &again, sizeof key) != 0)
        std::abort();
    return 0;
}
