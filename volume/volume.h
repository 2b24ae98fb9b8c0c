// The volume layer: the drive a letter names (an image file or a block device attached
// through KEDRIVE_<L>), the volume that a partition table or an offset selects on it,
// transfers of 512-byte sectors between that volume and memory or a file, and which object a
// drive's backing finally is. Sector numbers and counts are sector_t wherever they travel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"

using sector_t = uint64_t;
constexpr uint64_t sector_size = 512;

// Sector numbers end before 2^54: sector 2^54 would begin at byte 2^63, past the largest
// offset a file can have. A run of sectors ends at this limit at the latest.
constexpr sector_t sector_limit = sector_t{1} << 54;

// ---------------------------------------------------------------- locating the volume

// Reads `size` bytes at byte `offset` of a backing into `buffer`; false when they cannot
// all be read.
using backing_reader = std::function<bool(uint64_t offset, void* buffer, size_t size)>;

struct volume_extent {
    uint64_t offset = 0;   // byte of the backing where the volume's sector 0 begins
    sector_t sectors = 0;  // 512-byte sectors of the volume
    std::string cause;     // why there is no volume; empty when there is one
};

// The volume on a backing of `backing_bytes` bytes whose partition tables count in blocks
// of `block_size` bytes (512 for an image, a device's logical block size):
// - `part` (KEDRIVE_<L>_PART, a whole decimal number): 1–4 the primary entries of the MBR
//   in the first 512 bytes, 5 and up the logical partitions of its extended entries (types
//   0x05, 0x0F, 0x85) in the order of their chains, as Linux numbers them. An extended
//   entry itself is its first 1,024 bytes (a block, where blocks are larger), as Linux
//   shows it. Where an entry of the MBR has type 0xEE, `part` selects an entry of the GPT
//   instead (1 up to the table's count, 128 on most disks): the primary header in block 1
//   with its entry array, each checked by its CRC32, or the backup header in the last block
//   when the primary one is damaged.
// - else `offset` (KEDRIVE_<L>_OFFSET, a whole decimal number of bytes, up to the backing's
//   size): the volume begins there and runs to the backing's end;
// - else the whole backing.
// An empty entry, a number without a partition, a broken table or chain, or a partition
// that does not lie wholly on the backing gives the cause instead. nullptr leaves a
// variable unset.
volume_extent locate_volume(const char* part, const char* offset, uint64_t backing_bytes,
                            uint32_t block_size, const backing_reader& read);

// ---------------------------------------------------------------- which object holds a file

// Where the bytes of a file finally lie: in a regular file (a loop device's data lie in its
// backing file) or on a whole disk (a partition's data lie on its disk), from byte `start`
// of that holder on, `length` bytes. A regular file is whole in itself: any of its bytes
// can be written through it.
struct storage_span {
    enum class holder { none, file, disk } kind = holder::none;
    uint64_t device = 0, inode = 0;  // the file's device and inode; a disk's number in device
    uint64_t start = 0, length = 0;
};

// The span of a file from its facts and, for a block device, where its bytes finally lie
// (nullptr when the system does not tell).
storage_span span_of(const file_facts& facts, const storage_end* end);

// True when two spans share a byte.
bool spans_meet(const storage_span& a, const storage_span& b);

// ---------------------------------------------------------------- holes

// A stretch of sectors that a file keeps alike: all in a hole (they read as zeros and take
// no space) or all data (any sector that holds a byte of data).
struct sector_extent {
    sector_t count = 0;
    bool hole = false;
};

// Where the file behind `handle` keeps the sectors from its byte `at` on: the extent that
// begins there, at most `count` sectors, at least one when count is not 0.
sector_extent extent_at(int handle, uint64_t at, sector_t count);

// ---------------------------------------------------------------- the volume of a drive

enum class volume_access { read, write };

// What an operation on a volume did: the sectors it moved (or made zero) from its first
// on, and when that is fewer than asked, why the next one failed, in the words the user is
// shown ("read of sector 7 failed: Input/output error").
struct sectors_done {
    sector_t count = 0;
    std::string cause;
};

