#include <gtest/gtest.h>

#include <csetjmp>
#include <string>

#include "regex/regex.h"
#include "runtime/runtime.h"

namespace {

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// A compiled expression owned by the test.
struct compiled {
    explicit compiled(const std::string& text) : code(regcmp(text.c_str(), nullptr)) {}
    ~compiled() { mem_free(code); }
    compiled(const compiled&) = delete;
    compiled& operator=(const compiled&) = delete;
    char* code;
};

struct Case {
    std::string expression;
    std::string subject;
    bool matches;
};

void check_cases(const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->expression.substr(0, 40) + " against \"" + c->subject + "\"");
        compiled e(c->expression);
        ASSERT_NE(e.code, nullptr);
        EXPECT_EQ(regex_mismatch(c->subject.c_str(), e.code), c->matches ? 0 : 1);
    }
}

TEST(RegexMatchTest, Elements) {
    const Case cases[] = {
        // The empty subject.
        {".*", "", true},
        {"^$", "", true},
        {"a*", "", true},
        {"$", "", true},
        {"^", "", true},
        {".", "", false},
        {"[^a]", "", false},
        {"a", "", false},
        // Anchors, and where the search may start.
        {"b", "abc", true},
        {"^b", "abc", false},
        {"a$", "ba", true},
        {"a$", "ab", false},
        {"$", "xyz", true},
        {"^", "xyz", true},
        {"a$b", "a$b", true},
        {"a$b", "ab", false},
        {"^a^", "a^", true},
        {"c", "abc", true},
        {"ab", "aab", true},
        {"ab", "aa", false},
        // Single-element repetition: greedy runs give back one byte at a time.
        {"^a*ab$", "aaab", true},
        {"^a+b$", "b", false},
        {"^a+b$", "aab", true},
        {"^a{2}b$", "aab", true},
        {"^a{2}b$", "aaab", false},
        {"^a{2,}b$", "aaab", true},
        {"^a{1,3}b$", "aaab", true},
        {"^a{1,3}b$", "aaaab", false},
        {"^a{0}b$", "b", true},
        {"^a{0}b$", "ab", false},
        {"^a{2,255}$", repeat("a", 300), true},
        {"^a{255}$", repeat("a", 256), true},  // a maximum of 255 is unbounded
        {"^a{254}$", repeat("a", 255), false},
        {"^.*\\.txt$", "notes.txt", true},
        {"^.*\\.txt$", "notes.txt.bak", false},
        {"^.*x.*$", "abc", false},
        {"^[ab]*c$", "ababc", true},
        {"^[^ab]+$", "xyz", true},
        {"^[^ab]+$", "xaz", false},
        {"^.{3}$", "abc", true},
        {"^.{3}$", "ab", false},
        {"^a**b$", "aab", true},
        {"^a*{2}b$", "aab", true},
        {"^a*{2}b$", "aaab", false},
        // Classes: first member literal, `-` at either end, reversed ranges fail.
        {"^[]a]+$", "]a]", true},
        {"^[-a]+$", "-a", true},
        {"^[a-]+$", "a-", true},
        {"^[^]]$", "]", false},
        {"^[^]]$", "x", true},
        {"^[a-c]$", "b", true},
        {"^[z-a]$", "m", false},
        {"^[^z-a]$", "m", false},
        {"^[^z-a]$", "a", false},
        {"^[a-c-e]$", "b", false},
        {"^[a-c-e]$", "e", false},
        {"^[^a-c-e]$", "x", false},
        {"^[x-]$", "-", true},
        {"^[a\\]$", "\\", true},
        // A range bound 0x10 is a byte like any other.
        {"^[\x01-\x10]$", "\x10", true},
        {"^[\x01-\x10]$", "\x05", true},
        {"^[\x01-\x10]$", "\x11", false},
        {"^[\x10-\x20]$", "\x10", true},
        {"^[\x10-\x20]$", " ", true},
        {"^[\x10-\x20]$", "\x0F", false},
        {"^[^\x10-\x20]$", "\x10", false},
        // Bytes above 0x7F compare as signed bytes in classes, exactly elsewhere.
        {"^[a-z]$", "\xE9", false},
        {"^[a-\xE9]$", "b", false},
        {"^[^a-\xE9]$", "b", false},
        {"^[\x80-\xFF]$", "\xE9", true},
        {"^[\x80-\xFF]$", "a", false},
        {"^[\xE9-a]$", "0", true},
        {"^[\xE9-a]$", "\xF0", true},
        {"^[\xE9-a]$", "\x80", false},
        {"^[\xE9-a]$", "b", false},
        {"^[^\xE9-a]$", "\x80", true},
        {"^\xE9+$", "\xE9\xE9", true},
        {"^.$", "\xFF", true},
        {"^[\xE9]$", "\xE9", true},
        // Bytes that look like opcodes are plain characters.
        {"a\x1C",
         "a\x1C"
         "b",
         true},
        {"a\x1C$",
         "a\x1C"
         "b",
         false},
        {"\x34\x20", "x\x34\x20", true},
    };
    check_cases(std::begin(cases), std::end(cases));
}

