#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "regex/regex.h"
#include "runtime/runtime.h"

namespace {

// The compiled bytes as hex ("14 61 34"): the block is zero-filled and holds 2 × T + 5
// bytes, so its used part ends at the last nonzero byte (an expression ends with 34).
std::string hex_of(const char* compiled, size_t total) {
    size_t used = 2 * total + 5;
    while (used > 0 && compiled[used - 1] == 0) --used;
    std::string hex;
    char part[4];
    for (size_t i = 0; i < used; ++i) {
        std::snprintf(part, sizeof part, "%02X", static_cast<unsigned char>(compiled[i]));
        if (!hex.empty()) hex += ' ';
        hex += part;
    }
    return hex;
}

// Compiles one or two strings; "" when the compilation fails.
std::string compile_hex(const char* text, const char* second = nullptr) {
    char* compiled = regcmp(text, second, nullptr);
    if (!compiled) return "";
    size_t total = std::strlen(text) + 1 + (second ? std::strlen(second) + 1 : 0);
    std::string hex = hex_of(compiled, total);
    mem_free(compiled);
    return hex;
}

struct Case {
    const char* text;
    const char* bytes;  // "" when the text must be rejected
};

TEST(RegcmpTest, WrittenByteCode) {
    const Case cases[] = {
        // The worked encodings.
        {"^.*\\.txt$", "20 41 14 2E 14 74 14 78 14 74 1C 34"},
        {"^(ab){2,3}$", "20 30 06 14 61 14 62 2F 00 02 03 1C 34"},
        {"[^a-z_]+", "0A 05 10 61 7A 5F 34"},
        {"(x)$3y", "3C 00 14 78 0C 00 03 14 79 34"},
        {"a{2,}", "17 61 02 FF 34"},
        // Anchors: `$` only at the very end, `^` only at the very start.
        {"a$b", "14 61 14 24 14 62 34"},
        {"$", "1C 34"},
        {"^", "20 34"},
        {"^a^", "20 14 61 14 5E 34"},
        {"$$", "14 24 1C 34"},
        // Classes: first member literal, `-` at either end literal, ranges, length byte.
        {"[]a]", "18 03 5D 61 34"},
        {"[-a]", "18 03 2D 61 34"},
        {"[a-]", "18 03 61 2D 34"},
        {"[^]]", "08 02 5D 34"},
        {"[^-]", "08 02 2D 34"},
        {"[a-c-e]", "18 06 10 61 10 63 65 34"},
        {"[a\\^]", "18 04 61 5C 5E 34"},
        {"[a--]", "18 04 10 61 2D 34"},
        {"[ab]{1,2}", "1B 03 61 62 01 02 34"},
        {"[\xE9-\xFF]", "18 04 10 E9 FF 34"},
        // 0x10 as a range bound stands after the range marker and is read as a byte.
        {"[\x01-\x10]", "18 04 10 01 10 34"},
        {"[\x10-\x20]", "18 04 10 10 20 34"},
        {"[a\x10-\x10]", "18 05 61 10 10 10 34"},
        // Repetition modifiers and counts.
        {"a**", "15 61 34"},
        {"a++", "16 61 34"},
        {"a{2}*", "17 61 02 02 34"},
        {"a{2}+", "17 61 02 02 34"},
        {"a*{2}", "17 61 02 02 34"},
        {"a+{2}", "17 61 02 02 34"},
        {"a{0}", "17 61 00 00 34"},
        {"a{2,255}", "17 61 02 FF 34"},
        {"a{255}", "17 61 FF FF 34"},
        {"a{007,010}", "17 61 07 0A 34"},
        {".{3}", "43 03 03 34"},
        {".+", "42 34"},
        {"\\**", "15 2A 34"},
        // Groups: kinds, lengths, running numbers g and k.
        {"(ab)", "28 FF 14 61 14 62 2C 00 34"},
        {"(ab)*", "38 06 14 61 14 62 2D 00 34"},
        {"(ab)+c", "44 06 14 61 14 62 2E 00 14 63 34"},
        {"(ab)**", "38 06 14 61 14 62 2D 00 34"},
        {"(ab){2}+", "30 06 14 61 14 62 2F 00 02 02 34"},
        {"(a)(b)*", "28 FF 14 61 2C 00 38 04 14 62 2D 01 34"},
        {"()*", "38 02 2D 00 34"},
        {"((a)$0b)$1", "3C 01 3C 00 14 61 0C 00 00 14 62 0C 01 01 34"},
        {"^(ab)$0$", "20 3C 00 14 61 14 62 0C 00 00 1C 34"},
        {"((a)*)+", "44 08 38 04 14 61 2D 00 2E 01 34"},
        // Every other character is a literal.
        {"]},-?|", "14 5D 14 7D 14 2C 14 2D 14 3F 14 7C 34"},
        {"\\(\\\\", "14 28 14 5C 34"},
        {"\x10\xFF", "14 10 14 FF 34"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compile_hex(c.text), c.bytes);
    }
}

TEST(RegcmpTest, SyntaxErrors) {
    const char* texts[] = {
        "",         "*a",       "+a",       "{2}a",       "^*",       "^+a",
        "^{1}",     ")",        "a)",       "(a))",       "(a",       "((a)",
        "(a)$",     "(a)$x",    "^(ab)$",              // `)$` opens a capture
        "(*a)",     "(+a)",     "({2}a)",              // an operator after `(`
        "(a)$1*",   "(a)$1+",   "(a)$1{2}",            // an operator after )$n
        "a*+",      "a+*",      "(ab)*+",   "(ab)+*",  // would be a count without bytes
        "(ab)*{2}", "(ab)+{2}", "a{2}{3}",  "(ab){2}{3}", "a*{2}{3}", "[a",
        "[",        "[]",       "[^]",      "[^",         "[a-",      "[\x10]",
        "[\x10-]",  "[-\x10]",  "[a\x10]",  // a member 0x10 would read as class_range
        "a\\",      "\\",       "a{}",      "a{,2}",      "a{ 2}",    "a{2 }",
        "a{2",      "a{2,",     "a{2,3",    "a{x}",       "a{256}",   "a{300}",
        "a{1000}",  "a{3,2}",   "a{1,2,3}", "a{2,x}",     "a{2,,}",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(compile_hex(text), "");
    }
}

TEST(RegcmpTest, SeveralStrings) {
    struct Pair {
        const char* first;
        const char* second;
        const char* bytes;
    };
    const Pair cases[] = {
        {"^a", "b$", "20 14 61 14 62 1C 34"},
        {"a$", "b", "14 61 14 24 14 62 34"},
        {"a$", "", "14 61 14 24 34"},  // `$` ends the last string only
        {"a", "*", "15 61 34"},
        {"a", "{2}", "17 61 02 02 34"},
        {"(ab)", "c", "28 FF 14 61 14 62 2C 00 14 63 34"},
        {"(a", "b)*", "38 06 14 61 14 62 2D 00 34"},
        // Nothing that needs the following bytes continues into the next string.
        {"(ab)", "*c", ""},
        {"(ab)", "{2}", ""},
        {"[a", "]", ""},
        {"a\\", "b", ""},
        {"(a)$", "1", ""},
        {"a{2", "}", ""},
        {"a{", "2}", ""},
        {"", "a", ""},
        {"^", "*a", ""},
    };
    for (const Pair& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " | " + c.second);
        EXPECT_EQ(compile_hex(c.first, c.second), c.bytes);
    }
}

