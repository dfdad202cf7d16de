// ISO 9660 file access on a mounted image: the primary volume descriptor,
// directory listings and a file API of at most one directory level. A
// read-only subset: no path table, no extended attributes, no Joliet or Rock
// Ridge names, no multi-extent files. Disc data is outside input, so every
// length read from a record is checked against the bytes actually there.
#include "runtime/cdrom/cdrom.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

namespace PS1 {

namespace {

// The primary volume descriptor sits at sector 16; offsets inside it and
// inside a directory record are fixed by ISO 9660.
constexpr uint32_t k_pvd_lba = 16;
constexpr size_t k_pvd_volume_id = 40;
constexpr size_t k_pvd_volume_id_len = 32;
constexpr size_t k_pvd_root_extent = 158;
constexpr size_t k_pvd_root_size = 166;

constexpr size_t k_rec_extent = 2;
constexpr size_t k_rec_size = 10;
constexpr size_t k_rec_flags = 25;
constexpr size_t k_rec_name_len = 32;
constexpr size_t k_rec_name = 33;  // also the shortest record that has a name
constexpr uint8_t k_flag_directory = 0x02;

// Longest directory listed: 1 MiB holds some 20000 records, far beyond any
// directory a CD carries.
constexpr uint64_t k_dir_max_sectors = 512;

std::string upper_ascii(const std::string& s)
{
    std::string u(s);
    for (char& ch : u)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return u;
}

}  // namespace

uint32_t ISOReader::Read733(const uint8_t* p) const
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool ISOReader::ParseVolumeDescriptor()
{
    uint8_t sector[kSectorSize];
    if (!ReadSector(k_pvd_lba, sector))
        return false;
    if (sector[0] != 1 || std::memcmp(sector + 1, "CD001", 5) != 0)
        return false;
    // Padding is spaces by the standard and NULs on some mastering tools;
    // both are dropped wherever they stand.
    volume_id.clear();
    for (size_t i = 0; i < k_pvd_volume_id_len; ++i) {
        const uint8_t ch = sector[k_pvd_volume_id + i];
        if (ch != 0x00 && ch != 0x20)
            volume_id.push_back(char(ch));
    }
    root_lba = Read733(sector + k_pvd_root_extent);
    root_size = Read733(sector + k_pvd_root_size);
    return true;
}

// The identifier must lie inside the record: a length byte that points past
// it marks a damaged record.
bool ISOReader::ParseDirectoryRecord(const uint8_t* p, ISOFileEntry& entry) const
{
    const size_t len = p[0];
    if (len < k_rec_name)
        return false;
    const size_t name_len = p[k_rec_name_len];
    if (name_len == 0 || name_len > len - k_rec_name)
        return false;
    entry.lba = Read733(p + k_rec_extent);
    entry.size = Read733(p + k_rec_size);
    entry.is_directory = (p[k_rec_flags] & k_flag_directory) != 0;
    const char* name = reinterpret_cast<const char*>(p + k_rec_name);
    if (name_len == 1 && name[0] == 0x00) {
        entry.name = ".";
    } else if (name_len == 1 && name[0] == 0x01) {
        entry.name = "..";
    } else {
        size_t n = 0;
        while (n < name_len && name[n] != ';')
            ++n;
        entry.name.assign(name, n);
    }
    return true;
}

bool ISOReader::IsStored(uint32_t lba, uint32_t count) const
{
    uint64_t at = lba;
    const uint64_t end = uint64_t(lba) + count;
    if (chd) {
        for (const CHDSpan& s : chd->spans)
            if (at >= s.start_lba && at < uint64_t(s.start_lba) + s.count && s.stored)
                at = uint64_t(s.start_lba) + s.count;
        return at >= end;
    }
    while (at < end) {
        const BinSpan* span = SpanForLBA(uint32_t(at));
        if (!span || span->segment < 0)
            return false;
        at = uint64_t(span->start_lba) + span->count;
    }
    return true;
}

std::vector<ISOFileEntry> ISOReader::ListFilesByLBA(uint32_t lba, uint32_t size)
{
    std::vector<ISOFileEntry> out;
    if (size == 0 || lba == 0 || !is_open)
        return out;
    const uint64_t sectors = (uint64_t(size) + kSectorSize - 1) / kSectorSize;
    // The length is disc data: checked before the buffer is made, so that a
    // corrupt one cannot ask for gigabytes. A directory is stored by the
    // image (gaps of a cue sheet hold none) and no longer than the cap.
    if (sectors > k_dir_max_sectors || !IsStored(lba, uint32_t(sectors)))
        return out;
    std::vector<uint8_t> buf;
    try {
        buf.assign(size_t(sectors) * kSectorSize, 0);
    } catch (const std::bad_alloc&) {
        return out;
    }
    for (uint64_t i = 0; i < sectors; ++i)
        if (!ReadSector(uint32_t(lba + i), buf.data() + i * kSectorSize))
            return {};

    // Records never cross a sector boundary; a zero length byte means the
    // rest of that sector is padding.
    size_t off = 0;
    while (off < size) {
        const size_t len = buf[off];
        if (len == 0) {
            if (off % kSectorSize == 0)
                break;
            off = (off / kSectorSize + 1) * kSectorSize;
            continue;
        }
        if (off + len > buf.size())
            break;
        const uint8_t* rec = buf.data() + off;
        off += len;
        if (len < k_rec_name || rec[k_rec_name_len] == 0)
            continue;
        ISOFileEntry e;
        if (!ParseDirectoryRecord(rec, e))
            break;
        if (e.name == "." || e.name == "..")
            continue;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<ISOFileEntry> ISOReader::ListFiles(const std::string& dir)
{
    if (!is_open)
        return {};
    if (dir.empty())
        return ListFilesByLBA(root_lba, root_size);
    const std::string want = upper_ascii(dir);
    for (const ISOFileEntry& e : ListFilesByLBA(root_lba, root_size))
        if (e.is_directory && upper_ascii(e.name) == want)
            return ListFilesByLBA(e.lba, e.size ? e.size : kSectorSize);
    return {};
}

bool ISOReader::FindFile(const std::string& path, ISOFileEntry& entry)
{
    if (!is_open)
        return false;
    size_t sep = path.find('/');
    if (sep == std::string::npos)
        sep = path.find('\\');
    std::vector<ISOFileEntry> list;
    std::string name;
    if (sep == std::string::npos) {
        list = ListFilesByLBA(root_lba, root_size);
        name = path;
    } else {
        list = ListFiles(path.substr(0, sep));
        name = path.substr(sep + 1);
    }
    // Only one directory level is served.
    if (name.find_first_of("/\\") != std::string::npos)
        return false;
    const std::string want = upper_ascii(name);
    for (const ISOFileEntry& e : list) {
        if (upper_ascii(e.name) == want) {
            entry = e;
            return true;
        }
    }
    return false;
}

uint64_t ISOReader::ReadFile(const std::string& path, uint8_t* buffer, uint64_t max_bytes)
{
    ISOFileEntry e;
    if (!buffer || !FindFile(path, e))
        return 0;
    const uint64_t n = std::min<uint64_t>(max_bytes, e.size);
    uint8_t sector[kSectorSize];
    uint64_t copied = 0;
    for (uint64_t i = 0; i < (n + kSectorSize - 1) / kSectorSize; ++i) {
        if (uint64_t(e.lba) + i > UINT32_MAX || !ReadSector(uint32_t(e.lba + i), sector))
            break;
        const uint64_t take = std::min<uint64_t>(n - copied, kSectorSize);
        std::memcpy(buffer + copied, sector, size_t(take));
        copied += take;
    }
    return copied;
}

uint32_t ISOReader::GetFileSize(const std::string& path)
{
    ISOFileEntry e;
    return FindFile(path, e) ? e.size : 0;
}

}  // namespace PS1
