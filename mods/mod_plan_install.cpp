// Installing a resolved mod plan: the last gate before the plan touches the
// game. Every check runs before anything of the record changes (the plan's
// own errors, netplay verification, the stock bytes each overlay was made
// against, the derived disc, the saved selections); only then is the plan
// swapped in and its disc changes indexed by sector. A refused plan leaves
// the committed one, its indexes and everything plugins added as they were.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include "mods/launch_timing.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/cdrom/cdrom.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// Hashes the stock CHD bytes [offset, offset + size) of the overlay's space
// sector by sector; false with the reason in last_error.
bool hash_chd_range(RuntimeMods& s, const ModResolution::Overlay& o, PsxSha256Context& ctx)
{
    PS1::ISOReader reader;
    if (!reader.Open(s.disc_path.string())) {
        s.last_error = "cannot open stock CHD range: " + s.disc_path.string();
        return false;
    }
    const bool raw = o.target == ModPatchTarget::disc_raw;
    const uint64_t size = raw ? k_raw_sector : k_user_sector;
    uint8_t sector[k_raw_sector];
    uint64_t pos = o.offset;
    uint64_t left = o.payload.size();
    while (left > 0) {
        const uint64_t lba = pos / size, in_sector = pos % size;
        if (lba >= reader.GetSectorCount()) {
            s.last_error = "overlay expected range exceeds stock CHD";
            return false;
        }
        const bool read = raw ? reader.ReadRawSector(uint32_t(lba), sector) : reader.ReadSector(uint32_t(lba), sector);
        if (!read) {
            s.last_error = "cannot decode stock CHD overlay range";
            return false;
        }
        const uint64_t n = std::min(size - in_sector, left);
        psx_sha256_update(&ctx, sector + in_sector, size_t(n));
        pos += n;
        left -= n;
    }
    return true;
}

// The same over the raw image file: a user-space overlay on a file of raw
// sectors reads the 2048 user bytes 24 bytes into each 2352-byte sector.
bool hash_file_range(RuntimeMods& s, const ModResolution::Overlay& o, PsxSha256Context& ctx)
{
    const fs::path image = raw_image_path(s.disc_path, &s.last_error);
    if (image.empty())
        return false;
    std::ifstream in(image, std::ios::binary);
    if (!in) {
        s.last_error = "cannot open stock image range: " + image.string();
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (!in || end < 0) {
        s.last_error = "cannot size stock image: " + image.string();
        return false;
    }
    const uint64_t file_size = uint64_t(end);
    bool user_on_raw = false;
    if (o.target == ModPatchTarget::disc_user &&
        !PS1::ISOReader::FirstFileIsRaw(s.disc_path.string(), &user_on_raw)) {
        s.last_error = "cannot determine stock image sector geometry: " + s.disc_path.string();
        return false;
    }
    uint8_t piece_bytes[k_user_sector];
    uint64_t pos = o.offset;
    uint64_t left = o.payload.size();
    while (left > 0) {
        uint64_t at = pos, chunk = left;
        if (user_on_raw) {
            const uint64_t lba = pos / k_user_sector, in_sector = pos % k_user_sector;
            // A sector past the file's end is refused before its position
            // is worked out, so no offset can wrap.
            if (lba > file_size / k_raw_sector) {
                s.last_error = "overlay expected range exceeds stock image";
                return false;
            }
            at = in_sector + lba * k_raw_sector + k_raw_user_offset;
            chunk = std::min(k_user_sector - in_sector, left);
        }
        const uint64_t piece = std::min(chunk, k_user_sector);
        if (at > file_size || file_size - at < piece) {
            s.last_error = "overlay expected range exceeds stock image";
            return false;
        }
        in.seekg(std::streamoff(at));
        in.read(reinterpret_cast<char*>(piece_bytes), std::streamsize(piece));
        if (!in) {
            s.last_error = "cannot read stock image overlay range";
            return false;
        }
        psx_sha256_update(&ctx, piece_bytes, size_t(piece));
        pos += piece;
        left -= piece;
    }
    return true;
}

// True when the stock bytes under the overlay hash to its expected text.
bool stock_overlay_matches(RuntimeMods& s, const ModResolution::Overlay& o)
{
    PsxSha256Context ctx;
    psx_sha256_init(&ctx);
    const bool hashed = path_has_extension_ci(s.disc_path, ".chd") ? hash_chd_range(s, o, ctx)
                                                                   : hash_file_range(s, o, ctx);
    if (!hashed)
        return false;
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    return hex_bytes(std::vector<uint8_t>(digest, digest + sizeof digest)) == o.expected_sha256;
}

// Files each index under every sector of [first, last] that a 32-bit LBA can
// name; a sector beyond that is never read, so nothing is filed for it.
void file_sectors(RuntimeMods::SectorIndex& index, uint64_t first, uint64_t last, uint64_t entry)
{
    for (uint64_t lba = first; lba <= last && lba <= UINT32_MAX; lba++)
        index[uint32_t(lba)].push_back(entry);
}

void build_disc_indexes(RuntimeMods& s)
{
    s.raw_write_index.clear();
    s.user_write_index.clear();
    s.raw_overlay_index.clear();
    s.user_overlay_index.clear();
    for (uint64_t i = 0; i < s.plan.writes.size(); i++) {
        const ModResolution::Write& w = s.plan.writes[i];
        if (w.target == ModPatchTarget::disc_raw)
            file_sectors(s.raw_write_index, w.address / k_raw_sector, w.address / k_raw_sector, i);
        else if (w.target == ModPatchTarget::disc_user)
            file_sectors(s.user_write_index, w.address / k_user_sector, w.address / k_user_sector, i);
    }
    for (uint64_t i = 0; i < s.plan.overlays.size(); i++) {
        const ModResolution::Overlay& o = s.plan.overlays[i];
        if (o.payload.empty())
            continue;
        const bool raw = o.target == ModPatchTarget::disc_raw;
        const uint64_t size = raw ? k_raw_sector : k_user_sector;
        const uint64_t last = o.offset + (o.payload.size() - 1);  // the manifest refused a range that wraps
        file_sectors(raw ? s.raw_overlay_index : s.user_overlay_index, o.offset / size, last / size, i);
    }
}

}  // namespace

