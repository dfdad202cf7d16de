// Package version texts and the requirement texts manifests put on them.
// The form is smaller than full semantic versioning: no build metadata,
// pre-release tags compared as plain bytes, and a caret that fixes only the
// major number, for 0.x as well.
#include "mods/mod_package.h"

namespace KestravinV4 {

namespace {

// One or more ASCII digits whose value fits int64; leading zeros allowed.
bool parse_component(const std::string& text, size_t begin, size_t end, int64_t& out) {
    if (begin >= end) return false;
    int64_t value = 0;
    for (size_t i = begin; i < end; i++) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

int byte_order(const std::string& a, const std::string& b) {
    int c = a.compare(b);  // unsigned bytes; a prefix orders first
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int number_order(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

SemanticVersion parse_semver(const std::string& text) {
    SemanticVersion version;
    size_t dash = text.find('-');
    size_t core_end = dash == std::string::npos ? text.size() : dash;
    if (dash != std::string::npos) version.prerelease = text.substr(dash + 1);

    size_t first = text.find('.');
    if (first == std::string::npos || first >= core_end) return version;
    size_t second = text.find('.', first + 1);
    if (second == std::string::npos || second >= core_end) return version;
    // A fourth component or a trailing '.' leaves a '.' or other non-digit
    // in the patch number, which its parse refuses.
    if (!parse_component(text, 0, first, version.major)) return version;
    if (!parse_component(text, first + 1, second, version.minor)) return version;
    if (!parse_component(text, second + 1, core_end, version.patch)) return version;
    version.valid = true;
    return version;
}

int compare_semver(const std::string& a, const std::string& b) {
    SemanticVersion va = parse_semver(a);
    SemanticVersion vb = parse_semver(b);
    if (!va.valid || !vb.valid) return byte_order(a, b);
    if (int c = number_order(va.major, vb.major)) return c;
    if (int c = number_order(va.minor, vb.minor)) return c;
    if (int c = number_order(va.patch, vb.patch)) return c;
    // A pre-release precedes the release with the same numbers.
    if (va.prerelease.empty() != vb.prerelease.empty()) return va.prerelease.empty() ? 1 : -1;
    return byte_order(va.prerelease, vb.prerelease);
}

bool version_satisfies(const std::string& version, const std::string& requirement) {
    if (requirement.empty() || requirement == "*") return true;
    auto rest = [&](size_t n) { return requirement.substr(n); };
    if (requirement.starts_with(">=")) return compare_semver(version, rest(2)) >= 0;
    if (requirement.starts_with("<=")) return compare_semver(version, rest(2)) <= 0;
    if (requirement.starts_with(">")) return compare_semver(version, rest(1)) > 0;
    if (requirement.starts_with("<")) return compare_semver(version, rest(1)) < 0;
    if (requirement.starts_with("^")) {
        SemanticVersion base = parse_semver(rest(1));
        SemanticVersion have = parse_semver(version);
        return base.valid && have.valid && have.major == base.major &&
               compare_semver(version, rest(1)) >= 0;
    }
    return version == requirement;
}

}  // namespace KestravinV4
