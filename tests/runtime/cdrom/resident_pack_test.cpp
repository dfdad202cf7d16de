// Resident packs prepared from a generated disc: blob sharing, the pack file
// on disk (read here by a reader of its own), reload and its checks against
// edited cache files and a replaced disc, the cache folder and the states,
// publishing and pruning, and the refused requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mods/mod_runtime.h"
#include "resident_doubles.h"
#include "resident_test_util.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/cdrom/resident.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using resident_doubles::counter;


namespace {

using resident_test::sha_hex;

const fs::path k_fixtures = KV_RESIDENT_FIXTURES;

// The bytes discgen gives a file of `size` bytes and `seed`.
std::vector<uint8_t> pattern(size_t size, int seed)
{
    std::vector<uint8_t> v(size);
    // The period 251 does not divide 2048, so sectors of one file differ: the second starts at
    // 2048 % 251 = 40 plus the seed.
    for (size_t i = 0; i < size; i++)
        v[i] = uint8_t((i % 251) + seed);
    return v;
}

// Rounds up to whole sectors and fills with zeros: 3000 bytes become 4096, 5000 become 6144, and
// 4096 stay as they are.
std::vector<uint8_t> whole_sectors(std::vector<uint8_t> v)
{
    v.resize((v.size() + 2047) / 2048 * 2048, 0);
    return v;
}


// A file that cannot be opened gives an empty vector, so a wrong path shows up in the caller's
// comparisons and not here.
std::vector<uint8_t> read_bytes(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Has no bounds check: b must hold at least four bytes from `at` on.
uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

uint64_t le64(const std::vector<uint8_t>& b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }

void set32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

// The record that the registry report holds for a title and format.
std::string status_of(const std::string& title, const std::string& format)
{
    // The report covers every record, not one title, so the buffer is generous; a report that does
    // not fit fails the expectation below.
    std::vector<char> buf(1 << 20);
    EXPECT_EQ(psx_resident_status_json(buf.data(), uint32_t(buf.size())), 1);
    const std::string all = buf.data();
    const std::string head = "{\"title\":\"" + title + "\",\"format\":\"" + format + "\"";
    const size_t at = all.find(head);
    if (at == std::string::npos)
        return {};
    // Records are flat objects, so the first closing brace ends this one. That holds as long as no
    // text inside the record contains a brace.
    return all.substr(at, all.find('}', at) + 1 - at);
}

// Returns a string value without its quotes, or a number as its text. A missing key and an empty
// string both give "", and escapes are not undone: a string ends at its first quote.
std::string field(const std::string& object, const std::string& key)
{
    const std::string k = "\"" + key + "\":";
    size_t at = object.find(k);
    if (at == std::string::npos)
        return {};
    at += k.size();
    if (object[at] == '"')
        return object.substr(at + 1, object.find('"', at + 1) - at - 1);
    return object.substr(at, object.find_first_of(",}", at) - at);
}

// The three files of pack_a.iso: SAME1 and SAME2 hold equal bytes.
struct Files {
    std::string same_hash = sha_hex(whole_sectors(pattern(3000, 4)));
    std::string big_hash = sha_hex(whole_sectors(pattern(5000, 2)));
    // The specs point into the two hash strings above, so they are valid just as long as this
    // object lives, and a copy of it would still point into the first one.
    std::vector<PSXResidentFileSpec> specs;
    Files()
    {
        // SAME2 gives size 0, which leaves the size unchecked: the tests see it as stock although
        // the file has 3000 bytes. Its hash is that of SAME1, so both can end in one blob.
        specs = {{"SAME1.DAT", 3000, same_hash.c_str()},
                 {"SAME2.DAT", 0, same_hash.c_str()},
                 {"BIG.DAT", 5000, big_hash.c_str()}};
    }
};

// A derive that adds, for each file, its first 16 bytes reversed as kind 7
// with the file's index as the key's first byte.
int derive_head(PSXResidentSink* sink, uint32_t file, const uint8_t* bytes, uint32_t length, int, void* user)
{
    // The counter is optional; tests that pass one can tell a build, which runs the derive, from a
    // reload, which does not.
    if (user)
        ++*static_cast<int*>(user);
    // The other 15 key bytes are zero. The key differs for each file while the bytes may not, so
    // equal heads can share a blob under different keys.
    uint8_t head[16], key[16] = {uint8_t(file)};
    for (int i = 0; i < 16; i++)
        head[i] = bytes[15 - i];
    // The emit's result is the derive's result, so a refused emit fails the whole preparation.
    return psx_resident_emit(sink, file, 7, key, head, sizeof head);
}

// Gives each test a scratch folder with its own copy of the disc image, which a test may
// overwrite, and a cache folder inside it. The counters start at zero, so tests can compare them
// with absolute numbers.
class ResidentPack : public ::testing::Test {
protected:
    void SetUp() override
    {
        resident_doubles::reset();
        // Must follow the reset, which empties the fingerprint. A fingerprint that is not empty is
        // what makes packs go to the cache; tests that want none cached clear it again.
        resident_doubles::state().fingerprint = "plan:test";
        disc = dir / "disc.iso";
        fs::copy_file(k_fixtures / "pack_a.iso", disc);
        ASSERT_EQ(cdrom_init(disc.c_str()), 1);
        cache = dir / "cache";
        // The folder is named but not made here: the first published pack creates it.
        setenv("PSX_RESIDENT_CACHE", cache.c_str(), 1);
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so a value left behind would reach the
        // tests that run after this one.
        unsetenv("PSX_RESIDENT_CACHE");
        resident_doubles::reset();
    }

    PSXResidentSpec spec(const char* title, const char* format = "gfx")
    {
        // Fields not set here stay zero or null: no derive, mode 0, and the default for keep and
        // for the file size limit. The spec borrows the title, the format and the fixture's file
        // list, which must outlive it.
        PSXResidentSpec s{};
        s.struct_size = sizeof(PSXResidentSpec);
        s.title = title;
        s.format = format;
        s.files = files.specs.data();
        s.file_count = uint32_t(files.specs.size());
        return s;
    }

    // Follows the latest preparation of the title and format. It is empty when that pack has no
    // file, as for an uncached or memory-only one.
    fs::path pack_path(const std::string& title, const std::string& format = "gfx")
    {
        return field(status_of(title, format), "path");
    }

    kv_test::ScratchDir dir{"kv_resident_"};
    fs::path disc, cache;
    Files files;
};

TEST_F(ResidentPack, EqualFilesShareOneBlobAndShortFilesHoldWholeSectors)
{
    resident_doubles::state().fingerprint.clear();
    PSXResidentSpec s = spec("Share");
    const PSXResidentPack* p = psx_resident_prepare(&s);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->files.size(), 3u);
    // Three files but two blobs: 3000 bytes of SAME1 and SAME2 are held once as 4096, and BIG's
    // 5000 as 6144.
    ASSERT_EQ(p->blobs.size(), 2u);
    EXPECT_EQ(p->files[0].blob, p->files[1].blob);
    EXPECT_NE(p->files[2].blob, p->files[0].blob);
    EXPECT_EQ(p->files[0].data_len, 4096u);
    // size keeps the file's own length, while data_len counts the held bytes including the rest of
    // the last sector.
    EXPECT_EQ(p->files[2].size, 5000u);
    EXPECT_EQ(p->files[2].data_len, 6144u);
    // The stock hash is over the whole sectors: every file matches.
    for (const auto& f : p->files)
        EXPECT_EQ(f.stock, 1u);
    EXPECT_EQ(p->modified, 0u);
    // SAME's bytes once, BIG's at the next multiple of 16.
    EXPECT_EQ(p->data.size(), 4096u + 6144u);
    EXPECT_EQ(p->blobs[1].offset, 4096u);
    const std::vector<uint8_t> big = whole_sectors(pattern(5000, 2));
    // Goes through the file's blob index, since a file has no offset of its own.
    EXPECT_EQ(std::memcmp(p->data.data() + p->blobs[p->files[2].blob].offset, big.data(), big.size()), 0);
    // The LBA index orders the files by sector.
    ASSERT_EQ(p->lba_index.size(), 3u);
    for (size_t i = 1; i < 3; i++)
        EXPECT_LE(p->files[p->lba_index[i - 1]].lba, p->files[p->lba_index[i]].lba);
}

TEST_F(ResidentPack, FilesWithoutHashOrWithAnotherAreNotStock)
{
    // No hash: never stock, also in mode 1; a wrong size or a hash taken over
    // the file's own bytes rather than its whole sectors: not stock in mode 0.
    const std::string own_bytes = sha_hex(pattern(5000, 2));
    // One reason for each file: no hash, a size of 2999 for a file of 3000 bytes, and a hash over
    // 5000 bytes where 6144 are held.
    const std::vector<PSXResidentFileSpec> specs = {{"SAME1.DAT", 0, nullptr},
                                                    {"SAME2.DAT", 2999, files.same_hash.c_str()},
                                                    {"BIG.DAT", 0, own_bytes.c_str()}};
    PSXResidentSpec s = spec("Stock");
    // file_count stays as spec() set it, which fits because this list has three entries too.
    s.files = specs.data();
    const PSXResidentPack* p = psx_resident_prepare(&s);
    ASSERT_NE(p, nullptr);
    for (const auto& f : p->files)
        EXPECT_EQ(f.stock, 0u);
    // In mode 0 files that are not stock are counted and still packed; the preparation does not
    // fail for them.
    EXPECT_EQ(p->modified, 3u);

    const std::vector<PSXResidentFileSpec> unhashed = {{"SAME1.DAT", 0, nullptr}};
    s.files = unhashed.data();
    s.file_count = 1;
    // Mode 1 refuses a file whose hash differs, but without a hash there is nothing to compare, so
    // the pack is still built.
    s.mode = 1;
    EXPECT_NE(psx_resident_prepare(&s), nullptr);
}

// Reads a pack file as its layout gives it, independently of the product.
struct PackFile {
    // nf, nd and nb are the numbers of file, derived and blob records, which follow the header in
    // that order.
    uint32_t version, nf, nd, nb;
    uint64_t data_len;
    // Each file record is five words: sector, size, held bytes, the stock flag and the blob index.
    std::vector<std::vector<uint32_t>> files;
    struct Derived {
        uint32_t file;
        int32_t kind;
        std::vector<uint8_t> key;
        uint32_t blob;
    };
    std::vector<Derived> derived;
    struct Blob {
        uint64_t offset;
        uint32_t length, reserved;
        std::vector<uint8_t> sha;
    };
    std::vector<Blob> blobs;
    bool digest_ok = false;
    std::vector<uint8_t> data;

