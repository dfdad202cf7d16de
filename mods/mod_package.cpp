// The package model's text rules, hash and number texts, and the lookups
// and option checks the manifest reader, the selection rules and resolution
// share.
#include "mods/mod_package.h"

#include "runtime/cdrom/cdrom.h"

namespace KestravinV4 {

// ---- channels -------------------------------------------------------------------------

const char* mod_channel_name(ModChannel channel) {
    // The default branch serves stable and also a value outside the enum, so the result is never
    // null.
    switch (channel) {
    case ModChannel::experimental: return "experimental";
    case ModChannel::developer: return "developer";
    default: return "stable";
    }
}

bool mod_channel_from_name(const std::string& text, ModChannel& out) {
    // These names must stay the same as those mod_channel_name returns, or a written channel would
    // not read back. The match is exact and case-sensitive, and out is left alone when nothing
    // matches.
    static const struct {
        const char* name;
        ModChannel channel;
    } k_channels[] = {{"stable", ModChannel::stable},
                      {"experimental", ModChannel::experimental},
                      {"developer", ModChannel::developer}};
    for (const auto& entry : k_channels) {
        if (text == entry.name) {
            out = entry.channel;
            return true;
        }
    }
    return false;
}

// ---- text rules -----------------------------------------------------------------------

bool mod_valid_identifier(const std::string& text) {
    // The empty test has to come first, since front and back are undefined on an empty string.
    // Dots are refused only at the two ends: "a.b" passes, ".a" does not.
    if (text.empty() || text.size() > 96 || text.front() == '.' || text.back() == '.') return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool mod_valid_sha256_text(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        // Upper-case digits are refused rather than lowered, so two accepted texts are equal
        // exactly when their digests are.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string fingerprint_text(const std::string& text) {
    uint8_t digest[32];
    // The length is passed explicitly, so bytes after an embedded NUL count too. The result is 64
    // lower-case digits, which mod_valid_sha256_text accepts.
    psx_sha256_compute(text.data(), text.size(), digest);
    return hex_bytes(std::vector<uint8_t>(digest, digest + sizeof(digest)));
}

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
    static const char k_digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // The bytes are unsigned, so the shift yields 0 to 15 and stays inside the digit table: 0x3C
    // becomes "3c".
    for (uint8_t b : bytes) {
        text.push_back(k_digits[b >> 4]);
        text.push_back(k_digits[b & 15]);
    }
    return text;
}

// The grammar is written out because the library conversions take a '+',
// leading spaces and leading zeros. The conversion part still reads those
// (and stores the value in out), so that out is what a plain decimal
// conversion would give; only the canonical form answers true.
bool parse_canonical_int64(const std::string& text, int64_t& out) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) i++;
    // A nonzero position means white space was skipped; the value is still converted, but the text
    // is refused at the end.
    size_t sign_at = i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    size_t digits_at = i;
    // The magnitude is gathered in 128 bits, so the one value whose magnitude
    // does not fit int64 (the minimum) needs no special path.
    __int128 magnitude = 0;
    // The minimum is widened before it is negated, because its magnitude, 9223372036854775808, is
    // one more than int64 can hold.
    const __int128 limit = negative ? -static_cast<__int128>(INT64_MIN) : static_cast<__int128>(INT64_MAX);
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        magnitude = magnitude * 10 + (text[i] - '0');
        // Testing after each digit keeps the magnitude small enough that the next multiplication
        // cannot overflow 128 bits, however long the text. An out-of-range number leaves out
        // unchanged.
        if (magnitude > limit) return false;
        i++;
    }
    // Texts such as "", "-" and "abc" end here with out unchanged. Past this point text holds at
    // least one digit, so the indexing below is valid.
    if (i == digits_at) return false;
    // The value is stored before the form is judged: "007" stores 7 and "12x" stores 12, yet both
    // return false. A caller must therefore go by the result and not by out.
    out = static_cast<int64_t>(negative ? -magnitude : magnitude);

    if (i != text.size() || sign_at != 0) return false;         // trailing bytes, leading space
    if (text[0] == '+') return false;
    // A lone "0" passes, as only one character follows digits_at's start; "-05" has two digits
    // there and is refused.
    if (text[digits_at] == '0' && text.size() - digits_at > 1) return false;  // leading zero
    if (negative && magnitude == 0) return false;                // "-0"
    return true;
}

