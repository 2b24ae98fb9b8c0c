// The drives: each letter's backing opened and locked once per run, its volume located,
// and sectors moved within the volume's bounds.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "cmd/volume.h"

namespace {

struct drive_state {
    int fd = -1;
    int backing_lock = -1;  // a loop device's backing file, locked beside the device
    bool writable = false;
    volume_extent volume;
    storage_span span;  // where the backing's bytes lie
};

std::array<drive_state, 26> drives;
std::string last_error;
drive_fault injected;  // test seam

bool fail(const std::string& why) {
    last_error = why;
    return false;
}

std::string variable(int drive, const char* suffix) {
    return std::string("KEDRIVE_") + static_cast<char>('A' + drive) + suffix;
}

const char* backing_path(int drive) {
    const char* path = env_get(variable(drive, "").c_str());
    return path && *path ? path : nullptr;
}

// The span of an open file: a block device's place on its disk, and a loop device's
// backing file, asked of the handle; `loop_path` receives that file's path where sysfs
// still names it.
storage_span span_of_handle(int handle, const file_facts& facts, std::string* loop_path = nullptr) {
    disk_place place;
    loop_backing loop;
    if (facts.kind != file_kind::block_device || !block_device_place(facts.rdev, place)) {
        return span_of(facts, nullptr, nullptr);
    }
    bool behind = place.loop && loop_device_backing(handle, place.disk, loop);
    if (behind && loop_path) *loop_path = loop.path;
    return span_of(facts, &place, behind ? &loop : nullptr);
}

// The span of a file named by its host path; a block device is opened read-only for the
// question, nothing else is opened.
storage_span span_of_host(const char* host) {
    file_facts facts;
    if (!host_path_facts(host, facts)) return {};
    if (facts.kind != file_kind::block_device) return span_of(facts, nullptr, nullptr);
    int handle = backing_open(host, false);
    if (handle < 0) return span_of(facts, nullptr, nullptr);
    file_facts opened;
    storage_span span = handle_facts(handle, opened) && opened.rdev == facts.rdev
                            ? span_of_handle(handle, opened)
                            : span_of(facts, nullptr, nullptr);
    handle_close(handle);
    return span;
}

// Takes a lock, waiting 10 seconds at most for another program to give it up.
bool lock_waiting(int handle, bool exclusive) {
    for (int waited = 0;; waited += 5) {
        int taken = handle_try_lock(handle, exclusive);
        if (taken != 0) return taken > 0;
        if (waited >= 1000) return false;
        wait_hundredths(5);
    }
}

void apply_fault(const drive_state& d) {
    handle_fault f;
    f.copy_refused = !injected.kernel_copy;
    f.zeroing_refused = !injected.zeroing;
    if (d.fd >= 0) {
        f.handle = d.fd;
        f.flush_fails = injected.flush_fails;
        f.flush_once = injected.flush_once;
        if (injected.sector >= 0) {
            f.at = d.volume.offset + static_cast<uint64_t>(injected.sector) * sector_size;
        }
    }
    handle_fault_override(f);
}

void close_drive(drive_state& d) {
    if (d.fd >= 0) handle_close(d.fd);
    if (d.backing_lock >= 0) handle_close(d.backing_lock);
    d = drive_state{};
    apply_fault(d);  // the handle's number may come back as another file's
}

// Opens, locks and locates the backing of drive `drive` into d; false with the cause
// recorded (d may hold handles then, which the caller closes).
bool attach(int drive, drive_state& d, bool for_write) {
    const char* path = backing_path(drive);
    if (!path)
        return fail(std::string("drive ") + static_cast<char>('A' + drive) + ": is not attached");
    // The kind is asked before the open, which would wait on a FIFO.
    file_facts facts;
    if (!host_path_facts(path, facts)) return fail(std::string(path) + ": " + std::strerror(errno));
    if (facts.kind != file_kind::regular && facts.kind != file_kind::block_device) {
        return fail(std::string(path) + ": not an image file or block device");
    }
    d.fd = backing_open(path, for_write);
    if (d.fd < 0) return fail(std::string(path) + ": " + std::strerror(errno));
    d.writable = for_write;
    if (!handle_facts(d.fd, facts)) return fail(std::string(path) + ": cannot tell its size");
    // A loop device locks its backing file too, first, so that the file's name and the
    // device's exclude each other whichever a run names. Where sysfs no longer names the
    // file, nothing else can name it either.
    std::string loop_path;
    d.span = span_of_handle(d.fd, facts, &loop_path);
    if (!loop_path.empty()) {
        d.backing_lock = backing_open(loop_path.c_str(), false);
        if (d.backing_lock < 0) return fail(loop_path + ": " + std::strerror(errno));
        if (!lock_waiting(d.backing_lock, for_write)) {
            return fail(loop_path + ": locked by another program");
        }
    }
    if (!lock_waiting(d.fd, for_write))
        return fail(std::string(path) + ": locked by another program");
    const char* part = env_get(variable(drive, "_PART").c_str());
    const char* offset = env_get(variable(drive, "_OFFSET").c_str());
    int fd = d.fd;
    d.volume = locate_volume(part, offset, facts.size, facts.block_size,
                             [fd](uint64_t at, void* buffer, size_t size) {
                                 return handle_read_at(fd, buffer, size, at) == size;
                             });
    if (d.volume.cause.empty()) return true;
    return fail(variable(drive, part ? "_PART=" : "_OFFSET=") + (part ? part : offset) + ": " +
                d.volume.cause);
}

bool open_drive(int drive, bool for_write) {
    if (drive < 0 || drive >= 26) return fail("drive number out of range");
    drive_state& d = drives[static_cast<size_t>(drive)];
    if (d.fd >= 0 && (d.writable || !for_write)) return true;
    close_drive(d);
    if (!attach(drive, d, for_write)) {
        close_drive(d);
        return false;
    }
    apply_fault(d);
    return true;
}

// Opens the drive and checks that sectors first … first + count − 1 lie on the volume.
const drive_state* reach(int drive, sector_t first, sector_t count, bool write) {
    if (!open_drive(drive, write)) return nullptr;
    const drive_state& d = drives[static_cast<size_t>(drive)];
    if (first > d.volume.sectors || count > d.volume.sectors - first) {
        fail("sector " + std::to_string(std::max(first, d.volume.sectors)) +
             " is beyond the end of the volume (" + std::to_string(d.volume.sectors) + " sectors)");
        return nullptr;
    }
    return &d;
}

uint64_t byte_of(const drive_state& d, sector_t sector) {
    return d.volume.offset + sector * sector_size;
}

// The result 1 of a failed transfer, its cause recorded.
int io_failed(bool write, sector_t sector, const char* why) {
    fail(std::string(write ? "write" : "read") + " of sector " + std::to_string(sector) +
         " failed: " + why);
    return 1;
}

int transfer(int drive, sector_t first, sector_t count, void* buffer, bool write) {
    const drive_state* d = reach(drive, first, count, write);
    if (!d) return 1;
    size_t size = count * sector_size;
    size_t moved = write ? handle_write_at(d->fd, buffer, size, byte_of(*d, first))
                         : handle_read_at(d->fd, buffer, size, byte_of(*d, first));
    if (moved == size) {
        if (write) handle_write_behind(d->fd, byte_of(*d, first), size);
        return 0;
    }
    return io_failed(write, first + moved / sector_size,
                     errno ? std::strerror(errno) : "short transfer");
}

int64_t kernel_copy(int drive, sector_t first, sector_t count, int handle, uint64_t at,
                    bool write) {
    const drive_state* d = reach(drive, first, count, write);
    if (!d) return 0;
    uint64_t bytes = count * sector_size;
    int64_t moved = write ? handle_copy(handle, at, d->fd, byte_of(*d, first), bytes)
                          : handle_copy(d->fd, byte_of(*d, first), handle, at, bytes);
    if (write && moved > 0)
        handle_write_behind(d->fd, byte_of(*d, first), static_cast<uint64_t>(moved));
    return moved < 0 ? -1 : moved / static_cast<int64_t>(sector_size);
}

// What zeros are written from where the backing cannot make sectors zero otherwise: never
// written itself, so its pages are the system's one page of zeros.
unsigned char zeros[1 << 20];

// Writes n zeros at byte `at` of a handle: the bytes written, fewer on a failure.
uint64_t write_zeros(int handle, uint64_t at, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, sizeof zeros));
        size_t written = handle_write_at(handle, zeros, piece, at + done);
        done += written;
        if (written < piece) break;
    }
    handle_write_behind(handle, at, done);
    return done;
}

}  // namespace

