#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/interrupt.h"
#include "platform/platform.h"
#include "platform/shared_folders.h"

namespace {

char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.empty() ? "." : path.c_str(), &st) == 0;
}

// True when the entry exists and case matching may take it in the folder of status
// `folder`: in a shared folder, another user's planted name never stands for the one typed.
bool pickable(const std::string& path, const struct stat& folder) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && owner_trusted_in(folder, st.st_uid);
}

bool equal_ignoring_case(std::string_view a, const char* b) {
    size_t i = 0;
    for (; i < a.size(); ++i) {
        if (b[i] == '\0' || lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return b[i] == '\0';
}

// Hash of a name's lower-case form (FNV-1a).
uint32_t folded_hash(std::string_view name) {
    uint32_t h = 2166136261u;
    for (char c : name) h = (h ^ static_cast<unsigned char>(lower_ascii(c))) * 16777619u;
    return h;
}

// One entry of an indexed directory: the hash of its lower-case form, and where its
// upper-case letters stand (bit k for byte k), which with the lower-case form gives the
// name back. A name with an upper-case letter beyond byte 31 is marked unknown.
struct folded_entry {
    uint32_t hash;
    uint32_t upper;
};
constexpr uint32_t unknown_case = 0xFFFFFFFFu;

uint32_t upper_mask(const char* name) {
    uint32_t mask = 0;
    for (size_t k = 0; name[k]; ++k) {
        if (name[k] < 'A' || name[k] > 'Z') continue;
        if (k >= 32) return unknown_case;
        mask |= uint32_t{1} << k;
    }
    return mask;
}

// `name` in lower case with the letters of `upper` in upper case.
std::string with_case(std::string_view name, uint32_t upper) {
    std::string out(name);
    for (size_t k = 0; k < out.size(); ++k) {
        out[k] = lower_ascii(out[k]);
        if (k < 32 && (upper >> k & 1) && out[k] >= 'a' && out[k] <= 'z') out[k] -= 32;
    }
    return out;
}

// One large directory as the hashes and case masks of its entries that hold upper-case
// letters, in the order of the hashes (directory order among equal ones), kept with the
// directory's modification time: 8 bytes a name, where a table of the names themselves
// would take ten times that. An entry without upper-case letters is its own lower-case
// form, which a lookup tests directly.
struct folded_directory {
    timespec mtime{};
    std::vector<folded_entry> entries;
};

// Directories with at least this many entries are indexed for later lookups; smaller ones
// are read again each time, which costs less than keeping an index up to date.
constexpr long indexed_directory_entries = 1000;

// The first entry of the open directory `dir` (status `folder`), from where it stands, that
// equals `name` without regard to ASCII case and may be taken; empty when there is none. With
// `entries`, every entry read that holds upper-case letters is added to them, and `count`
// counts every entry.
std::string scan_ignoring_case(DIR* d, const std::string& dir, const struct stat& folder,
                               std::string_view name, std::vector<folded_entry>* entries,
                               long& count) {
    std::string found;
    while (dirent* e = readdir(d)) {
        ++count;
        uint32_t upper = entries ? upper_mask(e->d_name) : 0;
        if (upper != 0) entries->push_back({folded_hash(e->d_name), upper});
        if (found.empty() && equal_ignoring_case(name, e->d_name) &&
            pickable(dir + e->d_name, folder)) {
            found = e->d_name;
            if (!entries) break;
        }
    }
    return found;
}

// The entry that the index of `dir` gives for `name`: its lower-case form when that may be
// taken and no indexed entry shares its hash, else the first of its hash, in directory
// order, that may be taken. False when the index cannot tell: an unknown case, or an entry
// in lower case beside indexed ones of its hash (case twins, whose order the directory
// gives).
bool find_in_index(const std::string& dir, const struct stat& folder,
                   const folded_directory& indexed, std::string_view name, std::string& found) {
    found.clear();
    folded_entry key{folded_hash(name), 0};
    auto [first, last] = std::equal_range(
        indexed.entries.begin(), indexed.entries.end(), key,
        [](const folded_entry& a, const folded_entry& b) { return a.hash < b.hash; });
    std::string lowered = with_case(name, 0);
    if (pickable(dir + lowered, folder)) {
        if (first != last) return false;
        found = std::move(lowered);
        return true;
    }
    for (auto it = first; it != last; ++it) {
        if (it->upper == unknown_case) return false;
        std::string candidate = with_case(name, it->upper);
        if (pickable(dir + candidate, folder)) {  // another name of the same hash gives none
            found = std::move(candidate);
            return true;
        }
    }
    return true;
}

// How many spellings of a name are worth looking up one by one instead of reading its
// directory: a lookup costs about as much as reading 256 bytes of the directory.
size_t spellings_worth_testing(const struct stat& dir) {
    return std::clamp<size_t>(static_cast<size_t>(dir.st_size) / 256, 16, 4096);
}

// The spelling of `name` in upper and lower case letters that exists in `dir` (`name`
// itself does not) and may be taken there, or empty when none does, found by looking each
// one up. False when there are more than `limit` spellings, or two may be taken (their
// order is the directory's).
bool find_by_spelling(const std::string& dir, const struct stat& folder, std::string_view name,
                      size_t limit, std::string& found) {
    std::vector<size_t> letters;
    for (size_t k = 0; k < name.size(); ++k) {
        if (lower_ascii(name[k]) >= 'a' && lower_ascii(name[k]) <= 'z') letters.push_back(k);
    }
    if (letters.size() >= 32 || (size_t{1} << letters.size()) > limit) return false;
    found.clear();
    std::string spelling(name);
    for (uint32_t upper = 0; upper < (uint32_t{1} << letters.size()); ++upper) {
        for (size_t j = 0; j < letters.size(); ++j) {
            char c = lower_ascii(name[letters[j]]);
            spelling[letters[j]] = (upper >> j & 1) ? static_cast<char>(c - 32) : c;
        }
        if (spelling == name || !pickable(dir + spelling, folder)) continue;
        if (!found.empty()) return false;
        found = spelling;
    }
    return true;
}

// The entry of `dir` that equals `name` without regard to ASCII case, first in directory
// order; empty when there is none. A name of few letters is looked up in each of its
// spellings, which costs less than reading a large directory. A large directory is read
// once and read again only after it changed, so a command line of many new names does not
// read it each time.
std::string find_ignoring_case(const std::string& dir, std::string_view name) {
    static auto& index = *new std::unordered_map<std::string, folded_directory>;
    const char* path = dir.empty() ? "." : dir.c_str();
    struct stat st;
    if (stat(path, &st) != 0) return {};
    auto indexed = index.find(dir);
    bool current = indexed != index.end() && indexed->second.mtime.tv_sec == st.st_mtim.tv_sec &&
                   indexed->second.mtime.tv_nsec == st.st_mtim.tv_nsec;
    std::string found;
    if (current && find_in_index(dir, st, indexed->second, name, found)) return found;
    if (!current && find_by_spelling(dir, st, name, spellings_worth_testing(st), found)) {
        return found;
    }
    DIR* d = opendir(path);
    if (!d) return {};
    std::vector<folded_entry> entries;
    long count = 0;
    found = scan_ignoring_case(d, dir, st, name, current ? nullptr : &entries, count);
    closedir(d);
    if (current) return found;
    if (count >= indexed_directory_entries) {
        std::stable_sort(
            entries.begin(), entries.end(),
            [](const folded_entry& a, const folded_entry& b) { return a.hash < b.hash; });
        entries.shrink_to_fit();
        index[dir] = folded_directory{st.st_mtim, std::move(entries)};
    } else if (indexed != index.end()) {
        index.erase(indexed);
    }
    return found;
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

// The absolute form of a host path: the interruption handler removes files wherever the
// current directory is by then.
std::string absolute_path(const std::string& host) {
    if (!host.empty() && host[0] == '/') return host;
    char cwd[path_max + 1];
    if (!getcwd(cwd, sizeof cwd)) return host;
    return std::string(cwd) + "/" + host;
}

// Creates a new file without following or overwriting what has that name; −1 with errno.
int create_exclusive_handle(const std::string& host) {
    return open_protected(host, {O_RDWR | O_CREAT | O_EXCL});
}

}  // namespace

bool resolve_dos_path(std::string_view path, std::string& host) {
    std::string p(path);
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    if (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z')) {
        if ((p[0] | 0x20) != 'c') {
            errno = ENOENT;
            return false;
        }
        p.erase(0, 2);
    }
    if (p.empty() || exists(p)) {  // the common case: the name exists as written
        host = std::move(p);
        return true;
    }
    // A new name in a directory that exists as written: only the name itself is matched.
    size_t last = p.rfind('/');
    if (last != std::string::npos && last + 1 < p.size()) {
        std::string dir = p.substr(0, last + 1);
        if (exists(dir)) {
            std::string found = find_ignoring_case(dir, std::string_view(p).substr(last + 1));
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
                std::string found = find_ignoring_case(dir, part);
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

long handle_read(int handle, void* buffer, size_t n) {
    ssize_t r;
    do r = read(handle, buffer, n);
    while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
}

long handle_write(int handle, const void* buffer, size_t n) {
    ssize_t r;
    do r = write(handle, buffer, n);
    while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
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

void handle_close(int handle) {
    close(handle);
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
    std::string absolute = absolute_path(host);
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

bool file_readable(const char* name) {
    // A name without backslashes or drive that can be read as written resolves to itself:
    // one look at it instead of two (every name a pattern selects is asked about).
    bool as_written = name && !std::strchr(name, '\\') && !(name[0] && name[1] == ':');
    if (as_written && access(name, R_OK) == 0) return true;
    std::string host;
    return host_path(name, host) && access(host.c_str(), R_OK) == 0;
}

bool file_writable(const char* name) {
    std::string host;
    return host_path(name, host) && access(host.c_str(), W_OK) == 0;
}

int64_t file_status_size(const char* name) {
    std::string host;
    struct stat st;
    if (!host_path(name, host) || stat(host.c_str(), &st) != 0) return -1;
    return st.st_size;
}

bool file_same(const char* a, const char* b) {
    std::string host_a, host_b;
    struct stat st_a, st_b;
    return host_path(a, host_a) && host_path(b, host_b) && stat(host_a.c_str(), &st_a) == 0 &&
           stat(host_b.c_str(), &st_b) == 0 && st_a.st_dev == st_b.st_dev &&
           st_a.st_ino == st_b.st_ino;
}

int file_remove(const char* name, path_form form) {
    std::string host;
    if (!host_of(name, form, host)) return -1;
    if (!any_created_file()) return unlink(host.c_str());
    std::string absolute = absolute_path(host);
    interruption_block held;  // gone and forgotten as one step
    int result = unlink(host.c_str());
    if (result == 0 || errno == ENOENT) forget_created_file(absolute.c_str());
    return result;
}

bool handle_is_open(int handle) {
    return handle >= 0 && fcntl(handle, F_GETFD) != -1;
}