TEST(RegexMatchTest, Groups) {
    const Case cases[] = {
        {"^(ab)*c$", "ababc", true},
        {"^(ab)*c$", "c", true},
        {"^(ab)*c$", "abac", false},
        {"^(ab)+c$", "ababc", true},
        {"^(ab)+c$", "c", false},
        {"^(ab){2,3}$", "abab", true},
        {"^(ab){2,3}$", "ababab", true},
        {"^(ab){2,3}$", "ab", false},
        {"^(ab){2,3}$", "abababab", false},
        {"^(ab){2,}$", "abababab", true},
        {"^(ab){0}c$", "c", true},
        {"(a)$0b", "xab", true},
        {"(a)$0b", "ba", false},
        {"^((a)$0b)$1$", "ab", true},
        {"^(a)b$", "ab", true},
        {"^(ab)$0$", "ab", true},
        {"^(ab)$0$", "abc", false},
        {"^(a*)b$", "aab", true},
        {"^((ab)*c)+$", "abcababcc", true},
        {"^((ab)*c)+$", "abcabab", false},
        {"^(a.)*$", "axayaz", true},
        {"^(a.)*$", "axayz", false},
        {"^([a-c]x){2}y$", "axcxy", true},
        {"^(a*b)*$", "aababb", true},
        {"^(a+b)+c$", "abaabc", true},
        // Iterations are given back one at a time, most first.
        {"^(ab)*abc$", "abababc", true},
        {"^(ab)+ab$", "ab", false},
        {"^(ab){1,3}ab$", "ababab", true},
        {"^(a)*a$", "aaa", true},
        // A failure after a group comes back into its iterations and tries the other ways
        // through them, the last iteration first.
        {"^(.*a){2}$", "aa", true},
        {"^(a+)+a$", "aaa", true},
        {"^(a{1,2}){2}$", "aa", true},
        {"^(a{1,2}){2}$", "aaaaa", false},
        {"b([ab](a{1,2})*)+a", "bbbaba", true},
        {"^b([ab](a{1,2})*)+a$", "bbbaba", true},
        {"^b([ab](a{1,2})*)+a$", "bbbabb", false},
        {"^(a[ab]*)*ab$", "aabab", true},
        {"^(x(a.*)+)+a$", "xaaxaa", true},
        {"^(x(a.*)+)+a$", "xaaxab", false},
    };
    check_cases(std::begin(cases), std::end(cases));
}

TEST(RegexMatchTest, NestedRepeatedGroups) {
    // A group inside a repeated group is entered afresh in each iteration; the walk goes on
    // past it with its iterations still recorded, and a failure there comes back into them.
    // Failed attempts give their records back, so they never fill the 50 entries.
    const Case cases[] = {
        {"^((a)+.)*y$", "aba", false},   // a leftover continuation
        {"^((a)+b)*ab$", "aab", false},  // a leftover position
        {"^((ab){0,5}x)*ab$", "xab", true},
        {"^.*(ab){2}$", repeat("x", 100), false},  // a failed count group
        {"^.*(ab){2}$", (repeat("x", 100) + "abab"), true},
        {"^((ab)+c)*$", repeat("ababc", 15), true},
        // Counts nested deeper than the failure memo tells their states apart.
        {"^((((((((a{1,2}){1,2}){1,2}){1,2}){1,2}){1,2}){1,2}){2})b$", "aaab", true},
        {"^((((((((a{1,2}){1,2}){1,2}){1,2}){1,2}){1,2}){1,2}){2})b$", "ab", false},
        {"^(((((((a{2}b*){1,2}){1,2}){1,2}){1,2}){1,2}){1,2}c)+$", "aabaacaac", true},
        {"^(((((((a{2}b*){1,2}){1,2}){1,2}){1,2}){1,2}){1,2}c)+$", "aabaacaaac", false},
    };
    check_cases(std::begin(cases), std::end(cases));
}

