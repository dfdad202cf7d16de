// The shared environment: a reader on another thread, as the presentation
// reads the fill switch at every present, always sees a whole value while
// the settings menus keep setting it and the environment keeps growing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/host_env.h"

using namespace KestravinV4;

TEST(HostEnv, AReaderSeesWholeValuesWhileAnotherThreadSetsAndAddsVariables)
{
    host_env_set("KV_HOST_ENV_TEST_FILL", "0");
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        char v[16];
        while (!done.load()) {
            if (!host_env_copy("KV_HOST_ENV_TEST_FILL", v, sizeof v) ||
                (std::string(v) != "0" && std::string(v) != "1"))
                bad++;
        }
    });
    for (int i = 0; i < 2000; i++) {
        host_env_set("KV_HOST_ENV_TEST_FILL", i % 2 ? "1" : "0");
        // New names make the C library move the whole environment.
        host_env_set(("KV_HOST_ENV_TEST_" + std::to_string(i)).c_str(), "x");
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);

    char v[4] = "?";
    EXPECT_FALSE(host_env_copy("KV_HOST_ENV_TEST_UNSET", v, sizeof v));
    EXPECT_STREQ(v, "");
    host_env_set("KV_HOST_ENV_TEST_LONG", "123456789");
    EXPECT_TRUE(host_env_copy("KV_HOST_ENV_TEST_LONG", v, sizeof v));
    EXPECT_STREQ(v, "123");
}
