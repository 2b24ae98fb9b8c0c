// regcmp: one left-to-right pass from the text of an expression to its byte code, written
// straight into a block sized for the worst case (no character yields more than two bytes).
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "regex/bytecode.h"
#include "regex/regex.h"
#include "runtime/runtime.h"

using namespace regex_code;

namespace {

constexpr int max_open_groups = 12;
constexpr int max_captures = 11;

// The concatenation of the argument strings, read one byte at a time. `next` crosses
// into the following string; `peek_here` and `take_here` stay inside the current one,
// for the constructs that cannot continue into the next string.
struct text_reader {
    const char* at;
    const char* following;  // the next string, nullptr when `at` is in the last one
    va_list* rest;

    bool in_last_string() const { return following == nullptr; }
    unsigned char peek_here() const { return static_cast<unsigned char>(*at); }
    unsigned char take_here() {
        unsigned char c = peek_here();
        if (c) ++at;
        return c;
    }
    // The next byte of the concatenation, 0 after the last string.
    unsigned char next() {
        while (!*at && following) {
            at = following;
            following = va_arg(*rest, const char*);
        }
        return take_here();
    }
};

struct compilation {
    unsigned char* out = nullptr;
    size_t pos = 0;
    size_t group_stack[max_open_groups] = {};
    int open_groups = 0;
    unsigned group_number = 0;    // g, running number of the plain and repeated group ends
    unsigned capture_number = 0;  // k, running number of the captured groups
    long last = -1;               // opcode position of the last element, -1 before any
    bool last_counted = false;    // the last element already carries min and max bytes

