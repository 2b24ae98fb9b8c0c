// Compiles arbitrary bytes with regcmp and matches the result against arbitrary subjects.
//
// Input: the expression text up to the first NUL (at most 2048 bytes; split in two
// strings when the first byte is odd, to exercise the list of strings), then up to four
// NUL-separated subjects of at most 255 bytes. The matcher's overflow of its backtracking
// area normally ends the program on purpose; here the overflow hook longjmps back out of
// the match instead, so the fuzzer keeps running and only real faults stop it.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "regex/regex.h"
#include "runtime/runtime.h"

namespace {

std::jmp_buf overflow_exit;
[[noreturn]] void leave_match() {
    std::longjmp(overflow_exit, 1);
}

void match(const std::string& subject, const char* compiled) {
    if (setjmp(overflow_exit) != 0) return;
    const char* end = regex_search(subject.c_str(), compiled);
    if (end && (end < subject.c_str() || end > subject.c_str() + subject.size())) std::abort();
    if (regex_mismatch(subject.c_str(), compiled) != (end ? 0 : 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    const size_t text_length = strnlen(text, size);
    if (text_length > 2048) return 0;
    std::string expression(text, text_length);

    char* compiled;
    if (text_length > 1 && (data[0] & 1)) {
        const std::string first = expression.substr(0, text_length / 2);
        const std::string second = expression.substr(text_length / 2);
        compiled = regcmp(first.c_str(), second.c_str(), nullptr);
    } else {
        compiled = regcmp(expression.c_str(), nullptr);
    }
    if (!compiled) return 0;

    regex_overflow_hook(leave_match);
    size_t at = text_length + 1;
    int subjects = 0;
    while (at <= size && subjects < 4) {
        const size_t length = strnlen(text + at, size - at);
        match(std::string(text + at, length < 255 ? length : 255), compiled);
        at += length + 1;
        ++subjects;
    }
    if (subjects == 0) match("", compiled);
    regex_overflow_hook(nullptr);
    mem_free(compiled);
    return 0;
}
