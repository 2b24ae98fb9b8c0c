#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr uint64_t sector_size = 512;

struct drive_state {
    int fd = -1;
    bool writable = false;
    uint64_t offset = 0;   // byte offset of the volume's first sector in the backing
    uint64_t sectors = 0;  // sectors of the volume
};

std::array<drive_state, 26> drives;
std::string last_error;
int64_t fault_sector = -1;  // test seams: this sector fails like a bad one,
bool kernel_copies = true;  // and the kernel may copy between files

bool fail(const std::string& why) {
    last_error = why;
    return false;
}

std::string variable(char letter, const char* suffix) {
    return std::string("KEDRIVE_") + letter + suffix;
}

// A whole non-negative decimal number; false for anything else (signs, blanks, junk).
bool parse_unsigned(const char* text, uint64_t& value) {
    if (!text || !*text) return false;
    value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        uint64_t next = value * 10 + static_cast<uint64_t>(*p - '0');
        if (next / 10 != value) return false;
        value = next;
    }
    return true;
}

uint32_t little_endian32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Takes the lock for the whole run: shared to read, exclusive to write, 10 seconds at most.
bool lock_backing(int fd, bool exclusive) {
    int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    for (int waited = 0; flock(fd, op) != 0; waited += 5) {
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (waited >= 1000) return false;
        sleep_hundredths(5);
    }
    return true;
}

// Locates the volume inside the backing: a primary partition of the MBR, an offset, or
// the whole backing.
bool locate_volume(char letter, drive_state& d, uint64_t backing_bytes) {
    const char* part = env_get(variable(letter, "_PART").c_str());
    const char* offset = env_get(variable(letter, "_OFFSET").c_str());
    if (part) {
        uint64_t index = 0;
        if (!parse_unsigned(part, index) || index < 1 || index > 4) {
            return fail(variable(letter, "_PART") + " must be 1, 2, 3 or 4");
        }
        unsigned char mbr[sector_size];
        if (pread(d.fd, mbr, sector_size, 0) != static_cast<ssize_t>(sector_size)) {
            return fail("cannot read the partition table");
        }
        if (mbr[510] != 0x55 || mbr[511] != 0xAA) return fail("no partition table in sector 0");
        const unsigned char* entry = mbr + 446 + 16 * (index - 1);
        uint64_t start = little_endian32(entry + 8);
        uint64_t count = little_endian32(entry + 12);
        if (count == 0) return fail("partition " + std::to_string(index) + " is empty");
        uint64_t backing_sectors = backing_bytes / sector_size;
        if (start >= backing_sectors) return fail("partition starts beyond the end of the disk");
        d.offset = start * sector_size;
        d.sectors = std::min(count, backing_sectors - start);
        return true;
    }
    if (offset) {
        if (!parse_unsigned(offset, d.offset) || d.offset > backing_bytes) {
            return fail(variable(letter, "_OFFSET") + " is not a byte offset inside the disk");
        }
    }
    d.sectors = (backing_bytes - d.offset) / sector_size;
    return true;
}

void close_drive(drive_state& d) {
    if (d.fd >= 0) close(d.fd);
    d = drive_state{};
}

bool open_drive(int drive, bool for_write) {
    if (drive < 0 || drive >= 26) return fail("drive number out of range");
    drive_state& d = drives[static_cast<size_t>(drive)];
    if (d.fd >= 0 && (d.writable || !for_write)) return true;
    close_drive(d);
    char letter = static_cast<char>('A' + drive);
    const char* path = env_get(variable(letter, "").c_str());
    if (!path || !*path) return fail(std::string("drive ") + letter + ": is not attached");
    struct stat st;
    if (stat(path, &st) != 0) return fail(std::string(path) + ": " + std::strerror(errno));
    bool device = S_ISBLK(st.st_mode);
    if (!device && !S_ISREG(st.st_mode)) {
        return fail(std::string(path) + ": not an image file or block device");
    }
    // A write never creates, extends or truncates; a mounted block device is refused.
    // Written data is made durable by drive_flush, so that many large writes wait for the
    // device once instead of once per page.
    int flags = for_write ? (O_RDWR | (device ? O_EXCL : 0)) : O_RDONLY;
    d.fd = open(path, flags | O_CLOEXEC);
    if (d.fd < 0) return fail(std::string(path) + ": " + std::strerror(errno));
    d.writable = for_write;
    if (!lock_backing(d.fd, for_write)) {
        close_drive(d);
        return fail(std::string(path) + ": locked by another program");
    }
    uint64_t bytes = static_cast<uint64_t>(st.st_size);
    if (device && ioctl(d.fd, BLKGETSIZE64, &bytes) != 0) {
        close_drive(d);
        return fail(std::string(path) + ": cannot tell the device size");
    }
    if (!locate_volume(letter, d, bytes)) {
        close_drive(d);
        return false;
    }
    return true;
}

// Opens the drive and checks that sectors first … first + count − 1 lie on the volume.
const drive_state* reach(int drive, uint32_t first, uint32_t count, bool write) {
    if (!open_drive(drive, write)) return nullptr;
    const drive_state& d = drives[static_cast<size_t>(drive)];
    if (static_cast<uint64_t>(first) + count > d.sectors) {
        uint64_t bad = std::max<uint64_t>(first, d.sectors);
        fail("sector " + std::to_string(bad) + " is beyond the end of the volume (" +
             std::to_string(d.sectors) + " sectors)");
        return nullptr;
    }
    return &d;
}

