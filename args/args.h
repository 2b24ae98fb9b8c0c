// The argument front end: builds the expanded argument list from the raw arguments, the
// configuration file, default arguments, argument and response files, environment
// references, file exchange, command substitution and pattern expansion.
#pragma once

#include <cstddef>
#include <cstdint>

// Capacity of the argument list: 3000 entries are filled at most, the last stays null.
constexpr int arg_capacity = 3001;
constexpr int arg_max = 3000;
// Size of one chunk of the string pool.
constexpr size_t arg_chunk_size = 1000;

// Builds arg_list and arg_count; returns argc unchanged.
int do_arg(int argc, char** argv);

// The expanded argument list (arg_capacity entries; entries not yet filled read "").
const char* const* arg_list();
// Entries filled; 3001 after an overflow.
int16_t arg_count();

// Stores one string: 0, −1 when no pool chunk could be had, −3 when the list is full.
int arg_append(const char* text);

// Expands one argument into the list (pattern, inversion or literal); `text` may be
// written into (a trailing quote or backquote is removed).
int arg_expand(char* text);

// Number of fields of text separated by sep.
int field_count(const char* text, char sep);

// Copies fields first … last (1-based; negative from the end; 99 and −99 for last and
// first) into out (outsize characters plus a terminator): the length, −1 for a bad range,
// −2 when first lies beyond the fields.
int field_extract(const char* text, char sep, int first, int last, char* out, size_t outsize);
