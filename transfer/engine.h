// Inside transfer/ only: the run's file, its buffer, its plan, and the engine whose one loop
// moves the run. Sector `at` of the run is sector first + at of the volume and byte
// at × 512 of the file.
#pragma once

#include <cstdio>
#include <map>
#include <vector>

#include "transfer/transfer.h"

// Runs shorter than this move through one buffer of the whole run (but a rescue, which
// writes its file as it goes); XBATCH shows the progress of the others.
constexpr sector_t whole_run_limit = 128;

// The transfer buffer: one block of sectors, and which sectors of the run it holds. Mode W
// reads a block of its source once: sectors done again come from here, which a pipe and a
// run onto its own source need (the one cannot be read twice, the other has changed).
class run_buffer {
  public:
    explicit run_buffer(sector_t sectors);
    ~run_buffer();
    run_buffer(const run_buffer&) = delete;
    run_buffer& operator=(const run_buffer&) = delete;

    unsigned char* data() const { return data_; }
    sector_t capacity() const { return capacity_; }
    // The run's sectors at … at + n − 1 when the buffer holds them all; else nullptr.
    unsigned char* holding(sector_t at, sector_t n) const;
    // The buffer now holds the run's sectors from `at` on, `n` of them, at its start.
    void hold(sector_t at, sector_t n);

  private:
    unsigned char* data_;
    sector_t capacity_;
    sector_t first_ = 0, held_ = 0;
};

// The run's file, where sector i of the run is byte i × 512.
class run_file {
  public:
    enum class kind {
        // The run of one buffer: the buffer is the file while the run goes, read from it
        // whole before the run (mode W) and written to it whole after the run (mode R).
        whole,
        seekable,  // a regular file or a block device, reached at byte offsets
        stream,    // a pipe or a character device, read or written in order, once
    };

    run_file() = default;
    ~run_file();
    run_file(const run_file&) = delete;
    run_file& operator=(const run_file&) = delete;

    // Mode W: opens the file to read it; never a directory, which has no bytes to give. The
    // run of one buffer (`whole`) reads it whole into `buffer` and closes it. done,
    // cannot_open (errno set) or short_file.
    run_end open_source(const std::string& name, bool whole, sector_t count, run_buffer& buffer);
    // Mode R: opens the file to write it, never the backing of the drive of `letter` under
    // any name (EBUSY). The run of one buffer opens it only in store(). `in_place`: the file
    // exists and keeps what the run does not write (a rescue that goes on from its map); it
    // is neither cut nor made new, and is given count × 512 bytes at least. done or
    // cannot_create (errno set).
    run_end open_target(const std::string& name, char letter, bool whole, run_buffer& buffer,
                        bool in_place = false, sector_t count = 0);
    // The run of one buffer, mode R: opens the file and writes the buffer's `count` sectors
    // into it. done, cannot_create (errno set) or file_not_written.
    run_end store(const std::string& name, char letter, sector_t count);
    // Closes the file; mode R: file_not_written when any write failed, else done.
    run_end close();

    kind what() const { return kind_; }
    int handle() const { return handle_; }
    // Mode R: the file is written in place (see open_target), where it can be: a pipe opened
    // in place is written in order all the same, every sector of it.
    bool in_place() const { return in_place_; }
    // Where mode R leaves zeros as holes: a new regular file.
    bool keeps_holes() const { return regular_ && !in_place_; }
    // The sectors of the blocks in which a new regular file keeps its holes; 0 for a pipe, a
    // device or a file written in place, which are given every zero.
    sector_t hole_sectors() const { return keeps_holes() ? hole_sectors_ : 0; }
    // Mode R: a write has failed; nothing more is written, and the run ends with 105.
    bool failed() const { return failed_; }

