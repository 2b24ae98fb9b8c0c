// The two ends of a run, opened in order (its source first, then its target), the plan
// that follows from them, and what the run's end makes of the outcome.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "runtime/runtime.h"
#include "transfer/engine.h"

namespace {

// A run of fewer than whole_run_limit sectors moves through one buffer of the whole run, a
// sector per call: mode W reads its file whole first, mode R writes it whole last. Longer
// runs move through one block of block_sectors, a block per call, the file read or written
// block by block: memory stays bounded whatever the count.
constexpr sector_t block_sectors = 2048;     // 1 MiB: as fast as larger blocks, cache-friendly
constexpr sector_t window_sectors = 131072;  // 64 MiB of data between two flushes

// How the run moves, from what its ends are. A run onto its own source (mode W from a file
// whose bytes the run's sectors overlap) reads every block, each block once: a sector
// written may be a byte of the source not read yet. Each block is flushed on its own and
// done again from the buffer when it fails; nothing is cloned. Where the target lies
// further on than the source, the run goes backwards, from its last block to its first.
run_plan plan_of(const sector_run& run, const run_file& file, const volume& drive) {
    const bool rescue = run.rescue && run.mode == run_mode::read;
    const bool verify = run.verify && run.mode == run_mode::write;
    if (file.what() == run_file::kind::whole) {
        return {run.count, run.count, true, false, false, false, false, rescue, verify};
    }
    // A pipe or a character device is never the drive's backing.
    bool stream = file.what() == run_file::kind::stream;
    source_overlap overlap = run.mode == run_mode::read || stream
                                 ? source_overlap::apart
                                 : drive.overlap(file.handle(), run.first, run.count * sector_size);
    bool apart = overlap == source_overlap::apart;
    // The source's holes: the drive's for mode R, whatever its file (into a pipe a hole is
    // written from zeros in memory, never read); mode W's file's unless it is a stream.
    bool reading = run.mode == run_mode::read;
    // A verified run reads back every sector it wrote against the hash taken from the
    // buffer, so it clones nothing: a clone's sectors never pass through the buffer.
    return {block_sectors,
            apart ? window_sectors : block_sectors,
            false,
            apart && (reading || !stream),
            apart && !verify,
            run.mode == run_mode::write && stream,
            overlap == source_overlap::target_after,
            rescue,
            verify};
}

// True when two names reach the same file, whether or not it exists yet.
bool same_name(const std::string& a, const std::string& b) {
    std::string host_a, host_b, absolute_a, absolute_b;
    return resolve_dos_path(a, host_a) && resolve_dos_path(b, host_b) &&
           host_absolute_path(host_a, absolute_a) && host_absolute_path(host_b, absolute_b) &&
           absolute_a == absolute_b;
}

}  // namespace

// ---------------------------------------------------------------- the buffer

run_buffer::run_buffer(sector_t sectors)
    : data_(static_cast<unsigned char*>(mem_alloc(sectors * sector_size, "sectr"))),
      capacity_(sectors) {}

run_buffer::~run_buffer() {
    if (data_) mem_free(data_);
}

unsigned char* run_buffer::holding(sector_t at, sector_t n) const {
    if (at < first_ || at + n > first_ + held_) return nullptr;
    return data_ + (at - first_) * sector_size;
}

void run_buffer::hold(sector_t at, sector_t n) {
    first_ = at;
    held_ = n;
}

// ---------------------------------------------------------------- the file

run_file::~run_file() {
    if (stream_) fclose_(stream_);
}

