// The environment switches the renderer reads once, at first use, as a run
// reads them at its start. A suite that sets one has them read again
// before its tests and after them: otherwise a test earlier in the same
// process (which read them unset) decides what the suite sees, and the
// suite's values reach the tests after it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "render/framegen/render_pass_internal.h"
#include "render/gl/gl_internal.h"

namespace kv_gl_test {

inline void switches_unread()
{
    s_pbo_upload = -1;
    s_wst_full = -1;
    s_rp_verify = -1;
    s_pgxp_near_read = s_pgxp_tol_read = s_pgxp_seam_px_read = s_pgxp_log_read = false;
    if (s_pgxp_log) {
        std::fclose(s_pgxp_log);
        s_pgxp_log = nullptr;
    }
}

// Sets the variables (name, value) and has the switches read again; its
// destructor unsets them and has them read again.
class EnvSwitches {
public:
    EnvSwitches(std::initializer_list<std::pair<const char*, const char*>> vars)
    {
        for (const auto& [name, value] : vars) {
            if (n_ < k_max)
                names_[n_++] = name;
            setenv(name, value, 1);
        }
        switches_unread();
    }
    ~EnvSwitches()
    {
        for (int i = 0; i < n_; i++)
            unsetenv(names_[i]);
        switches_unread();
    }
    EnvSwitches(const EnvSwitches&) = delete;
    EnvSwitches& operator=(const EnvSwitches&) = delete;

private:
    static constexpr int k_max = 8;
    const char* names_[k_max] = {};
    int n_ = 0;
};

}  // namespace kv_gl_test
