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

constexpr size_t sector_size = 512;

// Runs of up to 127 sectors move through one buffer of the whole run, a sector per call,
// the file read or written in one piece. Longer runs stream through one buffer of
// block_sectors sectors, a block per call: memory stays bounded whatever the count.
constexpr int32_t streamed_count = 128;
constexpr uint32_t block_sectors = 2048;     // 1 MiB: as fast as larger blocks, cache-friendly
constexpr uint32_t window_sectors = 131072;  // 64 MiB between two flushes of written sectors

// The command's messages appear only while debug_level is above 0.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...) {
    if (debug_level() <= 0) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// The progress line printed before each sector; for a block that moved whole, the lines
// of all its sectors at once (the same text as sector by sector).
void report_sectors(uint32_t first, uint32_t count) {
    if (debug_level() <= 0) return;
    std::string lines;
    char line[32];
    for (uint32_t s = first; s != first + count; ++s) {
        int n =
            std::snprintf(line, sizeof line, "%6ld\r", static_cast<long>(static_cast<int32_t>(s)));
        lines.append(line, static_cast<size_t>(n));
    }
    std::fwrite(lines.data(), 1, lines.size(), stderr);
}

int16_t transfer_result(int result) {
    if (result != 0 && debug_level() > 0 && !drive_last_error().empty()) {
        std::fprintf(stderr, "%s: %s\n", prog_name(), drive_last_error().c_str());
    }
    return static_cast<int16_t>(result);
}

// XBATCH=1 shows how far a long run has come, at most about ten times a second, and
// always once at its end.
class progress_meter {
  public:
    explicit progress_meter(int32_t total) : total_(total), time_(clock_hundredths()) {}
    // `last` shows the count whatever the time, unless it is showing already.
    void update(uint64_t done, bool last = false) {
        int64_t now = clock_hundredths();
        if (xbatch() != 1 || (last ? done == shown_ : now - time_ < 10)) return;
        time_ = now;
        shown_ = done;
        std::fprintf(stderr, "%lu of %lu sectors\r", static_cast<unsigned long>(done),
                     static_cast<unsigned long>(total_));
    }

  private:
    int32_t total_;
    int64_t time_;
    uint64_t shown_ = UINT64_MAX;
};

struct transfer_job {
    bool read;  // mode R
    int drive;
    uint32_t first;
    int32_t count;
    const std::string& file_name;
};

// Opens the file that mode R writes; the drive's own backing is never truncated.
FILE* open_output(const transfer_job& job) {
    if (drive_is_backing(job.drive, job.file_name.c_str())) {
        errno = EBUSY;
        return nullptr;
    }
    return fopen_(job.file_name.c_str(), "wb");
}

