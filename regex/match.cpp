// The matcher: walks the byte code recursively with backtracking. Single-element
// repetitions are greedy and give back one byte at a time. A repeated group tries another
// iteration before the rest of the expression, and a failure anywhere after it comes back
// into its last iteration, so every way through every iteration is tried; track_area
// records the iterations begun and the groups the walk is inside.
#include <algorithm>
#include <climits>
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

// ---------------------------------------------------------------- repeated groups

// One repeated group that the walk is inside, on the machine stack: the walk goes through
// each iteration's body and on past the group without returning, so that a later failure
// can come back into any iteration and try another way through it.
struct group_frame {
    const byte* body = nullptr;    // the first element of the body
    int min = 0;                   // iterations needed
    int max = INT_MAX;             // iterations allowed
    bool unbounded = true;         // no maximum (star, plus, or a count without one)
    int count = 0;                 // iterations begun
    group_frame* outer = nullptr;  // the repeated group around this one
    uint64_t outer_state = 0;      // group_state() of the groups around it
    bool decides = false;          // its count is part of the state
    int deciding = 0;              // groups from this one outward that decide
};
group_frame* current_group = nullptr;  // the innermost group the walk is inside

// The state of the repeated groups from `group` outward, as far as it decides where the
// walk can end: 6 bits for each group with a maximum or a minimum above 1, innermost first,
// its count, or 63 once a group without maximum has its minimum. A star or plus group
// decides nothing: the walk inside it has begun an iteration. The area lets no group begin
// more than 49 iterations. Beyond six such groups there is no state.
constexpr int state_bits = 36;
constexpr uint64_t no_group_state = UINT64_MAX;
uint64_t group_state(const group_frame* group) {
    if (!group) return 0;
    if (!group->decides) return group->outer_state;
    if (group->deciding * 6 > state_bits) return no_group_state;
    const bool settled = group->unbounded && group->count >= group->min;
    return group->outer_state << 6 | static_cast<uint64_t>(settled ? 63 : group->count);
}

// ---------------------------------------------------------------- failure memo

// Whether regex_advance(p, e) finds a match depends only on p, e and the state of the
// repeated groups the walk is inside (the records in track_area decide only whether the
// area overflows on the way), so a position that failed once for a continuation in one
// state fails again. The memo remembers such failures during one search: single
// positions for subject offsets below 256 (any file name), and for each continuation the
// offset from which every position up to the end has failed, so that several `.*` do not
// try the same tails over and over. Slots are indexed by the continuation's offset in the
// expression, shifted by a hash of the state, so expressions up to 1 KiB without repeated
// groups never collide; others may evict. It is a cache: it changes nothing but time, and
// spares only walks that fail.
constexpr size_t memo_offsets = 256;
constexpr size_t memo_slots = 1024;
struct memo_entry {
    const byte* next = nullptr;
    uint64_t stamp = 0;      // the search's number above the state's bits; never 0 when in use
    size_t failed_from = 0;  // every offset from here to the end of the subject failed
    uint64_t failed[memo_offsets / 64] = {};
};
// Zero at start without a word written: the table is mapped in only as searches use it.
memo_entry memo_table[memo_slots];
// The current search's number above the state's bits; entries of earlier searches are
// stale. It wraps to 0 after 2^28 searches, when every entry is forgotten once.
uint64_t search_stamp = 0;
uint64_t current_stamp = 0;  // of the current search and state; 0 where there is no state
uintptr_t slot_base = 0;     // the expression's address, less the state's shift of slots
const byte* memo_expression = nullptr;
const byte* subject_start = nullptr;
const byte* subject_end = nullptr;  // the NUL of the subject of the current search

// The walk goes on inside `group` (nullptr: outside every repeated group), or the count
// of the group it is inside changed.
void walk_inside(group_frame* group) {
    current_group = group;
    const uint64_t state = group_state(group);
    current_stamp = state == no_group_state ? 0 : search_stamp | state;
    slot_base = reinterpret_cast<uintptr_t>(memo_expression) -
                static_cast<uintptr_t>((state * 0x9E3779B97F4A7C15ull) >> 54);
}

