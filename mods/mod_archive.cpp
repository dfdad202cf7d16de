// libzip reads the entries and inflates through zlib. The end record, the
// central-directory headers and the local headers are checked here first,
// because libzip accepts what a package must not hold (names that climb out
// of the folder or hide a NUL, ZIP64 sizes, payloads whose declared size runs
// past the file, encrypted or exotic methods) and answers other faults with
// its own error codes.
#include "mods/mod_archive.h"

#include <zip.h>

#include "mods/mod_package.h"
#include "runtime/cdrom/cdrom.h"

namespace KestravinV4 {

namespace {

constexpr uint32_t k_end_signature = 0x06054B50;
constexpr uint32_t k_central_signature = 0x02014B50;
constexpr uint32_t k_local_signature = 0x04034B50;
constexpr size_t k_end_size = 22;
constexpr size_t k_end_search = k_end_size + 65535;  // the record plus the longest comment

uint32_t le16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

bool fail(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
    return false;
}

}  // namespace

ZipArchive::~ZipArchive()
{
    if (archive)
        zip_discard(archive);
}

bool ZipArchive::open(const std::vector<uint8_t>& bytes, std::string* error)
{
    const size_t size = bytes.size();
    if (size < k_end_size)
        return fail(error, "not a ZIP archive");
    // The end record nearest the end of the file. The count and the directory
    // bounds are checked here, before libzip sizes anything by them; ZIP64
    // placeholders (0xFFFF entries, 0xFFFFFFFF offsets) fail these checks.
    size_t end = size - k_end_size;
    const size_t lowest = size > k_end_search ? size - k_end_search : 0;
    while (le32(&bytes[end]) != k_end_signature) {
        if (end == lowest)
            return fail(error, "ZIP end record is missing");
        end--;
    }
    const uint32_t total = le16(&bytes[end + 10]);
    const uint64_t directory_end = uint64_t(le32(&bytes[end + 12])) + le32(&bytes[end + 16]);
    if (total > k_zip_entry_limit || directory_end > size)
        return fail(error, "ZIP central directory is invalid");

    // Every header is judged before libzip reads the directory: the names
    // byte for byte as stored, and the offsets that libzip keeps to itself.
    data = &bytes;
    uint64_t at = le32(&bytes[end + 16]);
    uint64_t expanded = 0;
    for (uint32_t i = 0; i < total; i++) {
        if (at + 46 > size || le32(&bytes[at]) != k_central_signature)
            return fail(error, "ZIP entry record is invalid");
        const uint8_t* h = &bytes[at];
        if (le16(h + 8) & 1)
            return fail(error, "encrypted ZIP entries are not supported");
        ZipEntry entry;
        entry.method = static_cast<uint16_t>(le16(h + 10));
        if (entry.method != ZIP_CM_STORE && entry.method != ZIP_CM_DEFLATE)
            return fail(error, "ZIP compression method is not supported");
        entry.crc32 = le32(h + 16);
        entry.compressed_size = le32(h + 20);
        entry.uncompressed_size = le32(h + 24);
        const uint32_t name_size = le16(h + 28);
        const uint64_t next = at + 46 + name_size + le16(h + 30) + le16(h + 32);
        if (next > size)
            return fail(error, "ZIP entry name is truncated");
        entry.local_header_offset = le32(h + 42);
        entry.name.assign(reinterpret_cast<const char*>(h + 46), name_size);
        for (char& c : entry.name) {
            if (c == '\\')
                c = '/';
        }
        entry.is_directory = !entry.name.empty() && entry.name.back() == '/';
        // A NUL would end the name where the file system reads it, so what
        // is written could differ from what was judged.
        const std::string bare = entry.is_directory ? entry.name.substr(0, entry.name.size() - 1) : entry.name;
        if (bare.find('\0') != std::string::npos || !safe_archive_name(bare))
            return fail(error, "unsafe ZIP path: " + entry.name);
        if (entry.uncompressed_size > k_zip_expanded_limit - expanded)
            return fail(error, "expanded archive exceeds the size limit");
        expanded += entry.uncompressed_size;
        entry.index = i;
        list.push_back(std::move(entry));
        at = next;
    }

    zip_error_t why;
    zip_error_init(&why);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), size, 0, &why);
    if (source)
        archive = zip_open_from_source(source, ZIP_RDONLY, &why);
    zip_error_fini(&why);
    if (!archive) {
        if (source)
            zip_source_free(source);
        return fail(error, "ZIP entry record is invalid");
    }
    // libzip must read the entries judged above (ZIP64 extra fields, for
    // one, would make it read other sizes).
    if (zip_get_num_entries(archive, 0) != total)
        return fail(error, "ZIP central directory is invalid");
    for (const ZipEntry& entry : list) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, entry.index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
            !(st.valid & ZIP_STAT_COMP_SIZE) || st.size != entry.uncompressed_size ||
            st.comp_size != entry.compressed_size)
            return fail(error, "ZIP entry record is invalid");
    }

    return true;
}

bool ZipArchive::read_entry(const ZipEntry& entry, std::vector<uint8_t>& content, std::string* error) const
{
    content.clear();
    const bool deflated = entry.method == ZIP_CM_DEFLATE;
    if (!deflated && entry.compressed_size != entry.uncompressed_size)
        return fail(error, "stored ZIP entry has inconsistent size");
    const std::vector<uint8_t>& bytes = *data;
    const uint64_t local = entry.local_header_offset;
    if (local + 30 > bytes.size() || le32(&bytes[local]) != k_local_signature)
        return fail(error, "ZIP local entry is invalid");
    const uint64_t payload = local + 30 + le16(&bytes[local + 26]) + le16(&bytes[local + 28]);
    if (payload + entry.compressed_size > bytes.size())
        return fail(error, "ZIP entry payload is invalid");
    const std::string short_text = deflated ? "cannot inflate ZIP entry: " + entry.name : "ZIP entry payload is invalid";
    zip_file_t* file = zip_fopen_index(archive, entry.index, 0);
    if (!file)
        return fail(error, "ZIP local entry is invalid");
    // One byte more than declared is asked for, so that a stream that runs
    // on is refused rather than cut; the size is bounded by the total limit.
    content.resize(entry.uncompressed_size + 1);
    uint64_t got = 0;
    zip_int64_t n = 1;
    while (got < content.size() && n > 0) {
        n = zip_fread(file, content.data() + got, content.size() - got);
        if (n > 0)
            got += n;
    }
    const bool crc_refused = n < 0 && zip_error_code_zip(zip_file_get_error(file)) == ZIP_ER_CRC;
    zip_fclose(file);
    content.resize(got < entry.uncompressed_size ? got : entry.uncompressed_size);
    bool ok = false;
    std::string text;
    if (crc_refused)
        text = "ZIP entry checksum failed: " + entry.name;
    else if (n < 0 || got != entry.uncompressed_size)
        text = short_text;
    else if (crc32_compute(content.data(), content.size()) != entry.crc32)
        text = "ZIP entry checksum failed: " + entry.name;
    else
        ok = true;
    if (!ok) {
        content.clear();
        return fail(error, text);
    }
    return true;
}

}  // namespace KestravinV4
