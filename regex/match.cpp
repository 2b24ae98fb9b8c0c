// The matcher: walks the byte code recursively with backtracking. Single-element
// repetitions are greedy and give back one byte at a time. A repeated group tries another
// iteration before the rest of the expression, and a failure anywhere after it comes back
// into its last iteration, so every way through every iteration is tried; track_area
// records the iterations begun and the groups the walk is inside.
#include <algorithm>
#include <array>
#include <bitset>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
// The last run found for each of a few single elements, kept for the search: a repetition
// inside a repeated group begins again at every position of the same run.
struct run_entry {
    const byte* element = nullptr;
    const byte* from = nullptr;
    const byte* end = nullptr;  // the first byte after from that the element does not pass
    uint64_t stamp = 0;         // search_stamp of its search
};
run_entry run_table[16];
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
        for (auto& r : run_table) r = run_entry{};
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

// The highest position from p down to low not known to fail for `next`, or nullptr: what
// asking memo_failed of each in turn finds, 64 positions at a time.
const byte* highest_untried(const byte* low, const byte* p, const byte* next) {
    const memo_entry* m = memo_find(next);
    if (!m) return p;
    const size_t lo = offset_of(low);
    size_t hi = offset_of(p);
    if (hi >= m->failed_from) {
        if (lo >= m->failed_from) return nullptr;
        hi = m->failed_from - 1;
    }
    if (hi >= memo_offsets) return subject_start + hi;  // not remembered one by one
    for (size_t w = hi / 64;; --w) {
        uint64_t untried = ~m->failed[w];
        if (w == hi / 64 && hi % 64 != 63) untried &= (uint64_t{1} << (hi % 64 + 1)) - 1;
        if (w == lo / 64) untried &= ~uint64_t{0} << (lo % 64);
        if (untried)
            return subject_start + w * 64 + static_cast<size_t>(63 - __builtin_clzll(untried));
        if (w == lo / 64) return nullptr;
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
    if (*next != op_char) {
        for (const byte* p = high; (p = highest_untried(low, p, next)) != nullptr; --p) {
            if (const byte* r = regex_advance(p, next)) return r;
            memo_fail(p, next);
            if (p == low) break;
        }
        memo_fail_range(low, high, next);
        return nullptr;
    }
    for (const byte* p = high;; --p) {  // only positions holding the literal can go on
        while (*p != next[1] && p != low) --p;
        if (*p != next[1]) break;
        if (!memo_failed(p, next)) {
            if (const byte* r = regex_advance(p, next)) return r;
            memo_fail(p, next);
        }
        if (p == low) break;
    }
    memo_fail_range(low, high, next);
    return nullptr;
}

// Where the run of bytes the single element at e passes, from s, ends.
const byte* run_end(const byte* s, const byte* e) {
    run_entry& r = run_table[static_cast<size_t>(e - memo_expression) % 16];
    if (r.element == e && r.stamp == search_stamp && r.from <= s && s <= r.end) return r.end;
    const byte* end = s;
    while (element_passes(e, *end)) ++end;
    r = {e, s, end, search_stamp};
    return end;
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
    } else if (optional < 0) {
        high = std::min(run_end(s, e), cap);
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

// A quick necessary condition: when the expression ends with single-byte elements anchored
// at the end, those must match the last bytes of the subject. Most names fail here at once.
// After a repeated group it holds only where the search cannot fill the area on the way.
struct tail_check {
    long offset = -1;      // of the first tail element in the expression; -1 for no check
    long length = 0;       // bytes the tail matches
    bool grouped = false;  // the expression has a repeated group
};

tail_check find_tail(const byte* e, size_t& size) {
    const byte* const start = e;
    tail_check tail{0, 0};
    bool grouped = false;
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
                tail.grouped = grouped;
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
                    case op_star_group:
                    case op_plus_group:
                    case op_count_group: {  // its body, end and g, and a count's min and max
                        const bool counted = (*e & ~rep_mask) == op_count_group;
                        e += 2 + (*e & rep_mask) * 256 + e[1] + (counted ? 2 : 0);
                        tail = {e - start, 0};
                        grouped = true;
                        break;
                    }
                    default:
                        return {.grouped = true};  // unknown: no check, and none kept
                }
        }
    }
}

// ---------------------------------------------------------------- the prefilter