void search_begin(const byte* subject, const byte* expression) {
    search_stamp += uint64_t{1} << state_bits;
    if (search_stamp == 0) {
        for (auto& m : memo_table) m = memo_entry{};
        search_stamp = uint64_t{1} << state_bits;
    }
    memo_expression = expression;
    subject_start = subject;
    subject_end = subject + std::strlen(reinterpret_cast<const char*>(subject));
    current_group = nullptr;  // the state of no group is 0, its slots are not shifted
    current_stamp = search_stamp;
    slot_base = reinterpret_cast<uintptr_t>(expression);
}

size_t offset_of(const byte* p) {
    return static_cast<size_t>(p - subject_start);
}

memo_entry& memo_slot(const byte* next) {
    return memo_table[(reinterpret_cast<uintptr_t>(next) - slot_base) % memo_slots];
}

// The entry of `next` in this search and state, or nullptr.
memo_entry* memo_find(const byte* next) {
    memo_entry& m = memo_slot(next);
    return m.next == next && m.stamp == current_stamp ? &m : nullptr;
}

// The entry of `next` in this search and state, made empty if it is new; nullptr where
// nothing can be remembered.
memo_entry* memo_claim(const byte* next) {
    if (current_stamp == 0) return nullptr;
    memo_entry& m = memo_slot(next);
    if (m.next != next || m.stamp != current_stamp) {
        m.next = next;
        m.stamp = current_stamp;
        m.failed_from = SIZE_MAX;
        std::memset(m.failed, 0, sizeof m.failed);
    }
    return &m;
}

bool memo_failed(const byte* p, const byte* next) {
    const memo_entry* m = memo_find(next);
    if (!m) return false;
    const size_t offset = offset_of(p);
    if (offset >= m->failed_from) return true;
    return offset < memo_offsets && (m->failed[offset / 64] >> (offset % 64)) & 1;
}

void memo_fail(const byte* p, const byte* next) {
    const size_t offset = offset_of(p);
    if (offset >= memo_offsets) return;
    if (memo_entry* m = memo_claim(next)) m->failed[offset / 64] |= uint64_t{1} << (offset % 64);
}