int cannot_open(const transfer_job& job, int status) {
    report("Cannot open file '%s' (%s)\n", job.file_name.c_str(), std::strerror(errno));
    return status;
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

// Moves sectors one per call, as the command was first written, up to the first failing
// one: the sectors moved before it, with the status of the failed sector in `status`.
uint32_t sector_by_sector(const transfer_job& job, uint32_t sector, uint32_t count,
                          unsigned char* buffer, int& status) {
    for (uint32_t i = 0; i < count; ++i, ++sector) {
        report_sectors(sector, 1);
        unsigned char* slot = buffer + i * sector_size;
        int16_t result = job.read ? sector_read(job.drive, sector, 1, slot)
                                  : sector_write(job.drive, sector, 1, slot);
        if (result != 0) {
            report("%s: Error %d at Sector %lu\n", prog_name(), result,
                   static_cast<unsigned long>(sector));
            status = result;
            return i;
        }
    }
    return count;
}

// The run of up to 127 sectors, step by step as the command was first written.
int whole_run(const transfer_job& job) {
    size_t size = static_cast<size_t>(job.count) * sector_size;
    block buffer(size);
    if (!buffer.data) return 101;

    if (!job.read) {
        FILE* f = fopen_(job.file_name.c_str(), "rb");
        if (!f) return cannot_open(job, 4);
        size_t got = block_read_full(stream_handle(f), buffer.data, size);
        fclose_(f);
        if (got != size) {
            report("Read Error in '%s'\n", job.file_name.c_str());
            return 5;
        }
    }

    int status = 0;
    sector_by_sector(job, job.first, static_cast<uint32_t>(job.count), buffer.data, status);

    if (job.read) {
        FILE* f = open_output(job);
        if (!f) return cannot_open(job, 104);
        size_t written = block_write_full(stream_handle(f), buffer.data, size);
        fclose_(f);
        if (written != size) {
            report("Write Error in '%s'\n", job.file_name.c_str());
            return 105;
        }
    }
    return status;
}

// The streamed path, which the run's position in the file follows: sector first + i of
// the run is byte i × 512 of the file (mode W reads from a file's start).
uint64_t file_offset(const transfer_job& job, uint32_t sector) {
    return uint64_t{sector - job.first} * sector_size;
}

// Moves up to `count` sectors between the drive and the file a block per call (the kernel
// copies between two regular files where it can; kernel_copy is cleared once it cannot),
// stopping at the first block that falls short. The sectors moved, the file's position
// just after them; written sectors are not yet flushed. Mode R sets file_failed when its
// file cannot be written, and a file of −1 takes nothing.
uint32_t move_blocks(const transfer_job& job, uint32_t sector, uint32_t count, int file,
                     unsigned char* buffer, bool& kernel_copy, bool& file_failed) {
    if (kernel_copy && file >= 0) {
        int64_t n = job.read ? drive_copy_out(job.drive, sector, count, file)
                             : drive_copy_in(job.drive, sector, count, file);
        if (n >= 0) return static_cast<uint32_t>(n);
        kernel_copy = false;
    }
    uint32_t moved = 0;
    while (moved < count) {
        uint32_t n = std::min(block_sectors, count - moved);
        size_t bytes = n * sector_size;
        if (job.read) {
            if (drive_read(job.drive, sector + moved, n, buffer) != 0) break;
            if (file >= 0 && block_write_full(file, buffer, bytes) != bytes) file_failed = true;
        } else if (block_read_full(file, buffer, bytes) != bytes ||
                   drive_write(job.drive, sector + moved, n, buffer) != 0) {
            handle_seek(file, file_offset(job, sector + moved));
            break;
        }
        moved += n;
    }
    return moved;
}

// After a shortfall: one block the slow way, sector by sector, so that the first failing
// sector is found exactly. The sectors moved; `status` receives a failed sector's status,
// or 5 when mode W's file ends early (it shrank during the run).
uint32_t move_slowly(const transfer_job& job, uint32_t sector, uint32_t count, int file,
                     unsigned char* buffer, int& status, bool& file_failed) {
    size_t bytes = count * sector_size;
    if (!job.read && block_read_full(file, buffer, bytes) != bytes) {
        status = 5;
        return 0;
    }
    uint32_t moved = sector_by_sector(job, sector, count, buffer, status);
    bytes = moved * sector_size;
    if (job.read && file >= 0 && block_write_full(file, buffer, bytes) != bytes) file_failed = true;
    return moved;
}

// Mode W needs the whole run before the first sector is written. A source whose size is
// not known beforehand (a pipe, a character device) is spooled whole to an unnamed file
// in the temp directory, so memory stays bounded: the handle to read from, or −1 when the
// source ends early or cannot be spooled.
int spool(int source, uint64_t size, unsigned char* buffer) {
    int spooled = handle_unnamed_temp();
    if (spooled < 0) {
        report("%s: cannot spool the input: %s\n", prog_name(), std::strerror(errno));
        return -1;
    }
    for (uint64_t left = size; left > 0;) {
        size_t want = std::min<uint64_t>(left, block_sectors * sector_size);
        size_t got = block_read_full(source, buffer, want);
        if (got != want) break;
        if (block_write_full(spooled, buffer, want) != want) {
            report("%s: cannot spool the input: %s\n", prog_name(), std::strerror(errno));
            break;
        }
        left -= want;
        if (left == 0 && handle_seek(spooled, 0)) return spooled;
    }
    handle_close(spooled);
    return -1;
}

// The zeros of mode R's file from a failed sector to the end of the run: a hole where the
// file allows it, so a run that fails early does not fill the disk with zeros.
bool write_zeros(int file, uint64_t bytes, unsigned char* buffer) {
    int extended = handle_zero_extend(file, bytes);
    if (extended != 0) return extended > 0;
    std::memset(buffer, 0, block_sectors * sector_size);
    for (uint64_t left = bytes; left > 0;) {
        size_t n = std::min<uint64_t>(left, block_sectors * sector_size);
        if (block_write_full(file, buffer, n) != n) return false;
        left -= n;
    }
    return true;
}

// A run of 128 sectors or more, streamed block by block. The results are those of the
// whole run: the same first failing sector, the same messages in the same order, in
// mode R a file of count × 512 bytes with zeros from the failed sector on, in mode W no
// sector written unless the file holds the whole run.
int streamed_run(const transfer_job& job) {
    block buffer(block_sectors * sector_size);
    if (!buffer.data) return 101;
    const uint64_t size = static_cast<uint64_t>(job.count) * sector_size;

    // Mode R opens its file first, as nowhere else could the blocks go.
    FILE* f = job.read ? open_output(job) : fopen_(job.file_name.c_str(), "rb");
    if (!f) return cannot_open(job, job.read ? 104 : 4);
    int file = stream_handle(f);
    int spooled = -1;
    if (!job.read) {
        int64_t known = handle_regular_size(file);
        if (known < 0) file = spooled = spool(file, size, buffer.data);
        if ((known >= 0 && static_cast<uint64_t>(known) < size) || file < 0) {
            fclose_(f);
            report("Read Error in '%s'\n", job.file_name.c_str());
            return 5;
        }
    }

    progress_meter meter(job.count);
    const int64_t volume = drive_volume_sectors(job.drive, !job.read);
    bool kernel_copy = true, file_failed = false;
    int status = 0;
    uint32_t done = 0, total = static_cast<uint32_t>(job.count);
    while (done < total && status == 0) {
        // Written sectors reach the device once per window: a flush for every block would
        // wait for the device hundreds of times a second. A window whose flush fails is
        // done again from its start, the first block sector by sector, each sector flushed
        // on its own.
        uint32_t sector = job.first + done, window = std::min(window_sectors, total - done);
        // Blocks stop at the volume's end: the sector there fails at once, one by one.
        uint32_t reachable =
            volume > sector ? static_cast<uint32_t>(std::min<int64_t>(window, volume - sector)) : 0;
        uint32_t moved = move_blocks(job, sector, reachable, file_failed ? -1 : file, buffer.data,
                                     kernel_copy, file_failed);
        if (!job.read && moved > 0 && drive_flush(job.drive) != 0) {
            handle_seek(file, file_offset(job, sector));
            moved = 0;
        }
        report_sectors(sector, moved);
        done += moved;
        if (moved < window) {
            uint32_t n = std::min(block_sectors, total - done);
            done += move_slowly(job, job.first + done, n, file_failed ? -1 : file, buffer.data,
                                status, file_failed);
        }
        meter.update(done);
        // Once mode R's file has failed the status is 105 whatever follows; the sectors
        // are still read while their progress lines show, as in a run that writes its
        // file at the end.
        if (file_failed && debug_level() <= 0) break;
    }
    meter.update(done, true);

    if (job.read && !file_failed && done < static_cast<uint32_t>(job.count) &&
        !write_zeros(file, size - uint64_t{done} * sector_size, buffer.data)) {
        file_failed = true;
    }
    if (spooled >= 0) handle_close(spooled);
    fclose_(f);
    if (file_failed) {
        report("Write Error in '%s'\n", job.file_name.c_str());
        return 105;
    }
    if (status == 5) report("Read Error in '%s'\n", job.file_name.c_str());
    return status;
}

}  // namespace

