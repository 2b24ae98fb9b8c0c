/*
 * Provides the pieces tests build on: scratch directories and files, byte images whose sectors
 * show when misplaced, mounts and loop devices that undo themselves in their destructors, and
 * running a program as a child with pipes, limits and a timeout. The mount and loop helpers need
 * root; where one fails, the object keeps an empty path (or ok() false) so a test can skip rather
 * than fail. run feeds standard input and drains both outputs in one poll loop, and run_sectr and
 * usage_text build on it. The over-budget directory is made once per process through a
 * function-local static and changed by tests only through over_budget_changes, whose destructor
 * restores it.
 */
#include "tests/support/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "dir/dir.h"
#include "tests/support/text_pattern.h"

namespace fs = std::filesystem;

namespace harness {

temp_dir::temp_dir() {
    // mkdtemp replaces the six trailing X's in the buffer itself, so pattern becomes the name of
    // the directory it made.
    std::string pattern = (fs::temp_directory_path() / "sectr-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // Owner rights are added back first so remove_all can enter folders a test made unreadable or
    // unwritable; the error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string temp_dir::write(const std::string& name, const std::string& content) const {
    std::string full = *this / name;
    // Parents are made, so a name such as "medium/disk.img" needs no mkdir first.
    fs::create_directories(fs::path(full).parent_path());
    write_file(full, content);
    return full;
}

std::string temp_dir::read(const std::string& name) const {
    return read_file(*this / name);
}

bool temp_dir::exists(const std::string& name) const {
    struct stat st;
    // lstat rather than stat, so a dangling symbolic link still counts as existing.
    return lstat((*this / name).c_str(), &st) == 0;
}

void temp_dir::mkdir(const std::string& name) const {
    fs::create_directories(*this / name);
}

std::vector<std::string> temp_dir::list(const std::string& sub) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(*this / sub)) {
        names.push_back(e.path().filename().string());
    }
    // Sorted because directory_iterator yields entries in no defined order.
    std::sort(names.begin(), names.end());
    return names;
}

// saved_ is taken before the change; if changing fails the constructor throws and the destructor
// never runs, so the current directory stays as it was.
current_dir::current_dir(const std::string& path) : saved_(fs::current_path().string()) {
    fs::current_path(path);
}

current_dir::~current_dir() {
    fs::current_path(saved_);
}

std::string patterned(size_t sectors) {
    std::string image(sectors * 512, '\0');
    for (size_t i = 0; i < image.size(); ++i) {
        // Each byte is sector number times 7 plus the offset modulo 251, kept to eight bits: byte
        // 512 (sector 1) is 7 + 10 = 17, while byte 0 is 0.
        image[i] = static_cast<char>((i / 512) * 7 + i % 251);
    }
    return image;
}

std::string labelled(size_t sectors, const std::string& tag) {
    std::string s;
    s.reserve(sectors * 512);
    for (size_t k = 0; k < sectors; ++k) {
        std::string one = tag + " sector " + std::to_string(k) + ":";
        // The rest of each sector is one letter chosen by k: tag "x" and k = 2 give "x sector 2:"
        // then 'c' up to 512 bytes.
        one.resize(512, static_cast<char>('a' + k % 26));
        s += one;
    }
    return s;
}

std::string progress_lines(long first, long last) {
    std::string lines;
    char line[32];
    // Each line is the number right-aligned in six columns then a carriage return, so 42 gives "
    // 42\r"; first above last gives an empty string.
    for (long s = first; s <= last; ++s) {
        lines.append(line, static_cast<size_t>(std::snprintf(line, sizeof line, "%6ld\r", s)));
    }
    return lines;
}

void make_empty_files(const std::string& dir, int count) {
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "e%06d", i);
        // O_CREAT without O_TRUNC leaves a file that already exists as it is.
        int fd = open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot make " + dir + "/" + name);
        close(fd);
    }
}

long limit_leaving_free_handles(int wanted) {
    for (int fd = 3;; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        // A slot is free for a child when nothing is open there or its handle closes on exec; the
        // result is one past the wanted-th free slot from 3, so with 3 held open and 4 and 5 free,
        // wanted 2 gives 6.
        if ((flags < 0 || (flags & FD_CLOEXEC)) && --wanted == 0) return fd + 1;
    }
}

std::string without_run_number(const std::string& text) {
    // Compiled once; group 1 is kept, so "/srt12345." becomes "/srtNNNNN." and "/07--1234."
    // becomes "/07-NNNNN.".
    static const text_pattern number("(/srt|/[0-9]{2}-)(-[0-9]{4,5}|[0-9]{5})\\.");
    return number.replaced(text, "$1NNNNN.");
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string content;
    std::error_code unknown;
    // Reserving is only a hint; when the size cannot be read the content still grows as pieces
    // come.
    if (auto size = fs::file_size(path, unknown); !unknown) content.reserve(size);
    char piece[65536];
    // The last, short read fails yet gcount still holds its length, so the tail is appended; a
    // missing file gives an empty string.
    while (in.read(piece, sizeof piece) || in.gcount() > 0) {
        content.append(piece, static_cast<size_t>(in.gcount()));
    }
    return content;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string shell_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    // A nonzero status drops what was read, so callers see any failure as empty output.
    if (pclose(p) != 0) out.clear();
    return out;
}

