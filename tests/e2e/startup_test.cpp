#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/harness.h"

namespace {

using harness::run_sectr;

TEST(Startup, VersionReportsPrintAndPause) {
    struct Case {
        const char* variable;
        const char* expected;
    };
    const Case cases[] = {
        {"KEVER=", "4.3d [16bit]\n"},
        {"KEVERALL=0", "4.3d [16bit], Date: Oct 18 1998, Time: 09:30:04\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        auto start = std::chrono::steady_clock::now();
        auto r = run_sectr({}, {.env = {c.variable}});
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_GE(seconds, 1.9);
        EXPECT_LT(seconds, 10.0);
    }
}

TEST(Startup, BothReportsEachWithItsPause) {
    auto start = std::chrono::steady_clock::now();
    auto r = run_sectr({}, {.env = {"KEVER=1", "KEVERALL=1"}});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.out, "4.3d [16bit]\n4.3d [16bit], Date: Oct 18 1998, Time: 09:30:04\n");
    EXPECT_GE(seconds, 3.9);
}

TEST(Startup, WrongArgumentCountIsSilentSuccess) {
    for (auto args :
         {std::vector<std::string>{}, {"r", "a", "0", "1"}, {"r", "a", "0", "1", "f", "g"}}) {
        auto r = run_sectr(args, {.env = {"KEDEBUG=1"}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Startup, WrongModeWithoutTerminalShowsBannerOnStandardError) {
    harness::temp_dir dir;
    auto r = run_sectr({"x", "a", "0", "1", "f"}, {.env = {"KEDEBUG=1"}, .cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: sectr MODE DRIVE FIRST COUNT FILE\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Return="), std::string::npos);
}

}  // namespace
