// Arming per game from configuration, a mod's request and the environment;
// checkpoints that take every shadow change of a render pass back.
#include <cstdlib>

#include "tests/enhance/pgxp_test.h"

using namespace pgxptest;

namespace {

constexpr uint32_t k_sw = 0x2B, t0 = 8, t1 = 9, a0 = 4;
// The order matches Case::env below, which is applied by index.
constexpr const char* k_env[] = {"PSX_GEOMETRY_CORRECTION", "PSX_PERSPECTIVE_TEXTURING", "PSX_PGXP_CPU_MODE",
                                 "PSX_PGXP_CULLING"};

// What arming sets outlives a test, so each one starts with the variables unset and the session
// reset, and leaves tracking off for whatever runs next in the process.
class Arming : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* e : k_env)
            unsetenv(e);
        psx_pgxp_session_reset();
    }
    void TearDown() override
    {
        SetUp();
        const PGXPSessionRequest off{};
        // An all-zero request switches everything off, but it also sets the tolerance to -1 and
        // the position fallback to 0. The two setters therefore have to come after it.
        psx_pgxp_session_arm(nullptr, &off, nullptr);
        pgxp_set_tolerance(0.5f);
        pgxp_set_position_fallback(1);
    }
};

// The cases show who wins. A 0 in the environment beats both the mod and the configuration for
// geometry, and culling then stays off although the environment and the mod ask for it. With
// mod_only set, configured features wait for a mod's request. "0x1" starts with 0 and counts as
// off, while "yes" counts as on.
TEST_F(Arming, TheEnvironmentThenTheModThenTheConfigurationDecide)
{
    struct Case {
        const char* what;
        const char* env[4];  // G, P, C, K; null: unset
        int mod, mod_cpu, mod_cull;
        int geometry, perspective, cpu, mod_only, netplay;  // configured, asked for
        PGXPSessionChoice want;
    } cases[] = {
        {"geometry switched off by the environment", {"0", nullptr, nullptr, "1"}, 1, 1, 1, 1, 1, 1, 0, 0, {0, 1, 1, 0}},
        {"the mod alone", {}, 1, 1, 0, 0, 0, 0, 0, 0, {1, 1, 1, 0}},
        {"culling from the environment", {nullptr, nullptr, nullptr, "1"}, 0, 0, 0, 1, 0, 0, 0, 0, {1, 0, 0, 1}},
        {"netplay: no culling", {nullptr, nullptr, nullptr, "1"}, 0, 0, 0, 1, 0, 0, 0, 1, {1, 0, 0, 0}},
        {"mod only, no request", {}, 0, 0, 0, 1, 1, 0, 1, 0, {0, 0, 0, 0}},
        {"an empty or 0-led value is off", {"", "0x1", "yes", nullptr}, 0, 0, 0, 1, 1, 0, 0, 0, {0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        // Clears the previous case's variables first, since a null entry below sets nothing and
        // would otherwise inherit them.
        SetUp();
        for (int i = 0; i < 4; i++)
            if (c.env[i])
                setenv(k_env[i], c.env[i], 1);
        pgxp_mod_request(c.mod, c.mod_cpu, c.mod_cull);
        PGXPSessionChoice out{};
        PGXPSessionSources src{};
        PGXPSessionRequest request{};
        request.geometry_correction = c.geometry;
        request.perspective_texturing = c.perspective;
        request.cpu_tracking = c.cpu;
        request.mod_only = c.mod_only;
        request.netplay = c.netplay;
        // The choice is both returned and written to out. The other callers here pass null for out
        // and src, so both are optional.
        const PGXPSessionChoice got = psx_pgxp_session_arm(&out, &request, &src);
        EXPECT_EQ(got.geometry_correction, c.want.geometry_correction) << c.what;
        EXPECT_EQ(got.perspective_texturing, c.want.perspective_texturing) << c.what;
        EXPECT_EQ(got.cpu_tracking, c.want.cpu_tracking) << c.what;
        EXPECT_EQ(got.culling, c.want.culling) << c.what;
        EXPECT_EQ(out.culling, got.culling) << c.what;
        EXPECT_EQ(src.mod_request, c.mod) << c.what;
        // What was chosen is what runs.
        EXPECT_EQ(pgxp_enabled(), got.geometry_correction || got.perspective_texturing) << c.what;
        EXPECT_EQ(pgxp_cpu_mode(), got.cpu_tracking) << c.what;
        EXPECT_EQ(pgxp_culling(), got.culling) << c.what;
        // The request is taken: a second arming no longer sees it.
        EXPECT_EQ(pgxp_mod_requested(nullptr, nullptr), 0) << c.what;
    }
}

TEST_F(Arming, WithoutAConfiguredToleranceOnlyTheIntegerTestApplies)
{
    PGXPSessionRequest r{};
    psx_pgxp_session_arm(nullptr, &r, nullptr);
    // -1 and not the request's zero: a value counts only with its present flag, which keeps a
    // missing tolerance apart from a configured 0.
    EXPECT_EQ(pgxp_tolerance(), -1.0f);
    EXPECT_EQ(pgxp_position_fallback(), 0);
    r.tolerance = 0.25f;
    r.tolerance_present = 1;
    r.position_fallback = 1;
    r.position_fallback_present = 1;
    psx_pgxp_session_arm(nullptr, &r, nullptr);
    EXPECT_EQ(pgxp_tolerance(), 0.25f);
    EXPECT_EQ(pgxp_position_fallback(), 1);
}

// ---- checkpoints ----------------------------------------------------------------------------------

void store(uint32_t address, uint32_t value, double x)
{
    // Each call also leaves the value in t0. y is always 1.0, so callers pack 1 as the high half.
    seed(t0, value, fix(x), fix(1));
    psx_pgxp_store(nullptr, itype(k_sw, a0, t0, 0), address, value);
}

// The changes inside cover RAM, the scratchpad, registers and the generation. The first word is
// written twice, so rollback must reach the state before the checkpoint, 5.5, and not the
// intermediate 7.25.
TEST_F(Tracking, OnlyTheOutermostRollbackRestoresTheShadows)
{
    store(0x80003000u, pack(5, 1), 5.5);
    store(0x1F800020u, pack(6, 1), 6.5);
    pgxp_checkpoint_begin();
    pgxp_checkpoint_begin();
    store(0x80003000u, pack(7, 1), 7.25);
    store(0x80003000u, pack(8, 1), 8.25);
    store(0x1F800020u, pack(9, 1), 9.25);
    psx_pgxp_alu(nullptr, itype(0x0F, 0, t1, 3), 0x30000u, 0, 0);
    // Makes every shadow stale, so the rollback has to bring back the generation as well as the
    // contents.
    pgxp_invalidate_all();
    pgxp_checkpoint_rollback();
    EXPECT_FALSE(word(0x80003000u).current) << "the inner rollback restores nothing";
    pgxp_checkpoint_rollback();
    EXPECT_TRUE(word(0x80003000u).current);
    EXPECT_EQ(word(0x80003000u).x, fix(5.5));
    EXPECT_EQ(word(0x80003000u).value, pack(5, 1));
    EXPECT_EQ(word(0x1F800020u).x, fix(6.5));
    // t0 was last seeded before the checkpoint by the scratchpad store, hence 6.5. t1 had no
    // current shadow then and must have none again.
    EXPECT_EQ(reg(t0).x, fix(6.5));
    EXPECT_FALSE(reg(t1).current);
    EXPECT_EQ(pgxp_test_active(), 1);
    // Once more: the log starts empty.
    pgxp_checkpoint_begin();
    store(0x80003000u, pack(7, 1), 7.25);
    pgxp_checkpoint_rollback();
    EXPECT_EQ(word(0x80003000u).x, fix(5.5));
}

TEST_F(Tracking, AGenerationWrapInsideACheckpointInvalidatesEverythingAtRollback)
{
    // One step before the wrap: the next invalidation clears all shadows and restarts the
    // generation at 1. The old state cannot be trusted after that, so rollback leaves everything
    // stale instead of restoring 5.5.
    pgxp_test_set_generation(0xFFFFFFFFu);
    store(0x80003000u, pack(5, 1), 5.5);
    pgxp_checkpoint_begin();
    pgxp_invalidate_all();
    pgxp_checkpoint_rollback();
    EXPECT_FALSE(word(0x80003000u).current);
    EXPECT_FALSE(reg(t0).current);
}

TEST_F(Tracking, ACapturedWordSaysWhetherItsShadowBelongsToTheValue)
{
    store(0x80003000u, pack(5, 1), 5.5);
    PGXPWordShadow r{};
    // 0xA0203000 is the uncached alias of the same word, one 2 MiB mirror up. The record holds the
    // plain RAM offset 0x3000, and the flags sit in the upper 16 bits of z_flags.
    ASSERT_EQ(pgxp_capture_word_shadow(0xA0203000u, pack(5, 1), &r), 1);
    EXPECT_EQ(r.address, 0x3000u);
    EXPECT_EQ(r.valid, 1u);
    EXPECT_EQ(r.x, fix(5.5));
    EXPECT_EQ(r.z_flags >> 16, k_x | k_y);
    // A value mismatch is still a successful capture; only valid tells that the precision does not
    // belong to the value.
    ASSERT_EQ(pgxp_capture_word_shadow(0x80003000u, pack(6, 1), &r), 1);
    EXPECT_EQ(r.valid, 0u) << "the word holds another value";
    // Refused are an I/O register, an address that is not word-aligned, a segment outside the RAM
    // aliases, and the BIOS ROM.
    for (uint32_t bad : {0x1F801070u, 0x80003002u, 0xC0003000u, 0xBFC00000u})
        EXPECT_EQ(pgxp_capture_word_shadow(bad, 0, &r), 0) << std::hex << bad;
    EXPECT_EQ(pgxp_capture_word_shadow(0x80003000u, 0, nullptr), 0);
}

TEST_F(Tracking, ACapturedWordIsPutBackOnlyInsideItsCheckpoint)
{
    store(0x80003000u, pack(5, 1), 5.5);
    PGXPWordShadow r{};
    pgxp_capture_word_shadow(0x80003000u, pack(5, 1), &r);
    EXPECT_EQ(pgxp_restore_word_shadow(0x80003000u, pack(5, 1), &r), 0) << "no checkpoint";
    pgxp_checkpoint_begin();
    // Same integer value but another fraction, so reading 5.5 afterwards proves that the captured
    // shadow was written back.
    store(0x80003000u, pack(5, 1), 5.75);
    EXPECT_EQ(pgxp_restore_word_shadow(0x80003000u, pack(7, 1), &r), 0) << "another value";
    EXPECT_EQ(pgxp_restore_word_shadow(0x80004000u, pack(5, 1), &r), 0) << "another word";
    ASSERT_EQ(pgxp_restore_word_shadow(0x80003000u, pack(5, 1), &r), 1);
    EXPECT_EQ(word(0x80003000u).x, fix(5.5));
    // The relocated form accepts a different address, which the plain restore has just refused,
    // but is still given the value that was captured.
    ASSERT_EQ(pgxp_restore_relocated_word_shadow(0x80004000u, pack(5, 1), &r), 1);
    EXPECT_TRUE(word(0x80004000u).current);
    EXPECT_EQ(word(0x80004000u).x, fix(5.5));
    pgxp_checkpoint_rollback();
    EXPECT_FALSE(word(0x80004000u).current) << "the restore is rolled back too";
}

}  // namespace
