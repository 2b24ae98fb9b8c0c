// The matcher against glibc's POSIX extended expressions, on random expressions of the
// syntax the two share (nested groups, counted repeats, captured groups) and subjects
// drawn from each expression: both must agree on whether a match exists.
//
// The one answer glibc cannot give is "stack overflow": a repeated group keeps records in
// the matcher's 50-entry area, and a body that matches the empty string repeats until the
// area is full. An overflow counts as an answer only where the model of the matcher
// (regex_model.h), walking the same expression with the same records, fills the area too.
#include <gtest/gtest.h>
#include <regex.h>

#include <csetjmp>
#include <cstdint>
#include <string>

#include "regex/regex.h"
#include "runtime/runtime.h"
#include "tests/regex/regex_model.h"

namespace {

using regex_model::outcome;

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

class generator {
  public:
    explicit generator(uint64_t seed) : random_{seed} {}

    // An expression of the shared syntax, anchored at both ends or (unless `anchored`)
    // at either or none.
    std::string expression(bool anchored) {
        captures_ = 0;
        std::string text = anchored || random_.chance(50) ? "^" : "";
        sequence(text, 1 + random_.below(4), 0);
        if (anchored || random_.chance(50)) {
            // `)$` opens a captured group: close the last group as one, then anchor.
            if (text.back() == ')') text += "$" + std::to_string(random_.below(10));
            text += "$";
        }
        return text;
    }

    // A subject the expression matches, as far as counts and classes allow, with one byte
    // changed, added or dropped half of the time; at most `length` bytes. An unbounded
    // repetition repeats up to `repeats` times beyond its minimum.
    std::string subject(const regex_model::expression& e, int repeats, size_t length) {
        repeats_ = repeats;
        std::string s;
        if (!e.anchored_start && random_.chance(30)) s += letter();
        sample(e.elements, s);
        if (!e.anchored_end && random_.chance(30)) s += letter();
        if (random_.chance(50)) {
            const size_t at =
                s.empty() ? 0 : static_cast<size_t>(random_.below(static_cast<int>(s.size())));
            switch (random_.below(3)) {
                case 0:
                    if (!s.empty()) s[at] = letter();
                    break;
                case 1:
                    s.insert(at, 1, letter());
                    break;
                default:
                    if (!s.empty()) s.erase(at, 1);
            }
        }
        return s.substr(0, length);
    }

  private:
    void sequence(std::string& text, int items, int depth) {
        for (int i = 0; i < items; ++i) item(text, depth);
    }

    void item(std::string& text, int depth) {
        const int kind = random_.below(depth < 3 ? 10 : 6);
        if (kind < 6) {
            text += atom();
            if (random_.chance(35)) text += quantifier();
            return;
        }
        text += "(";
        if (!random_.chance(2)) sequence(text, 1 + random_.below(3), depth + 1);
        if (kind == 6 && captures_ < 11) {
            text += ")$" + std::to_string(random_.below(10));
            ++captures_;
        } else if (kind == 7) {
            text += ")";
        } else {
            text += ")" + quantifier();
        }
    }

    std::string atom() {
        static const char* const atoms[] = {
            "a",    "b",    "c",     "x",       "-",    ".",    ".",    "\\.",
            "[ab]", "[^a]", "[a-c]", "[^b-c.]", "[.-]", "[]a]", "[x-]",
        };
        return atoms[random_.below(sizeof atoms / sizeof atoms[0])];
    }

    std::string quantifier() {
        switch (random_.below(6)) {
            case 0:
                return "*";
            case 1:
                return "+";
            case 2:
                return "{" + std::to_string(random_.below(4)) + "}";
            case 3:
                return "{" + std::to_string(random_.below(3)) + ",}";
            default: {
                const int min = random_.below(3);
                return "{" + std::to_string(min) + "," + std::to_string(min + random_.below(3)) +
                       "}";
            }
        }
    }

    char letter() { return "aabbc.-x"[random_.below(8)]; }

    void sample(const std::vector<regex_model::element>& elements, std::string& s) {
        for (const regex_model::element& e : elements) {
            const int extra = random_.below(e.max < 0 ? repeats_ + 1 : e.max - e.min + 1);
            for (int n = e.min + (e.max < 0 || e.max > e.min ? extra : 0); n > 0; --n) {
                if (e.group) {
                    sample(e.body, s);
                } else {
                    s += passing(e);
                }
            }
        }
    }

    // A byte the element passes, from the letters of the subjects when one does.
    char passing(const regex_model::element& e) {
        for (int tries = 0; tries < 16; ++tries) {
            const char c = letter();
            if (e.bytes[static_cast<unsigned char>(c)]) return c;
        }
        for (int b = 1; b < 256; ++b) {
            if (e.bytes[static_cast<size_t>(b)]) return static_cast<char>(b);
        }
        return 'a';
    }

