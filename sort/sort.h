// External sort: the in-memory quicksort, record layouts and key lists, and sort_file,
// which sorts a file of fixed-length records within a memory budget.
#pragma once

#include <cstddef>
#include <cstdint>

// Comparison of two elements: negative, 0 or positive; only the sign is used.
using compare_function = int (*)(const void* a, const void* b);

// Sorts `count` elements of `width` bytes in place (three-way partitioning quicksort).
void quick_sort(void* first, size_t count, size_t width, compare_function compare);

// Sorts `count` records of `width` bytes by a layout and a key list; always 0.
int sort_records(void* first, size_t count, size_t width, const char* layout, const char* key_list);

// sort_file's results other than 0, one name for each cause. Causes a caller tells apart
// by the message, not by the number, share one. A nested sort that fails has its result
// passed on, after the error report.
constexpr int16_t sort_input_missing = -1;      // the input is missing or empty
constexpr int16_t sort_input_unopened = -1;     // the input cannot be opened
constexpr int16_t sort_no_space = -2;           // not enough free space where TEMP lies
constexpr int16_t sort_no_memory = -3;          // no memory for the loads
constexpr int16_t sort_output_unwritable = -4;  // the output may not be written at the start
constexpr int16_t sort_output_uncreated = -4;   // the output cannot be created for the merge
constexpr int16_t sort_reported = -5;           // a failure told in the error report
constexpr int16_t sort_bad_record_length = -6;  // nch below 1
constexpr int16_t sort_load_too_small = -7;     // a memory load would hold no whole record

// Sorts the file `input` of `nch`-byte records into `output` (which may be the input)
// within `maxram` bytes (below 100: the largest budget): 0, one of the results above, or
// the result of a nested sort that failed.
int16_t sort_file(const char* input, const char* output, int16_t nch, int32_t maxram,
                  const char* layout, const char* key_list);

// Free bytes of the drive given by letter (any other character: the current drive);
// −1 for no drive letter, −2 when the platform cannot tell.
int32_t disk_free(char letter);

// Size of a file, or −1 when its status cannot be read.
int32_t file_size(const char* name);
