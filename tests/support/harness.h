// Test support: temporary directories and running the built sectr binary as a user would.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace harness {

// A fresh directory under the system's temp directory, removed with its contents.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file (parent directories are made); returns its full path.
    std::string write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    void mkdir(const std::string& name) const;
    // Names of the entries, sorted, without . and ..
    std::vector<std::string> list(const std::string& sub = ".") const;

  private:
    std::string path_;
};

// Makes a directory the current one for its lifetime; the one before is current again
// afterwards.
class current_dir {
  public:
    explicit current_dir(const std::string& path);
    ~current_dir();
    current_dir(const current_dir&) = delete;
    current_dir& operator=(const current_dir&) = delete;

  private:
    std::string saved_;
};

struct run_options {
    std::vector<std::string> env;  // "NAME=value" added to a minimal environment
    std::string cwd;               // working directory; the current one when empty
    std::string input;             // standard input
    long file_size_limit = -1;     // RLIMIT_FSIZE in bytes
    long open_files_limit = -1;    // RLIMIT_NOFILE
    int timeout_seconds = 120;
    int uid = -1;             // run as this user and group id (root ignores permissions)
    std::vector<int> closed;  // standard handles (0, 1, 2) the program starts without
};

struct run_result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program with argv (argv[0] is the program path) without a controlling terminal,
// with the signal dispositions a shell gives (SIGPIPE ends a writer into a closed pipe).
run_result run(const std::vector<std::string>& argv, const run_options& options = {});

// Path of the built sectr.
std::string sectr_binary();

// Path of a file of the source tree, given relative to its top.
std::string source_path(const std::string& relative);

// Runs the built sectr with the given arguments.
run_result run_sectr(const std::vector<std::string>& args, const run_options& options = {});

// The usage banner as sectr prints it without a terminal (the text of --help).
const std::string& usage_text();

// In a child process: becomes the built sectr with these arguments, in the environment
// `env` and a PATH. Never returns (status 127 when sectr cannot be run).
[[noreturn]] void exec_sectr(const std::vector<std::string>& args,
                             const std::vector<std::string>& env);

// Copies the built binary into dir under `name` (for files that lie beside it).
std::string install_copy(const std::string& dir, const std::string& name = "sectr");

// An image of `sectors` 512-byte sectors in which sector k holds bytes derived from k, so
// any misplaced sector shows.
std::string patterned(size_t sectors);

// `sectors` sectors, each beginning with `tag` and its number, so that any sector out of
// place shows, however far it moved.
std::string labelled(size_t sectors, const std::string& tag);

// The progress lines that sectr prints under KEDEBUG for sectors first … last.
std::string progress_lines(long first, long last);

// Makes `count` empty files named e000000, e000001, … in dir.
void make_empty_files(const std::string& dir, int count);

// A handle limit (RLIMIT_NOFILE) that leaves sectr `wanted` free handles beside the standard
// ones: handles this test process holds open without close-on-exec are inherited and take
// their slots.
long limit_leaving_free_handles(int wanted);

// The text with the run number in the names of work files as NNNNN: it differs from run to
// run ("%05d" of a signed 16-bit number: five digits, or a minus and four or five).
std::string without_run_number(const std::string& text);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Output of a shell command, or nothing when it fails.
std::string shell_output(const std::string& command);

// A loop device over an image, detached whatever way the test ends (a failed detach fails
// the test). Empty where losetup fails (no root, no loop devices): see LOOP_OR_SKIP.
class loop_device {
  public:
    explicit loop_device(const std::string& image, const std::string& options = "");
    ~loop_device();
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

#define LOOP_OR_SKIP(device)                                                       \
    if ((device).path().empty()) {                                                 \
        GTEST_SKIP() << "no loop device here (losetup needs root and /dev/loop*)"; \
    }

// A tmpfs of `size` ("4m") mounted on a new folder "tmpfs" of `dir`, unmounted however the
// test ends (a failed unmount fails the test); path() is empty where none can be mounted
// (no root, no tmpfs).
class small_tmpfs {
  public:
    small_tmpfs(const temp_dir& dir, const std::string& size);
    ~small_tmpfs();
    small_tmpfs(const small_tmpfs&) = delete;
    small_tmpfs& operator=(const small_tmpfs&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A file system of `type` mounted read-only from a device (or with `options`, as overlayfs
// takes its layers) on `point`, unmounted however the test ends; ok() false with error()
// where it cannot be mounted.
class mounted {
  public:
    mounted(const std::string& device, const std::string& point, const char* type,
            const std::string& options = "");
    ~mounted();
    mounted(const mounted&) = delete;
    mounted& operator=(const mounted&) = delete;
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

  private:
    std::string point_, error_;
    bool ok_ = false;
};

// An XFS with reflink (files may share their data; 300 MB at least) mounted on a new folder
// "xfs" of `dir`,
// its image of `size` on a small tmpfs there (so that its flushes cost nothing), unmounted
// and detached however the test ends; path() is empty where none can be made (no mkfs.xfs,
// no root, no loop devices).
class reflink_fs {
  public:
    reflink_fs(const temp_dir& dir, const std::string& size);
    ~reflink_fs();
    reflink_fs(const reflink_fs&) = delete;
    reflink_fs& operator=(const reflink_fs&) = delete;
    const std::string& path() const { return path_; }

  private:
    small_tmpfs backing_;
    std::unique_ptr<loop_device> loop_;
    std::string path_;
};

#define REFLINK_OR_SKIP(fs)                                                                  \
    if ((fs).path().empty()) {                                                               \
        GTEST_SKIP() << "no XFS with reflink here (needs mkfs.xfs of xfsprogs, root, loop)"; \
    }

// The disk space a file takes (its allocated blocks), in bytes; −1 when it does not exist.
long long allocated_bytes(const std::string& path);

// A directory whose listing is one record over the directory reader's budget, so that
// listing it takes a work file and the external sort: empty files e000000, e000001, …
// beside one name of 255 letters, which makes every record 256 bytes wide. Made once per
// test program (on a tmpfs where one can be mounted), readable by every user, removed at
// its exit. A test may add files and remove some of the e files for a while, and puts the
// directory back as it found it.
struct over_budget_directory {
    std::string path;
    long entries;  // of its listing, . and .. included
};
const over_budget_directory& over_budget();

// A test's changes to the over-budget directory, undone when it ends: names it makes
// there are removed, e files it takes away come back.
class over_budget_changes {
  public:
    over_budget_changes() = default;
    over_budget_changes(const over_budget_changes&) = delete;
    over_budget_changes& operator=(const over_budget_changes&) = delete;
    ~over_budget_changes();
    // The path of a name the test makes there (a file, a link, a FIFO).
    std::string own(const std::string& name);
    // Writes a file there; its path.
    std::string add(const std::string& name, const std::string& content);
    // Removes one of the e files for the while.
    void take(const std::string& name);

  private:
    std::vector<std::string> owned_, taken_;
};

}  // namespace harness
