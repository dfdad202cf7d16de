// Version texts, their order and the requirement texts manifests write.
#include "mods/mod_package.h"

#include <gtest/gtest.h>

using namespace KestravinV4;

namespace {

TEST(ModVersion, ParseAcceptedForms) {
    const struct {
        const char* text;
        int64_t major, minor, patch;
        const char* prerelease;
    } cases[] = {
        {"1.2.3", 1, 2, 3, ""},
        {"0.10.0-beta.2", 0, 10, 0, "beta.2"},
        {"1.2.3-", 1, 2, 3, ""},
        {"01.002.0003", 1, 2, 3, ""},
        {"1.2.3-rc-1+x.y", 1, 2, 3, "rc-1+x.y"},
        {"9223372036854775807.0.0", INT64_MAX, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SemanticVersion v = parse_semver(c.text);
        EXPECT_TRUE(v.valid) << c.text;
        EXPECT_EQ(v.major, c.major) << c.text;
        EXPECT_EQ(v.minor, c.minor) << c.text;
        EXPECT_EQ(v.patch, c.patch) << c.text;
        EXPECT_EQ(v.prerelease, c.prerelease) << c.text;
    }
}

TEST(ModVersion, ParseRefusals) {
    for (const char* text : {"", "1.2", "1.2.3.4", "1.2.3.", "1.2.3+build7", "v1.2.3", " 1.2.3", "1.2.3 ",
                             "1..3", ".1.2", "1.-2.3", "+1.2.3", "1.2.x", "9223372036854775808.0.0",
                             "12345678901234567890.0.0", "1-2.3.4", "-1.2.3"}) {
        EXPECT_FALSE(parse_semver(text).valid) << '"' << text << '"';
    }
}

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(ModVersion, Order) {
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"1.2.3", "1.10.0", -1},             // numbers, not text
        {"1.2.3-rc1", "1.2.3", -1},          // a pre-release precedes its release
        {"1.0.0-rc.10", "1.0.0-rc.9", -1},   // tags compare as bytes
        {"1.0.0-alpha", "1.0.0-beta", -1},
        {"1.2.3-", "1.2.3", 0},              // an empty tag is no tag
        {"01.2.3", "1.2.3", 0},
        {"2.0.0", "1.99.99", 1},
        {"1.3.0", "1.2.9", 1},
        {"1.2.4", "1.2.3", 1},
        {"abc", "abd", -1},                  // invalid texts: bytes, whole
        {"1.2.3", "abc", -1},
        {"1.2.3+build7", "1.2.3", 1},        // no build part: byte-wise, the longer text after
        {"1.2", "1.2.0", -1},
        {"1.2.3-\xff", "1.2.3-a", 1},        // bytes compare unsigned
        {"\xff", "a", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(compare_semver(c.a, c.b)), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(compare_semver(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
    }
}

TEST(ModVersion, Requirements) {
    const struct {
        const char* version;
        const char* requirement;
        bool met;
    } cases[] = {
        {"1.2.3", "", true},
        {"not a version", "", true},
        {"not a version", "*", true},
        {"1.0.0", ">=1.0.0", true},
        {"1.0.0-rc1", ">=1.0.0", false},
        {"0.9.9", ">=1.0.0", false},
        {"1.0.0", "<=1.0.0", true},
        {"1.0.1", "<=1.0.0", false},
        {"1.0.1", ">1.0.0", true},
        {"1.0.0", ">1.0.0", false},
        {"0.9.0", "<1.0.0", true},
        {"1.0.0", "<1.0.0", false},
        {"1.2.3", "^1.2.3", true},
        {"1.99.0", "^1.2.3", true},
        {"2.0.0", "^1.2.3", false},
        {"1.2.2", "^1.2.3", false},
        {"1.2.3-rc1", "^1.2.3", false},
        {"0.9.0", "^0.2.3", true},            // the caret fixes only the major, also for 0.x
        {"1.0.0", "^0.2.3", false},
        {"1.2.3", "^1.2", false},             // an unparsable base never holds
        {"abc", "^1.2.3", false},
        {"1.2.3", "1.2.3", true},             // a bare text is an exact text match
        {"1.2.3-", "1.2.3", false},
        {"01.2.3", "1.2.3", false},
        {"1.2.3", "=1.2.3", false},           // no equals operator
        {"1.2.3", "~1.2.3", false},           // no tilde
        {"1.2.3", ">= 1.2.3", true},          // the rest is taken as written: "1" orders after " "
        {"1.2.3", "<= 1.2.3", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(version_satisfies(c.version, c.requirement), c.met)
            << '"' << c.version << "\" against \"" << c.requirement << '"';
    }
}

}  // namespace
