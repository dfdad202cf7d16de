// The hash-list pack: finding and loading a pack folder, its keys, Hashes.ini
// names and the lookups. The entries are fixed once the pack is made, so the
// lookups read them from any thread without a lock.
#include "enhance/hd_texture_pack_internal.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/host_env.h"
#include "runtime/cdrom/cdrom.h"

namespace fs = std::filesystem;
using namespace hd_pack;

namespace {

// Matched against a name that has been through lower(), so this text must stay in lower case.
constexpr std::string_view k_replacement_suffix = "-texture-replacements";

// Folds ASCII letters only and ignores the locale, so bytes of non-ASCII file names pass through
// unchanged.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// Takes 1 to 8 digits with no sign or prefix; eight digits fill 32 bits exactly, so the shift
// cannot lose any. out is written only on success.
bool hex32(std::string_view s, uint32_t& out)
{
    if (s.empty() || s.size() > 8)
        return false;
    uint32_t v = 0;
    for (char c : s) {
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = uint32_t(c - 'A' + 10);
        else
            return false;
        v = v << 4 | d;
    }
    out = v;
    return true;
}

// "TEXCRC-PALCRC": one dash, 1 to 8 hexadecimal digits on each side.
bool key_text(std::string_view s, uint64_t& key)
{
    // "1A-2" gives texture 0x1A and palette 2. A missing side, as in "-2", is refused by hex32,
    // which rejects empty text.
    const size_t dash = s.find('-');
    if (dash == std::string_view::npos || s.find('-', dash + 1) != std::string_view::npos)
        return false;
    uint32_t tex, pal;
    if (!hex32(s.substr(0, dash), tex) || !hex32(s.substr(dash + 1), pal))
        return false;
    key = make_key(tex, pal);
    return true;
}

// The extension matches in any case, but the whole stem must be a key: "1a-2.PNG" passes,
// "1a-2.old.png" does not.
bool numeric_png_name(const fs::path& file, uint64_t& key)
{
    return lower(file.extension().string()) == ".png" && key_text(file.stem().string(), key);
}

// The error_code overload turns a failed query into false instead of an exception, so an
// unreadable file is passed over.
bool regular_file(const fs::path& p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s)
{
    const char* ws = " \t\r\n\f\v";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos)
        return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Key to name; a later line replaces an earlier one. Lines that are not
// "key = name" are skipped, and so is a missing file.
std::unordered_map<uint64_t, std::string> read_names(const fs::path& file)
{
    std::unordered_map<uint64_t, std::string> names;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string_view t = trim(line);
        // Section headers are skipped like comments, so keys from all sections land in one map.
        if (t.empty() || t[0] == '#' || t[0] == '[')
            continue;
        // Splitting at the first '=' lets a name contain further ones.
        const size_t eq = t.find('=');
        uint64_t key;
        if (eq == std::string_view::npos || !key_text(trim(t.substr(0, eq)), key))
            continue;
        const std::string_view value = trim(t.substr(eq + 1));
        // An empty value does not erase a name that an earlier line gave.
        if (!value.empty())
            names[key] = std::string(value);
    }
    return names;
}

// FNV-1a 32 over the sorted keys, each least significant byte first.
uint32_t key_set_identity(const HdTexturePack& pack)
{
    // The map's iteration order is unspecified; sorting makes the result depend on the set of keys
    // alone. Paths and names do not enter into it, while ambiguous keys do.
    std::vector<uint64_t> keys;
    keys.reserve(pack.entries.size());
    for (const auto& [key, entry] : pack.entries)
        keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    uint32_t h = 0x811C9DC5u;
    for (uint64_t k : keys)
        for (int i = 0; i < 8; i++)
            h = (h ^ uint8_t(k >> (8 * i))) * 0x01000193u;
    // Zero is kept for "no pack", which is what hd_texture_pack_identity returns for null.
    return h == 0 ? 1 : h;
}

