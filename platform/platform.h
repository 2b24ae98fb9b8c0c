// The program's only door to the operating system. Every other folder reaches the host
// through these plain functions; nothing outside platform/ includes a POSIX header.
//
// File names: every function below that takes a file or directory name resolves it the
// DOS way before use (resolve_dos_path): `\` and `/` both separate, `c:` is the host
// drive, and a component that does not exist as written matches the first entry of its
// directory that equals it without regard to ASCII case (an exact match always wins).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

// Host limits: the longest file name (a component) and the longest path, terminator
// excluded. They replace the DOS limits of 12 and 64 characters everywhere.
constexpr size_t name_max = 255;
constexpr size_t path_max = 4095;

// ---------------------------------------------------------------- environment, process

// Value of an environment variable, or nullptr when it is not set.
const char* env_get(const char* name);

// Real path of the running executable (links resolved), "" when the system cannot tell.
std::string executable_path();

// Ends the process with a status, after removing every file made by file_create_temporary
// and not removed yet: however the run ends, it leaves none behind.
[[noreturn]] void process_exit(int status);

// Installed once at start: SIGINT, SIGTERM and SIGHUP end the command running now with all
// it started, remove every file made by file_create_temporary and not removed yet, and end
// the process with 128 + the signal's number. SIGXFSZ is ignored, so a write past the
// file-size limit fails with EFBIG instead of ending the process.
void interruption_install();

// Writes bytes straight to the standard error handle, bypassing every stream buffer.
void write_stderr_raw(const char* text, size_t n);

// Maps in the pages of a large block at once, ahead of use: one call instead of a page
// fault for every page the block's first use touches. Best effort; nothing on failure.
void memory_prefault(void* block, size_t size);

// ---------------------------------------------------------------- time

// Local time of day in hundredths of a second since midnight, 0 … 8,639,999.
int32_t time_of_day_hundredths();

// Sleeps for n hundredths of a second on a monotonic clock; n ≤ 0 returns at once.
void sleep_hundredths(int32_t n);

// A monotonic clock in hundredths of a second, for measuring intervals.
int64_t clock_hundredths();

// A 16-bit number fixed for the whole run, never 0, derived from the time and the pid.
uint16_t run_number();

// ---------------------------------------------------------------- paths

// Resolves a DOS-style path to a host path. Returns false (errno = ENOENT) when the path
// names a drive other than C:, the host file system. Never fails otherwise: components
// that match nothing stay as written, so a new file is created with the name as typed.
bool resolve_dos_path(std::string_view path, std::string& host);

// ---------------------------------------------------------------- files

// Stream open with C stdio modes; nullptr with errno set on failure.
FILE* file_open(const char* name, const char* mode);

// How the second, handle-level attempt of an open works (the stream wrapper's table).
enum class handle_mode { read_write, read, create_write, append };

// Opens a handle (binary; existing file unless create_write); −1 with errno on failure.
int handle_open(const char* name, handle_mode mode);

// A stream around a handle from handle_open; nullptr (handle closed) on failure.
FILE* stream_from_handle(int handle, handle_mode mode);

// The handle (file descriptor) of a stream; −1 for nullptr.
int stream_handle(FILE* stream);

// True when the handle designates an open file.
bool handle_is_open(int handle);

// One read or write of up to n bytes; the count moved, or −1 on error. No retry.
long handle_read(int handle, void* buffer, size_t n);
long handle_write(int handle, const void* buffer, size_t n);

// Size of the regular file behind a handle; −1 when it is no regular file (a pipe, a
// terminal, a character device), whose size cannot be known beforehand.
int64_t handle_regular_size(int handle);

// Makes a regular file `bytes` longer with zeros at its position, as a hole where the file
// system allows, and moves the position to the new end: 1 done, 0 no regular file (write
// the zeros instead), −1 on error.
int handle_zero_extend(int handle, uint64_t bytes);

// Moves a handle's position to `offset`; false on error.
bool handle_seek(int handle, uint64_t offset);

// A new file without a name in the temp directory, for reading and writing; it is gone
// when its handle is closed, whatever ends the run. −1 with errno on failure.
int handle_unnamed_temp();

void handle_close(int handle);

// Cuts the file at the handle's current offset (what the writes so far have left); 0 or −1.
int handle_cut(int handle);

// Creates a new file that must not exist yet: a file or symbolic link of that name is
// never followed or overwritten. nullptr with errno (EEXIST when the name is taken). The
// stream writes; its handle also reads, so what was written can be read back.
FILE* file_create_exclusive(const char* name);

// A temporary file of this run: created as file_create_exclusive does and removed by an
// interruption until file_remove removes it. nullptr with errno on failure.
FILE* file_create_temporary(const char* name);

// Reopens a file the program created, without following a symbolic link; mode "rb", "wb"
// ("wb" truncates) or "rb+" (read and write in place). nullptr with errno on failure.
FILE* file_reopen_nofollow(const char* name, const char* mode);

