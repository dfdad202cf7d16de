// The plan's disc changes, made to each sector as the disc reader delivers
// it; the image file is never written. A change addresses the disc in raw
// coordinates (LBA * 2352 + position in the raw sector) or user coordinates
// (LBA * 2048 + position in the user data): a data read takes the user
// changes, a raw read the raw ones and, for a Mode 2 Form 1 sector, the user
// ones on its user bytes (24..2071), an audio sector only the raw ones.
// Guarded writes go in only over the bytes they expect; overlays are laid
// over whatever is there. Patched sectors keep the EDC/ECC they were read
// with.
//
// A guard that fails turns disc patching off for the rest of the run. So
// that no sector is served patched before a later one's guard is found
// wrong, every guard is checked against the image when patching is enabled;
// the check on each read stays as the backstop (a plan committed later,
// an image changed underneath), and it runs over the whole sector before
// any byte of it changes.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/cdrom/cdrom.h"

namespace KestravinV4 {

namespace {

// Bound once, so the reader's test per sector skips state()'s guard.
RuntimeMods& s_mods = state();

constexpr uint32_t k_raw_user_end = 2072;     // the user bytes of a Form 1 sector end here
constexpr uint32_t k_raw_mode = 15;           // header: mode byte
constexpr uint32_t k_raw_submode = 18;        // subheader: submode byte
constexpr uint8_t k_submode_form2 = 0x20;

// One coordinate system's view of a sector: the bytes it patches and the
// disc offset of their first byte.
struct Pass {
    bool raw;
    uint8_t* bytes;
    uint64_t base;
    uint64_t span;
};

Pass make_pass(uint32_t lba, bool raw, uint8_t* bytes, uint32_t length)
{
    const uint64_t size = raw ? k_raw_sector : k_user_sector;
    return Pass{raw, bytes, uint64_t(lba) * size, std::min<uint64_t>(length, size)};
}

// The part of the run [start, start + n) inside the pass: its first index
// in the run, its position in the sector and its length (0: none).
struct Clip {
    uint64_t skip = 0, at = 0, count = 0;
};

Clip clip(const Pass& p, uint64_t start, uint64_t n)
{
    Clip c;
    if (start < p.base) {
        if (p.base - start >= n)
            return c;
        c.skip = p.base - start;
    }
    c.at = start + c.skip - p.base;
    if (c.at >= p.span)
        return Clip{};
    c.count = std::min(n - c.skip, p.span - c.at);
    return c;
}

bool in_space(const ModResolution::Write& w, bool raw)
{
    return w.target == (raw ? ModPatchTarget::disc_raw : ModPatchTarget::disc_user);
}

// The first guard byte inside the pass that the sector does not hold, as a
// position in the sector; -1 when every one matches.
int64_t guard_mismatch(const Pass& p, const ModResolution::Write& w)
{
    const Clip c = clip(p, w.address, w.guard.size());
    for (uint64_t i = 0; i < c.count; i++)
        if (p.bytes[c.at + i] != w.guard[c.skip + i])
            return int64_t(c.at + i);
    return -1;
}

const std::vector<uint64_t>* entries_of(const RuntimeMods::SectorIndex& index, uint32_t lba)
{
    const auto it = index.find(lba);
    return it == index.end() ? nullptr : &it->second;
}

const RuntimeMods::SectorIndex& write_index(const RuntimeMods& s, bool raw)
{
    return raw ? s.raw_write_index : s.user_write_index;
}

void reject(RuntimeMods& s, uint32_t lba, uint64_t position)
{
    std::fprintf(stderr,
                 "kestravin: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; disc overlay "
                 "disabled)\n",
                 s.plan.fingerprint.c_str(), lba, size_t(position));
    s.disc_patches_rejected = true;
    refresh_disc_patching(s);
}

// Every guard of the pass's writes against the sector as it is; false
// (and patching off) at the first mismatch.
bool pass_guards_hold(RuntimeMods& s, uint32_t lba, const Pass& p)
{
    const std::vector<uint64_t>* writes = entries_of(write_index(s, p.raw), lba);
    if (!writes)
        return true;
    for (uint64_t i : *writes) {
        const ModResolution::Write& w = s.plan.writes[i];
        if (!in_space(w, p.raw))
            continue;
        const int64_t bad = guard_mismatch(p, w);
        if (bad >= 0) {
            reject(s, lba, uint64_t(bad));
            return false;
        }
    }
    return true;
}

void copy_run(const Pass& p, uint64_t start, const uint8_t* bytes, uint64_t n)
{
    const Clip c = clip(p, start, n);
    if (c.count)
        std::memcpy(p.bytes + c.at, bytes + c.skip, size_t(c.count));
}

void apply_pass(const RuntimeMods& s, uint32_t lba, const Pass& p)
{
    if (const std::vector<uint64_t>* writes = entries_of(write_index(s, p.raw), lba)) {
        for (uint64_t i : *writes) {
            const ModResolution::Write& w = s.plan.writes[i];
            if (!in_space(w, p.raw))
                continue;
            if (w.fields.empty()) {
                copy_run(p, w.address, w.replacement.data(), w.replacement.size());
                continue;
            }
            for (const ModResolution::Write::Field& f : w.fields)
                if (f.offset <= UINT64_MAX - w.address)
                    copy_run(p, w.address + f.offset, f.bytes.data(), f.bytes.size());
        }
    }
    const RuntimeMods::SectorIndex& overlays = p.raw ? s.raw_overlay_index : s.user_overlay_index;
    if (const std::vector<uint64_t>* list = entries_of(overlays, lba)) {
        for (uint64_t i : *list) {
            const ModResolution::Overlay& o = s.plan.overlays[i];
            copy_run(p, o.offset, o.payload.data(), o.payload.size());
        }
    }
}

// A raw sector whose user bytes take the user-coordinate changes: a Mode 2
// Form 1 data sector read whole.
bool takes_user_pass(int kind, const uint8_t* sector, uint32_t length)
{
    return kind == MOD_DISC_READ_RAW && length >= k_raw_user_end && sector[k_raw_mode] == 2 &&
           !(sector[k_raw_submode] & k_submode_form2);
}

// Every disc write's guard against the stock sector it lies in, as the
// reader would deliver it. A sector the image cannot give in that form is
// never patched that way and is passed over.
void check_guards_against_image(RuntimeMods& s)
{
    if (s.raw_write_index.empty() && s.user_write_index.empty())
        return;
    const std::string disc = served_disc_path();
    PS1::ISOReader iso;
    if (disc.empty() || !iso.Open(disc))
        return;
    uint8_t sector[k_raw_sector];
    for (const bool raw : {true, false}) {
        for (const auto& [lba, writes] : write_index(s, raw)) {
            if (!(raw ? iso.ReadRawSector(lba, sector) : iso.ReadSector(lba, sector)))
                continue;
            if (!pass_guards_hold(s, lba, make_pass(lba, raw, sector, uint32_t(raw ? k_raw_sector : k_user_sector))))
                return;
        }
    }
}

}  // namespace

void patch_committed_disc_sector(uint32_t lba, int kind, uint8_t* sector, uint32_t length)
{
    RuntimeMods& s = state();
    if (!s.initialized || !s.plan.ok || length == 0 || !sector || s.disc_patches_rejected)
        return;
    Pass passes[2];
    int n = 0;
    passes[n++] = make_pass(lba, kind != MOD_DISC_READ_USER, sector, length);
    if (takes_user_pass(kind, sector, length))
        passes[n++] = make_pass(lba, false, sector + k_raw_user_offset, uint32_t(k_user_sector));
    // Every guard of the sector first, on the bytes as read: a failure
    // leaves the sector as the image has it.
    for (int i = 0; i < n; i++)
        if (!pass_guards_hold(s, lba, passes[i]))
            return;
    for (int i = 0; i < n; i++)
        apply_pass(s, lba, passes[i]);
}

void refresh_disc_patching(RuntimeMods& s)
{
    s.disc_patching = s.disc_patches_enabled && !s.disc_patches_rejected && s.initialized && s.plan.ok &&
                      !(s.raw_write_index.empty() && s.user_write_index.empty() && s.raw_overlay_index.empty() &&
                        s.user_overlay_index.empty());
}

void mod_runtime_enable_disc_patches()
{
    RuntimeMods& s = state();
    s.disc_patches_enabled = true;
    if (s.initialized && s.plan.ok && !s.disc_patches_rejected)
        check_guards_against_image(s);
    refresh_disc_patching(s);
}

}  // namespace KestravinV4

extern "C" void mod_runtime_patch_disc_sector(uint32_t lba, int kind, uint8_t* buffer, uint32_t length)
{
    if (KestravinV4::s_mods.disc_patching)
        KestravinV4::patch_committed_disc_sector(lba, kind, buffer, length);
}
