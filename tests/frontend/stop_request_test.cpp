// The stop request's handler, in a child process: the first SIGINT or
// SIGTERM is recorded and the process goes on to end the run itself; a
// second, while that end runs, ends the process at once with 128 plus its
// signal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "frontend/stop_request.h"

TEST(StopRequest, TheFirstSignalIsRecordedASecondEndsTheProcessAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            stop_request_install();
            if (stop_request_signal() != 0 || stop_request_exit_status() != 0)
                std::_Exit(1);
            std::raise(SIGINT);
            if (stop_request_signal() != SIGINT || stop_request_exit_status() != 130 ||
                std::string(stop_request_name()) != "SIGINT")
                std::_Exit(2);
            std::raise(SIGTERM);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(143), "");
}