// The same for a name the program made itself in a directory it has resolved (a work
// file): a host path, used as written, with no case matching.
FILE* host_file_create_exclusive(const char* host);
FILE* host_file_create_temporary(const char* host);
FILE* host_file_reopen_nofollow(const char* host, const char* mode);
int host_file_remove(const char* host);

// Access test for reading: true when the name exists and may be read.
bool file_readable(const char* name);

// Write-permission test: true when the file exists and may be written.
bool file_writable(const char* name);

// Size of a file from its status, or −1 when the status cannot be read.
int64_t file_status_size(const char* name);

// True when both names exist and designate the same file (device and inode).
bool file_same(const char* a, const char* b);

// Removes a file; 0, or −1 with errno. A temporary file of this run is forgotten once gone.
int file_remove(const char* name);

// ---------------------------------------------------------------- directories, drives

// Current directory as "c:" followed by the host path (for example "c:/work"); false
// when it cannot be determined.
bool current_directory(std::string& out);

// Changes the current directory (resolved); 0, or −1 when it cannot be entered.
int change_directory(const char* path);

// Changes the current directory to a host path taken exactly as written (no drive prefix,
// no case matching, `\` is an ordinary byte): for returning to a directory that
// current_directory reported. 0, or −1 when it cannot be entered.
int change_directory_exact(const char* host_path);

// Letter of the current drive: always 'C', the host file system.
char current_drive_letter();

// Selects drive number n (1 = A); only 3 (C) exists. 0, or −1 for any other drive.
int select_drive(int n);

// Calls visit(name) for every entry of the current directory, "." and ".." included, in
// the order the host returns them. Returns the count of entries, or −1 when the directory
// cannot be read.
long list_current_directory(const std::function<void(const char* name)>& visit);

// Free bytes of drive number n (1 = A) as the platform reports them: the temp directory's
// file system for the host drive; −1 for a drive that does not exist.
int64_t drive_free_bytes(int n);

// Test seam: makes drive_free_bytes return `bytes` for every drive (−1 restores the real
// query). For tests that need a full disk without filling one.
void drive_free_bytes_override(int64_t bytes);

// The directory for temporary files: TEMP, else TMPDIR, else "/tmp".
std::string temp_directory();

// ---------------------------------------------------------------- sector access

// Reads or writes `count` 512-byte sectors of the volume attached to drive number `drive`
// (0 = A) through KEDRIVE_<L>, KEDRIVE_<L>_PART and KEDRIVE_<L>_OFFSET. The backing is
// opened and locked on first use and stays open for the run; written sectors are on the
// device once drive_flush succeeds. 0 on success, 1 on any failure (the whole call has failed,
// though sectors before the bad one may have moved); drive_last_error() then tells the cause.
int drive_read(int drive, uint32_t first, uint32_t count, void* buffer);
int drive_write(int drive, uint32_t first, uint32_t count, const void* buffer);
const std::string& drive_last_error();

// The same transfers between the volume and the regular file behind `handle`, at the
// file's position, copied inside the kernel: the whole sectors moved, the file's position
// just after them. A shortfall names no cause; −1 when
// the kernel cannot copy between the two at all (nothing moved): the caller then moves the
// data through memory.
int64_t drive_copy_out(int drive, uint32_t first, uint32_t count, int handle);
int64_t drive_copy_in(int drive, uint32_t first, uint32_t count, int handle);

// Sectors of the drive's volume, the drive opened for reading or writing as a transfer
// would; −1 when it cannot be opened (every transfer then fails).
int64_t drive_volume_sectors(int drive, bool for_write);

// Makes every sector written to the drive so far durable: 0, or 1 when the device
// reports a failure.
int drive_flush(int drive);

// True when the named file is the drive's own backing: the same file, or the block
// device itself.
bool drive_is_backing(int drive, const char* name);

// Test seams: every transfer that includes `sector` fails there like a bad sector (−1
// removes the fault), and kernel copies are refused unless `kernel_copy`; all drives are
// closed, so the next access opens them anew.
void drive_fault_override(int64_t sector, bool kernel_copy = true);
void drives_release();

// ---------------------------------------------------------------- screen

// The terminal screen: the controlling terminal with the platform's own cursor model
// (rows 0–24), standard error when there is none, or an in-memory 80×25 screen in tests.
void screen_clear();
void screen_get_cursor(int& row, int& col);
void screen_set_cursor(int row, int col);
// Writes one character at the cursor without moving it.
void screen_write_char(char c);

// Test seam: switches the screen to an in-memory 80×25 page, blank, cursor at 0,0.
void screen_use_memory();
// Text of one row of the in-memory page, 80 characters.
std::string screen_memory_row(int row);

// ---------------------------------------------------------------- command interpreter

// Runs one command line through /bin/sh -c and waits for it; its exit status, or −1. The
// command runs in a process group of its own (an interruption ends the whole group); with
// max_file_bytes ≥ 0 it and all it starts may write no file past that size.
int shell_run(const char* command_line, int64_t max_file_bytes = -1);

// The file-size limit of this process in bytes, −1 when there is none.
int64_t file_size_limit();

// The text quoted as one word for the shell (so `~` stays a plain file name).
std::string shell_quote(std::string_view text);
