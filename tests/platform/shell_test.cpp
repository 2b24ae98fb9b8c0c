// Commands through the shell: their status comes back, and nothing they start outlives them,
// in a PID namespace of their own or, where the kernel gives none, with the supervisor as the
// subreaper of what they orphan.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "tests/support/harness.h"

namespace {

bool running(int pid) {
    std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class ShellRun : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { shell_namespaces_override(GetParam()); }
    void TearDown() override { shell_namespaces_override(true); }
    harness::temp_dir dir;
    harness::current_dir cwd{dir.path()};
};

TEST_P(ShellRun, StatusComesBack) {
    EXPECT_EQ(shell_run("exit 3"), 3);
    EXPECT_EQ(shell_run("true"), 0);
    EXPECT_EQ(shell_run("kill -KILL $$"), -1);
}

// A process left in the background, in the command's group or in a session of its own, ends
// with the command: gone by the time the command's status is back.
TEST_P(ShellRun, WhatACommandStartsEndsWithIt) {
    for (const char* launcher : {"", "setsid "}) {
        SCOPED_TRACE(launcher);
        std::remove("pid.txt");
        // The pid from /proc, as this test sees it; the command's namespace numbers differ.
        std::string command = std::string(launcher) +
                              "sh -c 'read -r s </proc/self/stat; echo ${s%% *} >pid.txt; exec "
                              "sleep 333' >/dev/null 2>&1 &\n"
                              "while [ ! -s pid.txt ]; do sleep 0.01; done";
        EXPECT_EQ(shell_run(command.c_str()), 0);
        int pid = std::atoi(dir.read("pid.txt").c_str());
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(running(pid));
        kill(pid, SIGKILL);  // whatever the outcome
    }
}

INSTANTIATE_TEST_SUITE_P(Namespaces, ShellRun, ::testing::Values(true, false),
                         [](const auto& info) {
                             return info.param ? "OwnPidNamespace" : "SubreaperOnly";
                         });

}  // namespace
