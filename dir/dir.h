// Directory reader: sorted listings of one directory each, on a stack of 15.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"

// Listings that can be open at once: the depth of the listing stack.
constexpr int listing_levels = 15;

// The widest listing record: the longest name and its terminator. A listing's records are
// as wide as its own longest name and terminator; dir_read pads what it copies to this.
constexpr size_t dir_entry_size = name_max + 1;

// dir_open's results below 0, one name for each cause. Causes a caller tells apart by
// what happened, not by the number, share one: the number is the listing's own.
constexpr long dir_stack_full = -1;              // 15 listings already open
constexpr long dir_no_current = -2;              // the current directory cannot be held
constexpr long dir_no_memory = -3;               // no memory for the names
constexpr long dir_cannot_enter = -4;            // the drive or directory cannot be entered
constexpr long dir_nothing_found = -5;           // the directory cannot be read, or is empty
constexpr long dir_last_block_unwritten = -5;    // the work file's last part is not written
constexpr long dir_work_file_uncreated = -6;     // the work file cannot be created
constexpr long dir_block_unwritten = -7;         // a full block of the work file is not written
constexpr long dir_work_file_unreadable = -7;    // the sorted work file cannot be opened
constexpr long dir_no_memory_to_read_back = -8;  // no memory for the names read back
constexpr long dir_read_back_short = -8;         // fewer records read back than written

// Lists the directory `path` (optionally with a drive prefix) onto the stack: the number
// of entries, or one of the results above. The current directory is the same afterwards,
// whatever became of its path meanwhile.
long dir_open(const char* path);

// Copies the next record of the newest listing into buffer (dir_entry_size bytes): 0, or
// −1 after the last.
int dir_read(char* buffer);

// What every name a caller can select has in common, so that a listing without such a
// name is passed over unread: its first byte (−1 for any), its length and the bytes it
// ends with.
struct dir_selection_hint {
    int first = -1;
    size_t shortest = 0;
    size_t longest = SIZE_MAX;
    std::string last{};
};

// Hands `take` every name of the newest listing that `select` accepts, in the listing's
// order, until `take` returns false: the number of names handed over (0 when no listing
// is open). Names that do not fit the hint are passed over without asking `select`. The
// cursor of dir_read does not move.
long dir_select(const std::function<bool(const char* name)>& select,
                const std::function<bool(const char* name)>& take,
                const dir_selection_hint& hint = {});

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
