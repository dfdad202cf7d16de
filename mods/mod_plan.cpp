// Plan merging: every contribution is checked against the ones retained
// before it, so the earlier entry (earlier package in dependency order, or
// earlier in its package) is the reference and the later one is refused and
// named first. There is no precedence between packages: a disagreement is
// an error, and the mod runtime never has to choose. An accepted plan gets
// its canonical text, whose SHA-256 identifies it across machines.
#include <algorithm>

#include "mods/mod_plan.h"

namespace KestravinV4 {

namespace {

using Write = ModResolution::Write;
using Overlay = ModResolution::Overlay;

// These names appear in conflict messages and in the canonical text, so changing one changes the
// fingerprint of every plan that writes to that target.
const char* target_name(ModPatchTarget target)
{
    switch (target) {
    case ModPatchTarget::main_exe: return "main_exe";
    case ModPatchTarget::disc_raw: return "disc_raw";
    default: return "disc_user";
    }
}

// Lowercase without leading zeros. Each digit goes in at the front, so 0x1f0 yields 0, then f0,
// then 1f0; the do loop makes zero come out as "0" and not as an empty string.
std::string hex(uint64_t v)
{
    static const char k_digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), k_digits[v & 15]);
        v >>= 4;
    } while (v);
    return text;
}

// The one-byte range that names a conflict.
std::string byte_resource(ModPatchTarget target, uint64_t address)
{
    // The end is exclusive: a conflict at 0x1ff in the executable reads main_exe:0x1ff-0x200.
    return std::string(target_name(target)) + ":0x" + hex(address) + "-0x" + hex(address + 1);
}

// Files one conflict twice, as plain text in errors and with its parts in diagnostics. The entry
// in errors is what makes merge_plan refuse the plan. The how text carries its own spaces on both
// sides.
void record_conflict(ModResolution& plan, const std::string& code, const std::string& how,
                     const std::string& package, const std::string& feature, const std::string& related_package,
                     const std::string& related_feature)
{
    std::string message = package + "/" + feature + how + code + " with " + related_package + "/" + related_feature;
    plan.errors.push_back(message);
    plan.diagnostics.push_back({std::move(message), code, package, feature, related_package, related_feature});
}

// A write has one of two shapes: whole, with a replacement as long as its guard, or sparse, with
// fields and no replacement. The later steps index guard and new bytes by the same offset without
// further checks, so nothing malformed may get past here.
bool valid_write(const Write& w)
{
    if (w.guard.empty())
        return false;
    if (w.fields.empty())
        return w.replacement.size() == w.guard.size();
    if (!w.replacement.empty())
        return false;
    uint64_t end = 0;
    // Fields must be non-empty, ascending, disjoint and inside the guard. With an 8-byte guard, 2
    // bytes at 0 and 4 bytes at 4 pass and leave end at 8; a further field at 7 fails because 7 <
    // 8. The offset is tested against the guard size before the subtraction, which would otherwise
    // wrap.
    for (const Write::Field& f : w.fields) {
        if (f.bytes.empty() || f.offset < end || f.offset > w.guard.size() ||
            f.bytes.size() > w.guard.size() - f.offset)
            return false;
        end = f.offset + f.bytes.size();
    }
    return true;
}

// A span of bytes a write owns: where they go, what they replace, what they become.
struct Owned {
    uint64_t address;
    const uint8_t* guard;
    const uint8_t* bytes;
    uint64_t size;
};

// The spans point into the write's own vectors, so they are usable only while that write exists
// unchanged. A whole write gives one span over its guard; a sparse one gives a span per field and
// leaves out the guard bytes between them.
std::vector<Owned> owned_spans(const Write& w)
{
    if (w.fields.empty())
        return {{w.address, w.guard.data(), w.replacement.data(), w.guard.size()}};
    std::vector<Owned> spans;
    for (const Write::Field& f : w.fields)
        spans.push_back({w.address + f.offset, w.guard.data() + f.offset, f.bytes.data(), f.bytes.size()});
    return spans;
}

