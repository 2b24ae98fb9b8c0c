// What a run shows while it goes: every line the transfer prints is printed here.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "runtime/runtime.h"
#include "transfer/transfer.h"

namespace {

// The progress line of each sector (the same text as a run sector by sector prints before
// each sector), a few thousand a write.
void print_sector_lines(sector_t first, sector_t count) {
    std::string lines;
    char line[32];
    for (sector_t s = first; s != first + count; ++s) {
        int n = std::snprintf(line, sizeof line, "%6llu\r", static_cast<unsigned long long>(s));
        lines.append(line, static_cast<size_t>(n));
        if (lines.size() >= 65536 || s + 1 == first + count) {
            std::fwrite(lines.data(), 1, lines.size(), stderr);
            lines.clear();
        }
    }
}

// Why a sector failed, as the volume tells it.
void print_cause(const std::string& cause) {
    if (!cause.empty()) std::fprintf(stderr, "%s: %s\n", prog_name(), cause.c_str());
}

// A failed sector: its cause, then the command's message.
void print_failure(sector_t sector, const std::string& cause) {
    print_cause(cause);
    std::fprintf(stderr, "%s: Error %d at Sector %llu\n", prog_name(), 1,
                 static_cast<unsigned long long>(sector));
}

// XBATCH's lines: at most ten a second.
constexpr int64_t show_every = 10;  // hundredths of a second

// Bytes in binary units to three figures: "512 B", "9.99 KiB", "451 MiB", "1.50 GiB"; never
// more than 8 characters.
std::string bytes_text(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int unit = 0;
    while (bytes >= 999.5 && unit < 6) {
        bytes /= 1024;
        ++unit;
    }
    char text[24];
    const char* format = unit == 0 || bytes >= 99.95 ? "%.0f %s"
                         : bytes >= 9.995            ? "%.1f %s"
                                                     : "%.2f %s";
    std::snprintf(text, sizeof text, format, bytes, units[unit]);
    return text;
}

// A time: "17 s" under a minute ("17.3 s" with `tenths`), "4:05", "1:04:05" under 100
// hours, then "12 days", and "999+ days" past that; never more than 9 characters.
std::string time_text(int64_t hundredths, bool tenths) {
    char text[32];
    int64_t t = (hundredths + 5) / 10;
    if (tenths && t < 600) {
        std::snprintf(text, sizeof text, "%lld.%lld s", static_cast<long long>(t / 10),
                      static_cast<long long>(t % 10));
        return text;
    }
    long long s = static_cast<long long>((hundredths + 50) / 100);
    if (s < 60) {
        std::snprintf(text, sizeof text, "%lld s", s);
    } else if (s < 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    } else if (s < 100 * 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else if (s < 1000 * 86400) {
        std::snprintf(text, sizeof text, "%lld days", s / 86400);
    } else {
        return "999+ days";
    }
    return text;
}

// Bytes a second, over `elapsed` hundredths (more than 0).
double rate_of(sector_t done, int64_t elapsed) {
    return static_cast<double>(done) * sector_size * 100 / static_cast<double>(elapsed);
}

std::string count_text(sector_t done, sector_t count) {
    char text[64];
    std::snprintf(text, sizeof text, "%llu of %llu sectors (%s)",
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(count),
                  bytes_text(static_cast<double>(done) * sector_size).c_str());
    return text;
}

// The line while the run goes, after `elapsed` hundredths (at least one): "923648 of
// 3145728 sectors (451 MiB) 29% 87.3 MiB/s 17 s left". The rate is the average since the
// start: steady to read, and the time left it gives does not jump with each block. At most
// 79 characters, a 2^40-sector run's included.
std::string progress_text(sector_t done, sector_t count, int64_t elapsed) {
    std::string left = "--:--";
    if (done > 0) {
        // Whole seconds, rounded up: a run that is not done never has "0 s" left.
        double seconds = std::ceil(static_cast<double>(count - done) *
                                   static_cast<double>(elapsed) / done / 100);
        left = time_text(seconds < 1e12 ? static_cast<int64_t>(seconds) * 100 : int64_t{1} << 50,
                         false);
    }
    char text[128];
    std::snprintf(text, sizeof text, "%s %u%% %s/s %s left", count_text(done, count).c_str(),
                  static_cast<unsigned>(done * 100 / count),
                  bytes_text(rate_of(done, elapsed)).c_str(), left.c_str());
    return text;
}

// The line of the run's end: "3145728 of 3145728 sectors (1.50 GiB) in 17.3 s, 88.7 MiB/s";
// a run shorter than the clock's tick has no rate.
std::string summary_text(sector_t done, sector_t count, int64_t elapsed) {
    std::string text = count_text(done, count) + " in " + time_text(elapsed, true);
    if (elapsed > 0) text += ", " + bytes_text(rate_of(done, elapsed)) + "/s";
    return text;
}

}  // namespace

run_observer::run_observer(bool sectors_shown, bool progress_shown, int64_t (*clock)())
    : sectors_shown_(sectors_shown),
      progress_shown_(progress_shown),
      clock_(clock ? clock : clock_hundredths) {}

run_observer::~run_observer() {
    if (progress_shown_) interruption_text(nullptr, 0);
}

void run_observer::begin(sector_t first, sector_t count, bool blocks) {
    first_ = first;
    count_ = count;
    done_ = 0;
    progress_shown_ = progress_shown_ && blocks;
    if (!progress_shown_) return;
    started_ = shown_at_ = clock_();
    tell_interruption(started_, shown_width_);
}

void run_observer::moved(sector_t first, sector_t n) {
    if (sectors_shown_ && !backwards_) print_sector_lines(first, n);
}

void run_observer::reached(sector_t done) {
    done_ = done;
    if (!progress_shown_) return;
    int64_t now = clock_();
    std::string text;
    if (now - shown_at_ >= show_every) {
        shown_at_ = now;
        text = with_bad(progress_text(done_, count_, now - started_));
    }
    // What an interruption prints is ready before the line it would finish shows.
    tell_interruption(now, std::max(shown_width_, text.size()));
    if (!text.empty()) line(text, '\r');
}

void run_observer::failed(sector_t sector, const std::string& cause) {
    if (backwards_) {
        back_failed_ = true;
        back_failed_at_ = sector;
        back_cause_ = cause;
        return;
    }
    if (!sectors_shown_) return;
    print_sector_lines(sector, 1);
    print_failure(sector, cause);
}

void run_observer::bad(sector_t sector, const std::string& cause) {
    if (++bad_ == 1) {
        failed(sector, cause);
    } else if (sectors_shown_) {
        print_sector_lines(sector, 1);
        print_cause(cause);
    }
}

// A rescue's lines end with the sectors found bad so far: "…, 16 bad".
std::string run_observer::with_bad(std::string text) const {
    if (rescuing_) {
        text += ", ";
        text += std::to_string(bad_);
        text += " bad";
    }
    return text;
}

void run_observer::backwards(sector_t first, sector_t count) {
    backwards_ = true;
    back_first_ = first;
    back_count_ = count;
    back_failed_ = false;
}

void run_observer::backwards_done(bool whole) {
    backwards_ = false;
    if (!sectors_shown_) return;
    if (back_failed_) {
        print_sector_lines(back_first_, back_failed_at_ - back_first_ + 1);
        print_failure(back_failed_at_, back_cause_);
    } else if (whole) {
        print_sector_lines(back_first_, back_count_);
    }
}

void run_observer::finish(sector_t done) {
    done_ = done;
    if (!progress_shown_) return;
    interruption_text(nullptr, 0);
    line(with_bad(summary_text(done_, count_, clock_() - started_)), '\n');
}

// XBATCH=1 shows how far a run of blocks has come. It is told of every block moved, so a
// slow device or a slow pipe still shows its progress; each line is printed over the one
// before, blanks covering what a longer one left, and at the run's end the total on a line
// of its own.
void run_observer::line(const std::string& text, char end) {
    std::string shown = text;
    if (shown.size() < shown_width_) shown.append(shown_width_ - shown.size(), ' ');
    shown += end;
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    shown_width_ = end == '\r' ? text.size() : 0;
}

// What an interruption prints, made ready after every block: the line finished as the
// run's end would finish it (blanks over a line `width` wide), then the sector the run
// stopped at, the first it had not moved (going backwards, the sectors above it have moved).
void run_observer::tell_interruption(int64_t now, size_t width) {
    std::string text = "\r";
    text += with_bad(summary_text(done_, count_, now - started_));
    if (text.size() < width + 1) text.append(width + 1 - text.size(), ' ');
    bool going_back = backwards_ && done_ < back_count_;
    sector_t at = going_back ? back_first_ + back_count_ - done_ - 1 : first_ + done_;
    char stop[160];
    std::snprintf(stop, sizeof stop, "\n%s: stopped at sector %llu%s\n", prog_name(),
                  static_cast<unsigned long long>(at), going_back ? ", going backwards" : "");
    text += stop;
    interruption_text(text.data(), text.size());
}
