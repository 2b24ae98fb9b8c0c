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
    int flags = for_write ? (O_RDWR | O_DSYNC | (device ? O_EXCL : 0)) : O_RDONLY;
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

int transfer(int drive, uint32_t first, uint16_t count, void* buffer, bool write) {
    if (!open_drive(drive, write)) return 1;
    const drive_state& d = drives[static_cast<size_t>(drive)];
    if (static_cast<uint64_t>(first) + count > d.sectors) {
        fail("sector " + std::to_string(first) + " is beyond the end of the volume (" +
             std::to_string(d.sectors) + " sectors)");
        return 1;
    }
    size_t bytes = count * sector_size;
    off_t at = static_cast<off_t>(d.offset + first * sector_size);
    ssize_t n;
    do {
        n = write ? pwrite(d.fd, buffer, bytes, at) : pread(d.fd, buffer, bytes, at);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(bytes)) {
        fail(std::string(write ? "write" : "read") + " of sector " + std::to_string(first) +
             " failed: " + (n < 0 ? std::strerror(errno) : "short transfer"));
        return 1;
    }
    return 0;
}

}  // namespace

int drive_read(int drive, uint32_t first, uint16_t count, void* buffer) {
    return transfer(drive, first, count, buffer, false);
}

int drive_write(int drive, uint32_t first, uint16_t count, const void* buffer) {
    return transfer(drive, first, count, const_cast<void*>(buffer), true);
}

const std::string& drive_last_error() {
    return last_error;
}