TEST(RegexMatchTest, SearchResultIsTheEndOfTheFirstMatch) {
    struct Search {
        const char* expression;
        const char* subject;
        long end;  // offset just past the match, -1 for none
    };
    const Search cases[] = {
        {"a*", "baaa", 0},     {"a+", "baaa", 4},
        {"ab", "xxabab", 4},   {"b", "abc", 2},
        {"$", "abc", 3},       {"^", "abc", 0},
        {"a.*b", "a1b2b3", 5}, {"^a.*b.*c", "abcbc", 5},
        {"(ab)+", "xabab", 5}, {"(ab){1,2}c", "ababababc", 9},
        {"x", "abc", -1},      {"[0-9]+", "ab12c345", 4},
    };
    for (const Search& c : cases) {
        SCOPED_TRACE(std::string(c.expression) + " in " + c.subject);
        compiled e(c.expression);
        ASSERT_NE(e.code, nullptr);
        const char* end = regex_search(c.subject, e.code);
        EXPECT_EQ(end ? end - c.subject : -1, c.end);
    }
}

// A subject that holds no match still fills the area where the walk would: the bytes a
// match needs ("bc") are not in "xyz", and the answer is the overflow all the same.
TEST(RegexMatchTest, OverflowWithoutAMatchStays) {
    compiled e("^(a*)*bc.*$");
    EXPECT_EXIT(regex_mismatch("xyz", e.code), testing::ExitedWithCode(1), "^stack overflow\n$");
    EXPECT_EXIT(regex_mismatch("xbcz", e.code), testing::ExitedWithCode(1), "^stack overflow\n$");
}

TEST(RegexMatchTest, TrackAreaHoldsFiftyEntries) {
    // ^(ab)*c$: the continuation and one position per iteration besides the first; the
    // push that would make the 51st entry ends the program.
    compiled star("^(ab)*c$");
    EXPECT_EQ(regex_mismatch((repeat("ab", 48) + "c").c_str(), star.code), 0);
    EXPECT_EXIT(regex_mismatch((repeat("ab", 49) + "c").c_str(), star.code),
                testing::ExitedWithCode(1), "^stack overflow\n$");
    // ^(ab)+c$ records the same.
    compiled plus("^(ab)+c$");
    EXPECT_EQ(regex_mismatch((repeat("ab", 48) + "c").c_str(), plus.code), 0);
    EXPECT_EXIT(regex_mismatch((repeat("ab", 49) + "c").c_str(), plus.code),
                testing::ExitedWithCode(1), "^stack overflow\n$");
    // ^((ab)+c)*$: the outer group's continuation, then per outer iteration its start and
    // the inner group's two iterations, which stay recorded while the walk goes on. In the
    // 16th, the inner group's continuation and iterations make 50, and its attempt at a
    // third iteration the 51st.
    compiled nested("^((ab)+c)*$");
    EXPECT_EQ(regex_mismatch(repeat("ababc", 15).c_str(), nested.code), 0);
    EXPECT_EXIT(regex_mismatch(repeat("ababc", 16).c_str(), nested.code),
                testing::ExitedWithCode(1), "^stack overflow\n$");
    // The area is emptied before every start position of a search.
    compiled unanchored("(ab)*c");
    EXPECT_EQ(
        regex_mismatch((repeat("ab", 40) + "x" + repeat("ab", 40) + "c").c_str(), unanchored.code),
        0);
}

TEST(RegexMatchTest, EmptyBodyRepeatsUntilTheAreaIsFull) {
    const char* expressions[] = {"^(a*)*b$", "^()*b$", "^(a*){0,}b$", "^(a*)+b$"};
    for (const char* expression : expressions) {
        SCOPED_TRACE(expression);
        compiled e(expression);
        EXPECT_EXIT(regex_mismatch("b", e.code), testing::ExitedWithCode(1), "^stack overflow\n$");
    }
    // The outer body matches the empty string through {0,2}, so this one stops too.
    compiled nested(".(((ba*){2}b){0,2})*");
    EXPECT_EXIT(regex_mismatch("aabb", nested.code), testing::ExitedWithCode(1),
                "^stack overflow\n$");
    compiled few("^(a*){0,5}b$");  // a bounded count stops before the area is full
    EXPECT_EQ(regex_mismatch("b", few.code), 0);
}

std::jmp_buf overflow_exit;
[[noreturn]] void leave_match() {
    std::longjmp(overflow_exit, 1);
}

