// A disk of any size described by a few bytes: the input of the partition-table fuzzer, and
// the form the tables of the locating tests take as its seeds. Bytes the description does not
// give read as zeros, so a disk of terabytes costs only the bytes of its tables.
//
// The description, all numbers little-endian:
//   byte 0        the block size: 512 << (byte & 3); with bit 2 set, the CRCs of the GPT
//                 headers in the second and the last block are made right, so that changes
//                 to a header's fields reach what lies behind its check; with bit 3 set
//                 too, the CRC of an entry array of at most 1 MiB that a header names
//                 first
//   bytes 1–8     the disk's size in bytes
//   a text twice  KEDRIVE_<L>_PART, then KEDRIVE_<L>_OFFSET: a length byte (255: not set),
//                 then that many bytes
//   then pieces   8 bytes of offset, 2 bytes of length, that many bytes of the disk; a
//                 later piece covers an earlier one
// A description cut short ends where it is cut: a missing size is 0, a missing text unset.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sparse_disk {

struct piece {
    uint64_t offset;
    std::string bytes;
};

struct description {
    uint32_t block_size = 512;
    uint64_t size = 0;
    std::optional<std::string> part, offset;
    std::vector<piece> pieces;

    // Reads `n` bytes at `at` into `out`; false when they do not all lie on the disk.
    bool read(uint64_t at, void* out, size_t n) const {
        if (at > size || n > size - at) return false;
        auto* bytes = static_cast<unsigned char*>(out);
        std::memset(bytes, 0, n);
        for (const auto& p : pieces) {
            uint64_t from = std::max(at, p.offset);
            uint64_t to = std::min(at + n, p.offset + p.bytes.size());
            if (from < to)
                std::memcpy(bytes + (from - at), p.bytes.data() + (from - p.offset), to - from);
        }
        return true;
    }
};

// CRC-32 of IEEE 802.3, bit by bit, as the GPT's definition states it.
inline uint32_t crc32(std::string_view data) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

inline uint64_t number_at(const std::string& bytes, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t k = 0; k < width; ++k)
        v |= uint64_t{static_cast<unsigned char>(bytes[at + k])} << (8 * k);
    return v;
}

inline void put_number(std::string& bytes, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>(v >> (8 * k));
}

// Makes the CRC of a GPT header in block `lba` right, and with `array` that of the entry
// array it names first, as a piece over the block.
inline void fix_gpt_header(description& d, uint64_t lba, bool array) {
    if (lba >= d.size / d.block_size) return;
    std::string block(d.block_size, '\0');
    d.read(lba * d.block_size, block.data(), block.size());
    uint64_t size = number_at(block, 12, 4);
    if (block.compare(0, 8, "EFI PART") != 0 || size < 92 || size > d.block_size) return;
    uint64_t entries_at = number_at(block, 72, 8);
    uint64_t array_bytes = number_at(block, 80, 4) * number_at(block, 84, 4);
    if (array && array_bytes <= (uint64_t{1} << 20) && entries_at < d.size / d.block_size) {
        std::string entries(static_cast<size_t>(array_bytes), '\0');
        if (d.read(entries_at * d.block_size, entries.data(), entries.size()))
            put_number(block, 88, crc32(entries));
    }
    put_number(block, 16, 0);
    put_number(block, 16, crc32(std::string_view(block).substr(0, static_cast<size_t>(size))));
    d.pieces.push_back({lba * d.block_size, std::move(block)});
}

inline uint64_t little_endian(std::string_view& in, size_t width) {
    uint64_t v = 0;
    for (size_t k = 0; k < width && k < in.size(); ++k)
        v |= uint64_t{static_cast<unsigned char>(in[k])} << (8 * k);
    in.remove_prefix(std::min(width, in.size()));
    return v;
}

inline std::optional<std::string> text(std::string_view& in) {
    if (in.empty() || static_cast<unsigned char>(in[0]) == 255) {
        in.remove_prefix(std::min<size_t>(1, in.size()));
        return std::nullopt;
    }
    size_t n = std::min<size_t>(static_cast<unsigned char>(in[0]), in.size() - 1);
    std::string t(in.substr(1, n));
    in.remove_prefix(1 + n);
    return t;
}

inline description decode(std::string_view in) {
    description d;
    const unsigned char flags = in.empty() ? 0 : static_cast<unsigned char>(in[0]);
    d.block_size = 512u << (flags & 3);
    in.remove_prefix(std::min<size_t>(1, in.size()));
    d.size = little_endian(in, 8);
    d.part = text(in);
    d.offset = text(in);
    while (in.size() >= 10) {
        uint64_t at = little_endian(in, 8);
        size_t n = std::min<size_t>(little_endian(in, 2), in.size());
        // A piece that would run past the end of the numbers is cut there.
        n = static_cast<size_t>(std::min<uint64_t>(n, UINT64_MAX - at));
        d.pieces.push_back({at, std::string(in.substr(0, n))});
        in.remove_prefix(n);
    }
    if (flags & 4) {
        fix_gpt_header(d, 1, flags & 8);
        if (d.size / d.block_size > 0) fix_gpt_header(d, d.size / d.block_size - 1, flags & 8);
    }
    return d;
}

// The description of a disk given whole: only its blocks of 512 bytes that hold a byte other
// than zero become pieces.
inline std::string encode(std::string_view disk, uint32_t block_size,
                          const std::optional<std::string>& part,
                          const std::optional<std::string>& offset) {
    std::string out(1, static_cast<char>(block_size == 4096   ? 3
                                         : block_size == 2048 ? 2
                                         : block_size == 1024 ? 1
                                                              : 0));
    auto put = [&out](uint64_t v, size_t width) {
        for (size_t k = 0; k < width; ++k) out += static_cast<char>(v >> (8 * k));
    };
    put(disk.size(), 8);
    for (const auto& t : {part, offset}) {
        if (!t) {
            out += '\xff';
            continue;
        }
        out += static_cast<char>(t->size());
        out += *t;
    }
    for (size_t at = 0; at < disk.size(); at += 512) {
        std::string_view block = disk.substr(at, 512);
        if (block.find_first_not_of('\0') == std::string_view::npos) continue;
        put(at, 8);
        put(block.size(), 2);
        out += block;
    }
    return out;
}

}  // namespace sparse_disk
