// A model of the transfer as a run sector by sector does it, computed in the test: which
// sector fails first, what the file or the image holds afterwards, and every byte the
// command prints on standard error. The end-to-end and the in-process model tests compare
// the program with it, run after run.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/text_pattern.h"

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

// The sectors of a run that the drive's `bad` holds, in order.
inline std::vector<long> bad_in(const drive& d, const run& r) {
    std::vector<long> in;
    for (long b : d.bad) {
        if (b >= r.first && b < r.first + r.count) in.push_back(b);
    }
    std::sort(in.begin(), in.end());
    return in;
}

// Standard error under KEDEBUG=1 of a rescue (KERESCUE) inside the volume: every sector's
// progress line, each bad sector's cause after its line and the first one's failure, then
// the status: 1 when a sector was bad.
inline std::string rescue_text(const drive& d, const run& r) {
    std::vector<long> bad = bad_in(d, r);
    std::string text;
    long from = r.first;
    for (long b : bad) {
        text += harness::progress_lines(from, b) + cause(d, r, b);
        if (b == bad.front()) text += "sectr: Error 1 at Sector " + std::to_string(b) + "\n";
        from = b + 1;
    }
    if (from < r.first + r.count) text += harness::progress_lines(from, r.first + r.count - 1);
    return text + "Return=" + (bad.empty() ? "0" : "1") + "\n";
}

// What a rescue's file holds: the run's sectors of `image`, zeros for the bad ones.
inline std::string rescued(const std::string& image, const drive& d, const run& r) {
    std::string out =
        image.substr(static_cast<size_t>(r.first * sector), static_cast<size_t>(r.count * sector));
    for (long b : bad_in(d, r)) out.replace((b - r.first) * sector, sector, sector, '\0');
    return out;
}

// The lines of XBATCH's progress in a text: the lines it prints, and the rest of the text
// without them.
struct split_text {
    std::vector<std::string> progress;
    std::string rest;
};

// XBATCH's lines of a run of `count` sectors as patterns whose group 1 is the count reached:
// while the run goes ("923648 of 3145728 sectors (451 MiB) 29% 87.3 MiB/s 17 s left", blanks
// over what the line before left, then CR) and at its end ("3145728 of 3145728 sectors
// (1.50 GiB) in 17.3 s, 88.7 MiB/s", blanks, then LF). The rate and the times depend on the
// clock: the observer's own tests check them exactly.
inline const std::string progress_bytes = "[0-9.]+ (?:B|KiB|MiB|GiB|TiB)";
inline const std::string progress_times = "[0-9]+(?::[0-9]{2}){1,2}|[0-9]+ days|999\\+ days";

// A rescue's lines end with the count of bad sectors: ", 16 bad".
inline const std::string bad_count = "(?:, [0-9]+ bad)?";

inline std::string progress_pattern(const std::string& count = "[0-9]+") {
    return "([0-9]+) of " + count + " sectors \\(" + progress_bytes + "\\) [0-9]+% " +
           progress_bytes + "/s (?:[0-9]+ s|--:--|" + progress_times + ") left" + bad_count +
           " *\r";
}

inline std::string total_pattern(const std::string& count = "[0-9]+") {
    return "([0-9]+) of " + count + " sectors \\(" + progress_bytes +
           "\\) in (?:[0-9]+\\.[0-9] s|" + progress_times + ")(?:, " + progress_bytes + "/s)?" +
           bad_count + " *\n";
}

inline const text_pattern& progress_line() {
    static const text_pattern line(progress_pattern() + "|" + total_pattern());
    return line;
}

inline split_text split_progress(const std::string& err) {
    split_text out;
    size_t start = 0;
    for (size_t i = 0; i < err.size(); ++i) {
        if (err[i] != '\r' && err[i] != '\n') continue;
        std::string line = err.substr(start, i + 1 - start);
        // KEDEBUG's lines are many: the expression is tried only on lines that may match.
        if (line.find(" of ") != std::string::npos && progress_line().matches(line)) {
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
    const text_pattern going(progress_pattern(std::to_string(count)));
    const text_pattern total(total_pattern(std::to_string(count)));
    long before = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        text_pattern::groups m;
        bool last = i + 1 == lines.size();
        if (!(last ? total : going).matches(lines[i], &m)) return false;
        long n = std::stol(m[1]);
        if (n < before || n > count) return false;
        if (last && done >= 0 && n != done) return false;
        before = n;
    }
    return true;
}

// True when `err` holds XBATCH's lines alone, those of a run of `count` that reached `done`.
inline bool progress_only(const std::string& err, long count, long done) {
    split_text split = split_progress(err);
    return split.rest.empty() && progress_ok(split.progress, count, done);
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
