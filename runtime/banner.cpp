/*
 * Builds the two help texts at compile time, each character followed by a filler byte, and prints
 * them by taking every even byte. print_banner clears the screen unless KENOCLEAR is set and
 * writes both texts through bios_put_char, which moves the cursor itself. After each text it
 * flushes the screen and adds a line feed on standard error when the cursor is on the bottom row.
 * write_banner_text sends the same characters to a stream, and show_usage prints the banner and
 * exits with status 1.
 */
#include <array>
#include <cstdio>

#include "platform/platform.h"
#include "runtime/runtime.h"

namespace {

constexpr int last_row = 24;

// The banner texts are stored with a filler byte after every character, as screen memory
// holds a character and its attribute; printing takes the bytes at even offsets.
template <size_t N>
constexpr std::array<char, 2 * N> with_fillers(const char (&text)[N]) {
    std::array<char, 2 * N> stored{};
    // N counts the terminator, so "ab" (N = 3) becomes a, filler, b, filler, NUL, filler: six
    // bytes, and that stored NUL is what stops print_stored.
    for (size_t i = 0; i < N; ++i) {
        stored[2 * i] = text[i];
        stored[2 * i + 1] = '\x07';
    }
    return stored;
}

constexpr auto banner_usage = with_fillers(
    "sectr - copies raw 512-byte sectors between a drive and a file\n"
    "\n"
    "Usage: sectr MODE DRIVE FIRST COUNT FILE\n"
    "  MODE   R reads sectors FIRST to FIRST+COUNT-1 of DRIVE into FILE;\n"
    "         W writes the first COUNT*512 bytes of FILE onto those sectors\n"
    "  DRIVE  a letter A-Z (c: means C)\n"
    "  FIRST  the first sector, counted from 0 at the start of the volume\n"
    "  COUNT  the number of sectors, 1 or more\n"
    "  FILE   an ordinary file\n"
    "\n"
    "Drives: KEDRIVE_<L>=path attaches an image file or block device to letter L;\n"
    "  KEDRIVE_<L>_PART=N selects partition N (1-4 MBR, 5+ logical, or GPT), or\n"
    "  KEDRIVE_<L>_OFFSET=bytes places the volume at that byte offset.\n");

constexpr auto banner_status = with_fillers(
    "Exit status: 0 done; 1 wrong arguments, bad drive letter or failed sector;\n"
    "  2 FIRST negative or too large; 3 COUNT zero, negative or too large;\n"
    "  4 FILE cannot be opened; 5 FILE shorter than COUNT*512 bytes; 101 no memory;\n"
    "  104 FILE cannot be created; 105 FILE cannot be written whole.\n"
    "KEDEBUG=1 reports every step on standard error; KENOCLEAR keeps the screen.\n");

// Hands each character of a stored text to `put`.
template <size_t N, typename Put>
void print_stored(const std::array<char, N>& stored, Put put) {
    // Only even offsets are read; the loop ends at the first NUL found there, the copied
    // terminator, with i < N as the bound.
    for (size_t i = 0; i < N && stored[i] != '\0'; i += 2) put(stored[i]);
}

void line_feed_at_bottom() {
    screen_flush();
    int row, col;
    screen_get_cursor(row, col);
    if (row >= last_row) std::fputs("\n", stderr);
}

}  // namespace

int bios_put_char(char c) {
    int row, col;
    if (c == '\n' || c == '\r') {
        screen_get_cursor(row, col);
        // A line feed or a carriage return moves to column 0 of the next row but never below
        // last_row: from row 24 the cursor stays on row 24.
        screen_set_cursor(row < last_row ? row + 1 : last_row, 0);
        return 0;
    }
    screen_write_char(c);
    screen_get_cursor(row, col);
    screen_set_cursor(row, col + 1);
    return 0;
}

void print_banner() {
    if (!env_get("KENOCLEAR")) screen_clear();
    print_stored(banner_usage, bios_put_char);
    line_feed_at_bottom();
    print_stored(banner_status, bios_put_char);
    line_feed_at_bottom();
}

void write_banner_text(FILE* stream) {
    auto put = [stream](char c) { std::fputc(c, stream); };
    print_stored(banner_usage, put);
    print_stored(banner_status, put);
}

void show_usage() {
    print_banner();
    process_exit(1);
}
