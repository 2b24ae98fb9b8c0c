// Toolkit runtime services: start-up switches, the diagnostic log, the stream and memory
// wrappers through which every layer opens, reads, writes and allocates, and the banner.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/ascii.h"
#include "platform/platform.h"

// ---------------------------------------------------------------- start-up switches

// Process-wide values fixed at start-up (cmd/ sets them once, everyone reads them).
int16_t debug_level();
int16_t user_level();
int16_t xbatch();
const char* prog_name();
void set_switches(int16_t debug, int16_t user, int16_t batch);
void set_prog_name(const char* name);
// The executable's real path, whose folder holds the configuration and argument files
// whatever name the program was started by; "" until start-up has found it.
const char* prog_path();
void set_prog_path(const char* path);

// Capacity of prog_name, terminator included. Linux names are long: a base name is kept
// whole up to 255 characters.
constexpr size_t prog_name_size = 256;

// Decimal number as the toolkit parses it: blanks and tabs skipped, an optional sign,
// digits up to the first non-digit (none gives 0), wrapping modulo 2^32.
int32_t parse_number(const char* text);

// The same rule into 64 bits, never wrapping: false when the digits' value passes
// 2^63 − 1; otherwise `value` receives the number with its sign.
bool parse_wide_number(const char* text, int64_t& value);

// Base name of a path, lower case, without extension, into dest (dest_size bytes with
// the terminator; a longer name is cut). A null path leaves dest unchanged.
void path_base_name(const char* path, char* dest, size_t dest_size);

// Waits s seconds: wait_hundredths (platform) of s × 100, the product taken in 16 bits.
int wait_seconds(int16_t s);

// ---------------------------------------------------------------- diagnostic log

// printf-style formatting into a string as long as the text needs: nothing is cut.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text_v(const char* format, va_list args);

// Prints a formatted message on the log stream when the class threshold lets its level
// pass. 0 printed, −1 suppressed, −2 the log stream is not an open stream.
int16_t log_message(char cls, int16_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// True when the class threshold lets a message of this level pass: a caller that ignores
// log_message's result asks this first, and a suppressed message costs no stream test.
bool log_passes(char cls, int16_t level);

// The stream log_message writes to (standard output unless a test changes it).
void set_log_stream(FILE* stream);

// Class thresholds; nothing in the program changes them from 0 (tests do).
void set_log_thresholds(int16_t d, int16_t l, int16_t w);

// ---------------------------------------------------------------- streams and memory

// Opens a stream, refusing null or empty names and modes with a fixed message; on failure
// a second attempt is made at the handle level. nullptr when neither attempt succeeds.
FILE* fopen_(const char* name, const char* mode);

// fopen_ in mode "wb" of a file that must not exist yet: a file or symbolic link of that
// name is never followed or overwritten (errno EEXIST), and there is no second attempt.
FILE* fopen_exclusive(const char* name);

// fopen_ in mode "rb" of a file to be read: a directory, which opens on this host but has
// no bytes to give, is closed again and refused with errno EISDIR. nullptr on failure.
FILE* fopen_to_read(const char* name);

// Closes a stream; 0, or −1 on failure.
int fclose_(FILE* stream);

// One read or write on a handle of up to `count` bytes; the count moved, 0 on error.
uint32_t block_read(int handle, void* buffer, size_t count);
uint32_t block_write(int handle, const void* buffer, size_t count);

// The same until `count` bytes have moved, the end of the file or an error: the count
// moved, fewer only at the end of the file (errno 0) or on an error (errno set). A pipe or a
// terminal moves less than asked per call, so only a short result here means that the file
// ended or failed. At the handle's position, or at byte `offset` of the file without moving
// the position.
size_t block_read_full(int handle, void* buffer, size_t count, uint64_t offset = at_position);
size_t block_write_full(int handle, const void* buffer, size_t count,
                        uint64_t offset = at_position);

// Reads the lines of a stream's handle through a buffer and hands each to take(line,
// whole): at most `maximum` characters of a line are kept, and whole is false when more
// were dropped. A line ends at a line feed, a carriage return, or a CR LF pair; a last line
// without a line end is handed over like any other; a NUL byte is kept as a character.
// Stops when take returns false or at the end of the file; the handle is then positioned
// anywhere past the last line taken.
void read_lines(FILE* stream, size_t maximum,
                const std::function<bool(std::string& line, bool whole)>& take);

// Zero-filled block of `size` bytes, or nullptr. The tag names the purpose; it is not kept.
void* mem_alloc(size_t size, const char* tag);
int mem_free(void* block);

// Decimal value (low 16 bits) of a text, 0 for a null text.
int16_t number_or_zero(const char* text);

// Change ASCII letters in place; always 0.
int lower_in_place(char* text);
int upper_in_place(char* text);

// ---------------------------------------------------------------- usage banner

// Prints the banner and ends the process with status 1.
[[noreturn]] void show_usage();
// Clears the screen (unless KENOCLEAR is set) and prints the two banner texts.
void print_banner();
// Writes the two banner texts to a stream as plain lines: no clearing, no cursor work.
void write_banner_text(FILE* stream);
// Writes one character at the cursor and moves the cursor; always 0.
int bios_put_char(char c);