storage_span span_of(const file_facts& facts, const disk_place* place, const loop_backing* loop) {
    using holder = storage_span::holder;
    if (facts.kind == file_kind::regular) {
        return storage_span{holder::file, facts.device, facts.inode, 0, UINT64_MAX};
    }
    if (facts.kind != file_kind::block_device) return {};
    if (!place) return storage_span{holder::disk, facts.rdev, 0, 0, facts.size};
    if (loop) {
        return storage_span{holder::file, loop->device, loop->inode, loop->offset + place->start,
                            facts.size};
    }
    return storage_span{holder::disk, place->disk, 0, place->start, facts.size};
}

bool spans_meet(const storage_span& a, const storage_span& b) {
    if (a.kind == storage_span::holder::none || a.kind != b.kind || a.device != b.device ||
        a.inode != b.inode) {
        return false;
    }
    // [start, start + length) each, computed without passing 2^64.
    return a.start >= b.start ? a.start - b.start < b.length : b.start - a.start < a.length;
}

int drive_read(int drive, sector_t first, sector_t count, void* buffer) {
    return transfer(drive, first, count, buffer, false);
}

int drive_write(int drive, sector_t first, sector_t count, const void* buffer) {
    return transfer(drive, first, count, const_cast<void*>(buffer), true);
}

