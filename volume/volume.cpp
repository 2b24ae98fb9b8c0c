// The volume of a drive: its backing opened, locked and located once, sectors moved within
// the volume's bounds, and which object the backing finally is.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "runtime/runtime.h"
#include "volume/volume.h"

namespace {

std::string variable(char letter, const char* suffix) {
    return std::string("KEDRIVE_") + letter + suffix;
}

// The facts of the file that holds the data of a regular file: on overlayfs, the lower file
// while the upper layer has no copy of it; the file itself everywhere else.
file_facts data_holder(const char* host, const file_facts& facts) {
    std::string lower;
    file_facts holder;
    if (facts.kind == file_kind::regular && overlay_lower_file(host, lower) &&
        path_facts(lower.c_str(), holder, path_form::host)) {
        return holder;
    }
    return facts;
}

// The span of a file, `host` its host path or its handle's: a block device followed down its
// chain of loop devices, a file on overlayfs to its lower file.
storage_span span_of_file(const char* host, const file_facts& facts) {
    storage_end end;
    if (facts.kind == file_kind::block_device && block_device_end(facts.rdev, end)) {
        return span_of(facts, &end);
    }
    return span_of(data_holder(host, facts), nullptr);
}

// The span of a file named by its host path.
storage_span span_of_host(const char* host) {
    file_facts facts;
    return path_facts(host, facts, path_form::host) ? span_of_file(host, facts) : storage_span{};
}

// The file behind a loop device (or one of its partitions) opened as `handle`, where sysfs
// still names it; empty for anything else.
std::string loop_file_of(int handle, const file_facts& facts) {
    disk_place place;
    loop_backing loop;
    if (facts.kind != file_kind::block_device || !block_device_place(facts.rdev, place) ||
        !place.loop || !loop_device_backing(handle, place.disk, loop)) {
        return {};
    }
    return loop.path;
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

std::string failed(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The cause of a transfer that moved `moved` bytes of its sectors from `first` on.
std::string transfer_failed(bool write, sector_t first, size_t moved) {
    return std::string(write ? "write" : "read") + " of sector " +
           std::to_string(first + moved / sector_size) +
           " failed: " + (errno ? std::strerror(errno) : "short transfer");
}

// What zeros are written from where the backing cannot make sectors zero otherwise: never
// written itself, so its pages are the system's one page of zeros.
unsigned char zeros[1 << 20];

// Writes n zeros at byte `at` of a handle: the bytes written, fewer on a failure.
uint64_t write_zeros(int handle, uint64_t at, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, sizeof zeros));
        size_t written = block_write_full(handle, zeros, piece, at + done);
        done += written;
        if (written < piece) break;
    }
    handle_write_behind(handle, at, done);
    return done;
}

}  // namespace

storage_span span_of(const file_facts& facts, const storage_end* end) {
    using holder = storage_span::holder;
    if (facts.kind == file_kind::regular) {
        return storage_span{holder::file, facts.device, facts.inode, 0, UINT64_MAX};
    }
    if (facts.kind != file_kind::block_device) return {};
    if (!end) return storage_span{holder::disk, facts.rdev, 0, 0, facts.size};
    if (end->kind == file_kind::regular) {
        return storage_span{holder::file, end->device, end->inode, end->start, facts.size};
    }
    return storage_span{holder::disk, end->rdev, 0, end->start, facts.size};
}

bool spans_meet(const storage_span& a, const storage_span& b) {
    if (a.kind == storage_span::holder::none || a.kind != b.kind || a.device != b.device ||
        a.inode != b.inode) {
        return false;
    }
    // [start, start + length) each, computed without passing 2^64.
    return a.start >= b.start ? a.start - b.start < b.length : b.start - a.start < a.length;
}

