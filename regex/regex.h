// Regular expressions: a compiler to byte code and a backtracking matcher.
#pragma once

// Compiles the concatenation of a null-terminated list of strings. The block comes from
// mem_alloc and belongs to the caller (mem_free); nullptr on a syntax error or no memory.
char* regcmp(const char* text, ...) __attribute__((sentinel));

// Position just past the first match of `compiled` in `subject`, or nullptr.
const char* regex_search(const char* subject, const char* compiled);

// 0 when `subject` holds a match of `compiled`, 1 when it does not.
int regex_mismatch(const char* subject, const char* compiled);
