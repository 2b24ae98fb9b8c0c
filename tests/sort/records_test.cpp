/*
 * Tests sort_records. It sorts fixed-width records in place, by a layout string of fields (an
 * optional width and a kind letter) and a key list of + and - signs applied to the fields in turn.
 * The cases cover case-insensitive text, unsigned raw bytes, skipped characters in the key list,
 * and a refusal of key lists that begin with a digit. They also check the comparison trace printed
 * above debug level 5. join and split turn a vector of records into the flat buffer and back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "sort/sort.h"

namespace {

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& r : v) s += r;
    return s;
}

std::vector<std::string> split(const std::string& s, size_t width) {
    std::vector<std::string> v;
    for (size_t k = 0; k < s.size(); k += width) v.push_back(s.substr(k, width));
    return v;
}

TEST(SortRecords, LayoutsAndKeyLists) {
    struct Case {
        const char* name;
        const char* layout;
        const char* keys;
        std::vector<std::string> input;
        std::vector<std::string> expected;
    };
    // In "2b2C" with "+-", the first two bytes compare raw and ascending and the next two compare
    // as text, descending. So "AAbb" precedes "AAaa". In "width 0", the tied records "bz" and "bx"
    // come out in their input order.
    const Case cases[] = {
        {"13Cy ascending, case ignored",
         "4Cy",
         "+",
         {"beta", "ALFA", "Cara", "alfb"},
         {"ALFA", "alfb", "beta", "Cara"}},
        {"a case-only difference goes on to the next byte",
         "3C",
         "+",
         {"ABD", "abc"},
         {"abc", "ABD"}},
        {"one minus reverses", "4Cy", "-", {"beta", "ALFA", "Cara"}, {"Cara", "beta", "ALFA"}},
        {"bytes after the compared field are never looked at",
         "2Cy",
         "+",
         {"bbZZ", "bbAA"},
         {"bbZZ", "bbAA"}},
        {"raw field then text field descending",
         "2b2C",
         "+-",
         {"ABaa", "AAbb", "ABzz", "AAaa"},
         {"AAbb", "AAaa", "ABzz", "ABaa"}},
        {"raw bytes are unsigned", "1b", "+", {"\x80", "\x01", "\xff"}, {"\x01", "\x80", "\xff"}},
        {"empty key list: all ascending", "1b1b", "", {"ba", "ab", "aa"}, {"aa", "ab", "ba"}},
        {"key list 5- with two fields: 5 ignored, minus applies",
         "2Cy",
         "5-",
         {"aa", "cc", "bb"},
         {"cc", "bb", "aa"}},
        {"key list 0+: zero skipped", "1C", "0-", {"a", "c", "b"}, {"c", "b", "a"}},
        {"width 0 compares one byte", "0b", "+", {"bz", "ay", "bx"}, {"ay", "bz", "bx"}},
        {"8L compares nothing", "8L", "+", {"c", "a", "b"}, {"c", "a", "b"}},
        {"empty layout compares nothing", "", "+", {"c", "a", "b"}, {"c", "a", "b"}},
        {"bare C is a one-byte field", "C", "+", {"bz", "ay", "bx"}, {"ay", "bz", "bx"}},
        // Each field compares its own bytes: a field written without a width (one byte)
        // is passed over before the next is compared.
        {"a one-byte field, then a field descending",
         "C1b",
         "+-",
         {"ab", "ba", "ac", "bb", "ad", "bc", "Ae"},
         {"Ae", "ad", "ac", "ab", "bc", "bb", "ba"}},
        {"a field wider than the record stops at its end",
         "40C",
         "+",
         {"cc", "aa", "bb"},
         {"aa", "bb", "cc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = join(c.input);
        // All records in a case share the width of the first.
        size_t width = c.input[0].size();
        testing::internal::CaptureStderr();
        EXPECT_EQ(sort_records(data.data(), c.input.size(), width, c.layout, c.keys), 0);
        // None of these layouts or key lists prints a message.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(split(data, width), c.expected);
    }
}

// The comparison's trace (above debug level 5) shows the key tables the strings give: the
// kinds, the 100 signs and the first two widths written.
TEST(SortRecords, TraceShowsTheKeyTables) {
    struct Case {
        const char* layout;
        const char* keys;
        std::string line;  // the start of every trace line
    };
    // Each case gives the start every trace line must have. The key list shows its signs first and
    // is padded with '+' to 100. Characters other than signs, such as x and 9, leave no entry.
    const Case cases[] = {
        {"13Cy", "x-+9", "pat:Cy, ord:-+++" + std::string(96, '+') + ", le 13/"},
        {"8L", "", "pat:LL, ord:" + std::string(100, '+') + ", le 8/"},
        {"4b2C", "+-", "pat:bC, ord:+-" + std::string(98, '+') + ", le 4/2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        std::string data = "ab";
        // Level 6 is the lowest that traces.
        set_switches(6, 0, 0);
        testing::internal::CaptureStderr();
        sort_records(data.data(), 2, 1, c.layout, c.keys);
        std::string err = testing::internal::GetCapturedStderr();
        set_switches(0, 0, 0);
        ASSERT_FALSE(err.empty());
        // Each pass moves to the character after the next line feed, so every trace line is
        // checked.
        for (size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
            EXPECT_EQ(err.compare(at, c.line.size(), c.line), 0) << err.substr(at);
        }
    }
}

TEST(SortRecords, FieldSelectionIsRefused) {
    struct Case {
        const char* keys;
        size_t count;
        const char* expected_err;
    };
    // A key list starting with a digit is refused once there are at least two records. "3" exceeds
    // the single field of "1Cy" and is ignored, so that case sorts normally.
    const Case cases[] = {
        {"1", 3, "sort: NO KEY LIST\n"},
        {"+2-", 3, "sort: NO KEY LIST\n"},
        {"1", 1, ""},  // fewer than two records: nothing parsed or printed
        {"1", 0, ""},
        {"3", 3, ""},  // larger than the field count: ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys + std::string(" ") + std::to_string(c.count));
        std::string data = "cab";
        testing::internal::CaptureStderr();
        EXPECT_EQ(sort_records(data.data(), c.count, 1, "1Cy", c.keys), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_err);
        // The data stays "cab" when the refusal is printed or there are fewer than two records.
        // Otherwise it comes out sorted as "abc".
        EXPECT_EQ(data, *c.expected_err || c.count < 2 ? "cab" : "abc");
    }
}

TEST(SortRecords, TraceAboveDebugLevelFive) {
    std::string data = "ba";
    testing::internal::CaptureStderr();
    set_switches(5, 0, 0);
    // At level 5 nothing is traced, even though the comparison runs.
    sort_records(data.data(), 2, 1, "1Cy", "-");
    set_switches(0, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    data = "ab";
    testing::internal::CaptureStderr();
    set_switches(6, 0, 0);
    sort_records(data.data(), 2, 1, "1Cy", "-");
    set_switches(0, 0, 0);
    std::string err = testing::internal::GetCapturedStderr();
    std::string line = "pat:Cy, ord:-" + std::string(99, '+') + ", le 1/";
    ASSERT_GE(err.size(), line.size());
    EXPECT_EQ(err.substr(0, line.size()), line);
    // Sorting descending turns "ab" into "ba".
    EXPECT_EQ(data, "ba");
}

}  // namespace