// ---- lookups and option checks --------------------------------------------------------

const ModFeature* find_feature(const ModPackage& package, const std::string& feature_id) {
    // The first match wins if an id is repeated. The pointer refers into the package, so it must
    // not outlive the package or a change to its feature list.
    for (const ModFeature& feature : package.features) {
        if (feature.id == feature_id) return &feature;
    }
    return nullptr;
}

const ModOption* find_option(const ModPackage& package, const std::string& feature_id,
                             const std::string& option_id) {
    for (const ModOption& option : package.options) {
        // Both ids must match, so two features may each have an option with the same id.
        if (option.feature == feature_id && option.id == option_id) return &option;
    }
    return nullptr;
}

const ModResource* find_resource(const ModPackage& package, const std::string& feature_id,
                                 const std::string& resource_id) {
    for (const ModResource& resource : package.resources) {
        if (resource.feature == feature_id && resource.id == resource_id) return &resource;
    }
    return nullptr;
}

bool valid_option_value(const ModOption& option, const std::string& text) {
    switch (option.type) {
    case ModOptionType::boolean: return text == "true" || text == "false";
    case ModOptionType::choice:
        for (const ModChoice& choice : option.choices) {
            if (choice.value == text) return true;
        }
        return false;
    case ModOptionType::integer: {
        int64_t value = 0;
        if (!parse_canonical_int64(text, value)) return false;
        // The step test also guards the remainder below against division by zero, and the lower
        // bound keeps the distance from being negative.
        if (value < option.min || value > option.max || option.step <= 0) return false;
        // A range as wide as int64 overflows value - min in 64 bits.
        __int128 distance = static_cast<__int128>(value) - option.min;
        // Steps count from min, not from zero: with min 3, max 12 and step 4 the values 3, 7 and
        // 11 pass, while 12 fails because 9 % 4 is 1.
        return distance % option.step == 0;
    }
    }
    // Reached only for a type outside the enum, which accepts no value.
    return false;
}

bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint,
                          const std::function<std::string(const std::string&)>& value_of,
                          std::string* message) {
    // A kind this function does not know counts as unsatisfied, and message is left as it was.
    if (constraint.kind != ModConstraintKind::ordered_integer) return false;
    // With fewer than two options there is nothing to order, so value_of is not called and even a
    // non-integer value goes unnoticed.
    if (constraint.options.size() < 2) return true;
    // Messages show the option's label, or its bare id when the constraint names an option the
    // feature does not have.
    auto label = [&](const std::string& option_id) {
        const ModOption* option = find_option(package, constraint.feature, option_id);
        return option ? option->label : option_id;
    };
    // The starting 0 is never compared, because the order test begins with the second option.
    int64_t previous = 0;
    for (size_t i = 0; i < constraint.options.size(); i++) {
        int64_t current = 0;
        if (!parse_canonical_int64(value_of(constraint.options[i]), current)) {
            if (message) *message = "constraint references a non-integer value";
            return false;
        }
        if (i > 0) {
            bool nondecreasing = constraint.direction == ModOrderDirection::nondecreasing;
            // Comparing neighbours is enough to order the whole list, and equal values pass in
            // both directions. For nondecreasing, 2, 5, 5 passes, while 2, 5, 3 stops at the last
            // pair and names those two options.
            if (nondecreasing ? current < previous : current > previous) {
                if (message) {
                    *message = label(constraint.options[i - 1]) +
                               (nondecreasing ? " must be less than or equal to "
                                              : " must be greater than or equal to ") +
                               label(constraint.options[i]);
                }
                return false;
            }
        }
        previous = current;
    }
    return true;
}

}  // namespace KestravinV4
