#include "platform/shared_folders.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace {

// The kernel's own bound on the links one path may pass through.
constexpr int links_max = 40;
// The links of procfs (/proc/self/fd/1 behind /dev/stdout) name open files, not paths:
// only the kernel can follow them. No folder there is sticky.
constexpr long procfs_magic = 0x9fa0;

// A handle closed when it goes; AT_FDCWD and −1 hold none.
class owned_handle {
  public:
    explicit owned_handle(int fd) : fd_(fd) {}
    ~owned_handle() { reset(-1); }
    owned_handle(const owned_handle&) = delete;
    owned_handle& operator=(const owned_handle&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// Puts the components of `path` on the stack `todo`, its first component on top. A path
// that ends in a separator names a folder: its last component is then empty.
void push_components(std::string_view path, std::vector<std::string>& todo) {
    size_t end = path.size();
    for (;;) {
        size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
        if (end == 0 || slash == std::string_view::npos) {
            todo.emplace_back(path.substr(0, end));
            return;
        }
        todo.emplace_back(path.substr(slash + 1, end - slash - 1));
        end = slash;
    }
}

// The status of a folder handle, AT_FDCWD for the current folder.
int folder_status(int folder, struct stat& st) {
    return fstatat(folder, "", &st, AT_EMPTY_PATH);
}

bool on_procfs(int folder) {
    struct statfs fs;
    int r = folder == AT_FDCWD ? statfs(".", &fs) : fstatfs(folder, &fs);
    return r == 0 && fs.f_type == procfs_magic;
}

// True when an O_PATH handle opened without following a link is that link.
bool is_link_handle(const owned_handle& entry, int flags) {
    struct stat st;
    return entry.get() >= 0 && (flags & O_PATH) && fstat(entry.get(), &st) == 0 &&
           S_ISLNK(st.st_mode);
}

bool shared_folder(const struct stat& folder) {
    return (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
}

// The link `name` in `folder`, when it is one the rules let the program follow: its text
// into `target`. False with errno otherwise; ENOTDIR or ELOOP (`refusal`) when the entry is
// no link after all.
bool followable_link(int folder, const std::string& name, int refusal, std::string& target) {
    owned_handle link(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat link_st, folder_st;
    if (link.get() < 0 || fstat(link.get(), &link_st) != 0 || !S_ISLNK(link_st.st_mode)) {
        errno = refusal;
        return false;
    }
    if (folder_status(folder, folder_st) != 0) return false;
    if (!owner_trusted_in(folder_st, link_st.st_uid)) {
        errno = EACCES;
        return false;
    }
    target.assign(path_max + 1, '\0');
    ssize_t n = readlinkat(link.get(), "", target.data(), target.size());
    if (n < 0) return false;
    if (n == 0 || static_cast<size_t>(n) > path_max) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    target.resize(static_cast<size_t>(n));
    return true;
}

bool writes(const protected_open& how) {
    return (how.flags & O_ACCMODE) != O_RDONLY || (how.flags & O_CREAT);
}

// True when the file of status `st` may be opened as `how` asks in the folder of status
// `folder`: an entry the shared-folder rules allow, and for writing there no regular file
// with a second link, which could be another user's name for the user's own file.
bool allowed_in(const struct stat& folder, const struct stat& st, const protected_open& how) {
    if (!owner_trusted_in(folder, st.st_uid)) return false;
    return !(writes(how) && S_ISREG(st.st_mode) && st.st_nlink > 1 && shared_folder(folder));
}

// True when `allowed_in` needs the folder's status to tell.
bool folder_matters(const struct stat& st, const protected_open& how) {
    return st.st_uid != geteuid() || (writes(how) && S_ISREG(st.st_mode) && st.st_nlink > 1);
}

// The file opened as the last component, found allowed: anything but a regular file refused
// where only that will do, then truncated, and waiting on its handle as the access asks.
int finish(owned_handle& file, const struct stat& st, const protected_open& how) {
    if (how.regular_only && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        return -1;
    }
    if ((how.flags & O_TRUNC) && S_ISREG(st.st_mode) && ftruncate(file.get(), 0) != 0) return -1;
    if ((how.flags & O_PATH) == 0) {
        int status = fcntl(file.get(), F_GETFL);
        if (status < 0 || fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return -1;
    }
    return file.release();
}

// openat2 refusing every symbolic link on the way, the last component included; ENOSYS
// where the kernel lacks it.
int open_without_links(int folder, const char* path, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? 0666 : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(syscall(SYS_openat2, folder, path, &how, sizeof how));
}

// 0 when the file of status `st`, just opened as `host` with no link on the way, may be
// opened as `how` asks in the folder that holds it; −1 with errno (EACCES when it may not). The
// folder is looked up again the same way and must still hold that very file under its name.
int check_folder_of(const std::string& host, const struct stat& st, const protected_open& how) {
    size_t slash = host.rfind('/');
    std::string dir = slash == std::string::npos ? "." : host.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
    owned_handle folder(
        open_without_links(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat folder_st, entry_st;
    if (folder.get() < 0 || fstat(folder.get(), &folder_st) != 0) return -1;
    bool same = fstatat(folder.get(), name.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                entry_st.st_dev == st.st_dev && entry_st.st_ino == st.st_ino;
    if (same && allowed_in(folder_st, st, how)) return 0;
    errno = EACCES;
    return -1;
}

// The walk for a path with links on the way: one component at a time, each opened without
// following a link, every link checked against the rules and read through its own handle.
int open_through_links(const std::string& host, const protected_open& how, int last_flags) {
    // A relative path starts from the current folder without a handle of its own: a link
    // refused there costs none.
    owned_handle folder(host[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD);
    if (folder.get() == -1) return -1;
    std::vector<std::string> todo;
    push_components(host, todo);
    int links = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        const bool last = todo.empty();
        if (!last && (part.empty() || part == ".")) continue;
        if (part.empty()) part.push_back('.');
        // O_DIRECTORY: an automounted folder is mounted on the way, as a plain open would.
        owned_handle entry(openat(
            folder.get(), part.c_str(),
            last ? last_flags | O_NOFOLLOW : O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, 0666));
        if (last && is_link_handle(entry, last_flags)) {
            entry.reset(-1);
            errno = ELOOP;
        }
        if (entry.get() < 0) {
            // O_NOFOLLOW refused a link: ELOOP as the last component, ENOTDIR before it.
            const int refusal = last ? ELOOP : ENOTDIR;
            if (errno != refusal || (last && !how.follow_last)) return -1;
            std::string target;
            if (!followable_link(folder.get(), part, refusal, target)) return -1;
            if (++links > links_max) {
                errno = ELOOP;
                return -1;
            }
            if (on_procfs(folder.get())) {
                entry.reset(openat(folder.get(), part.c_str(),
                                   last ? last_flags : O_PATH | O_DIRECTORY | O_CLOEXEC, 0666));
                if (entry.get() < 0) return -1;
            } else {
                if (target[0] == '/') {
                    folder.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                    if (folder.get() < 0) return -1;
                }
                push_components(target, todo);
                continue;
            }
        }
        if (!last) {
            folder.reset(entry.release());
            continue;
        }
        struct stat st, folder_st;
        if (fstat(entry.get(), &st) != 0 || folder_status(folder.get(), folder_st) != 0) return -1;
        if (!allowed_in(folder_st, st, how)) {
            errno = EACCES;
            return -1;
        }
        return finish(entry, st, how);
    }
    errno = ENOENT;
    return -1;
}

}  // namespace

bool owner_trusted_in(const struct stat& folder, uid_t owner) {
    return !shared_folder(folder) || owner == geteuid() || owner == folder.st_uid;
}

namespace {

// Opens the last component as `last_flags` say, the rules kept: the kernel opens a path
// without links whole; a path with links is walked.
int open_checked(const std::string& host, const protected_open& how, int last_flags) {
    // Most paths hold no link: the kernel opens them whole, taking no more handles than a
    // plain open (the sort counts the work files it can hold open). Only a file of another
    // user, or one with a second link, needs its folder looked at.
    owned_handle file(open_without_links(AT_FDCWD, host.c_str(), last_flags | O_NOFOLLOW));
    if (is_link_handle(file, last_flags)) {
        file.reset(-1);
        errno = ELOOP;
    }
    if (file.get() < 0) {
        if (errno != ELOOP && errno != ENOSYS) return -1;
        return open_through_links(host, how, last_flags);
    }
    struct stat st;
    if (fstat(file.get(), &st) != 0) return -1;
    if (folder_matters(st, how) && check_folder_of(host, st, how) != 0) return -1;
    return finish(file, st, how);
}

// A FIFO that the open for writing found without a reader (ENXIO): looked at without opening
// it, and when the rules allow it, opened as a pipe is, waiting for its reader. −1 with
// errno ENXIO when it is no FIFO after all.
int open_fifo(const std::string& host, const protected_open& how) {
    protected_open look = how;
    look.flags = O_PATH;
    owned_handle fifo(open_checked(host, look, O_PATH | O_CLOEXEC));
    struct stat st;
    if (fifo.get() < 0 || fstat(fifo.get(), &st) != 0) return -1;
    if (!S_ISFIFO(st.st_mode)) {
        errno = ENXIO;
        return -1;
    }
    // Through the handle, the very FIFO looked at is opened, whatever its name names by now.
    std::string self = "/proc/self/fd/" + std::to_string(fifo.get());
    int r;
    do r = open(self.c_str(), (how.flags & (O_ACCMODE | O_APPEND)) | O_CLOEXEC);
    while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

int open_protected(const std::string& host, const protected_open& how) {
    if (host.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (host.size() > path_max) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // O_TRUNC waits until the file is known to be one the rules allow. An open that writes
    // never waits on a FIFO before the rules are applied: it opens without waiting, and a
    // FIFO without a reader is looked at first.
    const bool wait_free = how.regular_only || writes(how);
    const int last_flags = (how.flags & ~O_TRUNC) | O_CLOEXEC | (wait_free ? O_NONBLOCK : 0);
    int fd = open_checked(host, how, last_flags);
    if (fd < 0 && errno == ENXIO && !how.regular_only && writes(how)) return open_fifo(host, how);
    return fd;
}