    // Mode W: the run's sectors at … at + n − 1 into `into`: false when the file does not
    // give them whole. A stream gives its sectors once, in order: what it gave is never
    // asked of it again, and after a shortfall it gives nothing more.
    bool read(sector_t at, sector_t n, unsigned char* into);
    // Mode R: the run's sectors at … at + n − 1 from `from`.
    void write(sector_t at, sector_t n, const unsigned char* from);
    // Mode R: the run's sectors at … at + n − 1 as zeros: a hole in a regular file (which
    // needs no scratch), written zeros in a pipe or device (from `scratch`, a block of
    // `scratch_sectors`, overwritten).
    void zero(sector_t at, sector_t n, unsigned char* scratch, sector_t scratch_sectors);
    // Mode W: how the file keeps the sectors from `at` on, at most n: its holes.
    sector_extent extent(sector_t at, sector_t n) const;

  private:
    FILE* stream_ = nullptr;
    int handle_ = -1;
    kind kind_ = kind::whole;
    bool regular_ = false;
    bool in_place_ = false;
    bool failed_ = false;
    sector_t hole_sectors_ = 8;
    uint64_t length_ = 0;              // a regular file: the length its holes at the end give it
    unsigned char* memory_ = nullptr;  // the run of one buffer: its buffer
    sector_t next_ = 0;                // a stream to read: the sector of the run it gives next
};

// How the run moves, fixed before its first sector.
struct run_plan {
    sector_t block;   // sectors a mover moves at most in one call
    sector_t window;  // sectors of data between two flushes and progress reports
    bool per_sector;  // the run of fewer than 128 sectors: a sector a call, each flushed
    bool holes;   // the source's holes are asked (the drive's; not mode W's stream or own source)
    bool clones;  // the file system may clone (not between a run and its own source)
    bool stream;  // mode W from a stream: a window whose flush fails cannot be redone
    bool backwards;  // mode W onto its own source further on: from the last block back
    bool rescue;     // mode R: a sector that cannot be read is tried again, then left as zeros
    bool verify;     // mode W: what is written is read back after each flush and compared
};

// The map of a rescue (KERESCUE=<file>): which bytes of the volume the runs have read ('+'),
// found bad ('-') or not tried ('?', or another tool's phases), by their positions on the
// drive, in the mapfile format rescue tools share. Written as the run goes.
class rescue_map {
  public:
    // `clock` as the observer's: null for the system's.
    explicit rescue_map(int64_t (*clock)() = nullptr);
    ~rescue_map();
    rescue_map(const rescue_map&) = delete;
    rescue_map& operator=(const rescue_map&) = delete;

    // Opens the map `name`, read and written in place where it exists (never through another
    // user's link in a shared folder), created exclusively where it does not, never the
    // backing of the drive of `letter` (EBUSY), and locks it for the run (EBUSY while another
    // run holds it): done, or cannot_create with errno (EINVAL: the file holds no map).
    run_end open(const std::string& name, char letter);
    // The map held blocks: the run goes on from it, into the file it was made with.
    bool resuming() const { return resuming_; }
    // True when the map is the file behind `handle`.
    bool same_file(int handle) const;
    // The stretch of sectors from `sector` on, at most n (at least 1), that the map marks
    // all finished or all not: its length, and in `finished` which.
    sector_t stretch(sector_t sector, sector_t n, bool& finished) const;
    // The map covers the volume up to sector `end` at least: what it did not is not tried.
    void reach(sector_t end);
    // Sectors first … first + n − 1 have the status '+', '-' or '?'.
    void mark(sector_t first, sector_t n, char status);
    // Writes the map when a second has passed since it last did, or at once when `last`:
    // false once it could not be written.
    bool save(bool last);
    bool failed() const { return failed_; }
    // The last save and the close: done, or file_not_written.
    run_end close();
    const std::string& name() const { return name_; }

  private:
    bool parse();
    uint64_t covered() const;

    struct block {
        uint64_t size;
        char status;
    };
    std::map<uint64_t, block> blocks_;  // by byte position, each following the one before
    int64_t (*clock_)();
    std::string name_;
    FILE* stream_ = nullptr;
    int handle_ = -1;
    size_t written_ = 0;  // the length of the file's text
    int64_t saved_at_ = 0;
    bool resuming_ = false, changed_ = false, failed_ = false;
};

