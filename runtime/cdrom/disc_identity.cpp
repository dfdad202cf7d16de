// Disc identification: whether the chosen image mounts and reads, its ISO
// 9660 volume, the boot serial SYSTEM.CNF names and the region it implies,
// a fingerprint of its table of contents, optionally a CRC-32 of the image,
// and whether it meets a netplay session's disc requirements. Two phases
// over the same image: the table of contents through the image reader, then
// the data (straight from the data file, or through a reader for a CHD).
// Every problem is a message in the result; nothing here throws or prints.
#include "runtime/cdrom/cdrom.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

namespace KestravinV4 {
namespace fs = std::filesystem;

namespace {

// Where a raw 2352-byte image and a 2048-byte image keep sector 16's user
// data, and the least sizes that hold it.
constexpr uint64_t k_pvd_raw_offset = 16 * 2352 + 24;
constexpr uint64_t k_pvd_raw_min_size = k_pvd_raw_offset + 2048;
constexpr uint64_t k_pvd_cooked_offset = 16 * 2048;
constexpr uint64_t k_pvd_cooked_min_size = k_pvd_cooked_offset + 2048;
// How much of the data the serial search reads: 16 MiB of a file, or as
// many 2048-byte sectors of a CHD.
constexpr uint64_t k_scan_bytes = 16u << 20;
constexpr uint32_t k_scan_sectors = 8192;
constexpr size_t k_system_cnf_bytes = 4096;
constexpr size_t k_crc_chunk = 1u << 20;

bool is_volume_descriptor(const uint8_t* s)
{
    return s[0] == 1 && std::memcmp(s + 1, "CD001", 5) == 0 && s[6] == 1;
}

std::string volume_id_of(const uint8_t* pvd)
{
    std::string id(reinterpret_cast<const char*>(pvd + 40), 32);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t'))
        id.pop_back();
    return id;
}

std::string upper(std::string s)
{
    for (char& ch : s)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

bool contains(const std::vector<uint8_t>& buf, const std::string& pattern)
{
    if (pattern.empty() || pattern.size() > buf.size())
        return false;
    return std::search(buf.begin(), buf.end(), pattern.begin(), pattern.end()) != buf.end();
}

// The expected serial in the buffer as written ("ABCD-12345") or in the
// spelling of boot file names ("ABCD_123.45"), or equal to the boot serial.
bool serial_matches(const std::vector<uint8_t>& buf, const std::string& expected, const std::string& boot_serial)
{
    const std::string u = upper(expected);
    std::string c = u;
    if (u.size() == 10 && u[4] == '-')
        c = u.substr(0, 4) + "_" + u.substr(5, 3) + "." + u.substr(8, 2);
    return contains(buf, u) || contains(buf, c) || (!boot_serial.empty() && boot_serial == u);
}

std::string hex(const uint8_t* d, size_t n)
{
    static const char k_digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += k_digits[d[i] >> 4];
        s += k_digits[d[i] & 15];
    }
    return s;
}

// The text the fingerprint is taken over; its form is compared byte for
// byte with fingerprints in configurations and cannot change.
std::string toc_text(const PS1::ISOReader& r, int32_t tracks, uint32_t leadout)
{
    std::string t = "kestravin-toc-v1\ntracks=" + std::to_string(tracks) + "\nleadout=" + std::to_string(leadout) + "\n";
    for (int32_t n = 1; n <= tracks; n++)
        t += "t=" + std::to_string(n) + ",a=" + (r.TrackIsAudio(n) ? "1" : "0") +
             ",start=" + std::to_string(r.TrackStartLBA(n)) + ",pregap=" + std::to_string(r.TrackPregapLBA(n)) + "\n";
    return t;
}

void toc_phase(DiscIdentity& id, const fs::path& mount)
{
    PS1::ISOReader r;
    if (!r.Open(mount.string())) {
        id.message = "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";
        return;
    }
    id.toc_opened = true;
    uint8_t pvd[PS1::kSectorSize];
    if (r.ReadSector(16, pvd) && is_volume_descriptor(pvd)) {
        std::vector<uint8_t> cnf(k_system_cnf_bytes, 0);
        const uint64_t n = r.ReadFile("SYSTEM.CNF", cnf.data(), cnf.size());
        id.boot_serial = scan_boot_serial(cnf.data(), size_t(n));
    }
    id.track_count = std::max<int32_t>(int32_t(r.TrackCount()), 1);
    id.leadout_lba = r.GetSectorCount();
    const std::string text = toc_text(r, id.track_count, id.leadout_lba);
    uint8_t digest[32];
    psx_sha256_compute(text.data(), text.size(), digest);
    id.toc_fingerprint = hex(digest, sizeof digest);
}

void scan_for_serial(DiscIdentity& id, const std::vector<uint8_t>& buf, const std::string& expected)
{
    if (id.boot_serial.empty())
        id.boot_serial = scan_boot_serial(buf.data(), buf.size());
    if (id.serial_expected)
        id.serial_match = serial_matches(buf, expected, id.boot_serial);
}

void set_region(DiscIdentity& id, const std::string& expected)
{
    id.region = region_from_serial(id.boot_serial.empty() ? expected : id.boot_serial);
}

void finish_crc(DiscIdentity& id, uint32_t crc, uint32_t expected)
{
    id.image_crc32 = crc;
    id.crc_computed = true;
    if (id.crc_expected)
        id.crc_match = crc == expected;
}

void chd_data_phase(DiscIdentity& id, const fs::path& mount, const std::string& expected, uint32_t expected_crc,
                    bool compute_crc)
{
    PS1::ISOReader r;
    if (!r.Open(mount.string())) {
        id.message = "Could not open or decode the CHD disc image.";
        return;
    }
    id.mounted = true;
    uint8_t pvd[PS1::kSectorSize];
    if (!r.ReadSector(16, pvd) || !is_volume_descriptor(pvd)) {
        id.message = "No ISO9660 CD001 header was found in the CHD data track.";
        set_region(id, expected);
        return;
    }
    id.iso9660_found = true;
    id.volume_id = volume_id_of(pvd);

    const uint32_t sectors = std::min(r.GetSectorCount(), k_scan_sectors);
    std::vector<uint8_t> buf(size_t(sectors) * PS1::kSectorSize, 0);
    bool scanned = true;
    for (uint32_t lba = 0; lba < sectors && scanned; lba++)
        scanned = r.ReadSector(lba, buf.data() + size_t(lba) * PS1::kSectorSize);
    if (scanned)
        scan_for_serial(id, buf, expected);
    else
        id.message = "The CHD header is present, but its data track could not be scanned.";
    set_region(id, expected);

    if (!compute_crc)
        return;
    // Over the raw sectors; a track that stores user data alone (one made
    // from an .iso) adds its 2048-byte sectors, as the .iso's CRC does.
    uint32_t crc = 0xFFFFFFFFu;
    uint8_t raw[PS1::kRawSectorSize];
    for (uint32_t lba = 0; lba < r.GetSectorCount(); lba++) {
        if (r.ReadRawSector(lba, raw)) {
            crc = crc32_update(crc, raw, sizeof raw);
        } else if (r.GetReadError().empty() && r.ReadSector(lba, raw)) {
            crc = crc32_update(crc, raw, PS1::kSectorSize);
        } else {
            id.message = "The CHD opened, but a raw sector could not be decoded.";
            return;
        }
    }
    finish_crc(id, ~crc, expected_crc);
}

// A read of exactly n bytes at offset.
bool read_exact(std::ifstream& f, uint64_t offset, uint8_t* out, size_t n)
{
    f.clear();
    f.seekg(std::streamoff(offset));
    f.read(reinterpret_cast<char*>(out), std::streamsize(n));
    const bool ok = f && size_t(f.gcount()) == n;
    f.clear();
    return ok;
}

// False when the data file cannot be opened.
bool file_data_phase(DiscIdentity& id, const fs::path& data, const std::string& expected, uint32_t expected_crc,
                     bool compute_crc)
{
    // A directory or device opens as a stream here, and would read nothing
    // or never end.
    std::error_code ec;
    if (!fs::is_regular_file(data, ec))
        return false;
    std::ifstream f(data, std::ios::binary);
    if (!f)
        return false;
    id.mounted = true;
    f.seekg(0, std::ios::end);
    const std::streamoff end = f.tellg();
    const uint64_t size = end > 0 ? uint64_t(end) : 0;

    uint8_t pvd[PS1::kSectorSize];
    bool found = size >= k_pvd_raw_min_size && read_exact(f, k_pvd_raw_offset, pvd, sizeof pvd) &&
                 is_volume_descriptor(pvd);
    if (!found && size >= k_pvd_cooked_min_size)
        found = read_exact(f, k_pvd_cooked_offset, pvd, sizeof pvd) && is_volume_descriptor(pvd);
    if (!found) {
        id.message = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
        set_region(id, expected);
        return true;
    }
    id.iso9660_found = true;
    id.volume_id = volume_id_of(pvd);

    std::vector<uint8_t> buf(size_t(std::min(size, k_scan_bytes)), 0);
    if (read_exact(f, 0, buf.data(), buf.size()))
        scan_for_serial(id, buf, expected);
    else
        id.message = "The ISO header is present, but the image could not be scanned.";
    set_region(id, expected);

    if (compute_crc) {
        std::vector<uint8_t> chunk(k_crc_chunk);
        uint32_t crc = 0xFFFFFFFFu;
        f.clear();
        f.seekg(0);
        while (f) {
            f.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(chunk.size()));
            const std::streamsize got = f.gcount();
            if (got <= 0)
                break;
            crc = crc32_update(crc, chunk.data(), size_t(got));
        }
        finish_crc(id, ~crc, expected_crc);
    }
    return true;
}

}  // namespace

