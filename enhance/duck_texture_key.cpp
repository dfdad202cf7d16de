// Texture keys of the name-keyed pack format: parsing and printing the file
// name grammar, the key's validity rules, and the XXH3-64 hashes of VRAM.
#include "enhance/duck_texture_key.h"

#include <cstdio>
#include <string_view>
#include <vector>

#define XXH_STATIC_LINKING_ONLY  // the streaming state lives on the stack
#include <xxhash.h>

namespace {

constexpr uint32_t k_vram_width = 1024, k_vram_height = 512;
// 524288 halfwords: the smallest buffer hash_rect accepts and the largest count hash_words_le
// accepts.
constexpr uint64_t k_vram_words = uint64_t(k_vram_width) * k_vram_height;
// The hashes stream through one 2048-byte buffer: the bytes are made
// little-endian there whatever the host.
constexpr size_t k_bounce_words = 1024;

// Indexed by the format value, so the order must follow the DUCK_TEXTURE_ format constants.
constexpr const char* k_format_names[3] = {"P4", "P8", "C16"};

// Turns halfword columns into texels: 64 columns are 256 texels in P4, 128 in P8 and 64 in C16.
uint32_t texels_per_halfword(uint8_t format) { return format == DUCK_TEXTURE_P4 ? 4 : format == DUCK_TEXTURE_P8 ? 2 : 1; }

// The one set of rules for both directions: parsing refuses a name, and printing refuses a key,
// that breaks them.
bool valid_key(const DuckTextureKey& k)
{
    if (k.page > 1 || k.format > 2 || k.semi_transparent > 1)
        return false;
    if (k.source_width < 1 || k.source_width > k_vram_width || k.source_height < 1 ||
        k.source_height > k_vram_height || k.region_width < 1 || k.region_height < 1)
        return false;
    // The rectangle must begin and end on halfword borders: in P4 an x of 8 passes, while 6 leaves
    // a remainder of 2 and fails.
    const uint32_t step = texels_per_halfword(k.format);
    if (k.region_x % step != 0 || k.region_width % step != 0)
        return false;
    // The source width is in halfwords and the region in texels, so the width is scaled by step
    // before the two are compared.
    if (uint32_t(k.region_x) + k.region_width > uint32_t(k.source_width) * step ||
        uint32_t(k.region_y) + k.region_height > k.source_height)
        return false;
    if (k.page == DUCK_TEXTURE_PAGE) {
        // A page is 256 x 256 texels, so its width in halfwords must be 64 for P4, 128 for P8 or
        // 256 for C16.
        if (k.source_height != 256 || k.source_width != 256 / step || uint32_t(k.region_x) + k.region_width > 256)
            return false;
    }
    // C16 has no palette, and a stem has no place to print one, so non-zero palette fields would
    // be lost on the way through a name.
    if (k.format == DUCK_TEXTURE_C16)
        return k.palette_hash == 0 && k.palette_min == 0 && k.palette_max == 0;
    // P4 texels can index 16 entries, hence the limit of 15; for P8 the 8-bit fields are limit
    // enough.
    return k.palette_min <= k.palette_max && (k.format != DUCK_TEXTURE_P4 || k.palette_max <= 15);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

}  // namespace

bool duck_texture_image_extension(std::string_view ext)
{
    return iequals(ext, ".png") || iequals(ext, ".jpg") || iequals(ext, ".jpeg") || iequals(ext, ".webp");
}

// Leading zeros are accepted, so "007" is 7. The out value is written on success alone.
bool duck_texture_decimal(std::string_view s, uint64_t max, uint64_t& out)
{
    if (s.empty())
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
        // Checked after each digit, so a long run of digits is refused early; with the limits used
        // here, at most 0xFFFFFFFF, the next v * 10 + 9 still fits 64 bits.
        if (v > max)
            return false;
    }
    out = v;
    return true;
}

namespace {

bool number16(std::string_view s, uint16_t& out)
{
    uint64_t v;
    if (!duck_texture_decimal(s, 0xFFFF, v))
        return false;
    out = uint16_t(v);
    return true;
}

bool hex64(std::string_view s, uint64_t& out)
{
    // Exactly 16 digits, leading zeros included, in either letter case; sixteen shifts of four
    // bits fill the 64-bit value exactly.
    if (s.size() != 16)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        const char l = ascii_lower(c);
        uint32_t d;
        if (l >= '0' && l <= '9')
            d = uint32_t(l - '0');
        else if (l >= 'a' && l <= 'f')
            d = uint32_t(l - 'a' + 10);
        else
            return false;
        v = v << 4 | d;
    }
    out = v;
    return true;
}