TEST(RegexMatchTest, OverflowHookReplacesTheExit) {
    compiled e("^(a*)*b$");
    regex_overflow_hook(leave_match);
    bool overflowed = setjmp(overflow_exit) != 0;
    if (!overflowed) regex_mismatch("b", e.code);
    regex_overflow_hook(nullptr);
    EXPECT_TRUE(overflowed);
    compiled after("^(ab)*$");  // the next search starts with an empty area
    EXPECT_EQ(regex_mismatch(repeat("ab", 40).c_str(), after.code), 0);
}

// -1 for an overflow; else regex_search's end of the match (with `position`) or 0 for a
// match, and -2 for none.
long answer_of(const std::string& subject, const char* code, bool position) {
    if (setjmp(overflow_exit) != 0) return -1;
    if (!position) return regex_mismatch(subject.c_str(), code) == 0 ? 0 : -2;
    const char* end = regex_search(subject.c_str(), code);
    return end ? end - subject.c_str() : -2;
}

// The answers of expressions with repeated groups where the area decides them, as the
// search gives them: -1 is "stack overflow", else the end of the match (regex_search) or
// no match (-2). Some are answered without a walk (names too short for the records to
// reach 51), some are walked. The memo of failures spares every way through a run but the
// first: a walk that tried them all would fill the area (`^(a+)+b$` against 255 a's), and
// the memo's answer stands, whether the walk gives it or the bound of the records it keeps
// lets the walk over positions answer. A faster search must give every one the same.
TEST(RegexMatchTest, AnswersAtTheEdgeOfTheArea) {
    struct edge_case {
        const char* expression;
        std::string subject;
        long answer;
    };
    const std::string a255(255, 'a');
    const edge_case cases[] = {
        {"^(a+)+b$", a255, -2},
        {"^(a+)+b$", std::string(253, 'a') + "cb", -2},
        {"^(a+)+b$", std::string(254, 'a') + "b", 255},
        {"(a+)+b", std::string(100, 'a'), -2},
        {"^(a*)*bc.*$", "xyz", -1},
        // 97 bytes cannot fill the area, 98 can.
        {"^(ab)*c$", repeat("ab", 48) + "c", 97},
        {"^(ab)*c$", repeat("ab", 48) + "cx", -2},
        {"^(ab)*c$", repeat("ab", 49) + "x", -1},
        {"^(x*a)+$", std::string(40, 'a') + "b", -2},
        {"^(x*a)+$", std::string(49, 'a'), -1},
        {"^(x*a)+$", std::string(60, 'a') + "b", -1},
        // The tail `.bin` is missing: the names too short for the area are refused, the
        // others walked until it is full.
        {"^([a-z]+[-_.])*[a-z]+\\.bin$", repeat("a-", 24) + "a.bin", 53},
        {"^([a-z]+[-_.])*[a-z]+\\.bin$", repeat("a-", 48) + "x", -2},
        {"^([a-z]+[-_.])*[a-z]+\\.bin$", repeat("a-", 49) + "x", -1},
        {"^(.*-){3}x$", std::string(255, '-'), -2},
        {"^(.*-){3}x$", std::string(254, '-') + "x", 255},
        {"^([a-z]*[0-9]){4}q$", repeat("ab1", 85), -2},
        {"^((ab)+c)*$", repeat("ababc", 12) + "x", -2},
        {"^((ab)+c)*$", repeat("ababc", 16), -1},
        {"^(a{1,2})+$", std::string(97, 'a') + "b", -1},
        {"^([ab]+)*c$", repeat("ab", 50), -2},
        // A body of one element repeated without bound begins no third iteration: the
        // second could end only where the first has failed already. A body that may be
        // empty repeats at one place until the area is full.
        {"^(a{2,})+b$", a255, -2},
        {"^(.+)+b$", std::string(254, 'a') + "c", -2},
        {"^(a*)+b$", a255, -1},
        // Such a group inside another is entered again with each iteration of it, and the
        // positions it keeps add up.
        {"^((a+)+b)*$", repeat("ab", 16) + "x", -2},
        {"^((a+)+b)*$", repeat("ab", 24) + "x", -1},
    };
    regex_overflow_hook(leave_match);
    for (const edge_case& c : cases) {
        SCOPED_TRACE(std::string(c.expression) + " against " + std::to_string(c.subject.size()) +
                     " bytes \"" + c.subject.substr(0, 20) + "...\"");
        compiled e(c.expression);
        ASSERT_NE(e.code, nullptr);
        const long searched = answer_of(c.subject, e.code, true);
        const long answered = answer_of(c.subject, e.code, false);
        EXPECT_EQ(searched, c.answer);
        EXPECT_EQ(answered, c.answer >= 0 ? 0 : c.answer);  // a match, without its end
    }
    regex_overflow_hook(nullptr);
}

