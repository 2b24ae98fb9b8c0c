// What a run shows while it goes: every line the transfer prints is printed here.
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

// A failed sector: its cause as the volume tells it, then the command's message.
void print_failure(sector_t sector, const std::string& cause) {
    if (!cause.empty()) std::fprintf(stderr, "%s: %s\n", prog_name(), cause.c_str());
    std::fprintf(stderr, "%s: Error %d at Sector %llu\n", prog_name(), 1,
                 static_cast<unsigned long long>(sector));
}

}  // namespace

run_observer::run_observer(bool sectors_shown, bool progress_shown)
    : sectors_shown_(sectors_shown), progress_shown_(progress_shown) {}

run_observer::~run_observer() = default;

void run_observer::begin(sector_t first, sector_t count, bool blocks) {
    first_ = first;
    count_ = count;
    done_ = 0;
    progress_shown_ = progress_shown_ && blocks;
    started_ = shown_at_ = clock_hundredths();
}

void run_observer::moved(sector_t first, sector_t n) {
    if (sectors_shown_ && !backwards_) print_sector_lines(first, n);
}

void run_observer::reached(sector_t done) {
    done_ = done;
    show_progress(false);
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
    show_progress(true);
}

// XBATCH=1 shows how far a run of blocks has come. It is told of every block moved, so a
// slow device or a slow pipe still shows its progress; it prints at most about ten lines a
// second, each over the one before, and at the run's end the count reached on a line of
// its own.
void run_observer::show_progress(bool last) {
    if (!progress_shown_) return;
    int64_t now = clock_hundredths();
    if (!last && now - shown_at_ < 10) return;
    shown_at_ = now;
    std::fprintf(stderr, "%llu of %llu sectors%c", static_cast<unsigned long long>(done_),
                 static_cast<unsigned long long>(count_), last ? '\n' : '\r');
}