    // Expects a complete file: apart from the magic nothing is checked before it is used, so a
    // truncated one would be read out of bounds.
    explicit PackFile(const std::vector<uint8_t>& b)
    {
        EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "PSXRES01");
        version = le32(b, 8);
        nf = le32(b, 12);
        nd = le32(b, 16);
        nb = le32(b, 20);
        data_len = le64(b, 56);
        // The header is 64 bytes. Records of 20, 28 and 48 bytes follow, then a 32-byte digest,
        // then the data. With 3 files, 3 derived and 4 blobs the digest lies at 64 + 60 + 84 + 192
        // = 400 and the data starts at 432.
        size_t at = 64;
        for (uint32_t i = 0; i < nf; i++, at += 20)
            files.push_back({le32(b, at), le32(b, at + 4), le32(b, at + 8), le32(b, at + 12), le32(b, at + 16)});
        for (uint32_t i = 0; i < nd; i++, at += 28)
            derived.push_back({le32(b, at), int32_t(le32(b, at + 4)),
                               std::vector<uint8_t>(b.begin() + at + 8, b.begin() + at + 24), le32(b, at + 24)});
        for (uint32_t i = 0; i < nb; i++, at += 48)
            blobs.push_back({le64(b, at), le32(b, at + 8), le32(b, at + 12),
                             std::vector<uint8_t>(b.begin() + at + 16, b.begin() + at + 48)});
        uint8_t d[32];
        // At this point `at` is the end of the records, so the digest covers header and records
        // but not the data, which the hashes in the blob records cover.
        psx_sha256_compute(b.data(), at, d);
        digest_ok = std::memcmp(d, b.data() + at, 32) == 0;
        data.assign(b.begin() + at + 32, b.end());
    }
};

