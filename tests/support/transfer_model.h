// A model of the transfer as a run sector by sector does it, computed in the test: which
// sector fails first, what the file or the image holds afterwards, and every byte the
// command prints on standard error. The end-to-end and the in-process model tests compare
// the program with it, run after run.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/harness.h"

namespace transfer_model {

constexpr long sector = 512;

// What the drive does: the volume holds `sectors` sectors, and each sector of `bad` fails
// with `why` (the cause the system gives, as strerror words it). Sectors at or past the end
// of the volume fail too.
struct drive {
    long sectors = 0;
    std::vector<long> bad = {};
    std::string why = "Input/output error";
};

// A run as the user types it.
struct run {
    bool write;  // mode W
    long first, count;
};

// The first sector of the run that fails, −1 when none does.
inline long first_failure(const drive& d, const run& r) {
    long failed = -1;
    for (long b : d.bad) {
        if (b >= r.first && b < r.first + r.count && (failed < 0 || b < failed)) failed = b;
    }
    long end = std::max(d.sectors, r.first);
    if (end < r.first + r.count && (failed < 0 || end < failed)) failed = end;
    return failed;
}

// The cause line printed before "Error 1 at Sector k".
inline std::string cause(const drive& d, const run& r, long failed) {
    std::string s = std::to_string(failed);
    if (failed >= d.sectors) {
        return "sectr: sector " + s + " is beyond the end of the volume (" +
               std::to_string(d.sectors) + " sectors)\n";
    }
    return std::string("sectr: ") + (r.write ? "write" : "read") + " of sector " + s +
           " failed: " + d.why + "\n";
}

// Standard error under KEDEBUG=1 (no XBATCH line): the progress line of each sector up to the
// failed one, the failure, then `message` (a file's message, or empty) and the status.
inline std::string debug_text(const drive& d, const run& r, long failed, int status,
                              const std::string& message = "") {
    long last = failed >= 0 ? failed : r.first + r.count - 1;
    std::string text = harness::progress_lines(r.first, last);
    if (failed >= 0) {
        text += cause(d, r, failed) + "sectr: Error 1 at Sector " + std::to_string(failed) + "\n";
    }
    return text + message + "Return=" + std::to_string(status) + "\n";
}

// The lines of XBATCH's progress in a text: the lines it prints, and the rest of the text
// without them.
struct split_text {
    std::vector<std::string> progress;
    std::string rest;
};

inline const std::regex& progress_line() {
    static const std::regex line("[0-9]+ of [0-9]+ sectors[\r\n]");
    return line;
}

inline split_text split_progress(const std::string& err) {
    split_text out;
    size_t start = 0;
    for (size_t i = 0; i < err.size(); ++i) {
        if (err[i] != '\r' && err[i] != '\n') continue;
        std::string line = err.substr(start, i + 1 - start);
        // KEDEBUG's lines are many: the expression is tried only on lines that may match.
        if (line.find(" of ") != std::string::npos && std::regex_match(line, progress_line())) {
            out.progress.push_back(line);
        } else {
            out.rest += line;
        }
        start = i + 1;
    }
    out.rest += err.substr(start);
    return out;
}

// True when `lines` are the progress of a run of `count` sectors that reached `done`: lines
// that each replace the one before, the last one, with `done`, ending the line. done < 0:
// any count up to the run's.
inline bool progress_ok(const std::vector<std::string>& lines, long count, long done) {
    if (lines.empty()) return false;
    const std::regex shown("([0-9]+) of " + std::to_string(count) + " sectors([\r\n])");
    long before = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, shown)) return false;
        long n = std::stol(m[1]);
        bool last = i + 1 == lines.size();
        if (n < before || n > count || (m[2] == "\n") != last) return false;
        if (last && done >= 0 && n != done) return false;
        before = n;
    }
    return true;
}

// The image after a run of mode W wrote the first `sectors` sectors of `data` from sector
// `first` of a volume that begins at byte `volume_at`.
inline std::string written(std::string image, long volume_at, long first, const std::string& data,
                           long sectors) {
    image.replace(static_cast<size_t>(volume_at + first * sector),
                  static_cast<size_t>(sectors * sector), data, 0,
                  static_cast<size_t>(sectors * sector));
    return image;
}

// The same as a test, without a copy of the image: true when `now` is `image` with its bytes
// from `at` on replaced by the first `n` bytes of `data`.
inline bool holds_written(std::string_view now, std::string_view image, size_t at,
                          std::string_view data, size_t n) {
    return now.size() == image.size() && now.substr(0, at) == image.substr(0, at) &&
           now.substr(at, n) == data.substr(0, n) && now.substr(at + n) == image.substr(at + n);
}

// True when mode R's file `out` holds what a run of `count` sectors from `first` gives when
// its first `good` sectors were read from `image`: those, then zeros.
inline bool holds_read(std::string_view out, std::string_view image, long first, long good,
                       long count) {
    size_t n = static_cast<size_t>(good * sector);
    return out.size() == static_cast<size_t>(count * sector) &&
           out.substr(0, n) == image.substr(static_cast<size_t>(first * sector), n) &&
           out.find_first_not_of('\0', n) == std::string_view::npos;
}

// A whole file or block device mapped into memory, read where it lies: images of megabytes
// compared run after run are never copied.
class mapped_file {
  public:
    explicit mapped_file(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return;
        off_t size = lseek(fd, 0, SEEK_END);
        if (size > 0) {
            void* at = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
            if (at != MAP_FAILED) {
                data_ = static_cast<const char*>(at);
                size_ = static_cast<size_t>(size);
            }
        }
        close(fd);
    }
    ~mapped_file() {
        if (data_) munmap(const_cast<char*>(data_), size_);
    }
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;
    std::string_view view() const { return {data_ ? data_ : "", size_}; }

  private:
    const char* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace transfer_model