// A necessary condition of every match, read off the expression once and tested in one
// pass over the subject: the elements that every match must pass, as runs of bytes that
// stand side by side in it (segments), in the order of the expression. Between two
// segments stands whatever may take a varying number of bytes (a repetition, a repeated
// group); what it needs itself is a segment of its own, and the number of bytes it takes
// is not counted. Leftmost placement finds the segments in order wherever a match could,
// so a subject where they cannot all be placed holds no match and is not searched. The
// filter only ever says no: it spares the walks that fail, as the memo does.
struct prefilter {
    struct segment {
        size_t first = 0;  // of its atoms
        size_t length = 0;
        int literal = -1;  // the byte its first atom passes when that is one byte only
    };
    std::vector<std::bitset<256>> atoms;  // the bytes each position passes (never NUL)
    std::vector<segment> segments;
    bool first_at_start = false;  // the first segment begins the subject
    bool last_at_end = false;     // the last segment ends it
    bool usable = false;
};

// The bytes a single element passes.
std::bitset<256> passing_bytes(const byte* e) {
    std::bitset<256> bytes;
    for (int b = 1; b < 256; ++b)
        bytes[static_cast<size_t>(b)] = element_passes(e, static_cast<byte>(b));
    return bytes;
}

// One element of the byte code as the prefilter and the walk over positions read it.
struct read_element {
    enum kind { anchor_start, anchor_end, done, single, group, unknown } what = unknown;
    std::bitset<256> bytes;      // single: the bytes it passes
    int min = 1;                 // single: the bytes it needs; group: the iterations
    int max = 1;                 // the bytes it may take or the iterations, −1 without a bound
    const byte* at = nullptr;    // where it begins, past the markers before it
    const byte* body = nullptr;  // group: its first element
    const byte* end = nullptr;   // group: its end element
    const byte* next = nullptr;  // the element after it
};

// Reads the element at e, stepping first over the markers that take no byte (plain and
// captured groups' starts and ends: what stands around them stands side by side).
read_element read_at(const byte* e) {
    for (;;) {
        if (*e == op_group || *e == op_capture || *e == op_group_end) {
            e += 2;
        } else if (*e == op_capture_end) {
            e += 3;
        } else {
            break;
        }
    }
    read_element r;
    r.at = e;
    const byte op = *e;
    switch (op) {
        case op_anchor_start:
        case op_anchor_end:
            r.what = op == op_anchor_start ? read_element::anchor_start : read_element::anchor_end;
            r.next = e + 1;
            return r;
        case op_done:
            r.what = read_element::done;
            return r;
        default:
            break;
    }
    switch (op & ~rep_mask) {
        case op_char:
        case op_any:
        case op_class:
        case op_not_class:
            r.what = read_element::single;
            r.bytes = passing_bytes(e);
            r.next = e + element_size(e);
            if ((op & rep_mask) == rep_star) r.min = 0, r.max = -1;
            if ((op & rep_mask) == rep_plus) r.min = 1, r.max = -1;
            if ((op & rep_mask) == rep_count) {
                r.min = r.next[0];
                r.max = r.next[1] == max_unbounded ? -1 : r.next[1];
                r.next += 2;
            }
            return r;
        case op_star_group:
        case op_plus_group:
        case op_count_group: {
            const int length = (op & rep_mask) * 256 + e[1];
            r.what = read_element::group;
            r.body = e + 2;
            r.end = r.body + length - 2;
            r.next = r.body + length;
            r.min = (op & ~rep_mask) == op_plus_group ? 1 : 0;
            r.max = -1;
            if ((op & ~rep_mask) == op_count_group) {
                r.min = r.next[0];
                r.max = r.next[1] == max_unbounded ? -1 : r.next[1];
                r.next += 2;
            }
            return r;
        }
        default:
            return r;
    }
}

class prefilter_builder {
  public:
    explicit prefilter_builder(prefilter& f) : f_(f) {}

