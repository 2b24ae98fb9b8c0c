// Writes verified by reading back: what mode W wrote since its last flush, a hash of each
// sector, compared with what the device gives back once the flush is done. A hash is enough
// (a pipe's data needs no second copy), and the record of 64 MiB of sectors takes 1 MiB.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "transfer/engine.h"

namespace {

// Sectors read back at a time: large reads, as the device reads best without the cache's
// read-ahead.
constexpr sector_t read_back_sectors = 4096;  // 2 MiB

// A 64-bit hash of a sector: four lanes of multiply and shift over its 64 words, so that a
// sector differing anywhere hashes otherwise (with odds of 2^-64 against a match by chance)
// at several bytes a cycle.
uint64_t sector_hash(const unsigned char* bytes) {
    uint64_t lane[4] = {0x9E3779B97F4A7C15, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9,
                        0x27D4EB2F165667C5};
    for (size_t i = 0; i < sector_size; i += 32) {
        for (int k = 0; k < 4; ++k) {
            uint64_t word;
            std::memcpy(&word, bytes + i + 8 * k, sizeof word);
            lane[k] = (lane[k] ^ word) * 0xFF51AFD7ED558CCD;
            lane[k] ^= lane[k] >> 29;
        }
    }
    uint64_t h = lane[0] ^ (lane[1] << 1 | lane[1] >> 63) ^ (lane[2] << 2 | lane[2] >> 62) ^
                 (lane[3] << 3 | lane[3] >> 61);
    return h * 0xC4CEB9FE1A85EC53;
}

const uint64_t zero_hash = [] {
    static const unsigned char zeros[sector_size] = {};
    return sector_hash(zeros);
}();

}  // namespace

written_record::written_record() = default;

written_record::~written_record() {
    std::free(buffer_);
}

void written_record::add(sector_t at, sector_t n, const unsigned char* bytes) {
    if (n == 0) return;
    stretches_.push_back({at, n, bytes ? hashes_.size() : no_hashes});
    for (sector_t k = 0; bytes && k < n; ++k) {
        hashes_.push_back(sector_hash(bytes + k * sector_size));
    }
}

void written_record::clear() {
    stretches_.clear();
    hashes_.clear();
}

written_record::check_result written_record::check(volume& drive, sector_t first, bool highest) {
    check_result result;
    if (stretches_.empty()) return result;
    if (!buffer_) {
        buffer_ =
            static_cast<unsigned char*>(std::aligned_alloc(4096, read_back_sectors * sector_size));
        if (!buffer_) {
            result = {true, stretches_.front().at, "no memory to read written sectors back"};
            clear();
            return result;
        }
    }
    // A sector that fails: the lowest of the run's, or the highest (going backwards).
    auto fails = [&](sector_t at, const std::string& cause) {
        if (!result.failed || (highest ? at > result.at : at < result.at)) {
            result = {true, at, cause};
        }
    };
    for (const stretch& s : stretches_) {
        for (sector_t done = 0; done < s.count;) {
            sector_t at = s.at + done, n = std::min(read_back_sectors, s.count - done);
            // Zeros that the image keeps as a hole read back as zeros without being read.
            if (s.hash == no_hashes) {
                sector_extent e = drive.extent(first + at, n);
                if (e.hole) {
                    done += e.count;
                    continue;
                }
                n = std::min(n, e.count);
            }
            sectors_done got = drive.read_back(first + at, n, buffer_);
            for (sector_t k = 0; k < got.count; ++k) {
                uint64_t want = s.hash == no_hashes ? zero_hash : hashes_[s.hash + done + k];
                if (sector_hash(buffer_ + k * sector_size) != want) {
                    fails(at + k, "read back of sector " + std::to_string(first + at + k) +
                                      " differs from what was written");
                    if (!highest) break;
                }
            }
            if (got.count < n) fails(at + got.count, got.cause);
            if (result.failed && !highest) break;
            done += n;
        }
        if (result.failed && !highest) break;
    }
    clear();
    return result;
}