TEST(RegexMatchTest, LongExpressionsStayWithinTheStack) {
    // Expressions of about 8 KiB against 255-byte subjects: each repetition element or
    // repeated group on the way adds a level of recursion, a plain sequence none.
    const std::string a255 = repeat("a", 255), b255 = repeat("b", 255);
    const Case cases[] = {
        {"^" + repeat("a*", 4095) + "$", a255, true},
        {"^" + repeat("a*", 4094) + "b$", b255, false},
        {"^" + repeat("[ab]*", 1637) + "$", b255, true},
        {"^" + repeat("(a)*", 2046) + "b*$", b255, true},
        {"^" + repeat("(a){0,1}", 1022) + "c$", b255, false},
        {"^" + repeat("b", 4095) + "$", repeat("b", 4095), true},
        {repeat("a*", 4095) + "c", b255, false},
    };
    check_cases(std::begin(cases), std::end(cases));
}

TEST(RegexMatchTest, SeveralStarsDoNotBacktrackExponentially) {
    // Without the memo these take C(255 + k, k) attempts.
    const std::string subject = repeat("a", 255);
    const char* expressions[] = {"^.*a.*a.*a.*a.*a.*a.*b$", "^a*a*a*a*a*a*a*a*a*a*b$",
                                 "a*a*a*a*a*a*a*a*a*a*b", "^.*-.*-.*-.*-.*\\.bin$"};
    for (const char* expression : expressions) {
        SCOPED_TRACE(expression);
        compiled e(expression);
        EXPECT_EQ(regex_mismatch(subject.c_str(), e.code), 1);
    }
}

}  // namespace

namespace {

// The byte every match begins with: given only where an expression anchored at the start
// opens with one literal byte, and then every subject that matches begins with it.
TEST(RegexMatchTest, FirstByteOfEveryMatch) {
    struct FirstCase {
        const char* expression;
        int first;
    };
    const FirstCase cases[] = {
        {"^abc$", 'a'}, {"^a.*\\.c$", 'a'}, {"^\\.x", '.'},  {"^a*b", -1},  {"^a+b", -1},
        {"^a{2}b", -1}, {"abc", -1},        {"^.*", -1},     {"^[a]b", -1}, {"^(ab)", -1},
        {"^", -1},      {"^$", -1},         {"^(a)$0b", -1},
    };
    const char* subjects[] = {"", "a", "ab", "abc", "b", "aab", ".x", "xa", "aaab"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        compiled e(c.expression);
        ASSERT_NE(e.code, nullptr);
        EXPECT_EQ(regex_first_byte(e.code), c.first);
        for (const char* s : subjects) {
            if (c.first >= 0 && regex_mismatch(s, e.code) == 0) {
                EXPECT_EQ(s[0], c.first) << s;
            }
        }
    }
}

// The bytes every match ends with: given only where an expression anchored at the end
// closes with literal bytes after its last element of varying length and has no repeated
// group, and then every subject that holds a match ends with them.
TEST(RegexMatchTest, LiteralEndOfEveryMatch) {
    struct TailCase {
        const char* expression;
        const char* tail;
    };
    const TailCase cases[] = {
        {"^abc$", "abc"},  {"^.*\\.bin$", ".bin"}, {"bc$", "bc"},
        {"^a.c$", ""},     {"^a.*b.*\\.c$", ".c"}, {"abc", ""},
        {"^a.*[bc]$", ""}, {"^.*$", ""},           {"^a*$", ""},
        {"^(ab)*c$", ""},  {"^(ab)+$", ""},        {"^$", ""},
    };
    const char* subjects[] = {"",     "abc", "xabc",  "a.bin", ".bin", "bc",   "aXc", "ab.c",
                              "abab", "abc", "ababc", "c",     "aaa",  "abcd", "a.c", "ab"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        compiled e(c.expression);
        ASSERT_NE(e.code, nullptr);
        const std::string tail = regex_literal_tail(e.code);
        EXPECT_EQ(tail, c.tail);
        for (const char* s : subjects) {
            if (regex_mismatch(s, e.code) == 0) {
                EXPECT_TRUE(std::string(s).ends_with(tail)) << s;
            }
        }
    }
}

}  // namespace