TEST_F(ResidentPack, CachedPackFileHasTheLayoutAndReloadsVerifiedWithoutReadingTheDisc)
{
    // Counts the runs of derive_head, to show below that the reload runs none.
    int derives = 0;
    PSXResidentSpec s = spec("Cache");
    s.derive = derive_head;
    s.user = &derives;
    const PSXResidentPack* p = psx_resident_prepare(&s);
    ASSERT_NE(p, nullptr);
    const std::string rec = status_of("Cache", "gfx");
    EXPECT_EQ(field(rec, "state"), "prepared");
    // Once for each file, although SAME1 and SAME2 share their bytes.
    EXPECT_EQ(derives, 3);
    EXPECT_EQ(counter("resident.prepared"), 1u);

    // The cache folder and the name: the format, the key's first 16 bytes.
    const fs::path path = pack_path("Cache");
    EXPECT_EQ(path.parent_path(), cache / "Cache");
    const std::string name = path.filename().string();
    // "gfx-", 32 hex digits for the 16 key bytes, and ".pack".
    EXPECT_EQ(name.size(), 4u + 32u + 5u);
    EXPECT_EQ(name.substr(0, 4), "gfx-");
    EXPECT_EQ(name.substr(36), ".pack");

    const std::vector<uint8_t> bytes = read_bytes(path);
    const PackFile f(bytes);
    EXPECT_EQ(f.version, 1u);
    ASSERT_EQ(f.nf, 3u);
    // The derived heads of SAME1 and SAME2 are equal: one blob between them.
    ASSERT_EQ(f.nd, 3u);
    // Two blobs for the file contents and two for the derived heads.
    ASSERT_EQ(f.nb, 4u);
    // 96 is the header of 64 bytes plus the digest of 32.
    EXPECT_EQ(bytes.size(), 96u + 20 * f.nf + 28 * f.nd + 48 * f.nb + f.data_len);
    EXPECT_TRUE(f.digest_ok);
    ASSERT_EQ(f.data.size(), f.data_len);
    EXPECT_EQ(f.data, p->data);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(f.files[i][0], p->files[i].lba);
        EXPECT_EQ(f.files[i][1], i == 2 ? 5000u : 3000u);
        EXPECT_EQ(f.files[i][2], i == 2 ? 6144u : 4096u);
        EXPECT_EQ(f.files[i][3], 1u);
        EXPECT_EQ(f.derived[i].file, i);
        EXPECT_EQ(f.derived[i].kind, 7);
        EXPECT_EQ(f.derived[i].key[0], i);
    }
    EXPECT_EQ(f.derived[0].blob, f.derived[1].blob);
    // Hashes the bytes each record points at, so a wrong offset or length fails here even if the
    // stored hash is that of the right content.
    for (const auto& b : f.blobs) {
        EXPECT_EQ(b.offset % 16, 0u);
        EXPECT_EQ(b.reserved, 0u);
        uint8_t d[32];
        psx_sha256_compute(f.data.data() + b.offset, b.length, d);
        EXPECT_EQ(std::vector<uint8_t>(d, d + 32), b.sha);
    }

    // Taken after the build, which did read the files, so that any further read by the reload
    // shows as a difference.
    const uint64_t reads = resident_doubles::state().disc_file_reads;
    const PSXResidentPack* again = psx_resident_prepare(&s);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(field(status_of("Cache", "gfx"), "state"), "verified");
    EXPECT_EQ(resident_doubles::state().disc_file_reads, reads);
    EXPECT_EQ(derives, 3);
    EXPECT_EQ(counter("resident.verified"), 1u);
    EXPECT_EQ(counter("resident.cache_rejected"), 0u);
    // Compared with the bytes taken from the file above, which stay the same whatever the second
    // preparation does to the first pack.
    EXPECT_EQ(again->data, f.data);
    ASSERT_EQ(again->derived.size(), 3u);
    EXPECT_EQ(again->derived[2].kind, 7);
    EXPECT_EQ(again->modified, 0u);
    // The index is not among the records PackFile reads, yet a reloaded pack has it, as lookups by
    // sector need it.
    EXPECT_EQ(again->lba_index.size(), 3u);

    // Another fingerprint is another key: another pack.
    resident_doubles::state().fingerprint = "plan:other";
    // The second pack gets a file name of its own, so the cached one is not looked at and nothing
    // counts as rejected.
    ASSERT_NE(psx_resident_prepare(&s), nullptr);
    EXPECT_EQ(field(status_of("Cache", "gfx"), "state"), "prepared");
    EXPECT_NE(pack_path("Cache"), path);
}

