/*
 * Tests the banner and character output against an in-memory 80 by 25 screen. Before each test the
 * fixture points output at memory, and the tests read the rows back with screen_memory_row. When
 * KENOCLEAR is unset the banner clears the screen and starts at row 0. When it is set, output
 * starts at the current cursor and is held at row 24. The fixture unsets KENOCLEAR afterwards so
 * its value does not carry into the next test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/platform.h"
#include "runtime/runtime.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Drops trailing spaces. A row of only spaces gives npos from find_last_not_of, and npos + 1 wraps
// to 0, so the result is empty.
std::string trimmed(std::string row) {
    return row.substr(0, row.find_last_not_of(' ') + 1);
}

class BannerTest : public ::testing::Test {
  protected:
    void SetUp() override { screen_use_memory(); }
    // Any test may set KENOCLEAR, so unsetting it here keeps the next test on the clearing path.
    void TearDown() override { unsetenv("KENOCLEAR"); }
};

TEST_F(BannerTest, ClearedScreenStartsAtTheTopLeft) {
    // Unset here as well, so the clearing path is taken whatever the test run's environment holds.
    unsetenv("KENOCLEAR");
    screen_set_cursor(7, 30);
    bios_put_char('#');  // leftover that clearing removes
    CaptureStderr();
    print_banner();
    EXPECT_EQ(GetCapturedStderr(), "");
    // rfind with position 0 is a prefix test, so the banner's first text must begin at column 0 of
    // row 0.
    EXPECT_EQ(trimmed(screen_memory_row(0)).rfind("sectr - ", 0), 0u) << screen_memory_row(0);
    EXPECT_EQ(screen_memory_row(7).find('#'), std::string::npos);
    bool usage = false, status = false;
    // Every row is scanned because the test does not fix the rows the usage and status texts land
    // on.
    for (int row = 0; row < 25; ++row) {
        std::string text = screen_memory_row(row);
        usage = usage || text.find("Usage: sectr MODE DRIVE FIRST COUNT FILE") != std::string::npos;
        status = status || text.find("Exit status:") != std::string::npos;
    }
    EXPECT_TRUE(usage);
    EXPECT_TRUE(status);
}

TEST_F(BannerTest, NoClearStartsAtTheCursorAndStopsAtRow24) {
    // An empty value still counts as set, so only the variable's presence matters here.
    setenv("KENOCLEAR", "", 1);
    screen_set_cursor(20, 5);
    CaptureStderr();
    print_banner();
    // Both texts run past row 24, so each is followed by a line feed on standard error.
    EXPECT_EQ(GetCapturedStderr(), "\n\n");
    // Five spaces come first because the cursor was left at column 5.
    EXPECT_EQ(screen_memory_row(20).substr(0, 13), "     sectr - ");
    int row, col;
    screen_get_cursor(row, col);
    EXPECT_EQ(row, 24);
}

TEST_F(BannerTest, LineEndsMoveDownWithoutScrollingOrWrapping) {
    screen_set_cursor(23, 78);
    bios_put_char('a');
    bios_put_char('b');
    bios_put_char('c');  // beyond the right edge: not shown, no wrap
    int row, col;
    screen_get_cursor(row, col);
    EXPECT_EQ(row, 23);
    // The column goes on counting past the 80-column edge even though 'c' is not stored.
    EXPECT_EQ(col, 81);
    EXPECT_EQ(screen_memory_row(23).substr(78), "ab");
    bios_put_char('\r');
    bios_put_char('\n');  // CR LF moves two rows, held at row 24
    screen_get_cursor(row, col);
    EXPECT_EQ(row, 24);
    EXPECT_EQ(col, 0);
}

TEST_F(BannerTest, EveryLineFitsTheScreen) {
    unsetenv("KENOCLEAR");
    print_banner();
    int row, col;
    screen_get_cursor(row, col);
    EXPECT_LT(row, 24);  // both texts fit one screen below the top
    // No row is stretched or shortened: every row reads back at exactly 80 characters, padded with
    // spaces.
    for (int r = 0; r < 25; ++r) EXPECT_EQ(screen_memory_row(r).size(), 80u);
}

}  // namespace