fs::path raw_image_path(const fs::path& disc, std::string* error)
{
    if (!path_has_extension_ci(disc, ".cue"))
        return disc;
    const CueSheet sheet = parse_cue_sheet(disc);
    std::string why;
    if (!sheet.opened)
        why = "cannot open disc CUE: " + disc.string();
    else if (sheet.files.empty())
        why = "disc CUE has no source file: " + disc.string();
    else
        return sheet.files.front().path.lexically_normal();
    if (error)
        *error = why;
    return {};
}

bool install_plan(ModResolution plan, bool persist, bool verify_for_netplay, std::string* error)
{
    RuntimeMods& s = state();
    auto fail = [&] {
        if (error)
            *error = s.last_error;
        return false;
    };
    s.last_plan = plan;
    for (const ModResolution::ImplicitFeature& f : plan.implicit_features)
        std::printf("kestravin: mod feature %s/%s activated implicitly (required by %s/%s)\n", f.package.c_str(),
                    f.feature.c_str(), f.required_by_package.c_str(), f.required_by_feature.c_str());
    if (!plan.ok) {
        s.last_error.clear();
        for (const std::string& e : plan.errors)
            s.last_error += (s.last_error.empty() ? "" : "\n") + e;
        if (plan.errors.empty())
            s.last_error = "mod plan rejected";
        return fail();
    }
    if (verify_for_netplay) {
        for (const ModResolution::Resource& r : plan.resources)
            if (r.size == 0 || r.sha256.size() != 64) {
                s.last_error = r.package + "/" + r.feature +
                               ": netplay requires a verified size and SHA-256 for resource " + r.id;
                return fail();
            }
        if (!mod_runtime_verify_session_plan_fp(&s.last_error))
            return fail();
    }
    {
        HostLaunchTimingScope timing(k_launch_stage_overlay_verify);
        for (const ModResolution::Overlay& o : plan.overlays) {
            if (o.expected_sha256.empty())
                continue;
            s.last_error.clear();
            if (!stock_overlay_matches(s, o)) {
                if (s.last_error.empty())
                    s.last_error = o.package + "/" + o.feature + ": stock overlay range checksum failed";
                return fail();
            }
        }
        timing.set_ok(true);
    }
    fs::path derived;
    {
        HostLaunchTimingScope timing(k_launch_stage_derived_disc);
        if (!build_derived_disc(s, plan, derived))
            return fail();
        timing.set_ok(true);
    }
    if (persist) {
        HostLaunchTimingScope timing(k_launch_stage_save_state);
        if (!s.manager.save_state(&s.last_error))
            return fail();
        timing.set_ok(true);
    }

    // Everything holds: the swap. Plugins add their hooks and disc data
    // again when they are activated.
    clear_function_entry_hooks();
    s.disc_extents.clear();
    s.audio_tracks.clear();
    s.extent_start_lba = 0;
    s.plan = std::move(plan);
    {
        HostLaunchTimingScope timing(k_launch_stage_build_disc_index);
        build_disc_indexes(s);
        timing.set_ok(true);
    }
    refresh_disc_patching(s);
    s.effective_disc_path = derived;
    s.exe_writes_done = false;
    s.last_error.clear();
    return true;
}

}  // namespace KestravinV4