// "WxH" with a lower-case x, both halves non-zero.
bool size_field(std::string_view s, uint16_t& w, uint16_t& h)
{
    const size_t x = s.find('x');
    if (x == std::string_view::npos)
        return false;
    // A second 'x' ends up in the height and fails there as a non-digit. On failure w or h may
    // already be written.
    return number16(s.substr(0, x), w) && number16(s.substr(x + 1), h) && w != 0 && h != 0;
}

// Splits the stem at the dashes, then reads the fields in order into k. A refused stem can leave k
// half filled, so the caller passes a scratch key.
bool parse_stem(std::string_view s, DuckTextureKey& k)
{
    std::vector<std::string_view> f;
    for (size_t at = 0;;) {
        const size_t dash = s.find('-', at);
        // Empty fields are kept, so a doubled dash changes the field count or fails as an empty
        // field instead of being skipped.
        f.push_back(s.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
        if (dash == std::string_view::npos)
            break;
        at = dash + 1;
    }
    // Seven fields without a palette; the palette hash and the two index fields make ten. This
    // also guarantees that f[1] and f[2] exist.
    if (f.size() != 7 && f.size() != 10)
        return false;
    if (f[0] == "texpage")
        k.page = DUCK_TEXTURE_PAGE;
    else if (f[0] == "texupload")
        k.page = DUCK_TEXTURE_UPLOAD;
    else
        return false;
    std::string_view fmt = f[1];
    // A field of just "ST" is no format with the prefix.
    if (fmt.size() > 2 && fmt.substr(0, 2) == "ST") {
        k.semi_transparent = 1;
        fmt.remove_prefix(2);
    }
    if (fmt == "P4")
        k.format = DUCK_TEXTURE_P4;
    else if (fmt == "P8")
        k.format = DUCK_TEXTURE_P8;
    else if (fmt == "C16")
        k.format = DUCK_TEXTURE_C16;
    else
        return false;
    if (!hex64(f[2], k.hash))
        return false;
    const bool palettised = k.format != DUCK_TEXTURE_C16;
    // Now that the format is known, the count must be the one that belongs to it, which makes the
    // indexing below stay in range.
    if (f.size() != (palettised ? 10u : 7u))
        return false;
    size_t i = 3;
    // For C16 the && stops before i++, so i stays at 3 and the source size is read from there.
    if (palettised && !hex64(f[i++], k.palette_hash))
        return false;
    // Relies on || running left to right: each i++ moves on to the next field.
    if (!size_field(f[i++], k.source_width, k.source_height) || !number16(f[i++], k.region_x) ||
        !number16(f[i++], k.region_y) || !size_field(f[i++], k.region_width, k.region_height))
        return false;
    if (palettised) {
        uint64_t lo, hi;
        // For a palettised name i is now 8: "P0" and "15" in fields 8 and 9 give the range 0 to
        // 15. The second field has no P.
        if (f[i].empty() || f[i][0] != 'P' || !duck_texture_decimal(f[i].substr(1), 0xFFFFFFFF, lo) ||
            !duck_texture_decimal(f[i + 1], 0xFFFFFFFF, hi) || lo > 255 || hi > 255)
            return false;
        k.palette_min = uint8_t(lo);
        k.palette_max = uint8_t(hi);
    }
    return valid_key(k);
}

// Streams count halfwords through the bounce buffer into state.
void hash_halfwords(XXH3_state_t& state, const uint16_t* words, uint64_t count)
{
    uint8_t bounce[k_bounce_words * 2];
    while (count > 0) {
        const size_t n = count < k_bounce_words ? size_t(count) : k_bounce_words;
        // Low byte first: 0x1234 is hashed as 0x34, 0x12.
        for (size_t i = 0; i < n; i++) {
            bounce[2 * i] = uint8_t(words[i]);
            bounce[2 * i + 1] = uint8_t(words[i] >> 8);
        }
        // The digest does not depend on how the input is cut up, so the buffer size can change
        // without changing any hash.
        XXH3_64bits_update(&state, bounce, n * 2);
        words += n;
        count -= n;
    }
}

}  // namespace

