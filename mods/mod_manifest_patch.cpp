// manifest.toml: patches. A patch is a guarded write: its `expected` bytes
// must be found before anything is written, and what is written is a literal
// of the guard's length, one integer option encoded into a window of the
// guard, or sparse fields of either kind. The form is fixed here so
// completely that resolution only computes bytes: every selectable value of
// a referenced option encodes without loss, and no write leaves its sector
// or the 32-bit guest address space.
#include <algorithm>

#include "config/hex_digit.h"
#include "mods/mod_manifest_read.h"

namespace KestravinV4::manifest {

namespace {

// Turns the patch entries into ModPatch records. read_patches settles owner, target, offset and
// guard bytes, and only then hands the entry to the reader of its form, because the instruction
// pair checks need all four. Those readers share a PatchReading and the encoding table, which
// gives the width a value covers and the largest number it can hold. Bounds, conditions and the
// integer predicate follow, and the patch is appended last. Options must already be in the
// package, since their bounds decide whether an encoding is accepted.
constexpr int64_t k_raw_sector = 2352;
constexpr int64_t k_user_sector = 2048;
// Kept in 128 bits so that it compares exactly with signed offsets and unsigned sizes alike.
constexpr __int128 k_address_space = static_cast<__int128>(1) << 32;

// One row per encoding: the name in the manifest, the enum value stored in the patch, and the two
// limits checked before it is accepted.
struct EncodingName {
    const char* name;
    ModValueEncoding encoding;
    uint64_t width;    // guard bytes the value covers
    uint64_t largest;  // largest storable value
};
// The instruction pair covers eight guard bytes although its value has 32 bits, since the value is
// split over the immediates of two four-byte instructions.
constexpr EncodingName k_encodings[] = {
    {"u8", ModValueEncoding::u8, 1, 0xFF},
    {"u16le", ModValueEncoding::u16le, 2, 0xFFFF},
    {"u32le", ModValueEncoding::u32le, 4, 0xFFFFFFFF},
    {"mips_lui_ori_u32", ModValueEncoding::mips_lui_ori_u32, 8, 0xFFFFFFFF},
};

// Matches the exact spelling and returns null for an unknown name. The pointer leads into the
// constant table, so it stays valid.
const EncodingName* parse_value_encoding(const std::string& text)
{
    for (const EncodingName& e : k_encodings) {
        if (text == e.name)
            return &e;
    }
    return nullptr;
}

constexpr struct {
    const char* name;
    ModIntegerPredicateOp op;
} k_predicate_ops[] = {
    {"eq", ModIntegerPredicateOp::eq}, {"ne", ModIntegerPredicateOp::ne}, {"lt", ModIntegerPredicateOp::lt},
    {"le", ModIntegerPredicateOp::le}, {"gt", ModIntegerPredicateOp::gt}, {"ge", ModIntegerPredicateOp::ge},
};

// Hex digit pairs, whitespace and '_' ignored anywhere (a pair may be split
// by them); false for an odd count or any other byte.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out)
{
    out.clear();
    // Holds the first digit of an unfinished pair, or -1 between pairs. For "3C 0_4", 3 waits, C
    // completes 0x3C, then 0 waits across the underscore until 4 completes 0x04.
    int high = -1;
    for (char c : text) {
        // The range from tab to carriage return also covers line feed, vertical tab and form feed,
        // so a multi-line string can be used.
        if (c == '_' || c == ' ' || (c >= '\t' && c <= '\r'))
            continue;
        const int d = hex_digit(c);
        if (d < 0)
            return false;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    // A digit still waiting means an odd count. Text without digits succeeds with no bytes, which
    // is why the callers test for emptiness themselves.
    return high < 0;
}

// Needs four bytes from at onward; the callers check the length. The bytes 34 12 04 3C give
// 0x3C041234.
uint32_t le32(const std::vector<uint8_t>& bytes, size_t at)
{
    // Each byte is widened to unsigned before the shift, since a byte promoted to int could be
    // shifted into the sign bit.
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

// LUI t (source register 0, t not 0) followed by ORI t, t: the pair whose
// two immediates an encoded value replaces.
bool linked_lui_ori(const std::vector<uint8_t>& guard, size_t at)
{
    // Reads eight bytes from at, so callers must first make sure the guard has them.
    const uint32_t lui = le32(guard, at);
    const uint32_t ori = le32(guard, at + 4);
    const uint32_t t = (lui >> 16) & 31;
    // For example, 0x3C041234 has opcode 15, source 0 and target 4, and 0x34845678 has opcode 13
    // with 4 as both source and target, so the two are linked. Register 0 is excluded because MIPS
    // hardwires it to zero and the loaded half would be lost.
    return lui >> 26 == 15 && ((lui >> 21) & 31) == 0 && t != 0 && ori >> 26 == 13 && ((ori >> 21) & 31) == t &&
           ((ori >> 16) & 31) == t;
}

// Whether every selectable value of the option, plus addend, is a value the
// encoding stores.
bool range_fits(const ModOption& option, int64_t addend, const EncodingName& encoding)
{
    // Adding a constant keeps the order, so testing both ends covers the values between them. An
    // option from 0 to 100 with addend 200 reaches 300 and does not fit u8, whose largest value is
    // 255.
    const __int128 low = static_cast<__int128>(option.min) + addend;
    const __int128 high = static_cast<__int128>(option.max) + addend;
    // Refuses sums outside the signed 64-bit range, even where the encoding's own limit would not
    // be the first to fail.
    if (low < INT64_MIN || low > INT64_MAX || high < INT64_MIN || high > INT64_MAX)
        return false;
    // The cast is exact because low is not negative and high is at least low: read_option_type
    // refuses an integer option whose min exceeds its max.
    return low >= 0 && static_cast<uint64_t>(high) <= encoding.largest;
}

// The context of one patch entry while its form is read. guard refers to the patch's own expected
// bytes, so they must not change or move while this is in use.
struct PatchReading {
    const ModPackage& package;
    ModPatch& patch;
    const std::vector<uint8_t>& guard;
};

// The literal must be as long as the guard, so a four-byte guard takes exactly four replacement
// bytes.
void read_literal(const toml::value& entry, PatchReading& pr)
{
    if (!parse_hex_bytes(required_text(entry, "replace"), pr.patch.replace) || pr.patch.replace.empty() ||
        pr.patch.replace.size() != pr.guard.size())
        refuse("patch expected/replace must be equal-length non-empty hex");
}

void read_replace_from(const toml::value& entry, PatchReading& pr)
{
    ModPatch& patch = pr.patch;
    const uint64_t guard_size = pr.guard.size();
    if (pr.package.format_version < 2)
        refuse("replace_from requires format_version 2");
    const toml::value& from = toml::find(entry, "replace_from");
    // The lenient and optional keys would hide a misspelling behind their defaults, so unknown
    // names are refused outright.
    refuse_unknown_keys(from, {"option", "encoding", "offset", "addend", "omit_when_default"},
                        "replace_from has unknown field: ");
    patch.replace_from = required_text(from, "option");
    const std::string encoding_name = required_text(from, "encoding");
    patch.value_offset = lenient_int(from, "offset", 0);
    patch.addend = lenient_int(from, "addend", 0);
    patch.omit_when_default = lenient_bool(from, "omit_when_default", false);
    // Must come before the conversion to unsigned, where a negative offset would turn into a huge
    // one.
    if (patch.value_offset < 0)
        refuse("replace_from offset must not be negative");
    const EncodingName* encoding = parse_value_encoding(encoding_name);
    if (!encoding)
        refuse("replace_from encoding is unsupported");
    patch.encoding = encoding->encoding;
    const bool mips = encoding->encoding == ModValueEncoding::mips_lui_ori_u32;
    if ((mips || patch.omit_when_default) && pr.package.format_version < 3)
        refuse("typed MIPS encodings and omit_when_default require format_version 3");
    const ModOption* option = integer_option(pr.package, patch.feature, patch.replace_from);
    if (!option)
        refuse("replace_from must reference a same-feature integer option");
    const uint64_t value_offset = static_cast<uint64_t>(patch.value_offset);
    // The first comparison keeps the subtraction from wrapping. In a four-byte guard a u16le value
    // fits at offset 2, but at offset 3 only one byte is left and it is refused.
    if (value_offset > guard_size || guard_size - value_offset < encoding->width)
        refuse("replace_from value exceeds expected byte range");
    if (!range_fits(*option, patch.addend, *encoding))
        refuse("replace_from option range/addend does not fit encoding");
    if (mips) {
        // In this form the guard must be exactly the two instructions, and patch.offset, here a
        // guest address, must be a multiple of 4. The size test also makes sure that
        // linked_lui_ori finds its eight bytes.
        if (patch.target != ModPatchTarget::main_exe || guard_size != 8 || patch.addend != 0 ||
            patch.value_offset != 0 || patch.offset % 4 != 0)
            refuse("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset "
                   "zero without an addend");
        if (!linked_lui_ori(pr.guard, 0))
            refuse("typed MIPS encoding guard is not a linked LUI/ORI register pair");
    }
}

// A byte range of the guard that a field writes.
struct RelativeRange {
    uint64_t offset;
    uint64_t length;
};

// Reads one sparse field into field; its written ranges go to written.
void read_field(const toml::value& element, PatchReading& pr, ModPatchField& field,
                std::vector<RelativeRange>& written)
{
    const uint64_t guard_size = pr.guard.size();
    refuse_unknown_keys(element, {"offset", "replace", "option", "encoding", "addend"},
                        "sparse patch field has unknown field: ");
    // Read in the optional mode, so a wrong type fails instead of placing the field at 0.
    field.offset = optional_int(element, "offset", 0);
    if (field.offset < 0)
        refuse("sparse patch field offset must not be negative");
    const uint64_t at = static_cast<uint64_t>(field.offset);

    const bool has_replace = has(element, "replace");
    const bool has_option = has(element, "option");
    const bool has_encoding = has(element, "encoding");
    const bool has_addend = has(element, "addend");
    const char* const k_one_kind = "sparse patch field requires exactly one of literal replace or option encoding";
    if (has_replace && has_option)
        refuse(k_one_kind);
    // Without an option, a literal may carry neither encoding nor addend, and a field with none of
    // these keys has nothing to write. A lone encoding or addend passes here and gets the more
    // specific message below.
    if (!has_option && ((has_replace && (has_encoding || has_addend)) || (!has_replace && !has_encoding && !has_addend)))
        refuse(k_one_kind);

    // Guard bytes the field covers: the literal's length or the encoding's width.
    uint64_t extent = 0;
    bool mips = false;
    if (has_replace && !has_option) {
        if (!parse_hex_bytes(required_text(element, "replace"), field.replace) || field.replace.empty())
            refuse("sparse patch literal field must be non-empty hex");
        extent = field.replace.size();
    } else {
        if (!has_option || !has_encoding)
            refuse("sparse dynamic field requires option and encoding");
        field.option = required_text(element, "option");
        const std::string encoding_name = required_text(element, "encoding");
        field.addend = lenient_int(element, "addend", 0);
        const EncodingName* encoding = parse_value_encoding(encoding_name);
        if (!encoding)
            refuse("sparse dynamic field encoding is unsupported");
        field.encoding = encoding->encoding;
        const ModOption* option = integer_option(pr.package, pr.patch.feature, field.option);
        if (!option)
            refuse("sparse dynamic field must reference a same-feature integer option");
        if (!range_fits(*option, field.addend, *encoding))
            refuse("sparse dynamic field option range/addend does not fit encoding");
        mips = encoding->encoding == ModValueEncoding::mips_lui_ori_u32;
        // The room for eight bytes is tested within this chain, ahead of linked_lui_ori, because
        // the general bounds test comes only afterwards. Alignment counts for the sum, so a patch
        // at an address ending in 2 may hold a pair at field offset 2.
        if (mips && (field.addend != 0 || pr.patch.target != ModPatchTarget::main_exe ||
                     (static_cast<uint64_t>(pr.patch.offset) + at) % 4 != 0 || at > guard_size || guard_size - at < 8 ||
                     !linked_lui_ori(pr.guard, at)))
            refuse("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend");
        extent = encoding->width;
    }
    // Applies to both kinds of field. It also keeps the range ends below from wrapping, as they
    // lie within the guard.
    if (at > guard_size || guard_size - at < extent)
        refuse("sparse patch field exceeds expected guard");

    // A LUI/ORI pair writes only its immediates; its register and opcode
    // bytes stay guarded and another field may write them.
    std::vector<RelativeRange> ranges;
    // The instructions are little-endian, so each immediate is the first two bytes of its word: a
    // pair at 0 writes bytes 0, 1, 4 and 5 and leaves 2, 3, 6 and 7 free.
    if (mips)
        ranges = {{at, 2}, {at + 4, 2}};
    else
        ranges = {{at, extent}};
    for (const RelativeRange& a : ranges) {
        for (const RelativeRange& b : written) {
            // Ranges that merely touch are allowed: two bytes at 0 and two at 2 pass, while two at
            // 1 and two at 2 share byte 2 and are refused.
            if (a.offset < b.offset + b.length && b.offset < a.offset + a.length)
                refuse("sparse patch fields overlap");
        }
    }
    // Added only after the comparisons, so a field is checked against the fields before it and not
    // against itself.
    written.insert(written.end(), ranges.begin(), ranges.end());
}

void read_fields(const toml::value& entry, PatchReading& pr)
{
    if (pr.package.format_version < 4)
        refuse("sparse patch fields require format_version 4");
    const toml::array& elements = toml::find(entry, "fields").as_array();
    if (elements.empty())
        refuse("sparse patch fields must not be empty");
    // Collects the ranges of all fields of this patch, so each new field is compared with every
    // earlier one, whatever their order in the guard.
    std::vector<RelativeRange> written;
    for (const toml::value& element : elements) {
        ModPatchField field;
        read_field(element, pr, field, written);
        pr.patch.fields.push_back(std::move(field));
    }
}

// Expects an offset that is not negative, which read_patches has checked; a negative one would
// give a negative remainder below.
void check_bounds(const ModPatch& patch, uint64_t guard_size)
{
    if (patch.target == ModPatchTarget::main_exe) {
        // At 0xFFFFFFFE two bytes remain, so a two-byte guard fits and a four-byte one is refused.
        // The first test keeps the remainder from going negative.
        if (patch.offset >= k_address_space || guard_size > k_address_space - patch.offset)
            refuse("main_exe patch exceeds 32-bit guest address space");
        return;
    }
    const int64_t sector = patch.target == ModPatchTarget::disc_raw ? k_raw_sector : k_user_sector;
    // A raw offset of 2350 leaves two bytes in its sector: a two-byte guard ends exactly at 2352
    // and passes, a three-byte one crosses. User offsets are measured in sectors of 2048 bytes
    // instead.
    if (static_cast<uint64_t>(patch.offset % sector) + guard_size > static_cast<uint64_t>(sector))
        refuse("disc patch may not cross a sector boundary");
    // Dividing by the sector size gives the sector index, which has to fit in 32 bits.
    if (patch.offset / sector >= k_address_space)
        refuse("disc patch LBA exceeds runtime index range");
}

void read_when_integer(const ModPackage& p, const toml::value& entry, ModPatch& patch)
{
    if (p.format_version < 4)
        refuse("when_integer requires format_version 4");
    const toml::value& when = toml::find(entry, "when_integer");
    refuse_unknown_keys(when, {"option", "op", "value"}, "when_integer has unknown field: ");
    patch.has_when_integer = true;
    patch.when_integer_option = required_text(when, "option");
    const std::string op = required_text(when, "op");
    const auto* named = std::find_if(std::begin(k_predicate_ops), std::end(k_predicate_ops),
                                     [&](const auto& entry) { return op == entry.name; });
    if (named == std::end(k_predicate_ops))
        refuse("when_integer op must be eq, ne, lt, le, gt, or ge");
    patch.when_integer_op = named->op;
    patch.when_integer_value = required_int(when, "value");
    const ModOption* option = integer_option(p, patch.feature, patch.when_integer_option);
    if (!option)
        refuse("when_integer must reference a same-feature integer option");
    const int64_t value = patch.when_integer_value;
    // A bound itself is accepted as the value; only numbers beyond min or max are refused.
    if (value < option->min || value > option->max)
        refuse("when_integer value is outside option bounds");
    const bool equality = patch.when_integer_op == ModIntegerPredicateOp::eq ||
                          patch.when_integer_op == ModIntegerPredicateOp::ne;
    // With min 0, max 10 and step 5, eq 7 could not match and ne 7 could not fail, so both are
    // refused, while lt 7 still separates 5 from 10. The step is at least 1 for an accepted
    // option, so the remainder is defined.
    if (equality && (static_cast<__int128>(value) - option->min) % option->step != 0)
        refuse("when_integer equality value is not selectable");
}

}  // namespace

void read_patches(Reading& r)
{
    ModPackage& p = r.package;
    const toml::array* entries = section(r.root, "patch");
    if (!entries)
        return;
    for (const toml::value& entry : *entries) {
        ModPatch patch;
        patch.feature = owner_feature(r, entry);
        // Done before the form is read, so that the option lookups there work with an owner known
        // to exist.
        if (!find_feature(p, patch.feature))
            refuse("patch references unknown feature");
        const std::string target = required_text(entry, "target");
        if (target == "main_exe") {
            patch.target = ModPatchTarget::main_exe;
            // An executable patch is located by the key address, a disc patch by offset; both end
            // up in patch.offset, and target tells how to read it.
            patch.offset = required_int(entry, "address");
            if (patch.offset < 0)
                refuse("patch address is negative");
        } else if (target == "disc_raw" || target == "disc" || target == "disc_user") {
            // The names disc and disc_raw mean the same target; only disc_user counts offsets in
            // user data.
            patch.target = target == "disc_user" ? ModPatchTarget::disc_user : ModPatchTarget::disc_raw;
            patch.offset = required_int(entry, "offset");
            if (patch.offset < 0)
                refuse("patch offset is negative");
        } else {
            refuse("patch target must be main_exe, disc_raw, or disc_user");
        }
        if (!parse_hex_bytes(required_text(entry, "expected"), patch.expected) || patch.expected.empty())
            refuse("patch expected must be non-empty hex");

        // Presence decides the form, whatever the value's type.
        const int forms = int(has(entry, "replace")) + int(has(entry, "replace_from")) + int(has(entry, "fields"));
        if (forms != 1)
            refuse("patch requires exactly one of replace, replace_from, or fields");
        // Created only now because the form readers depend on the feature, target, offset and
        // expected bytes set above.
        PatchReading pr{p, patch, patch.expected};
        if (has(entry, "replace"))
            read_literal(entry, pr);
        else if (has(entry, "replace_from"))
            read_replace_from(entry, pr);
        else
            read_fields(entry, pr);

        check_bounds(patch, patch.expected.size());
        // Without an order key a patch takes the number of patches already appended, so the third
        // one in the file gets 2. An explicit order does not shift the defaults of later entries.
        patch.order = lenient_int(entry, "order", static_cast<int64_t>(p.patches.size()));
        read_conditions(entry, p, patch.feature, patch.conditions, "patch");
        if (!patch.conditions.empty()) {
            // The map is sorted by key, so with conditions on b and a the single pair mirrors a,
            // wherever it stood in the file. The full set stays in conditions.
            patch.when_option = patch.conditions.begin()->first;
            patch.when_value = patch.conditions.begin()->second;
        }
        if (has(entry, "when_integer"))
            read_when_integer(p, entry, patch);
        // The move comes last because pr refers to this patch and its guard until its form has
        // been read.
        p.patches.push_back(std::move(patch));
    }
}

}  // namespace KestravinV4::manifest
