// Byte access to images and block devices, and the facts that tell which object a name or
// a handle finally reaches. The volume layer builds sectors, tables and identities on them.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/shared_folders.h"
#include "platform/sysfs.h"

namespace {

backing_fault fault;     // test seam: one fault at a time
int faulty_handle = -1;  // the handle of the faulty file that backing_open opened

// The bytes of a transfer of n bytes at `offset` on `handle` that come before the injected
// fault; n when the fault does not concern it.
uint64_t before_fault(int handle, uint64_t offset, uint64_t n) {
    if (handle != faulty_handle || fault.stores_other || fault.at < offset ||
        fault.at - offset >= n) {
        return n;
    }
    return fault.at - offset;
}

// One pread or pwrite (read or write at the position), interrupted calls done again, the
// transfer stopped short at the injected fault and failing there.
template <typename Byte, typename Positioned, typename Sequential>
long move_once(int handle, Byte* buffer, size_t n, uint64_t offset, Positioned positioned,
               Sequential sequential) {
    if (offset != at_position) {
        n = before_fault(handle, offset, n);
        if (n == 0 && handle == faulty_handle && offset == fault.at) {
            // A sector that recovers after its failures reads (and writes) from then on.
            if (fault.failures > 0 && --fault.failures == 0) fault.at = UINT64_MAX;
            errno = EIO;
            return -1;
        }
    }
    for (;;) {
        ssize_t got = offset == at_position
                          ? sequential(handle, buffer, n)
                          : positioned(handle, buffer, n, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
}

file_kind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return file_kind::regular;
    if (S_ISDIR(mode)) return file_kind::directory;
    if (S_ISBLK(mode)) return file_kind::block_device;
    return file_kind::other;
}

void take_status(const struct stat& st, file_facts& facts) {
    facts.kind = kind_of(st.st_mode);
    facts.device = st.st_dev;
    facts.inode = st.st_ino;
    facts.rdev = S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    facts.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    facts.block_size = 512;
    facts.io_block = st.st_blksize > 0 ? static_cast<uint32_t>(st.st_blksize) : 512;
}

}  // namespace

long handle_read(int handle, void* buffer, size_t n, uint64_t offset) {
    return move_once(handle, static_cast<char*>(buffer), n, offset, pread, read);
}

// The injected fault that stores other bytes: when `n` bytes written (or zeroed) at
// `offset` reached its sector, the sector gets the complement of what it was given instead
// (`given`, null for zeros). False when that cannot be written.
bool store_other(int handle, uint64_t offset, uint64_t n, const char* given) {
    const uint64_t sector = fault.at & ~uint64_t{511};
    if (!fault.stores_other || handle != faulty_handle || offset == at_position ||
        sector < offset || sector + 512 > offset + n) {
        return true;
    }
    char other[512];
    for (size_t i = 0; i < sizeof other; ++i) {
        other[i] = static_cast<char>(~(given ? given[sector - offset + i] : 0));
    }
    return pwrite(handle, other, sizeof other, static_cast<off_t>(sector)) == 512;
}

long handle_write(int handle, const void* buffer, size_t n, uint64_t offset) {
    long written = move_once(handle, static_cast<const char*>(buffer), n, offset, pwrite, write);
    if (written > 0 && !store_other(handle, offset, static_cast<uint64_t>(written),
                                    static_cast<const char*>(buffer))) {
        return -1;
    }
    return written;
}

size_t handle_read_uncached(int handle, void* buffer, size_t n, uint64_t offset) {
    const int flags = fcntl(handle, F_GETFL);
    bool direct = flags >= 0 && fcntl(handle, F_SETFL, flags | O_DIRECT) == 0;
    // Pages that a flush has made clean can be dropped; the read then comes from the device.
    auto drop_cached = [&](uint64_t from, uint64_t length) {
        posix_fadvise(handle, static_cast<off_t>(from), static_cast<off_t>(length),
                      POSIX_FADV_DONTNEED);
    };
    if (!direct) drop_cached(offset, n);
    size_t done = 0;
    while (done < n) {
        long got = handle_read(handle, static_cast<char*>(buffer) + done, n - done, offset + done);
        if (got < 0 && direct && errno == EINVAL) {
            // Not aligned as the device wants, or a file system that refuses direct reads
            // only when asked: the cached pages go instead.
            fcntl(handle, F_SETFL, flags);
            direct = false;
            drop_cached(offset + done, n - done);
            continue;
        }
        if (got <= 0) {
            if (got == 0) errno = 0;
            break;
        }
        done += static_cast<size_t>(got);
    }
    if (direct) fcntl(handle, F_SETFL, flags);
    return done;
}

void handle_close(int handle) {
    if (handle == faulty_handle) faulty_handle = -1;  // its number may come back as another's
    close(handle);
}

bool handle_clone(int from, uint64_t from_offset, int to, uint64_t to_offset, uint64_t n) {
    // A clone is whole or nothing: one that would reach the injected fault is refused, so that
    // the caller moves the bytes itself and meets the bad byte where it lies.
    if (fault.copy_refused || before_fault(from, from_offset, n) < n ||
        before_fault(to, to_offset, n) < n) {
        errno = EXDEV;
        return false;
    }
    file_clone_range range{};
    range.src_fd = from;
    range.src_offset = from_offset;
    range.src_length = n;
    range.dest_offset = to_offset;
    for (;;) {
        if (ioctl(to, FICLONERANGE, &range) == 0) return true;
        if (errno != EINTR) return false;
    }
}

uint64_t handle_extent(int handle, uint64_t offset, uint64_t n, bool& hole) {
    hole = false;
    off_t position = lseek(handle, 0, SEEK_CUR);
    off_t data = position < 0 ? -1 : lseek(handle, static_cast<off_t>(offset), SEEK_DATA);
    uint64_t length = n;
    struct stat st;
    if (data < 0 && errno == ENXIO) {
        // No data from `offset` on: a hole up to the end of the file.
        hole = fstat(handle, &st) == 0 && offset < static_cast<uint64_t>(st.st_size);
        if (hole) length = static_cast<uint64_t>(st.st_size) - offset;
    } else if (data > static_cast<off_t>(offset)) {
        hole = true;
        length = static_cast<uint64_t>(data) - offset;
    } else if (data >= 0) {
        off_t end = lseek(handle, static_cast<off_t>(offset), SEEK_HOLE);
        if (end > data) length = static_cast<uint64_t>(end) - offset;
    }
    if (position >= 0) lseek(handle, position, SEEK_SET);
    length = std::min(length, n);
    if (hole && handle == faulty_handle && fault.at >= offset && fault.at - offset < length) {
        length = fault.at - offset;  // the hole ends at the bad byte, which holds data
        hole = length > 0;
        if (!hole) length = std::min<uint64_t>(n, 1);
    }
    return length;
}

int64_t handle_zero_range(int handle, uint64_t offset, uint64_t n) {
    struct stat st;
    if (fault.zeroing_refused || fstat(handle, &st) != 0 ||
        (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))) {
        errno = EOPNOTSUPP;
        return -1;
    }
    uint64_t want = before_fault(handle, offset, n);
    int result = 0;
    while (want > 0) {
        if (S_ISREG(st.st_mode)) {
            result = fallocate(handle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                               static_cast<off_t>(offset), static_cast<off_t>(want));
        } else {
            // The device zeroes the range itself: a loop device did 1 GiB in 0.04 to 0.12 s
            // where written zeros took 3 s. A device refuses a range not of whole blocks.
            uint64_t range[2] = {offset, want};
            result = ioctl(handle, BLKZEROOUT, range);
        }
        if (result == 0 || errno != EINTR) break;
    }
    if (result != 0) {
        // A file system or device that cannot: the caller writes the zeros. A real I/O
        // error is a shortfall.
        bool cannot = errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == ENOTTY;
        return cannot ? -1 : 0;
    }
    if (!store_other(handle, offset, want, nullptr)) return 0;
    errno = 0;
    if (want < n) errno = EIO;
    return static_cast<int64_t>(want);
}

