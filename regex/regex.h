// Regular expressions: a compiler to byte code and a backtracking matcher.
#pragma once

#include <cstddef>
#include <string>

// Compiles the concatenation of a null-terminated list of strings. The block comes from
// mem_alloc and belongs to the caller (mem_free); nullptr on a syntax error or no memory.
char* regcmp(const char* text, ...) __attribute__((sentinel));

// Position just past the first match of `compiled` in `subject`, or nullptr. When the
// matcher's 50-entry backtracking area overflows, the program ends with "stack overflow"
// and status 1.
const char* regex_search(const char* subject, const char* compiled);

// 0 when `subject` holds a match of `compiled`, 1 when it does not.
int regex_mismatch(const char* subject, const char* compiled);

// The byte every match of `compiled` begins with (an expression anchored at the start
// whose first element is one literal byte), or −1 when there is none.
int regex_first_byte(const char* compiled);

// The lengths of the names `compiled` can match, when they are bounded: `shortest` is the
// least that holds a match, `longest` the most a name matched whole can be (SIZE_MAX for
// any). False when the expression tells nothing of them (it has a repeated group).
bool regex_length_range(const char* compiled, size_t& shortest, size_t& longest);

// The bytes every subject that holds a match of `compiled` ends with, where it is anchored
// at the end, has no repeated group and its elements after the last one of varying length
// are literal bytes; empty otherwise.
std::string regex_literal_tail(const char* compiled);

// Test seam: `hook` is called instead of ending the program when the backtracking area
// overflows. It must not return (a fuzzer longjmps out of the match); the match state is
// reset by the next search. nullptr restores the exit.
void regex_overflow_hook(void (*hook)());
