// The session request and the pad record: the defaults, the environment's
// overrides with their fallbacks for bad values, pad normalisation, a pad
// written into the SIO as the guest then reads it, and the Start-button
// diagnostics, whose switches are read once per process (so each of those
// tests runs in a child of its own).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "state/netplay.h"
#include "tests/runtime/sio/sio_test_port.h"

// Stands in for the title's netplay profile; the config's mode depends on it.
static int s_rollback_supported = 1;
// The linker's --wrap option sends calls to psx_mod_netplay_rollback_supported here, so a test
// chooses the answer by setting the variable above. extern "C" keeps the name unmangled, which the
// linker needs to match it.
extern "C" int __wrap_psx_mod_netplay_rollback_supported(void) { return s_rollback_supported; }

namespace {

// A variable that the tests set must also be listed here, or clear() misses it and its value
// reaches later tests in the same process.
const char* const k_net_variables[] = {
    "PSX_NETPLAY",       "PSX_NET_SLOT",          "PSX_NET_SLOTS",          "PSX_NET_INPUT_PLAYER",
    "PSX_NET_DELAY",     "PSX_NET_PREDICTION",    "PSX_NET_SESSION_ID",     "PSX_NET_BIND",
    "PSX_NET_PEER",      "PSX_NET_TRANSPORT",     "PSX_NET_FORCE_TURN",     "PSX_NET_MODE",
    "PSX_NET_GUEST_MEMCARD", "PSX_NET_HOST_SPECTATES",
};

// The environment belongs to the whole process, so it is emptied on both sides of each test:
// before, against what the shell exported, and after, against what the test itself set.
class NetplayEnv : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override
    {
        clear();
        // The flag is static and outlives the fixture, so a test that sets it to 0 would otherwise
        // change the mode seen by the next one.
        s_rollback_supported = 1;
    }
    static void clear()
    {
        for (const char* v : k_net_variables)
            unsetenv(v);
    }
    // Starts from the defaults, applies one variable and removes it again, so cases that share a
    // test never see each other's values. The record is returned by value; a string field read
    // straight from the call is valid only until the end of that full expression.
    static PsxNetplayConfig with(const char* name, const char* value)
    {
        PsxNetplayConfig cfg;
        psx_netplay_config_defaults(&cfg);
        setenv(name, value, 1);
        psx_netplay_apply_env(&cfg);
        unsetenv(name);
        return cfg;
    }
};

TEST_F(NetplayEnv, DefaultsWithoutEnvironment)
{
    PsxNetplayConfig cfg;
    // The fill is non-zero so that a field the defaults forget shows up as garbage instead of
    // passing as a lucky 0.
    std::memset(&cfg, 0xA5, sizeof cfg);
    psx_netplay_config_defaults(&cfg);
    // With no variable set this must leave the defaults alone, so the expectations below cover
    // both calls at once.
    psx_netplay_apply_env(&cfg);
    EXPECT_EQ(cfg.enabled, 0);
    EXPECT_EQ(cfg.slot, 0);
    EXPECT_EQ(cfg.slot_count, 2);
    EXPECT_EQ(cfg.input_player, -1);
    EXPECT_EQ(cfg.delay, 2);
    EXPECT_EQ(cfg.prediction, 4);
    EXPECT_EQ(cfg.session_id, 1u);
    EXPECT_STREQ(cfg.bind, "0.0.0.0:7777");
    EXPECT_STREQ(cfg.peer, "");
    EXPECT_STREQ(cfg.plan_fingerprint, "");
    EXPECT_EQ(cfg.transport, 0);
    EXPECT_EQ(cfg.mode, PSX_NETPLAY_MODE_DELAY);
    // The OR is 0 only when all three flags are 0.
    EXPECT_EQ(cfg.force_turn | cfg.guest_memcard | cfg.host_spectates, 0);

    // Null records are ignored.
    psx_netplay_config_defaults(nullptr);
    psx_netplay_apply_env(nullptr);
}

