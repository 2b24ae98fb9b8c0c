// The sector transfer command: its entry, start-up switches and sector access.
#pragma once

#include <cstdint>

// The build's identification, reported by KEVER and KEVERALL.
constexpr const char* version_text = "4.3d [16bit]";
constexpr const char* build_date = "Oct 18 1998";
constexpr const char* build_time = "09:30:04";

// Runs the start-up sequence: version reports, switches, prog_name (from argv[0] as typed)
// and prog_path (the executable's real path). A lone --help, -h or --version is answered on
// standard output and ends the process.
void startup(int argc, char** argv);

// The command's exit statuses: each names the step that failed. A failed sector's status
// is the result of its transfer, which is 1.
enum exit_status : int {
    status_done = 0,
    status_failed = 1,          // wrong arguments (the banner), a drive letter not A–Z, a sector
    status_bad_start = 2,       // the first sector is negative or out of range
    status_bad_count = 3,       // the count is zero, negative or out of range
    status_cannot_read = 4,     // W: the file cannot be opened for reading
    status_short_file = 5,      // W: the file holds fewer than count × 512 bytes
    status_no_memory = 101,     // the transfer buffer cannot be allocated
    status_cannot_write = 104,  // R: the file cannot be opened for writing
    status_write_error = 105,   // R: the file could not be written whole
};

// The command proper on the expanded arguments 1 to 5 (mode, drive, first sector, count,
// file): its messages and its exit status. A wrong mode shows the banner and ends the
// process. The first sector and the count are 64-bit numbers: out of range, never wrapped,
// where their digits pass 2^63 − 1 or the run would end past sector_limit.
int sector_command(const char* const* args);

// The whole command: start-up, front end, transfer; any number of arguments but five shows
// the banner and ends with status 1. Ends the process.
[[noreturn]] void sectr_main(int argc, char** argv);
