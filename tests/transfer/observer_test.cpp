// The observer's XBATCH lines, exactly, on a clock the test sets: what a person reads while a
// run goes, at its end, and when a signal ends it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/runtime.h"
#include "transfer/transfer.h"

namespace {

// Tests the exact bytes run_observer writes to standard error, against a fake clock. Each helper
// sets the global `now` in hundredths before a call, so the observer reads exactly that time
// through test_clock. shown() captures standard error around one observer's begin, reached and
// finish calls. interrupted() runs an observer in a forked child, raises a signal there, and
// collects what the child wrote through a pipe and how it ended. Expected texts include every
// trailing blank, CR and LF.
int64_t now = 0;  // hundredths of a second
int64_t test_clock() {
    return now;
}

// One step of a run: at `at` hundredths, `done` sectors reached (or, `last`, the run's end).
struct step {
    int64_t at;
    sector_t done;
    bool last = false;
};

// What the observer of a run of `count` sectors from `first` prints for `steps`.
std::string shown(sector_t first, sector_t count, const std::vector<step>& steps,
                  bool progress = true, bool blocks = true) {
    set_prog_name("sectr");
    // Resets the clock so each call starts its run at time 0, whatever the call before left.
    now = 0;
    testing::internal::CaptureStderr();
    {
        // The inner block ends the observer's life before the capture stops, so anything written
        // while it is destroyed is part of the result.
        run_observer observer(false, progress, test_clock);
        observer.begin(first, count, blocks);
        for (const step& s : steps) {
            now = s.at;
            if (s.last) {
                observer.finish(s.done);
            } else {
                observer.reached(s.done);
            }
        }
    }
    return testing::internal::GetCapturedStderr();
}

TEST(Progress, TheLinesOfARun) {
    struct Case {
        const char* name;
        sector_t count;
        std::vector<step> steps;
        std::string err;
    };
    // First case: 923648 sectors of 512 bytes are 451 MiB after 500 hundredths (5 s), giving 90.2
    // MiB/s. 1048576 sectors at 5.4 s are 512 MiB, 512 / 5.4 = 94.8. The total of 1.50 GiB in 17.3
    // s gives 88.8.
    const Case cases[] = {
        {"a tenth of a second apart at most, each over the one before, the total last",
         3145728,
         {{5, 2048}, {10, 4096}, {15, 6144}, {500, 923648}, {540, 1048576}, {1730, 3145728, true}},
         "4096 of 3145728 sectors (2.00 MiB) 0% 20.0 MiB/s 1:17 left\r"
         "923648 of 3145728 sectors (451 MiB) 29% 90.2 MiB/s 13 s left\r"
         "1048576 of 3145728 sectors (512 MiB) 33% 94.8 MiB/s 11 s left\r"
         "3145728 of 3145728 sectors (1.50 GiB) in 17.3 s, 88.8 MiB/s  \n"},
        {"a shorter line blanks out what the one before left",
         4096,
         {{10, 2048}, {20, 4096}, {25, 4096, true}},
         "2048 of 4096 sectors (1.00 MiB) 50% 10.0 MiB/s 1 s left\r"
         "4096 of 4096 sectors (2.00 MiB) 100% 10.0 MiB/s 0 s left\r"
         "4096 of 4096 sectors (2.00 MiB) in 0.3 s, 8.00 MiB/s    \n"},
        {"nothing moved yet: no rate, no time left",
         200,
         {{10, 0}, {11, 0, true}},
         "0 of 200 sectors (0 B) 0% 0 B/s --:-- left\r"
         "0 of 200 sectors (0 B) in 0.1 s, 0 B/s    \n"},
        {"a run quicker than the clock's tick has no rate",
         128,
         {{0, 128, true}},
         "128 of 128 sectors (64.0 KiB) in 0.0 s\n"},
        {"a run that failed ends with the count it reached",
         1200,
         {{3, 1000, true}},
         "1000 of 1200 sectors (500 KiB) in 0.0 s, 16.3 MiB/s\n"},
        {"an hour and more",
         8000000,
         {{6000, 20000}, {6000, 20000, true}},
         "20000 of 8000000 sectors (9.77 MiB) 0% 167 KiB/s 6:39:00 left\r"
         "20000 of 8000000 sectors (9.77 MiB) in 1:00, 167 KiB/s       \n"},
        {"days, and past 999 days",
         sector_t{1} << 40,
         {{100 * 3600 * 10, sector_t{1} << 30}, {100 * 3600 * 10 + 10, 4096}},
         "1073741824 of 1099511627776 sectors (512 GiB) 0% 14.6 MiB/s 426 days left\r"
         "4096 of 1099511627776 sectors (2.00 MiB) 0% 58 B/s 999+ days left        \r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every run starts at sector 0, and the whole captured text must match byte for byte.
        EXPECT_EQ(shown(0, c.count, c.steps), c.err);
    }
}

// Three figures in binary units, the unit changing before a fourth figure would show.
TEST(Progress, BytesInBinaryUnits) {
    struct Case {
        sector_t done;
        const char* bytes;
    };
    // 1999 sectors are 1023488 bytes, 999.5 KiB, which would need a fourth figure, so the unit
    // becomes MiB: 1023488 / 1048576 = 0.976, shown as 0.98.
    const Case cases[] = {{1, "512 B"},
                          {2, "1.00 KiB"},
                          {19, "9.50 KiB"},
                          {20, "10.0 KiB"},
                          {199, "99.5 KiB"},
                          {200, "100 KiB"},
                          {1998, "999 KiB"},
                          {1999, "0.98 MiB"},
                          {2048, "1.00 MiB"},
                          {2097152, "1.00 GiB"},
                          {sector_t{1} << 40, "512 TiB"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.done);
        // Each run ends at 100 hundredths, one second, so the rate shows the same figures as the
        // bytes.
        EXPECT_EQ(shown(0, c.done, {{100, c.done, true}}),
                  std::to_string(c.done) + " of " + std::to_string(c.done) + " sectors (" +
                      c.bytes + ") in 1.0 s, " + c.bytes + "/s\n");
    }
}

// A rescue's lines end with the sectors found bad so far, while it goes and at its end.
TEST(Progress, ARescueCountsItsBadSectors) {
    set_prog_name("sectr");
    now = 0;
    testing::internal::CaptureStderr();
    {
        run_observer observer(false, true, test_clock);
        observer.rescuing();
        observer.begin(0, 4096, true);
        now = 10;
        observer.reached(2048);
        // Both are told after the line at 2048 was printed, so only the next line and the total
        // count them.
        observer.bad(2050, "read of sector 2050 failed: Input/output error");
        observer.bad(2051, "read of sector 2051 failed: Input/output error");
        now = 20;
        observer.reached(4096);
        now = 25;
        observer.finish(4096);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "2048 of 4096 sectors (1.00 MiB) 50% 10.0 MiB/s 1 s left, 0 bad\r"
              "4096 of 4096 sectors (2.00 MiB) 100% 10.0 MiB/s 0 s left, 2 bad\r"
              "4096 of 4096 sectors (2.00 MiB) in 0.3 s, 8.00 MiB/s, 2 bad    \n");
}

// Every line fits 80 columns, with room for the cursor, however large the counts and
// whatever the pace: a 2^40-sector run, from a sector a week to the fastest clock tick.
TEST(Progress, EveryLineFitsEightyColumns) {
    const sector_t count = sector_t{1} << 40;
    size_t widest = 0;
    for (sector_t done : {sector_t{1}, sector_t{999}, count / 3, count - 1, count}) {
        // 6048000 hundredths is one week, times 52 about a year; 10 and 99 hundredths cover runs
        // shorter than a second.
        for (int64_t at : {int64_t{10}, int64_t{99}, int64_t{360000}, int64_t{6048000} * 52}) {
            std::string err = shown(0, count, {{at, done}, {at, done, true}});
            size_t start = 0;
            for (size_t i = 0; i < err.size(); ++i) {
                if (err[i] != '\r' && err[i] != '\n') continue;
                std::string line = err.substr(start, i - start);
                // Trailing blanks only wipe the line before and do not count; an all-blank line
                // gives npos + 1, which is 0.
                widest = std::max(widest, line.find_last_not_of(' ') + 1);
                start = i + 1;
            }
        }
    }
    // 79 leaves the eightieth column for the cursor.
    EXPECT_LE(widest, 79u);
}

// Runs of fewer than 128 sectors and runs without XBATCH show nothing.
TEST(Progress, NothingWithoutXbatchOrForAShortRun) {
    std::vector<step> steps = {{20, 64}, {40, 127, true}};
    // 127 sectors with the last argument false.
    EXPECT_EQ(shown(0, 127, steps, true, false), "");
    // Progress off, even for a run of 5000 sectors.
    EXPECT_EQ(shown(0, 5000, {{20, 2048}, {40, 5000, true}}, false, true), "");
}

// ---------------------------------------------------------------- interrupted

// What a process prints on standard error when `signal_number` ends it after `act` has
// told an observer of its run, and how it ended.
struct ended {
    std::string err;
    int status;
};

// Runs in a child because the signal ends the process. The parent reads the pipe until it is
// closed, then maps the exit to a shell-style status.
template <typename Act>
ended interrupted(int signal_number, Act act) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t child = fork();
    if (child == 0) {
        // Standard error now goes into the pipe. Both original ends are closed so that the only
        // write end left is stderr, which closes when the child dies.
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        set_prog_name("sectr");
        // Called in the child only, so whatever it installs stays out of the test process.
        interruption_install();
        now = 0;
        run_observer observer(false, true, test_clock);
        act(observer);
        raise(signal_number);
        // Reached only if the signal did not end the child. _exit skips atexit handlers and the
        // test framework's teardown in the copied process.
        _exit(0);
    }
    // Without this close, the parent would hold a write end itself and read would never see end of
    // file.
    close(out[1]);
    ended result;
    char buffer[512];
    // Draining the pipe before waitpid lets the child write any amount without blocking on a full
    // pipe.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) result.err.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A signal-killed child and a child that exits with 128 plus the signal give the same number;
    // SIGINT's 2 gives 130.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TEST(Interrupted, TheLineIsFinishedAndTheSectorTold) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        auto r = interrupted(sig, [](run_observer& o) {
            o.begin(100, 3145728, true);
            now = 500;
            o.reached(923648);  // shown: the line that the interruption finishes
            now = 505;
            o.reached(925696);  // not shown yet: the sector told is its end all the same
        });
        EXPECT_EQ(r.status, 128 + sig);
        // The run began at sector 100, so the sector told is 100 + 925696 = 925796.
        EXPECT_EQ(r.err,
                  "923648 of 3145728 sectors (451 MiB) 29% 90.2 MiB/s 13 s left\r"
                  "\r925696 of 3145728 sectors (452 MiB) in 5.1 s, 89.5 MiB/s    \n"
                  "sectr: stopped at sector 925796\n");
    }
}

