// The sector transfer: one run of sectors between a drive's volume and a file, moved in one
// loop over the run's extents, each by the one mover it needs, and the observer that tells
// what the run does (the progress lines of KEDEBUG and XBATCH, and the failure report).
#pragma once

#include <cstdint>
#include <string>

#include "volume/volume.h"

enum class run_mode {
    read,   // mode R: sectors of the drive into the file
    write,  // mode W: the start of the file onto sectors of the drive
};

// A run described once: its two ends (the drive of `letter`, A–Z, and the file), the first
// sector and the count, and which way the sectors move.
struct sector_run {
    run_mode mode;
    char letter;
    sector_t first, count;
    std::string file_name;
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
    run_end end = run_end::done;
    int file_error = 0;  // the system's error number of a file that could not be opened
};

// What a run shows while it goes, on standard error: the progress line of every sector
// moved and each failure with its cause (KEDEBUG), and a progress line of the run a person
// can read (XBATCH=1, runs of 128 sectors or more). It owns the order of what it prints: a
// run that goes backwards has its lines printed as a forward run of the same outcome
// prints them.
class run_observer {
  public:
    run_observer(bool sectors_shown, bool progress_shown);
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
    void show_progress(bool last);

    bool sectors_shown_, progress_shown_;
    sector_t first_ = 0, count_ = 0, done_ = 0;
    int64_t started_ = 0, shown_at_ = 0;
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