run_end run_file::open_source(const std::string& name, bool whole, sector_t count,
                              run_buffer& buffer) {
    stream_ = fopen_to_read(name.c_str());
    if (!stream_) return run_end::cannot_open;
    handle_ = stream_slot(stream_);
    file_facts facts;
    bool known = handle_facts(handle_, facts);
    if (whole) {
        size_t size = count * sector_size;
        size_t got = block_read_full(handle_, buffer.data(), size);
        fclose_(stream_);
        stream_ = nullptr;
        handle_ = -1;
        memory_ = buffer.data();
        if (got != size) return run_end::short_file;
        buffer.hold(0, count);
        return run_end::done;
    }
    // A source whose size is known (a regular file, a block device) must hold the whole run
    // before the first sector; one whose size is not (a pipe, a character device) is read
    // block by block as the run goes: memory and the temp directory stay free of it.
    regular_ = known && facts.kind == file_kind::regular;
    kind_ = regular_ || (known && facts.kind == file_kind::block_device) ? kind::seekable
                                                                         : kind::stream;
    if (kind_ == kind::seekable && facts.size < count * sector_size) return run_end::short_file;
    return run_end::done;
}

run_end run_file::open_target(const std::string& name, char letter, bool whole, run_buffer& buffer,
                              bool in_place, sector_t count) {
    if (whole) {
        memory_ = buffer.data();
        return run_end::done;
    }
    if (drive_backs(letter, name.c_str())) {
        errno = EBUSY;
        return run_end::cannot_create;
    }
    stream_ = fopen_(name.c_str(), in_place ? "rb+" : "wb");
    if (!stream_) return run_end::cannot_create;
    handle_ = stream_slot(stream_);
    file_facts facts;
    bool known = handle_facts(handle_, facts);
    regular_ = known && facts.kind == file_kind::regular;
    kind_ = regular_ || (known && facts.kind == file_kind::block_device) ? kind::seekable
                                                                         : kind::stream;
    hole_sectors_ = std::max<sector_t>(1, facts.io_block / sector_size);
    // A pipe opened in place is written in order all the same.
    in_place_ = in_place && kind_ == kind::seekable;
    length_ = in_place_ ? count * sector_size : 0;
    return run_end::done;
}

run_end run_file::store(const std::string& name, char letter, sector_t count) {
    if (drive_backs(letter, name.c_str())) {
        errno = EBUSY;
        return run_end::cannot_create;
    }
    FILE* f = fopen_(name.c_str(), "wb");
    if (!f) return run_end::cannot_create;
    size_t size = count * sector_size;
    size_t written = block_write_full(stream_slot(f), memory_, size);
    fclose_(f);
    return written == size ? run_end::done : run_end::file_not_written;
}

run_end run_file::close() {
    // A regular file gets its length now, where its last sectors are a hole.
    if (regular_ && !failed_ && handle_zero_extend(handle_, length_) < 0) failed_ = true;
    if (stream_) fclose_(stream_);
    stream_ = nullptr;
    return failed_ ? run_end::file_not_written : run_end::done;
}

bool run_file::read(sector_t at, sector_t n, unsigned char* into) {
    size_t bytes = n * sector_size;
    switch (kind_) {
        case kind::whole:
            if (into != memory_ + at * sector_size) {
                std::memmove(into, memory_ + at * sector_size, bytes);
            }
            return true;
        case kind::seekable:
            return block_read_full(handle_, into, bytes, at * sector_size) == bytes;
        case kind::stream: {
            if (at != next_) return false;
            bool got = block_read_full(handle_, into, bytes) == bytes;
            next_ = got ? at + n : sector_limit;
            return got;
        }
    }
    return false;
}

void run_file::write(sector_t at, sector_t n, const unsigned char* from) {
    size_t bytes = n * sector_size;
    if (failed_ || n == 0) return;
    switch (kind_) {
        case kind::whole:
            if (from != memory_ + at * sector_size)
                std::memmove(memory_ + at * sector_size, from, bytes);
            return;
        case kind::seekable:
            failed_ = block_write_full(handle_, from, bytes, at * sector_size) != bytes;
            return;
        case kind::stream:
            failed_ = block_write_full(handle_, from, bytes) != bytes;
            return;
    }
}