DiscIdentity identify_disc(const fs::path& image, const std::string& expected_serial, uint32_t expected_crc32,
                           bool crc_expected, bool compute_crc, const NetplayDiscExpect* expect)
{
    DiscIdentity id;
    id.serial_expected = !expected_serial.empty();
    id.crc_expected = crc_expected;
    const DiscPathResolution res = resolve_disc_path(image);
    id.via_cue = res.via_cue;
    id.bare_fallback = res.bare_fallback;
    id.cue_substituted = res.cue_substituted;

    toc_phase(id, res.mount_path);

    std::string ext = res.mount_path.extension().string();
    for (char& ch : ext)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    // A cue sheet left as the data path has no data file to read: its text
    // is not disc data.
    const bool sheet_only = path_has_extension_ci(res.data_path, ".cue");
    if (ext == ".chd") {
        chd_data_phase(id, res.mount_path, expected_serial, expected_crc32, compute_crc);
    } else if (sheet_only || !file_data_phase(id, res.data_path, expected_serial, expected_crc32, compute_crc)) {
        id.message = !res.note.empty() ? res.note : "Could not open the disc image or its CUE-referenced BIN file.";
        if (!expect)
            id.netplay_ok = id.toc_opened;
    }
    // A CHD is checked against the expectation like every other image.
    if (expect)
        apply_netplay_disc_expect(id, *expect);
    return id;
}