// Fills the pack or throws. A throw can leave it half filled, so the caller must discard it.
void open_pack(const char* root_text, HdTexturePack& pack)
{
    std::string given = root_text ? root_text : "";
    if (given.empty()) {
        char env[4096];
        if (KestravinV4::host_env_copy("KESTRAVIN_HD_TEXTURE_ROOT", env, sizeof env))
            given = env;
    }
    if (given.empty())
        throw std::runtime_error("HD asset root is unset (KESTRAVIN_HD_TEXTURE_ROOT)");
    std::error_code ec;
    fs::path root = fs::absolute(given, ec);
    if (!ec) {
        root = root.lexically_normal();
        // Without this step parent_path() of "/pack/" would be "/pack" itself, and the flat layout
        // below would look for the outer Hashes.ini in the wrong folder.
        if (!root.has_filename() && root.has_relative_path())  // "/pack/" names "/pack"
            root = root.parent_path();
    }
    if (ec || !fs::is_directory(root, ec))
        throw std::runtime_error("HD asset root is not a directory");

    fs::path dir, names_file;
    bool flat = false;
    // One numeric PNG directly in the root settles the layout as flat, even when a replacement
    // directory sits beside it.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        uint64_t key;
        if (numeric_png_name(it->path().filename(), key) && regular_file(it->path())) {
            flat = true;
            break;
        }
    }
    if (flat) {
        dir = root;
        // The pack's own list wins over the one in the parent folder. Neither has to exist here;
        // the entries then simply have no names.
        names_file = regular_file(root / "Hashes.ini") ? root / "Hashes.ini" : root.parent_path() / "Hashes.ini";
    } else {
        if (!regular_file(root / "Hashes.ini"))
            throw std::runtime_error("no numeric PNGs or Hashes.ini + replacement directory found");
        int found = 0;
        ec.clear();
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = lower(it->path().filename().string());
            std::error_code dir_ec;
            if (name.size() > 20 && name.ends_with(k_replacement_suffix) && it->is_directory(dir_ec)) {
                // Holds the latest match, which is unique once the found check below has passed.
                // The path keeps its original case, as only the compared name was lowered.
                dir = it->path();
                found++;
            }
        }
        if (found != 1)
            throw std::runtime_error("pack root must contain exactly one *-texture-replacements directory");
        names_file = root / "Hashes.ini";
    }
    dir = dir.lexically_normal();

    const std::unordered_map<uint64_t, std::string> names = read_names(names_file);
    std::vector<std::pair<fs::path, uint64_t>> files;
    ec.clear();
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        uint64_t key;
        if (numeric_png_name(it->path().filename(), key) && regular_file(it->path()))
            files.emplace_back(it->path().lexically_normal(), key);
    }
    // An interrupted scan is fatal, because a partial file list would yield a different key set
    // and identity.
    if (ec)
        throw std::runtime_error("failed to scan replacement directory");
    if (files.empty())
        throw std::runtime_error("replacement directory has no numeric PNGs");
    // Directory order is unspecified, so sorting by path makes the same file win a shared key on
    // each load.
    std::sort(files.begin(), files.end());

    // "1-2.png" and "00000001-00000002.png" claim one key: the first in
    // sorted order keeps the entry, which is then served as ambiguous.
    for (const auto& [path, key] : files) {
        // Counts files, while ambiguous counts keys: three files claiming one key add 3 here and 1
        // there.
        pack.png_files++;
        auto [slot, added] = pack.entries.try_emplace(key);
        if (!added) {
            if (!slot->second.ambiguous)
                pack.ambiguous++;
            slot->second.ambiguous = 1;
            continue;
        }
        EntryRecord& e = slot->second;
        e.texture_crc = uint32_t(key >> 32);
        e.palette_crc = uint32_t(key);
        e.path = path.string();
        const auto name = names.find(key);
        if (name != names.end())
            e.name = name->second;
        // Runs for the first file of a key, so textures whose key turns out ambiguous are in the
        // set as well.
        pack.texture_hashes.insert(e.texture_crc);
    }
    pack.root = root.string();
    pack.replacement_dir = dir.string();
    // Counts the names read from the list, including those whose key has no PNG.
    pack.names = names.size();
    pack.identity = key_set_identity(pack);
    pack.next_upload_id = 1;
    pack.decode.budget = k_default_decode_budget;
}

void set_error(char* buffer, size_t size, const char* message)
{
    if (buffer && size > 0)
        std::snprintf(buffer, size, "%s", message);
}

}  // namespace

