#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "args/args.h"
#include "cmd/cmd.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace {

// A run of fewer than 128 sectors moves through one buffer of the whole run, a sector per
// call: mode W reads its file whole first, mode R writes it whole last. Longer runs move
// through one block of block_sectors, a block per call, the file read or written block by
// block: memory stays bounded whatever the count. Both are the one loop of move_run.
constexpr sector_t whole_run_limit = 128;
constexpr sector_t block_sectors = 2048;     // 1 MiB: as fast as larger blocks, cache-friendly
constexpr sector_t window_sectors = 131072;  // 64 MiB of data between two flushes

// The command's messages appear only while debug_level is above 0.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...) {
    if (debug_level() <= 0) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// The progress line printed before each sector; for sectors that moved as a block, the
// lines of all of them (the same text as sector by sector), a few thousand a write.
void report_sectors(sector_t first, sector_t count) {
    if (debug_level() <= 0) return;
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

// A failed sector: its cause as the drive tells it, then the command's message.
void report_failure(sector_t sector, int result) {
    if (debug_level() <= 0) return;
    if (!drive_last_error().empty())
        std::fprintf(stderr, "%s: %s\n", prog_name(), drive_last_error().c_str());
    std::fprintf(stderr, "%s: Error %d at Sector %llu\n", prog_name(), result,
                 static_cast<unsigned long long>(sector));
}

// XBATCH=1 shows how far a run of blocks has come. The meter is told of every block moved,
// so a slow device or a slow pipe still shows its progress; it prints at most about ten
// lines a second, each over the one before, and at the run's end the count reached on a
// line of its own.
class progress_meter {
  public:
    progress_meter(sector_t total, bool shown)
        : total_(total), shown_(shown && xbatch() == 1), time_(clock_hundredths()) {}
    // `n` more sectors have moved.
    void moved(sector_t n) { update(done_ + n); }
    // The run has moved `done` sectors (fewer than told, when sectors are done again).
    void update(sector_t done) { show(done, false); }
    void finish(sector_t done) { show(done, true); }

  private:
    void show(sector_t done, bool last) {
        done_ = done;
        if (!shown_) return;
        int64_t now = clock_hundredths();
        if (!last && now - time_ < 10) return;
        time_ = now;
        std::fprintf(stderr, "%llu of %llu sectors%c", static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(total_), last ? '\n' : '\r');
    }

    sector_t total_;
    bool shown_;
    int64_t time_;
    sector_t done_ = 0;
};

struct transfer_job {
    bool read;  // mode R
    int drive;
    sector_t first, count;
    const std::string& file_name;
};

// How a run moves: the sectors its buffer holds, and how the drive is called.
struct run_plan {
    sector_t block;     // sectors of the buffer
    sector_t window;    // sectors of data moved between two flushes and progress reports
    bool sector_calls;  // a sector per call (the run of fewer than 128 sectors)
    // Mode W from a file that cannot seek (a pipe, a character device): its bytes can be
    // read once only. Each block is read whole before any of its sectors is written, so a
    // block done again sector by sector comes from the buffer; a window whose flush fails
    // cannot be done again.
    bool stream;
    // Mode W from a file whose bytes the run's sectors overlap: a sector written may be a
    // byte of the source not read yet, so what was read is never read again. Each block
    // is flushed on its own and done again from the buffer when it fails; the kernel does
    // not copy. Where the target lies further on than the source, the run goes backwards,
    // from its last block to its first.
    bool overlap;
    bool backwards;
};

// The run's file while the loop reads or writes it. Sector i of the run is byte i × 512 of
// the file; a file that cannot seek (a pipe) is read or written one block after the other.
struct run_file {
    FILE* stream = nullptr;
    int handle = -1;        // −1: the loop leaves the file alone, the buffer holds the run
    bool seekable = false;  // reached at byte offsets
    bool regular = false;   // a regular file: mode R leaves the run's holes as its own
    bool failed = false;    // mode R: a write failed; nothing more is written
    sector_t next = 0;      // a file that cannot seek: the sector of the run it gives next
};

// What the loop has done so far.
struct run_state {
    sector_t done = 0;  // sectors moved from the run's start
    int status = status_done;
    sector_t failed = 0;      // the sector that failed, when the status is a sector's
    bool kernel_copy = true;  // cleared once the kernel cannot copy between the two
    // Mode W: the run's sectors loaded..loaded + held − 1 are in the buffer.
    sector_t loaded = 0, held = 0;
};

int cannot_open(const transfer_job& job, int status) {
    report("Cannot open file '%s' (%s)\n", job.file_name.c_str(), std::strerror(errno));
    return status;
}

// Opens the file that mode R writes; the drive's own backing is never opened for writing.
FILE* open_output(const transfer_job& job) {
    if (drive_backing_named(job.drive, job.file_name.c_str())) {
        errno = EBUSY;
        return nullptr;
    }
    return fopen_(job.file_name.c_str(), "wb");
}

// Opens the file that mode W reads: never a directory, which has no bytes to give. Its
// facts in `facts`.
FILE* open_input(const transfer_job& job, file_facts& facts) {
    FILE* f = fopen_(job.file_name.c_str(), "rb");
    if (f && handle_facts(stream_slot(f), facts) && facts.kind == file_kind::directory) {
        fclose_(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

// A block buffer that mem_free releases however the command ends.
struct block {
    unsigned char* data;
    explicit block(size_t size) : data(static_cast<unsigned char*>(mem_alloc(size, "sectr"))) {}
    ~block() {
        if (data) mem_free(data);
    }
    block(const block&) = delete;
    block& operator=(const block&) = delete;
};

// Sectors at..at + n − 1 of the run between the file and the buffer: false when they do
// not move whole. A file that cannot seek gives its sectors once, in order: what it gave is
// never asked of it again, and after a shortfall it gives nothing more.
bool read_file(run_file& file, sector_t at, sector_t n, unsigned char* buffer) {
    size_t bytes = n * sector_size;
    if (file.seekable) return handle_read_at(file.handle, buffer, bytes, at * sector_size) == bytes;
    if (at != file.next) return false;
    bool whole = block_read_full(file.handle, buffer, bytes) == bytes;
    file.next = whole ? at + n : sector_limit;
    return whole;
}

void write_file(run_file& file, sector_t at, sector_t n, const unsigned char* buffer) {
    size_t bytes = n * sector_size;
    if (file.handle < 0 || file.failed) return;
    file.failed = (file.seekable ? handle_write_at(file.handle, buffer, bytes, at * sector_size)
                                 : block_write_full(file.handle, buffer, bytes)) != bytes;
}

// True when the n bytes are all zero: such a block is left as a hole, as its source's holes
// are. Data without zeros is told from its first bytes.
bool all_zero(const unsigned char* bytes, size_t n) {
    return n == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, n - 1) == 0);
}

// Sectors at..at + n − 1 of mode R's file, zeros: a hole where the file is a regular one,
// which is what a failed sector, a hole of the drive or a block of zeros leaves; written
// zeros into a pipe or device. The buffer is overwritten.
void write_zeros(run_file& file, sector_t at, sector_t n, unsigned char* buffer) {
    int extended = file.failed ? 1 : handle_zero_extend(file.handle, (at + n) * sector_size);
    file.failed = file.failed || extended < 0;
    if (extended != 0) return;
    std::memset(buffer, 0, block_sectors * sector_size);
    for (sector_t s = at; s < at + n && !file.failed; s += block_sectors) {
        write_file(file, s, std::min(block_sectors, at + n - s), buffer);
    }
}

// Mode W: the buffer's copy of sectors at..at + n − 1 of the run, read from the file first
// where the buffer does not hold them all; nullptr when the file does not give them.
unsigned char* source_sectors(run_file& file, sector_t at, sector_t n, unsigned char* buffer,
                              run_state& state) {
    if (at < state.loaded || at + n > state.loaded + state.held) {
        if (!read_file(file, at, n, buffer)) return nullptr;
        state.loaded = at;
        state.held = n;
    }
    return buffer + (at - state.loaded) * sector_size;
}

// Sectors s..s + n − 1 of the run, one block of data: copied by the kernel between two
// regular files where it can, else through the buffer, where a block that holds only zeros
// is made zero on its target as a hole is. The sectors moved, fewer when one falls short.
sector_t move_block(const transfer_job& job, const run_plan& plan, run_file& file, sector_t s,
                    sector_t n, unsigned char* buffer, run_state& state) {
    if (state.kernel_copy && !plan.overlap && file.seekable && !file.failed) {
        uint64_t offset = s * sector_size;
        int64_t got = job.read ? drive_copy_out(job.drive, job.first + s, n, file.handle, offset)
                               : drive_copy_in(job.drive, job.first + s, n, file.handle, offset);
        if (got >= 0) return static_cast<sector_t>(got);
        state.kernel_copy = false;
    }
    const size_t bytes = n * sector_size;
    if (job.read) {
        if (drive_read(job.drive, job.first + s, n, buffer) != 0) return 0;
        if (all_zero(buffer, bytes)) {
            write_zeros(file, s, n, buffer);
        } else {
            write_file(file, s, n, buffer);
        }
        return n;
    }
    const unsigned char* data = source_sectors(file, s, n, buffer, state);
    if (!data) return 0;
    bool written = all_zero(data, bytes) ? drive_zero(job.drive, job.first + s, n) == n
                                         : drive_write(job.drive, job.first + s, n, data) == 0;
    return written ? n : 0;
}

// Sectors s..s + n − 1 of the run, a hole of the source: not read, but made zero on the
// target without writing it where the target allows (mode R leaves a hole in a regular
// file, mode W punches one into an image file). The sectors made zero, fewer when one
// falls short.
sector_t move_hole(const transfer_job& job, run_file& file, sector_t s, sector_t n,
                   unsigned char* buffer) {
    if (!job.read) return drive_zero(job.drive, job.first + s, n);
    write_zeros(file, s, n, buffer);
    return n;
}

// The sectors from `at` on, at most n, that the run's source keeps alike: all in a hole or
// all data (mode R's source is the drive, mode W's the file). A run onto its own source
// changes its source as it goes, and a stream tells no holes: both read every block.
sector_t source_extent(const transfer_job& job, const run_plan& plan, const run_file& file,
                       sector_t at, sector_t n, bool& hole) {
    hole = false;
    if (plan.overlap || plan.stream) return n;
    return job.read ? drive_extent(job.drive, job.first + at, n, hole)
                    : file_extent(file.handle, at * sector_size, n, hole);
}

// The sectors from `at` on, at most n, that move between two flushes and progress reports:
// the plan's window of data and the holes of the source among them, which cost little to
// move and to flush where the target keeps them without writing (a regular file of mode R;
// the drive of mode W, whose rare fallback of writing them only makes the window long).
// Into a pipe or device mode R writes a hole's zeros, which count as data. A run that reads
// every block (a sector a call, or onto its own source) moves its window as it is.
sector_t window_at(const transfer_job& job, const run_plan& plan, const run_file& file, sector_t at,
                   sector_t n) {
    if (plan.sector_calls || plan.overlap) return std::min(plan.window, n);
    sector_t span = 0;
    for (sector_t data = 0; span < n && data < plan.window;) {
        bool hole = false;
        sector_t extent = source_extent(job, plan, file, at + span, n - span, hole);
        if (!hole || (job.read && !file.regular)) {
            extent = std::min(extent, plan.window - data);
            data += extent;
        }
        span += extent;
    }
    return span;
}

// Up to `count` sectors of the run from `at` on, one extent of the source after the other:
// a hole at once, data a block at a time; stopping at the first block or hole that falls
// short. The meter hears of each. The sectors moved: from `at` on, or backwards down from
// at + count (a run onto its own source, which is one extent of data). Written sectors are
// not flushed yet.
sector_t move_blocks(const transfer_job& job, const run_plan& plan, run_file& file, sector_t at,
                     sector_t count, unsigned char* buffer, run_state& state,
                     progress_meter& meter) {
    sector_t moved = 0;
    while (moved < count) {
        bool hole = false;
        const sector_t extent = source_extent(job, plan, file, at + moved, count - moved, hole);
        if (hole) {
            sector_t got = move_hole(job, file, at + moved, extent, buffer);
            moved += got;
            meter.moved(got);
            if (got < extent) break;
            continue;
        }
        for (const sector_t end = moved + extent; moved < end;) {
            sector_t n = std::min(plan.block, end - moved);
            sector_t s = plan.backwards ? at + count - moved - n : at + moved;
            sector_t got = move_block(job, plan, file, s, n, buffer, state);
            moved += got;
            meter.moved(got);
            if (got < n) return moved;
        }
    }
    return moved;
}

// Sectors at..at + n − 1 of the run the slow way, a sector per call, each flushed when
// written, up to the first that fails, so that it is found exactly. Forward, each progress
// line is printed before its sector and a failure at once; backwards (from the last sector
// down) the caller reports. Mode W takes the sectors from the buffer where it holds them,
// else from the file. The sectors moved; the state receives the failure, or 5 when mode W's
// file ends early (it shrank during the run).
sector_t move_slowly(const transfer_job& job, const run_plan& plan, run_file& file, sector_t at,
                     sector_t n, unsigned char* buffer, run_state& state) {
    unsigned char* from = buffer;
    if (!job.read && file.handle >= 0 && !(from = source_sectors(file, at, n, buffer, state))) {
        state.status = status_short_file;
        return 0;
    }
    sector_t moved = 0;
    for (; moved < n; ++moved) {
        sector_t k = plan.backwards ? n - 1 - moved : moved;
        sector_t sector = job.first + at + k;
        unsigned char* slot = from + k * sector_size;
        if (!plan.backwards) report_sectors(sector, 1);
        int16_t result = job.read ? sector_read(job.drive, sector, 1, slot)
                                  : sector_write(job.drive, sector, 1, slot);
        if (result != 0) {
            if (!plan.backwards) report_failure(sector, result);
            state.status = result;
            state.failed = sector;
            break;
        }
    }
    if (job.read) write_file(file, at, moved, buffer);
    return moved;
}

// The sectors past the end of the drive's volume fail at once, so blocks stop there.
sector_t reachable(const transfer_job& job, int64_t volume, sector_t at, sector_t n) {
    sector_t sector = job.first + at;
    return volume > 0 && static_cast<sector_t>(volume) > sector
               ? std::min<sector_t>(n, static_cast<sector_t>(volume) - sector)
               : 0;
}

// Mode W onto its own source further on: the sectors up to the volume's end, from the last
// block back to the first, so that each block of the source is read before any sector
// written covers it. Progress lines and a failure are printed afterwards, as a forward run
// of the same outcome prints them; the failing sector is the highest that fails, and the
// sectors after it have been written. The sectors past the volume's end are left to the
// forward loop, which fails at the first of them.
void move_backwards(const transfer_job& job, const run_plan& plan, run_file& file,
                    unsigned char* buffer, run_state& state, progress_meter& meter) {
    const sector_t total = reachable(job, drive_volume_sectors(job.drive, true), 0, job.count);
    sector_t left = total;
    while (left > 0 && state.status == status_done) {
        // As forward: a block whose write or flush fails is done again sector by sector,
        // each sector flushed on its own.
        sector_t window = std::min(plan.window, left);
        sector_t moved = move_blocks(job, plan, file, left - window, window, buffer, state, meter);
        if (moved > 0 && drive_flush(job.drive) != 0) moved = 0;
        left -= moved;
        if (moved < window) {
            sector_t n = std::min(plan.block, left);
            left -= move_slowly(job, plan, file, left - n, n, buffer, state);
        }
        meter.update(total - left);
    }
    if (state.status == status_done) {
        report_sectors(job.first, total);
        state.done = total;
    } else if (state.status != status_short_file) {
        report_sectors(job.first, state.failed - job.first + 1);
        report_failure(state.failed, state.status);
    }
}

// A stream's window whose flush failed: its sectors cannot be read again to be written
// anew, so none of them is known to be on the device and the run fails at the first.
void stream_flush_failed(const transfer_job& job, sector_t at, int result, run_state& state) {
    sector_t sector = job.first + at;
    report_sectors(sector, 1);
    report_failure(sector, result);
    state.status = result;
    state.failed = sector;
}

// The one transfer loop. Sectors move between the drive and the buffer, and between the
// buffer and the file while the run's file is open: a window of blocks at a time (or the
// kernel's copy of each block), then the window's progress lines; a window that falls
// short goes on the slow way from where it stopped to the end of that block. Written
// sectors reach the device once per window: a flush for every block would wait for the
// device hundreds of times a second. A window whose flush fails is done again from its
// start, the first block sector by sector, each sector flushed on its own. A stream that
// ends inside a block ends the run there with 5, the blocks before it written and
// flushed, none of its own. The run of fewer than 128 sectors is one block moved the slow
// way; a run onto its own source may first go backwards.
void move_run(const transfer_job& job, run_plan plan, run_file& file, unsigned char* buffer,
              run_state& state) {
    progress_meter meter(job.count, !plan.sector_calls);
    if (plan.backwards) move_backwards(job, plan, file, buffer, state, meter);
    plan.backwards = false;  // what is left fails at the volume's end
    const int64_t volume = plan.sector_calls ? 0 : drive_volume_sectors(job.drive, !job.read);
    while (state.done < job.count && state.status == status_done) {
        sector_t at = state.done, rest = job.count - at;
        sector_t window = window_at(job, plan, file, at, rest);
        sector_t moved = 0;
        if (!plan.sector_calls) {
            moved = move_blocks(job, plan, file, at, reachable(job, volume, at, window), buffer,
                                state, meter);
            int flushed = !job.read && moved > 0 ? drive_flush(job.drive) : 0;
            if (flushed != 0 && plan.stream) {
                stream_flush_failed(job, at, flushed, state);
                break;
            }
            if (flushed != 0) moved = 0;
            report_sectors(job.first + at, moved);
            state.done += moved;
        }
        if (moved < window) {
            sector_t block_end = std::min(plan.block - moved % plan.block, window - moved);
            state.done += move_slowly(job, plan, file, state.done, block_end, buffer, state);
        }
        meter.update(state.done);
        // Once mode R's file has failed the status is 105 whatever follows; the sectors are
        // still read while their progress lines show, as in a run that writes its file at
        // the end.
        if (file.failed && debug_level() <= 0) break;
    }
    meter.finish(state.done);
}

// The run of fewer than 128 sectors, step by step as the command was first written: mode W
// reads its file whole and closes it before the first sector; mode R reads its sectors,
// then opens the file and writes the whole buffer, zeros from a failed sector on.
int whole_run(const transfer_job& job) {
    size_t size = job.count * sector_size;
    block buffer(size);
    if (!buffer.data) return status_no_memory;
    if (!job.read) {
        file_facts facts;
        FILE* f = open_input(job, facts);
        if (!f) return cannot_open(job, status_cannot_read);
        size_t got = block_read_full(stream_slot(f), buffer.data, size);
        fclose_(f);
        if (got != size) {
            report("Read Error in '%s'\n", job.file_name.c_str());
            return status_short_file;
        }
    }
    run_file file;
    run_state state;
    move_run(job, run_plan{job.count, job.count, true, false, false, false}, file, buffer.data,
             state);
    if (job.read) {
        FILE* f = open_output(job);
        if (!f) return cannot_open(job, status_cannot_write);
        size_t written = block_write_full(stream_slot(f), buffer.data, size);
        fclose_(f);
        if (written != size) {
            report("Write Error in '%s'\n", job.file_name.c_str());
            return status_write_error;
        }
    }
    return state.status;
}

// Opens the file of a run of blocks: mode R's before the first sector, as nowhere else
// could the blocks go; mode W's checked before the first sector to hold the whole run where
// its size is known (a regular file, a block device). A source whose size is not known (a
// pipe, a character device) is read block by block as the run goes: memory and the temp
// directory stay free of it, however long the run. 0, or the status of the failure
// (reported).
int open_run_file(const transfer_job& job, run_file& file) {
    file_facts facts;
    file.stream = job.read ? open_output(job) : open_input(job, facts);
    if (!file.stream) return cannot_open(job, job.read ? status_cannot_write : status_cannot_read);
    file.handle = stream_slot(file.stream);
    bool facts_known = handle_facts(file.handle, facts);
    file.regular = facts_known && facts.kind == file_kind::regular;
    file.seekable = file.regular || (facts_known && facts.kind == file_kind::block_device);
    if (job.read || !file.seekable || facts.size >= job.count * sector_size) return status_done;
    report("Read Error in '%s'\n", job.file_name.c_str());
    return status_short_file;
}

// A run of 128 sectors or more, a block at a time. The results are those of the run
// sector by sector: the same first failing sector, the same messages in the same order, in
// mode R a file of count × 512 bytes with zeros from the failed sector on, in mode W no
// sector written unless the file holds the whole run; a stream, whose size is known only
// at its end, leaves the blocks it gave whole before it ended written.
int block_run(const transfer_job& job) {
    block buffer(block_sectors * sector_size);
    if (!buffer.data) return status_no_memory;
    run_file file;
    int status = open_run_file(job, file);
    run_state state;
    if (status == status_done) {
        // A pipe or a character device is never the drive's backing.
        bool stream = !job.read && !file.seekable;
        source_overlap overlap =
            job.read || stream || drive_volume_sectors(job.drive, true) < 0
                ? source_overlap::apart
                : drive_source_overlap(job.drive, file.handle, job.first, job.count * sector_size);
        bool apart = overlap == source_overlap::apart;
        run_plan plan{block_sectors, apart ? window_sectors : block_sectors, false, stream,
                      !apart,        overlap == source_overlap::target_after};
        move_run(job, plan, file, buffer.data, state);
        if (job.read && state.done < job.count) {
            write_zeros(file, state.done, job.count - state.done, buffer.data);
        }
        status = state.status;
    }
    if (file.stream) fclose_(file.stream);
    if (file.failed) {
        report("Write Error in '%s'\n", job.file_name.c_str());
        return status_write_error;
    }
    if (state.status == status_short_file) report("Read Error in '%s'\n", job.file_name.c_str());
    return status;
}

// The first sector and the count by the toolkit's number rule, in 64 bits: a number whose
// digits pass 2^63 − 1 is out of range, and so is a run that would end past sector_limit
// (its bytes could not be addressed). 0 with the values set, or the status (reported).
int parse_run(const char* const* args, sector_t& first, sector_t& count) {
    int64_t start = 0, n = 0;
    if (!parse_wide_number(args[3], start) || start >= static_cast<int64_t>(sector_limit)) {
        report("%s: Start '%s' is out of range\n", prog_name(), args[3]);
        return status_bad_start;
    }
    if (start < 0) {
        report("%s: Start '%lld' cannot be negative\n", prog_name(), static_cast<long long>(start));
        return status_bad_start;
    }
    if (!parse_wide_number(args[4], n) || n > static_cast<int64_t>(sector_limit) - start) {
        report("%s: Count '%s' is out of range\n", prog_name(), args[4]);
        return status_bad_count;
    }
    if (n <= 0) {
        report("%s: Count '%lld' cannot be negative or zero\n", prog_name(),
               static_cast<long long>(n));
        return status_bad_count;
    }
    first = static_cast<sector_t>(start);
    count = static_cast<sector_t>(n);
    return status_done;
}

char upper(char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
}

}  // namespace

int16_t sector_read(int drive, sector_t first, sector_t count, void* buffer) {
    return static_cast<int16_t>(drive_read(drive, first, count, buffer));
}

int16_t sector_write(int drive, sector_t first, sector_t count, const void* buffer) {
    int result = drive_write(drive, first, count, buffer);
    return static_cast<int16_t>(result != 0 ? result : drive_flush(drive));
}

int sector_command(const char* const* args) {
    char mode = upper(args[1][0]);
    if (mode != 'R' && mode != 'W') show_usage();

    char letter = upper(args[2][0]);
    sector_t first = 0, count = 0;
    int status = status_done;
    if (letter < 'A' || letter > 'Z') {
        report("%s: drive letter '%c' out of range (A-Z)\n", prog_name(), letter);
        status = status_failed;
    } else if ((status = parse_run(args, first, count)) == status_done) {
        // The name is used whole: host paths are long, and a cut name would open another
        // file.
        std::string file_name = args[5];
        transfer_job job{mode == 'R', letter - 'A', first, count, file_name};
        status = count < whole_run_limit ? whole_run(job) : block_run(job);
    }
    report("Return=%d\n", status);
    std::fflush(stderr);
    return status;
}

void sectr_main(int argc, char** argv) {
    startup(argc, argv);
    do_arg(argc, argv);
    if (arg_count() != 6) show_usage();
    process_exit(sector_command(arg_list()));
}
