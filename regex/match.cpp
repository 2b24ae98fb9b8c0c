// The matcher: walks the byte code recursively with backtracking. Single-element
// repetitions are greedy and give back one byte at a time; repeated groups record the
// subject position after each iteration in track_area and give back whole iterations.
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "regex/bytecode.h"
#include "regex/regex.h"

using namespace regex_code;

namespace {

using byte = unsigned char;

// ---------------------------------------------------------------- track_area

// Two stacks growing toward each other: subject positions from the low end,
// continuations (expression positions) from the high end; 50 entries together.
constexpr int track_size = 50;
const byte* track_area[track_size];
int position_count = 0;
int continuation_count = 0;
void (*overflow_hook)() = nullptr;

enum class stack_id { position_stack, continuation_stack };

void track_empty() {
    position_count = continuation_count = 0;
}

void track_push(stack_id stack, const byte* p) {
    if (position_count + continuation_count == track_size) {
        if (overflow_hook) overflow_hook();  // a test seam; it does not return
        write_stderr_raw("stack overflow\n", 15);
        process_exit(1);
    }
    if (stack == stack_id::position_stack) {
        track_area[position_count++] = p;
    } else {
        track_area[track_size - 1 - continuation_count++] = p;
    }
}

// The most recent entry of the stack, or nullptr when it is empty.
const byte* track_pop(stack_id stack) {
    if (stack == stack_id::position_stack) {
        return position_count ? track_area[--position_count] : nullptr;
    }
    return continuation_count ? track_area[track_size - continuation_count--] : nullptr;
}

// The records of a repeated group live from its start until it returns. Dropping them
// then, rather than at the next start position, keeps the records of a group that
// finished inside another group's iteration from being taken for the outer group's own
// positions, and keeps failed attempts from filling the area.
struct track_mark {
    int positions = position_count;
    int continuations = continuation_count;
    void restore() const {
        position_count = positions;
        continuation_count = continuations;
    }
};

// ---------------------------------------------------------------- failure memo

// regex_advance(p, e) depends only on p and e (the records of each group are its own), so
// a position that failed once for a continuation fails again. The memo remembers such
// failures during one search, for subject offsets below 256 (any file name), so that
// several `.*` do not try the same tails over and over. Slots are indexed by the
// continuation's offset in the expression, so expressions up to 1 KiB never collide;
// longer ones evict. It is a cache: it changes nothing but time.
constexpr int memo_offsets = 256;
constexpr int memo_slots = 1024;
struct memo_entry {
    const byte* next = nullptr;
    uint32_t search = 0;
    uint64_t failed[memo_offsets / 64];
};
memo_entry memo_table[memo_slots];
uint32_t memo_search = 0;  // the current search; entries of earlier searches are stale
const byte* memo_subject = nullptr;
const byte* memo_expression = nullptr;

void memo_begin(const byte* subject, const byte* expression) {
    if (++memo_search == 0) {  // after 2^32 searches, forget every entry once
        for (auto& m : memo_table) m.search = 0;
        memo_search = 1;
    }
    memo_subject = subject;
    memo_expression = expression;
}

memo_entry& memo_slot(const byte* next) {
    return memo_table[static_cast<size_t>(next - memo_expression) % memo_slots];
}

bool memo_failed(const byte* p, const byte* next) {
    const auto offset = static_cast<size_t>(p - memo_subject);
    if (offset >= memo_offsets) return false;
    const memo_entry& m = memo_slot(next);
    return m.next == next && m.search == memo_search &&
           (m.failed[offset / 64] >> (offset % 64)) & 1;
}

void memo_fail(const byte* p, const byte* next) {
    const auto offset = static_cast<size_t>(p - memo_subject);
    if (offset >= memo_offsets) return;
    memo_entry& m = memo_slot(next);
    if (m.next != next || m.search != memo_search) {
        m.next = next;
        m.search = memo_search;
        std::memset(m.failed, 0, sizeof m.failed);
    }
    m.failed[offset / 64] |= uint64_t{1} << (offset % 64);
}

// ---------------------------------------------------------------- elements

const byte* regex_advance(const byte* s, const byte* e);

// regex_advance(p, next) unless p is known to fail there.
const byte* advance_remembered(const byte* p, const byte* next) {
    if (memo_failed(p, next)) return nullptr;
    const byte* r = regex_advance(p, next);
    if (!r) memo_fail(p, next);
    return r;
}

// class points at the length byte; sense is 1 for op_class, 0 for op_not_class. Members
// and bounds compare as signed bytes; a reversed range fails the byte for both senses.
int class_test(const byte* cls, byte b, int sense) {
    if (b == 0) return 0;
    const auto value = static_cast<int8_t>(b);
    const byte* end = cls + cls[0];
    for (const byte* m = cls + 1; m < end; ++m) {
        if (*m == class_range && end - m >= 3) {
            const auto low = static_cast<int8_t>(m[1]), high = static_cast<int8_t>(m[2]);
            if (high < low) return 0;
            if (low <= value && value <= high) return sense;
            m += 2;
        } else if (*m == b) {
            return sense;
        }
    }
    return !sense;
}

// Minimum and number of optional repeats of a rep_count element.
struct bounds {
    int min;
    int optional;
};
bounds repeat_bounds(byte min, byte max) {
    return {min, max == max_unbounded ? 20000 : max - min};
}

// Does byte b pass the single element at e (any modifier)?
bool element_passes(const byte* e, byte b) {
    switch (*e & ~rep_mask) {
        case op_char:
            return b == e[1];
        case op_any:
            return b != 0;
        case op_class:
            return class_test(e + 1, b, 1);
        default:
            return class_test(e + 1, b, 0);  // op_not_class
    }
}

// Bytes of the single element at e before its min and max bytes.
size_t element_size(const byte* e) {
    switch (*e & ~rep_mask) {
        case op_char:
            return 2;
        case op_any:
            return 1;
        default:
            return 1 + size_t{e[1]};  // a class: opcode, length byte and body
    }
}

// A single element with a modifier: take the mandatory bytes, run as far as allowed,
// then try the rest of the expression from the longest run down to the shortest.
const byte* repeat_element(const byte* s, const byte* e) {
    const size_t size = element_size(e);
    const byte* next = e + size;
    int min = 0;
    long optional = -1;  // unlimited
    switch (*e & rep_mask) {
        case rep_plus:
            min = 1;
            break;
        case rep_count: {
            const bounds b = repeat_bounds(next[0], next[1]);
            min = b.min;
            optional = b.optional;
            next += 2;
            break;
        }
        default:
            break;
    }
    for (int i = 0; i < min; ++i, ++s) {
        if (!element_passes(e, *s)) return nullptr;
    }
    const byte* low = s;
    const byte* high = s;
    if ((*e & ~rep_mask) == op_any && optional < 0) {
        high += std::strlen(reinterpret_cast<const char*>(high));
    } else {
        for (; optional != 0 && element_passes(e, *high); --optional) ++high;
    }
    if (*next == op_char) {  // only positions holding that literal can go on
        for (const byte* p = high;; --p) {
            if (*p == next[1]) {
                if (const byte* r = advance_remembered(p, next)) return r;
            }
            if (p == low) return nullptr;
        }
    }
    for (const byte* p = high;; --p) {
        if (const byte* r = advance_remembered(p, next)) return r;
        if (p == low) return nullptr;
    }
}

// Gives back the iterations recorded above `low` on position_stack, most first.
const byte* give_back_iterations(const byte* low, const byte* next) {
    track_pop(stack_id::continuation_stack);
    for (;;) {
        const byte* p = track_pop(stack_id::position_stack);
        if (!p) return nullptr;
        if (const byte* r = advance_remembered(p, next)) return r;
        if (p <= low) return nullptr;
    }
}

// Repeats the body from s, pushing the position after each iteration, at most
// `optional` times (-1: until the body fails).
const byte* run_iterations(const byte* s, const byte* body, long optional) {
    track_push(stack_id::position_stack, s);
    for (; optional != 0; --optional) {
        const byte* r = regex_advance(s, body);
        if (!r) break;
        s = r;
        track_push(stack_id::position_stack, r);
    }
    return s;
}

// A repeated group: op_star_group, op_plus_group or op_count_group plus h, then l.
const byte* repeat_group_records(const byte* s, const byte* e) {
    const int length = (*e & rep_mask) * 256 + e[1];
    const byte* body = e + 2;
    const byte* after = body + length;  // just after the group end and g
    switch (*e & ~rep_mask) {
        case op_plus_group:
            s = regex_advance(s, body);
            if (!s) return nullptr;
            [[fallthrough]];
        case op_star_group: {
            track_push(stack_id::continuation_stack, after);
            const byte* low = s;
            run_iterations(s, body, -1);
            return give_back_iterations(low, after);
        }
        default: {  // op_count_group
            const byte* next = after + 2;
            track_push(stack_id::continuation_stack, next);
            const bounds b = repeat_bounds(after[0], after[1]);
            for (int i = 0; i < b.min; ++i) {
                s = regex_advance(s, body);
                if (!s) return nullptr;
            }
            run_iterations(s, body, b.optional);
            return give_back_iterations(s, next);
        }
    }
}

const byte* repeat_group(const byte* s, const byte* e) {
    const track_mark mark;
    const byte* r = repeat_group_records(s, e);
    mark.restore();
    return r;
}

// Matches the rest of the expression from element e: the subject position reached at
// op_done, or at the end element of the group whose body e is in; nullptr on no match.
const byte* regex_advance(const byte* s, const byte* e) {
    for (;;) {
        const byte op = *e;
        switch (op) {
            case op_char:
                if (*s != e[1]) return nullptr;
                ++s, e += 2;
                continue;
            case op_any:
                if (*s == 0) return nullptr;
                ++s, ++e;
                continue;
            case op_class:
            case op_not_class:
                if (!class_test(e + 1, *s, op == op_class)) return nullptr;
                ++s, e += 1 + e[1];
                continue;
            case op_anchor_end:
                if (*s) return nullptr;
                ++e;
                continue;
            case op_group:
            case op_group_end:
            case op_capture:
                e += 2;
                continue;
            case op_capture_end:
                e += 3;
                continue;
            case op_done:
                return s;
            case op_group_end | rep_star:
                track_pop(stack_id::continuation_stack);
                track_push(stack_id::continuation_stack, e + 2);
                return s;
            case op_group_end | rep_plus:
                track_push(stack_id::continuation_stack, e + 2);
                return s;
            case op_group_end | rep_count:
                return s;
            default:
                break;
        }
        switch (op & ~rep_mask) {
            case op_char:
            case op_any:
            case op_class:
            case op_not_class:
                return repeat_element(s, e);
            case op_star_group:
            case op_plus_group:
            case op_count_group:
                return repeat_group(s, e);
            default:
                return nullptr;  // op_anchor_start after the first byte, or unknown
        }
    }
}

}  // namespace

void regex_overflow_hook(void (*hook)()) {
    overflow_hook = hook;
}

const char* regex_search(const char* subject, const char* compiled) {
    const auto* s = reinterpret_cast<const byte*>(subject);
    const auto* e = reinterpret_cast<const byte*>(compiled);
    memo_begin(s, e);
    track_empty();
    if (e[0] == op_anchor_start) {
        return reinterpret_cast<const char*>(regex_advance(s, e + 1));
    }
    if (e[0] == op_char) {  // only positions holding the first literal can start a match
        for (const char* p = subject; (p = std::strchr(p, e[1])) != nullptr; ++p) {
            track_empty();
            if (const byte* r = regex_advance(reinterpret_cast<const byte*>(p), e)) {
                return reinterpret_cast<const char*>(r);
            }
        }
        return nullptr;
    }
    for (const byte* p = s;; ++p) {
        track_empty();
        if (const byte* r = regex_advance(p, e)) return reinterpret_cast<const char*>(r);
        if (*p == 0) return nullptr;
    }
}

int regex_mismatch(const char* subject, const char* compiled) {
    return regex_search(subject, compiled) ? 0 : 1;
}