sector_extent extent_at(int handle, uint64_t at, sector_t count) {
    bool hole = false;
    uint64_t bytes = handle_extent(handle, at, count * sector_size, hole);
    // A sector that holds a byte of data is data: a hole's partial last sector is left to
    // the data that follows it.
    sector_t n = hole ? bytes / sector_size : (bytes + sector_size - 1) / sector_size;
    if (n == 0) hole = false;
    return {std::min(std::max<sector_t>(n, 1), count), hole};
}

// ---------------------------------------------------------------- opening

volume open_volume(char letter, volume_access access) {
    volume v;
    if (v.attach(letter, access)) return v;
    // Nothing of a drive that cannot be had stays open or locked.
    if (v.handle_ >= 0) handle_close(v.handle_);
    if (v.backing_lock_ >= 0) handle_close(v.backing_lock_);
    v.handle_ = v.backing_lock_ = -1;
    v.located_ = volume_extent{};
    return v;
}

// Opens, locks and locates the backing; false with the error recorded (handles opened so
// far stay with the object, which closes them).
bool volume::attach(char letter, volume_access access) {
    const char* path = env_get(variable(letter, "").c_str());
    if (!path || !*path) {
        error_ = std::string("drive ") + letter + ": is not attached";
        return false;
    }
    path_ = path;
    bool write = access == volume_access::write;
    // The kind is asked before the open, which would wait on a FIFO.
    file_facts facts;
    if (!path_facts(path, facts, path_form::host)) {
        error_ = failed(path_);
        return false;
    }
    if (facts.kind != file_kind::regular && facts.kind != file_kind::block_device) {
        error_ = path_ + ": not an image file or block device";
        return false;
    }
    // A volume the system uses is never written, whatever name reaches it: it is refused as
    // the exclusive open refuses a mounted block device, before that open, which would claim
    // the device against the question.
    if (write && volume_in_use(facts)) {
        errno = EBUSY;
        error_ = failed(path_);
        return false;
    }
    handle_ = backing_open(path, write);
    if (handle_ < 0) {
        error_ = failed(path_);
        return false;
    }
    if (!handle_facts(handle_, facts)) {
        error_ = path_ + ": cannot tell its size";
        return false;
    }
    // A loop device locks its backing file too, first, so that the file's name and the
    // device's exclude each other whichever a run names. Where sysfs no longer names the
    // file, nothing else can name it either.
    span_ = span_of_file(path, facts);
    const std::string loop_path = loop_file_of(handle_, facts);
    if (!loop_path.empty()) {
        backing_lock_ = backing_open(loop_path.c_str(), false);
        if (backing_lock_ < 0) {
            error_ = failed(loop_path);
            return false;
        }
        if (!lock_waiting(backing_lock_, write)) {
            error_ = loop_path + ": locked by another program";
            return false;
        }
    }
    if (!lock_waiting(handle_, write)) {
        error_ = path_ + ": locked by another program";
        return false;
    }
    const char* part = env_get(variable(letter, "_PART").c_str());
    const char* offset = env_get(variable(letter, "_OFFSET").c_str());
    int fd = handle_;
    located_ = locate_volume(part, offset, facts.size, facts.block_size,
                             [fd](uint64_t at, void* buffer, size_t size) {
                                 return block_read_full(fd, buffer, size, at) == size;
                             });
    if (located_.cause.empty()) return true;
    error_ = variable(letter, part ? "_PART=" : "_OFFSET=") + (part ? part : offset) + ": " +
             located_.cause;
    return false;
}

volume::volume(volume&& other) noexcept {
    *this = std::move(other);
}

volume& volume::operator=(volume&& other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(backing_lock_, other.backing_lock_);
    path_ = std::move(other.path_);
    located_ = std::move(other.located_);
    span_ = other.span_;
    error_ = std::move(other.error_);
    return *this;
}

volume::~volume() {
    if (handle_ >= 0) handle_close(handle_);
    if (backing_lock_ >= 0) handle_close(backing_lock_);
}

// ---------------------------------------------------------------- sectors

