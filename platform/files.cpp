#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/ascii.h"
#include "platform/case_index.h"
#include "platform/interrupt.h"
#include "platform/platform.h"
#include "platform/shared_folders.h"

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.empty() ? "." : path.c_str(), &st) == 0;
}

int open_flags(handle_mode mode) {
    switch (mode) {
        case handle_mode::read_write:
            return O_RDWR;
        case handle_mode::read:
            return O_RDONLY;
        case handle_mode::create_write:
            return O_WRONLY | O_CREAT;
        case handle_mode::append:
            return O_WRONLY | O_APPEND;
    }
    return O_RDONLY;
}

// The open flags of a stdio mode: 'r', 'w' or 'a', then '+', 'b', 'x' or 'e' in any
// order; −1 for a mode that stdio would refuse.
int stdio_open_flags(const char* mode) {
    int access = std::strchr(mode, '+') ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    switch (mode[0]) {
        case 'r':
            return access;
        case 'w':
            return access | O_CREAT | O_TRUNC | (std::strchr(mode, 'x') ? O_EXCL : 0);
        case 'a':
            return access | O_CREAT | O_APPEND;
    }
    return -1;
}

const char* fdopen_mode(handle_mode mode) {
    switch (mode) {
        case handle_mode::read_write:
            return "r+";
        case handle_mode::read:
            return "r";
        case handle_mode::create_write:
            return "w";
        case handle_mode::append:
            return "a";
    }
    return "r";
}

// Resolves `name`; on failure errno is ENOENT and the caller gives up.
bool host_path(const char* name, std::string& host) {
    if (!name) {
        errno = EFAULT;
        return false;
    }
    return resolve_dos_path(name, host);
}

// Creates a new file without following or overwriting what has that name; −1 with errno.
int create_exclusive_handle(const std::string& host) {
    return open_protected(host, {O_RDWR | O_CREAT | O_EXCL});
}

// ---------------------------------------------------------------- claimed files

// The files this run holds by claim (absolute paths): a name claimed twice is the run's own
// mistake, refused at once instead of waited for.
std::vector<std::string>& claimed() {
    static auto& files = *new std::vector<std::string>;
    return files;
}

// True while `host` names the very file behind `handle`.
bool names_handle(const std::string& host, int handle) {
    struct stat named, held;
    return lstat(host.c_str(), &named) == 0 && fstat(handle, &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

bool take_lock(int handle) {
    int r;
    do r = flock(handle, LOCK_EX | LOCK_NB);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

enum class claim_state { gone, held, removed };

// What stands under a claimed name that exists: a file another live run holds (its lock
// taken), or anything no run holds, which is removed. −1 with errno when it cannot be
// told (a file that may not be read) or removed (another user's, in a sticky folder).
int look_at_taken(const std::string& host, claim_state& state) {
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) {
        if (errno != ENOENT) return -1;
        state = claim_state::gone;
        return 0;
    }
    int fd = -1;
    if (S_ISREG(st.st_mode)) {
        // Only a regular file can be a run's; anything else (a link, a FIFO) is not opened.
        fd = open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) return -1;
            state = claim_state::gone;
            return 0;
        }
        if (!take_lock(fd)) {
            close(fd);
            state = claim_state::held;
            return 0;
        }
        // Locked by this run now, so no other run can hold it: if the name still names it,
        // it is stale.
        if (!names_handle(host, fd)) {
            close(fd);
            state = claim_state::gone;
            return 0;
        }
    }
    int removed = unlink(host.c_str());
    int error = errno;
    if (fd >= 0) close(fd);
    if (removed != 0 && error != ENOENT) {
        errno = error;
        return -1;
    }
    state = claim_state::removed;
    return 0;
}

}  // namespace

