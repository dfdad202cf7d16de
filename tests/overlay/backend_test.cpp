// Back-end selection: the configured name, the environment override over it
// and the gcc toolchain's presence, as a table.
#include <gtest/gtest.h>

#include <cstdlib>

#include "overlay/overlay_backend.h"

namespace {

// A known override replaces the configured name, and an unknown or empty one leaves it. After that
// "gcc" and "tcc" stand as they are, "auto-no-gcc" gives tcc, and "auto", a missing name or an
// unknown one follows the gcc flag.
TEST(OverlayBackend, ConfigurationOverrideAndGccDecide)
{
    struct {
        const char* configured;
        const char* env;   // null: unset
        int gcc;
        uint32_t id;
    } cases[] = {
        {"auto-no-gcc", nullptr, 1, OVERLAY_BACKEND_TCC},
        {"gcc", nullptr, 0, OVERLAY_BACKEND_GCC},   // stays gcc without one
        {"tcc", nullptr, 1, OVERLAY_BACKEND_TCC},
        {nullptr, nullptr, 1, OVERLAY_BACKEND_GCC},
        {nullptr, nullptr, 0, OVERLAY_BACKEND_TCC},
        {"", nullptr, 1, OVERLAY_BACKEND_GCC},
        {"GCC", nullptr, 0, OVERLAY_BACKEND_TCC},   // names are exact
        {"tcc", "clang", 1, OVERLAY_BACKEND_TCC},   // an unknown override is ignored
        {"tcc", "", 1, OVERLAY_BACKEND_TCC},
        {"gcc", "auto", 0, OVERLAY_BACKEND_TCC},
        {"tcc", "auto", 1, OVERLAY_BACKEND_GCC},
        {"tcc", "gcc", 0, OVERLAY_BACKEND_GCC},
        {"gcc", "auto-no-gcc", 1, OVERLAY_BACKEND_TCC},
        {"gcc", "tcc", 1, OVERLAY_BACKEND_TCC},
    };
    for (const auto& c : cases) {
        // Each row sets or removes the variable, so no row sees the override of the one before it.
        if (c.env)
            setenv("PSX_OVERLAY_BACKEND", c.env, 1);
        else
            unsetenv("PSX_OVERLAY_BACKEND");
        EXPECT_EQ(overlay_backend_resolve(c.configured, c.gcc), c.id)
            << (c.configured ? c.configured : "(none)") << " / " << (c.env ? c.env : "(unset)") << " / gcc " << c.gcc;
        // Resolving also records the result, which later callers read without passing the inputs
        // again.
        EXPECT_EQ(overlay_backend_active(), c.id);
    }
    // Leaves the environment without an override for whatever runs next in this process.
    unsetenv("PSX_OVERLAY_BACKEND");
}

TEST(OverlayBackend, Names)
{
    EXPECT_STREQ(overlay_backend_name(OVERLAY_BACKEND_GCC), "gcc");
    EXPECT_STREQ(overlay_backend_name(OVERLAY_BACKEND_TCC), "tcc");
    EXPECT_STREQ(overlay_backend_name(OVERLAY_BACKEND_AUTO_NO_GCC), "auto-no-gcc");
    EXPECT_STREQ(overlay_backend_name(OVERLAY_BACKEND_AUTO), "auto");
    // NONE and an unknown id share the name of AUTO, so a name does not lead back to one id.
    EXPECT_STREQ(overlay_backend_name(OVERLAY_BACKEND_NONE), "auto");
    EXPECT_STREQ(overlay_backend_name(99), "auto");
}

}  // namespace