TEST_F(ResidentPack, EditedCachedPacksAreRebuiltAndCountedOnce)
{
    PSXResidentSpec s = spec("Edit");
    ASSERT_NE(psx_resident_prepare(&s), nullptr);
    const fs::path path = pack_path("Edit");
    const std::vector<uint8_t> good = read_bytes(path);
    const PackFile f(good);
    // Without a derive the pack has 3 file and 2 blob records: 64 + 60 + 96 = 220 is where the
    // digest lies, and the data follows at 252. The second blob record, BIG's, starts at blobs_at
    // + 48 = 172.
    const size_t data_at = good.size() - f.data_len;
    const size_t blobs_at = 64 + 20 * 3;
    const size_t digest_at = data_at - 32;
    // Records rewritten with a correct digest, so that only the check after
    // it can refuse them.
    const auto redigest = [digest_at](std::vector<uint8_t>& b) { psx_sha256_compute(b.data(), digest_at, &b[digest_at]); };

    // An edit changes a whole pack file in place and may also change its length.
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> edit;
    };
    // The wrapping counts: 28 * 2^30 and 48 * 2^28 are multiples of 2^32, so in 32 bits the first
    // adds nothing to the true 0 derived records and the second leaves 2 * 48. Word 60 is the high
    // half of data_len, so its low 32 bits stay right. Among the blob edits, offset 2048 ends
    // inside the data but starts within the first blob's 4096 bytes, and 10256 keeps the alignment
    // of 16. Of the file edits, index 2 is the first past two blobs, and size 2048 fits data_len
    // but needs one sector where two are held.
    const std::vector<Case> cases = {
        {"a byte inside a blob", [&](auto& b) { b[data_at + 100] ^= 1; }},
        {"truncated in the data", [&](auto& b) { b.pop_back(); }},
        {"truncated in the records", [&](auto& b) { b.resize(blobs_at + 10); }},
        {"truncated in the header", [&](auto& b) { b.resize(40); }},
        {"a byte appended", [&](auto& b) { b.push_back(0); }},
        {"another magic", [&](auto& b) { b[7] = '2'; }},
        {"another version", [&](auto& b) { set32(b, 8, 2); }},
        {"another file count", [&](auto& b) { set32(b, 12, 2); }},
        {"another key", [&](auto& b) { b[40] ^= 0x80; }},
        // Counts whose record bytes, summed in 32 bits, wrap to the true
        // size, under a digest that holds.
        {"2^30 derived records", [&](auto& b) { set32(b, 16, 0x40000000); redigest(b); }},
        {"2^28 + 2 blob records", [&](auto& b) { set32(b, 20, 0x10000002); redigest(b); }},
        {"a huge derived count", [&](auto& b) { set32(b, 16, 0xFFFFFFFF); }},
        {"a data size that wraps", [&](auto& b) { set32(b, 60, 0xFFFFFFFF); }},
        {"a record digest", [&](auto& b) { b[digest_at] ^= 1; }},
        {"a record byte", [&](auto& b) { b[64] ^= 1; }},
        {"a blob past the data", [&](auto& b) { set32(b, blobs_at + 48, uint32_t(f.data_len - 100)); redigest(b); }},
        {"a blob offset past the data", [&](auto& b) { set32(b, blobs_at + 48, uint32_t(f.data_len + 16)); redigest(b); }},
        {"overlapping blobs", [&](auto& b) { set32(b, blobs_at + 48, 2048); redigest(b); }},
        {"a file naming no blob", [&](auto& b) { set32(b, 64 + 16, 2); redigest(b); }},
        {"a file longer than its blob", [&](auto& b) { set32(b, 64 + 8, 6144); redigest(b); }},
        {"a size past data_len", [&](auto& b) { set32(b, 64 + 4, 4097); redigest(b); }},
        {"a size a sector short", [&](auto& b) { set32(b, 64 + 4, 2048); redigest(b); }},
        {"a blob hash", [&](auto& b) { b[blobs_at + 16] ^= 1; redigest(b); }},
    };
    uint64_t rejected = 0;
    for (const Case& c : cases) {
        // Starts from the good bytes each time, so the edits do not add up.
        std::vector<uint8_t> bad = good;
        c.edit(bad);
        kv_test::write_file(path, bad);
        // Cleared right before the call, so that the value checked below comes from the
        // preparation and not from writing the file. A huge record count must be refused before
        // memory is taken for it.
        g_largest_new = 0;
        const PSXResidentPack* p = psx_resident_prepare(&s);
        EXPECT_LT(g_largest_new, size_t(1) << 20) << c.what;  // the pack is 10 KiB
        ASSERT_NE(p, nullptr) << c.what;
        EXPECT_EQ(field(status_of("Edit", "gfx"), "state"), "prepared") << c.what;
        // Exactly one more for each round: a pack refused by several checks still counts once.
        EXPECT_EQ(counter("resident.cache_rejected"), ++rejected) << c.what;
        // The rebuilt file equals the first one byte for byte, so a build from the same disc and
        // spec is repeatable.
        EXPECT_EQ(read_bytes(path), good) << c.what;
    }
}

