// What one call printed on standard output and standard error, for the
// mods tests that check the runtime's console lines.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kv_test {

struct Output {
    std::string out, err;
};

template <class F>
Output capture(F&& f)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

}  // namespace kv_test
