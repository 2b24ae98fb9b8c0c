/*
 * Sends the program's character output to one of three places, chosen on first use by attach: the
 * controlling terminal through escape sequences, standard error one line at a time when no
 * terminal opens, or a 25-by-80 page in memory once screen_use_memory is called. Every entry point
 * shares the one screen_state. Only clearing and cursor moves change the kept row and column;
 * writing a character does not, so callers place the cursor before each write. Text held for
 * standard error goes out only when a line ends, the buffer fills, or screen_flush is called.
 */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

// unknown means attach has not run yet; memory is set only by screen_use_memory.
enum class screen_kind { unknown, terminal, standard_error, memory };

struct screen_state {
    screen_kind kind = screen_kind::unknown;
    int fd = -1;
    int row = 0;
    int col = 0;
    // Stays false for a terminal until its position is asked or set, because the terminal may
    // already hold text when the program starts.
    bool cursor_known = false;
    std::array<std::array<char, 80>, 25> page{};
    // Without a terminal, the characters of a line wait here until the line ends and go to
    // standard error in one write: unbuffered, it took a system call a character.
    std::array<char, 128> line{};
    size_t line_used = 0;
};

screen_state screen;

void flush_line() {
    if (screen.line_used > 0) std::fwrite(screen.line.data(), 1, screen.line_used, stderr);
    screen.line_used = 0;
}

void line_put(char c) {
    // A full buffer is written out before the next character, so a line longer than 128 characters
    // goes out in several writes.
    if (screen.line_used == screen.line.size()) flush_line();
    screen.line[screen.line_used++] = c;
}

void terminal_write(const char* text, size_t n) {
    while (n > 0) {
        ssize_t w = write(screen.fd, text, n);
        // On an error or a zero-length write the rest of the text is dropped rather than retried
        // forever.
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

void attach() {
    if (screen.kind != screen_kind::unknown) return;
    // O_NOCTTY keeps this open from making the terminal the controlling one; the terminal is
    // reached even when standard output is redirected.
    screen.fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    screen.kind = screen.fd >= 0 ? screen_kind::terminal : screen_kind::standard_error;
    screen.cursor_known = screen.kind != screen_kind::terminal;
}

// Asks the terminal where its cursor is (ESC[6n); false when it does not answer in time.
bool query_cursor(int& row, int& col) {
    termios saved;
    if (tcgetattr(screen.fd, &saved) != 0) return false;
    termios raw = saved;
    // Noncanonical input without echo and with VMIN and VTIME at 0 hands over the reply bytes as
    // they arrive, without showing them.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(screen.fd, TCSANOW, &raw);
    terminal_write("\x1b[6n", 4);
    char reply[32];
    size_t got = 0;
    bool ok = false;
    pollfd p{screen.fd, POLLIN, 0};
    // Each byte waits at most 300 ms, and one byte is kept free for the terminator.
    while (got < sizeof reply - 1 && poll(&p, 1, 300) > 0) {
        ssize_t r = read(screen.fd, reply + got, 1);
        if (r <= 0) break;
        if (reply[got++] == 'R') {
            reply[got] = '\0';
            int r1 = 0, c1 = 0;
            const char* esc = std::strchr(reply, '\x1b');
            // The reply counts from 1: "\x1b[5;12R" gives row 4 and column 11.
            ok = esc && std::sscanf(esc, "\x1b[%d;%dR", &r1, &c1) == 2;
            row = r1 - 1;
            col = c1 - 1;
            break;
        }
    }
    // The saved modes come back whether or not an answer arrived.
    tcsetattr(screen.fd, TCSANOW, &saved);
    return ok;
}

}  // namespace

void screen_clear() {
    attach();
    if (screen.kind == screen_kind::terminal) terminal_write("\x1b[H\x1b[2J", 7);
    if (screen.kind == screen_kind::memory) {
        for (auto& line : screen.page) line.fill(' ');
    }
    screen.row = screen.col = 0;
    screen.cursor_known = true;
}

void screen_get_cursor(int& row, int& col) {
    attach();
    if (!screen.cursor_known) {
        // With no answer, the cursor is taken to be at the top left.
        if (!query_cursor(screen.row, screen.col)) screen.row = screen.col = 0;
        screen.cursor_known = true;
    }
    row = screen.row;
    col = screen.col;
}

void screen_set_cursor(int row, int col) {
    attach();
    if (screen.kind == screen_kind::terminal) {
        char seq[32];
        // The sequence counts from 1, so row 0, column 0 becomes "\x1b[1;1H".
        int n = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row + 1, col + 1);
        terminal_write(seq, static_cast<size_t>(n));
    } else if (screen.kind == screen_kind::standard_error) {
        // Without a terminal, a move to the start of a line ends the line.
        if (col == 0 && (row > screen.row || screen.col > 0)) {
            line_put('\n');
            flush_line();
        }
    }
    screen.row = row;
    screen.col = col;
    screen.cursor_known = true;
}

void screen_write_char(char c) {
    attach();
    if (!screen.cursor_known) {  // learn where the cursor is before writing moves it
        int row, col;
        screen_get_cursor(row, col);
    }
    switch (screen.kind) {
        case screen_kind::terminal:
            terminal_write(&c, 1);
            break;
        case screen_kind::standard_error:
            line_put(c);
            break;
        case screen_kind::memory:
            // Writes outside the page are dropped.
            if (screen.row >= 0 && screen.row < 25 && screen.col >= 0 && screen.col < 80) {
                screen.page[static_cast<size_t>(screen.row)][static_cast<size_t>(screen.col)] = c;
            }
            break;
        case screen_kind::unknown:
            break;
    }
}

void screen_flush() {
    flush_line();
}

void screen_use_memory() {
    // The kind is set before clearing so that attach returns at once and no terminal is opened.
    screen.kind = screen_kind::memory;
    screen_clear();
}

std::string screen_memory_row(int row) {
    if (row < 0 || row >= 25) return {};
    const auto& line = screen.page[static_cast<size_t>(row)];
    return std::string(line.begin(), line.end());
}
