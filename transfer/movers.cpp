// The movers: where each piece of a run is moved, and how. A hole of the source is made
// zero on the target without being read; a block of data is cloned between the drive's image
// and a regular file where the file system shares data, else moved through the buffer,
// where its zeros are made zero as holes are. A piece that falls short is finished sector by
// sector, in one place.
#include <algorithm>
#include <cstring>

#include "transfer/engine.h"

namespace {

// True when the n bytes are all zero: such a block is left as a hole, as its source's holes
// are. The words of 256 bytes at a time are OR-ed in four lanes and tested once: faster
// than the library's memcmp against a page of zeros (it reads one buffer, not two; 10.7
// against 13 ms over 256 MiB of zeros at -O2 on the build machine), and data is told from
// its first 256 bytes.
bool all_zero(const unsigned char* bytes, size_t n) {
    for (; n >= 256; bytes += 256, n -= 256) {
        uint64_t lanes[4] = {};
        for (size_t i = 0; i < 256; i += 32) {
            for (size_t k = 0; k < 4; ++k) {
                uint64_t word;
                std::memcpy(&word, bytes + i + 8 * k, sizeof word);
                lanes[k] |= word;
            }
        }
        if ((lanes[0] | lanes[1] | lanes[2] | lanes[3]) != 0) return false;
    }
    for (; n > 0; ++bytes, --n) {
        if (*bytes != 0) return false;
    }
    return true;
}

}  // namespace

// The one mover a piece needs. The sectors moved from the piece's first on; fewer when one
// falls short.
sector_t run_engine::move_piece(const run_piece& piece) {
    if (piece.kind == piece_kind::kept) return piece.count;
    sector_t got = piece.kind == piece_kind::hole ? move_hole(piece) : move_block(piece);
    // What a rescue has in its file is finished in its map.
    if (map_ && !file_.failed()) {
        map_->mark(drive_sector(piece.at), got, '+');
        map_->save(false);
    }
    return got;
}

// A hole of the source: not read, but made zero on the target without writing it where the
// target allows: mode R leaves a hole in a regular file (into a pipe or device it writes the
// zeros), mode W punches one into an image file or has a block device zero the range.
sector_t run_engine::move_hole(const run_piece& piece) {
    if (!reading_) {
        sector_t got = drive_.zero(drive_sector(piece.at), piece.count).count;
        if (plan_.verify) written_.add(piece.at, got, nullptr);
        return got;
    }
    file_.zero(piece.at, piece.count, buffer_.data(), buffer_.capacity());
    return piece.count;
}

// A block of data: cloned where the file system shares data between the drive's image and a
// regular file (XFS with reflink, btrfs): as sparse as its source, no byte read or written,
// no space taken, better than any look for zeros. Everywhere else the data is really copied,
// and it goes through the buffer, where its zeros are found. The kernel's plain copy is no
// longer used: on ext4 it took as long as read and write through the buffer for 256 MiB of
// random data (CPU 140 ms against 120 ms, wall within the noise of the machine) but cannot
// see zeros: a fully allocated 256 MiB image holding 16 MiB of data took 256 MiB instead of
// 16 and 1.4 times as long.
sector_t run_engine::move_block(const run_piece& piece) {
    if (clones_ && file_.what() == run_file::kind::seekable && !file_.failed()) {
        uint64_t offset = piece.at * sector_size;
        bool cloned =
            reading_ ? drive_.clone_out(drive_sector(piece.at), piece.count, file_.handle(), offset)
                     : drive_.clone_in(file_.handle(), offset, drive_sector(piece.at), piece.count);
        if (cloned) return piece.count;
        clones_ = false;  // not between these two: never asked again in this run
    }
    return move_through_buffer(piece);
}

// A block through the buffer: read whole before any of it is written, its zeros made zero on
// the target as holes are. Mode W has the drive make a block of the buffer (1 MiB) that holds
// only zeros zero without writing it (punched, or zeroed by a device); a smaller stretch of
// zeros is written. The grain is measured (bench/zeroing_bench.cpp): on an ext4 that discards
// what it frees, a punch cost 3 to 6 ms whatever its size up to 1 MiB, 120 to 150 times the
// write of 4 KiB, 23 to 40 times that of 64 KiB, 9 to 18 times that of 256 KiB, 1.5 to 3.7
// times that of 1 MiB; a loop device zeroes for less than the write from 256 KiB on.
sector_t run_engine::move_through_buffer(const run_piece& piece) {
    if (reading_) {
        sectors_done got = drive_.read(drive_sector(piece.at), piece.count, buffer_.data());
        into_file(piece.at, got.count, buffer_.data());
        return got.count;
    }
    const unsigned char* data = source(piece.at, piece.count);
    if (!data) return 0;
    bool zeros = all_zero(data, piece.count * sector_size);
    sectors_done got = zeros ? drive_.zero(drive_sector(piece.at), piece.count)
                             : drive_.write(drive_sector(piece.at), piece.count, data);
    if (plan_.verify) written_.add(piece.at, got.count, zeros ? nullptr : data);
    return got.count;
}