TEST(Interrupted, WhatEachMomentOfTheRunPrints) {
    struct Case {
        const char* name;
        void (*act)(run_observer&);
        std::string err;
    };
    const Case cases[] = {
        {"before the first sector", [](run_observer& o) { o.begin(7, 4096, true); },
         "\r0 of 4096 sectors (0 B) in 0.0 s\nsectr: stopped at sector 7\n"},
        {"going backwards, the sectors above the one told have moved",
         [](run_observer& o) {
             o.begin(1000, 10240, true);
             o.backwards(1000, 8192);
             now = 5;
             // Going backwards over 1000…9191, 2048 sectors done are 7144…9191, so the told sector
             // is 9192 − 2048 − 1 = 7143.
             o.reached(2048);
         },
         "\r2048 of 10240 sectors (1.00 MiB) in 0.1 s, 20.0 MiB/s\n"
         "sectr: stopped at sector 7143, going backwards\n"},
        {"forwards again after the backwards part",
         [](run_observer& o) {
             o.begin(1000, 10240, true);
             o.backwards(1000, 8192);
             o.reached(8192);
             o.backwards_done(true);
             // Forwards again, 8192 sectors from 1000 tell 1000 + 8192 = 9192.
             o.reached(8192);
         },
         "\r8192 of 10240 sectors (4.00 MiB) in 0.0 s\nsectr: stopped at sector 9192\n"},
        {"after the run's end nothing",
         [](run_observer& o) {
             o.begin(0, 4096, true);
             now = 3;
             // finish() completes the line before the signal, so the signal adds nothing. 2 MiB in
             // 0.03 s is 66.7 MiB/s.
             o.finish(4096);
         },
         "4096 of 4096 sectors (2.00 MiB) in 0.0 s, 66.7 MiB/s\n"},
        {"a run of fewer than 128 sectors: nothing",
         [](run_observer& o) {
             // 127 sectors with the last argument false, as in the uninterrupted case.
             o.begin(0, 127, false);
             o.reached(64);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = interrupted(SIGINT, c.act);
        // SIGINT's 2 plus 128.
        EXPECT_EQ(r.status, 130);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
