/*
 * Reads an expression into a tree of elements with `reader`, which also builds the POSIX text and
 * a measure of glibc's work on it. `model_search` then runs `walker` over the tree from each start
 * position in turn, emptying its record count before each one. The walk chains the elements
 * through `continuation` references to lambdas in its own frames, so a match is a path of nested
 * calls. A 51st record throws `overflow`, and one step budget shared by every start throws
 * `out_of_steps`; both unwind the whole recursion and are mapped to outcomes at the top.
 */
#include "tests/regex/regex_model.h"

#include <algorithm>
#include <cstddef>

namespace regex_model {

namespace {

// `group` refuses a group opened at this depth, so at most 12 groups can be open inside one
// another.
constexpr int max_open_groups = 12;
// Each `)$` followed by a digit counts one, and the 12th is refused.
constexpr int max_captures = 11;
// A single member adds 1 and a range adds 2, so "[a-c]" has length 3.
constexpr int max_class_length = 127;  // the length byte counts itself and the body
// As a single member this byte is refused; it is accepted only as either bound of a range.
constexpr unsigned char class_range = 0x10;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the text as the compiler does, refusing what either syntax refuses or what the
// two read differently.
class reader {
  public:
    explicit reader(std::string_view text) : text_(text) {}

    // Empty text is refused; a `)` at the top level stops `sequence` short of the end, so `at_ !=
    // text_.size()` refuses it.
    std::optional<expression> read() {
        expression e;
        if (text_.empty()) return std::nullopt;
        if (text_[0] == '^') {
            e.anchored_start = true;
            e.posix += '^';
            ++at_;
        }
        if (!sequence(e.elements, e.posix, 0) || at_ != text_.size()) return std::nullopt;
        if (end_anchor_) {
            e.anchored_end = true;
            e.posix += '$';
        }
        e.posix_size = size_of(e.elements);
        return e;
    }

  private:
    // Elements up to a `)` (not consumed) or the end of the text.
    bool sequence(std::vector<element>& out, std::string& posix, int depth) {
        while (at_ < text_.size() && text_[at_] != ')') {
            // A `$` is an anchor only as the last byte; anywhere else it reaches `atom` as a
            // literal, so "a$b" matches the text "a$b".
            if (text_[at_] == '$' && at_ + 1 == text_.size()) {
                if (depth > 0) return false;  // the group stays open
                end_anchor_ = true;
                ++at_;
                return true;
            }
            element e;
            std::string p;
            // A captured group clears this, because it takes no repetition.
            bool may_repeat = true;
            if (!atom(e, p, depth, may_repeat)) return false;
            // One operator is taken and a second is refused: "a**" is read differently by the two
            // syntaxes.
            if (at_ < text_.size() && is_operator(text_[at_])) {
                if (!may_repeat || !repetition(e, p)) return false;
                if (at_ < text_.size() && is_operator(text_[at_])) return false;
            }
            out.push_back(std::move(e));
            posix += p;
        }
        return true;
    }

    static bool is_operator(char c) { return c == '*' || c == '+' || c == '{'; }

    bool atom(element& e, std::string& posix, int depth, bool& may_repeat) {
        const auto c = static_cast<unsigned char>(text_[at_++]);
        switch (c) {
            case '*':
            case '+':
            case '{':
                return false;  // nothing to repeat
            case '.':
                // `.` passes every byte except NUL.
                e.bytes.set();
                e.bytes.reset(0);
                posix = ".";
                return true;
            case '\\':
                if (at_ == text_.size()) return false;
                literal(e, posix, static_cast<unsigned char>(text_[at_++]));
                return true;
            case '[':
                return bracket(e, posix);
            case '(':
                return group(e, posix, depth, may_repeat);
            default:
                literal(e, posix, c);
                return true;
        }
    }

    static void literal(element& e, std::string& posix, unsigned char c) {
        e.bytes.set(c);
        // POSIX metacharacters are escaped so that the POSIX text tests the same byte.
        if (std::string_view(".[\\()*+?{|^$").find(static_cast<char>(c)) !=
            std::string_view::npos) {
            posix += '\\';
        }
        posix += static_cast<char>(c);
    }

    bool group(element& e, std::string& posix, int depth, bool& may_repeat) {
        if (depth == max_open_groups) return false;
        e.group = true;
        std::string body;
        if (!sequence(e.body, body, depth + 1) || at_ == text_.size()) return false;
        ++at_;  // `)`
        posix = "(" + body + ")";
        // `)$` needs a digit next; "(a)$" at the end of the text is refused rather than read as an
        // end anchor.
        if (at_ < text_.size() && text_[at_] == '$') {  // a captured group: a plain one
            if (at_ + 1 == text_.size() || !is_digit(text_[at_ + 1])) return false;
            at_ += 2;
            may_repeat = false;
            return ++captures_ <= max_captures;
        }
        return true;
    }

