// The matcher against glibc's POSIX extended expressions, on random expressions of the
// syntax the two share and random subjects: both must agree on whether a match exists.
//
// Where the two syntaxes differ, the generator writes the same expression twice
// (captured groups `(x)$d` are plain groups for POSIX) or stays clear of the difference:
// - A repeated group gives back whole iterations, each taken the first way its body
//   matches; POSIX tries every way. So repeated groups get fixed-length bodies (no
//   repetition inside), for which the two agree; ^(.*a){2}$ against "aa" shows the
//   difference (DocumentedDifferences below).
// - A body that matches the empty string repeats until the 50-entry backtracking area
//   overflows; bodies are never empty, and the few cases that overflow anyway are skipped.
// - `$` is an anchor only at the very end and `^` only at the very start; `{` right after
//   `(` is refused; a class is never a reversed range or a chain of ranges.
#include <gtest/gtest.h>
#include <regex.h>

#include <csetjmp>
#include <cstdint>
#include <string>

#include "regex/regex.h"
#include "runtime/runtime.h"

namespace {

// A fixed-seed generator whose sequence does not depend on the standard library.
struct random_source {
    uint64_t state;
    uint64_t next() {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
};

// One expression in both syntaxes.
struct expression {
    std::string ours;
    std::string posix;
    void add(const std::string& both) {
        ours += both;
        posix += both;
    }
};

class generator {
  public:
    // With `any_body`, repeated groups may hold anything, repetitions included.
    generator(uint64_t seed, bool any_body) : random_{seed}, any_body_(any_body) {}

    expression make() {
        expression e;
        captures_ = 0;
        if (random_.chance(50)) e.add("^");
        sequence(e, 1 + random_.below(4), 0, true);
        if (random_.chance(50) && e.ours.back() != ')') e.add("$");  // `)$` opens a capture
        return e;
    }

    std::string subject() {
        static const char letters[] = "aabbc.-x";
        std::string s;
        for (int n = random_.below(11); n > 0; --n) s += letters[random_.below(8)];
        return s;
    }

  private:
    void sequence(expression& e, int items, int depth, bool may_repeat) {
        for (int i = 0; i < items; ++i) item(e, depth, may_repeat);
    }

    void item(expression& e, int depth, bool may_repeat) {
        const int kind = random_.below(depth < 2 ? 10 : 7);
        if (kind < 7) {
            atom(e);
            if (may_repeat && random_.chance(40)) quantifier(e);
        } else if (kind == 7 || !may_repeat) {
            // A plain or captured group, which may hold anything.
            e.add("(");
            sequence(e, 1 + random_.below(3), depth + 1, may_repeat);
            if (captures_ < 11 && random_.chance(30)) {
                e.ours += ")$" + std::to_string(random_.below(10));
                e.posix += ")";
                ++captures_;
            } else {
                e.add(")");
            }
        } else {
            // A repeated group whose body has one length and one way to match.
            e.add("(");
            sequence(e, 1 + random_.below(3), depth + 1, any_body_);
            e.add(")");
            quantifier(e);
        }
    }

    void atom(expression& e) {
        static const char* const atoms[] = {
            "a",    "b",    "c",     "x",       "-",    ".",    ".",    "\\.",
            "[ab]", "[^a]", "[a-c]", "[^b-c.]", "[.-]", "[]a]", "[x-]",
        };
        e.add(atoms[random_.below(sizeof atoms / sizeof atoms[0])]);
    }

    void quantifier(expression& e) {
        switch (random_.below(5)) {
            case 0:
                e.add("*");
                break;
            case 1:
                e.add("+");
                break;
            case 2:
                e.add("{" + std::to_string(random_.below(4)) + "}");
                break;
            case 3:
                e.add("{" + std::to_string(random_.below(3)) + ",}");
                break;
            default: {
                const int min = random_.below(3);
                e.add("{" + std::to_string(min) + "," + std::to_string(min + random_.below(3)) +
                      "}");
            }
        }
    }

