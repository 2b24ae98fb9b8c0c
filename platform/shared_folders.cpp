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

// The file opened as the last component, its owner found allowed: anything but a regular
// file refused where only that will do, then truncated.
int finish(owned_handle& file, const struct stat& st, const protected_open& how) {
    if (how.regular_only && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        return -1;
    }
    if ((how.flags & O_TRUNC) && S_ISREG(st.st_mode) && ftruncate(file.get(), 0) != 0) return -1;
    if (how.regular_only) {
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
// used in the folder that holds it; −1 with errno (EACCES when it may not). The folder is
// looked up again the same way and must still hold that very file under its name.
int check_folder_of(const std::string& host, const struct stat& st) {
    size_t slash = host.rfind('/');
    std::string dir = slash == std::string::npos ? "." : host.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
    owned_handle folder(
        open_without_links(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat folder_st, entry_st;
    if (folder.get() < 0 || fstat(folder.get(), &folder_st) != 0) return -1;
    bool same = fstatat(folder.get(), name.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                entry_st.st_dev == st.st_dev && entry_st.st_ino == st.st_ino;
    if (same && owner_trusted_in(folder_st, st.st_uid)) return 0;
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
        if (!owner_trusted_in(folder_st, st.st_uid)) {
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
    bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    return !shared || owner == geteuid() || owner == folder.st_uid;
}

int open_protected(const std::string& host, const protected_open& how) {
    if (host.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (host.size() > path_max) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // O_TRUNC waits until the file is known to be one the rules allow.
    const int last_flags = (how.flags & ~O_TRUNC) | O_CLOEXEC | (how.regular_only ? O_NONBLOCK : 0);
    // Most paths hold no link: the kernel opens them whole, taking no more handles than a
    // plain open (the sort counts the work files it can hold open). Only a file of another
    // user needs its folder looked at.
    owned_handle file(open_without_links(AT_FDCWD, host.c_str(), last_flags | O_NOFOLLOW));
    if (file.get() < 0) {
        if (errno != ELOOP && errno != ENOSYS) return -1;
        return open_through_links(host, how, last_flags);
    }
    struct stat st;
    if (fstat(file.get(), &st) != 0) return -1;
    if (st.st_uid != geteuid() && check_folder_of(host, st) != 0) return -1;
    return finish(file, st, how);
}