    // `*` gives {0,unbounded} and `+` gives {1,unbounded}; counts take the forms {n}, {n,} and
    // {n,m}.
    bool repetition(element& e, std::string& posix) {
        e.repeated = true;
        const char op = text_[at_++];
        if (op != '{') {
            e.min = op == '+' ? 1 : 0;
            e.max = -1;
            posix += op;
            return true;
        }
        e.counted = true;
        int min = 0, max = 0;
        if (!count_number(min)) return false;
        if (at_ == text_.size()) return false;
        const char after = text_[at_++];
        if (after == '}') {
            max = min;
        } else if (after != ',') {
            return false;
        } else if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            max = 255;
        } else if (!count_number(max) || at_ == text_.size() || text_[at_++] != '}') {
            return false;
        }
        if (max < min) return false;
        e.min = min;
        // For example, {2,255} is written out as "{2,}" and {3} as "{3,3}".
        e.max = max == 255 ? -1 : max;  // a maximum of 255 has no upper bound
        posix += "{" + std::to_string(min) + "," + (e.max < 0 ? "" : std::to_string(max)) + "}";
        return true;
    }

    // Only digits are read, and the value is refused as soon as it passes 255: in "256" that
    // happens at the third digit.
    bool count_number(int& value) {
        if (at_ == text_.size() || !is_digit(text_[at_])) return false;
        value = 0;
        while (at_ < text_.size() && is_digit(text_[at_])) {
            value = value * 10 + (text_[at_++] - '0');
            if (value > 255) return false;
        }
        return true;
    }

    // After `[`: the members up to `]`, as the compiler reads them.
    bool bracket(element& e, std::string& posix) {
        // `start` is the `[`, so the POSIX text is a verbatim copy of the class.
        const size_t start = at_ - 1;
        bool negated = false;
        if (at_ < text_.size() && text_[at_] == '^') {
            negated = true;
            ++at_;
        }
        int length = 1;
        int last_single = -1;  // the member just before, which a `-` makes a range's low
        // `first` makes a leading `]` or `-` a plain member.
        for (bool first = true;; first = false) {
            if (at_ == text_.size()) return false;
            auto m = static_cast<unsigned char>(text_[at_++]);
            if (m == ']' && !first) break;
            if (m == '[') return false;
            // A `-` makes a range only if it is not first and not just before `]`; "[a-]" holds
            // `a` and `-`.
            if (m == '-' && !first && at_ < text_.size() && text_[at_] != ']') {
                // After a range `last_single` is -1, so "[a-c-e]" is refused.
                if (last_single < 0) return false;  // a chain of ranges
                const auto low = static_cast<unsigned char>(last_single);
                const auto high = static_cast<unsigned char>(text_[at_++]);
                if (high == '[' || low == '-' || high == '-') return false;
                // The tests show that the matcher compares class bytes as signed, so bounds above
                // 0x7F and reversed ranges are refused here.
                if (low > 0x7F || high > 0x7F || high < low) return false;
                e.bytes.reset(low);
                for (int b = low; b <= high; ++b) e.bytes.set(static_cast<size_t>(b));
                length += 2;
                last_single = -1;
                continue;
            }
            // True when this member is the low end of a range that follows.
            const bool low_of_range =
                at_ + 1 < text_.size() && text_[at_] == '-' && text_[at_ + 1] != ']';
            if (m == class_range && !low_of_range) return false;
            e.bytes.set(m);
            length += 1;
            last_single = m;
        }
        if (length > max_class_length) return false;
        if (negated) e.bytes.flip();
        // Clearing NUL after the flip keeps a negated class from passing NUL.
        e.bytes.reset(0);
        posix = std::string(text_.substr(start, at_ - start));
        return true;
    }

    // Counts the byte tests, multiplies counted elements by their copies, and doubles nullable
    // group bodies per copy up to 2^20. The total is capped at 2^40. For example, "(a*){3}" gives
    // 1*3=3, then 3<<3=24.
    static long size_of(const std::vector<element>& elements) {
        constexpr long cap = 1L << 40;
        long size = 0;
        for (const element& e : elements) {
            long one = e.group ? std::max(size_of(e.body), 1L) : 1;
            if (e.counted) {
                const long copies = e.max < 0 ? e.min + 1 : std::max(e.max, 1);
                one = std::min(one * copies, cap);
                if (e.group && nullable(e.body)) one = std::min(one << std::min(copies, 20L), cap);
            }
            size = std::min(size + one, cap);
        }
        return size;
    }