// Five bytes per file, different for each: blobs that leave zero bytes
// before the next one's multiple of 16.
int derive_odd(PSXResidentSink* sink, uint32_t file, const uint8_t*, uint32_t, int, void*)
{
    // The file index in the last byte keeps the three derived blobs from being shared.
    const uint8_t bytes[5] = {1, 2, 3, 4, uint8_t(file)};
    return psx_resident_emit(sink, file, 1, nullptr, bytes, sizeof bytes);
}

TEST_F(ResidentPack, ZeroBytesBetweenBlobsAreNotChecked)
{
    PSXResidentSpec s = spec("Gap");
    s.derive = derive_odd;
    const PSXResidentPack* p = psx_resident_prepare(&s);
    ASSERT_NE(p, nullptr);
    // Two file blobs and three derived ones. The first derived blob follows SAME's bytes at 4096
    // and ends at 4101; the next one starts at 4112, so 11 filler bytes lie between them.
    ASSERT_EQ(p->blobs.size(), 5u);
    const uint64_t gap = p->blobs[1].offset + p->blobs[1].length;  // the first derived blob's end
    ASSERT_EQ(p->blobs[2].offset, 4112u);
    const fs::path path = pack_path("Gap");
    std::vector<uint8_t> bytes = read_bytes(path);
    // The data is the last part of the file, so the file size less the data size is where it
    // starts. The byte changed is number 4101 of the data, which neither a blob hash nor the
    // record digest covers.
    bytes[bytes.size() - p->data.size() + gap] = 0xEE;
    kv_test::write_file(path, bytes);
    ASSERT_NE(psx_resident_prepare(&s), nullptr);
    EXPECT_EQ(field(status_of("Gap", "gfx"), "state"), "verified");
    EXPECT_EQ(counter("resident.cache_rejected"), 0u);
}

TEST_F(ResidentPack, ReplacedDiscImageDropsTheCachedPack)
{
    PSXResidentSpec s = spec("Swap");
    const PSXResidentPack* p = psx_resident_prepare(&s);
    ASSERT_NE(p, nullptr);
    // Copied out because p is assigned again below.
    const uint32_t old_lba = p->files[2].lba;

    // Another dump under the same name: every file lies further on.
    fs::copy_file(k_fixtures / "pack_b.iso", disc, fs::copy_options::overwrite_existing);
    // The image was replaced under the mounted path without another cdrom_init, so the preparation
    // has to notice the change by itself.
    p = psx_resident_prepare(&s);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(field(status_of("Swap", "gfx"), "state"), "prepared");
    // The fingerprint and the spec are unchanged, so the cached file is found under the same key;
    // it is the check against the disc that refuses it.
    EXPECT_EQ(counter("resident.cache_rejected"), 1u);
    EXPECT_NE(p->files[2].lba, old_lba);
    uint32_t lba = 0, size = 0;
    // Asks the mod runtime for the sector, so the pack is compared with the disc now in place and
    // not just found to differ from the old one.
    ASSERT_EQ(psx_mod_disc_file_extent("BIG.DAT", &lba, &size), 1);
    EXPECT_EQ(p->files[2].lba, lba);

    // A disc swapped in through the drive is the disc the packs see.
    ASSERT_EQ(cdrom_init((k_fixtures / "pack_a.iso").c_str()), 1);
    p = psx_resident_prepare(&s);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->files[2].lba, old_lba);
    // The cached file now describes pack_b, so going back to pack_a refuses it once more.
    EXPECT_EQ(counter("resident.cache_rejected"), 2u);
}

