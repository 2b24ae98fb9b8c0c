// Directory reader: sorted listings of one directory each, on a stack of 15.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/platform.h"

// A listing record: the entry's name in lower case, padded with NUL bytes. A listing's
// records are as wide as its longest name and terminator, at most this; dir_read pads
// what it copies to this size.
constexpr size_t dir_entry_size = name_max + 1;

// Lists the directory `path` (optionally with a drive prefix) onto the stack: the number
// of entries, or −1 … −8. The current directory is the same afterwards.
long dir_open(const char* path);

// Copies the next record of the newest listing into buffer (dir_entry_size bytes): 0, or
// −1 after the last.
int dir_read(char* buffer);

// Hands `take` every name of the newest listing that `select` accepts, in the listing's
// order, until `take` returns false: the number of names handed over (0 when no listing
// is open). With `first` other than −1, names that begin with another byte are passed
// over without asking `select`. The cursor of dir_read does not move.
long dir_select(const std::function<bool(const char* name)>& select,
                const std::function<bool(const char* name)>& take, int first = -1);

// Restarts the newest listing.
void dir_rewind();

// Releases the newest listing: 0, or −1 when none is open.
int dir_close();

// Current drive and directory ("c:/work") into buffer (path_max + 1 bytes): 0 or −1.
int dir_current(char* buffer);

// Selects the drive of a "x:" prefix and enters the directory (the drive's root for "x:"
// alone): 0 or −1.
int dir_change(const char* path);

// Bytes of records a listing keeps in memory; a listing with more goes through a work
// file and the external sort.
constexpr size_t dir_listing_budget = 32u << 20;

// Test seam: listings use `bytes` as their budget instead (0 restores dir_listing_budget),
// so that both sides of it can be tested with small directories.
void dir_listing_budget_override(size_t bytes);