    random_source random_;
    int captures_ = 0;
    int repeats_ = 0;
};

std::jmp_buf overflow_exit;
[[noreturn]] void leave_match() {
    std::longjmp(overflow_exit, 1);
}

// The matcher's answer, the overflow of its area included.
outcome ours(const std::string& subject, const char* compiled) {
    if (setjmp(overflow_exit) != 0) return outcome::overflow;
    return regex_mismatch(subject.c_str(), compiled) == 0 ? outcome::match : outcome::no_match;
}

struct run {
    uint64_t seed;
    int expressions;           // each against eight subjects
    bool anchored;             // at both ends, or at either or none
    int repeats = 2;           // of an unbounded repetition in a subject, beyond its minimum
    size_t length = 12;        // of a subject at most
    bool every_model = false;  // the model walks every subject, not only where it overflows
    long steps = 10'000'000;   // of the model's walk at most
};

struct tally {
    int compared = 0;
    int matched = 0;
    int overflowed = 0;
    int unconfirmed = 0;  // overflows where the model ran out of steps
    int skipped = 0;      // expressions that glibc would take too long to compile
};

// Compares the matcher with glibc and the model on random expressions and subjects.
tally compare(const run& r) {
    generator gen(r.seed);
    tally t;
    regex_overflow_hook(leave_match);
    for (int i = 0; i < r.expressions; ++i) {
        const std::string text = gen.expression(r.anchored);
        const std::optional<regex_model::expression> model = regex_model::parse_shared(text);
        char* compiled = regcmp(text.c_str(), nullptr);
        if (!model || !compiled) {
            ADD_FAILURE() << text << " is not of the shared syntax";
        }
        if (!model || !compiled || model->posix_size > regex_model::posix_size_limit) {
            ++t.skipped;
            mem_free(compiled);
            continue;
        }
        regex_t posix;
        EXPECT_EQ(regcomp(&posix, model->posix.c_str(), REG_EXTENDED | REG_NOSUB), 0)
            << model->posix;
        for (int k = 0; k < 8; ++k) {
            const std::string subject = gen.subject(*model, r.repeats, r.length);
            SCOPED_TRACE(text + " (POSIX " + model->posix + ") against \"" + subject + "\"");
            const bool glibc = regexec(&posix, subject.c_str(), 0, nullptr, 0) == 0;
            const outcome expected = glibc ? outcome::match : outcome::no_match;
            const outcome answer = ours(subject, compiled);
            if (answer == outcome::overflow || r.every_model) {
                const outcome walked = regex_model::model_search(*model, subject, r.steps);
                if (walked == outcome::match || walked == outcome::no_match) {
                    EXPECT_EQ(walked, expected) << "the model";
                    EXPECT_NE(answer, outcome::overflow) << "an overflow with room in the area";
                }
                t.unconfirmed += answer == outcome::overflow && walked == outcome::undecided;
            }
            if (answer == outcome::overflow) {
                ++t.overflowed;
                continue;
            }
            ++t.compared;
            t.matched += glibc;
            EXPECT_EQ(answer, expected);
        }
        regfree(&posix);
        mem_free(compiled);
    }
    regex_overflow_hook(nullptr);
    return t;
}

// The comparison means something only if both answers are common and the matcher gives
// one nearly always.
void expect_both_answers(const tally& t) {
    EXPECT_GT(t.matched, t.compared / 4);
    EXPECT_LT(t.matched, t.compared * 3 / 4);
    EXPECT_LT(t.overflowed, t.compared / 10);
    EXPECT_EQ(t.unconfirmed, 0);
    EXPECT_LT(t.skipped, 30);
}

TEST(RegexGlibcTest, AgreesOnAnchoredExpressions) {
    expect_both_answers(
        compare({.seed = 20240611, .expressions = 6000, .anchored = true, .every_model = true}));
}

TEST(RegexGlibcTest, AgreesOnUnanchoredExpressions) {
    expect_both_answers(compare({.seed = 77, .expressions = 3000, .anchored = false}));
}

TEST(RegexGlibcTest, AgreesOnLongSubjectsUntilTheAreaIsFull) {
    // Many iterations of nested groups: the area fills without any empty body, and it
    // overflows only where the model's records reach 51 too.
    const tally t =
        compare({.seed = 4242, .expressions = 1500, .anchored = true, .repeats = 12, .length = 60});
    EXPECT_GT(t.matched, t.compared / 4);
    EXPECT_GT(t.overflowed, t.compared / 50);
    EXPECT_EQ(t.unconfirmed, 0);
    EXPECT_LT(t.skipped, 10);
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
        EXPECT_EQ(regexec(&posix, c.subject.c_str(), 0, nullptr, 0) == 0, c.posix_matches);
        regfree(&posix);
        mem_free(ours);
    }
}

TEST(RegexGlibcTest, SharedSyntaxIsWrittenForPosixOrRefused) {
    // What the fuzz target and the tests above compare: the text glibc is given, or ""
    // where the two syntaxes read the text differently (or it does not compile).
    struct Case {
        const char* ours;
        const char* posix;
    };
    const Case cases[] = {
        {"a$b", "a\\$b"},
        {"^(ab)$0$", "^(ab)$"},
        {"^a{0,255}$", "^a{0,}$"},
        {"a?|b^", "a\\?\\|b\\^"},
        {"\\1\\{[]a\\-]+", "1\\{[]a\\-]+"},
        {"^([^a-c]x){2}", "^([^a-c]x){2,2}"},
        {"a{2}*", ""},        // one count, then a star: (a{2})* for POSIX
        {"(a)$1*", ""},       // a captured group cannot be repeated
        {"[a-c-e]", ""},      // a chain of ranges
        {"[z-a]", ""},        // a reversed range
        {"[a-\xE9]", ""},     // a bound above 0x7F compares as a signed byte
        {"[[:alpha:]]", ""},  // a POSIX character class
        {"(a", ""},
        {"^*a", ""},
        {"(ab)$", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ours);
        const std::optional<regex_model::expression> e = regex_model::parse_shared(c.ours);
        EXPECT_EQ(e ? e->posix : "", c.posix);
    }
}

}  // namespace