// Mode W from a file: where the run's target, sectors of the volume, lies against its
// source, the file's first bytes. They overlap when both lie in one object and share a
// byte: the target then starts before the source (or where it starts) or after it.
enum class source_overlap { apart, target_before, target_after };

// The volume of one drive, opened for one access for as long as the object lives. A drive
// that cannot be had is a volume with an error: every transfer on it fails at its first
// sector with that cause, as a drive that does not exist fails every access.
class volume {
  public:
    volume(volume&& other) noexcept;
    volume& operator=(volume&& other) noexcept;
    volume(const volume&) = delete;
    volume& operator=(const volume&) = delete;
    ~volume();

    // Why the drive cannot be had ("drive B: is not attached"); empty when it can.
    const std::string& error() const { return error_; }
    // Sectors of the volume; 0 when the drive cannot be had.
    sector_t sectors() const { return located_.sectors; }

    // Sectors first … first + count − 1 between the volume and memory. Written sectors
    // start for the device at once and are on it once flush() succeeds.
    sectors_done read(sector_t first, sector_t count, void* buffer);
    sectors_done write(sector_t first, sector_t count, const void* buffer);
    // Reads sectors as the device holds them, after a flush: from the device itself, never
    // from the page cache (handle_read_uncached; `buffer` aligned to 4 KiB).
    sectors_done read_back(sector_t first, sector_t count, void* buffer);
    // The same between the volume and the regular file behind `handle` from its byte `at`
    // on, cloned where the file system shares data between files (handle_clone): true when
    // done, false when it cannot be (nothing done; the sectors are then moved otherwise).
    bool clone_out(sector_t first, sector_t count, int handle, uint64_t at);
    bool clone_in(int handle, uint64_t at, sector_t first, sector_t count);
    // Makes the sectors read back as zeros without writing them where the backing allows: a
    // hole punched into an image file (its size unchanged, no byte outside the sectors
    // touched), the range zeroed by a block device; zeros written where it refuses. Not
    // flushed.
    sectors_done zero(sector_t first, sector_t count);
    // Makes every sector written so far durable: "" or the cause of the failure.
    std::string flush();

    // How the backing keeps the sectors from `first` on, at most `count`: an image file's
    // holes; a block device, or sectors past the volume's end, hold data.
    sector_extent extent(sector_t first, sector_t count) const;

    // Mode W from the file behind `handle`: where the run's target, sectors first … of the
    // volume, lies against its source, the file's first `bytes` bytes.
    source_overlap overlap(int handle, sector_t first, uint64_t bytes) const;

  private:
    friend volume open_volume(char letter, volume_access access);
    volume() = default;
    bool attach(char letter, volume_access access);
    sectors_done reach(sector_t first, sector_t count) const;
    sectors_done read_by(size_t (*reader)(int, void*, size_t, uint64_t), sector_t first,
                         sector_t count, void* buffer);
    uint64_t byte_of(sector_t sector) const { return located_.offset + sector * sector_size; }

    int handle_ = -1;
    int backing_lock_ = -1;  // a loop device's backing file, locked beside the device
    std::string path_;       // the backing as KEDRIVE_<L> names it
    volume_extent located_;
    storage_span span_;  // where the backing's bytes lie
    std::string error_;
};

// True when writing the file named `name` could write the backing of the drive of `letter`
// (A–Z): the same image under any name, a loop device over it, a device or partition whose
// sectors meet the backing's. Asked without opening the drive, which may not open at all
// while its backing exists.
bool drive_backs(char letter, const char* name);

// The drive of `letter` (A–Z), attached through KEDRIVE_<L> and located by KEDRIVE_<L>_PART
// or _OFFSET, opened for `access`: the one place where a drive's backing is opened, locked
// and checked. The backing is opened read-only to read; read-write to write, without
// creating, extending or truncating it, a block device claimed exclusively. It is locked
// with flock for the volume's life, shared to read and exclusive to write, waited for 10
// seconds at most; a loop device locks its backing file as well.
volume open_volume(char letter, volume_access access);
