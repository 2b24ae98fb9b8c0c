/*
 * Runs the sectr binary through the harness and checks its startup behaviour from outside: the
 * KEVER and KEVERALL version reports with their pauses, the usage banner for a wrong argument
 * count or mode, and the lone --help, -h and --version options. Each test sets the environment
 * and, where a file could be touched, a scratch directory as the working directory, then compares
 * standard output, standard error and exit status. The pauses are checked by timing the whole run
 * with a steady clock.
 */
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
        EXPECT_EQ(r.err, harness::usage_text());  // then the run as usual: no arguments
        EXPECT_EQ(r.status, 1);
        // A lower bound of 1.9 seconds fails if the pause is missing; the 10-second ceiling
        // catches a hang.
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
    // Two reports, each with its own pause of at least 1.9 seconds, give 3.9.
    EXPECT_GE(seconds, 3.9);
}

TEST(Startup, WrongArgumentCountShowsTheBanner) {
    // No arguments, four and six all fail, because exactly five (MODE DRIVE FIRST COUNT FILE) are
    // needed.
    for (auto args :
         {std::vector<std::string>{}, {"r", "a", "0", "1"}, {"r", "a", "0", "1", "f", "g"}}) {
        auto r = run_sectr(args, {.env = {"KEDEBUG=1"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, harness::usage_text());
    }
}

TEST(Startup, WrongModeWithoutTerminalShowsBannerOnStandardError) {
    harness::temp_dir dir;
    auto r = run_sectr({"x", "a", "0", "1", "f"}, {.env = {"KEDEBUG=1"}, .cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: sectr MODE DRIVE FIRST COUNT FILE\n"), std::string::npos) << r.err;
    // No Return= line shows that the run stopped before any sector work.
    EXPECT_EQ(r.err.find("Return="), std::string::npos);
}

// --help and -h print the banner's text on standard output: the same lines the banner
// shows, with no screen work; KEVER's report and pause do not come first.
TEST(Startup, LoneHelpPrintsTheBannerText) {
    harness::temp_dir dir;
    // A bad mode under KENOCLEAR=1 gives the reference banner that the help output must match byte
    // for byte.
    auto banner = run_sectr({"x", "a", "0", "1", "f"}, {.env = {"KENOCLEAR=1"}, .cwd = dir.path()});
    ASSERT_EQ(banner.status, 1);
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        // KEVER=1 is set so that a report printed before the help text would break the equality on
        // out.
        auto r = run_sectr({option}, {.env = {"KEVER=1", "KEDEBUG=1"}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, banner.err);
        EXPECT_EQ(r.err, "");
        // rfind with position 0 tests only whether out starts with this text.
        EXPECT_EQ(r.out.rfind("sectr - copies raw 512-byte sectors", 0), 0u) << r.out;
    }
}

TEST(Startup, LoneVersionPrintsTheFullReportWithoutPause) {
    // Both report variables are set, yet only the full report appears, and only once.
    auto r = run_sectr({"--version"}, {.env = {"KEVER=1", "KEVERALL=1", "KEDEBUG=1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "4.3d [16bit], Date: Oct 18 1998, Time: 09:30:04\n");
    EXPECT_EQ(r.err, "");
}

// Only the exact text as the one argument on the command line is an option; anything else
// is an argument like any other.
TEST(Startup, OptionsElsewhereAreOrdinaryArguments) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        bool banner;
    };
    const Case cases[] = {
        // Not five arguments: the banner of a wrong count, on standard error.
        {"with a second argument", {"--help", "x"}, {}, 1, true},
        {"other spelling", {"--Help"}, {}, 1, true},
        {"single dash long", {"-help"}, {}, 1, true},
        {"capital H", {"-H"}, {}, 1, true},
        {"trailing blank", {"--version "}, {}, 1, true},
        {"from default arguments", {}, {"KESECTR=--help"}, 1, true},
        {"in the mode's place", {"--help", "a", "0", "1", "f"}, {}, 1, true},
        {"version in the mode's place", {"--version", "a", "0", "1", "f"}, {}, 1, true},
    };
    harness::temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's env is copied so that KENOCLEAR=1 can be appended without changing the table.
        auto env = c.env;
        env.push_back("KENOCLEAR=1");
        auto r = run_sectr(c.args, {.env = env, .cwd = dir.path()});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find("Usage: sectr") != std::string::npos, c.banner) << r.err;
    }
}

// A report that cannot be written is no success.
TEST(Startup, UnwritableOutputFailsTheReport) {
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        // The shell redirects standard output to /dev/full, where every write fails; exec hands
        // the status straight from sectr, with $0 as the binary and $1 as the option.
        auto r = harness::run(
            {"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", harness::sectr_binary(), option});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