// Compares neither the target, which the caller has already matched, nor the owner, so the same
// write from two packages counts as the same.
bool same_write(const Write& a, const Write& b)
{
    if (a.address != b.address || a.guard != b.guard || a.replacement != b.replacement ||
        a.fields.size() != b.fields.size())
        return false;
    for (size_t i = 0; i < a.fields.size(); i++) {
        if (a.fields[i].offset != b.fields[i].offset || a.fields[i].bytes != b.fields[i].bytes)
            return false;
    }
    return true;
}

// The first address in [a_start, a_start + a_size) ∩ [b_start, b_start + b_size)
// where differ(address) holds.
template <class Differ>
bool first_difference(uint64_t a_start, uint64_t a_size, uint64_t b_start, uint64_t b_size, Differ differ,
                      uint64_t& at)
{
    // For [0x10, 0x18) and [0x14, 0x20) the loop visits 0x14 to 0x17. Ranges that do not meet give
    // lo >= hi, so the loop body never runs, differ is never called out of range, and at keeps its
    // old value.
    const uint64_t lo = std::max(a_start, b_start);
    const uint64_t hi = std::min(a_start + a_size, b_start + b_size);
    for (uint64_t x = lo; x < hi; x++) {
        if (differ(x)) {
            at = x;
            return true;
        }
    }
    return false;
}

// What the later write is to the earlier one: compatible, identical and droppable, expecting other
// stock bytes, or putting other new bytes in the same place.
enum class Clash { none, duplicate, guard, collision };

Clash compare_writes(const Write& a, const Write& b, uint64_t& at)
{
    if (same_write(a, b))
        return Clash::duplicate;
    // Guards are compared over their whole length, including bytes that neither write changes:
    // both describe the same stock bytes, so two that disagree can never both match.
    if (first_difference(a.address, a.guard.size(), b.address, b.guard.size(),
                         [&](uint64_t x) { return a.guard[x - a.address] != b.guard[x - b.address]; }, at))
        return Clash::guard;
    // Only owned bytes can collide. Two sparse writes with the same 8-byte guard, one changing
    // offset 0 and the other offset 4, are both kept, as are overlapping writes that agree on
    // every shared byte.
    for (const Owned& sa : owned_spans(a)) {
        for (const Owned& sb : owned_spans(b)) {
            auto differ = [&](uint64_t x) {
                return sa.guard[x - sa.address] != sb.guard[x - sb.address] ||
                       sa.bytes[x - sa.address] != sb.bytes[x - sb.address];
            };
            if (first_difference(sa.address, sa.size, sb.address, sb.size, differ, at))
                return Clash::collision;
        }
    }
    return Clash::none;
}

// One provider at most, and no attempt to pick: with two or more, a single error lists every
// package concerned.
void merge_derived_discs(ModResolution& plan)
{
    if (plan.derived_discs.size() <= 1)
        return;
    std::string names;
    for (const ModResolution::DerivedDisc& d : plan.derived_discs)
        names += (names.empty() ? "" : ", ") + d.package;
    plan.errors.push_back("more than one derived-disc provider is active: " + names);
}

// A plugin id belongs to the first feature that brought it. A repeat from the same package and
// feature is dropped quietly; one from elsewhere is a conflict. Recording it touches only errors
// and diagnostics, so the list being walked stays intact.
void merge_plugins(ModResolution& plan)
{
    std::vector<ModResolution::Plugin> kept;
    for (ModResolution::Plugin& p : plan.plugins) {
        const auto k = std::find_if(kept.begin(), kept.end(),
                                    [&](const ModResolution::Plugin& q) { return q.id == p.id; });
        if (k == kept.end())
            kept.push_back(std::move(p));
        else if (k->package != p.package || k->feature != p.feature)
            record_conflict(plan, "plugin:" + p.id, " collides at ", p.package, p.feature, k->package, k->feature);
    }
    plan.plugins = std::move(kept);
}

