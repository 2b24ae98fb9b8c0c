// Names that two runs may each want at the same time (a substitution's work and pipe files):
// a run claims one for as long as it uses it; another run waits for it or gives up, and
// removes only what no live run holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "tests/support/harness.h"

namespace {

using strings = std::vector<std::string>;

class Claim : public ::testing::Test {
  protected:
    // Another live run: a child process that claims `name` and holds it for `hold_ms`, then
    // gives it up. Returns once the child holds it.
    pid_t other_run_holding(const std::string& name, int hold_ms) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            int handle = host_file_claim(name.c_str(), 0);
            if (handle >= 0) (void)!write(handle, "theirs\n", 7);
            (void)!write(ready[1], handle >= 0 ? "y" : "n", 1);
            usleep(static_cast<useconds_t>(hold_ms) * 1000);
            if (handle >= 0) host_file_unclaim(handle, name.c_str());
            _exit(0);
        }
        close(ready[1]);
        char held = 0;
        EXPECT_EQ(read(ready[0], &held, 1), 1);
        close(ready[0]);
        EXPECT_EQ(held, 'y');
        return child;
    }

    harness::temp_dir dir;
    harness::current_dir cwd{dir.path()};
};

// A name another run holds is waited for and then refused, never removed: its file and its
// content stay.
TEST_F(Claim, ANameAnotherRunHoldsIsWaitedForAndRefused) {
    pid_t other = other_run_holding("~", 2000);
    const auto started = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(host_file_claim("~", 30), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));
    EXPECT_EQ(dir.read("~"), "theirs\n");
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

// A name given up while the run waits is taken then: a new file of the run's own.
TEST_F(Claim, ANameGivenUpInTimeIsTaken) {
    pid_t other = other_run_holding("pipe01.tmp", 200);
    int handle = host_file_claim("pipe01.tmp", 500);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(dir.read("pipe01.tmp"), "");
    waitpid(other, nullptr, 0);
    host_file_unclaim(handle, "pipe01.tmp");
    EXPECT_EQ(dir.list(), strings{});
}

// What no live run holds is stale (a run that was killed leaves its files): a file is
// removed and the name made anew, a link goes itself and its target stays, and so do a
// FIFO and a file whose only claim died with its run.
TEST_F(Claim, WhatNoRunHoldsIsRemovedFirst) {
    dir.write("target", "precious");
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a file left behind", [&] { dir.write("~", "old\n"); }},
        {"a link", [] { ASSERT_EQ(symlink("target", "~"), 0); }},
        {"a FIFO", [] { ASSERT_EQ(mkfifo("~", 0600), 0); }},
        {"the file of a run killed while it held it",
         [&] {
             pid_t other = other_run_holding("~", 10000);
             kill(other, SIGKILL);
             waitpid(other, nullptr, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        int handle = host_file_claim("~", 0);
        ASSERT_GE(handle, 0);
        struct stat st;
        ASSERT_EQ(lstat("~", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        host_file_unclaim(handle, "~");
        EXPECT_EQ(dir.list(), strings{"target"});
        EXPECT_EQ(dir.read("target"), "precious");
    }
}

// A name the run holds already is its own mistake: refused at once, not waited for.
TEST_F(Claim, ANameTheRunHoldsIsRefusedAtOnce) {
    int handle = host_file_claim("~", 0);
    ASSERT_GE(handle, 0);
    const auto started = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(host_file_claim((dir / "~").c_str(), 1000), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    host_file_unclaim(handle, "~");
    EXPECT_EQ(dir.list(), strings{});
}

}  // namespace