int64_t drive_copy_out(int drive, sector_t first, sector_t count, int handle, uint64_t at) {
    return kernel_copy(drive, first, count, handle, at, false);
}

int64_t drive_copy_in(int drive, sector_t first, sector_t count, int handle, uint64_t at) {
    return kernel_copy(drive, first, count, handle, at, true);
}

sector_t file_extent(int handle, uint64_t at, sector_t count, bool& hole) {
    uint64_t bytes = handle_extent(handle, at, count * sector_size, hole);
    // A sector that holds a byte of data is data: a hole's partial last sector is left to
    // the data that follows it.
    sector_t n = hole ? bytes / sector_size : (bytes + sector_size - 1) / sector_size;
    if (n == 0) hole = false;
    return std::min(std::max<sector_t>(n, 1), count);
}

sector_t drive_extent(int drive, sector_t first, sector_t count, bool& hole) {
    const drive_state* d = reach(drive, first, count, false);
    hole = false;
    return d ? file_extent(d->fd, byte_of(*d, first), count, hole) : count;
}

sector_t drive_zero(int drive, sector_t first, sector_t count) {
    const drive_state* d = reach(drive, first, count, true);
    if (!d) return 0;
    uint64_t at = byte_of(*d, first), bytes = count * sector_size;
    int64_t zeroed = handle_zero_range(d->fd, at, bytes);
    return (zeroed >= 0 ? static_cast<uint64_t>(zeroed) : write_zeros(d->fd, at, bytes)) /
           sector_size;
}

int64_t drive_volume_sectors(int drive, bool for_write) {
    if (!open_drive(drive, for_write)) return -1;
    return static_cast<int64_t>(drives[static_cast<size_t>(drive)].volume.sectors);
}

int drive_flush(int drive) {
    if (drive < 0 || drive >= 26 || drives[static_cast<size_t>(drive)].fd < 0) return 1;
    if (handle_flush(drives[static_cast<size_t>(drive)].fd) == 0) return 0;
    fail(std::string("flush to the device failed: ") + std::strerror(errno));
    return 1;
}

bool drive_backing_named(int drive, const char* name) {
    std::string host;
    const char* path = drive >= 0 && drive < 26 ? backing_path(drive) : nullptr;
    if (!path || !name || !resolve_dos_path(name, host)) return false;
    return spans_meet(span_of_host(path), span_of_host(host.c_str()));
}

source_overlap drive_source_overlap(int drive, int handle, sector_t first, uint64_t bytes) {
    file_facts facts;
    if (drive < 0 || drive >= 26 || !handle_facts(handle, facts)) return source_overlap::apart;
    const drive_state& d = drives[static_cast<size_t>(drive)];
    // The run's bytes of each side, as spans of their holder.
    storage_span source = span_of_handle(handle, facts), target = d.span;
    source.length = target.length = bytes;
    target.start += byte_of(d, first);
    if (!spans_meet(source, target)) return source_overlap::apart;
    return target.start > source.start ? source_overlap::target_after
                                       : source_overlap::target_before;
}

const std::string& drive_last_error() {
    return last_error;
}

void drive_fault_override(const drive_fault& fault) {
    injected = fault;
    apply_fault(drive_state{});
    for (const auto& d : drives) {
        if (d.fd >= 0) apply_fault(d);
    }
}

void drives_release() {
    for (auto& d : drives) close_drive(d);
}
