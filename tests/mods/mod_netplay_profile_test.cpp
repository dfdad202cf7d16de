// The title netplay profile: what registration refuses, the first aspect a
// mask allows, the answers without a profile, the options identity a peer
// hands over, and the content identity and session id both peers must
// compute alike (their digests worked out independently, NULs between the
// fields included).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mods/mod_netplay_profile.h"

namespace {

using KestravinV4::mod_netplay_profile_clear_for_tests;

// State digest callback for the session test. Its nonzero answer can be told apart from the 0 that
// the module gives while no session is active.
uint32_t seven() { return 7; }
// The longest version registration accepts and the first length it refuses. They live at namespace
// scope because a profile holds bare char pointers: a string local to a case's lambda would be
// gone by the time registration reads it.
const std::string k_v63(63, 'v'), k_v64(64, 'v');

// A profile with settings and renderer fields filled in that registration accepts, so a test can
// spoil one field and know which one a refusal is about. Value initialisation leaves what is not
// set here, such as state_digest and requires_texture_banks, at zero.
PSXModNetplayProfile settings_profile()
{
    PSXModNetplayProfile p{};
    p.simulation_plugin = "title.sim";
    p.version = "1.2";
    p.rollback_allowed = 1;
    p.savestates_allowed = 0;
    p.netplay_boot_hle = 1;
    // Binary 110: aspects 1 and 2 are allowed and aspect 0 is not, so the starting aspect is 1.
    p.aspect_mask = 6;
    p.renderer_plugin = "title.wide";
    p.settings_package = "title.settings";
    p.settings_feature = "opts";
    p.renderer_option = "wide";
    p.renderer_option_value = "on";
    return p;
}

// The registered profile is process-wide and is held as the caller's pointer, which here points at
// locals of the test bodies. Clearing on both sides keeps one test's pointer from reaching the
// next, even when an ASSERT leaves a body early.
class NetplayProfile : public ::testing::Test {
protected:
    void SetUp() override { mod_netplay_profile_clear_for_tests(); }
    void TearDown() override { mod_netplay_profile_clear_for_tests(); }
};

TEST_F(NetplayProfile, WithoutOneNothingIsRestricted)
{
    EXPECT_EQ(psx_mod_netplay_profile(), nullptr);
    EXPECT_STREQ(psx_mod_netplay_version("fallback"), "fallback");
    EXPECT_EQ(psx_mod_netplay_rollback_supported(), 1);
    EXPECT_EQ(psx_mod_netplay_savestates_supported(), 1);
    EXPECT_EQ(psx_mod_netplay_set_active(1), 0) << "no session without a profile";
    EXPECT_EQ(psx_mod_netplay_session_id(0xCAFEu), 0xCAFEu);
    EXPECT_EQ(psx_mod_netplay_state_digest(), 0u);
    EXPECT_EQ(psx_mod_netplay_set_aspect(0), 0);
    for (int renderer : {0, 1, 2})
        EXPECT_EQ(psx_mod_netplay_renderer_allowed(renderer), 1);
    EXPECT_EQ(psx_mod_netplay_set_options_identity(std::string(64, 'a').c_str()), 0);

    // Starts non-empty, so the empty string expected below shows that the call wrote to the
    // buffer.
    char out[65] = "x";
    EXPECT_EQ(psx_mod_netplay_content_identity("", out), 1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(psx_mod_netplay_content_identity(std::string(64, 'F').c_str(), out), 1);
    EXPECT_EQ(std::string(out), std::string(64, 'f')) << "the base comes back lowered";
    EXPECT_EQ(psx_mod_netplay_content_identity(nullptr, out), 1);
    EXPECT_STREQ(out, "");
    // A marker for the refusals that follow: a base of the wrong length, or with a character
    // outside hex, must return 0 and leave the caller's buffer as it was.
    strcpy(out, "kept");
    for (const std::string& bad : {std::string(40, 'a'), std::string(63, 'a'), std::string(65, 'a'),
                                   std::string(63, 'a') + "g"})
        EXPECT_EQ(psx_mod_netplay_content_identity(bad.c_str(), out), 0) << bad;
    EXPECT_STREQ(out, "kept");
    EXPECT_EQ(psx_mod_netplay_content_identity("", nullptr), 0);
}

TEST_F(NetplayProfile, RegistrationRefusesMalformedProfiles)
{
    // Each change spoils one aspect of an otherwise valid profile. The lambdas capture nothing,
    // which is what lets them convert to the plain function pointer.
    struct Case {
        const char* what;
        void (*change)(PSXModNetplayProfile&);
        bool accepted;
    } cases[] = {
        {"as made", [](PSXModNetplayProfile&) {}, true},
        {"63-character version", [](PSXModNetplayProfile& p) { p.version = k_v63.c_str(); }, true},
        {"64-character version", [](PSXModNetplayProfile& p) { p.version = k_v64.c_str(); }, false},
        {"empty version", [](PSXModNetplayProfile& p) { p.version = ""; }, false},
        {"no simulation plugin", [](PSXModNetplayProfile& p) { p.simulation_plugin = nullptr; }, false},
        {"empty simulation plugin", [](PSXModNetplayProfile& p) { p.simulation_plugin = ""; }, false},
        {"aspect mask 8", [](PSXModNetplayProfile& p) { p.aspect_mask = 8; }, false},
        {"empty renderer plugin", [](PSXModNetplayProfile& p) { p.renderer_plugin = ""; }, false},
        {"package without feature", [](PSXModNetplayProfile& p) { p.settings_feature = nullptr; }, false},
        {"empty settings feature", [](PSXModNetplayProfile& p) { p.settings_feature = ""; }, false},
        {"renderer option without renderer plugin",
         [](PSXModNetplayProfile& p) { p.renderer_plugin = nullptr; }, false},
        {"renderer option without value", [](PSXModNetplayProfile& p) { p.renderer_option_value = nullptr; }, false},
        {"renderer option without settings",
         [](PSXModNetplayProfile& p) { p.settings_package = p.settings_feature = nullptr; }, false},
        {"empty renderer option value", [](PSXModNetplayProfile& p) { p.renderer_option_value = ""; }, false},
    };
    for (const Case& c : cases) {
        // A profile still registered from an earlier round would make this one fail for being a
        // second profile instead of for its own fields.
        mod_netplay_profile_clear_for_tests();
        PSXModNetplayProfile p = settings_profile();
        c.change(p);
        EXPECT_EQ(psx_mod_register_netplay_profile(&p), c.accepted ? 1 : 0) << c.what;
        // The address itself is compared: registration hands back the caller's object, so a
        // profile has to outlive its registration.
        EXPECT_EQ(psx_mod_netplay_profile(), c.accepted ? &p : nullptr) << c.what;
        // Drops the pointer before p goes out of scope at the end of the round.
        mod_netplay_profile_clear_for_tests();
    }
    EXPECT_EQ(psx_mod_register_netplay_profile(nullptr), 0);

    // One profile per process: the same pointer again is fine, another is not.
    PSXModNetplayProfile first = settings_profile(), second = settings_profile();
    EXPECT_EQ(psx_mod_register_netplay_profile(&first), 1);
    EXPECT_EQ(psx_mod_register_netplay_profile(&first), 1);
    // second has the same field values as first, so it is the different address that gets it
    // refused.
    EXPECT_EQ(psx_mod_register_netplay_profile(&second), 0);
    EXPECT_EQ(psx_mod_netplay_profile(), &first);
}

TEST_F(NetplayProfile, TheFirstAspectIsTheLowestTheMaskAllows)
{
    // The aspect is the position of the lowest set bit: 6 is binary 110 and gives 1, 4 is binary
    // 100 and gives 2. A mask of 0 has no set bit, is still accepted, and gives 0.
    const struct {
        uint32_t mask, aspect;
    } cases[] = {{0, 0}, {1, 0}, {6, 1}, {4, 2}, {7, 0}, {2, 1}};
    for (const auto& c : cases) {
        mod_netplay_profile_clear_for_tests();
        PSXModNetplayProfile p = settings_profile();
        p.aspect_mask = c.mask;
        ASSERT_EQ(psx_mod_register_netplay_profile(&p), 1);
        EXPECT_EQ(psx_mod_netplay_aspect(), c.aspect) << "mask " << c.mask;
        mod_netplay_profile_clear_for_tests();
    }
    PSXModNetplayProfile p = settings_profile();  // mask 6
    ASSERT_EQ(psx_mod_register_netplay_profile(&p), 1);
    EXPECT_EQ(psx_mod_netplay_set_aspect(0), 0) << "4:3 is not allowed";
    // Aspect 3 lies above the three mask bits. After both refusals the aspect still reads 1, so a
    // refused change does not disturb the current choice.
    EXPECT_EQ(psx_mod_netplay_set_aspect(3), 0);
    EXPECT_EQ(psx_mod_netplay_aspect(), 1u);
    EXPECT_EQ(psx_mod_netplay_set_aspect(2), 1);
    EXPECT_EQ(psx_mod_netplay_aspect(), 2u);
}

TEST_F(NetplayProfile, SessionRulesFollowTheProfileOnlyWhileItsSessionIsActive)
{
    PSXModNetplayProfile p = settings_profile();
    p.state_digest = seven;
    p.requires_texture_banks = 1;
    // Rollback and savestates are now both 0 in the profile, yet they take effect at different
    // times: rollback is refused from registration on, savestates only once the session is active.
    p.rollback_allowed = 0;
    ASSERT_EQ(psx_mod_register_netplay_profile(&p), 1);
    EXPECT_STREQ(psx_mod_netplay_version("fallback"), "1.2");
    EXPECT_EQ(psx_mod_netplay_rollback_supported(), 0);
    EXPECT_EQ(psx_mod_netplay_savestates_supported(), 1) << "no session yet";
    EXPECT_EQ(psx_mod_netplay_has_state_digest(), 0);
    EXPECT_EQ(psx_mod_netplay_state_digest(), 0u);
    // 5 stands for a nonzero argument other than 1. It switches the session on, and both the
    // return value and is_active report it as 1.
    EXPECT_EQ(psx_mod_netplay_set_active(5), 1);
    EXPECT_EQ(psx_mod_netplay_is_active(), 1);
    EXPECT_EQ(psx_mod_netplay_savestates_supported(), 0);
    EXPECT_EQ(psx_mod_netplay_has_state_digest(), 1);
    EXPECT_EQ(psx_mod_netplay_state_digest(), 7u);
    EXPECT_EQ(psx_mod_netplay_requires_texture_banks(), 1);
    EXPECT_EQ(psx_mod_netplay_renderer_allowed(0), 0);
    EXPECT_EQ(psx_mod_netplay_renderer_allowed(1), 1);
    // The return value is the resulting state, so 0 here means switched off as asked. The digest
    // drops back to 0 although the profile still carries its callback.
    EXPECT_EQ(psx_mod_netplay_set_active(0), 0);
    EXPECT_EQ(psx_mod_netplay_state_digest(), 0u);
}

TEST_F(NetplayProfile, TheOptionsIdentityIsSixtyFourHexDigitsUnderASettingsPackage)
{
    PSXModNetplayProfile plain = settings_profile();
    plain.settings_package = plain.settings_feature = nullptr;
    // The renderer option has to go together with the settings package, since registration refuses
    // one without the other and the ASSERT below would fail.
    plain.renderer_option = plain.renderer_option_value = nullptr;
    ASSERT_EQ(psx_mod_register_netplay_profile(&plain), 1);
    EXPECT_EQ(psx_mod_netplay_set_options_identity(std::string(64, 'a').c_str()), 0) << "no settings package";
    // The empty string clears the identity, and that is accepted even where setting one is not.
    EXPECT_EQ(psx_mod_netplay_set_options_identity(""), 1);
    // Without this the next registration would be refused, because p is a different pointer from
    // plain.
    mod_netplay_profile_clear_for_tests();

    PSXModNetplayProfile p = settings_profile();
    ASSERT_EQ(psx_mod_register_netplay_profile(&p), 1);
    EXPECT_EQ(psx_mod_netplay_set_options_identity(std::string(64, 'C').c_str()), 1);
    EXPECT_EQ(KestravinV4::mod_netplay_options_identity(), std::string(64, 'c'));
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "x"})
        EXPECT_EQ(psx_mod_netplay_set_options_identity(bad.c_str()), 0) << bad;
    // Null is refused here and does not count as clearing, unlike in the content identity, where a
    // null base is taken as an empty one.
    EXPECT_EQ(psx_mod_netplay_set_options_identity(nullptr), 0);
    EXPECT_EQ(KestravinV4::mod_netplay_options_identity(), std::string(64, 'c')) << "a refusal changes nothing";
    EXPECT_EQ(psx_mod_netplay_set_options_identity(""), 1);
    EXPECT_EQ(KestravinV4::mod_netplay_options_identity(), "");
}

