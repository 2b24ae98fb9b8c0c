// Compiles arbitrary bytes with regcmp and matches the result against arbitrary subjects;
// where the expression is of the syntax the matcher shares with POSIX extended
// expressions, each answer is compared with glibc's regexec.
//
// Input: the expression text up to the first NUL (at most 2048 bytes; split in two
// strings when the first byte is odd, to exercise the list of strings), then up to four
// NUL-separated subjects of at most 255 bytes. The matcher's overflow of its backtracking
// area normally ends the program on purpose; here the overflow hook longjmps back out of
// the match instead, so the fuzzer keeps running and only real faults stop it. An overflow
// is an answer only where the model of the matcher fills its area too.
#include <regex.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "regex/regex.h"
#include "runtime/runtime.h"
#include "tests/regex/regex_model.h"

namespace {

using regex_model::outcome;

std::jmp_buf overflow_exit;
[[noreturn]] void leave_match() {
    std::longjmp(overflow_exit, 1);
}

outcome match(const std::string& subject, const char* compiled) {
    if (setjmp(overflow_exit) != 0) return outcome::overflow;
    const char* end = regex_search(subject.c_str(), compiled);
    if (end && (end < subject.c_str() || end > subject.c_str() + subject.size())) std::abort();
    if (regex_mismatch(subject.c_str(), compiled) != (end ? 0 : 1)) std::abort();
    return end ? outcome::match : outcome::no_match;
}

// The same expression for glibc, when the two syntaxes read it alike.
struct peer {
    std::optional<regex_model::expression> model;
    regex_t posix;
    bool compiled = false;

    explicit peer(const std::string& text) : model(regex_model::parse_shared(text)) {
        if (!model || model->posix_size > regex_model::posix_size_limit) return;
        compiled = regcomp(&posix, model->posix.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
    }
    ~peer() {
        if (compiled) regfree(&posix);
    }
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;

    void check(const std::string& text, const std::string& subject, outcome answer) const {
        if (!compiled) return;
        const bool glibc = regexec(&posix, subject.c_str(), 0, nullptr, 0) == 0;
        const outcome expected = glibc ? outcome::match : outcome::no_match;
        if (answer == expected) return;
        // An overflow must be one the model's walk meets too (or cannot finish deciding).
        if (answer == outcome::overflow) {
            const outcome walked = regex_model::model_search(*model, subject, 1'000'000);
            if (walked == outcome::overflow || walked == outcome::undecided) return;
        }
        std::fprintf(stderr, "%s (POSIX %s) against \"%s\": %s, glibc %s\n", text.c_str(),
                     model->posix.c_str(), subject.c_str(),
                     answer == outcome::overflow ? "overflow"
                     : answer == outcome::match  ? "match"
                                                 : "no match",
                     glibc ? "match" : "no match");
        std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    const size_t text_length = strnlen(text, size);
    if (text_length > 2048) return 0;
    std::string expression(text, text_length);

    char* compiled;
    const bool split = text_length > 1 && (data[0] & 1);
    if (split) {
        const std::string first = expression.substr(0, text_length / 2);
        const std::string second = expression.substr(text_length / 2);
        compiled = regcmp(first.c_str(), second.c_str(), nullptr);
    } else {
        compiled = regcmp(expression.c_str(), nullptr);
    }
    if (!compiled) return 0;
    const std::optional<peer> posix =
        split ? std::nullopt : std::optional<peer>(std::in_place, expression);

    regex_overflow_hook(leave_match);
    size_t at = text_length + 1;
    int subjects = 0;
    while (at <= size && subjects < 4) {
        const size_t length = strnlen(text + at, size - at);
        const std::string subject(text + at, length < 255 ? length : 255);
        const outcome answer = match(subject, compiled);
        if (posix) posix->check(expression, subject, answer);
        at += length + 1;
        ++subjects;
    }
    if (subjects == 0) {
        const outcome answer = match("", compiled);
        if (posix) posix->check(expression, "", answer);
    }
    regex_overflow_hook(nullptr);
    mem_free(compiled);
    return 0;
}
