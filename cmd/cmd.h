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

// Transfers `count` sectors of drive number `drive` (0 = A) from `first` on: 0, or 1.
int16_t sector_read(int drive, uint32_t first, uint16_t count, void* buffer);
int16_t sector_write(int drive, uint32_t first, uint16_t count, const void* buffer);

// The command proper on the expanded arguments 1 to 5 (mode, drive, first sector, count,
// file): its messages and its exit status. A wrong mode shows the banner and ends the
// process.
int sector_command(const char* const* args);

// The whole command: start-up, front end, transfer. Ends the process.
[[noreturn]] void sectr_main(int argc, char** argv);