TEST(RegcmpTest, Limits) {
    struct Limit {
        std::string text;
        bool compiles;
    };
    auto repeat = [](const std::string& s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i) r += s;
        return r;
    };
    // A repeated group's length (body + 2) may reach 1023: "." is one byte, "a" two.
    const std::string body_1021 = "." + repeat("a", 510);
    const Limit cases[] = {
        {"(" + body_1021 + ")*", true},
        {"(." + body_1021 + ")*", false},
        {"(." + body_1021 + "){2}", false},
        {"(." + body_1021 + ")", true},  // a plain group has no length
        {repeat("(", 12) + "a" + repeat(")", 12), true},
        {repeat("(", 13) + "a" + repeat(")", 13), false},
        {repeat("(", 12) + ")(" + repeat(")", 12), true},
        {repeat("(a)$1", 11), true},
        {repeat("(a)$1", 12), false},
        {"[" + repeat("x", 126) + "]", true},  // length byte 127
        {"[" + repeat("x", 127) + "]", false},
        {"[^" + repeat("x", 126) + "]", true},
        {"[" + repeat("a-z", 42) + "]", true},
        {"[" + repeat("a-z", 42) + "0]", false},
    };
    for (const Limit& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        char* compiled = regcmp(c.text.c_str(), nullptr);
        EXPECT_EQ(compiled != nullptr, c.compiles);
        mem_free(compiled);
    }
    char* big = regcmp(("(" + repeat("a", 300) + ")*").c_str(), nullptr);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(static_cast<unsigned char>(big[0]), 0x3A);  // 602 = 2 × 256 + 0x5A
    EXPECT_EQ(static_cast<unsigned char>(big[1]), 0x5A);
    mem_free(big);
}

TEST(RegcmpTest, WorstCaseFitsTheBlock) {
    // Texts where every character yields two bytes; the block holds 2 × T + 5 bytes and
    // the sanitizer build catches any write beyond.
    const char* texts[] = {"\\a\\b\\c", "()()()", "[a][b]", "a{2}b{3,}", "(a)$0(b)$1", "x"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        char* compiled = regcmp(text, "", "", nullptr);
        EXPECT_NE(compiled, nullptr);
        mem_free(compiled);
    }
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(RegcmpDeathTest, OutOfMemory) {
    // The block for a 64 MiB text is 128 MiB; the address space is capped just above
    // what the text itself needs, so mem_alloc fails.
    auto compile_under_limit = [] {
        std::string text(64 << 20, 'a');
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        limit.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (32 << 20);
        setrlimit(RLIMIT_AS, &limit);
        std::exit(regcmp(text.c_str(), nullptr) == nullptr ? 7 : 0);
    };
    EXPECT_EXIT(compile_under_limit(), testing::ExitedWithCode(7),
                "^regexp: Out of memory \\.\\.\\.\n$");
}
#endif

}  // namespace
