// The sort's module state as seen from its own files and from its tests. Callers outside
// sort/ use sort/sort.h only.
#pragma once

#include <cstddef>
#include <cstdint>

// Record comparison under the key tables of the last sort_records parse: negative, 0 or
// positive. Meaningful only inside sort_records (its only caller is quick_sort).
int compare_records(const void* a, const void* b);

// True when the last sort_records call that parsed its strings refused the key list (it
// selects a field): such a call leaves the records as they are.
bool sort_records_refused();

// The key tables of the last parse (read-only views).
const char* key_pattern_table();  // kinds, NUL-terminated
const char* key_order_table();    // 100 signs, no terminator
const int16_t* key_lengths_table();

// Recorded size of the quicksort's work buffer (0 until a sort of width 8 or more).
size_t swap_buffer_recorded_size();
// True when the work buffer is present.
bool swap_buffer_present();

// Bytes of one memory load as the last outermost sort_file set it (srtramsize).
int64_t sort_ram_size();
// Nesting level of the sort in progress, −1 between sorts (sort_level).
int sort_nesting_level();