TEST_F(ResidentPack, CacheFolderAndStateFollowThePlanAndTheEnvironment)
{
    // The texts are copied at once, because later setenv calls may change or free what getenv
    // returned.
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const std::string saved_xdg = xdg ? xdg : "";
    struct Case {
        const char* fingerprint;
        const char* resident_cache;  // null: unset
        const char* xdg_cache;
        const char* home;
        std::string state;
        fs::path folder;  // of the pack; empty: no path
    };
    const fs::path d = dir.path();
    // From the first choice to the last: PSX_RESIDENT_CACHE used as it is, XDG_CACHE_HOME, then
    // HOME with .cache. An empty value counts as unset. The first row has every folder but no plan
    // and so writes nothing; the last two have a plan but nowhere to write.
    const std::vector<Case> cases = {
        {"", "cache", "xdg", "home", "prepared (uncached: no mod plan)", {}},
        {"plan", "cache", "xdg", "home", "prepared", d / "cache" / "Env"},
        {"plan", "", "xdg", "home", "prepared", d / "xdg" / "Env" / "seamless"},
        {"plan", nullptr, "", "home", "prepared", d / "home" / ".cache" / "Env" / "seamless"},
        {"plan", nullptr, nullptr, nullptr, "prepared (memory only: no cache directory)", {}},
        {"plan", "", "", "", "prepared (memory only: no cache directory)", {}},
    };
    // Names become folders below the scratch folder, so no case touches the user's real cache. An
    // empty name is set as an empty value, which is not the same as unset.
    const auto set = [&d](const char* name, const char* value) {
        if (!value)
            unsetenv(name);
        else
            setenv(name, value[0] ? (d / value).c_str() : "", 1);
    };
    // Counts the rows that should have failed to write, as the counter is not cleared between
    // them.
    uint64_t memory_only = 0;
    for (const Case& c : cases) {
        resident_doubles::state().fingerprint = c.fingerprint;
        set("PSX_RESIDENT_CACHE", c.resident_cache);
        set("XDG_CACHE_HOME", c.xdg_cache);
        set("HOME", c.home);
        PSXResidentSpec s = spec("Env");
        EXPECT_NE(psx_resident_prepare(&s), nullptr);
        const std::string rec = status_of("Env", "gfx");
        EXPECT_EQ(field(rec, "state"), c.state) << rec;
        if (c.folder.empty()) {
            EXPECT_EQ(field(rec, "path"), "") << rec;
        } else {
            EXPECT_EQ(fs::path(field(rec, "path")).parent_path(), c.folder) << rec;
            EXPECT_TRUE(fs::is_regular_file(field(rec, "path"))) << rec;
        }
        // The row without a plan must not count as a failed write: nothing was attempted.
        memory_only += c.state.find("memory only") != std::string::npos;
        EXPECT_EQ(counter("resident.cache_write_failed"), memory_only);
    }
    // Without a plan nothing was written to the cache.
    EXPECT_EQ(kv_test::entry_count(d / "cache" / "Env"), 1u);
    setenv("HOME", saved_home.c_str(), 1);
    // xdg serves just to tell whether the variable was set; its text comes from the copy.
    if (xdg)
        setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1);
    else
        unsetenv("XDG_CACHE_HOME");
}

TEST_F(ResidentPack, FailedPublishKeepsThePackInMemoryAndLeavesNoTemporary)
{
    PSXResidentSpec s = spec("Publish");
    ASSERT_NE(psx_resident_prepare(&s), nullptr);
    const fs::path path = pack_path("Publish");
    // A folder where the pack goes: the rename over it is refused.
    fs::remove(path);
    // The folder is not empty, so renaming a file over it cannot succeed.
    fs::create_directories(path / "inside");
    ASSERT_NE(psx_resident_prepare(&s), nullptr);
    const std::string rec = status_of("Publish", "gfx");
    EXPECT_EQ(field(rec, "state"), "prepared (memory only: cannot publish " + path.string() + ")");
    EXPECT_EQ(counter("resident.cache_rejected"), 1u);  // something is at the path
    // The one entry is the folder made above: the file written before the rename was removed
    // again.
    EXPECT_EQ(kv_test::entry_count(path.parent_path()), 1u);

    // A cache folder that cannot be made.
    kv_test::write_file(dir / "file", {1});
    // The path is a regular file, so no folder can be made below it.
    setenv("PSX_RESIDENT_CACHE", (dir / "file").c_str(), 1);
    ASSERT_NE(psx_resident_prepare(&s), nullptr);
    // rfind with position 0 tests the beginning of the text; the reason after it is left open.
    EXPECT_EQ(field(status_of("Publish", "gfx"), "state").rfind("prepared (memory only: ", 0), 0u);
    // One for the refused rename and one for the folder.
    EXPECT_EQ(counter("resident.cache_write_failed"), 2u);
}

