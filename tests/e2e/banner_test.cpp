// The usage banner on a real terminal: sectr runs with a pseudo-terminal as its
// controlling terminal, and the test plays the terminal, keeping an 80×25 screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

// Screen model that sectr's terminal output is drawn onto. row and col are zero-based cursor
// coordinates. cleared records that an erase-display sequence arrived. cursor_queries counts the
// cursor-position requests the test answered.
struct terminal_screen {
    std::array<std::string, 25> rows;
    int row = 0, col = 0;
    bool cleared = false;
    int cursor_queries = 0;
    // Every row starts as 80 blanks, so a substr check on a row compares against spaces wherever
    // nothing was drawn.
    terminal_screen() { rows.fill(std::string(80, ' ')); }
};

// status is sectr's exit code, or -1 when it did not exit normally. err collects what it wrote to
// standard error, through a pipe kept apart from the screen.
struct pty_run {
    terminal_screen screen;
    int status = -1;
    std::string err;
};

// Runs sectr on a pseudo-terminal whose cursor starts at (start_row, start_col).
pty_run run_on_terminal(const std::vector<std::string>& env, int start_row, int start_col) {
    pty_run result;
    result.screen.row = start_row;
    result.screen.col = start_col;
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's own controlling terminal.
    // grantpt and unlockpt must run before the slave side can be opened.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    std::string slave_name = ptsname(master);
    int err_pipe[2];
    EXPECT_EQ(pipe(err_pipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // setsid leaves the child in a new session with no controlling terminal, which is what
        // lets the open of the slave just below make it one.
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
        int null = open("/dev/null", O_RDWR);
        // Standard input and output go to /dev/null, so the terminal is reachable only as the
        // controlling terminal, not through a standard handle. Standard error goes to the pipe.
        dup2(null, 0);
        dup2(null, 1);
        dup2(err_pipe[1], 2);
        // Closing the slave descriptor does not detach it: it stays the session's controlling
        // terminal, reachable through /dev/tty.
        close(slave);
        close(master);
        // The mode "x" is one sectr rejects, so it shows its banner and exits with status 1, as
        // the tests below expect.
        harness::exec_sectr({"x", "a", "0", "1", "f"}, env);
    }
    // The parent's write end must be closed, or the final read of the pipe would never see
    // end-of-file.
    close(err_pipe[1]);
    // The test keeps the terminal open too, so what sectr wrote stays readable after it ends.
    int keep = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    terminal_screen& s = result.screen;
    int status = 0;
    bool ended = false;
    std::string pending;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // A quiet 200 ms poll checks whether the child has ended. The loop breaks only on the next
        // quiet poll after that, so output written just before the exit is still drained.
        if (poll(&p, 1, 200) <= 0) {
            if (ended) break;
            ended = waitpid(pid, &status, WNOHANG) == pid;
            continue;
        }
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        // pending keeps an escape sequence that was split across two reads, until its final letter
        // arrives.
        pending.append(buf, static_cast<size_t>(n));
        size_t i = 0;
        while (i < pending.size()) {
            // Only ESC is interpreted. Any other byte, newline included, is stored at the cursor,
            // which moves right. Bytes beyond column 80 or row 25 are dropped rather than wrapped.
            if (pending[i] != '\x1b') {
                if (s.row < 25 && s.col < 80) s.rows[s.row][s.col] = pending[i];
                ++s.col;
                ++i;
                continue;
            }
            // A sequence runs to the first H, J, n or R after the ESC. seq is the text between
            // "ESC[" and that letter, so "\x1b[3;8H" gives seq "3;8".
            size_t end = pending.find_first_of("HJnR", i);
            if (end == std::string::npos) break;  // the sequence is not complete yet
            std::string seq = pending.substr(i + 2, end - i - 2);
            char op = pending[end];
            if (op == 'H') {
                int r = 1, c = 1;
                // An empty parameter list homes the cursor to (1,1). "3;8" puts it at row index 2,
                // column index 7. A lone "3" leaves the column at 1.
                if (!seq.empty()) std::sscanf(seq.c_str(), "%d;%d", &r, &c);
                s.row = r - 1;
                s.col = c - 1;
            } else if (op == 'J') {
                s.rows.fill(std::string(80, ' '));
                s.cleared = true;
            } else if (op == 'n') {
                ++s.cursor_queries;
                std::string reply =
                    "\x1b[" + std::to_string(s.row + 1) + ";" + std::to_string(s.col + 1) + "R";
                EXPECT_EQ(write(master, reply.data(), reply.size()),
                          static_cast<ssize_t>(reply.size()));
            }
            i = end + 1;
        }
        // Only the consumed bytes are erased. An incomplete sequence stays at the front for the
        // next read.
        pending.erase(0, i);
    }
    // When the loop ended on a failed read before the child was reaped, this waits for it without
    // a timeout.
    if (!ended) waitpid(pid, &status, 0);
    close(keep);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    char buf[4096];
    // Runs after the child has ended and the parent's write end is closed, so the read stops at
    // end-of-file.
    for (ssize_t n; (n = read(err_pipe[0], buf, sizeof buf)) > 0;)
        result.err.append(buf, static_cast<size_t>(n));
    close(err_pipe[0]);
    close(master);
    return result;
}

TEST(BannerOnTerminal, ClearedAndAtTheTopLeft) {
    // The cursor starts at (10,20), yet the banner must begin at row 0 after a clear. The usage
    // line is on row 2.
    auto r = run_on_terminal({"KEDEBUG=1"}, 10, 20);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.screen.cleared);
    EXPECT_EQ(r.screen.rows[0].substr(0, 8), "sectr - ");
    EXPECT_NE(r.screen.rows[2].find("Usage: sectr MODE DRIVE FIRST COUNT FILE"), std::string::npos);
    // Even with KEDEBUG=1, standard error stays empty when the banner goes to the terminal.
    EXPECT_EQ(r.err, "");  // nothing else, and no "Return=" line
}

TEST(BannerOnTerminal, NoClearStartsAtTheCursor) {
    // KENOCLEAR=1 suppresses the clear. sectr must ask for the cursor position and start there, so
    // row 3 begins with seven blanks, and the usage line is two rows lower.
    auto r = run_on_terminal({"KENOCLEAR=1"}, 3, 7);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.screen.cleared);
    EXPECT_GE(r.screen.cursor_queries, 1);
    EXPECT_EQ(r.screen.rows[3].substr(0, 15), "       sectr - ");
    EXPECT_NE(r.screen.rows[5].find("Usage: sectr"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST(BannerOnTerminal, WithoutTerminalTheBannerGoesToStandardError) {
    harness::temp_dir dir;
    // Under run_sectr nothing goes to standard output. The banner is expected on standard error.
    auto r = harness::run_sectr({"X", "a", "0", "1", "f"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 is a prefix check: the title line, then a blank line, then "Usage: ".
    EXPECT_EQ(
        r.err.rfind("sectr - copies raw 512-byte sectors between a drive and a file\n\nUsage: ", 0),
        0u)
        << r.err;
    EXPECT_EQ(r.err.back(), '\n');
}

}  // namespace