loop_device::loop_device(const std::string& image, const std::string& options) {
    // Without root losetup is not tried and path_ stays empty.
    if (geteuid() != 0) return;
    path_ = shell_output("losetup -f --show " + options + " " + image + " 2>/dev/null");
    // Strips the trailing newline; on empty output npos + 1 wraps to 0 and erase leaves it empty.
    path_.erase(path_.find_last_not_of('\n') + 1);
}

loop_device::~loop_device() {
    if (!path_.empty() && std::system(("losetup -d " + path_).c_str()) != 0) {
        ADD_FAILURE() << "losetup -d " << path_ << " failed";
    }
}

small_tmpfs::small_tmpfs(const temp_dir& dir, const std::string& size) {
    dir.mkdir("tmpfs");
    std::string path = dir / "tmpfs";
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) ==
        0) {
        path_ = path;
    }
}

small_tmpfs::~small_tmpfs() {
    if (!path_.empty() && umount2(path_.c_str(), 0) != 0) {
        ADD_FAILURE() << "cannot unmount " << path_ << ": " << std::strerror(errno);
        // A busy mount is still detached lazily, so it does not outlive the test after the failure
        // is recorded.
        umount2(path_.c_str(), MNT_DETACH);
    }
}

mounted::mounted(const std::string& device, const std::string& point, const char* type,
                 const std::string& options)
    : point_(point) {
    // Without options the file system is mounted read-only with no data; with options it is
    // mounted writable and they are passed as the mount data.
    ok_ = mount(device.c_str(), point.c_str(), type, options.empty() ? MS_RDONLY : 0,
                options.empty() ? nullptr : options.c_str()) == 0;
    if (!ok_) error_ = std::strerror(errno);
}

mounted::~mounted() {
    if (ok_) umount2(point_.c_str(), MNT_DETACH);
}

reflink_fs::reflink_fs(const temp_dir& dir, const std::string& size) : backing_(dir, size) {
    if (backing_.path().empty() || geteuid() != 0) return;
    std::string image = backing_.path() + "/xfs.img";
    // truncate makes a sparse image of size on the tmpfs; any failure here leaves path_ empty.
    if (std::system(("truncate -s " + size + " " + image + " && mkfs.xfs -q -m reflink=1 " + image +
                     " >/dev/null 2>&1")
                        .c_str()) != 0) {
        return;
    }
    loop_ = std::make_unique<loop_device>(image);
    if (loop_->path().empty()) return;
    dir.mkdir("xfs");
    if (mount(loop_->path().c_str(), (dir / "xfs").c_str(), "xfs", 0, nullptr) == 0) {
        path_ = dir / "xfs";
    }
}

reflink_fs::~reflink_fs() {
    if (!path_.empty() && umount2(path_.c_str(), 0) != 0) {
        ADD_FAILURE() << "cannot unmount " << path_ << ": " << std::strerror(errno);
        umount2(path_.c_str(), MNT_DETACH);
    }
    // Detaches the loop device after the unmount and before backing_, which holds its image, is
    // unmounted by its own destructor.
    loop_.reset();
}

long long allocated_bytes(const std::string& path) {
    struct stat st {};
    // st_blocks counts 512-byte units whatever the file system's block size.
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
}

std::string sectr_binary() {
    return SECTR_BINARY;
}

std::string source_path(const std::string& relative) {
    return std::string(SECTR_SOURCE_DIR) + "/" + relative;
}

