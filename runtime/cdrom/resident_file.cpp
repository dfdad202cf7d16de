// The resident pack file: the records' index by sector, the cache folder,
// the reader that trusts a pack only once every count, bound and hash in it
// has been checked (a cache file is outside input: truncated, edited or left
// by another build), the writer that publishes through a flushed temporary
// and a rename, and the pruning of older packs of a format.
#include "runtime/cdrom/resident_internal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/cdrom/cdrom.h"

namespace fs = std::filesystem;

namespace resident {

namespace {

constexpr char k_magic[8] = {'P', 'S', 'X', 'R', 'E', 'S', '0', '1'};
// load_pack refuses a pack with any other number here, so a change to the stored layout needs a
// new value, or old files would be read under the new rules.
constexpr uint32_t k_version = 1;
constexpr uint64_t k_header_bytes = 64;
constexpr uint64_t k_digest_bytes = 32;
// Stored sizes, which the reader steps by and the writer fills field by field: a file record is
// five u32 (20), a derived record 4 + 4 + 16 + 4 (28), a blob record 8 + 4 + 4 + 32 (48).
constexpr uint64_t k_file_rec_bytes = 20;
constexpr uint64_t k_derived_rec_bytes = 28;
constexpr uint64_t k_blob_rec_bytes = 48;
constexpr uint32_t k_sector = PS1::kSectorSize;

// Each byte is widened before its shift, since a top byte of 0x80 or more shifted as an int would
// reach the sign bit. The bytes 78 56 34 12 give 0x12345678 on any host.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

void put64(std::vector<uint8_t>& out, uint64_t v)
{
    put32(out, uint32_t(v));
    put32(out, uint32_t(v >> 32));
}

void put_bytes(std::vector<uint8_t>& out, const void* p, size_t n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

// False on a short read, so a file that shrinks after its size was taken is refused. A length of 0
// succeeds.
bool read_exact(std::ifstream& f, void* out, uint64_t n)
{
    return f.read(static_cast<char*>(out), std::streamsize(n)) && uint64_t(f.gcount()) == n;
}

// write may take fewer bytes than asked, so the loop advances by what was taken. A signal before
// any byte went out is retried; a result of 0 counts as failure, which keeps the loop from
// spinning.
bool write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Blobs lie apart in the data area, as the writer lays them.
bool blobs_apart(const std::vector<PSXResidentPack::Blob>& blobs)
{
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    spans.reserve(blobs.size());
    for (const PSXResidentPack::Blob& b : blobs)
        spans.emplace_back(b.offset, b.offset + b.length);
    // Once sorted by start, comparing neighbours is enough to show that no two spans overlap.
    // Spans that touch, such as 0-32 and 32-48, pass. The ends cannot wrap, because load_pack has
    // already bounded each blob by the data length.
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); i++)
        if (spans[i].first < spans[i - 1].second)
            return false;
    return true;
}

// "<format>-<32 lowercase hex digits>.pack", exactly: a longer format that
// starts with this one is another format.
bool is_pack_of(const std::string& name, const std::string& format)
{
    constexpr size_t k_hex = 32;
    constexpr std::string_view k_ext = ".pack";
    // The length is compared first, which keeps the index of the dash and the position of the
    // extension inside the name. For a format of 4 characters the name must have 4 + 1 + 32 + 5 =
    // 42.
    if (name.size() != format.size() + 1 + k_hex + k_ext.size() || name.compare(0, format.size(), format) != 0 ||
        name[format.size()] != '-' || name.compare(name.size() - k_ext.size(), k_ext.size(), k_ext) != 0)
        return false;
    for (size_t i = format.size() + 1; i < format.size() + 1 + k_hex; i++)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

}  // namespace

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back(uint8_t(v >> (8 * i)));
}

// Sorts indices rather than records, because derived records and callers refer to files by their
// position in the request. Sectors 300, 100, 200 give the index 1, 2, 0. It must run again
// whenever files changes, as neither the index nor the modified count is stored in the pack file.
void index_lba(PSXResidentPack& pack)
{
    pack.lba_index.resize(pack.files.size());
    std::iota(pack.lba_index.begin(), pack.lba_index.end(), 0u);
    std::sort(pack.lba_index.begin(), pack.lba_index.end(),
              [&pack](uint32_t a, uint32_t b) { return pack.files[a].lba < pack.files[b].lba; });
    pack.modified = uint32_t(
        std::count_if(pack.files.begin(), pack.files.end(), [](const PSXResidentPack::FileRec& f) { return !f.stock; }));
}

