/*
 * Checks small runtime conversions. It covers taking a lowercase program name from a path in
 * either slash style or with a drive letter, and parsing numbers with 32-bit wrapping. It also
 * covers refusing any value beyond the 64-bit range, and timed waits in hundredths of a second.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/runtime.h"

namespace {

TEST(Switches, PathBaseName) {
    struct Case {
        const char* path;
        const char* name;
    };
    // The name is the last component after a backslash, slash or colon, lowercased and cut at its
    // first dot. So "MY.NEW.EXE" gives "my", while ".hidden" and "dir/" give empty names.
    const Case cases[] = {
        {"C:\\BIN\\TOOL.EXE", "tool"},
        {"TOOL", "tool"},
        {"B:TOOL.COM", "tool"},
        {"C:\\BIN\\MY.NEW.EXE", "my"},
        {"\\TOOL.EXE", "tool"},
        {"/usr/local/bin/sectr", "sectr"},
        {"", ""},
        {"dir/", ""},
        {"a/b\\c:D.x/y", "y"},
        {".hidden", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The buffer is preset to non-empty text, so an empty result proves it was written.
        char dest[prog_name_size] = "unchanged";
        path_base_name(c.path, dest, sizeof dest);
        EXPECT_STREQ(dest, c.name);
    }
    char dest[8] = "keep";
    // A null path leaves the buffer untouched.
    path_base_name(nullptr, dest, sizeof dest);
    EXPECT_STREQ(dest, "keep");
    // An 8-byte buffer holds 7 characters plus the terminator, hence "abcdefg".
    path_base_name("/x/ABCDEFGHIJKL.exe", dest, sizeof dest);  // cut to the buffer
    EXPECT_STREQ(dest, "abcdefg");
}

TEST(Switches, ParseNumberWrapsModulo32Bits) {
    struct Case {
        const char* text;
        int32_t value;
    };
    // 4294967297 is 2^32 + 1 and wraps to 1, and 2147483648 wraps to INT32_MIN. Spaces and tabs
    // are skipped but a newline is not, so "\n7" gives 0.
    const Case cases[] = {
        {"0", 0},
        {"abc", 0},
        {"  \t 12ab", 12},
        {"-1", -1},
        {"+5", 5},
        {"--5", 0},
        {"4294967297", 1},
        {"2147483648", INT32_MIN},
        {"-2147483649", INT32_MAX},
        {" 7", 7},
        {"\n7", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_number(c.text), c.value);
    }
}

TEST(Switches, WideNumbersAreRefusedInsteadOfWrapped) {
    struct Case {
        const char* text;
        bool fits;
        int64_t value;
    };
    // -9223372036854775808 is refused even though it equals INT64_MIN, because the accepted
    // magnitude stops at INT64_MAX. Leading zeros do not count against the width.
    const Case cases[] = {
        {"abc", true, 0},
        {"  \t-12ab", true, -12},
        {"4294967296", true, 4294967296},
        {"-4294967295", true, -4294967295},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775807", true, -INT64_MAX},
        {"9223372036854775808", false, 0},
        {"-9223372036854775808", false, 0},
        {"18446744073709551616", false, 0},  // 2^64 would wrap to 0
        {"000000000000000000000000000001", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A sentinel value, checked only when the text fits.
        int64_t value = 99;
        EXPECT_EQ(parse_wide_number(c.text, value), c.fits);
        if (c.fits) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(Switches, WaitLastsTheRequestedTime) {
    auto start = std::chrono::steady_clock::now();
    wait_hundredths(20);
    wait_hundredths(-5);  // a negative wait is one hundredth
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 20 hundredths is 0.2 seconds, and the extra hundredth from the negative wait only adds to
    // that.
    EXPECT_GE(seconds, 0.2);
    EXPECT_LT(seconds, 2.0);
    int32_t now = day_hundredths();
    EXPECT_GE(now, 0);
    // One day is 24 × 3600 × 100 = 8,640,000 hundredths.
    EXPECT_LT(now, 8'640'000);
}

}  // namespace
