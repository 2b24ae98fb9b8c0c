/*
 * Tests log_message's level filtering, its line-feed handling and its return codes, with output
 * written to a temporary file. The fixture redirects the log stream before each test. Afterwards
 * it restores stdout, zero thresholds and zero switches before closing the file, so later tests
 * see the defaults. written() rewinds and reads back everything logged.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/runtime.h"

namespace {

// Captures what log_message writes into a temporary stream.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stream = std::tmpfile();
        set_log_stream(stream);
    }
    void TearDown() override {
        // The stream is restored before fclose so the log never points at a closed file.
        set_log_stream(stdout);
        set_log_thresholds(0, 0, 0);
        set_switches(0, 0, 0);
        std::fclose(stream);
    }
    std::string written() {
        std::string s;
        // Writes leave the position at the end, so a rewind is needed before reading back.
        std::rewind(stream);
        for (int c; (c = std::fgetc(stream)) != EOF;) s += static_cast<char>(c);
        return s;
    }
    FILE* stream = nullptr;
};

TEST_F(LogTest, ThresholdModes) {
    struct Case {
        int16_t debug;
        char cls;
        int16_t level;
        int16_t expected;
    };
    // Each case gives the debug switch, class, level and result: 0 is printed and -1 is filtered.
    // For example, debug 103 passes only level 3, debug 250 passes 50 but not 51, and -103 passes
    // -3 and -4 but not -2.
    const Case cases[] = {
        {0, 'L', 1, -1},    {0, 'L', 0, 0},      {5, 'X', 3, 0},     {2, 'X', 3, -1},
        {103, 'X', 3, 0},   {103, 'X', 2, -1},   {103, 'X', 4, -1},  {100, 'X', 0, 0},
        {100, 'X', -1, -1}, {250, 'X', 50, 0},   {250, 'X', 51, -1}, {-3, 'X', -3, 0},
        {-3, 'X', -2, -1},  {-1, 'X', -1, 0},    {-1, 'X', 0, -1},   {-103, 'X', -3, 0},
        {-103, 'X', -4, 0}, {-103, 'X', -2, -1}, {5, 'D', 1, -1},    {5, 'W', 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.debug) + " " + c.cls + " " + std::to_string(c.level));
        set_switches(c.debug, 0, 0);
        EXPECT_EQ(log_message(c.cls, c.level, "x"), c.expected);
    }
}

TEST_F(LogTest, ClassThresholdsAreSeparate) {
    // This sets a separate threshold for classes D, L and W, in that order, as the checks below
    // show.
    set_log_thresholds(3, 101, -1);
    EXPECT_EQ(log_message('D', 3, "d"), 0);
    EXPECT_EQ(log_message('L', 1, "l"), 0);
    EXPECT_EQ(log_message('L', 0, "l"), -1);
    EXPECT_EQ(log_message('W', -1, "w"), 0);
    EXPECT_EQ(log_message('W', 0, "w"), -1);
}

TEST_F(LogTest, LineFeedAppendedOnceAndPercentKept) {
    log_message('X', 0, "abc");
    log_message('X', 0, "def\n");
    // An empty text still produces one bare line feed.
    log_message('X', 0, "%s", "");
    // Text passed through %s keeps its percent sign as written.
    log_message('X', 0, "%s", "100% sure");
    EXPECT_EQ(written(), "abc\ndef\n\n100% sure\n");
}

TEST_F(LogTest, LongTextIsNotCut) {
    std::string long_text(5000, 'y');
    EXPECT_EQ(log_message('X', 0, "%s", long_text.c_str()), 0);
    EXPECT_EQ(written(), long_text + "\n");
}

TEST_F(LogTest, ClosedOrMissingStream) {
    set_log_stream(nullptr);
    // A missing stream gives -2.
    EXPECT_EQ(log_message('X', 0, "x"), -2);
    FILE* f = std::tmpfile();
    ::close(fileno(f));  // the stream's handle is gone
    set_log_stream(f);
    // A stream whose write fails also gives -2, not -1.
    EXPECT_EQ(log_message('X', 0, "x"), -2);
    std::fclose(f);
}

}  // namespace
