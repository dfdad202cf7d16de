// Child processes and loadable modules of the host layer: arguments reach
// the program untouched, its output arrives in chunks no larger than asked,
// its end is its status (a signal's too), it runs below our priority when
// asked, and a program or module that cannot be had says so. A child that
// runs beside us gets exactly the environment block and directory given,
// its end is not held up by a grandchild keeping the pipe, and the group
// kill ends the grandchildren too. An awaited child shares our output.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_env.h"
#include "platform/module.h"
#include "platform/process.h"
#include "tests/support/process_gone.h"

using namespace KestravinV4;

namespace {

struct Output {
    std::string text;
    std::size_t largest = 0;
};
void collect(void* ctx, const char* bytes, std::size_t n)
{
    auto* o = static_cast<Output*>(ctx);
    o->text.append(bytes, n);
    o->largest = n > o->largest ? n : o->largest;
}

int run(const std::vector<std::string>& argv, Output* out, bool below_normal = false, std::size_t chunk = 511)
{
    return host_child_run(argv, below_normal, chunk, collect, out);
}

}  // namespace

TEST(HostChild, ArgumentsReachTheProgramAsTheyAre)
{
    Output o;
    EXPECT_EQ(run({"/usr/bin/printf", "%s|", "a \"quoted\" $HOME", "`x`; y", "*"}, &o), 0);
    EXPECT_EQ(o.text, "a \"quoted\" $HOME|`x`; y|*|");
}

TEST(HostChild, OutputAndErrorArriveInChunksAndTheStatusIsTheEnd)
{
    Output o;
    EXPECT_EQ(run({"/bin/sh", "-c", "head -c 3000 /dev/zero | tr '\\0' x; echo; echo err >&2; exit 7"}, &o, false, 100),
              7);
    EXPECT_EQ(o.text, std::string(3000, 'x') + "\nerr\n");
    EXPECT_LE(o.largest, 100u);

    Output killed;
    EXPECT_EQ(run({"/bin/sh", "-c", "kill -9 $$"}, &killed), 128 + 9);
    Output none;
    EXPECT_EQ(run({"/no/such/program"}, &none), -1);
    EXPECT_EQ(run({}, &none), -1);
}

TEST(HostChild, BelowNormalIsBelowOurs)
{
    const int ours = getpriority(PRIO_PROCESS, 0);
    Output normal, below;
    ASSERT_EQ(run({"/usr/bin/nice"}, &normal), 0);
    ASSERT_EQ(run({"/usr/bin/nice"}, &below, true), 0);
    EXPECT_EQ(std::stoi(normal.text), ours);
    EXPECT_GT(std::stoi(below.text), ours);
}

// An awaited child writes to our own output and error, reads nothing, and
// its end or its failure to start is the result.
TEST(HostChildWaited, ArgumentsOurOutputTheStatusAndTheStartError)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int start_error = -5;
    const int status = host_child_run_waited(
        {"/bin/sh", "-c", "printf '%s|' \"$1\" \"$2\"; cat; echo err >&2; exit 3", "sh", "a \"b\" $HOME", "`x`; *"},
        &start_error);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 3);
    EXPECT_EQ(start_error, 0);
    EXPECT_EQ(out, "a \"b\" $HOME|`x`; *|");
    EXPECT_EQ(err, "err\n");

    EXPECT_EQ(host_child_run_waited({"/bin/sh", "-c", "kill -9 $$"}, nullptr), 128 + 9);
    EXPECT_EQ(host_child_run_waited({"/no/such/program"}, &start_error), -1);
    EXPECT_EQ(start_error, ENOENT);
    EXPECT_EQ(host_child_run_waited({"/dev/null"}, &start_error), -1);
    EXPECT_EQ(start_error, EACCES);
}

TEST(HostModule, AModuleThatCannotBeOpenedSaysWhy)
{
    std::string why;
    EXPECT_EQ(host_module_open("/no/such/module.so", &why), nullptr);
    EXPECT_NE(why.find("/no/such/module.so"), std::string::npos) << why;
    HostModule* libc = host_module_open("libc.so.6", nullptr);
    ASSERT_NE(libc, nullptr);
    EXPECT_NE(host_module_symbol(libc, "printf"), nullptr);
    EXPECT_EQ(host_module_symbol(libc, "no_such_symbol_here"), nullptr);
    host_module_close(libc);
}