// Mode R: the run's sectors at … at + n − 1 from `data` into the file. A regular file gets
// every all-zero block of its file system's block size (st_blksize, 4 KiB on most; blocks
// at multiples of it in the file) as a hole, wherever the zeros came from: the file is new,
// and a block never written reads as zeros and takes no space. A pipe or a device gets every
// byte.
void run_engine::into_file(sector_t at, sector_t n, const unsigned char* data) {
    const sector_t grain = file_.hole_sectors();
    if (grain == 0) {
        file_.write(at, n, data);
        return;
    }
    auto zeros = [&](sector_t from, sector_t to) {
        return all_zero(data + (from - at) * sector_size, (to - from) * sector_size);
    };
    for (sector_t s = at; s < at + n;) {
        // The stretch of blocks from s that are all zeros, or all hold data.
        sector_t end = std::min(at + n, (s / grain + 1) * grain);
        const bool zero = zeros(s, end);
        while (end < at + n) {
            sector_t next = std::min(at + n, end + grain);
            if (zeros(end, next) != zero) break;
            end = next;
        }
        if (zero) {
            file_.zero(s, end - s, nullptr, 0);
        } else {
            file_.write(s, end - s, data + (s - at) * sector_size);
        }
        s = end;
    }
}

// Mode W: the buffer's copy of the run's sectors at … at + n − 1, read from the file first
// where the buffer does not hold them all; nullptr when the file does not give them.
const unsigned char* run_engine::source(sector_t at, sector_t n) {
    if (const unsigned char* held = buffer_.holding(at, n)) return held;
    if (!file_.read(at, n, buffer_.data())) return nullptr;
    buffer_.hold(at, n);
    return buffer_.data();
}

// Sectors at … at + n − 1 of the run the slow way, a sector per call, each written sector
// flushed on its own (and read back, verifying), up to the first that fails, so that it is
// found exactly: forwards, or from the last back (a run onto its own source). Mode W takes
// the sectors from the buffer where it holds them, else from the file; a file that does not
// give them ends the run with 5 (it shrank during the run, or a pipe ended). A rescue goes
// on past a sector it cannot read, moving zeros for it. The sectors moved.
sector_t run_engine::move_sectors(sector_t at, sector_t n, bool backwards) {
    const unsigned char* from = reading_ ? buffer_.data() : source(at, n);
    if (!from) {
        short_source_ = true;
        return 0;
    }
    std::vector<sector_t> bad;
    sector_t moved = 0;
    for (; moved < n; ++moved) {
        sector_t k = backwards ? n - 1 - moved : moved;
        sector_t sector = drive_sector(at + k);
        std::string cause;
        if (reading_) {
            cause = read_sector(sector, buffer_.data() + k * sector_size, moved == 0).cause;
        } else {
            cause = drive_.write(sector, 1, from + k * sector_size).cause;
            if (cause.empty()) cause = drive_.flush();
            if (cause.empty() && plan_.verify) {
                written_.add(at + k, 1, from + k * sector_size);
                cause = written_.check(drive_, run_.first, false).cause;
            }
        }
        // A rescue leaves a sector of the volume it cannot read as zeros; one past the
        // volume's end is no sector of the medium, and ends the run as it always does.
        if (!cause.empty() && plan_.rescue && sector < drive_.sectors()) {
            std::memset(buffer_.data() + k * sector_size, 0, sector_size);
            observer_.bad(sector, cause);
            bad.push_back(sector);
            ++bad_;
            continue;
        }
        if (!cause.empty()) {
            fail_at(at + k, cause);
            break;
        }
        observer_.moved(sector, 1);
    }
    if (!reading_) return moved;
    into_file(at, moved, buffer_.data());
    if (map_ && !file_.failed()) {
        map_->mark(drive_sector(at), moved, '+');
        for (sector_t sector : bad) map_->mark(sector, 1, '-');
        map_->save(false);
    }
    return moved;
}

// A sector of the volume read; a rescue reads one that fails twice in all. The driver below
// has tried each read several times already, and on a dying medium a failed read can take
// seconds: a sector that failed twice is left for a later run with the map, which tries the
// bad sectors again and only them, rather than holding up every sector after it. `tried`:
// the reads of it that failed already (the first sector of a rescue's stretch failed in its
// block's read).
sectors_done run_engine::read_sector(sector_t sector, unsigned char* into, int tried) {
    constexpr int rescue_reads = 2;
    sectors_done got = drive_.read(sector, 1, into);
    while (plan_.rescue && got.count == 0 && sector < drive_.sectors() && ++tried < rescue_reads) {
        got = drive_.read(sector, 1, into);
    }
    return got;
}