extern "C" {

int duck_texture_parse_name(const char* name, DuckTextureKey* key)
{
    if (!name || !key)
        return 0;
    // The field vector can throw when memory runs out, and an exception must not leave a function
    // with C linkage.
    try {
        std::string_view s(name);
        if (s.size() > DUCK_TEXTURE_NAME_MAX || s.find_first_of("/\\") != std::string_view::npos)
            return 0;
        // The last extension says what the file is ("x.png.bak" is a backup,
        // not an image); the key is what comes before the first '.'.
        const size_t last = s.rfind('.');
        if (last != std::string_view::npos) {
            if (!duck_texture_image_extension(s.substr(last)))
                return 0;
            s = s.substr(0, s.find('.'));
        }
        // Parsed into a local, so that *key stays as it was if the name is refused.
        DuckTextureKey k{};
        if (!parse_stem(s, k))
            return 0;
        *key = k;
        return 1;
    } catch (...) {
        return 0;
    }
}

// Prints hashes as 16 upper-case digits and numbers without leading zeros, so parsing a name and
// printing it again gives one spelling for names that differ in just those.
int duck_texture_format_name(const DuckTextureKey* key, char* buffer, size_t size)
{
    if (!key || !buffer || size == 0 || !valid_key(*key))
        return 0;
    const char* kind = key->page == DUCK_TEXTURE_PAGE ? "texpage" : "texupload";
    const char* st = key->semi_transparent ? "ST" : "";
    int n;
    if (key->format == DUCK_TEXTURE_C16)
        n = std::snprintf(buffer, size, "%s-%s%s-%016llX-%ux%u-%u-%u-%ux%u", kind, st, k_format_names[key->format],
                          (unsigned long long)key->hash, unsigned(key->source_width), unsigned(key->source_height),
                          unsigned(key->region_x), unsigned(key->region_y), unsigned(key->region_width),
                          unsigned(key->region_height));
    else
        n = std::snprintf(buffer, size, "%s-%s%s-%016llX-%016llX-%ux%u-%u-%u-%ux%u-P%u-%u", kind, st,
                          k_format_names[key->format], (unsigned long long)key->hash,
                          (unsigned long long)key->palette_hash, unsigned(key->source_width),
                          unsigned(key->source_height), unsigned(key->region_x), unsigned(key->region_y),
                          unsigned(key->region_width), unsigned(key->region_height), unsigned(key->palette_min),
                          unsigned(key->palette_max));
    // snprintf returns the length the whole stem needs, so n equal to size already means the last
    // character was cut; the buffer then holds a shortened stem that must not be used.
    return n >= 0 && size_t(n) < size ? 1 : 0;
}

// A count of 0 is valid and gives the hash of empty input, not the 0 that marks a refused call.
uint64_t duck_texture_hash_words_le(const uint16_t* words, uint64_t count)
{
    if (count > k_vram_words || (!words && count != 0))
        return 0;
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    hash_halfwords(state, words, count);
    return XXH3_64bits_digest(&state);
}

uint64_t duck_texture_hash_rect(const uint16_t* vram, uint64_t vram_words, uint32_t x, uint32_t y, uint32_t w,
                                uint32_t h)
{
    // Cut to 16 bits before the checks: an x of 65541 counts as 5, and the sums x + w and y + h
    // cannot overflow.
    x = uint16_t(x);
    y = uint16_t(y);
    w = uint16_t(w);
    h = uint16_t(h);
    if (!vram || vram_words < k_vram_words || w == 0 || h == 0 || x + w > k_vram_width || y + h > k_vram_height)
        return 0;
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    // Rows are fed one after another into one state, so the result equals hash_words_le over a
    // tightly packed copy of the rectangle.
    for (uint32_t row = 0; row < h; row++)
        hash_halfwords(state, vram + size_t(y + row) * k_vram_width + x, w);
    return XXH3_64bits_digest(&state);
}

}  // extern "C"

std::string stem(const DuckTextureKey& key)
{
    // The longest stem a valid key prints is 90 characters or fewer, so the buffer is large enough
    // and an empty result means an invalid key.
    char buffer[DUCK_TEXTURE_NAME_MAX];
    return duck_texture_format_name(&key, buffer, sizeof buffer) ? std::string(buffer) : std::string();
}