    // The elements from e to end (an op_done, or a group's end element). False for an
    // opcode it does not know: then there is no filter.
    bool read(const byte* e, const byte* end) {
        while (e < end) {
            const read_element r = read_at(e);
            if (r.at >= end) return true;  // markers closed the group's body
            switch (r.what) {
                case read_element::anchor_start:  // only ever the first element
                    f_.first_at_start = true;
                    break;
                case read_element::anchor_end:
                    anchored_end_ = true;
                    break;
                case read_element::done:
                    return true;
                case read_element::single:
                    element(r);
                    break;
                case read_element::group:
                    // What it needs is not counted. A repeated group keeps records, and a
                    // subject without a match may fill the area on the way: that overflow
                    // is the answer, so the filter of such an expression is used only
                    // where the area cannot fill (expression_facts::checked_below).
                    brk();
                    break;
                default:
                    return false;
            }
            e = r.next;
        }
        return true;
    }

    void finish() {
        close();
        f_.last_at_end = anchored_end_ && !broken_after_last_;
        f_.usable = !f_.segments.empty();
    }

  private:
    // A single element: its needed bytes join the segment; what it may take beyond them
    // ends the segment.
    void element(const read_element& r) {
        for (int k = 0; k < r.min; ++k) add(r.bytes);
        if (r.max != r.min) brk();
    }

    void add(const std::bitset<256>& bytes) {
        if (!open_) {
            f_.segments.push_back({f_.atoms.size(), 0, -1});
            open_ = true;
        }
        f_.atoms.push_back(bytes);
        ++f_.segments.back().length;
        broken_after_last_ = false;
    }

    void close() {
        if (!open_) return;
        prefilter::segment& s = f_.segments.back();
        if (f_.atoms[s.first].count() == 1) {
            for (int b = 1; b < 256; ++b) {
                if (f_.atoms[s.first][static_cast<size_t>(b)]) s.literal = b;
            }
        }
        open_ = false;
    }

    void brk() {
        close();
        broken_after_last_ = true;
        if (f_.segments.empty()) f_.first_at_start = false;
    }

    prefilter& f_;
    bool open_ = false;
    bool anchored_end_ = false;
    bool broken_after_last_ = false;
};

// True when the segments can be placed in the subject one after the other.
bool segments_fit(const prefilter& f, const byte* s, size_t n) {
    size_t from = 0;
    for (size_t j = 0; j < f.segments.size(); ++j) {
        const prefilter::segment& g = f.segments[j];
        const bool fixed_start = j == 0 && f.first_at_start;
        const bool fixed_end = j + 1 == f.segments.size() && f.last_at_end;
        if (g.length > n || from > n - g.length) return false;
        const size_t last = n - g.length;  // the last place it can begin
        size_t p = fixed_end ? last : from;
        if (fixed_start && p != 0) return false;
        for (;; ++p) {
            if (g.literal >= 0 && !fixed_start && !fixed_end) {
                const void* hit = std::memchr(s + p, g.literal, last + 1 - p);
                if (!hit) return false;
                p = static_cast<size_t>(static_cast<const byte*>(hit) - s);
            }
            size_t k = 0;
            while (k < g.length && f.atoms[g.first + k][s[p + k]]) ++k;
            if (k == g.length) break;
            if (fixed_start || fixed_end || p == last) return false;
        }
        from = p + g.length;
    }
    return true;
}

// ---------------------------------------------------------------- the walk over positions

// Whether a subject holds a match is found for every start at once, in one pass over the
// elements. For each element the set of subject positions where it may begin is carried to
// the set where it may end, 256 positions to a set (names are at most 255 bytes): a single
// element moves the positions whose byte it passes one place on, a repetition of it takes
// runs of such bytes in one addition, and a repeated group carries the set through its body
// until no further iteration adds a position.
//
// That answer is the search's whole answer only where the search cannot fill the area: an
// expression without a repeated group keeps no records at all, and one with repeated groups
// is answered so only for subjects too short for its records ever to pass 50, whatever
// way through them the search takes (records_bound). Elsewhere the search walks, as the
// full area is its answer where it fills.
struct position_walk {
    struct element {
        bool group = false;
        std::bitset<256> bytes;  // a single element: the bytes it passes
        int min = 1;             // bytes, or a group's iterations
        int max = 1;             // -1: no upper bound
        size_t set = 0;          // a single element: its place among the distinct sets of bytes
        size_t end = 0;          // a group: the index past its body, which follows it
        long body_min = 0;       // a group: the fewest bytes an iteration takes
        long outer = -1;         // a group: the index of the group around it, -1 for none
        bool one_run = false;    // a group: its body is one element repeated without bound
    };
    std::vector<element> elements;
    std::vector<std::array<uint8_t, 256>> sets;  // 1 for each byte a set holds
    bool anchored_start = false;
    bool anchored_end = false;
    bool has_group = false;
    bool memo_whole = false;  // the failure memo keeps every failure of a search (read_walk)
    bool usable = false;
    size_t walked_below = 0;  // subjects shorter than this are answered by the walk
};