namespace {

// Everything the child writes until its end.
std::string read_all(HostChild* c)
{
    std::string out;
    char buf[64];
    long n;
    while ((n = host_child_read(c, buf, sizeof buf)) > 0)
        out.append(buf, (std::size_t)n);
    EXPECT_EQ(n, 0);
    return out;
}

}  // namespace

TEST(HostChildBeside, RunsWithExactlyTheBlockAndDirectoryGiven)
{
    setenv("KV_TEST_OURS", "ours", 1);
    HostChild c;
    ASSERT_EQ(1, host_child_start({{"/bin/sh", "-c", "echo \"$KV_A|${KV_TEST_OURS-unset}\"; pwd; echo err >&2; exit 3"},
                                  {"KV_A=a value"}, "/tmp"},
                                 &c));
    EXPECT_EQ(read_all(&c), "a value|unset\n/tmp\nerr\n");
    EXPECT_EQ(host_child_wait(&c), 3);
    host_child_release(&c);
    EXPECT_EQ(c.pid, -1);

    EXPECT_EQ(0, host_child_start({{"/no/such/program"}, {}, ""}, &c));
    EXPECT_EQ(c.pid, -1);
    EXPECT_EQ(0, host_child_start({{}, {}, ""}, &c));
    unsetenv("KV_TEST_OURS");
}

TEST(HostChildBeside, EnvironmentBlockReplacesAndAddsWithoutTouchingOurs)
{
    setenv("KV_TEST_KEEP", "kept", 1);
    setenv("KV_TEST_SWAP", "old", 1);
    const std::vector<std::string> block = host_env_block({{"KV_TEST_SWAP", "new"}, {"KV_TEST_ADD", "added"}});
    auto count = [&](const std::string& entry) { return std::count(block.begin(), block.end(), entry); };
    EXPECT_EQ(count("KV_TEST_KEEP=kept"), 1);
    EXPECT_EQ(count("KV_TEST_SWAP=new"), 1);
    EXPECT_EQ(count("KV_TEST_SWAP=old"), 0);
    EXPECT_EQ(count("KV_TEST_ADD=added"), 1);
    EXPECT_STREQ(std::getenv("KV_TEST_SWAP"), "old");
    EXPECT_EQ(std::getenv("KV_TEST_ADD"), nullptr);
    unsetenv("KV_TEST_KEEP");
    unsetenv("KV_TEST_SWAP");
}

TEST(HostChildBeside, AGrandchildHoldingThePipeDoesNotHoldTheEnd)
{
    HostChild c;
    ASSERT_EQ(1, host_child_start({{"/bin/sh", "-c", "sleep 30 & echo $!"}, {}, ""}, &c));
    const std::string out = read_all(&c);
    EXPECT_EQ(host_child_wait(&c), 0);
    const int grandchild = std::atoi(out.c_str());
    ASSERT_GT(grandchild, 0) << out;
    EXPECT_EQ(kill(grandchild, 0), 0);
    host_child_kill_group(&c);
    host_child_release(&c);
    EXPECT_TRUE(kv_test::process_gone(grandchild));
}

TEST(HostChildBeside, TheGroupKillEndsTheChildAndWhatItStarted)
{
    HostChild c;
    ASSERT_EQ(1, host_child_start({{"/bin/sh", "-c", "sleep 30 & echo $!; sleep 30"}, {}, "", true}, &c));
    char buf[32] = {};
    ASSERT_GT(host_child_read(&c, buf, sizeof buf - 1), 0);
    const int grandchild = std::atoi(buf);
    ASSERT_GT(grandchild, 0);
    // Both are in the child's group, below our priority.
    EXPECT_EQ(getpgid(grandchild), c.pid);
    EXPECT_GT(getpriority(PRIO_PROCESS, (id_t)grandchild), getpriority(PRIO_PROCESS, 0));
    host_child_kill_group(&c);
    EXPECT_EQ(host_child_wait(&c), 128 + 9);
    host_child_release(&c);
    EXPECT_TRUE(kv_test::process_gone(grandchild));
}
