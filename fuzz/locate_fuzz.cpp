// Locates a volume on disks of any size made from the input (tests/support/sparse_disk.h):
// partition tables of every kind, offsets and partition numbers as typed. The target stops
// on a volume outside its disk or a partition found empty, and on an input that takes longer
// than a table may (a broken table must fail fast, however large a disk or an array it
// names), beside the sanitizers' reports and crashes.
//
// Seeds: the tables of the locating tests, written by
//   SECTR_LOCATE_SEEDS=<folder> build/tests/test_cmd --gtest_filter='LocateVolume.*'
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "tests/support/sparse_disk.h"
#include "volume/volume.h"

namespace {

// Longer than any table may take to locate, in processor time: other programs on the machine
// do not count.
constexpr double time_limit_seconds = 0.010;

[[noreturn]] void stop(const char* why, const sparse_disk::description& d, const volume_extent& v) {
    std::fprintf(stderr, "locate_fuzz: %s: disk of %llu bytes, volume at %llu, %llu sectors\n", why,
                 static_cast<unsigned long long>(d.size), static_cast<unsigned long long>(v.offset),
                 static_cast<unsigned long long>(v.sectors));
    std::abort();
}

// The processor time one locating takes, in seconds.
double seconds_to_locate(const sparse_disk::description& d, volume_extent& v) {
    const std::clock_t started = std::clock();
    v = locate_volume(d.part ? d.part->c_str() : nullptr, d.offset ? d.offset->c_str() : nullptr,
                      d.size, d.block_size,
                      [&d](uint64_t at, void* out, size_t n) { return d.read(at, out, n); });
    return static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto d = sparse_disk::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    volume_extent v;
    // A slow input is slow each time; a pause of the sanitizers' allocator (which gives back
    // memory in bulk now and then) passes. The fastest of three runs counts.
    double fastest = seconds_to_locate(d, v);
    for (int again = 0; again < 2 && fastest > time_limit_seconds; ++again) {
        fastest = std::min(fastest, seconds_to_locate(d, v));
    }
    if (fastest > time_limit_seconds) stop("slow", d, v);
    if (!v.cause.empty()) return 0;
    if (v.offset > d.size || v.sectors > (d.size - v.offset) / sector_size) {
        stop("volume outside the disk", d, v);
    }
    // A partition found holds a block at least: its table gives its last block, not a count.
    if (d.part && v.sectors == 0) stop("empty partition", d, v);
    return 0;
}
