// Directory reader: sorted listings of one directory each, on a stack of 15.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// A listing record: the entry's name in lower case, padded with NUL bytes.
constexpr size_t dir_entry_size = name_max + 1;

// Lists the directory `path` (optionally with a drive prefix) onto the stack: the number
// of entries, or −1 … −8. The current directory is the same afterwards.
long dir_open(const char* path);

// Copies the next record of the newest listing into buffer (dir_entry_size bytes): 0, or
// −1 after the last.
int dir_read(char* buffer);

// Restarts the newest listing.
void dir_rewind();

// Releases the newest listing: 0, or −1 when none is open.
int dir_close();

// Current drive and directory ("c:/work") into buffer (path_max + 1 bytes): 0 or −1.
int dir_current(char* buffer);

// Selects the drive of a "x:" prefix and enters the directory (the drive's root for "x:"
// alone): 0 or −1.
int dir_change(const char* path);
