#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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
    // The command gets a process group of its own, so an interruption can end it and all
    // it started. A command run from the terminal's foreground keeps the terminal, so it
    // can still read it; the program takes the terminal back when the command ends.
    bool foreground = isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
    pid_t pid;
    {
        interruption_block held;
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (foreground) give_terminal(getpid());
            if (max_file_bytes >= 0) lower_file_size_limit(max_file_bytes);
            interruption_restore_for_child();
            sigprocmask(SIG_SETMASK, &held.saved(), nullptr);
            execve("/bin/sh", argv, environ);
            _exit(127);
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