// The sectors of first … first + count − 1 that come before the injected fault.
uint32_t before_fault(uint32_t first, uint32_t count) {
    if (fault_sector < first || fault_sector >= static_cast<int64_t>(first) + count) return count;
    return static_cast<uint32_t>(fault_sector - first);
}

// The result 1 of a failed transfer, its cause recorded.
int io_failed(bool write, uint64_t sector, const char* why) {
    fail(std::string(write ? "write" : "read") + " of sector " + std::to_string(sector) +
         " failed: " + why);
    return 1;
}

int transfer(int drive, uint32_t first, uint32_t count, void* buffer, bool write) {
    const drive_state* d = reach(drive, first, count, write);
    if (!d) return 1;
    if (before_fault(first, count) < count) {
        return io_failed(write, static_cast<uint64_t>(fault_sector), std::strerror(EIO));
    }
    auto* bytes = static_cast<char*>(buffer);
    size_t size = count * sector_size, done = 0;
    off_t at = static_cast<off_t>(d->offset + first * sector_size);
    // Large transfers may come back in pieces; only an error or the end of the backing
    // fails them.
    while (done < size) {
        ssize_t n = write ? pwrite(d->fd, bytes + done, size - done, at + static_cast<off_t>(done))
                          : pread(d->fd, bytes + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            return io_failed(write, first + done / sector_size,
                             n < 0 ? std::strerror(errno) : "short transfer");
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Sectors are copied between the volume and a regular file inside the kernel. Returns the
// whole sectors moved, the file's position just after them; −1 (nothing moved) when the
// kernel cannot copy between the two.
int64_t kernel_copy(int drive, uint32_t first, uint32_t count, int handle, bool write) {
    const drive_state* d = reach(drive, first, count, write);
    if (!d) return 0;
    if (!kernel_copies) return -1;
    struct stat file, backing;
    if (fstat(handle, &file) != 0 || fstat(d->fd, &backing) != 0 || !S_ISREG(file.st_mode) ||
        !S_ISREG(backing.st_mode)) {
        return -1;
    }
    off_t start = lseek(handle, 0, SEEK_CUR);
    if (start < 0) return -1;
    off_t volume_at = static_cast<off_t>(d->offset + first * sector_size);
    off_t file_at = start;
    uint64_t want = before_fault(first, count) * sector_size, moved = 0;
    while (moved < want) {
        ssize_t n = write ? copy_file_range(handle, &file_at, d->fd, &volume_at, want - moved, 0)
                          : copy_file_range(d->fd, &volume_at, handle, &file_at, want - moved, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && moved == 0 && errno != EIO && errno != ENOSPC && errno != EFBIG) return -1;
        if (n <= 0) break;
        moved += static_cast<uint64_t>(n);
    }
    uint64_t sectors = moved / sector_size;
    lseek(handle, start + static_cast<off_t>(sectors * sector_size), SEEK_SET);
    return static_cast<int64_t>(sectors);
}

}  // namespace

int drive_read(int drive, uint32_t first, uint32_t count, void* buffer) {
    return transfer(drive, first, count, buffer, false);
}

int drive_write(int drive, uint32_t first, uint32_t count, const void* buffer) {
    return transfer(drive, first, count, const_cast<void*>(buffer), true);
}

int64_t drive_copy_out(int drive, uint32_t first, uint32_t count, int handle) {
    return kernel_copy(drive, first, count, handle, false);
}

int64_t drive_copy_in(int drive, uint32_t first, uint32_t count, int handle) {
    return kernel_copy(drive, first, count, handle, true);
}

int64_t drive_volume_sectors(int drive, bool for_write) {
    if (!open_drive(drive, for_write)) return -1;
    return static_cast<int64_t>(drives[static_cast<size_t>(drive)].sectors);
}

int drive_flush(int drive) {
    if (drive < 0 || drive >= 26 || drives[static_cast<size_t>(drive)].fd < 0) return 1;
    if (fdatasync(drives[static_cast<size_t>(drive)].fd) == 0) return 0;
    fail(std::string("flush to the device failed: ") + std::strerror(errno));
    return 1;
}

bool drive_is_backing(int drive, const char* name) {
    if (drive < 0 || drive >= 26) return false;
    const char* path = env_get(variable(static_cast<char>('A' + drive), "").c_str());
    std::string host;
    struct stat backing, file;
    if (!path || !*path || stat(path, &backing) != 0 || !name || !resolve_dos_path(name, host) ||
        stat(host.c_str(), &file) != 0) {
        return false;
    }
    if (S_ISBLK(backing.st_mode)) return S_ISBLK(file.st_mode) && file.st_rdev == backing.st_rdev;
    return file.st_dev == backing.st_dev && file.st_ino == backing.st_ino;
}

const std::string& drive_last_error() {
    return last_error;
}

void drive_fault_override(int64_t sector, bool kernel_copy) {
    fault_sector = sector;
    kernel_copies = kernel_copy;
}

void drives_release() {
    for (auto& d : drives) close_drive(d);
}