int16_t sector_read(int drive, uint32_t first, uint16_t count, void* buffer) {
    return transfer_result(drive_read(drive, first, count, buffer));
}

// A written sector is on the device before it counts as done.
int16_t sector_write(int drive, uint32_t first, uint16_t count, const void* buffer) {
    int result = drive_write(drive, first, count, buffer);
    return transfer_result(result != 0 ? result : drive_flush(drive));
}

int sector_command(const char* const* args) {
    char mode =
        static_cast<char>(args[1][0] >= 'a' && args[1][0] <= 'z' ? args[1][0] - 32 : args[1][0]);
    if (mode != 'R' && mode != 'W') show_usage();

    char letter =
        static_cast<char>(args[2][0] >= 'a' && args[2][0] <= 'z' ? args[2][0] - 32 : args[2][0]);
    int status = 0;
    if (letter < 'A' || letter > 'Z') {
        report("%s: drive letter '%c' out of range (A-Z)\n", prog_name(), letter);
        status = 1;
    } else if (int32_t first = parse_number(args[3]); first < 0) {
        report("%s: Start '%d' cannot be negative\n", prog_name(), first);
        status = 2;
    } else if (int32_t count = parse_number(args[4]); count <= 0) {
        report("%s: Count '%d' cannot be negative or zero\n", prog_name(), count);
        status = 3;
    } else {
        // The name is used whole: host paths are long, and a cut name would open another
        // file.
        std::string file_name = args[5];
        transfer_job job{mode == 'R', letter - 'A', static_cast<uint32_t>(first), count, file_name};
        status = count < streamed_count ? whole_run(job) : streamed_run(job);
    }
    report("Return=%d\n", status);
    std::fflush(stderr);
    return status;
}

void sectr_main(int argc, char** argv) {
    startup(argc, argv);
    do_arg(argc, argv);
    if (arg_count() != 6) process_exit(0);
    process_exit(sector_command(arg_list()));
}