bool resolve_dos_path(std::string_view path, std::string& host) {
    std::string p(path);
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    if (const char drive = drive_prefix(p)) {
        if (drive != 'C') {
            errno = ENOENT;
            return false;
        }
        p.erase(0, 2);
    }
    if (p.empty() || exists(p)) {  // the common case: the name exists as written
        host = std::move(p);
        return true;
    }
    // A new name in a directory that exists as written (the current one for a bare name):
    // only the name itself is matched.
    size_t last = p.rfind('/');
    if (last == std::string::npos || last + 1 < p.size()) {
        std::string dir = last == std::string::npos ? "" : p.substr(0, last + 1);
        std::string found;
        if (find_ignoring_case(dir, std::string_view(p).substr(dir.size()), found)) {
            host = found.empty() ? std::move(p) : dir + found;
            return true;
        }
    }
    // Walk the components, matching each one that does not exist as written.
    std::string out;
    size_t pos = 0;
    if (p[0] == '/') {
        out = "/";
        pos = 1;
    }
    bool matching = true;
    while (pos <= p.size()) {
        size_t end = p.find('/', pos);
        if (end == std::string::npos) end = p.size();
        std::string_view part(p.data() + pos, end - pos);
        std::string dir = out;
        if (!part.empty()) {
            std::string candidate = out + std::string(part);
            if (matching && !exists(candidate)) {
                std::string found;
                find_ignoring_case(dir, part, found);
                if (found.empty()) {
                    matching = false;  // nothing below a missing component can exist
                } else {
                    candidate = out + found;
                }
            }
            out = std::move(candidate);
        }
        if (end < p.size()) out += '/';
        pos = end + 1;
    }
    host = std::move(out);
    return true;
}

FILE* file_open(const char* name, const char* mode) {
    std::string host;
    if (!host_path(name, host)) return nullptr;
    int flags = stdio_open_flags(mode);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        std::string m = std::string(mode) + "e";  // close-on-exec: commands never inherit it
        return fopen(host.c_str(), m.c_str());
    }
    int fd = open_protected(host, {flags});
    if (fd < 0) return nullptr;
    const char stream_mode[] = {mode[0], (flags & O_ACCMODE) == O_RDWR ? '+' : '\0', '\0'};
    FILE* stream = fdopen(fd, stream_mode);
    if (!stream) close(fd);
    return stream;
}

int handle_open(const char* name, handle_mode mode) {
    std::string host;
    if (!host_path(name, host)) return -1;
    if (mode == handle_mode::read) return open(host.c_str(), O_RDONLY | O_CLOEXEC);
    return open_protected(host, {open_flags(mode)});
}

FILE* stream_from_handle(int handle, handle_mode mode) {
    FILE* f = fdopen(handle, fdopen_mode(mode));
    if (!f) close(handle);
    return f;
}

int stream_slot(FILE* stream) {
    return stream ? fileno(stream) : -1;
}