// Every position from low to high failed for `next`.
void memo_fail_range(const byte* low, const byte* high, const byte* next) {
    memo_entry* m = memo_claim(next);
    if (m && (high == subject_end || offset_of(high) + 1 >= m->failed_from)) {
        m->failed_from = std::min(m->failed_from, offset_of(low));
    }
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

// Steps over one element that matches a fixed number of bytes, without repetition, adding
// that number to length: the position after it, or nullptr for any other element.
const byte* step_fixed(const byte* e, long& length) {
    switch (*e) {
        case op_char:
        case op_any:
        case op_class:
        case op_not_class:
            ++length;
            return e + element_size(e);
        case op_group:
        case op_group_end:
        case op_capture:
            return e + 2;
        case op_capture_end:
            return e + 3;
        default:
            return nullptr;
    }
}

// Bytes the rest of the expression from e matches when it is a sequence of single-byte
// elements anchored at the end of the subject; -1 for any other rest.
long fixed_tail_length(const byte* e) {
    long length = 0;
    for (const byte* next; (next = step_fixed(e, length)) != nullptr;) e = next;
    return *e == op_anchor_end && e[1] == op_done ? length : -1;
}

// Tries regex_advance(p, next) for p = high, high - 1, ..., low; the first result.
const byte* try_from_longest(const byte* low, const byte* high, const byte* next) {
    const long tail = fixed_tail_length(next);
    if (tail >= 0) {  // only the position `tail` bytes before the end can go on
        if (subject_end - low < tail || subject_end - high > tail) return nullptr;
        return regex_advance(subject_end - tail, next);
    }
    const bool literal = *next == op_char;  // only positions holding it can go on
    for (const byte* p = high;; --p) {
        if (literal) {
            while (*p != next[1] && p != low) --p;
            if (*p != next[1]) break;
        }
        if (!memo_failed(p, next)) {
            if (const byte* r = regex_advance(p, next)) return r;
            memo_fail(p, next);
        }
        if (p == low) break;
    }
    memo_fail_range(low, high, next);
    return nullptr;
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
    // The run need not reach positions from which the rest is known to fail.
    const byte* cap = subject_end;
    if (const memo_entry* m = memo_find(next); m && m->failed_from != SIZE_MAX) {
        if (offset_of(s) >= m->failed_from) return nullptr;
        cap = subject_start + m->failed_from - 1;
    }
    const byte* high = s;
    if ((*e & ~rep_mask) == op_any && optional < 0) {
        high = cap;
    } else {
        for (; optional != 0 && high < cap && element_passes(e, *high); --optional) ++high;
    }
    return try_from_longest(s, high, next);
}

// A single element that the first byte of every match from e passes, or nullptr: e
// itself, or the first element of a group that needs an iteration.
const byte* first_element(const byte* e) {
    for (;;) {
        switch (*e & ~rep_mask) {
            case op_char:
            case op_any:
            case op_class:
            case op_not_class:
                if ((*e & rep_mask) == rep_star) return nullptr;
                if ((*e & rep_mask) == rep_count && e[element_size(e)] == 0) return nullptr;
                return e;
            case op_count_group:
                if (e[2 + (*e & rep_mask) * 256 + e[1]] == 0) return nullptr;  // min 0
                e += 2;
                continue;
            case op_group:
            case op_capture:
            case op_plus_group:
                e += 2;
                continue;
            default:
                return nullptr;
        }
    }
}

// After the current group's iterations so far, which end at s: another iteration first,
// then, with enough of them, the rest of the expression past the group. Each iteration
// begun records its start on position_stack; an empty body therefore repeats until the
// area is full. While the walk goes on past the group, the group's continuation is taken
// off continuation_stack, so that the group around it finds its own on top.
const byte* group_continue(const byte* s, group_frame& group) {
    if (group.count < group.max) {
        track_push(stack_id::position_stack, s);
        ++group.count;
        if (group.decides) walk_inside(&group);
        const byte* r = advance_remembered(s, group.body);
        --group.count;
        if (group.decides) walk_inside(&group);
        track_pop(stack_id::position_stack);
        if (r) return r;
    }
    if (group.count < group.min) return nullptr;
    const byte* next = track_pop(stack_id::continuation_stack);
    walk_inside(group.outer);
    const byte* r = advance_remembered(s, next);
    walk_inside(&group);
    track_push(stack_id::continuation_stack, next);
    return r;
}

// A repeated group: op_star_group, op_plus_group or op_count_group plus h, then l. Its
// continuation (the element after its end, g and any min and max) goes on
// continuation_stack for as long as the walk is inside it.
const byte* repeat_group(const byte* s, const byte* e) {
    const int length = (*e & rep_mask) * 256 + e[1];
    group_frame group{.body = e + 2, .outer = current_group};
    const byte* next = group.body + length;  // just after the group end and g
    switch (*e & ~rep_mask) {
        case op_plus_group:
            group.min = 1;
            break;
        case op_count_group: {
            const bounds b = repeat_bounds(next[0], next[1]);
            group.min = b.min;
            if (next[1] != max_unbounded) {
                group.max = b.min + b.optional;
                group.unbounded = false;
            }
            next += 2;
            break;
        }
        default:
            break;
    }
    if (group.min > 0) {  // a group that needs an iteration starts only where its body can
        const byte* first = first_element(group.body);
        if (first && !element_passes(first, *s)) return nullptr;
    }
    group.outer_state = group_state(group.outer);
    group.decides = !group.unbounded || group.min > 1;
    group.deciding = (group.outer ? group.outer->deciding : 0) + group.decides;
    track_push(stack_id::continuation_stack, next);
    walk_inside(&group);
    const byte* r = group_continue(s, group);
    walk_inside(group.outer);
    track_pop(stack_id::continuation_stack);
    return r;
}

// Matches the rest of the expression from element e, through the ends of the repeated
// groups the walk is inside: the subject position reached at op_done, or nullptr.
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
            case op_group_end | rep_plus:
            case op_group_end | rep_count:  // an iteration of the current group ends
                return current_group ? group_continue(s, *current_group) : nullptr;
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

// A quick necessary condition: when the expression has no repeated group (so that no
// search can overflow the track area) and ends with single-byte elements anchored at the
// end, those must match the last bytes of the subject. Most names fail here at once.
struct tail_check {
    long offset = -1;  // of the first tail element in the expression; -1 for no check
    long length = 0;   // bytes the tail matches
};

tail_check find_tail(const byte* e, size_t& size) {
    const byte* const start = e;
    tail_check tail{0, 0};
    bool anchored = false;  // op_anchor_end, which only ever comes right before op_done
    for (;;) {
        if (const byte* next = step_fixed(e, tail.length)) {
            e = next;
            continue;
        }
        switch (*e) {
            case op_anchor_start:
                tail.offset = ++e - start;
                break;
            case op_anchor_end:
                anchored = true;
                ++e;
                break;
            case op_done:
                size = static_cast<size_t>(e + 1 - start);
                if (!anchored) tail.offset = -1;
                return tail;
            default:
                switch (*e & ~rep_mask) {
                    case op_char:
                    case op_any:
                    case op_class:
                    case op_not_class:
                        e += element_size(e) + ((*e & rep_mask) == rep_count ? 2 : 0);
                        tail = {e - start, 0};
                        break;
                    default:
                        return {};  // a repeated group; size stays 0, not kept
                }
        }
    }
}

// The tail of the expression searched last, kept with a copy of its bytes: a caller that
// matches many names with one expression finds it here, and one that compiles another
// expression into the same block does not.
struct kept_tail {
    const byte* expression = nullptr;
    size_t size = 0;
    byte copy[256];
    tail_check tail;
};
kept_tail last_tail;

// Bytes are compared one at a time and the first difference stops the walk, which
// comes no later than the op_done of the expression at hand.
bool same_expression(const byte* e) {
    if (e != last_tail.expression) return false;
    for (size_t i = 0; i < last_tail.size; ++i) {
        if (e[i] != last_tail.copy[i]) return false;
    }
    return true;
}

bool tail_cannot_match(const byte* e) {
    if (!same_expression(e)) {
        size_t size = 0;
        last_tail.tail = find_tail(e, size);
        last_tail.expression = size > 0 && size <= sizeof last_tail.copy ? e : nullptr;
        last_tail.size = size;
        if (last_tail.expression) std::memcpy(last_tail.copy, e, size);
    }
    const tail_check& tail = last_tail.tail;
    if (tail.offset < 0) return false;
    return subject_end - subject_start < tail.length ||
           !regex_advance(subject_end - tail.length, e + tail.offset);
}

}  // namespace

void regex_overflow_hook(void (*hook)()) {
    overflow_hook = hook;
}

const char* regex_search(const char* subject, const char* compiled) {
    const auto* s = reinterpret_cast<const byte*>(subject);
    const auto* e = reinterpret_cast<const byte*>(compiled);
    if (int first = regex_first_byte(compiled); first >= 0 && s[0] != first) return nullptr;
    search_begin(s, e);
    track_empty();
    if (tail_cannot_match(e)) return nullptr;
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

int regex_first_byte(const char* compiled) {
    const auto* e = reinterpret_cast<const byte*>(compiled);
    return e[0] == op_anchor_start && e[1] == op_char ? e[2] : -1;
}

int regex_mismatch(const char* subject, const char* compiled) {
    return regex_search(subject, compiled) ? 0 : 1;
}
