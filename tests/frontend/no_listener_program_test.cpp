// The shipped program never starts the debug server: while a headless run
// of the default title goes on, none of its sockets listens on any port.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/frontend/installation.h"
#include "tests/support/run_program.h"

namespace {

// Inodes of the listening TCP sockets the kernel lists (IPv4 and IPv6).
std::set<unsigned long> listening_inodes()
{
    std::set<unsigned long> out;
    // A table that can't be opened adds nothing, because the first getline fails and the loop
    // never starts.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
            unsigned long inode = 0;
            // The queue pair and the timer pair are each one colon-joined word, which makes the
            // inode the tenth field.
            f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            // The state is in hex; 0A is 10, TCP's LISTEN.
            if (state == "0A")
                out.insert(inode);
        }
    }
    return out;
}

// The socket inodes of our child processes.
std::set<unsigned long> child_socket_inodes(int* children)
{
    std::set<unsigned long> out;
    *children = 0;
    // A children file names only the processes started by that one thread, so every thread of this
    // process is visited.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        int pid;
        while (list >> pid) {
            ++*children;
            // A child may exit between being listed and being read; the error code then leaves an
            // empty range instead of throwing, and the child still counts.
            std::error_code ec;
            for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                std::error_code lec;
                const std::string target = std::filesystem::read_symlink(fd.path(), lec).string();
                unsigned long inode;
                // A link reading socket:[4711] yields 4711, while files and pipes don't match. A
                // descriptor closed meanwhile sets lec and is skipped.
                if (!lec && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1)
                    out.insert(inode);
            }
        }
    }
    return out;
}

class NoListener : public kv_test::InstallationTest {};

TEST_F(NoListener, AHeadlessRunOfTheDemoNeverListens)
{
    int looks = 0, listening = 0;
    kv_test::SignalPlan watch;
    watch.on_output = [&](const std::string&, const std::string&) {
        int children = 0;
        const std::set<unsigned long> mine = child_socket_inodes(&children);
        // Without a child there is nothing to observe, so this call doesn't count as a look.
        if (!children)
            return;
        looks++;
        // Matching by inode leaves out listeners that belong to other processes on the machine. A
        // socket seen in several looks is added each time, which is harmless as the expected sum
        // is zero.
        for (unsigned long inode : listening_inodes())
            listening += static_cast<int>(mine.count(inode));
    };
    const kv_test::ProgramResult r =
        kv_test::run_program({(dir / "kestravin-run").string(), "--headless", "--game", KV_RUN_GAME},
                             {{"PSX_HEADLESS", ""}, {"PSX_NETPLAY", ""}}, dir / "work", watch);
    ASSERT_EQ(r.status, 0) << r.err;
    // Guards against an empty pass: with no look taken, the listening count would be zero as well.
    EXPECT_GT(looks, 0);
    EXPECT_EQ(listening, 0);
    // The sockets are only sampled at moments, so the program's whole standard output is searched
    // too.
    EXPECT_EQ(r.out.find("debug server"), std::string::npos);
}

}  // namespace