int handle_zero_extend(int handle, uint64_t size) {
    struct stat st;
    if (fstat(handle, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return 0;
    if (static_cast<uint64_t>(st.st_size) >= size) return 1;
    return ftruncate(handle, static_cast<off_t>(size)) == 0 ? 1 : -1;
}

bool handle_seek(int handle, uint64_t offset) {
    return lseek(handle, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

int handle_cut(int handle) {
    off_t at = lseek(handle, 0, SEEK_CUR);
    return at < 0 || ftruncate(handle, at) != 0 ? -1 : 0;
}

namespace {

// The host path of a name in its form; false (errno ENOENT) where a DOS name names no host
// file.
bool host_of(const char* name, path_form form, std::string& host) {
    if (form == path_form::dos) return host_path(name, host);
    if (!name) {
        errno = EFAULT;
        return false;
    }
    host = name;
    return true;
}

}  // namespace

FILE* file_create_exclusive(const char* name, path_form form) {
    std::string host;
    if (!host_of(name, form, host)) return nullptr;
    int fd = create_exclusive_handle(host);
    if (fd < 0) return nullptr;
    return stream_from_handle(fd, handle_mode::create_write);
}

FILE* file_reopen_nofollow(const char* name, const char* mode, path_form form) {
    std::string host;
    if (!host_of(name, form, host)) return nullptr;
    int flags = stdio_open_flags(mode);
    if (flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    handle_mode as = (flags & O_ACCMODE) == O_RDWR     ? handle_mode::read_write
                     : (flags & O_ACCMODE) == O_WRONLY ? handle_mode::create_write
                                                       : handle_mode::read;
    int fd = open_protected(host, {.flags = flags, .follow_last = false, .regular_only = true});
    if (fd < 0) return nullptr;
    return stream_from_handle(fd, as);
}

FILE* file_create_temporary(const char* name, path_form form) {
    std::string host;
    if (!host_of(name, form, host)) return nullptr;
    // The interruption handler removes files wherever the current directory is by then.
    std::string absolute;
    if (!host_absolute_path(host, absolute)) absolute = host;
    interruption_block held;  // no interruption between making the file and recording it
    int fd = create_exclusive_handle(host);
    if (fd < 0) return nullptr;
    if (!record_created_file(absolute.c_str())) {
        unlink(host.c_str());
        close(fd);
        errno = EMFILE;
        return nullptr;
    }
    FILE* stream = stream_from_handle(fd, handle_mode::create_write);
    if (!stream) {
        int error = errno;
        unlink(host.c_str());
        forget_created_file(absolute.c_str());
        errno = error;
    }
    return stream;
}

bool host_absolute_path(std::string_view host, std::string& absolute) {
    if (!host.empty() && host[0] == '/') {
        absolute = host;
        return true;
    }
    char cwd[path_max + 1];
    if (!getcwd(cwd, sizeof cwd)) return false;
    absolute = std::string(cwd) + (cwd[1] == '\0' ? "" : "/") + std::string(host);
    return true;
}

int host_file_claim(const char* host, int32_t wait_hundredths) {
    std::string absolute;
    if (!host_absolute_path(host, absolute)) return -1;
    if (std::find(claimed().begin(), claimed().end(), absolute) != claimed().end()) {
        errno = EBUSY;
        return -1;
    }
    const int64_t deadline = clock_hundredths() + wait_hundredths;
    for (;;) {
        {
            interruption_block held;  // no interruption between making the file and recording it
            int fd = create_exclusive_handle(absolute);
            if (fd >= 0) {
                // Another run may have found the new file unlocked and taken it for stale: the
                // claim holds only while the name still names the file locked.
                if (take_lock(fd) && names_handle(absolute, fd)) {
                    if (!record_created_file(absolute.c_str())) {
                        unlink(absolute.c_str());
                        close(fd);
                        errno = EMFILE;
                        return -1;
                    }
                    claimed().push_back(absolute);
                    return fd;
                }
                close(fd);
                continue;
            }
            if (errno != EEXIST) return -1;
        }
        claim_state state;
        if (look_at_taken(absolute, state) != 0) return -1;
        if (state != claim_state::held) continue;
        if (clock_hundredths() >= deadline) {
            errno = EBUSY;
            return -1;
        }
        ::wait_hundredths(2);  // the platform's wait, not the parameter
    }
}

void host_file_unclaim(int handle, const char* host) {
    std::string absolute;
    if (!host_absolute_path(host, absolute)) absolute = host;
    {
        // Removed while still locked: no other run takes the name for stale in between.
        interruption_block held;
        if (names_handle(absolute, handle)) unlink(absolute.c_str());
        forget_created_file(absolute.c_str());
    }
    close(handle);
    auto& files = claimed();
    files.erase(std::remove(files.begin(), files.end(), absolute), files.end());
}

bool file_readable(const char* name) {
    // A name without backslashes or drive that can be read as written resolves to itself:
    // one look at it instead of two (every name a pattern selects is asked about).
    bool as_written = name && !std::strchr(name, '\\') && !drive_prefix(name);
    if (as_written && access(name, R_OK) == 0) return true;
    std::string host;
    return host_path(name, host) && access(host.c_str(), R_OK) == 0;
}

bool file_writable(const char* name) {
    std::string host;
    return host_path(name, host) && access(host.c_str(), W_OK) == 0;
}

int file_remove(const char* name, path_form form) {
    std::string host;
    if (!host_of(name, form, host)) return -1;
    if (!any_created_file()) return unlink(host.c_str());
    std::string absolute;
    if (!host_absolute_path(host, absolute)) absolute = host;
    interruption_block held;  // gone and forgotten as one step
    int result = unlink(host.c_str());
    if (result == 0 || errno == ENOENT) forget_created_file(absolute.c_str());
    return result;
}

bool handle_is_open(int handle) {
    return handle >= 0 && fcntl(handle, F_GETFD) != -1;
}