TEST_F(ResidentPack, PruningKeepsTheNewestPacksOfExactlyTheFormat)
{
    const fs::path folder = cache / "Prune";
    const auto name = [](const std::string& format, int i) {
        char hex[33];
        // 32 digits with leading zeros and the closing NUL fill the 33 bytes.
        std::snprintf(hex, sizeof hex, "%032x", i);
        return format + "-" + hex + ".pack";
    };
    const auto now = fs::file_time_type::clock::now();
    for (int i = 1; i <= 5; i++) {  // pack 5 is the newest
        kv_test::write_file(folder / name("a", i), {0});
        // Pack 1 is 9 hours old and pack 5 is 5 hours old. The times are set explicitly because
        // files written in quick succession could otherwise tie.
        fs::last_write_time(folder / name("a", i), now - std::chrono::hours(10 - i));
    }
    // Not packs of "a": another format that starts with it, a short hex
    // part, upper-case digits, another extension.
    const std::vector<std::string> others = {name("a-b", 1), "a-0123.pack", "a-" + std::string(32, 'F') + ".pack",
                                             name("a", 9) + ".old"};
    for (const std::string& o : others) {
        kv_test::write_file(folder / o, {0});
        // Far older than the real packs, so these would be the first to go if the name check let
        // one through.
        fs::last_write_time(folder / o, now - std::chrono::hours(100));
    }
    PSXResidentSpec s = spec("Prune", "a");
    ASSERT_NE(psx_resident_prepare(&s), nullptr);
    const fs::path current = pack_path("Prune", "a");
    EXPECT_TRUE(fs::exists(current));
    // With keep left at 0 the current pack stays and three others with it: 3, 4 and 5.
    for (int i = 1; i <= 5; i++)
        EXPECT_EQ(fs::exists(folder / name("a", i)), i >= 3) << i;
    for (const std::string& o : others)
        EXPECT_TRUE(fs::exists(folder / o)) << o;

    // keep 1 on reload: the current pack and one other.
    s.keep = 1;
    ASSERT_NE(psx_resident_prepare(&s), nullptr);
    // The state shows that keep is no part of the key, and the deletions below that a reload
    // prunes as well as a build.
    EXPECT_EQ(field(status_of("Prune", "a"), "state"), "verified");
    for (int i = 1; i <= 5; i++)
        EXPECT_EQ(fs::exists(folder / name("a", i)), i == 5) << i;
    EXPECT_TRUE(fs::exists(current));
}

TEST_F(ResidentPack, RefusedRequestsAreCountedAndTouchNoRecord)
{
    // The registry may hold records of tests that ran earlier in this process, so the whole report
    // is compared with this copy and not with an empty one.
    std::vector<char> before(1 << 16);
    ASSERT_EQ(psx_resident_status_json(before.data(), uint32_t(before.size())), 1);
    const std::string hash63(63, 'a');
    // The lists and the hash live outside the lambdas because an edited spec keeps pointers into
    // them.
    const std::vector<PSXResidentFileSpec> no_name = {{nullptr, 0, nullptr}};
    const std::vector<PSXResidentFileSpec> empty_name = {{"", 0, nullptr}};
    const std::vector<PSXResidentFileSpec> short_hash = {{"BIG.DAT", 0, hash63.c_str()}};
    struct Case {
        const char* what;
        std::function<void(PSXResidentSpec&)> edit;
    };
    const std::vector<Case> cases = {
        {"struct_size 71", [](auto& s) { s.struct_size = 71; }},
        {"null title", [](auto& s) { s.title = nullptr; }},
        {"empty title", [](auto& s) { s.title = ""; }},
        {"title with a dot", [](auto& s) { s.title = "my.game"; }},
        {"title with a slash", [](auto& s) { s.title = "a/b"; }},
        {"title with a colon", [](auto& s) { s.title = "c:x"; }},
        {"title with a backslash", [](auto& s) { s.title = "a\\b"; }},
        {"null format", [](auto& s) { s.format = nullptr; }},
        {"empty format", [](auto& s) { s.format = ""; }},
        {"format with a space", [](auto& s) { s.format = "gf x"; }},
        {"format with a slash", [](auto& s) { s.format = "../x"; }},
        {"null files", [](auto& s) { s.files = nullptr; }},
        {"no files", [](auto& s) { s.file_count = 0; }},
        {"mode 2", [](auto& s) { s.mode = 2; }},
        {"a file without a name", [&](auto& s) { s.files = no_name.data(); s.file_count = 1; }},
        {"a file with an empty name", [&](auto& s) { s.files = empty_name.data(); s.file_count = 1; }},
        {"a 63-digit hash", [&](auto& s) { s.files = short_hash.data(); s.file_count = 1; }},
    };
    uint64_t refused = 0;
    for (const Case& c : cases) {
        // Starts from an accepted spec each time, so the one edit is the reason for the refusal.
        PSXResidentSpec s = spec("Refused");
        c.edit(s);
        EXPECT_EQ(psx_resident_prepare(&s), nullptr) << c.what;
        EXPECT_EQ(counter("resident.invalid_spec"), ++refused) << c.what;
    }
    // A null spec is counted like the others.
    EXPECT_EQ(psx_resident_prepare(nullptr), nullptr);
    EXPECT_EQ(counter("resident.invalid_spec"), refused + 1);
    std::vector<char> after(1 << 16);
    ASSERT_EQ(psx_resident_status_json(after.data(), uint32_t(after.size())), 1);
    EXPECT_STREQ(after.data(), before.data());
    // A refused request never starts a build, so it does not count as a failed one.
    EXPECT_EQ(counter("resident.prepare_failed"), 0u);
}