// Takes the first variable that is set and not empty, and creates no folder. The title must
// already be checked: joining a path that starts with "/" would discard the folder in front of it.
// An empty path means failure, and error may be null.
fs::path cache_dir(const std::string& title, std::string* error)
{
    const auto env = [](const char* name) -> const char* {
        const char* v = std::getenv(name);
        return v && v[0] ? v : nullptr;
    };
    if (const char* dir = env("PSX_RESIDENT_CACHE"))
        return fs::path(dir) / title;
    // The per-user cache folder of this host.
    if (const char* dir = env("XDG_CACHE_HOME"))
        return fs::path(dir) / title / "seamless";
    if (const char* home = env("HOME"))
        return fs::path(home) / ".cache" / title / "seamless";
    if (error)
        *error = "no cache directory";
    return {};
}

// Null for any mismatch, with no reason given. The checks run from cheap to costly: size, header,
// record digest, record bounds, then the data hashes, and each step relies on those before it.
std::unique_ptr<PSXResidentPack> load_pack(const fs::path& path, const uint8_t key[32], uint32_t file_count)
{
    std::error_code ec;
    const uint64_t file_size = fs::file_size(path, ec);
    // The cap applies to the whole file, and so also limits every buffer sized from it further
    // down.
    if (ec || file_size < k_header_bytes || file_size > k_pack_data_max)
        return nullptr;
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return nullptr;

    std::vector<uint8_t> head(k_header_bytes);
    // The stored key is compared as well as the header fields, so a pack renamed to another key's
    // file name is not accepted.
    if (!read_exact(f, head.data(), k_header_bytes) || std::memcmp(head.data(), k_magic, 8) != 0 ||
        get32(&head[8]) != k_version || get32(&head[12]) != file_count || std::memcmp(&head[24], key, 32) != 0)
        return nullptr;
    const uint64_t nf = get32(&head[12]), nd = get32(&head[16]), nb = get32(&head[20]);
    const uint64_t data_len = get64(&head[56]);
    // Sizes in 64 bits, checked against the file before anything is made
    // from the counts.
    const uint64_t records_end =
        k_header_bytes + nf * k_file_rec_bytes + nd * k_derived_rec_bytes + nb * k_blob_rec_bytes + k_digest_bytes;
    // The sizes must agree exactly, so trailing bytes are refused too. With 2 files, 1 derived
    // record and 3 blobs, records_end is 64 + 40 + 28 + 144 + 32 = 308, and the rest of the file
    // must be data_len bytes.
    if (records_end > file_size || file_size - records_end != data_len)
        return nullptr;

    head.resize(size_t(records_end));
    if (!read_exact(f, head.data() + k_header_bytes, records_end - k_header_bytes))
        return nullptr;
    uint8_t digest[32];
    // This digest covers the header and records only; the data is covered through the blob hashes
    // that the records carry.
    psx_sha256_compute(head.data(), size_t(records_end - k_digest_bytes), digest);
    if (std::memcmp(digest, head.data() + records_end - k_digest_bytes, 32) != 0)
        return nullptr;

    auto pack = std::make_unique<PSXResidentPack>();
    const uint8_t* p = head.data() + k_header_bytes;
    pack->files.resize(size_t(nf));
    for (PSXResidentPack::FileRec& r : pack->files) {
        r = {get32(p), get32(p + 4), get32(p + 8), get32(p + 12), get32(p + 16)};
        p += k_file_rec_bytes;
    }
    pack->derived.resize(size_t(nd));
    for (PSXResidentPack::DerivedRec& r : pack->derived) {
        r.file = get32(p);
        r.kind = int32_t(get32(p + 4));
        std::memcpy(r.key, p + 8, 16);
        r.blob = get32(p + 24);
        p += k_derived_rec_bytes;
    }
    pack->blobs.resize(size_t(nb));
    for (PSXResidentPack::Blob& b : pack->blobs) {
        b.offset = get64(p);
        b.length = get32(p + 8);
        std::memcpy(b.sha256, p + 16, 32);
        p += k_blob_rec_bytes;
        // Testing the offset first keeps the subtraction from wrapping. With 4096 data bytes,
        // offset 4000 and length 100 fail, as only 96 remain.
        if (b.offset > data_len || data_len - b.offset < b.length)
            return nullptr;
    }
    if (!blobs_apart(pack->blobs))
        return nullptr;
    // data_len must be size rounded up to whole sectors: a file one byte longer than three sectors
    // holds four, and an empty file holds none.
    for (const PSXResidentPack::FileRec& r : pack->files)
        if (r.blob >= nb || pack->blobs[r.blob].length != r.data_len || r.data_len % k_sector != 0 ||
            r.size > r.data_len || r.data_len - r.size >= k_sector)
            return nullptr;
    for (const PSXResidentPack::DerivedRec& r : pack->derived)
        if (r.blob >= nb || r.file >= file_count)
            return nullptr;

    pack->data.resize(size_t(data_len));
    if (!read_exact(f, pack->data.data(), data_len))
        return nullptr;
    for (const PSXResidentPack::Blob& b : pack->blobs) {
        psx_sha256_compute(pack->data.data() + b.offset, b.length, digest);
        if (std::memcmp(digest, b.sha256, 32) != 0)
            return nullptr;
    }
    index_lba(*pack);
    return pack;
}