void apply_netplay_disc_expect(DiscIdentity& id, const NetplayDiscExpect& expect)
{
    id.netplay_ok = true;
    id.netplay_message.clear();
    auto refuse = [&id](std::string text) {
        id.netplay_ok = false;
        id.netplay_message = std::move(text);
    };
    char text[160];
    if (!id.toc_opened) {
        refuse("Disc TOC could not be opened for netplay.");
    } else if (expect.require_cue && (id.bare_fallback || !id.via_cue)) {
        refuse("Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.");
    } else if (expect.required_tracks > 0 && expect.required_tracks != id.track_count) {
        std::snprintf(text, sizeof text,
                      "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).",
                      id.track_count, expect.required_tracks);
        refuse(text);
    } else if (expect.has_required_leadout_lba && id.leadout_lba != expect.required_leadout_lba) {
        std::snprintf(text, sizeof text, "Disc lead-out LBA %u != required %u.", id.leadout_lba,
                      expect.required_leadout_lba);
        refuse(text);
    } else if (!expect.required_disc_fp.empty() && expect.required_disc_fp != id.toc_fingerprint) {
        refuse("Disc TOC fingerprint does not match this build's required dump.");
    }
}

std::string scan_boot_serial(const uint8_t* data, size_t len)
{
    if (!data || len <= 6)
        return {};
    for (size_t i = 0; i + 6 < len; i++) {
        bool mark = true;
        for (size_t k = 0; k < 6 && mark; k++)
            mark = std::tolower(data[i + k]) == "cdrom:"[k];
        if (!mark)
            continue;
        size_t j = i + 6;
        while (j < len && (data[j] == '\\' || data[j] == '/'))
            j++;
        std::string token;
        for (; j < len; j++) {
            const uint8_t b = data[j];
            if (b == 0 || b == '\t' || b == '\n' || b == '\r' || b == ' ' || b == ';')
                break;
            token += char(b);
            if (token.size() > 32)
                break;
        }
        const size_t slash = token.find_last_of("\\/");
        if (slash != std::string::npos)
            token = token.substr(slash + 1);
        std::string alnum;
        for (char ch : token)
            if (std::isalnum(static_cast<unsigned char>(ch)))
                alnum += char(std::toupper(static_cast<unsigned char>(ch)));
        if (alnum.size() >= 9 &&
            std::all_of(alnum.begin(), alnum.begin() + 4, [](char c) { return std::isalpha((unsigned char)c); }) &&
            std::all_of(alnum.begin() + 4, alnum.begin() + 9, [](char c) { return c >= '0' && c <= '9'; }))
            return alnum.substr(0, 4) + "-" + alnum.substr(4, 5);
    }
    return {};
}

std::string region_from_serial(const std::string& serial)
{
    if (serial.size() < 4)
        return {};
    const std::string p = upper(serial.substr(0, 4));
    for (const char* s : {"SCUS", "SLUS", "LSP9"})
        if (p == s)
            return "NTSC-U";
    for (const char* s : {"SCES", "SLES", "SCED", "SLED"})
        if (p == s)
            return "PAL";
    for (const char* s : {"SCPS", "SLPS", "SLPM", "SCPM", "ESPM"})
        if (p == s)
            return "NTSC-J";
    return {};
}

}  // namespace KestravinV4
