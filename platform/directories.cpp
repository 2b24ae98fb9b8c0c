/*
 * Presents the host file system as a single drive C. Paths given in DOS form go through
 * resolve_dos_path before reaching the host. Listing the current directory feeds each entry to a
 * visitor and keeps a case index only after a complete read. Free space is measured on the
 * temporary directory's file system unless a test override is set.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/case_index.h"
#include "platform/platform.h"

namespace {
// Any value of 0 or more is returned for every drive number; −1 means no override.
int64_t free_bytes_override = -1;
}

bool current_directory(std::string& out) {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return false;
    // getcwd gives "/home/x", reported as "c:/home/x" with its forward slashes kept.
    out = std::string("c:") + buf;
    return true;
}

int change_directory(const char* path) {
    std::string host;
    if (!path || !resolve_dos_path(path, host)) return -1;
    // A path such as "C:" resolves to an empty host path and lands at the root.
    return chdir(host.empty() ? "/" : host.c_str()) == 0 ? 0 : -1;
}

int directory_hold_current() {
    // O_PATH: a directory the user may enter but not read can still be come back to.
    return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The held handle is closed even when fchdir fails, so each handle serves one return.
int directory_return(int held) {
    if (held < 0) return -1;
    int result = fchdir(held) == 0 ? 0 : -1;
    close(held);
    return result;
}

char current_drive_letter() {
    return 'C';
}

int select_drive(int n) {
    return n == 3 ? 0 : -1;
}

long list_current_directory(
    const std::function<void(const char* name, const char* lowered, size_t length)>& visit) {
    const int handle = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) return -1;
    // The status is taken before the first entry is read: a change during the read leaves
    // the index stale at once.
    struct stat st;
    const bool indexed = fstat(handle, &st) == 0;
    case_index index(st);
    long count = 0;
    lowered_name lowered;
    const bool read = read_directory(handle, [&](const char* name, size_t length) {
        if (lowered.lower(name, length) && indexed) index.add(name, length, lowered);
        visit(name, lowered.text, length);
        ++count;
        return true;
    });
    close(handle);
    if (!read) return -1;
    // A failed read keeps no index, so a partial listing never stands in for the whole directory.
    if (indexed) case_index_keep(std::move(index));
    return count;
}

int64_t drive_free_bytes(int n) {
    if (free_bytes_override >= 0) return free_bytes_override;
    if (n != 3) return -1;
    struct statvfs vfs;
    if (statvfs(temp_directory().c_str(), &vfs) != 0) return -1;
    // The product gives the space open to unprivileged users: 1000 blocks of 4096 bytes give
    // 4096000.
    return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

void drive_free_bytes_override(int64_t bytes) {
    free_bytes_override = bytes;
}

std::string temp_directory() {
    // TEMP wins over TMPDIR; a set but empty variable is skipped.
    for (const char* name : {"TEMP", "TMPDIR"}) {
        const char* v = env_get(name);
        if (v && *v) return v;
    }
    return "/tmp";
}