// What mode W wrote since its last flush, to compare with what the device gives back: a
// hash of each sector of data, and the stretches made zero.
class written_record {
  public:
    written_record();
    ~written_record();
    written_record(const written_record&) = delete;
    written_record& operator=(const written_record&) = delete;

    // The run's sectors at … at + n − 1 were written from `bytes`, or made zero (null).
    void add(sector_t at, sector_t n, const unsigned char* bytes);
    void clear();

    // The outcome of a check: whether a sector failed, which (a sector of the run), and why.
    struct check_result {
        bool failed = false;
        sector_t at = 0;
        std::string cause;
    };
    // Reads every sector recorded back from `drive`, where the run's sector 0 is sector
    // `first`, bypassing the page cache, and compares: the lowest sector that differs or
    // cannot be read, or the highest with `highest`. Forgets what it checked.
    check_result check(volume& drive, sector_t first, bool highest);

  private:
    static constexpr size_t no_hashes = SIZE_MAX;  // a stretch made zero
    struct stretch {
        sector_t at, count;
        size_t hash;  // index of its first sector's hash, or no_hashes
    };
    std::vector<stretch> stretches_;
    std::vector<uint64_t> hashes_;
    unsigned char* buffer_ = nullptr;  // the sectors read back, aligned for direct reads
};

// A stretch of the run that one mover moves: data (a block at most), a hole of the source,
// or sectors a rescue's file holds already (its map marks them finished): left as they are.
enum class piece_kind { data, hole, kept };

struct run_piece {
    sector_t at, count;
    piece_kind kind;
};

// What the movers did with a window: the sectors moved from its near end (its first
// sector, or its last when the run goes backwards), and the end of the piece that fell short
// counted the same way, up to which the rest is moved sector by sector.
struct window_moved {
    sector_t moved;
    sector_t short_end;
};

// The loop over one run. Its state is its own; each step returns what it did.
class run_engine {
  public:
    // `map`: a rescue's map, or null.
    run_engine(const sector_run& run, const run_plan& plan, volume& drive, run_file& file,
               run_buffer& buffer, run_observer& observer, rescue_map* map = nullptr);
    // Moves the run; afterwards done() sectors have moved from its start, and failed() or
    // short_source() tell why not all. A rescue moves the sectors it cannot read as zeros:
    // bad() counts them.
    void go();
    sector_t done() const { return done_; }
    bool failed() const { return failed_; }
    bool short_source() const { return short_source_; }
    sector_t bad() const { return bad_; }

  private:
    // loop.cpp: the windows and the loop.
    std::vector<run_piece> window_at(sector_t at, sector_t rest) const;
    std::vector<run_piece> window_below(sector_t end, sector_t span) const;
    window_moved move_window(const std::vector<run_piece>& window, sector_t before, bool backwards);
    void go_forwards();
    sector_t go_backwards(sector_t total);
    // movers.cpp: the mover each piece needs, and the recovery sector by sector.
    sector_t move_piece(const run_piece& piece);
    sector_t move_hole(const run_piece& piece);
    sector_t move_block(const run_piece& piece);
    sector_t move_through_buffer(const run_piece& piece);
    void into_file(sector_t at, sector_t n, const unsigned char* data);
    sector_t move_sectors(sector_t at, sector_t n, bool backwards);
    sectors_done read_sector(sector_t sector, unsigned char* into, int tried);
    const unsigned char* source(sector_t at, sector_t n);
    void fail_at(sector_t at, const std::string& cause);
    sector_t drive_sector(sector_t at) const { return run_.first + at; }

    const sector_run& run_;
    const run_plan plan_;
    volume& drive_;
    run_file& file_;
    run_buffer& buffer_;
    run_observer& observer_;
    bool reading_;  // mode R
    sector_t done_ = 0;
    bool clones_;  // cleared once the file system cannot clone between the two ends
    bool failed_ = false;
    bool short_source_ = false;
    rescue_map* map_;
    bool kept_;  // the map's finished sectors are left as the file holds them
    sector_t bad_ = 0;
    written_record written_;
};
