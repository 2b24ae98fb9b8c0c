// The volume layer: the drives attached through the environment, the volume that a
// partition table or an offset selects on each, transfers of 512-byte sectors between a
// volume and memory or a file, and which object a drive's backing finally is. Sector
// numbers and counts are sector_t wherever they travel.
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

// The span of a file from its facts, with its place on its disk (a block device; nullptr
// when sysfs does not tell) and the file behind that disk (a loop device; else nullptr).
storage_span span_of(const file_facts& facts, const disk_place* place, const loop_backing* loop);

// True when two spans share a byte.
bool spans_meet(const storage_span& a, const storage_span& b);

// ---------------------------------------------------------------- drives

// Reads or writes `count` sectors from sector `first` of the volume of drive number `drive`
// (0 = A), attached through KEDRIVE_<L> and located by KEDRIVE_<L>_PART or _OFFSET. The
// backing is opened and locked on first use and stays so for the run: flock, shared to
// read and exclusive to write, waited for 10 seconds at most; a loop device locks its
// backing file as well. 0 on success; 1 on any failure, drive_last_error() then telling
// the cause (sectors before the failing one may have moved). Written sectors start for the
// device at once and are on it once drive_flush succeeds.
int drive_read(int drive, sector_t first, sector_t count, void* buffer);
int drive_write(int drive, sector_t first, sector_t count, const void* buffer);
const std::string& drive_last_error();

// The same between the volume and the regular file behind `handle` from its byte `at` on,
// copied inside the kernel: the whole sectors moved (fewer on a failure, which names no
// cause); −1 when the kernel cannot copy between the two at all (nothing moved).
int64_t drive_copy_out(int drive, sector_t first, sector_t count, int handle, uint64_t at);
int64_t drive_copy_in(int drive, sector_t first, sector_t count, int handle, uint64_t at);

// Where a file keeps the sectors from its byte `at` on: how many of them, at most `count`,
// lie wholly in a hole (`hole` true: they read as zeros and take no space) or hold data
// (any sector that holds a byte of data). At least one when count is not 0.
sector_t file_extent(int handle, uint64_t at, sector_t count, bool& hole);

// The same for sectors of the drive's volume from `first` on, as its backing keeps them: an
// image file's holes; a block device, or a drive that cannot be opened, holds data.
sector_t drive_extent(int drive, sector_t first, sector_t count, bool& hole);

// Makes sectors first … first + count − 1 of the volume read back as zeros, without writing
// them where the backing allows: a hole punched into an image file (its size unchanged, no
// byte outside the sectors touched), the range zeroed by a block device; zeros written where
// it refuses. The sectors made zero, fewer on a failure (which names no cause). Not flushed.
sector_t drive_zero(int drive, sector_t first, sector_t count);

// Sectors of the drive's volume, the drive opened for reading or writing as a transfer
// would; −1 when it cannot be opened (every transfer then fails).
int64_t drive_volume_sectors(int drive, bool for_write);

// Makes every sector written to the drive so far durable: 0, or 1 when the device reports
// a failure.
int drive_flush(int drive);

// True when writing the file named `name` could write the drive's backing: the same image
// under any name, a loop device over it, a device or partition whose sectors meet the
// drive's. Mode R never writes such a file.
bool drive_backing_named(int drive, const char* name);

// Mode W from the file behind `handle`: where the run's target, sectors first … of the
// drive's volume, lies against its source, the file's first `bytes` bytes. They overlap
// when both lie in one object and share a byte: the target then starts before the source
// (or where it starts) or after it. The drive must be open for writing.
enum class source_overlap { apart, target_before, target_after };
source_overlap drive_source_overlap(int drive, int handle, sector_t first, uint64_t bytes);

// All drives closed, so that the next access opens them anew.
void drives_release();
