// Child processes and loadable modules of the host layer: arguments reach
// the program untouched, its output arrives in chunks no larger than asked,
// its end is its status (a signal's too), it runs below our priority when
// asked, and a program or module that cannot be had says so.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include "platform/module.h"
#include "platform/process.h"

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