    void emit(unsigned char b) { out[pos++] = b; }
};

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// One number of a count: one or more digits, at most 255.
bool read_count_number(text_reader& in, unsigned& value) {
    if (!is_digit(in.peek_here())) return false;
    value = 0;
    while (is_digit(in.peek_here())) {
        value = value * 10 + (in.take_here() - '0');
        if (value > 255) return false;
    }
    return true;
}

// After `{`: "m}", "m,}" or "m,n}"; writes min and max.
bool compile_count(text_reader& in, compilation& c) {
    unsigned min = 0, max = 0;
    if (!read_count_number(in, min)) return false;
    unsigned char after = in.take_here();
    if (after == '}') {
        max = min;
    } else if (after == ',') {
        if (in.peek_here() == '}') {
            in.take_here();
            max = max_unbounded;
        } else if (!read_count_number(in, max) || in.take_here() != '}') {
            return false;
        }
    } else {
        return false;
    }
    if (max < min) return false;
    c.emit(static_cast<unsigned char>(min));
    c.emit(static_cast<unsigned char>(max));
    return true;
}

// `*`, `+` or `{` applied to the last element.
bool compile_operator(unsigned char op, text_reader& in, compilation& c) {
    if (c.last < 0) return false;  // nothing to repeat, not even after `^`
    unsigned char& opcode = c.out[c.last];
    // After `(` or )$n every operator is refused, `{` too: that count would never match.
    if (opcode == op_capture || opcode == op_capture_end) return false;
    const unsigned char modifier = op == '*' ? rep_star : op == '+' ? rep_plus : rep_count;
    const unsigned char repeated = opcode | modifier;
    const bool group_end = (opcode & ~rep_mask) == op_group_end;
    // A group's start was fixed by the operator right after its `)`, which the group end
    // already carries; a later operator that would change the end (")*+", ")*{2}", or an
    // operator at the start of the next string) would leave start and end disagreeing.
    if (group_end && repeated != opcode) return false;
    if (op == '{') {
        // A second count would leave its bytes to be read as opcodes ("a{2}{20}").
        if (c.last_counted) return false;
        opcode = repeated;
        c.last_counted = true;
        return compile_count(in, c);
    }
    // `*` then `+` (or `+` then `*`) would make rep_count without min and max bytes.
    if ((repeated & rep_mask) == rep_count && !c.last_counted) return false;
    opcode = repeated;
    return true;
}

bool compile_class(text_reader& in, compilation& c) {
    const size_t start = c.pos;
    c.emit(op_class);
    c.emit(0);  // the length byte, patched at `]`
    if (in.peek_here() == '^') {
        in.take_here();
        c.out[start] = op_not_class;
    }
    int length = 1;  // k counts itself and every byte consumed between the brackets
    // A `-` that is not the first member and not right before `]` makes a range.
    auto range_follows = [&] { return in.at[0] == '-' && in.at[1] != ']' && in.at[1] != 0; };
    for (bool first = true;; first = false) {
        unsigned char m = in.take_here();
        if (m == 0) return false;
        if (m == ']' && !first) break;
        bool bound = false;
        if (m == '-' && !first && in.peek_here() != ']') {
            // A range: the byte before the `-` moves up behind class_range and the next
            // member becomes the high byte.
            c.out[c.pos] = c.out[c.pos - 1];
            c.out[c.pos - 1] = class_range;
            ++c.pos;
            m = in.take_here();
            if (m == 0) return false;
            length += 1;
            bound = true;
        }
        // A member byte 0x10 would read as class_range; a range's bounds are read as plain
        // bytes after the marker, so 0x10 serves there.
        if (m == class_range && !bound && !range_follows()) return false;
        c.emit(m);
        length += 1;
    }
    if (length > max_class_length) return false;  // k is read as a signed byte
    c.out[start + 1] = static_cast<unsigned char>(length);
    return true;
}

bool compile_group_close(text_reader& in, compilation& c) {
    if (c.open_groups == 0) return false;
    const size_t p = c.group_stack[--c.open_groups];
    if (in.peek_here() == '$') {
        in.take_here();
        const unsigned char digit = in.take_here();
        if (!is_digit(digit)) return false;
        c.emit(op_capture_end);
        c.out[p + 1] = static_cast<unsigned char>(c.capture_number);
        c.emit(static_cast<unsigned char>(c.capture_number));
        c.emit(static_cast<unsigned char>(digit - '0'));
        ++c.capture_number;
        return true;
    }
    const size_t end = c.pos;
    c.emit(op_group_end);
    c.emit(static_cast<unsigned char>(c.group_number++));
    unsigned char start, modifier;
    switch (in.peek_here()) {  // a following operator is read as the next character
        case '*':
            start = op_star_group, modifier = rep_star;
            break;
        case '+':
            start = op_plus_group, modifier = rep_plus;
            break;
        case '{':
            start = op_count_group, modifier = rep_count;
            break;
        default:
            c.out[p] = op_group;
            return true;
    }
    const size_t length = c.pos - p - 2;
    if (length > max_group_length) return false;
    c.out[p] = static_cast<unsigned char>(start | (length >> 8));
    c.out[p + 1] = static_cast<unsigned char>(length & 0xFF);
    c.out[end] |= modifier;
    return true;
}

bool compile_element(unsigned char ch, text_reader& in, compilation& c) {
    switch (ch) {
        case '*':
        case '+':
        case '{':
            return compile_operator(ch, in, c);
        case '$':
            if (in.peek_here() == 0 && in.in_last_string()) {
                c.emit(op_anchor_end);
            } else {
                c.emit(op_char);
                c.emit('$');
            }
            return true;
        case '.':
            c.emit(op_any);
            return true;
        case '\\': {
            const unsigned char escaped = in.take_here();
            if (escaped == 0) return false;
            c.emit(op_char);
            c.emit(escaped);
            return true;
        }
        case '(':
            if (c.open_groups == max_open_groups) return false;
            c.group_stack[c.open_groups++] = c.pos;
            c.emit(op_capture);
            c.emit(0xFF);
            return true;
        case ')':
            return compile_group_close(in, c);
        case '[':
            return compile_class(in, c);
        default:
            c.emit(op_char);
            c.emit(ch);
            return true;
    }
}

bool compile(text_reader& in, compilation& c) {
    if (in.peek_here() == 0) return false;
    if (in.peek_here() == '^') {
        in.take_here();
        c.emit(op_anchor_start);
    }
    for (unsigned char ch; (ch = in.next()) != 0;) {
        if (ch != '*' && ch != '+' && ch != '{') {
            c.last = static_cast<long>(c.pos);
            c.last_counted = false;
        }
        if (!compile_element(ch, in, c)) return false;
    }
    c.emit(op_done);
    return c.capture_number <= max_captures && c.open_groups == 0;
}

}  // namespace

char* regcmp(const char* text, ...) {
    va_list args;
    va_start(args, text);
    va_list sizes;
    va_copy(sizes, args);
    size_t total = 0;  // T: the sum of length + 1 over the strings
    for (const char* s = text; s; s = va_arg(sizes, const char*)) total += std::strlen(s) + 1;
    va_end(sizes);

    regex_code::count_compilation();
    auto* block = static_cast<unsigned char*>(mem_alloc(2 * total + 5, "regcmp"));
    if (!block) {
        va_end(args);
        std::fputs("regexp: Out of memory ...\n", stderr);
        return nullptr;
    }
    bool compiled = false;
    if (text) {
        text_reader in{text, va_arg(args, const char*), &args};
        compilation c;
        c.out = block;
        compiled = compile(in, c);
    }
    va_end(args);
    if (!compiled) {
        mem_free(block);
        return nullptr;
    }
    return reinterpret_cast<char*>(block);
}

namespace regex_code {

namespace {
uint64_t compiled_count = 0;
}  // namespace

uint64_t compilations() {
    return compiled_count;
}

void count_compilation() {
    ++compiled_count;
}

}  // namespace regex_code
