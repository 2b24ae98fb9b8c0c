// The sector transfer: one run of sectors between a drive's volume and a file, moved in one
// loop over the run's extents, each by the one mover it needs, and the observer that tells
// what the run does (the progress lines of KEDEBUG and XBATCH, and the failure report).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "volume/volume.h"

enum class run_mode {
    read,   // mode R: sectors of the drive into the file
    write,  // mode W: the start of the file onto sectors of the drive
};

// A run described once: its two ends (the drive of `letter`, A–Z, and the file), the first
// sector and the count, and which way the sectors move.
struct sector_run {
    run_mode mode = run_mode::read;
    char letter = 'A';
    sector_t first = 0, count = 0;
    std::string file_name;
    // Mode R (KERESCUE): a sector that cannot be read does not stop the run; it is tried
    // again, then moved as zeros, and the run goes on. `rescue_map` names the run's map, or
    // is empty.
    bool rescue = false;
    std::string rescue_map;
    // Mode W (KEVERIFY): every sector written is read back from the device and compared.
    bool verify = false;
};

// How a run ended: done, or the step that failed.
enum class run_end {
    done,             // every sector moved; in mode R the file written
    sector_failed,    // a sector failed; the observer has reported it
    cannot_open,      // W: the file cannot be opened for reading (file_error tells why)
    short_file,       // W: the file holds fewer than count × 512 bytes (or a pipe ended early)
    no_memory,        // the transfer buffer cannot be had
    cannot_create,    // R: the file cannot be opened for writing (file_error tells why)
    file_not_written  // R: the file could not be written whole
};

struct run_result {
    run_result(run_end e = run_end::done, int error = 0, std::string file = {})
        : end(e), file_error(error), failed_file(std::move(file)) {}
    run_end end = run_end::done;
    int file_error = 0;       // the system's error number of a file that could not be opened
    std::string failed_file;  // the file that failed when it is not the run's (a rescue map)
};

// What a run shows while it goes, on standard error: the progress line of every sector
// moved and each failure with its cause (KEDEBUG), and a progress line of the run a person
// can read (XBATCH=1, runs of 128 sectors or more), which a run ended by SIGINT, SIGTERM or
// SIGHUP finishes with the sector it stopped at. It owns the order of what it prints: a
// run that goes backwards has its lines printed as a forward run of the same outcome
// prints them.
class run_observer {
  public:
    // `clock`: a monotonic clock in hundredths of a second; null for the system's (a test
    // gives its own, to see the rate and the times it prints).
    run_observer(bool sectors_shown, bool progress_shown, int64_t (*clock)() = nullptr);
    run_observer(const run_observer&) = delete;
    run_observer& operator=(const run_observer&) = delete;
    ~run_observer();

    // The run of `count` sectors from `first` begins; `blocks`: it moves by blocks (128
    // sectors or more), whose progress XBATCH shows.
    void begin(sector_t first, sector_t count, bool blocks);
    // Sectors first … first + n − 1 of the drive have moved.
    void moved(sector_t first, sector_t n);
    // The run has moved `done` sectors so far (fewer than told, when sectors are done again).
    void reached(sector_t done);
    // Sector `sector` failed for `cause`; nothing after it moves.
    void failed(sector_t sector, const std::string& cause);
    // A rescue: the progress lines count the bad sectors. Sector `sector` is bad (it could
    // not be read, for `cause`) and the run goes on; the first bad one is reported as a
    // failed sector is.
    void rescuing() { rescuing_ = true; }
    void bad(sector_t sector, const std::string& cause);
    // The sectors from `first` on, `count` of them, move from the last back to the first
    // (a run onto its own source further on): what they show waits until backwards_done,
    // which shows it in a forward run's order: the lines of all of them when they moved
    // whole, up to the highest that failed and its failure, or nothing when the source
    // ended early.
    void backwards(sector_t first, sector_t count);
    void backwards_done(bool whole);
    // The run has ended having moved `done` sectors.
    void finish(sector_t done);

    // True while each sector's fate is shown: a run whose end is decided early (mode R's
    // file failed) still reads its sectors while someone watches them.
    bool watching() const { return sectors_shown_; }

  private:
    void line(const std::string& text, char end);
    void tell_interruption(int64_t now, size_t width);

    bool sectors_shown_, progress_shown_;
    int64_t (*clock_)();
    std::string with_bad(std::string text) const;

    sector_t first_ = 0, count_ = 0, done_ = 0;
    bool rescuing_ = false;
    sector_t bad_ = 0;
    int64_t started_ = 0, shown_at_ = 0;
    size_t shown_width_ = 0;  // the width of the progress line on the screen, 0 after a line feed
    // A backwards part: its sectors, and the highest that failed with its cause.
    bool backwards_ = false;
    sector_t back_first_ = 0, back_count_ = 0;
    bool back_failed_ = false;
    sector_t back_failed_at_ = 0;
    std::string back_cause_;
};

// Moves the run, telling the observer: how it ended. Mode R writes its file even when a
// sector fails (count × 512 bytes, zeros from the failed sector on); mode W writes no
// sector unless the file holds the whole run, except from a pipe, whose blocks are written
// as they come.
run_result transfer(const sector_run& run, run_observer& observer);
