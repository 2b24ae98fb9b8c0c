#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/platform.h"

namespace {
int64_t free_bytes_override = -1;
}

bool current_directory(std::string& out) {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return false;
    out = std::string("c:") + buf;
    return true;
}

int change_directory(const char* path) {
    std::string host;
    if (!path || !resolve_dos_path(path, host)) return -1;
    return chdir(host.empty() ? "/" : host.c_str()) == 0 ? 0 : -1;
}

int change_directory_exact(const char* host_path) {
    return host_path && chdir(host_path) == 0 ? 0 : -1;
}

char current_drive_letter() {
    return 'C';
}

int select_drive(int n) {
    return n == 3 ? 0 : -1;
}

long list_current_directory(const std::function<void(const char* name)>& visit) {
    DIR* d = opendir(".");
    if (!d) return -1;
    long count = 0;
    while (dirent* e = readdir(d)) {
        visit(e->d_name);
        ++count;
    }
    closedir(d);
    return count;
}

int64_t drive_free_bytes(int n) {
    if (free_bytes_override >= 0) return free_bytes_override;
    if (n != 3) return -1;
    struct statvfs vfs;
    if (statvfs(temp_directory().c_str(), &vfs) != 0) return -1;
    return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

void drive_free_bytes_override(int64_t bytes) {
    free_bytes_override = bytes;
}

std::string temp_directory() {
    for (const char* name : {"TEMP", "TMPDIR"}) {
        const char* v = env_get(name);
        if (v && *v) return v;
    }
    return "/tmp";
}