// The fewest bytes the elements from `first` to `last` take, held below 2^20.
long least_bytes(const position_walk& w, size_t first, size_t last) {
    constexpr long cap = 1L << 20;
    long bytes = 0;
    for (size_t i = first; i < last;) {
        const position_walk::element& x = w.elements[i];
        bytes += x.group ? std::min(cap, x.min * x.body_min) : x.min;
        bytes = std::min(bytes, cap);
        i = x.group ? x.end : i + 1;
    }
    return bytes;
}

// Reads the elements from e into w: the whole expression (`end` nullptr), or the body of
// the group at index `outer` up to its end element `end`. False for anything else than
// single elements, repeated groups and anchors outside groups.
bool read_positions(const byte* e, const byte* end, long outer, position_walk& w) {
    for (;;) {
        const read_element r = read_at(e);
        if (end && r.at >= end) return r.at == end;
        switch (r.what) {
            case read_element::anchor_start:
                if (end) return false;
                w.anchored_start = true;
                break;
            case read_element::anchor_end:
                if (end) return false;
                w.anchored_end = true;
                break;
            case read_element::done:
                return !end;
            case read_element::single: {
                position_walk::element x{.bytes = r.bytes, .min = r.min, .max = r.max};
                x.set = w.sets.size();
                for (const position_walk::element& y : w.elements) {
                    if (!y.group && y.bytes == x.bytes) x.set = y.set;
                }
                if (x.set == w.sets.size()) {
                    std::array<uint8_t, 256> table{};
                    for (size_t b = 0; b < 256; ++b) table[b] = x.bytes[b];
                    w.sets.push_back(table);
                }
                w.elements.push_back(x);
                break;
            }
            case read_element::group: {
                if (r.max >= 0 && r.max < r.min) return false;
                const size_t g = w.elements.size();
                position_walk::element x;
                x.group = true;
                x.min = r.min;
                x.max = r.max;
                x.outer = outer;
                w.elements.push_back(x);
                w.has_group = true;
                if (!read_positions(r.body, r.end, static_cast<long>(g), w)) return false;
                w.elements[g].end = w.elements.size();
                w.elements[g].body_min = least_bytes(w, g + 1, w.elements[g].end);
                const position_walk::element& body = w.elements.back();
                w.elements[g].one_run =
                    w.elements[g].end == g + 2 && !body.group && body.min >= 1 && body.max < 0;
                break;
            }
            default:
                return false;
        }
        e = r.next;
    }
}

// Whether the search's records can pass 50 in a subject of n bytes. Each repeated group
// keeps at most its continuation, one iteration under way, and the iterations completed on
// the way to where the search stands; those each take body_min bytes of their own, and
// they are at most max each time the group is entered, once for each iteration begun of
// the group around it.
//
// A group whose body is one element repeated without bound, as in (a+)+, begins at most
// two iterations each time it is entered, when the memo keeps every failure. An iteration
// begun at p runs to the end of the run of bytes the element passes and tries the group's
// end at each place q of it, from the last down. An iteration begun at such a q runs to
// the same end of the same run, so the places where it could end are past q: all tried
// before q by the iteration around it, all failed, and found so in the memo (or cut off by
// its failed_from). That second iteration therefore begins no third one: it fails, or the
// walk goes on past the group from q.
bool records_may_overflow(const position_walk& w, size_t n) {
    constexpr long many = 1L << 20;  // stands for no bound
    constexpr long area = 50;
    std::vector<long> completed(w.elements.size(), 0);
    long records = 0;
    for (size_t i = 0; i < w.elements.size(); ++i) {
        const position_walk::element& x = w.elements[i];
        if (!x.group) continue;
        const long entered = x.outer < 0 ? 1 : completed[static_cast<size_t>(x.outer)] + 1;
        const long by_bytes = x.body_min > 0 ? static_cast<long>(n) / x.body_min : many;
        long by_count = x.max >= 0 ? std::min(many, x.max * entered) : many;
        if (x.one_run && w.memo_whole) by_count = std::min(by_count, 2 * entered);
        completed[i] = std::min(by_bytes, by_count);
        records += completed[i] + 2;
        if (records > area) return true;
    }
    return false;
}