int derive_fails(PSXResidentSink*, uint32_t, const uint8_t*, uint32_t, int, void*) { return 0; }
// Tries three emits that must be refused with 0, without a crash, and then fails, so the
// preparation ends with the plain derive error.
int derive_fails_with_emit_error(PSXResidentSink* sink, uint32_t, const uint8_t*, uint32_t, int, void*)
{
    EXPECT_EQ(psx_resident_emit(sink, 3, 0, nullptr, nullptr, 0), 0);  // file out of range
    EXPECT_EQ(psx_resident_emit(sink, 0, 0, nullptr, nullptr, 4), 0);  // null bytes
    EXPECT_EQ(psx_resident_emit(nullptr, 0, 0, nullptr, nullptr, 0), 0);
    return 0;
}
// The modulo keeps the index in 0 to 2, so file 0 names file 1: a valid file, but not the one
// being derived. This separates the error from that of an index out of range.
int derive_other_file(PSXResidentSink* sink, uint32_t file, const uint8_t* bytes, uint32_t, int, void*)
{
    return psx_resident_emit(sink, (file + 1) % 3, 0, nullptr, bytes, 16);
}

TEST_F(ResidentPack, BuildFailuresKeepTheirReasonAndNoPack)
{
    // Uncached: a derive is no part of the key, so a cached pack would be
    // reloaded without running it.
    resident_doubles::state().fingerprint.clear();
    // 64 digits, so the spec is accepted and the mismatch is found during the build.
    const std::string wrong(64, '0');
    // BIG comes first and can be read, so the error has to name the second file.
    const std::vector<PSXResidentFileSpec> missing = {{"BIG.DAT", 0, nullptr}, {"NOPE.DAT", 0, nullptr}};
    const std::vector<PSXResidentFileSpec> changed = {{"BIG.DAT", 0, wrong.c_str()}};
    struct Case {
        const char* what;
        std::function<void(PSXResidentSpec&)> edit;
        std::string error;
    };
    // The error names the first file that fails in the order of the list. With a limit of 4096
    // both SAME files pass and BIG is reported; the derives already fail on SAME1.
    const std::vector<Case> cases = {
        {"a file not on the disc", [&](auto& s) { s.files = missing.data(); s.file_count = 2; },
         "NOPE.DAT: not found on the disc"},
        {"a file larger than the limit", [](auto& s) { s.max_file_bytes = 4096; }, "BIG.DAT: unsupported size 5000"},
        {"a changed file in mode 1", [&](auto& s) { s.files = changed.data(); s.file_count = 1; s.mode = 1; },
         "BIG.DAT: differs from the original disc"},
        {"a derive that fails", [](auto& s) { s.derive = derive_fails; }, "SAME1.DAT: derive failed"},
        {"a derive for another file", [](auto& s) { s.derive = derive_other_file; },
         "SAME1.DAT: derived blob names another file"},
        {"a derive with refused emits", [](auto& s) { s.derive = derive_fails_with_emit_error; },
         "SAME1.DAT: derive failed"},
    };
    uint64_t failed = 0;
    for (const Case& c : cases) {
        PSXResidentSpec s = spec("Fail");
        // A pack from before: the failed preparation deletes it.
        ASSERT_NE(psx_resident_prepare(&s), nullptr);
        c.edit(s);
        EXPECT_EQ(psx_resident_prepare(&s), nullptr) << c.what;
        const std::string rec = status_of("Fail", "gfx");
        EXPECT_EQ(field(rec, "state"), "failed") << c.what;
        EXPECT_EQ(field(rec, "error"), c.error) << c.what;
        EXPECT_EQ(field(rec, "files"), "0") << c.what;
        EXPECT_EQ(field(rec, "bytes"), "0") << c.what;
        // Preparing the good pack in each round must leave this counter alone.
        EXPECT_EQ(counter("resident.prepare_failed"), ++failed) << c.what;
    }

    // No disc in the drive.
    ASSERT_EQ(cdrom_init((dir / "none.iso").c_str()), 0);
    PSXResidentSpec s = spec("Fail");
    EXPECT_EQ(psx_resident_prepare(&s), nullptr);
    EXPECT_EQ(field(status_of("Fail", "gfx"), "error"), "SAME1.DAT: no disc mounted");
}

}  // namespace
