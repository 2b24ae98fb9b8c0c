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

// Sorts the file `input` of `nch`-byte records into `output` (which may be the input)
// within `maxram` bytes (below 100: the largest budget). 0, or −1 … −7, or the result of a
// nested sort that failed.
int16_t sort_file(const char* input, const char* output, int16_t nch, int32_t maxram,
                  const char* layout, const char* key_list);

// Free bytes of the drive given by letter (any other character: the current drive);
// −1 for no drive letter, −2 when the platform cannot tell.
int32_t disk_free(char letter);

// Size of a file, or −1 when its status cannot be read.
int32_t file_size(const char* name);
