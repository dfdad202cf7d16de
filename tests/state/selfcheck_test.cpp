// The self-check's settings (defaults, clamps and what is not a number),
// its pad masher (the generator, one decision per frame, the rate) and the
// part names a row comparison reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "state/selfcheck.h"

namespace {

// Checks the settings reader, the pad masher and the row comparison as plain function calls, with
// no machine running. Settings pass through the process environment, so read_with clears every
// name in this list before and after each read; a variable missing here could leak in from the
// shell or from an earlier case. The masher tests keep their state in local structs and step it
// frame by frame, and the row test compares two hand-filled rows.
const char* const k_vars[] = {"PSX_RB_SELFCHECK",       "PSX_RB_SELFCHECK_INTERVAL",  "PSX_RB_SELFCHECK_SPAN",
                              "PSX_RB_SELFCHECK_FAULT", "PSX_RB_SELFCHECK_PRIME",     "PSX_RB_SELFCHECK_MASH",
                              "PSX_RB_SELFCHECK_MASH_RATE", "PSX_RB_SELFCHECK_MASH_SEED"};

// At most one variable is set per read, so a field that differs from its default can only come
// from that one. A null name reads the pure defaults.
PsxSelfcheckSettings read_with(const char* name, const char* value)
{
    for (const char* v : k_vars)
        unsetenv(v);
    if (name)
        setenv(name, value, 1);
    PsxSelfcheckSettings s;
    psx_selfcheck_read_settings(&s);
    for (const char* v : k_vars)
        unsetenv(v);
    return s;
}

TEST(SelfcheckSettings, DefaultsClampsAndNonNumbers)
{
    const PsxSelfcheckSettings d = read_with(nullptr, nullptr);
    EXPECT_EQ(d.on, 0);
    EXPECT_EQ(d.interval, 600u);
    EXPECT_EQ(d.span, 32u);
    EXPECT_EQ(d.fault, 0);
    EXPECT_EQ(d.prime, 1u);
    EXPECT_EQ(d.mash, 0);
    EXPECT_EQ(d.mash_rate, 75u);
    EXPECT_EQ(d.mash_seed, 12648430u);

    // The member pointer lets one table check different fields. Out-of-range numbers clamp to the
    // nearest limit: a span of 2 gives 4 and 500 gives 120. Text that is not wholly a decimal
    // number gives the default, so "8x" is 32 rather than 8, and "0x200" is 600. A span of -3 must
    // land on 4, not wrap to a huge value and clamp to 120.
    struct Case {
        const char* name;
        const char* value;
        uint32_t PsxSelfcheckSettings::*field;
        uint32_t want;
    } cases[] = {
        {"PSX_RB_SELFCHECK_SPAN", "2", &PsxSelfcheckSettings::span, 4},
        {"PSX_RB_SELFCHECK_SPAN", "500", &PsxSelfcheckSettings::span, 120},
        {"PSX_RB_SELFCHECK_SPAN", "-3", &PsxSelfcheckSettings::span, 4},
        {"PSX_RB_SELFCHECK_SPAN", "8", &PsxSelfcheckSettings::span, 8},
        {"PSX_RB_SELFCHECK_SPAN", "8x", &PsxSelfcheckSettings::span, 32},
        {"PSX_RB_SELFCHECK_INTERVAL", "1", &PsxSelfcheckSettings::interval, 120},
        {"PSX_RB_SELFCHECK_INTERVAL", "99999999999999999999", &PsxSelfcheckSettings::interval, 1000000},
        {"PSX_RB_SELFCHECK_INTERVAL", "abc", &PsxSelfcheckSettings::interval, 600},
        {"PSX_RB_SELFCHECK_INTERVAL", "0x200", &PsxSelfcheckSettings::interval, 600},
        {"PSX_RB_SELFCHECK_PRIME", "9", &PsxSelfcheckSettings::prime, 4},
        {"PSX_RB_SELFCHECK_PRIME", "0", &PsxSelfcheckSettings::prime, 0},
        {"PSX_RB_SELFCHECK_MASH_RATE", "0", &PsxSelfcheckSettings::mash_rate, 1},
        {"PSX_RB_SELFCHECK_MASH_RATE", "250", &PsxSelfcheckSettings::mash_rate, 100},
        {"PSX_RB_SELFCHECK_MASH_SEED", "0", &PsxSelfcheckSettings::mash_seed, 1},
        {"PSX_RB_SELFCHECK_MASH_SEED", "4294967295", &PsxSelfcheckSettings::mash_seed, 4294967295u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_with(c.name, c.value).*c.field, c.want) << c.name << "=" << c.value;

    // Each row also checks that the other two switches stay off. The main switch takes "yes" as on
    // and "0abc" as off, while the fault switch takes "3" as on and "no" as off.
    struct Switch {
        const char* name;
        const char* value;
        int on, fault, mash;
    } switches[] = {
        {"PSX_RB_SELFCHECK", "1", 1, 0, 0},   {"PSX_RB_SELFCHECK", "yes", 1, 0, 0},
        {"PSX_RB_SELFCHECK", "", 0, 0, 0},    {"PSX_RB_SELFCHECK", "0abc", 0, 0, 0},
        {"PSX_RB_SELFCHECK_FAULT", "3", 0, 1, 0}, {"PSX_RB_SELFCHECK_FAULT", "no", 0, 0, 0},
        {"PSX_RB_SELFCHECK_MASH", "1", 0, 0, 1},
    };
    for (const Switch& s : switches) {
        const PsxSelfcheckSettings got = read_with(s.name, s.value);
        // Only zero or non-zero is compared, so a switch may hold any non-zero value when on.
        EXPECT_EQ(got.on != 0, s.on != 0) << s.name << "=" << s.value;
        EXPECT_EQ(got.fault != 0, s.fault != 0) << s.name << "=" << s.value;
        EXPECT_EQ(got.mash != 0, s.mash != 0) << s.name << "=" << s.value;
    }
}

TEST(SelfcheckMash, GeneratorAndOneDecisionPerFrame)
{
    // By hand: 1 ^ (1 << 13) is 0x2001, the right shift by 17 adds nothing, and 0x2001 ^ (0x2001
    // << 5) is 0x42021. Zero would stay zero forever under these shifts, so it has a fixed
    // replacement.
    EXPECT_EQ(psx_selfcheck_xorshift(1), 0x42021u);
    EXPECT_EQ(psx_selfcheck_xorshift(0), 0xA5A5A5A5u);

    PsxSelfcheckMash a, b;
    psx_selfcheck_mash_reset(&a, 12648430);
    psx_selfcheck_mash_reset(&b, 12648430);
    // Pad bits are active low: 0xFFFF means no button is held.
    EXPECT_EQ(a.word, 0xFFFF);
    uint32_t edges = 0;
    uint16_t last = 0xFFFF;
    for (uint32_t f = 1; f <= 400; f++) {
        const uint16_t w = psx_selfcheck_mash_step(&a, 75, f);
        // Kept to prove that the repeated call advances neither the generator nor the hold, even
        // when it returns the same word.
        const uint32_t rng = a.rng, hold = a.hold_left;
        // Asking again within the frame changes nothing.
        ASSERT_EQ(psx_selfcheck_mash_step(&a, 75, f), w) << f;
        ASSERT_EQ(a.rng, rng) << f;
        ASSERT_EQ(a.hold_left, hold) << f;
        ASSERT_EQ(psx_selfcheck_mash_step(&b, 75, f), w) << "the same seed gives the same presses, frame " << f;
        ASSERT_LE(hold, 3u);
        // Counts changes of the word, releases included. Because last starts at the reset word, a
        // press on the first frame counts too.
        edges += w != last;
        last = w;
    }
    EXPECT_EQ(a.edges, edges);
    EXPECT_GT(edges, 40u);
}

TEST(SelfcheckMash, FullRatePressesOnEveryDecision)
{
    PsxSelfcheckMash m;
    psx_selfcheck_mash_reset(&m, 7);
    int decisions = 0;
    for (uint32_t f = 1; f <= 500; f++) {
        // Must be read before the step, which starts a new hold when it decides.
        const bool decides = m.hold_left == 0;
        const uint16_t w = psx_selfcheck_mash_step(&m, 100, f);
        if (decides) {
            decisions++;
            EXPECT_NE(w, 0xFFFF) << f;
            EXPECT_GE(m.hold_left, 1u);
        }
    }
    // With at most three further frames of hold per decision, 500 frames leave room for at least
    // 500 / 4 = 125 decisions.
    EXPECT_GT(decisions, 100);
}

TEST(SelfcheckRow, DiffNamesTheComparedParts)
{
    PsxSelfcheckRow a{}, b{};
    char text[128];
    // These three parts and the pads are stored in a row but not compared, so differences there
    // give a count of 0 and no text.
    b.d[PSX_SC_MOD] = b.d[PSX_SC_CORE] = b.d[PSX_SC_SIO_TAIL] = 1;
    b.pads[0][0] = 1;
    EXPECT_EQ(psx_selfcheck_diff_parts(&a, &b, text), 0);
    EXPECT_STREQ(text, "");

    // The names come out in a fixed order, not the order set here: sioT is last although it is
    // assigned before av. The three ignored differences from above are still present.
    b.d[PSX_SC_CPU] = b.d[PSX_SC_SIO_T] = b.d[PSX_SC_AV] = 1;
    EXPECT_EQ(psx_selfcheck_diff_parts(&a, &b, text), 3);
    EXPECT_STREQ(text, "cpu,av,sioT");

    for (uint32_t& v : b.d)
        v = 9;
    // The full list takes 60 characters plus the terminator. The call passes no size, so the
    // caller's buffer must have room for it.
    EXPECT_EQ(psx_selfcheck_diff_parts(&a, &b, text), 14);
    EXPECT_STREQ(text, "cpu,clk,tim,ram,dirty,av,aux,cd,spad,dma,sioR,sioP,sioM,sioT");
}

}  // namespace
