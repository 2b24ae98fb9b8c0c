// Interruption: SIGINT, SIGTERM and SIGHUP end the run without leaving its temporary
// files or its running command behind, and every exit removes those files too. The handler
// uses only async-signal-safe calls on fixed storage: write, kill, waitpid, unlink and _exit.
#include "platform/interrupt.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Files created and not removed yet. A slot is marked used only after its path is whole,
// and unmarked before it is reused, so the handler never reads a path half written.
// Nested sorts keep about 20 work files a level, and listings one a level: 128 slots hold
// the deepest run with room to spare.
constexpr int recorded_max = 128;
struct recorded_file {
    volatile sig_atomic_t used;
    char path[path_max + 1];
};
recorded_file recorded[recorded_max];
// At least the slots in use (raised before a slot is marked, lowered after): asking
// whether any is, at every removal and at every exit, costs no look at the 128 slots,
// which would map in a page each.
volatile sig_atomic_t recorded_count = 0;

// The process group of the command running now, 0 when none runs.
volatile sig_atomic_t running_group = 0;

// What an interruption prints: two slots, one being written while the other is shown, so
// the handler (which runs in the place of the code it interrupts) always finds a whole text.
constexpr size_t said_max = 512;
struct said_text {
    size_t size;
    char text[said_max];
};
said_text said[2];
volatile sig_atomic_t said_slot = -1;  // the slot shown, −1 when none

// Signals ignored for the whole run: a write past the file-size limit (SIGXFSZ) or into a
// pipe without a reader (SIGPIPE) then fails with EFBIG or EPIPE and takes its caller's
// failure path, instead of ending the process without a word.
constexpr int ignored_signals[] = {SIGXFSZ, SIGPIPE};

// The dispositions the program found at start, given back to the commands it runs.
struct sigaction found_at_start[3];
struct sigaction ignored_at_start[2];
bool installed = false;

void on_interrupt(int signal_number) {
    if (int slot = said_slot; slot >= 0) {
        const char* text = said[slot].text;
        for (size_t left = said[slot].size; left > 0;) {
            ssize_t n = write(STDERR_FILENO, text, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text += n;
            left -= static_cast<size_t>(n);
        }
    }
    pid_t group = running_group;
    if (group > 0) {
        kill(-group, SIGKILL);
        // The command is reaped before its files go: a dying writer cannot make one again.
        while (waitpid(group, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    remove_created_files();
    _exit(128 + signal_number);
}

sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : handled_signals) sigaddset(&set, s);
    return set;
}

}  // namespace

void interruption_install() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_mask = handled_set();  // one handler at a time
    for (int k = 0; k < 3; ++k) {
        sigaction(handled_signals[k], nullptr, &found_at_start[k]);
        // A signal ignored at start (a background job, nohup) stays ignored.
        if (found_at_start[k].sa_handler != SIG_IGN)
            sigaction(handled_signals[k], &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int k = 0; k < 2; ++k) sigaction(ignored_signals[k], &ignore, &ignored_at_start[k]);
    installed = true;
}

void interruption_text(const char* text, size_t size) {
    if (!text) {
        said_slot = -1;
        return;
    }
    int slot = said_slot == 0 ? 1 : 0;
    said[slot].size = size < said_max ? size : said_max;
    std::memcpy(said[slot].text, text, said[slot].size);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    said_slot = slot;
}

void interruption_restore_for_child() {
    if (!installed) return;
    for (int k = 0; k < 3; ++k) sigaction(handled_signals[k], &found_at_start[k], nullptr);
    for (int k = 0; k < 2; ++k) sigaction(ignored_signals[k], &ignored_at_start[k], nullptr);
}

interruption_block::interruption_block() {
    sigset_t set = handled_set();
    sigprocmask(SIG_BLOCK, &set, &saved_);
}

interruption_block::~interruption_block() {
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

bool record_created_file(const char* path) {
    size_t length = std::strlen(path);
    if (length > path_max) return false;
    for (auto& f : recorded) {
        if (f.used) continue;
        recorded_count = recorded_count + 1;
        std::memcpy(f.path, path, length + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        f.used = 1;
        return true;
    }
    return false;
}

void forget_created_file(const char* path) {
    for (auto& f : recorded) {
        if (f.used && std::strcmp(f.path, path) == 0) {
            f.used = 0;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            recorded_count = recorded_count - 1;
            return;
        }
    }
}

void remove_created_files() {
    if (recorded_count == 0) return;
    for (auto& f : recorded) {
        if (!f.used) continue;
        unlink(f.path);
        f.used = 0;
    }
    recorded_count = 0;
}

bool any_created_file() {
    return recorded_count > 0;
}

void set_running_group(int group) {
    running_group = group;
}