// The part of sectors first … first + count − 1 that lies on the volume: its count, and
// the cause that stops the rest (the drive cannot be had, or the sectors lie past the end).
sectors_done volume::reach(sector_t first, sector_t count) const {
    if (!error_.empty()) return {0, error_};
    sector_t end = located_.sectors;
    if (first < end && count <= end - first) return {count, ""};
    sector_t reached = first < end ? end - first : 0;
    return {reached, "sector " + std::to_string(std::max(first, end)) +
                         " is beyond the end of the volume (" + std::to_string(end) + " sectors)"};
}

sectors_done volume::read(sector_t first, sector_t count, void* buffer) {
    return read_by(block_read_full, first, count, buffer);
}

sectors_done volume::read_back(sector_t first, sector_t count, void* buffer) {
    return read_by(handle_read_uncached, first, count, buffer);
}

sectors_done volume::read_by(size_t (*reader)(int, void*, size_t, uint64_t), sector_t first,
                             sector_t count, void* buffer) {
    sectors_done on = reach(first, count);
    size_t bytes = on.count * sector_size;
    size_t moved = reader(handle_, buffer, bytes, byte_of(first));
    if (moved == bytes) return on;
    return {moved / sector_size, transfer_failed(false, first, moved)};
}

sectors_done volume::write(sector_t first, sector_t count, const void* buffer) {
    sectors_done on = reach(first, count);
    size_t bytes = on.count * sector_size;
    size_t moved = block_write_full(handle_, buffer, bytes, byte_of(first));
    if (moved < bytes) return {moved / sector_size, transfer_failed(true, first, moved)};
    if (bytes > 0) handle_write_behind(handle_, byte_of(first), bytes);
    return on;
}

bool volume::clone_out(sector_t first, sector_t count, int handle, uint64_t at) {
    return reach(first, count).count == count && count > 0 &&
           handle_clone(handle_, byte_of(first), handle, at, count * sector_size);
}

bool volume::clone_in(int handle, uint64_t at, sector_t first, sector_t count) {
    return reach(first, count).count == count && count > 0 &&
           handle_clone(handle, at, handle_, byte_of(first), count * sector_size);
}

sectors_done volume::zero(sector_t first, sector_t count) {
    sectors_done on = reach(first, count);
    uint64_t at = byte_of(first), bytes = on.count * sector_size;
    int64_t zeroed = bytes ? handle_zero_range(handle_, at, bytes) : 0;
    uint64_t done = zeroed >= 0 ? static_cast<uint64_t>(zeroed) : write_zeros(handle_, at, bytes);
    if (done == bytes) return on;
    return {done / sector_size, transfer_failed(true, first, static_cast<size_t>(done))};
}

std::string volume::flush() {
    if (!error_.empty()) return error_;
    if (handle_flush(handle_) == 0) return "";
    return failed("flush to the device failed");
}

sector_extent volume::extent(sector_t first, sector_t count) const {
    if (reach(first, count).count < count) return {count, false};
    return extent_at(handle_, byte_of(first), count);
}

// ---------------------------------------------------------------- the backing's identity

bool drive_backs(char letter, const char* name) {
    const char* path = env_get(variable(letter, "").c_str());
    std::string host;
    if (!path || !*path || !name || !resolve_dos_path(name, host)) return false;
    return spans_meet(span_of_host(path), span_of_host(host.c_str()));
}

source_overlap volume::overlap(int handle, sector_t first, uint64_t bytes) const {
    file_facts facts;
    if (!error_.empty() || !handle_facts(handle, facts)) return source_overlap::apart;
    // The run's bytes of each side, as spans of their holder.
    storage_span source = span_of_file(handle_host_path(handle).c_str(), facts), target = span_;
    source.length = target.length = bytes;
    target.start += byte_of(first);
    if (!spans_meet(source, target)) return source_overlap::apart;
    return target.start > source.start ? source_overlap::target_after
                                       : source_overlap::target_before;
}
