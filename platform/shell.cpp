#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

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

// In the supervisor: the program it serves, and the child it runs the command through
// (the command itself, or the first process of the command's PID namespace).
pid_t served_program = 0;
volatile sig_atomic_t running_child = 0;
volatile sig_atomic_t program_gone = 0;

// In the supervisor, on the parent-death signal: once the program is gone (the supervisor
// has another parent by then), its child is ended at once, and the supervisor then ends all
// the rest (end_all). The same signal from anyone else is passed over.
void on_program_gone(int) {
    if (getppid() == served_program) return;
    program_gone = 1;
    if (running_child > 0) kill(running_child, SIGKILL);
}

// Writes a text into a file of procfs; false when it cannot.
bool write_proc(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return done;
}

// Puts the children the supervisor starts from now on into a PID namespace of their own,
// where the kernel gives one: with privileges, plainly; without, inside a user namespace of
// their own that maps the user's ids to themselves (so files and permissions stay the
// user's; set-user-ID programs cannot raise privileges there). When the namespace's first
// process ends, the kernel ends every process left in it, whatever sessions or groups they
// made: no process of the command can outlive it. False where the kernel gives none.
bool namespaces_allowed = true;  // test seam

bool enter_own_pid_namespace() {
    if (!namespaces_allowed) return false;
    if (unshare(CLONE_NEWPID) == 0) return true;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return false;
    write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_proc("/proc/self/setgroups", "deny");
    write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    return true;
}

// The children of the calling process, from procfs (CONFIG_PROC_CHILDREN), else by reading
// the parent of every process.
std::string children_of_self() {
    const std::string self = std::to_string(getpid());
    std::string list;
    int fd = open(("/proc/" + self + "/task/" + self + "/children").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            list.append(buffer, static_cast<size_t>(n));
        close(fd);
        return list;
    }
    DIR* proc = opendir("/proc");
    if (!proc) return list;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        int st = open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (st < 0) continue;
        char text[512];
        ssize_t n = read(st, text, sizeof text - 1);
        close(st);
        if (n <= 0) continue;
        text[n] = '\0';
        const char* after_name = std::strrchr(text, ')');  // ") S ppid …"
        if (after_name && std::atol(after_name + 4) == getpid())
            list += std::string(e->d_name) + " ";
    }
    closedir(proc);
    return list;
}

// Ends every process that descends from the supervisor: what is left of the command's
// group, and, the supervisor being the subreaper of all it starts, every orphan of the
// command, whatever session or group it made. Each child is killed; its own children then
// come to the supervisor, and are killed in their turn, until none is left. False when the
// supervisor could not leave its own group, which then ends only with it.
bool end_all(pid_t program) {
    // The supervisor steps into the program's group and ends the rest of its own. Its pid,
    // alive until then, keeps the group's number from being taken by another.
    const bool left_group = setpgid(0, getpgid(program)) == 0;
    if (left_group) kill(-getpid(), SIGKILL);
    for (;;) {
        pid_t reaped = waitpid(-1, nullptr, WNOHANG);
        if (reaped < 0 && errno == ECHILD) return left_group;
        if (reaped > 0) continue;
        const std::string list = children_of_self();
        for (const char* p = list.c_str(); *p;) {
            char* end = nullptr;
            long pid = std::strtol(p, &end, 10);
            if (end == p) break;
            if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);  // a child: not reaped, not reused
            p = end;
        }
        if (waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) return left_group;
    }
}

struct command_setup {
    char* const* argv;
    int64_t max_file_bytes;
    sigset_t mask;                                      // the program's, to start with
    struct sigaction found[std::size(passed_signals)];  // the dispositions found at start
};

// In a new child: becomes the command. Should its parent be killed outright, the command
// goes with it.
[[noreturn]] void become_command(const command_setup& setup, pid_t parent) {
    for (size_t k = 0; k < std::size(passed_signals); ++k)
        sigaction(passed_signals[k], &setup.found[k], nullptr);
    if (setup.max_file_bytes >= 0) lower_file_size_limit(setup.max_file_bytes);
    interruption_restore_for_child();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigprocmask(SIG_SETMASK, &setup.mask, nullptr);
    execve("/bin/sh", setup.argv, environ);
    _exit(127);
}