// `size` is the expression's bytes through its op_done. The memo keeps every failure of a
// search of a name (each place of it on its own) when no group's count is part of the state,
// so that all are kept in the state of no group, and the expression is no longer than the
// memo's slots, so that no two continuations share one.
static_assert(memo_offsets >= 256, "every place of a name the walk answers for is kept");
bool read_walk(const byte* e, size_t size, position_walk& w) {
    if (!read_positions(e, nullptr, -1, w)) return false;
    w.memo_whole = size <= memo_slots;
    for (const position_walk::element& x : w.elements) {
        if (x.group && (x.max >= 0 || x.min > 1)) w.memo_whole = false;
    }
    w.walked_below = 0;
    while (w.walked_below < 256 && !records_may_overflow(w, w.walked_below)) ++w.walked_below;
    return w.walked_below > 0;
}

constexpr size_t position_words = 4;
using positions = std::array<uint64_t, position_words>;

bool any_of(const positions& p) {
    return (p[0] | p[1] | p[2] | p[3]) != 0;
}

// Each position one place on (consuming the byte there).
positions moved_on(const positions& p) {
    positions r;
    r[0] = p[0] << 1;
    for (size_t k = 1; k < position_words; ++k) r[k] = p[k] << 1 | p[k - 1] >> 63;
    return r;
}

// The positions of a that are not in b.
positions and_not(const positions& a, const positions& b) {
    positions r;
    for (size_t k = 0; k < position_words; ++k) r[k] = a[k] & ~b[k];
    return r;
}

void add_to(positions& to, const positions& p) {
    for (size_t k = 0; k < position_words; ++k) to[k] |= p[k];
}

// The walk's elements over one subject (n < 256 bytes). The positions a set of bytes
// passes are made a word of 64 at a time, when a step first asks for that word: a search
// that runs out of positions early never reads the rest of the subject.
class position_search {
  public:
    position_search(const position_walk& w, const byte* s, size_t n) : w_(w), s_(s), n_(n) {}

    bool holds_match() {
        positions at{};
        at[0] = 1;
        if (!w_.anchored_start) {
            for (size_t k = 0; k <= n_ / 64; ++k) at[k] = ~uint64_t{0};
            at[n_ / 64] >>= 63 - n_ % 64;  // positions 0 to n
        }
        at = through(0, w_.elements.size(), at);
        if (!any_of(at)) return false;
        return !w_.anchored_end || (at[n_ / 64] >> (n_ % 64) & 1);
    }

  private:
    // Where the elements from `first` to `last` may end, begun at `at`.
    positions through(size_t first, size_t last, positions at) {
        for (size_t i = first; i < last && any_of(at);) {
            const position_walk::element& x = w_.elements[i];
            if (x.group) {
                at = through_group(i, at);
                i = x.end;
            } else {
                at = through_single(x, at);
                ++i;
            }
        }
        return at;
    }

    positions through_single(const position_walk::element& x, positions at) {
        for (int k = 0; k < x.min && any_of(at); ++k) at = step(at, x.set);
        if (x.max < 0) return through_runs(at, x.set);
        positions more = at;
        for (int k = x.min; k < x.max && any_of(more); ++k) {
            more = step(more, x.set);
            add_to(at, more);
        }
        return at;
    }

    // The needed iterations exactly, then more until none adds a position: a position
    // first reached after fewer iterations has at least as many left as any later.
    positions through_group(size_t g, positions at) {
        const position_walk::element& x = w_.elements[g];
        for (int k = 0; k < x.min && any_of(at); ++k) at = through(g + 1, x.end, at);
        positions fresh = at;
        for (int k = x.min; (x.max < 0 || k < x.max) && any_of(fresh); ++k) {
            fresh = and_not(through(g + 1, x.end, fresh), at);
            add_to(at, fresh);
        }
        return at;
    }

    // Each position whose byte the set passes, one place on.
    positions step(const positions& at, size_t set) {
        positions passed;
        for (size_t k = 0; k < position_words; ++k) passed[k] = at[k] ? at[k] & word(set, k) : 0;
        return moved_on(passed);
    }

