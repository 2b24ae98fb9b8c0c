// A model of the matcher for the tests and the fuzz target, independent of the byte code:
// expressions of the syntax the matcher shares with POSIX extended expressions are read
// into a tree, written out as POSIX text for glibc's regexec, and matched by a plain
// backtracking walk over the tree that keeps the same records as the matcher's 50-entry
// area. Where the model's walk fills the area, the matcher may end with "stack overflow";
// anywhere else it must give the answer a correct matcher gives.
#pragma once

#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace regex_model {

// A byte test (a literal, `.` or a class) or a group, with the repetition that follows it.
struct element {
    bool group = false;
    std::bitset<256> bytes;     // a byte test: the bytes it passes (never the NUL)
    std::vector<element> body;  // a group: its elements
    bool repeated = false;      // followed by `*`, `+` or a count
    bool counted = false;       // followed by a count
    int min = 1;
    int max = 1;  // -1 without an upper bound
};

struct expression {
    bool anchored_start = false;
    bool anchored_end = false;
    std::vector<element> elements;
    std::string posix;  // the same expression in POSIX extended syntax
    long posix_size;    // a measure of glibc's work to compile it, see posix_size_limit
};

// glibc unrolls counts into copies of their element, and copies of a group that can match
// the empty string make its compilation time grow exponentially: an expression with a
// larger posix_size can take seconds to compile.
constexpr long posix_size_limit = 2000;

// The tree of `text`, or nullopt when the text does not compile or holds anything the
// two syntaxes read differently: a repetition operator after another, a class with a
// range bounded by a byte above 0x7F or by `-`, a reversed range, a chain of ranges, or
// a `[` inside a class.
std::optional<expression> parse_shared(std::string_view text);

enum class outcome { no_match, match, overflow, undecided };

// The search of the matcher, walked over the tree: the start positions in order, each
// with an empty area; `overflow` when a record would be the 51st, `undecided` after
// `steps` steps of the walk.
outcome model_search(const expression& e, std::string_view subject, long steps);

}  // namespace regex_model
