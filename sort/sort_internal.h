// What the files of sort/ share beyond sort/sort.h. Callers outside sort/ use sort/sort.h
// only.
#pragma once

// Record comparison under the key tables of the last sort_records parse: negative, 0 or
// positive. Meaningful only inside sort_records, and for the merge of sort_file, which
// moves its slots itself between calls of sort_records.
int compare_records(const void* a, const void* b);

// True when the last sort_records call that parsed its strings refused the key list (it
// selects a field): such a call leaves the records as they are.
bool sort_records_refused();