int handle_flush(int handle) {
    if (fault.flush_fails && handle == faulty_handle) {
        fault.flush_fails = !fault.flush_once;
        errno = EIO;
        return -1;
    }
    return fdatasync(handle) == 0 ? 0 : -1;
}

void handle_write_behind(int handle, uint64_t offset, uint64_t n) {
    // Writeback of the range only: no wait, no flush of the device's cache.
    sync_file_range(handle, static_cast<off_t>(offset), static_cast<off_t>(n),
                    SYNC_FILE_RANGE_WRITE);
}

void backing_fault_override(const backing_fault& f) {
    fault = f;
    faulty_handle = -1;  // handles opened from now on are matched against the new fault
}

bool handle_facts(int handle, file_facts& facts) {
    struct stat st;
    if (fstat(handle, &st) != 0) return false;
    take_status(st, facts);
    if (facts.kind == file_kind::block_device) {
        int logical = 512;
        if (ioctl(handle, BLKGETSIZE64, &facts.size) != 0) return false;
        if (ioctl(handle, BLKSSZGET, &logical) == 0 && logical >= 512) {
            facts.block_size = static_cast<uint32_t>(logical);
        }
    }
    return true;
}

bool path_facts(const char* name, file_facts& facts, path_form form) {
    std::string resolved;
    if (!name) {
        errno = EFAULT;
        return false;
    }
    if (form == path_form::dos && !resolve_dos_path(name, resolved)) return false;
    struct stat st;
    if (stat(form == path_form::dos ? resolved.c_str() : name, &st) != 0) return false;
    take_status(st, facts);
    uint64_t sectors = 0;
    if (facts.kind == file_kind::block_device &&
        read_number(sysfs_block(st.st_rdev) + "/size", sectors)) {
        facts.size = sectors * 512;  // sysfs counts 512-byte units whatever the device's blocks
    }
    return true;
}

