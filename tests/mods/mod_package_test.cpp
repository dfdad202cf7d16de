// The package model's text rules, hash and number texts, lookups and option
// checks, as the manifest reader and the selection rules will lean on them.
#include "mods/mod_package.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace KestravinV4;

namespace {

// Checks the package model purely in memory: texts are parsed and printed, packages are built by
// hand, and lookups, option values and ordering constraints are asked about them. The lookup, copy
// and constraint tests each build a fresh package with two_feature_package, so no test can disturb
// another. One strict spelling of integers runs through the later tests: a text such as "05" or
// "01" is refused as a number, as an option value and inside a constraint. Many cases also pin
// what an output argument holds after a refusal, since the functions differ in this.
TEST(ModChannel, NamesRoundTripAndOthersAreRefused) {
    for (ModChannel c : {ModChannel::stable, ModChannel::experimental, ModChannel::developer}) {
        // 99 is none of the three channels tested, so back can equal c only if the parser wrote
        // it.
        ModChannel back = static_cast<ModChannel>(99);
        ASSERT_TRUE(mod_channel_from_name(mod_channel_name(c), back)) << mod_channel_name(c);
        EXPECT_EQ(back, c);
    }
    // A value outside the enumerators prints as "stable" and does not yield a null pointer.
    EXPECT_STREQ(mod_channel_name(static_cast<ModChannel>(7)), "stable");
    for (const char* text : {"Stable", "", "stable ", "dev", "EXPERIMENTAL"}) {
        // A refused name leaves out as it was. Matching is exact: case, a trailing space and a
        // shortened form all count as differences.
        ModChannel out = ModChannel::developer;
        EXPECT_FALSE(mod_channel_from_name(text, out)) << text;
        EXPECT_EQ(out, ModChannel::developer) << text;
    }
}

TEST(ModTextRules, Identifier) {
    // 96 characters is the longest identifier accepted; the 97 of longest + "a" are refused below.
    const std::string longest(96, 'a');
    // Dashes may stand at either end, but dots only inside, where two in a row are allowed.
    for (const std::string& text : {std::string("a"), std::string("my-mod_2.x"), std::string("0"), longest,
                                    std::string("-a-"), std::string("a..b")}) {
        EXPECT_TRUE(mod_valid_identifier(text)) << text;
    }
    // The last text is one accented letter in UTF-8, two bytes outside the accepted ASCII set.
    for (const std::string& text : {std::string(), longest + "a", std::string(".a"), std::string("a."),
                                    std::string("."), std::string("Abc"), std::string("a b"),
                                    std::string("a/b"), std::string("\xc3\xa9")}) {
        EXPECT_FALSE(mod_valid_identifier(text)) << text;
    }
}

TEST(ModTextRules, Sha256TextIsLowerCaseAnd64Digits) {
    // Taking the good text from fingerprint_text ties the two together: what one produces, the
    // other must accept.
    const std::string good = fingerprint_text("");
    EXPECT_TRUE(mod_valid_sha256_text(good));
    std::string upper = good;
    upper[0] = 'E';  // the digest of nothing starts with 'e'
    // Each text breaks one thing: a capital, 63 digits, 65 digits, a "g" at the right length, and
    // no text at all.
    for (const std::string& text : {upper, good.substr(0, 63), good + "0", std::string(63, '0') + "g",
                                    std::string()}) {
        EXPECT_FALSE(mod_valid_sha256_text(text)) << text;
    }
}

TEST(ModHashTexts, FingerprintIsTheLowerCaseDigest) {
    EXPECT_EQ(fingerprint_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(fingerprint_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Bytes held in a text are hashed whole, a zero byte included.
    EXPECT_EQ(fingerprint_text(std::string("\0", 1)),
              "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(ModHashTexts, HexBytes) {
    // Each byte gives two lower-case digits, so 0x0A becomes "0a" and keeps its leading zero.
    EXPECT_EQ(hex_bytes({0x0A, 0xFF, 0x00}), "0aff00");
    EXPECT_EQ(hex_bytes({}), "");
}

TEST(ModHashTexts, CanonicalInt64) {
    const struct {
        const char* text;
        int64_t value;
    } accepted[] = {{"0", 0},
                    {"-5", -5},
                    {"42", 42},
                    {"9223372036854775807", INT64_MAX},
                    {"-9223372036854775808", INT64_MIN}};
    for (const auto& c : accepted) {
        // No accepted value is 1, so a parser that left out alone would fail the comparison.
        int64_t out = 1;
        EXPECT_TRUE(parse_canonical_int64(c.text, out)) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
    // The first numbers lie one past either end of int64. The rest would give a number a second
    // spelling, such as "-0" for "0", or are not plain decimal.
    for (const char* text : {"", "9223372036854775808", "-9223372036854775809", "99999999999999999999",
                             "00", "05", "-0", "-05", "+5", " 5", "5 ", "5x", "-", "+", "0x10", "1e3"}) {
        int64_t out = 0;
        EXPECT_FALSE(parse_canonical_int64(text, out)) << '"' << text << '"';
    }
    // A refused form that still converts leaves its value in out.
    for (const char* text : {"05", "+5", " 5"}) {
        // Callers must go by the result and not by out: unlike mod_channel_from_name, a refusal
        // here may overwrite the old value.
        int64_t out = 0;
        EXPECT_FALSE(parse_canonical_int64(text, out)) << text;
        EXPECT_EQ(out, 5) << text;
    }
}

// A feature-style package with two features, each with a "level" option,
// so that lookups must match the feature as well as the id.
ModPackage two_feature_package() {
    ModPackage p;
    p.id = "pkg";
    for (const char* id : {"speed", "colour"}) {
        ModFeature feature;
        feature.id = id;
        // Capitalises the first letter by ASCII offset: 's' is 115, less 32 is 83, 'S', and "peed"
        // follows. This works only for ids that start with a lower-case letter.
        feature.name = std::string(1, char(id[0] - 32)) + (id + 1);
        p.features.push_back(feature);
    }
    ModOption low;
    low.feature = "speed";
    low.id = "low";
    low.label = "Low speed";
    low.type = ModOptionType::integer;
    low.min = 0;
    low.max = 100;
    // The copies keep the feature, type and range of low. That is why level has to set its feature
    // again, or it would belong to "speed".
    ModOption high = low;
    high.id = "high";
    high.label = "High speed";
    ModOption level = low;
    level.feature = "colour";
    level.id = "level";
    level.label = "Colour level";
    p.options = {low, high, level};
    ModResource palette;
    palette.feature = "colour";
    palette.id = "palette";
    palette.label = "Palette";
    p.resources.push_back(palette);
    return p;
}

TEST(ModLookups, MatchFeatureAndId) {
    const ModPackage p = two_feature_package();
    ASSERT_NE(find_feature(p, "colour"), nullptr);
    EXPECT_EQ(find_feature(p, "colour")->name, "Colour");
    EXPECT_EQ(find_feature(p, "legacy"), nullptr);
    ASSERT_NE(find_option(p, "colour", "level"), nullptr);
    EXPECT_EQ(find_option(p, "colour", "level")->label, "Colour level");
    // Both ids exist, but under the other feature, so a lookup by id alone would wrongly find
    // them.
    EXPECT_EQ(find_option(p, "speed", "level"), nullptr);
    EXPECT_EQ(find_option(p, "colour", "low"), nullptr);
    ASSERT_NE(find_resource(p, "colour", "palette"), nullptr);
    EXPECT_EQ(find_resource(p, "speed", "palette"), nullptr);
}

TEST(ModPackageModel, CopyIsIndependent) {
    const ModPackage source = two_feature_package();
    ModPackage copy = source;
    // Changes a string and a nested list, so storage shared at either depth would show in source.
    copy.options[0].label = "changed";
    copy.options[0].choices.push_back({"a", "A"});
    EXPECT_EQ(source.options[0].label, "Low speed");
    EXPECT_TRUE(source.options[0].choices.empty());
}

TEST(ModOptionValues, BooleanAndChoice) {
    ModOption boolean;
    boolean.type = ModOptionType::boolean;
    EXPECT_TRUE(valid_option_value(boolean, "true"));
    EXPECT_TRUE(valid_option_value(boolean, "false"));
    for (const char* text : {"True", "1", "", "yes", "true "}) EXPECT_FALSE(valid_option_value(boolean, text)) << text;

    ModOption choice;
    choice.type = ModOptionType::choice;
    choice.choices = {{"fast", "Fast"}, {"slow", "Slow"}};
    EXPECT_TRUE(valid_option_value(choice, "slow"));
    // "Slow" and "Fast" are the second texts of the pairs; only the first text of a pair is a
    // value.
    for (const char* text : {"Slow", "Fast", "", "fast "}) EXPECT_FALSE(valid_option_value(choice, text)) << text;
}

TEST(ModOptionValues, IntegerRangeAndStep) {
    // Steps count from min, not from zero: 2^63 - 1 is no multiple of 3, yet the full-range row
    // with step 3 accepts it because its distance from min is one. Being on a step is not enough
    // either: 15 is a multiple of 5 but lies above 10.
    const struct {
        int64_t min, max, step;
        const char* text;
        bool valid;
    } cases[] = {
        {0, 10, 5, "0", true},
        {0, 10, 5, "5", true},
        {0, 10, 5, "10", true},
        {0, 10, 5, "3", false},
        {0, 10, 5, "05", false},
        {0, 10, 5, "+5", false},
        {0, 10, 5, " 5", false},
        {0, 10, 5, "15", false},
        {0, 10, 5, "-5", false},
        {-7, 7, 7, "-7", true},
        {-7, 7, 7, "0", true},
        {-7, 7, 7, "-0", false},
        {0, 10, 0, "0", false},   // a step of zero admits nothing
        {0, 10, -5, "5", false},
        // The whole int64 range: value - min does not fit 64 bits.
        {INT64_MIN, INT64_MAX, 1, "9223372036854775807", true},
        {INT64_MIN, INT64_MAX, 3, "9223372036854775807", true},   // 2^64 - 1 = 3 * 6148914691236517205
        {INT64_MIN, INT64_MAX, 2, "9223372036854775807", false},  // 2^64 - 1 is odd
        {INT64_MIN, INT64_MAX, 2, "9223372036854775806", true},
        {INT64_MIN, INT64_MAX, INT64_MAX, "-1", true},            // -1 - min = 2^63 - 1
        {INT64_MIN, INT64_MAX, INT64_MAX, "9223372036854775806", true},  // 2 * (2^63 - 1)
        {INT64_MIN, INT64_MAX, INT64_MAX, "9223372036854775807", false},
    };
    for (const auto& c : cases) {
        ModOption option;
        option.type = ModOptionType::integer;
        option.min = c.min;
        option.max = c.max;
        option.step = c.step;
        EXPECT_EQ(valid_option_value(option, c.text), c.valid)
            << c.text << " in [" << c.min << ", " << c.max << "] step " << c.step;
    }
}

TEST(ModConstraints, OrderedIntegerPairs) {
    const ModPackage p = two_feature_package();
    // The direction is left at its default, which the rows below show to be nondecreasing.
    ModConstraint nondecreasing;
    nondecreasing.feature = "speed";
    nondecreasing.options = {"low", "high"};
    ModConstraint nonincreasing = nondecreasing;
    nonincreasing.direction = ModOrderDirection::nonincreasing;
    // An option the feature does not have is named by its id.
    ModConstraint three = nondecreasing;
    three.options = {"low", "high", "extra"};

    // Neighbours are compared in list order. With 1, 5, 4 the pair low and high holds, then 5
    // against 4 fails, so the message names the second pair. "01" is refused although 1 is below
    // 2. In the last row the difference is 2^64 - 1, so comparing by a signed subtraction would
    // overflow.
    const struct {
        const ModConstraint* constraint;
        std::map<std::string, std::string> values;
        bool holds;
        const char* message;
    } cases[] = {
        {&nondecreasing, {{"low", "1"}, {"high", "1"}}, true, ""},
        {&nondecreasing, {{"low", "1"}, {"high", "2"}}, true, ""},
        {&nondecreasing, {{"low", "2"}, {"high", "1"}}, false, "Low speed must be less than or equal to High speed"},
        {&nonincreasing, {{"low", "2"}, {"high", "1"}}, true, ""},
        {&nonincreasing, {{"low", "1"}, {"high", "2"}}, false,
         "Low speed must be greater than or equal to High speed"},
        {&nondecreasing, {{"low", "1"}, {"high", "abc"}}, false, "constraint references a non-integer value"},
        {&nondecreasing, {{"low", "01"}, {"high", "2"}}, false, "constraint references a non-integer value"},
        {&three, {{"low", "1"}, {"high", "5"}, {"extra", "4"}}, false,
         "High speed must be less than or equal to extra"},
        {&three, {{"low", "1"}, {"high", "5"}, {"extra", "5"}}, true, ""},
        {&nondecreasing, {{"low", "-9223372036854775808"}, {"high", "9223372036854775807"}}, true, ""},
    };
    for (const auto& c : cases) {
        // The constraint asks for values by option id alone. The lambda reads the current row
        // through c, so it is made anew for each row.
        auto value_of = [&](const std::string& id) {
            auto it = c.values.find(id);
            return it == c.values.end() ? std::string() : it->second;
        };
        // Starts empty for each row, so the rows that hold also prove that success writes no
        // message.
        std::string message;
        EXPECT_EQ(constraint_satisfied(p, *c.constraint, value_of, &message), c.holds) << c.message;
        EXPECT_EQ(message, c.message);
        // The message is optional.
        EXPECT_EQ(constraint_satisfied(p, *c.constraint, value_of, nullptr), c.holds);
    }
}

TEST(ModConstraints, FewerThanTwoOptionsHoldAndOtherKindsFail) {
    const ModPackage p = two_feature_package();
    // "x" is no integer, so the single-option constraint can hold only if that value is not held
    // against it.
    auto value_of = [](const std::string&) { return std::string("x"); };
    ModConstraint one;
    one.feature = "speed";
    one.options = {"low"};
    EXPECT_TRUE(constraint_satisfied(p, one, value_of, nullptr));
    ModConstraint other;
    other.kind = ModConstraintKind::requires_feature;
    other.options = {"low", "high"};
    // An ordering constraint would report the non-integer "x" here. The unchanged text shows that
    // another kind is refused without a message, so a caller cannot count on one after every
    // failure.
    std::string message = "untouched";
    EXPECT_FALSE(constraint_satisfied(p, other, value_of, &message));
    EXPECT_EQ(message, "untouched");
}

}  // namespace