    // An element is nullable if it has min 0 or is a group whose body is nullable.
    static bool nullable(const std::vector<element>& elements) {
        for (const element& e : elements) {
            if (e.min > 0 && !(e.group && nullable(e.body))) return false;
        }
        return true;
    }

    std::string_view text_;
    size_t at_ = 0;
    int captures_ = 0;
    bool end_anchor_ = false;
};

// What the walk does from a subject position once the elements at hand have matched: a
// reference to a callable that lives in a caller's frame, so that no step allocates.
class continuation {
  public:
    // Only the address of the callable is kept, so the callable must outlive this object; each one
    // here is a lambda in the frame of a caller further up the recursion.
    template <class F>
    continuation(const F& f)  // NOLINT: lambdas convert implicitly
        : object_(&f),
          call_([](const void* o, size_t p) { return (*static_cast<const F*>(o))(p); }) {}
    bool operator()(size_t p) const { return call_(object_, p); }

  private:
    const void* object_;
    bool (*call_)(const void*, size_t);
};

// Thrown to unwind the whole recursion at once; `model_search` catches both types.
struct overflow {};
struct out_of_steps {};

// The walk over the tree: each element in turn, single elements from their longest run
// down, repeated groups another iteration first. Records as the matcher keeps them: a
// repeated group's continuation while the walk is inside it, and the start of each
// iteration begun until that iteration is given back.
class walker {
  public:
    walker(std::string_view subject, long steps) : subject_(subject), steps_(steps) {}

    // Each call costs one step from the budget shared by all start positions.
    bool sequence(const std::vector<element>& list, size_t i, size_t pos,
                  const continuation& rest) {
        if (--steps_ < 0) throw out_of_steps{};
        if (i == list.size()) return rest(pos);
        const element& e = list[i];
        const auto next = [&](size_t p) { return sequence(list, i + 1, p, rest); };
        if (!e.group) {
            // A byte test takes its longest run, capped by `max`, then gives back one byte at a
            // time down to `min`. With "^a*ab$" on "aaab", 3 bytes are taken, then 2, and then
            // `ab` matches.
            size_t run = 0;
            const size_t limit = e.max < 0 ? subject_.size() : static_cast<size_t>(e.max);
            while (pos + run < subject_.size() && run < limit &&
                   e.bytes[static_cast<unsigned char>(subject_[pos + run])]) {
                ++run;
            }
            if (run < static_cast<size_t>(e.min)) return false;
            for (size_t taken = run;; --taken) {
                if (next(pos + taken)) return true;
                if (taken == static_cast<size_t>(e.min)) return false;
            }
        }
        // A plain group adds no record: its body just continues into `next`.
        if (!e.repeated) return sequence(e.body, 0, pos, next);
        // The record of the group's continuation, held while the walk is inside the group.
        push();
        const bool matched = iterate(e, 0, pos, next);
        --records_;
        return matched;
    }

    void push() {
        // The push that would make the 51st record throws.
        if (records_ == 50) throw overflow{};
        ++records_;
    }
    void empty() { records_ = 0; }

  private:
    // Tries one more iteration first, pushing a record for its start, and falls back to leaving
    // the group once `min` is met. For ^(ab)*c$, after n iterations the next attempt holds 1+n+1
    // records, so 48 pairs fit and 49 overflow. A body that matches empty repeats at one place
    // until a push throws.
    bool iterate(const element& g, int count, size_t pos, const continuation& after) {
        if (g.max < 0 || count < g.max) {
            push();
            const auto again = [&](size_t p) { return iterate(g, count + 1, p, after); };
            const bool matched = sequence(g.body, 0, pos, again);
            --records_;
            if (matched) return true;
        }
        if (count < g.min) return false;
        --records_;  // the continuation, taken while the walk goes on past the group
        const bool matched = after(pos);
        // Restored so that the caller's `--records_` balances.
        ++records_;
        return matched;
    }

    std::string_view subject_;
    long steps_;
    int records_ = 0;
};

}  // namespace

std::optional<expression> parse_shared(std::string_view text) {
    return reader(text).read();
}

// `at_end` enforces the end anchor only at the end of the subject; an anchored start tries
// position 0 alone.
outcome model_search(const expression& e, std::string_view subject, long steps) {
    walker walk(subject, steps);
    const auto at_end = [&](size_t p) { return !e.anchored_end || p == subject.size(); };
    try {
        for (size_t start = 0; start <= subject.size(); ++start) {
            walk.empty();
            if (walk.sequence(e.elements, 0, start, at_end)) return outcome::match;
            if (e.anchored_start) break;
        }
        return outcome::no_match;
    } catch (const overflow&) {
        return outcome::overflow;
    } catch (const out_of_steps&) {
        return outcome::undecided;
    }
}

}  // namespace regex_model