    // The positions reachable from `from` over any run of positions the set passes: added
    // to a run, a position carries through it to the place after its end.
    positions through_runs(const positions& from, size_t set) {
        positions r;
        uint64_t carry = 0;
        for (size_t k = 0; k < position_words; ++k) {
            if (from[k] == 0 && carry == 0) {  // nothing begins or goes on here
                r[k] = 0;
                continue;
            }
            const uint64_t pass = word(set, k);
            const uint64_t seeds = from[k] & pass;
            const uint64_t sum = pass + seeds;
            const uint64_t total = sum + carry;
            carry = (sum < pass) | (total < sum);
            r[k] = from[k] | ((total ^ pass) | seeds);
        }
        return r;
    }

    // Word k of the positions whose byte the set passes.
    uint64_t word(size_t set, size_t k) {
        const bool kept = set < sets_kept;
        if (kept && (made_[set] >> k & 1)) return words_[set][k];
        const std::array<uint8_t, 256>& table = w_.sets[set];
        uint64_t bits = 0;
        for (size_t p = 64 * k, end = std::min(n_, p + 64); p < end; ++p) {
            bits |= uint64_t{table[s_[p]]} << (p % 64);
        }
        if (kept) {
            words_[set][k] = bits;
            made_[set] |= uint8_t(1u << k);
        }
        return bits;
    }

    static constexpr size_t sets_kept = 16;
    const position_walk& w_;
    const byte* s_;
    size_t n_;
    uint64_t words_[sets_kept][position_words];
    uint8_t made_[sets_kept] = {};
};

// What is read off the two expressions searched last, each kept with a copy of its bytes:
// a caller that matches many names with one expression (or two, for an inversion pattern
// with a second field) finds it here, and one that compiles another expression into the
// same block does not.
struct expression_facts {
    const byte* expression = nullptr;
    uint64_t compilations = 0;  // regex_code::compilations() when its bytes were last compared
    std::vector<byte> copy;     // its bytes through op_done
    tail_check tail;
    std::string tail_text;  // the tail's bytes when it is literal bytes only, else empty
    prefilter filter;
    position_walk walk;
    size_t checked_below = 0;  // subjects shorter than this are checked by the tail and filter
};
expression_facts kept_facts[2];
int newer_facts = 0;

// The expression's bytes through its op_done, 0 for an opcode no element has.
size_t expression_size(const byte* e) {
    const byte* const start = e;
    for (;;) {
        const byte op = *e;
        switch (op) {
            case op_done:
                return static_cast<size_t>(e + 1 - start);
            case op_anchor_start:
            case op_anchor_end:
                ++e;
                continue;
            case op_group:
            case op_capture:
            case op_group_end:
            case op_group_end | rep_star:
            case op_group_end | rep_plus:
                e += 2;
                continue;
            case op_capture_end:
                e += 3;
                continue;
            case op_group_end | rep_count:
                e += 4;
                continue;
            default:
                break;
        }
        switch (op & ~rep_mask) {
            case op_char:
            case op_any:
            case op_class:
            case op_not_class:
                e += element_size(e) + ((op & rep_mask) == rep_count ? 2 : 0);
                continue;
            case op_star_group:
            case op_plus_group:
            case op_count_group:
                e += 2;
                continue;
            default:
                return 0;
        }
    }
}

// Bytes are compared one at a time and the first difference stops the walk, which
// comes no later than the op_done of the expression at hand.
bool same_expression(const expression_facts& facts, const byte* e) {
    if (e != facts.expression) return false;
    for (size_t i = 0; i < facts.copy.size(); ++i) {
        if (e[i] != facts.copy[i]) return false;
    }
    return true;
}