bool block_device_place(uint64_t rdev, disk_place& place) {
    std::string dir = sysfs_block(rdev);
    uint64_t partition = 0;
    place = disk_place{rdev, 0, false};
    if (read_number(dir + "/partition", partition) && partition > 0) {
        // A partition's folder lies inside its disk's, whose "dev" reads MAJ:MIN.
        std::string disk = first_line(dir + "/../dev");
        char* colon = nullptr;
        unsigned long major_number = std::strtoul(disk.c_str(), &colon, 10);
        uint64_t start = 0;
        if (*colon != ':' || !read_number(dir + "/start", start)) return false;
        place.disk = makedev(major_number, std::strtoul(colon + 1, nullptr, 10));
        place.start = start * 512;
    }
    struct stat st;
    place.loop = stat((sysfs_block(place.disk) + "/loop").c_str(), &st) == 0;
    return true;
}

bool loop_device_backing(int handle, uint64_t disk, loop_backing& backing) {
    loop_info64 info{};
    if (ioctl(handle, LOOP_GET_STATUS64, &info) != 0) return false;
    backing.device = kernel_device_number(info.lo_device);
    backing.inode = info.lo_inode;
    backing.offset = info.lo_offset;
    backing.path = first_line(sysfs_block(disk) + "/loop/backing_file");
    struct stat st;
    // The name is kept only while it still reaches that file (it may have been replaced).
    if (stat(backing.path.c_str(), &st) != 0 || st.st_dev != backing.device ||
        st.st_ino != backing.inode) {
        backing.path.clear();
    }
    return true;
}

int backing_open(const char* host, bool write) {
    // A write never creates, extends or truncates. O_EXCL without O_CREAT claims a block
    // device exclusively (a mounted volume is refused instead of being corrupted) and means
    // nothing for a regular file. The backing is written as every file the program writes:
    // in a shared folder, through no link and into no file another user may have planted.
    int handle = write ? open_protected(host, {O_RDWR | O_EXCL}) : open(host, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (handle >= 0 && (fault.device || fault.inode) && fstat(handle, &st) == 0 &&
        st.st_dev == fault.device && st.st_ino == fault.inode) {
        faulty_handle = handle;
    }
    return handle;
}

int handle_try_lock(int handle, bool exclusive) {
    for (;;) {
        if (flock(handle, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 1;
        if (errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) return -1;
    }
}
