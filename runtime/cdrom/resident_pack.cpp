// Preparing a resident pack: the caller's request checked (it comes from mod
// code), the key of its inputs, the cached pack reloaded and checked against
// the disc as it is now, or the pack built from the disc with the caller's
// derived blobs, published and pruned; and the registry that owns the packs.
#include "runtime/cdrom/resident_internal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "mods/mod_runtime.h"
#include "runtime/cdrom/cdrom.h"

namespace fs = std::filesystem;

namespace resident {

namespace {

// Turns a caller's request into a pack that the registry owns and the caller borrows.
// psx_resident_prepare finds or adds the record for the title and format, hashes the inputs into a
// key and tries the cache file named after it; when that yields nothing, build reads the files in
// request order. The derive callback hands its results back through psx_resident_emit, and files
// and results alike go through add_blob, so equal bytes share one blob. The outcome, timing and
// any error stay in the record.
constexpr uint32_t k_spec_min_size = 72;
constexpr uint32_t k_default_file_max = 737280000u;  // 360000 sectors of 2048 bytes
constexpr uint32_t k_default_keep = 3;
constexpr size_t k_sha256_hex = 64;

bool format_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The title names a folder: without dots and separators it cannot leave the
// cache folder.
bool spec_valid(const PSXResidentSpec* s)
{
    if (!s || s->struct_size < k_spec_min_size || !s->title || !s->title[0] || !s->format || !s->format[0] ||
        !s->files || s->file_count == 0 || s->mode > 1)
        return false;
    for (const char* c = s->format; *c; c++)
        if (!format_char(*c))
            return false;
    if (std::strpbrk(s->title, "./:\\"))
        return false;
    for (uint32_t i = 0; i < s->file_count; i++) {
        const PSXResidentFileSpec& f = s->files[i];
        // strnlen looks at no more than 65 characters, so an overlong text is refused without
        // finding its end. build compares against lower-case hex, so a hash with capital letters
        // passes here but matches no file.
        if (!f.name || !f.name[0] || (f.sha256 && strnlen(f.sha256, k_sha256_hex + 1) != k_sha256_hex))
            return false;
    }
    return true;
}

std::string hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// SHA-256 over every input that decides the pack's content, each piece
// closed by a NUL.
void pack_key(const PSXResidentSpec& s, const std::string& fingerprint, uint8_t key[32])
{
    PsxSha256Context c;
    psx_sha256_init(&c);
    // The size + 1 takes in the terminating NUL, which keeps neighbouring pieces apart: "ab" then
    // "c" hashes as ab, NUL, c, NUL, and "a" then "bc" differs from it.
    const auto piece = [&c](const std::string& text) { psx_sha256_update(&c, text.c_str(), text.size() + 1); };
    piece("PSXRES01");
    piece(fingerprint);
    piece(s.title);
    piece(s.format);
    // derive, user and keep are not hashed: a derive with new output needs some hashed input, such
    // as the format, to change before it replaces a cached pack.
    piece(std::to_string(s.mode) + "/" + std::to_string(s.max_file_bytes));
    for (uint32_t i = 0; i < s.file_count; i++) {
        piece(s.files[i].name);
        piece(std::to_string(s.files[i].expected_size));
        piece(s.files[i].sha256 ? s.files[i].sha256 : "");
    }
    psx_sha256_final(&c, key);
}

// Each file still lies where the pack says, with the size it says.
bool matches_disc(const PSXResidentPack& pack, const PSXResidentSpec& s)
{
    for (uint32_t i = 0; i < s.file_count; i++) {
        uint32_t lba = 0, size = 0;
        if (!psx_mod_disc_file_extent(s.files[i].name, &lba, &size) || lba != pack.files[i].lba ||
            size != pack.files[i].size)
            return false;
    }
    return true;
}

std::unique_ptr<PSXResidentPack> reload(const fs::path& path, const uint8_t key[32], const PSXResidentSpec& s)
{
    std::unique_ptr<PSXResidentPack> pack;
    try {
        pack = load_pack(path, key, s.file_count);
    } catch (const std::exception&) {
        return nullptr;  // too large to hold: dropped like any other
    }
    if (pack && !matches_disc(*pack, s))
        pack.reset();
    return pack;
}

// Throws with the reason when a file cannot be read or taken.
std::unique_ptr<PSXResidentPack> build(const PSXResidentSpec& s)
{
    auto pack = std::make_unique<PSXResidentPack>();
    PSXResidentSink sink{pack.get(), {}, s.file_count, {}};
    const uint32_t limit = s.max_file_bytes ? s.max_file_bytes : k_default_file_max;
    for (uint32_t i = 0; i < s.file_count; i++) {
        const PSXResidentFileSpec& f = s.files[i];
        const std::string name = f.name;
        std::vector<uint8_t> bytes;
        uint32_t lba = 0, size = 0;
        std::string why;
        if (!KestravinV4::mod_runtime_read_disc_file_sectors(name, limit, bytes, lba, size, &why))
            throw std::runtime_error(why);
        const uint32_t held = uint32_t(bytes.size());
        uint32_t stock = 0;
        // stock means proven equal to the expected hash. An expected_size of 0 accepts any size;
        // another value must equal the size on the disc, or no hash is computed. The digest covers
        // all bytes held.
        if (f.sha256 && (f.expected_size == 0 || f.expected_size == size)) {
            uint8_t digest[32];
            psx_sha256_compute(bytes.data(), bytes.size(), digest);
            stock = hex(digest, 32) == f.sha256 ? 1 : 0;
        }
        // Mode 1 refuses a file that fails its hash; one that came without a hash still passes,
        // with stock 0.
        if (!stock && s.mode == 1 && f.sha256)
            throw std::runtime_error(name + ": differs from the original disc");
        const uint32_t blob = add_blob(&sink, bytes.data(), held);
        pack->files.push_back({lba, size, held, stock, blob});
        if (!s.derive)
            continue;
        // psx_resident_emit accepts any file index below file_count, so the records added during
        // this call are checked afterwards; before marks where they start.
        const size_t before = pack->derived.size();
        // bytes lives for this iteration only, so derive must not keep the pointer. A failure text
        // left by psx_resident_emit wins over the general message.
        if (!s.derive(&sink, i, bytes.data(), held, int(stock), s.user))
            throw std::runtime_error(sink.error.empty() ? name + ": derive failed" : sink.error);
        for (size_t d = before; d < pack->derived.size(); d++)
            if (pack->derived[d].file != i)
                throw std::runtime_error(name + ": derived blob names another file");
    }
    index_lba(*pack);
    return pack;
}

Record& record_for(const PSXResidentSpec& s)
{
    for (Record& r : records())
        if (r.title == s.title && r.format == s.format)
            return r;
    // Adding a record can move the others, so a Record reference holds only until the next
    // addition. The packs stay put behind their pointers.
    Record& r = records().emplace_back();
    r.title = s.title;
    r.format = s.format;
    return r;
}

}  // namespace

std::vector<Record>& records()
{
    static std::vector<Record> s_records;
    return s_records;
}

// Returns the existing index when the SHA-256 is already known to this sink, without comparing the
// bytes themselves. A length of 0 is valid, and all empty blobs share one entry.
uint32_t add_blob(PSXResidentSink* sink, const uint8_t* bytes, uint32_t length)
{
    std::array<uint8_t, 32> hash;
    psx_sha256_compute(bytes, length, hash.data());
    if (const auto it = sink->by_hash.find(hash); it != sink->by_hash.end())
        return it->second;
    PSXResidentPack& pack = *sink->pack;
    // Rounds up to the next multiple of 16: a data size of 20 puts the blob at 32, and a size of
    // 32 leaves it at 32. The resize below fills the gap with zeros.
    const uint64_t offset = (uint64_t(pack.data.size()) + 15) & ~uint64_t(15);
    if (offset + length > k_pack_data_max)
        throw std::runtime_error("pack size limit");
    pack.data.resize(size_t(offset));
    pack.data.insert(pack.data.end(), bytes, bytes + length);
    PSXResidentPack::Blob b{offset, length, {}};
    std::memcpy(b.sha256, hash.data(), 32);
    const uint32_t index = uint32_t(pack.blobs.size());
    pack.blobs.push_back(b);
    sink->by_hash.emplace(hash, index);
    return index;
}

}  // namespace resident