void exec_sectr(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // The environment is env plus a PATH only; nothing of the test process's own passes through.
    std::vector<std::string> all = {sectr_binary()}, environment = env;
    all.insert(all.end(), args.begin(), args.end());
    environment.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

std::string install_copy(const std::string& dir, const std::string& name) {
    std::string target = dir + "/" + name;
    fs::copy_file(sectr_binary(), target, fs::copy_options::overwrite_existing);
    // Replaces the mode with owner read, write and execute only.
    fs::permissions(target, fs::perms::owner_all);
    return target;
}

run_result run(const std::vector<std::string>& argv, const run_options& options) {
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) || pipe(err_pipe) || pipe(in_pipe)) throw std::runtime_error("pipe");
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C"};
    env.insert(env.end(), options.env.begin(), options.env.end());
    // Sanitizer settings pass through; an entry of the test's own comes first and wins.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    pid_t pid = fork();
    if (pid == 0) {
        setsid();  // no controlling terminal
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // After dup2 the pipe ends are closed so the child's 0, 1 and 2 are their only copies
        // here; end of file then reaches the parent when the child exits.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        // Runs after dup2, so closing 0, 1 or 2 leaves the program without that standard handle.
        for (int fd : options.closed) close(fd);
        signal(SIGPIPE, SIG_DFL);  // the test process ignores it
        // Exit statuses 126, 125 and 127 tell a failed chdir, a failed change of user and a failed
        // exec apart.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.file_size_limit >= 0) {
            rlimit r{static_cast<rlim_t>(options.file_size_limit),
                     static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &r);
        }
        if (options.open_files_limit >= 0) {
            rlimit r{static_cast<rlim_t>(options.open_files_limit),
                     static_cast<rlim_t>(options.open_files_limit)};
            setrlimit(RLIMIT_NOFILE, &r);
        }
        // The group is set first because once the user id is dropped the process may no longer
        // change its group.
        if (options.uid >= 0 && (setgid(static_cast<gid_t>(options.uid)) != 0 ||
                                 setuid(static_cast<uid_t>(options.uid)) != 0)) {
            _exit(125);
        }
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // With SIGPIPE ignored, writing into a child that closed its input gives an error instead of
    // ending the test process.
    signal(SIGPIPE, SIG_IGN);
    // The input is fed while the outputs are read: a program that writes much before it
    // has read all of a large input would otherwise wait for this process, and it for it.
    size_t fed = 0;
    if (options.input.empty()) {
        close(in_pipe[1]);
        // A negative descriptor makes poll skip that entry.
        in_pipe[1] = -1;
    } else {
        // Non-blocking, so each write puts in only what the pipe takes and the loop returns to
        // draining the outputs.
        fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    }
    run_result result;
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    int waited_ms = 0;
    while (open_count > 0) {
        int ready = poll(fds, 3, 100);
        // Only idle polls count toward the timeout, so a child that keeps writing is not killed;
        // after the kill the loop stops and the descriptors are closed below.
        if (ready == 0 && (waited_ms += 100) > options.timeout_seconds * 1000) {
            kill(pid, SIGKILL);
            break;
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(fds[2].fd, options.input.data() + fed, options.input.size() - fed);
            if (n > 0) fed += static_cast<size_t>(n);
            // EAGAIN means the pipe is full and is retried; any other error, such as EPIPE, ends
            // the input early.
            if ((n < 0 && errno != EAGAIN) || fed == options.input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is included so a closed output reads 0 and is counted as finished.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by SIGKILL reports 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

namespace {

struct mounted_over_budget_directory : over_budget_directory {
    std::string base;
    bool mounted = false;

    mounted_over_budget_directory() {
        // Made with mkdtemp rather than temp_dir because the object lives until the process exits.
        base = (fs::temp_directory_path() / "sectr-test-XXXXXX").string();
        if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
        // mkdtemp makes it 0700; 0755 lets a child run under another uid reach the directory.
        chmod(base.c_str(), 0755);
        // Where the tmpfs cannot be mounted the directory stays on the ordinary temp file system.
        mounted = mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755") == 0;
        path = base + "/big";
        fs::create_directory(path);
        // One record of 256 bytes over the budget.
        entries = static_cast<long>(dir_listing_budget / dir_entry_size) + 1;
        write_file(path + "/" + std::string(255, 'l'), "");
        make_empty_files(path, static_cast<int>(entries - 3));
    }
    ~mounted_over_budget_directory() {
        std::error_code ec;
        if (mounted) umount2(base.c_str(), MNT_DETACH);
        fs::remove_all(base, ec);
    }
};

}  // namespace

const over_budget_directory& over_budget() {
    // Built at the first call only, shared by every later caller, and destroyed at process exit.
    static const mounted_over_budget_directory made;
    return made;
}

over_budget_changes::~over_budget_changes() {
    for (const auto& p : owned_) unlink(p.c_str());
    // The e files are empty, so writing an empty file restores each one taken.
    for (const auto& p : taken_) write_file(p, "");
}

std::string over_budget_changes::own(const std::string& name) {
    owned_.push_back(over_budget().path + "/" + name);
    return owned_.back();
}

std::string over_budget_changes::add(const std::string& name, const std::string& content) {
    std::string path = own(name);
    write_file(path, content);
    return path;
}

void over_budget_changes::take(const std::string& name) {
    taken_.push_back(over_budget().path + "/" + name);
    unlink(taken_.back().c_str());
}

run_result run_sectr(const std::vector<std::string>& args, const run_options& options) {
    std::vector<std::string> argv = {sectr_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
}

const std::string& usage_text() {
    // Run once, at the first call; later calls return the same text.
    static const std::string text = run_sectr({"--help"}).out;
    return text;
}

}  // namespace harness