// Writes the fields in the order and widths load_pack reads, so the two must change together.
// Unlike in cache_dir, error must not be null.
bool publish_pack(const fs::path& path, const uint8_t key[32], const PSXResidentPack& pack, std::string* error)
{
    std::vector<uint8_t> head;
    head.reserve(size_t(k_header_bytes + k_digest_bytes + pack.files.size() * k_file_rec_bytes +
                        pack.derived.size() * k_derived_rec_bytes + pack.blobs.size() * k_blob_rec_bytes));
    put_bytes(head, k_magic, 8);
    put32(head, k_version);
    put32(head, uint32_t(pack.files.size()));
    put32(head, uint32_t(pack.derived.size()));
    put32(head, uint32_t(pack.blobs.size()));
    put_bytes(head, key, 32);
    put64(head, pack.data.size());
    for (const PSXResidentPack::FileRec& r : pack.files)
        for (uint32_t v : {r.lba, r.size, r.data_len, r.stock, r.blob})
            put32(head, v);
    for (const PSXResidentPack::DerivedRec& r : pack.derived) {
        put32(head, r.file);
        put32(head, uint32_t(r.kind));
        put_bytes(head, r.key, 16);
        put32(head, r.blob);
    }
    for (const PSXResidentPack::Blob& b : pack.blobs) {
        put64(head, b.offset);
        put32(head, b.length);
        // Fills the record to 48 bytes; load_pack skips these four.
        put32(head, 0);
        put_bytes(head, b.sha256, 32);
    }
    uint8_t digest[32];
    psx_sha256_compute(head.data(), head.size(), digest);
    put_bytes(head, digest, 32);

    // The process id keeps two processes from writing the same temporary. Being beside the target
    // lets rename replace it in one step, and the ending keeps prune from taking it for a pack.
    const std::string tmp = path.string() + "." + std::to_string(::getpid()) + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // The flush comes before the rename, so that after a crash the final name does not point at
    // contents that never reached the disk.
    bool ok = fd >= 0 && write_all(fd, head.data(), head.size()) &&
              write_all(fd, pack.data.data(), pack.data.size()) && ::fsync(fd) == 0;
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        *error = "cannot write " + tmp;
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        *error = "cannot publish " + path.string();
        return false;
    }
    // The rename is on the disk once the folder that holds it is.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dfd >= 0 && ::fsync(dfd) == 0;
    if (dfd >= 0)
        ::close(dfd);
    // The pack already has its final name here, so false does not mean that the file is absent.
    if (!ok)
        *error = "cannot publish " + path.string();
    return ok;
}

void prune(const fs::path& path, const std::string& format, uint32_t keep)
{
    std::vector<std::pair<fs::file_time_type, fs::path>> old;
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p == path || !is_pack_of(p.filename().string(), format))
            continue;
        std::error_code tec;
        fs::file_time_type t = fs::last_write_time(p, tec);
        // A pack whose time cannot be read counts as the oldest and goes first.
        old.emplace_back(tec ? fs::file_time_type::min() : t, p);
    }
    if (old.size() <= keep)
        return;
    std::sort(old.begin(), old.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // The pack at path was left out of the list, so it stays in addition to keep others: with keep
    // 3 and five older packs, the two oldest go. A failed removal is ignored.
    for (size_t i = keep; i < old.size(); i++)
        fs::remove(old[i].second, ec);
}

}  // namespace resident
