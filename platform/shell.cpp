#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "platform/interrupt.h"
#include "platform/platform.h"

extern char** environ;

namespace {

// Lowers the file-size limit of this process (a new child) to `bytes`; a lower limit stays.
void lower_file_size_limit(int64_t bytes) {
    rlimit r{};
    if (getrlimit(RLIMIT_FSIZE, &r) != 0) return;
    rlim_t wanted = static_cast<rlim_t>(bytes);
    if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur > wanted) r.rlim_cur = wanted;
    if (r.rlim_max == RLIM_INFINITY || r.rlim_max > wanted) r.rlim_max = wanted;
    setrlimit(RLIMIT_FSIZE, &r);
}

// Gives the terminal's foreground to a process group, SIGTTOU held back: the program may
// be in the background by then.
void give_terminal(pid_t group) {
    sigset_t ttou, saved;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &saved);
    tcsetpgrp(STDIN_FILENO, group);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

// Signals that the terminal or a user sends to the command's whole group: they are the
// command's, so its supervisor lets them pass and then passes on how the command ended.
constexpr int passed_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
// The parent-death signal of the supervisor; it comes only once the program is gone.
constexpr int program_gone_signal = SIGTERM;

// In the supervisor: the program it serves.
pid_t served_program = 0;

// In the supervisor, on the parent-death signal: once the program is gone (the supervisor
// has another parent by then), the command's whole group ends, the supervisor with it. The
// same signal from anyone else is passed over.
void on_program_gone(int) {
    if (getppid() != served_program) kill(0, SIGKILL);
}

// The supervisor of one command, a child of the program and the leader of the command's
// process group. It runs the command as its own child and ends as the command ended, taking
// with it what the command left in the background. Should the program end first, however it
// ends (SIGKILL included), the kernel's parent-death signal makes it end the command's whole
// group: no process of a command outlives the run.
[[noreturn]] void supervise(char* const argv[], pid_t program, int64_t max_file_bytes,
                            const sigset_t& command_mask) {
    served_program = program;
    // The program's handlers never run here: its files are its own to remove.
    struct sigaction found[std::size(passed_signals)];
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction gone {};
    gone.sa_handler = on_program_gone;
    for (size_t k = 0; k < std::size(passed_signals); ++k) {
        sigaction(passed_signals[k], passed_signals[k] == program_gone_signal ? &gone : &ignore,
                  &found[k]);
    }
    prctl(PR_SET_PDEATHSIG, program_gone_signal);
    if (getppid() != program) kill(0, SIGKILL);  // gone before the signal was asked for
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    pid_t command = fork();
    if (command == 0) {
        for (size_t k = 0; k < std::size(passed_signals); ++k)
            sigaction(passed_signals[k], &found[k], nullptr);
        if (max_file_bytes >= 0) lower_file_size_limit(max_file_bytes);
        interruption_restore_for_child();
        sigprocmask(SIG_SETMASK, &command_mask, nullptr);
        execve("/bin/sh", argv, environ);
        _exit(127);
    }
    if (command < 0) _exit(127);
    int status = 0;
    while (waitpid(command, &status, 0) < 0) {
        if (errno != EINTR) _exit(127);
    }
    // What the command left running in the background ends with it: the supervisor steps
    // into the program's group and ends the rest of its own. Its pid, alive until then, keeps
    // the group's number from being taken by another.
    if (setpgid(0, getpgid(program)) == 0) kill(-getpid(), SIGKILL);
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    // The program reads only an interrupt from how a command was ended; any other signal
    // ends the supervisor as plainly, without a core dump of its own.
    int ended_by = WTERMSIG(status) == SIGINT ? SIGINT : SIGKILL;
    signal(ended_by, SIG_DFL);
    raise(ended_by);
    _exit(128 + ended_by);
}

}  // namespace

int64_t file_size_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_FSIZE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<int64_t>(r.rlim_cur);
}

int shell_run(const char* command_line, int64_t max_file_bytes) {
    if (!command_line) return -1;
    std::fflush(nullptr);  // output written so far comes before the command's own
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(command_line), nullptr};
    // The command gets a process group of its own, led by its supervisor, so an
    // interruption can end it and all it started, and so can the supervisor once the
    // program is gone. A command run from the terminal's foreground keeps the terminal, so
    // it can still read it; the program takes the terminal back when the command ends.
    bool foreground = isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
    const pid_t program = getpid();
    pid_t pid;
    {
        interruption_block held;
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (foreground) give_terminal(getpid());
            supervise(argv, program, max_file_bytes, held.saved());
        }
        if (pid < 0) return -1;
        setpgid(pid, pid);
        if (foreground) give_terminal(pid);
        set_running_group(pid);
    }
    int status = 0;
    int result = 0;
    for (;;) {
        result = waitpid(pid, &status, foreground ? WUNTRACED : 0);
        if (result < 0 && errno == EINTR) continue;
        if (result < 0 || !WIFSTOPPED(status)) break;
        // The terminal's suspend key stopped the command: the program stops with it, so the
        // user's shell gets the terminal back, and both go on together when continued.
        give_terminal(getpgrp());
        kill(getpid(), SIGSTOP);
        give_terminal(pid);
        kill(-pid, SIGCONT);
    }
    {
        interruption_block held;
        set_running_group(0);
        if (foreground) give_terminal(getpgrp());
    }
    if (result < 0) return -1;
    // The terminal's interrupt reached only the command's group: it is the program's too.
    if (foreground && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) kill(getpid(), SIGINT);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}