    random_source random_;
    bool any_body_;
    int captures_ = 0;
};

std::jmp_buf overflow_exit;
[[noreturn]] void leave_match() {
    std::longjmp(overflow_exit, 1);
}

// 0 or 1 as regex_mismatch gives it, or -1 when the backtracking area overflowed.
int mismatch_or_overflow(const char* subject, const char* compiled) {
    if (setjmp(overflow_exit) != 0) return -1;
    return regex_mismatch(subject, compiled);
}

bool glibc_matches(const regex_t& posix, const std::string& subject) {
    return regexec(&posix, subject.c_str(), 0, nullptr, 0) == 0;
}

TEST(RegexGlibcTest, AgreesOnRandomExpressions) {
    generator gen(20240611, false);
    int compared = 0, matched = 0, overflowed = 0;
    regex_overflow_hook(leave_match);
    for (int i = 0; i < 4000; ++i) {
        const expression e = gen.make();
        char* ours = regcmp(e.ours.c_str(), nullptr);
        ASSERT_NE(ours, nullptr) << e.ours;
        regex_t posix;
        ASSERT_EQ(regcomp(&posix, e.posix.c_str(), REG_EXTENDED | REG_NOSUB), 0) << e.posix;
        for (int k = 0; k < 8; ++k) {
            const std::string subject = gen.subject();
            const int mismatch = mismatch_or_overflow(subject.c_str(), ours);
            if (mismatch < 0) {
                ++overflowed;
                continue;
            }
            ++compared;
            matched += mismatch == 0;
            EXPECT_EQ(mismatch == 0, glibc_matches(posix, subject))
                << e.ours << "  (POSIX " << e.posix << ") against \"" << subject << "\"";
        }
        regfree(&posix);
        mem_free(ours);
    }
    regex_overflow_hook(nullptr);
    // The comparison means something only if both answers are common.
    EXPECT_GT(matched, compared / 10);
    EXPECT_LT(matched, compared * 9 / 10);
    EXPECT_LT(overflowed, compared / 100);
}

TEST(RegexGlibcTest, EveryMatchIsAPosixMatch) {
    // With any body in repeated groups the matcher may miss a match that needs another
    // way through an iteration, but whatever it finds is a match.
    generator gen(77, true);
    int compared = 0, missed = 0;
    regex_overflow_hook(leave_match);
    for (int i = 0; i < 3000; ++i) {
        const expression e = gen.make();
        char* ours = regcmp(e.ours.c_str(), nullptr);
        ASSERT_NE(ours, nullptr) << e.ours;
        regex_t posix;
        ASSERT_EQ(regcomp(&posix, e.posix.c_str(), REG_EXTENDED | REG_NOSUB), 0) << e.posix;
        for (int k = 0; k < 8; ++k) {
            const std::string subject = gen.subject();
            const int mismatch = mismatch_or_overflow(subject.c_str(), ours);
            if (mismatch < 0) continue;
            ++compared;
            const bool posix_matches = glibc_matches(posix, subject);
            missed += mismatch == 1 && posix_matches;
            if (mismatch == 0) {
                EXPECT_TRUE(posix_matches)
                    << e.ours << "  (POSIX " << e.posix << ") against \"" << subject << "\"";
            }
        }
        regfree(&posix);
        mem_free(ours);
    }
    regex_overflow_hook(nullptr);
    EXPECT_GT(compared, 10000);
    EXPECT_LT(missed, compared / 20);
}

TEST(RegexGlibcTest, DocumentedDifferences) {
    struct Case {
        const char* ours;
        const char* posix;
        std::string subject;
        bool ours_matches;
        bool posix_matches;
    };
    const Case cases[] = {
        // An iteration is not retried with a shorter body match.
        {"^(.*a){2}$", "^(.*a){2}$", "aa", false, true},
        {"^(a+)+a$", "^(a+)+a$", "aaa", false, true},
        // `$` in the middle is a character; `)$n` is a captured group.
        {"a$b", "a\\$b", "a$b", true, true},
        {"^(ab)$0$", "^(ab)$", "ab", true, true},
        // An explicit maximum of 255 has no upper bound.
        {"^a{0,255}$", "^a{0,255}$", std::string(300, 'a'), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ours);
        char* ours = regcmp(c.ours, nullptr);
        ASSERT_NE(ours, nullptr);
        regex_t posix;
        ASSERT_EQ(regcomp(&posix, c.posix, REG_EXTENDED | REG_NOSUB), 0);
        EXPECT_EQ(regex_mismatch(c.subject.c_str(), ours) == 0, c.ours_matches);
        EXPECT_EQ(glibc_matches(posix, c.subject), c.posix_matches);
        regfree(&posix);
        mem_free(ours);
    }
}

}  // namespace
