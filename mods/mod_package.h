// The mod package manager's view of one mod package version: the value a
// manifest.toml becomes, and the small pure helpers every later step of the
// manager shares (identifier and hash texts, canonical integers, lookups by
// id, option value checks, semantic versions and requirement texts, whole-file
// reads under a size limit and archive-safe names).
//
// Everything here takes text that comes from manifests and archives, so
// nothing throws: a refusal is a false, null or empty answer, with an error
// text where the caller asked for one. No function keeps state; all may run
// on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace KestravinV4 {

// ---- enumerations ---------------------------------------------------------------------
// Stored as unsigned 32-bit values; the numbers are those the state file and
// the plan text write, so they cannot change.

enum class ModChannel : uint32_t { stable = 0, experimental = 1, developer = 2 };
// The catalog root a package was found under.
enum class ModPackageOrigin : uint32_t { bundled = 0, installed = 1 };
enum class ModOptionType : uint32_t { boolean = 0, choice = 1, integer = 2 };
enum class ModConstraintKind : uint32_t { ordered_integer = 0, requires_feature = 1 };
enum class ModOrderDirection : uint32_t { nondecreasing = 0, nonincreasing = 1 };
// main_exe: the guest executable in RAM; disc_raw: raw 2352-byte sectors;
// disc_user: the 2048 user-data bytes of each sector.
enum class ModPatchTarget : uint32_t { main_exe = 0, disc_raw = 1, disc_user = 2 };
// How an option value is written into a guard: u8, u16le and u32le cover 1,
// 2 and 4 bytes; mips_lui_ori_u32 covers a LUI and an ORI (8 bytes), the
// value's upper half in the LUI immediate and its lower half in the ORI's.
enum class ModValueEncoding : uint32_t { u8 = 0, u16le = 1, u32le = 2, mips_lui_ori_u32 = 3 };
enum class ModIntegerPredicateOp : uint32_t { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };

// "stable", "experimental" or "developer"; any value out of range is "stable".
const char* mod_channel_name(ModChannel channel);
// Exact, case-sensitive; false (out untouched) for any other text.
bool mod_channel_from_name(const std::string& text, ModChannel& out);

// ---- the package ----------------------------------------------------------------------
// Plain value types: every member owns its data, copies are independent.
// Every vector keeps the order of the manifest's entries. A package without
// [[feature]] entries (a legacy package) has one synthesized feature "legacy"
// that owns all its options, resources and patches.

struct ModAuthorLink {
    std::string name;
    std::string url;
};

// "*" as game_id matches any game; the hashes may be empty.
struct ModTarget {
    std::string game_id;
    std::string exe_sha256;
    std::string disc_sha256;
};

// One [[dependency]]: a package id and a version requirement text.
struct ModRequirement {
    std::string id;
    std::string version = "*";
};

struct ModFeature {
    std::string id;
    std::string name;
    std::string author;
    std::string description;
    std::string group = "General";
    ModChannel channel = ModChannel::stable;
    bool default_enabled = false;
    bool hidden = false;
    bool legacy = false;
};

struct ModChoice {
    std::string value;
    std::string label;
};

// Option values are text everywhere: "true"/"false", a choice's value, or an
// integer in canonical decimal.
struct ModOption {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string group = "General";
    ModOptionType type = ModOptionType::boolean;
    std::string default_value;
    int64_t min = 0;
    int64_t max = 0;
    int64_t step = 1;
    std::vector<ModChoice> choices;
    std::string disabled_by;
};

struct ModResource {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string file_patterns;
    std::string file_description;
    std::string format = "file";  // "file", "folder", "directory", "n64-rom" or "psx-disc"
    bool required = false;
    uint64_t size = 0;            // verified media: exact byte size, else 0
    std::string sha256;           // verified media: lower-case SHA-256 text, else empty
    std::string shared_source;
    bool input_only = false;
    bool hidden = false;
    std::string default_path;
};

// ordered_integer uses direction and options; requires_feature the last three.
struct ModConstraint {
    std::string feature;
    ModConstraintKind kind = ModConstraintKind::ordered_integer;
    ModOrderDirection direction = ModOrderDirection::nondecreasing;
    std::vector<std::string> options;
    std::string requires_feature;
    std::string requires_option;
    std::string requires_value;
};

// One [[requirement]]: while the requiring feature's options hold the
// conditions, it needs a feature of another package.
struct ModFeatureRequirement {
    std::string feature;
    std::string package;
    std::string version = "*";
    std::string requires_feature;
    std::map<std::string, std::string> conditions;
};

// One field of a sparse patch: literal when replace is not empty, else the
// value of option (plus addend) in the given encoding.
struct ModPatchField {
    int64_t offset = 0;
    std::vector<uint8_t> replace;
    std::string option;
    ModValueEncoding encoding = ModValueEncoding::u8;
    int64_t addend = 0;
};

// A guarded write: expected must be present before anything is written.
// Exactly one of replace, replace_from and fields says what is written. For
// the disc targets offset counts bytes of consecutive sectors of the target's
// size (offset / size is the sector, offset % size the byte in it).
struct ModPatch {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::main_exe;
    int64_t offset = 0;
    std::vector<uint8_t> expected;
    std::vector<uint8_t> replace;
    std::string replace_from;
    ModValueEncoding encoding = ModValueEncoding::u8;
    int64_t value_offset = 0;
    int64_t addend = 0;
    bool omit_when_default = false;
    std::string when_option;  // the first entry of conditions, or empty
    std::string when_value;
    std::map<std::string, std::string> conditions;
    bool has_when_integer = false;
    std::string when_integer_option;
    ModIntegerPredicateOp when_integer_op = ModIntegerPredicateOp::eq;
    int64_t when_integer_value = 0;
    std::vector<ModPatchField> fields;
    int64_t order = 0;
};