TEST_F(NetplayProfile, ContentIdentityAndSessionIdMatchIndependentDigests)
{
    PSXModNetplayProfile p = settings_profile();
    ASSERT_EQ(psx_mod_register_netplay_profile(&p), 1);
    // The standard 32-bit FNV-1a of "1.2", with aspect 1 folded in.
    EXPECT_EQ(psx_mod_netplay_session_id(0x12345678u), 0x12395CCFu);

    // The digests are over the fields with the NUL after each, the 31-byte
    // domain text first: worked out with another SHA-256 implementation.
    std::string ab;
    // 32 pairs make the 64 digits an options identity needs.
    for (int i = 0; i < 32; i++)
        ab += "ab";
    ASSERT_EQ(psx_mod_netplay_set_options_identity(ab.c_str()), 1);
    char out[65];
    ASSERT_EQ(psx_mod_netplay_content_identity("", out), 1);
    EXPECT_STREQ(out, "e730597d96efc2e48f718864723f546ffe7b168725d7a07ffced55e5e650d9ec");

    // The second digest moves all three inputs that can vary under one profile: aspect 2 instead
    // of 1, no options identity, and a base that is not empty.
    ASSERT_EQ(psx_mod_netplay_set_aspect(2), 1);
    ASSERT_EQ(psx_mod_netplay_set_options_identity(""), 1);
    std::string cd;
    for (int i = 0; i < 32; i++)
        cd += "CD";
    ASSERT_EQ(psx_mod_netplay_content_identity(cd.c_str(), out), 1);
    EXPECT_STREQ(out, "b645763c8c1343a6215e427867a3a62a7eb677f2bb2d54d2c3e6c7c369cbdfd6");
}

}  // namespace