// The first process of the command's PID namespace (its PID 1): runs the command as its
// child, takes in whatever is orphaned inside, and reports how the command ended through
// `report` (PID 1 cannot end itself by a signal). When it ends, the kernel ends everything
// left in the namespace; and it ends as soon as the supervisor does (`alive` gives the end
// of file then).
[[noreturn]] void first_of_namespace(const command_setup& setup, int report, int alive) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd gone{alive, POLLIN, 0};
    if (poll(&gone, 1, 0) != 0) _exit(127);  // the supervisor ended before that was asked
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(program_gone_signal, &ignore, nullptr);
    pid_t command = fork();
    if (command == 0) become_command(setup, 1);
    int status = 127 << 8;
    for (;;) {
        int s = 0;
        pid_t reaped = waitpid(-1, &s, 0);
        if (reaped == command) {
            status = s;
            break;
        }
        if (reaped < 0 && errno != EINTR) break;
    }
    (void)!write(report, &status, sizeof status);
    _exit(0);
}

// Starts the command, in a PID namespace of its own where the kernel gives one; the child
// to wait for, −1 when none could start. With a namespace, `report` receives how the
// command ended.
pid_t start_command(const command_setup& setup, bool own_namespace, int& report) {
    report = -1;
    if (!own_namespace) {
        pid_t command = fork();
        if (command == 0) become_command(setup, getppid());
        return command;
    }
    int reports[2], alive[2];
    if (pipe2(reports, O_CLOEXEC) != 0) return -1;
    if (pipe2(alive, O_CLOEXEC) != 0) {
        close(reports[0]);
        close(reports[1]);
        return -1;
    }
    pid_t first = fork();
    if (first == 0) {
        close(reports[0]);
        close(alive[1]);
        first_of_namespace(setup, reports[1], alive[0]);
    }
    close(reports[1]);
    close(alive[0]);  // its write end stays open as long as the supervisor lives
    report = reports[0];
    return first;
}

// The supervisor of one command, a child of the program and the leader of the command's
// process group. It runs the command and ends as the command ended, taking with it all the
// command started: in a PID namespace of the command's own where the kernel gives one (the
// namespace ends with its first process), else as the subreaper of every process the
// command orphans. Should the program end first, however it ends (SIGKILL included), the
// kernel's parent-death signal makes it end all of them: no process of a command outlives
// the run.
[[noreturn]] void supervise(char* const argv[], pid_t program, int64_t max_file_bytes,
                            const sigset_t& command_mask) {
    served_program = program;
    command_setup setup{argv, max_file_bytes, command_mask, {}};
    // The program's handlers never run here: its files are its own to remove.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction gone {};
    gone.sa_handler = on_program_gone;  // no SA_RESTART: a wait ends when it comes
    for (size_t k = 0; k < std::size(passed_signals); ++k) {
        sigaction(passed_signals[k], passed_signals[k] == program_gone_signal ? &gone : &ignore,
                  &setup.found[k]);
    }
    prctl(PR_SET_PDEATHSIG, program_gone_signal);
    if (getppid() != program) kill(0, SIGKILL);  // gone before the signal was asked for
    const bool own_namespace = enter_own_pid_namespace();
    if (!own_namespace) prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    int report = -1;
    pid_t child = start_command(setup, own_namespace, report);
    if (child < 0) _exit(127);
    running_child = child;
    int status = 0;
    while (!program_gone && waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) _exit(127);
    }
    if (program_gone) {
        // The program's group may be gone with it: then the command's group ends with the
        // supervisor.
        if (!end_all(program)) kill(-getpid(), SIGKILL);
        _exit(127);
    }
    if (own_namespace) {
        int reported = 0;
        ssize_t n;
        do n = read(report, &reported, sizeof reported);
        while (n < 0 && errno == EINTR);
        // Without a report the namespace's first process was killed: so was the command.
        status = n == sizeof reported ? reported : SIGKILL;
    }
    end_all(program);
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    // The program reads only an interrupt from how a command was ended; any other signal
    // ends the supervisor as plainly, without a core dump of its own.
    int ended_by = WTERMSIG(status) == SIGINT ? SIGINT : SIGKILL;
    signal(ended_by, SIG_DFL);
    raise(ended_by);
    _exit(128 + ended_by);
}

}  // namespace

void shell_namespaces_override(bool allowed) {
    namespaces_allowed = allowed;
}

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