TEST_F(NetplayEnv, EachVariableAndItsFallbacks)
{
    // Longer than the bind field can keep, to exercise the cut checked after the table.
    const std::string long_bind(100, 'b');
    // A pointer to member lets one table cover the int32_t fields; the session id and the strings
    // have other types and are checked after the loop. Numbers are taken as parsed, without a
    // range check: "12abc" gives 12 and a slot count of "-3" stays -3.
    struct Case {
        const char* name;
        const char* value;
        int32_t PsxNetplayConfig::*field;
        int32_t want;
    } cases[] = {
        {"PSX_NETPLAY", "0", &PsxNetplayConfig::enabled, 0},
        {"PSX_NETPLAY", "no", &PsxNetplayConfig::enabled, 1},
        {"PSX_NETPLAY", "", &PsxNetplayConfig::enabled, 0},
        {"PSX_NET_SLOT", "12abc", &PsxNetplayConfig::slot, 12},
        {"PSX_NET_SLOT", "x", &PsxNetplayConfig::slot, 0},
        {"PSX_NET_SLOTS", "-3", &PsxNetplayConfig::slot_count, -3},
        {"PSX_NET_INPUT_PLAYER", "1", &PsxNetplayConfig::input_player, 1},
        {"PSX_NET_DELAY", "", &PsxNetplayConfig::delay, 2},  // empty changes nothing
        {"PSX_NET_PREDICTION", " 7", &PsxNetplayConfig::prediction, 7},
        {"PSX_NET_TRANSPORT", "ice", &PsxNetplayConfig::transport, PSX_NETPLAY_TRANSPORT_ICE},
        {"PSX_NET_TRANSPORT", "ICE", &PsxNetplayConfig::transport, PSX_NETPLAY_TRANSPORT_ICE},
        {"PSX_NET_TRANSPORT", "Ice", &PsxNetplayConfig::transport, 0},
        {"PSX_NET_TRANSPORT", "LAN", &PsxNetplayConfig::transport, PSX_NETPLAY_TRANSPORT_LAN},
        {"PSX_NET_TRANSPORT", "lan ", &PsxNetplayConfig::transport, 0},
        {"PSX_NET_FORCE_TURN", "yes", &PsxNetplayConfig::force_turn, 1},
        {"PSX_NET_FORCE_TURN", "0", &PsxNetplayConfig::force_turn, 0},
        {"PSX_NET_MODE", "rb", &PsxNetplayConfig::mode, PSX_NETPLAY_MODE_ROLLBACK},
        {"PSX_NET_MODE", "rollback", &PsxNetplayConfig::mode, PSX_NETPLAY_MODE_ROLLBACK},
        {"PSX_NET_MODE", "Rollback", &PsxNetplayConfig::mode, PSX_NETPLAY_MODE_DELAY},
        {"PSX_NET_GUEST_MEMCARD", "1", &PsxNetplayConfig::guest_memcard, 1},
        {"PSX_NET_HOST_SPECTATES", "true", &PsxNetplayConfig::host_spectates, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(with(c.name, c.value).*c.field, c.want) << c.name << "=\"" << c.value << "\"";

    // 4000000000 is above 2147483647, the largest int32_t, so a signed parse would not bring it
    // through intact.
    EXPECT_EQ(with("PSX_NET_SESSION_ID", "4000000000").session_id, 4000000000u);
    // Of the 100 characters the first 63 are kept, followed by the terminator.
    EXPECT_EQ(std::string(with("PSX_NET_BIND", long_bind.c_str()).bind), long_bind.substr(0, 63));
    EXPECT_STREQ(with("PSX_NET_PEER", "10.0.0.2:7777").peer, "10.0.0.2:7777");
    EXPECT_STREQ(with("PSX_NET_BIND", "").bind, "0.0.0.0:7777");
}

// Two flags say both ways; the others only ever switch on.
TEST_F(NetplayEnv, OnlyTheGuestCardAndSpectatorFlagsClear)
{
    PsxNetplayConfig cfg;
    psx_netplay_config_defaults(&cfg);
    // The flags must start at 1: from the defaults, which are 0, a "0" that clears and a "0" that
    // is ignored would look the same.
    cfg.enabled = cfg.force_turn = cfg.guest_memcard = cfg.host_spectates = 1;
    for (const char* v : {"PSX_NETPLAY", "PSX_NET_FORCE_TURN", "PSX_NET_GUEST_MEMCARD", "PSX_NET_HOST_SPECTATES"})
        setenv(v, "0", 1);
    psx_netplay_apply_env(&cfg);
    EXPECT_EQ(cfg.enabled, 1);
    EXPECT_EQ(cfg.force_turn, 1);
    EXPECT_EQ(cfg.guest_memcard, 0);
    EXPECT_EQ(cfg.host_spectates, 0);
}

TEST_F(NetplayEnv, ATitleWithoutRollbackKeepsTheDelayMode)
{
    s_rollback_supported = 0;
    EXPECT_EQ(with("PSX_NET_MODE", "rb").mode, PSX_NETPLAY_MODE_DELAY);
    PsxNetplayConfig cfg;
    psx_netplay_config_defaults(&cfg);
    // No variable is set here, so psx_netplay_apply_env has to check the mode the record ends up
    // with, not just a mode it has parsed itself.
    cfg.mode = PSX_NETPLAY_MODE_ROLLBACK;  // from anywhere
    psx_netplay_apply_env(&cfg);
    EXPECT_EQ(cfg.mode, PSX_NETPLAY_MODE_DELAY);
}

// Devices matter only when the requested player is out of range: the first row keeps player 1
// although only player 0 has a device. With 5 requested, slot 0 and a device at index 1 alone, the
// search passes index 0 twice and settles on 1. With no device at all the result is 0, never -1.
TEST(NetplayStart, TheInputPlayerIsTheFirstLocalPlayerWithADevice)
{
    struct Case {
        int32_t input_player, slot;
        int p1, p2;
        int32_t want;
    } cases[] = {
        {1, 0, 1, 0, 1},   // a valid choice stays
        {-1, 1, 1, 1, 0},  // player 1 first
        {-1, 1, 0, 1, 1},  // then the slot's player
        {5, 0, 0, 1, 1},   // then player 2
        {-1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        PsxNetplayConfig cfg;
        psx_netplay_config_defaults(&cfg);
        cfg.input_player = c.input_player;
        cfg.slot = c.slot;
        // An unusable count, to show that preparing the start sets it to 2 whatever was asked for.
        cfg.slot_count = 7;
        const int has[2] = {c.p1, c.p2};
        // No offered plan and a scale of 1 keep the fingerprint and its notice out of this test.
        psx_netplay_prepare_start(&cfg, has, nullptr, 1);
        EXPECT_EQ(cfg.input_player, c.want) << c.input_player << " slot " << c.slot << " " << c.p1 << c.p2;
        EXPECT_EQ(cfg.slot_count, 2);
    }
}

// Peers whose guest clocks run at different scales must never agree on a
// plan, so the scale is folded into the fingerprint they compare.
TEST(NetplayStart, ThePlanFingerprintCarriesTheGuestCycleScale)
{
    // A full fingerprint is 64 hex digits, and the scale changes only the last eight. At scale 2
    // ffffffff becomes 93fffffd, a difference of 6c000002 under XOR; the filler rows end in
    // 6c000003 for scale 3 and 6c000040 for 64, which is 0x40.
    const std::string plan(64, 'f');
    const int has[2] = {1, 0};
    struct Case {
        const char* offered;  // null: no content negotiation
        uint32_t scale;
        std::string want;
        // What is printed to standard output; scale 1 prints nothing and leaves the offered plan
        // as it is.
        const char* out;
    } cases[] = {
        {nullptr, 1, "", ""},
        {plan.c_str(), 1, plan, ""},
        {plan.c_str(), 2, std::string(56, 'f') + "93fffffd",
         "kestravin: netplay requires guest_cycle_scale 2 on every peer\n"},
        // Not a full fingerprint: the filler takes its place first.
        {"abc", 3, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c6c000003",
         "kestravin: netplay requires guest_cycle_scale 3 on every peer\n"},
        {nullptr, 64, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c6c000040",
         "kestravin: netplay requires guest_cycle_scale 64 on every peer\n"},
    };
    for (const Case& c : cases) {
        PsxNetplayConfig cfg;
        psx_netplay_config_defaults(&cfg);
        // Old text in the field proves that it is rewritten every time, even to an empty string
        // when there is no plan and the scale is 1.
        std::snprintf(cfg.plan_fingerprint, sizeof cfg.plan_fingerprint, "stale");
        testing::internal::CaptureStdout();
        psx_netplay_prepare_start(&cfg, has, c.offered, c.scale);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(std::string(cfg.plan_fingerprint), c.want) << (c.offered ? c.offered : "(none)") << " x" << c.scale;
    }
}

// The checks are made by the compiler, so a changed layout stops the build instead of failing a
// run. The axes fill bytes 2 to 5 and the type and valid bytes follow without padding.
TEST(NetPad, TheRecordIsEightBytesInItsExchangedLayout)
{
    static_assert(sizeof(PsxNetPad) == 8);
    static_assert(offsetof(PsxNetPad, axes) == 2 && offsetof(PsxNetPad, pad_type) == 6 &&
                  offsetof(PsxNetPad, valid) == 7);
}

TEST(NetPad, NormalisationSnapsTheDeadZoneAndNeutralisesUnknownTypes)
{
    // The dead zone reaches 0x17 to either side of the centre 0x80, both ends included: 0x69 and
    // 0x97 snap to 0x80, while 0x68 and 0x98 pass unchanged. A digital pad, or a type that is not
    // known, has all four axes centred whatever they held.
    struct Case {
        uint8_t type;
        uint8_t in[4];
        uint8_t want_type;
        uint8_t want[4];
    } cases[] = {
        {SIO_PAD_ANALOG, {0x69, 0x97, 0x68, 0x98}, SIO_PAD_ANALOG, {0x80, 0x80, 0x68, 0x98}},
        {SIO_PAD_JOGCON, {0x00, 0x7F, 0xFF, 0x81}, SIO_PAD_JOGCON, {0x00, 0x80, 0xFF, 0x80}},
        // A negCon's L, I and II are pressures: only the steering snaps.
        {SIO_PAD_NEGCON, {0x70, 0x10, 0x97, 0x69}, SIO_PAD_NEGCON, {0x80, 0x10, 0x97, 0x69}},
        {SIO_PAD_NEGCON, {0x70, 0x70, 0x70, 0x70}, SIO_PAD_NEGCON, {0x80, 0x70, 0x70, 0x70}},
        {SIO_PAD_DIGITAL, {0x00, 0xFF, 0x12, 0x34}, SIO_PAD_DIGITAL, {0x80, 0x80, 0x80, 0x80}},
        {7, {0x00, 0xFF, 0x12, 0x34}, SIO_PAD_DIGITAL, {0x80, 0x80, 0x80, 0x80}},
        {0xFF, {0x01, 0x02, 0x03, 0x04}, SIO_PAD_DIGITAL, {0x80, 0x80, 0x80, 0x80}},
    };
    for (const Case& c : cases) {
        // valid starts at 0, so the 1 expected below can only come from the call.
        PsxNetPad pad{0x1234, {c.in[0], c.in[1], c.in[2], c.in[3]}, c.type, 0};
        psx_netplay_normalize_pad(&pad);
        EXPECT_EQ(pad.buttons, 0x1234) << "buttons are never changed";
        EXPECT_EQ(pad.valid, 1);
        EXPECT_EQ(pad.pad_type, c.want_type) << int(c.type);
        // The axes are converted to int for the message because a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(0, std::memcmp(pad.axes, c.want, 4)) << int(c.type) << ": " << int(pad.axes[0]) << ","
                                                        << int(pad.axes[1]) << "," << int(pad.axes[2]) << ","
                                                        << int(pad.axes[3]);
    }
    psx_netplay_normalize_pad(nullptr);
}

class PadToSio : public ::testing::Test {
protected:
    void SetUp() override
    {
        interrupts_init();
        sio_init();
        sio_set_pad_connected(0, 1);
        sio_set_pad_connected(1, 1);
    }
    // The pad takes a type request at its next idle byte, so one exchange
    // first, then the poll the guest sends.
    static siotest::Bytes poll(int port)
    {
        siotest::exchange(port, {0x01});
        // 0x01 addresses the pad and 0x42 polls it; the zeros only clock out the rest of the
        // reply. Nine bytes sent bring nine back: an idle 0xFF, the type, 0x5A, two button bytes
        // and up to four of data.
        return siotest::exchange(port, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}).rx;
    }
};

TEST_F(PadToSio, ANegconSampleReachesTheGuestAsSteeringThenIIIAndL)
{
    // Buttons are active low, so 0xFFF7 has only bit 3, Start, pressed, and goes out low byte
    // first as F7 FF. The record's axes 10, 20, 30, 40 reach the guest as 10, 30, 40, 20: steering
    // stays first and L moves from second to last.
    const PsxNetPad pad{0xFFF7, {10, 20, 30, 40}, SIO_PAD_NEGCON, 1};  // Start held
    psx_pad_apply_to_sio(0, &pad);
    uint8_t sticks[4], negcon[3];
    sio_get_pad_sticks(0, sticks);
    sio_get_pad_negcon(0, negcon);
    EXPECT_EQ(std::vector<uint8_t>(sticks, sticks + 4), (std::vector<uint8_t>{10, 0x80, 0x80, 0x80}));
    EXPECT_EQ(std::vector<uint8_t>(negcon, negcon + 3), (std::vector<uint8_t>{30, 40, 20}));
    EXPECT_EQ(poll(0), (siotest::Bytes{0xFF, 0x23, 0x5A, 0xF7, 0xFF, 10, 30, 40, 20}));
}

TEST_F(PadToSio, AnAnalogSampleAndAnUnknownTypeOnTheSecondPort)
{
    // The record holds the left stick before the right, but the pad sends the right one first, so
    // 1, 2, 3, 4 arrive as 3, 4, 1, 2.
    const PsxNetPad analog{0xBFFF, {1, 2, 3, 4}, SIO_PAD_ANALOG, 1};
    psx_pad_apply_to_sio(1, &analog);
    // Filled with 9 so that the zeros expected next must have been written by the getter.
    uint8_t negcon[3] = {9, 9, 9};
    sio_get_pad_negcon(1, negcon);
    EXPECT_EQ(std::vector<uint8_t>(negcon, negcon + 3), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(poll(1), (siotest::Bytes{0xFF, 0x73, 0x5A, 0xFF, 0xBF, 3, 4, 1, 2}));

    // An unknown type is asked for as a digital pad, and nothing reaches
    // a port past the second.
    const PsxNetPad odd{0xFFFE, {1, 2, 3, 4}, 9, 1};
    psx_pad_apply_to_sio(1, &odd);
    // These two calls come before the poll on purpose: if port 2 wrapped round to port 1, the
    // reply would carry the analog type 0x73 instead of 0x41.
    psx_pad_apply_to_sio(2, &analog);
    psx_pad_apply_to_sio(0, nullptr);
    const siotest::Bytes digital = poll(1);
    // A digital pad's reply ends with its button bytes, so only the first five are compared.
    EXPECT_EQ(siotest::Bytes(digital.begin(), digital.begin() + 5), (siotest::Bytes{0xFF, 0x41, 0x5A, 0xFE, 0xFF}));
}

// ---- Start-button diagnostics: each test in a fresh child process -------------------

class StartDiagnostics : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary afresh for the child instead of only forking, so
    // no switch already read in the parent is carried over.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Standard error of body, with the clock's readings blanked.
template <typename Body>
std::string diagnostics_of(Body body)
{
    testing::internal::CaptureStderr();
    body();
    // Only the clock's digits are replaced; the rest of the text must match to the letter.
    return std::regex_replace(testing::internal::GetCapturedStderr(), std::regex("wall_ms=[0-9]+"), "wall_ms=T");
}

// Ends the child: 0 when the text is as expected, else 1 with both shown.
[[noreturn]] void finish(const std::string& got, const std::string& want)
{
    // To be called once the capture is over, or the report would be swallowed by it. Standard
    // error is unbuffered, so the text gets out although _Exit skips the normal clean-up. The
    // tests match any output, which leaves the exit code as the verdict.
    if (got != want)
        std::fprintf(stderr, "got:\n%s\nwant:\n%s\n", got.c_str(), want.c_str());
    std::_Exit(got == want ? 0 : 1);
}

TEST_F(StartDiagnostics, ASwitchIsOnOnlyForExactlyOne)
{
    EXPECT_EXIT(
        {
            setenv("PSX_START_BISECT", "1x", 1);
            setenv("PSX_START_CONSUMER", "true", 1);
            setenv("PSX_START_BISECT_NO_CATCHUP", "11", 1);
            const std::string text = diagnostics_of([] {
                // The bitwise OR does not short-circuit, so each of the four switches really is
                // queried.
                const int on = psx_start_bisect_enabled() | psx_start_consumer_enabled() |
                               psx_start_bisect_no_catchup() | psx_start_bisect_spin_log();
                // With the switches off, neither this line nor the note after it may print, and
                // the frame counter stays at 0 however often it is asked.
                psx_start_bisect_log("offline", 1, 1, 1, 1, 1, 1, 0, 0);
                psx_start_consumer_note(0, psx_start_consumer_offline_frame(), 0xFFF7);
                std::fprintf(stderr, "on=%d frame=%u", on, psx_start_consumer_offline_frame());
            });
            finish(text, "on=0 frame=0");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(StartDiagnostics, BisectLinesCountAndShowUnknownStatesAsNa)
{
    EXPECT_EXIT(
        {
            setenv("PSX_START_BISECT", "1", 1);
            setenv("PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT", "1", 1);
            const std::string text = diagnostics_of([] {
                // The notice appears at the first query, ahead of the ON banner, which waits for
                // the first logged line.
                psx_start_bisect_no_gc_update_in_admit();
                psx_start_bisect_no_gc_update_in_admit();  // its notice once
                // A negative state prints as na and any other non-zero one as 1: here sdl -1 gives
                // na, sio 5 gives 1 and latch 2 gives 1.
                psx_start_bisect_log("offline", 7, -1, 1, 0, 5, 2, 0, 1);
                // A null path prints as a question mark; the mode does not come from this argument
                // and stays offline.
                psx_start_bisect_log(nullptr, 8, 0, -5, 1, 0, 0, 1, 0);
            });
            finish(text,
                   "kestravin: start-bisect NO GameControllerUpdate in admit spin\n"
                   "kestravin: start-bisect ON (PSX_START_BISECT=1 \u2014 every SDL/cap/stage/sio Start sample; hold "
                   "Start 1s offline + online; compare streams)\n"
                   "kestravin: start-bisect n=1 mode=offline path=offline wall_ms=T sim=7 sdl=na cap=1 deb=0 sio=1 "
                   "latch=1 tip_hold=0 resim=1\n"
                   "kestravin: start-bisect n=2 mode=offline path=? wall_ms=T sim=8 sdl=0 cap=na deb=1 sio=0 "
                   "latch=0 tip_hold=1 resim=0\n");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(StartDiagnostics, ConsumerNotesEdgesAndNewFramesButNotRepeats)
{
    EXPECT_EXIT(
        {
            setenv("PSX_START_CONSUMER", "1", 1);
            const std::string text = diagnostics_of([] {
                // Each call advances the offline frame count, so f1 is 1 and f2 is 2; calling it
                // again for every note would make each one a new frame and hide the repeat check.
                const uint32_t f1 = psx_start_consumer_offline_frame();
                psx_start_consumer_note(0, f1, 0xFFFF);
                psx_start_consumer_note(0, f1, 0xFFFF);  // same frame and state: quiet
                psx_start_consumer_note(0, f1, 0xFFF7);  // pressed
                // The ignored slot does not use up a line number either: the next line printed is
                // n=3.
                psx_start_consumer_note(3, f1, 0xFFF7);  // no such slot
                const uint32_t f2 = psx_start_consumer_offline_frame();
                psx_start_consumer_note(0, f2, 0xFFF7);  // new frame, still held
                // Start is held, yet no edge is shown, because the slot has no earlier state to
                // compare with. History is kept per slot, so slot 0's release below still shows as
                // an edge after this note.
                psx_start_consumer_note(1, f2, 0x0000);  // a slot's first note
                psx_start_consumer_note(0, f2, 0xFFFF);  // released
            });
            finish(text,
                   "kestravin: start-consumer ON (PSX_START_CONSUMER=1 \u2014 per-sim Start bit at SIO apply; hold "
                   "Start offline + online; compare game-visible timelines)\n"
                   "kestravin: start-consumer n=1 mode=offline sim=1 slot=0 start=0 edge=- buttons=ffff wall_ms=T resim=0\n"
                   "kestravin: start-consumer n=2 mode=offline sim=1 slot=0 start=1 edge=\u2193 buttons=fff7 wall_ms=T resim=0\n"
                   "kestravin: start-consumer n=3 mode=offline sim=2 slot=0 start=1 edge=- buttons=fff7 wall_ms=T resim=0\n"
                   "kestravin: start-consumer n=4 mode=offline sim=2 slot=1 start=1 edge=- buttons=0000 wall_ms=T resim=0\n"
                   "kestravin: start-consumer n=5 mode=offline sim=2 slot=0 start=0 edge=\u2191 buttons=ffff wall_ms=T resim=0\n");
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