extern "C" {

int hd_texture_pack_create(const char* root, HdTexturePack** out_pack, char* error_buffer, size_t error_size)
{
    // Cleared up front so that success leaves an empty message rather than stale text.
    if (error_buffer && error_size > 0)
        error_buffer[0] = '\0';
    if (!out_pack) {
        set_error(error_buffer, error_size, "out_pack is null");
        return 0;
    }
    // No exception may cross the C interface. Until release() the unique_ptr owns the pack, so a
    // throw frees it and leaves *out_pack untouched.
    try {
        auto pack = std::make_unique<HdTexturePack>();
        pack->entries.max_load_factor(1.0f);
        pack->texture_hashes.max_load_factor(1.0f);
        pack->upload_by_id.max_load_factor(1.0f);
        pack->decode.items.max_load_factor(1.0f);
        open_pack(root, *pack);
        *out_pack = pack.release();
        return 1;
    } catch (const std::exception& e) {
        set_error(error_buffer, error_size, e.what());
    } catch (...) {
        set_error(error_buffer, error_size, "texture pack could not be opened");
    }
    return 0;
}

void hd_texture_pack_destroy(HdTexturePack* pack)
{
    if (!pack)
        return;
    // The worker uses state stored inside the pack, so it has to stop before the memory goes.
    stop_decode_worker(pack->decode);
    delete pack;
}

void hd_texture_pack_get_info(const HdTexturePack* pack, HdTexturePackInfo* info)
{
    if (!info)
        return;
    *info = HdTexturePackInfo{};
    if (!pack)
        return;
    // The strings are borrowed from the pack and die with it.
    info->root = pack->root.c_str();
    info->replacement_dir = pack->replacement_dir.c_str();
    info->png_files = pack->png_files;
    // Each ambiguous key still has its one entry, so the subtraction cannot wrap.
    info->replacements = pack->entries.size() - pack->ambiguous;
    info->ambiguous = pack->ambiguous;
    info->names = pack->names;
}

uint32_t hd_texture_pack_identity(const HdTexturePack* pack) { return pack ? pack->identity : 0; }

// Looks at the texture half alone, so a hit does not promise that hd_texture_pack_lookup finds the
// pair with a given palette.
int hd_texture_pack_has_texture(const HdTexturePack* pack, uint32_t texture_crc)
{
    return pack && pack->texture_hashes.count(texture_crc) ? 1 : 0;
}

// Returns 1 for a usable replacement, 2 for an ambiguous key, 0 for an unknown one and -1 without
// a pack. out may be null; otherwise it is cleared first and filled only for 1.
int hd_texture_pack_lookup(const HdTexturePack* pack, uint32_t texture_crc, uint32_t palette_crc,
                           HdTexturePackLookup* out)
{
    if (out)
        *out = HdTexturePackLookup{};
    if (!pack)
        return -1;
    const auto it = pack->entries.find(make_key(texture_crc, palette_crc));
    if (it == pack->entries.end())
        return 0;
    if (it->second.ambiguous)
        return 2;
    if (out) {
        out->texture_crc = texture_crc;
        out->palette_crc = palette_crc;
        // Both pointers stay owned by the pack. The name is an empty string when the list had none
        // for this key.
        out->path = it->second.path.c_str();
        out->name = it->second.name.c_str();
    }
    return 1;
}

uint32_t hd_texture_crc32_words_le(const uint16_t* words, size_t count)
{
    if (!words)
        return 0;
    // Little-endian bytes whatever the host, a block at a time.
    uint8_t bytes[512];
    uint32_t crc = 0xFFFFFFFFu;
    while (count > 0) {
        // A block holds 256 words, so 600 words go through as 256, 256 and 88; crc carries over
        // between blocks, and the split does not affect the result.
        const size_t n = std::min(count, sizeof bytes / 2);
        for (size_t i = 0; i < n; i++) {
            bytes[2 * i] = uint8_t(words[i]);
            bytes[2 * i + 1] = uint8_t(words[i] >> 8);
        }
        crc = crc32_update(crc, bytes, n * 2);
        words += n;
        count -= n;
    }
    // With a count of zero the initial value is inverted straight to 0, the same result as for
    // null words.
    return ~crc;
}

uint32_t hd_texture_hash_clut(const uint16_t* vram, uint64_t vram_words, uint32_t clut_x, uint32_t clut_y,
                              uint32_t depth)
{
    if ((depth != HD_TEXTURE_DEPTH_4BIT && depth != HD_TEXTURE_DEPTH_8BIT) || !vram || vram_words < k_vram_words)
        return 0;
    const uint32_t count = depth == HD_TEXTURE_DEPTH_4BIT ? 16 : 256;
    // The row wraps at 512, so clut_y 513 reads row 1.
    const uint16_t* row = vram + size_t(clut_y & 0x1FF) * k_vram_width;
    uint16_t entries[256];
    // The column wraps at 1024 within the same row: 16 entries from clut_x 1020 come from columns
    // 1020 to 1023, then 0 to 11. Gathering them first gives the hash one contiguous run.
    for (uint32_t i = 0; i < count; i++)
        entries[i] = row[(clut_x + i) & 0x3FF];
    return hd_texture_crc32_words_le(entries, count);
}

}  // extern "C"