void merge_writes(ModResolution& plan)
{
    std::vector<Write> kept;
    for (Write& w : plan.writes) {
        // An invalid write is an error and is left out of the list, so neither the comparisons
        // here nor merge_overlays ever read through it.
        if (!valid_write(w)) {
            plan.errors.push_back(w.package + "/" + w.feature + ": resolver emitted invalid write");
            continue;
        }
        bool retain = true;
        for (const Write& k : kept) {
            // Each target is its own address space, so equal addresses in different targets do not
            // meet.
            if (k.target != w.target)
                continue;
            uint64_t at = 0;
            const Clash clash = compare_writes(w, k, at);
            if (clash == Clash::none)
                continue;
            // The first clash settles it: the write is dropped and the search ends, so one write
            // yields at most one conflict. Since it is not kept, later writes are not measured
            // against it either.
            retain = false;
            if (clash != Clash::duplicate)
                record_conflict(plan, byte_resource(w.target, at),
                                clash == Clash::guard ? " has an incompatible guard at " : " collides at ", w.package,
                                w.feature, k.package, k.feature);
            break;
        }
        if (retain)
            kept.push_back(std::move(w));
    }
    plan.writes = std::move(kept);
}

// Needs merge_writes to have run: it reads the retained writes through owned_spans, which relies
// on their lengths having been checked. An overlay is compared with those writes first, then with
// the overlays kept before it.
void merge_overlays(ModResolution& plan)
{
    std::vector<Overlay> kept;
    for (Overlay& o : plan.overlays) {
        auto refuse = [&](uint64_t at, const std::string& package, const std::string& feature) {
            record_conflict(plan, byte_resource(o.target, at), " collides at ", o.package, o.feature, package,
                            feature);
        };
        bool retain = true;
        for (const Write& w : plan.writes) {
            if (w.target != o.target)
                continue;
            // The payload is held against the bytes a write puts in, not against its guard, so an
            // overlay may cover a write as long as both give the same result.
            for (const Owned& s : owned_spans(w)) {
                uint64_t at = 0;
                if (first_difference(o.offset, o.payload.size(), s.address, s.size,
                                     [&](uint64_t x) { return o.payload[x - o.offset] != s.bytes[x - s.address]; },
                                     at)) {
                    refuse(at, w.package, w.feature);
                    retain = false;
                    break;
                }
            }
            if (!retain)
                break;
        }
        for (size_t i = 0; retain && i < kept.size(); i++) {
            const Overlay& k = kept[i];
            // Skips pairs that share no byte. Ranges are half open, so 2048 bytes at 0 and an
            // overlay at 2048 give 2048 >= 2048 and count as apart.
            if (k.target != o.target || o.payload.empty() || k.payload.empty() ||
                std::max(o.offset, k.offset) >= std::min(o.offset + o.payload.size(), k.offset + k.payload.size()))
                continue;
            // Only an exact twin is dropped. The same bytes with a different expected hash stay as
            // a second entry, so that each keeps its own stock check.
            if (k.offset == o.offset && k.payload == o.payload && k.expected_sha256 == o.expected_sha256) {
                retain = false;  // the same overlay twice
                break;
            }
            uint64_t at = 0;
            if (first_difference(o.offset, o.payload.size(), k.offset, k.payload.size(),
                                 [&](uint64_t x) { return o.payload[x - o.offset] != k.payload[x - k.offset]; },
                                 at)) {
                refuse(at, k.package, k.feature);
                retain = false;
            }
        }
        if (retain)
            kept.push_back(std::move(o));
    }
    plan.overlays = std::move(kept);
}