const expression_facts& facts_of(const byte* e) {
    const uint64_t compiled = compilations();
    for (int k : {newer_facts, 1 - newer_facts}) {
        expression_facts& facts = kept_facts[k];
        // Without a compilation since the bytes were compared, they are the same.
        if (e == facts.expression && facts.compilations == compiled) return facts;
        if (same_expression(facts, e)) {
            facts.compilations = compiled;
            return facts;
        }
    }
    newer_facts = 1 - newer_facts;
    expression_facts& facts = kept_facts[newer_facts];
    facts = expression_facts{};
    size_t size = 0;
    facts.tail = find_tail(e, size);
    if (facts.tail.offset >= 0) {
        for (const byte* t = e + facts.tail.offset; *t == op_char; t += 2) {
            facts.tail_text += static_cast<char>(t[1]);
        }
        if (static_cast<long>(facts.tail_text.size()) != facts.tail.length) facts.tail_text.clear();
    }
    if (!facts.tail.grouped) facts.checked_below = SIZE_MAX;  // no records to fill the area
    size = expression_size(e);
    if (size == 0) return facts;  // never kept: read again at every search
    prefilter_builder build(facts.filter);
    if (build.read(e, e + size)) {
        build.finish();
    } else {
        facts.filter = prefilter{};
    }
    facts.walk.usable = read_walk(e, size, facts.walk);
    if (!facts.walk.usable) facts.walk = position_walk{};
    if (facts.tail.grouped) facts.checked_below = facts.walk.walked_below;
    facts.copy.assign(e, e + size);
    facts.expression = e;
    facts.compilations = compiled;
    return facts;
}

// True when the subject cannot hold a match: its end does not match the fixed tail, or
// the prefilter's segments do not fit.
bool cannot_match(const expression_facts& facts, const byte* e) {
    const tail_check& tail = facts.tail;
    if (tail.offset >= 0) {
        if (subject_end - subject_start < tail.length) return true;
        const byte* from = subject_end - tail.length;
        if (!facts.tail_text.empty()) {  // literal bytes: compared as bytes
            if (std::memcmp(from, facts.tail_text.data(), facts.tail_text.size()) != 0) return true;
        } else if (!regex_advance(from, e + tail.offset)) {
            return true;
        }
    }
    return facts.filter.usable && !segments_fit(facts.filter, subject_start,
                                                static_cast<size_t>(subject_end - subject_start));
}

}  // namespace

void regex_overflow_hook(void (*hook)()) {
    overflow_hook = hook;
}

namespace {

// regex_search, or with `position` false only whether it finds a match: then a subject
// that the walk over positions answers for is not searched at all (a non-null result
// stands for a match).
const char* regex_search_or_answer(const char* subject, const char* compiled, bool position) {
    const auto* s = reinterpret_cast<const byte*>(subject);
    const auto* e = reinterpret_cast<const byte*>(compiled);
    if (int first = regex_first_byte(compiled); first >= 0 && s[0] != first) return nullptr;
    search_begin(s, e);
    track_empty();
    const expression_facts& facts = facts_of(e);
    const size_t n = static_cast<size_t>(subject_end - subject_start);
    if (n < facts.checked_below && cannot_match(facts, e)) return nullptr;
    const position_walk& walk = facts.walk;
    if (walk.usable && n < walk.walked_below) {
        if (!position_search(walk, s, n).holds_match()) return nullptr;
        if (!position) return subject;
    }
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

}  // namespace

const char* regex_search(const char* subject, const char* compiled) {
    return regex_search_or_answer(subject, compiled, true);
}

int regex_first_byte(const char* compiled) {
    const auto* e = reinterpret_cast<const byte*>(compiled);
    return e[0] == op_anchor_start && e[1] == op_char ? e[2] : -1;
}

bool regex_length_range(const char* compiled, size_t& shortest, size_t& longest) {
    const position_walk& w = facts_of(reinterpret_cast<const byte*>(compiled)).walk;
    if (!w.usable || w.has_group) return false;
    shortest = 0;
    longest = 0;
    bool bounded = w.anchored_start && w.anchored_end;
    for (const position_walk::element& x : w.elements) {
        shortest += static_cast<size_t>(x.min);
        if (x.max < 0) bounded = false;
        longest += static_cast<size_t>(std::max(x.max, 0));
    }
    if (!bounded) longest = SIZE_MAX;
    return true;
}

std::string regex_literal_tail(const char* compiled) {
    const expression_facts& facts = facts_of(reinterpret_cast<const byte*>(compiled));
    // A tail that is checked only below some length is no condition of every match.
    return facts.checked_below == SIZE_MAX ? facts.tail_text : std::string();
}

int regex_mismatch(const char* subject, const char* compiled) {
    return regex_search_or_answer(subject, compiled, false) ? 0 : 1;
}