using namespace resident;

extern "C" {

// The caller must not free the result. The next call for the same title and format destroys it,
// even if that call fails; a rejected spec touches no record.
PSXResidentPack* psx_resident_prepare(const PSXResidentSpec* spec)
{
    if (!spec_valid(spec)) {
        psx_mod_counter_add("resident.invalid_spec", 1);
        return nullptr;
    }
    const PSXResidentSpec& s = *spec;
    Record* rec = nullptr;
    try {
        rec = &record_for(s);
    } catch (const std::exception&) {
        psx_mod_counter_add("resident.prepare_failed", 1);
        return nullptr;
    }
    // Dropped before the work starts, so the old and the new pack are not in memory together.
    // state keeps its previous text until this run ends.
    rec->pack.reset();
    rec->error.clear();
    rec->path.clear();
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed_ms = [start] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    const uint32_t keep = s.keep ? s.keep : k_default_keep;

    std::unique_ptr<PSXResidentPack> pack;
    try {
        const std::string& fingerprint = KestravinV4::mod_runtime_fingerprint();
        uint8_t key[32];
        pack_key(s, fingerprint, key);

        // The cache is used only under a committed mod plan; a reason it
        // cannot be is kept for the state.
        std::string cache_error;
        fs::path path;
        if (!fingerprint.empty()) {
            try {
                const fs::path dir = cache_dir(s.title, &cache_error);
                if (!dir.empty()) {
                    path = dir / (std::string(s.format) + "-" + hex(key, 16) + ".pack");
                    rec->path = path.string();
                }
            } catch (const std::exception& e) {
                path.clear();
                cache_error = e.what();
            }
        }
        const bool caching = !path.empty();

        if (caching) {
            pack = reload(path, key, s);
            std::error_code ec;
            // A missing file is a plain miss and is not counted. symlink_status does not follow
            // links, so a link whose target is gone counts as rejected.
            if (!pack && fs::exists(fs::symlink_status(path, ec)))
                psx_mod_counter_add("resident.cache_rejected", 1);
        }
        if (pack) {
            std::error_code ec;
            // The new write time makes a reused pack rank among the newest when prune runs for a
            // later request. A failure to set it is ignored.
            fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
            prune(path, s.format, keep);
            rec->state = "verified";
            psx_mod_counter_add("resident.verified", 1);
        } else {
            pack = build(s);
            if (caching) {
                // A failed write ends in cache_error, and the pack just built is still returned;
                // an exception from build goes to the outer handler and fails the run.
                try {
                    fs::create_directories(path.parent_path());
                    if (publish_pack(path, key, *pack, &cache_error))
                        prune(path, s.format, keep);
                } catch (const std::exception& e) {
                    cache_error = e.what();
                }
            }
            if (!cache_error.empty()) {
                rec->state = "prepared (memory only: " + cache_error + ")";
                psx_mod_counter_add("resident.cache_write_failed", 1);
            } else {
                rec->state = caching ? "prepared" : "prepared (uncached: no mod plan)";
            }
            psx_mod_counter_add("resident.prepared", 1);
        }
    } catch (const std::exception& e) {
        pack.reset();
        rec->state = "failed";
        rec->error = e.what();
        rec->ms = elapsed_ms();
        psx_mod_counter_add("resident.prepare_failed", 1);
        return nullptr;
    }
    rec->pack = std::move(pack);
    rec->ms = elapsed_ms();
    return rec->pack.get();
}

// Called from derive. Exceptions end here and become 0, with the text kept in the sink for build
// to throw. Null bytes are accepted with length 0. Emitting the same bytes twice makes two derived
// records that share one blob.
int psx_resident_emit(PSXResidentSink* sink, uint32_t file, int32_t kind, const uint8_t* key, const uint8_t* bytes,
                      uint32_t length)
{
    if (!sink || file >= sink->file_count || (!bytes && length != 0))
        return 0;
    try {
        PSXResidentPack::DerivedRec r{file, kind, {}, add_blob(sink, bytes, length)};
        if (key)
            std::memcpy(r.key, key, 16);
        sink->pack->derived.push_back(r);
        return 1;
    } catch (const std::exception& e) {
        sink->error = e.what();
        return 0;
    }
}

}  // extern "C"