// Gives UTF-8 whatever narrow encoding the host uses for paths, so that encoding does not leak
// into the fingerprint. The copy is needed because a u8string does not convert to std::string.
std::string utf8(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

const ModSelection* entry_of(const ModSelections& selections, const std::string& id)
{
    const auto it = selections.find(id);
    return it == selections.end() ? nullptr : &it->second;
}

// Order, separators and labels are all part of the plan's identity: changing any of them gives the
// same plan a new fingerprint. Entries are written in the order the plan holds them, without
// sorting.
std::string canonical_text(const ModResolution& plan, const std::string& disc_sha256,
                           const ModSelections& selections)
{
    static const ModSelection none{};
    std::string t = "source_disc=" + disc_sha256 + "\n";
    for (const ModPackage* p : plan.packages) {
        const ModSelection* chosen = entry_of(selections, p->id);
        const ModSelection& s = chosen ? *chosen : none;
        t += p->id + "@" + p->version + "\n";
        for (const ModFeature& f : p->features) {
            // A package with no selection entry falls back to each feature's default. Disabled
            // features and their options are written too, for example feature:hud=enabled followed
            // by feature:hud:scale=2, so two plans with different choices differ in text even when
            // nothing else does.
            const bool on = chosen ? feature_on(*p, s, f.id) : f.default_enabled;
            t += "feature:" + f.id + "=" + (on ? "enabled" : "disabled") + "\n";
            for (const ModOption& o : p->options) {
                if (o.feature == f.id)
                    t += "feature:" + f.id + ":" + o.id + "=" + effective_option_value(*p, s, f.id, o.id) + "\n";
            }
        }
    }
    for (const Write& w : plan.writes) {
        // The sparse form has its own prefix and lists the guard apart from the owned fields, so a
        // sparse and a whole write never produce the same line.
        if (w.fields.empty()) {
            t += std::string(target_name(w.target)) + "@" + hex(w.address) + ":" + hex_bytes(w.guard) + ">" +
                 hex_bytes(w.replacement);
        } else {
            t += std::string("sparse_") + target_name(w.target) + "@" + hex(w.address) +
                 ":guard=" + hex_bytes(w.guard) + ":owned=";
            for (const Write::Field& f : w.fields)
                t += hex(f.offset) + "=" + hex_bytes(f.bytes) + ",";
        }
        t += ":" + w.package + ":" + w.feature + "\n";
    }
    for (const Overlay& o : plan.overlays) {
        t += std::string(o.target == ModPatchTarget::disc_raw ? "disc_raw_overlay" : "disc_user_overlay") + "@" +
             hex(o.offset) + ":" + o.sha256 + ":" + o.expected_sha256 + ":" + o.package + ":" + o.feature + "\n";
    }
    for (const ModResolution::DerivedDisc& d : plan.derived_discs) {
        t += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(d.output_size) + ":" +
             d.output_sha256 + ":" + d.package + "\n";
    }
    for (const ModResolution::Plugin& p : plan.plugins)
        t += "plugin:" + p.id + ":" + p.package + ":" + p.feature + "\n";
    for (const ModResolution::Resource& r : plan.resources) {
        t += "resource:" + r.package + ":" + r.feature + ":" + r.id + "=";
        // Loaded data is identified by format, length and hash, so its place on disk does not
        // enter; without data the path itself is written.
        if (r.data)
            t += r.format + ":" + std::to_string(r.data->size()) + ":" + r.sha256;
        else
            t += utf8(r.path);
        t += "\n";
    }
    return t;
}

}  // namespace

// All four merges run even after one has failed, so the user sees every conflict at once. The test
// on errors also covers those the plan already carried when it came in.
void merge_plan(ModResolution& plan, const std::string& disc_sha256, const ModSelections& selections)
{
    merge_derived_discs(plan);
    merge_plugins(plan);
    merge_writes(plan);
    merge_overlays(plan);
    if (plan.errors.empty()) {
        // Taken after the merges, so dropped duplicates do not affect the fingerprint.
        plan.fingerprint = fingerprint_text(canonical_text(plan, disc_sha256, selections));
        plan.selections = selections;
        plan.ok = true;
        return;
    }
    // A refused plan loses its contributions but keeps errors and diagnostics, which the caller
    // still has to show.
    plan.packages.clear();
    plan.writes.clear();
    plan.overlays.clear();
    plan.derived_discs.clear();
    plan.plugins.clear();
    plan.resources.clear();
}

}  // namespace KestravinV4