// A payload file laid over disc bytes (disc_raw or disc_user only).
struct ModOverlay {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::disc_user;
    int64_t offset = 0;
    std::filesystem::path file;
    std::string sha256;
    std::string expected_sha256;
    uint64_t size = 0;
    std::map<std::string, std::string> conditions;
    bool has_when_feature = false;
    std::string when_feature_package;
    std::string when_feature_id;
    bool when_feature_enabled = true;
    int64_t order = 0;
};

// A plugin registered with the mod runtime; at most one netplay role is set.
struct ModPlugin {
    std::string feature;
    std::string id;
    std::map<std::string, std::string> conditions;
    int64_t order = 0;
    bool local_view = false;
    bool input = false;
    bool host_output = false;
};

// A disc made from the player's disc by a binary delta (legacy packages only).
struct ModDerivedDisc {
    std::string kind = "vcdiff";
    std::filesystem::path patch;
    std::string patch_sha256;
    int64_t output_size = 0;
    std::string output_sha256;
    std::string when_option;
    std::string when_value;
    std::map<std::string, std::string> conditions;
};

struct ModPackage {
    int32_t format_version = 0;
    std::string id;
    std::string version;
    std::string name;
    std::string author;
    std::vector<ModAuthorLink> author_links;
    std::string description;
    std::string license;
    std::string source_name;
    std::string source_url;
    std::string resolver = "declarative";
    std::string prepare;
    std::string save_compatibility = "shared";
    ModChannel channel = ModChannel::stable;
    ModPackageOrigin origin = ModPackageOrigin::installed;
    std::filesystem::path directory;
    std::vector<ModTarget> targets;
    std::vector<ModRequirement> dependencies;
    std::vector<std::string> conflicts;
    std::vector<ModFeature> features;
    std::vector<ModOption> options;
    std::vector<ModConstraint> constraints;
    std::vector<ModFeatureRequirement> requirements;
    std::vector<ModPatch> patches;
    std::vector<ModOverlay> overlays;
    std::vector<ModPlugin> plugins;
    std::vector<ModResource> resources;
    std::vector<ModDerivedDisc> derived_discs;
};

// ---- text rules -----------------------------------------------------------------------

// 1 to 96 bytes of a-z, 0-9, '-', '.' and '_', neither first nor last a '.':
// the form of every package, feature, option, resource and plugin id.
bool mod_valid_identifier(const std::string& text);
// Exactly 64 bytes of 0-9 and a-f; upper-case hex is refused.
bool mod_valid_sha256_text(const std::string& text);

// The lower-case SHA-256 text of the text's bytes.
std::string fingerprint_text(const std::string& text);
// Two lower-case hex digits per byte, no separators.
std::string hex_bytes(const std::vector<uint8_t>& bytes);
// True only for the exact decimal form of a signed 64-bit value: no sign but
// a leading '-', no leading zeros, no "-0", no spaces. out holds the value
// whenever the digits converted, even when the form is refused.
bool parse_canonical_int64(const std::string& text, int64_t& out);

// ---- lookups and option checks --------------------------------------------------------
// Linear searches in manifest order; null when nothing matches.

const ModFeature* find_feature(const ModPackage& package, const std::string& feature_id);
const ModOption* find_option(const ModPackage& package, const std::string& feature_id,
                             const std::string& option_id);
const ModResource* find_resource(const ModPackage& package, const std::string& feature_id,
                                 const std::string& resource_id);
// Whether text is a selectable value of the option.
bool valid_option_value(const ModOption& option, const std::string& text);
// An ordered_integer constraint over the values value_of gives for its
// options; any other kind is false without a message. The first failing pair
// of neighbours names both options in message (when not null).
bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint,
                          const std::function<std::string(const std::string&)>& value_of,
                          std::string* message);

// ---- versions -------------------------------------------------------------------------
// MAJOR.MINOR.PATCH with an optional '-' and a pre-release tag (any bytes);
// there is no build-metadata part. A fresh value is zero and not valid.

struct SemanticVersion {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
    std::string prerelease;
    bool valid = false;
};

SemanticVersion parse_semver(const std::string& text);
// Only the sign counts. Invalid texts order byte-wise, whole.
int compare_semver(const std::string& a, const std::string& b);
// Empty and "*" always hold; ">=", "<=", ">", "<" and "^" (same major and
// not below) take the rest as written; anything else is an exact text match.
bool version_satisfies(const std::string& version, const std::string& requirement);

// ---- package files --------------------------------------------------------------------

// Files a package names are read whole only up to this size (256 MiB).
inline constexpr uint64_t k_mod_file_size_limit = 0x10000000;

// The whole file as raw bytes into out. Fails with "cannot open <path>",
// "archive is too large" (before reading anything) or "cannot read <path>".
bool read_file(const std::filesystem::path& file, std::vector<uint8_t>& out, std::string* error);
// Whether a name from a package may be joined to a package or staging
// directory without leaving it. Looks at the text only.
bool safe_archive_name(const std::string& name);

}  // namespace KestravinV4