void run_file::zero(sector_t at, sector_t n, unsigned char* scratch, sector_t scratch_sectors) {
    if (kind_ == kind::whole) {
        std::memset(memory_ + at * sector_size, 0, n * sector_size);
        return;
    }
    // A new regular file is written forwards: sectors never written read as zeros and take
    // no space; it is given its length once, when it is closed.
    if (keeps_holes()) {
        length_ = std::max<uint64_t>(length_, (at + n) * sector_size);
        return;
    }
    if (failed_) return;
    std::memset(scratch, 0, scratch_sectors * sector_size);
    for (sector_t s = at; s < at + n && !failed_; s += scratch_sectors) {
        write(s, std::min(scratch_sectors, at + n - s), scratch);
    }
}

sector_extent run_file::extent(sector_t at, sector_t n) const {
    return extent_at(handle_, at * sector_size, n);
}

// ---------------------------------------------------------------- the run

run_result transfer(const sector_run& run, run_observer& observer) {
    // A rescue writes its file as it goes, in place when it goes on from its map.
    const bool reading = run.mode == run_mode::read, rescue = reading && run.rescue;
    const bool whole = run.count < whole_run_limit && !rescue;
    run_buffer buffer(whole ? run.count : block_sectors);
    if (!buffer.data()) return {run_end::no_memory};
    // Mode W opens its file first, then the drive. Mode R opens the drive first: one that
    // cannot be had has read no sector, so its file is left as it was (not created, not cut,
    // nothing into a pipe) and the run fails at its first sector.
    run_file file;
    std::optional<volume> drive;
    if (reading) {
        drive.emplace(open_volume(run.letter, volume_access::read));
        if (!drive->error().empty()) {
            observer.begin(run.first, run.count, !whole);
            observer.failed(run.first, drive->error());
            observer.finish(0);
            return {run_end::sector_failed};
        }
    }
    // A rescue's map is opened before its file: a map that holds blocks goes on into the
    // file it was made with, written in place.
    std::optional<rescue_map> map;
    if (rescue && !run.rescue_map.empty()) {
        // A map named as the run's file would be written over the sectors, or they over it.
        if (same_name(run.rescue_map, run.file_name)) {
            return {run_end::cannot_create, EBUSY, run.rescue_map};
        }
        map.emplace();
        if (map->open(run.rescue_map, run.letter) != run_end::done) {
            return {run_end::cannot_create, errno, run.rescue_map};
        }
        map->reach(run.first + run.count);
    }
    run_end opened = reading ? file.open_target(run.file_name, run.letter, whole, buffer,
                                                map && map->resuming(), run.count)
                             : file.open_source(run.file_name, whole, run.count, buffer);
    if (opened != run_end::done) return {opened, errno};
    if (map && map->same_file(file.handle())) return {run_end::cannot_create, EBUSY, map->name()};
    if (!drive) drive.emplace(open_volume(run.letter, volume_access::write));

    if (rescue) observer.rescuing();
    run_engine engine(run, plan_of(run, file, *drive), *drive, file, buffer, observer,
                      map ? &*map : nullptr);
    engine.go();

    // Mode R's file gets count × 512 bytes: zeros from where the run stopped, but in a file
    // written in place, which keeps what an earlier rescue put there.
    if (reading && engine.done() < run.count && !file.in_place()) {
        file.zero(engine.done(), run.count - engine.done(), buffer.data(), buffer.capacity());
    }
    run_end stored =
        reading && whole ? file.store(run.file_name, run.letter, run.count) : file.close();
    const int stored_error = errno;
    const run_end mapped = map ? map->close() : run_end::done;
    // A file that failed replaces the status of a failed sector.
    if (stored != run_end::done) return {stored, stored_error};
    if (mapped != run_end::done) return {mapped, errno, map->name()};
    if (engine.failed() || engine.bad() > 0) return {run_end::sector_failed};
    if (engine.short_source()) return {run_end::short_file};
    return {run_end::done};
}
