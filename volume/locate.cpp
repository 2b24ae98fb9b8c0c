// Locating a volume from the partition tables of its backing: MBR primaries, the logical
// partitions of extended ones, GPT entries. Everything comes through the reader, so the
// tables can be given as bytes.
#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <vector>

#include "volume/volume.h"

namespace {

constexpr size_t mbr_table = 446;  // four 16-byte entries, then the signature 55 AA
constexpr size_t gpt_entry_min = 128;
// The largest entry array a GPT may name: 2,048 entries of 128 bytes, sixteen times the
// usual table and eight times the 256 partitions Linux shows of a disk. A table that names
// more is broken, found so before any of it is read. The two arrays of a disk at this size
// take about a millisecond to check (Linux reads arrays up to 4 MiB: 20 ms here).
constexpr uint64_t gpt_array_max = uint64_t{256} << 10;

uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t le64(const unsigned char* p) {
    return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320), as the GPT checks its header
// and its entry array; `crc` carries a running value from one piece to the next.
uint32_t crc32(const unsigned char* p, size_t n, uint32_t crc = 0) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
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

volume_extent failed(std::string cause) {
    return volume_extent{0, 0, std::move(cause)};
}

// The backing seen in the blocks its tables count in.
struct disk {
    const backing_reader& read;
    uint64_t bytes;
    uint32_t block;
    uint64_t blocks() const { return bytes / block; }
    bool read_blocks(uint64_t lba, void* buffer, size_t size) const {
        return lba < blocks() && read(lba * block, buffer, size);
    }
};

// Partition `number` at blocks start … start + count − 1, if it lies wholly on the disk.
volume_extent partition_at(const disk& d, uint64_t number, uint64_t start, uint64_t count) {
    if (start >= d.blocks() || count > d.blocks() - start) {
        return failed("partition " + std::to_string(number) + " does not lie within the disk (" +
                      std::to_string(d.blocks() * d.block / sector_size) + " sectors)");
    }
    return volume_extent{start * d.block, count * d.block / sector_size, {}};
}

std::string missing(uint64_t number, const std::string& why) {
    return "partition " + std::to_string(number) + " does not exist (" + why + ")";
}

// ---------------------------------------------------------------- MBR

struct mbr_entry {
    uint8_t type;
    uint64_t start, count;  // blocks; start counts from the table that holds the entry
};

mbr_entry entry_of(const unsigned char* table, int k) {
    const unsigned char* e = table + mbr_table + 16 * k;
    return mbr_entry{e[4], le32(e + 8), le32(e + 12)};
}

bool is_extended(uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

bool has_signature(const unsigned char* table) {
    return table[510] == 0x55 && table[511] == 0xAA;
}

// Logical partition `number` (5 and up): the data entries of each extended entry's chain,
// chains in the order of the primary entries, the entries of one link in table order. A
// link starts at its extended partition's start plus the link entry's start; a data entry
// counts from its own table. The third and fourth entries of a link count only inside
// their extended partition. A chain ends at a link without a signature or without a next
// link; a link outside its extended partition, one seen before, or the hundredth link in a
// row without a data entry breaks it.
volume_extent logical_partition(const disk& d, const unsigned char* mbr, uint64_t number) {
    uint64_t next_number = 5;
    for (int k = 0; k < 4; ++k) {
        mbr_entry extended = entry_of(mbr, k);
        if (extended.count == 0 || !is_extended(extended.type)) continue;
        const uint64_t first = extended.start, end = extended.start + extended.count;
        std::set<uint64_t> seen;
        int empty_links = 0;
        for (uint64_t link = first;;) {
            if (link < first || link >= end || !seen.insert(link).second || empty_links++ == 100) {
                return failed("the chain of logical partitions is broken at block " +
                              std::to_string(link));
            }
            std::vector<unsigned char> table(std::max<size_t>(d.block, sector_size));
            if (!d.read_blocks(link, table.data(), table.size())) {
                return failed("cannot read the logical partition table at block " +
                              std::to_string(link));
            }
            if (!has_signature(table.data())) break;
            std::optional<uint64_t> next;
            for (int i = 0; i < 4; ++i) {
                mbr_entry e = entry_of(table.data(), i);
                if (e.count == 0) continue;
                if (is_extended(e.type)) {
                    if (!next) next = first + e.start;
                    continue;
                }
                uint64_t start = link + e.start;
                if (i >= 2 && (start < first || start + e.count > end)) continue;
                if (next_number++ == number) return partition_at(d, number, start, e.count);
                empty_links = 0;
            }
            if (!next) break;
            link = *next;
        }
    }
    return failed(missing(number, std::to_string(next_number - 5) + " logical partitions"));
}

// ---------------------------------------------------------------- GPT

struct gpt_table {
    uint64_t entries_lba = 0;
    uint32_t entries = 0, entry_size = 0;
    std::string cause;  // why the header at that block is not a table
};

// The GPT header in block `lba`, its entry array checked.
gpt_table gpt_header_at(const disk& d, uint64_t lba) {
    gpt_table t;
    std::vector<unsigned char> h(d.block);
    if (!d.read_blocks(lba, h.data(), h.size())) {
        t.cause = "cannot be read";
        return t;
    }
    uint32_t size = le32(&h[12]), stored = le32(&h[16]);
    if (std::string(h.begin(), h.begin() + 8) != "EFI PART") {
        t.cause = "no signature";
        return t;
    }
    if (size < 92 || size > d.block) {
        t.cause = "a header size of " + std::to_string(size);
        return t;
    }
    std::fill(&h[16], &h[20], 0);
    if (crc32(h.data(), size) != stored) {
        t.cause = "a wrong header CRC";
        return t;
    }
    t.entries_lba = le64(&h[72]);
    t.entries = le32(&h[80]);
    t.entry_size = le32(&h[84]);
    uint64_t array_bytes = uint64_t{t.entries} * t.entry_size;
    if (le64(&h[24]) != lba) {
        t.cause = "a header that places itself elsewhere";
    } else if (t.entry_size < gpt_entry_min || (t.entry_size & (t.entry_size - 1)) != 0 ||
               t.entries == 0) {
        t.cause = "entries of " + std::to_string(t.entry_size) + " bytes";
    } else if (array_bytes > gpt_array_max) {
        t.cause = "an entry array of " + std::to_string(array_bytes) + " bytes";
    } else if (t.entries_lba >= d.blocks() ||
               array_bytes > (d.blocks() - t.entries_lba) * d.block) {
        t.cause = "an entry array beyond the disk";
    }
    if (!t.cause.empty()) return t;
    // The array is checked piece by piece: memory stays small whatever its size.
    uint32_t crc = 0;
    std::vector<unsigned char> piece(64 * 1024);
    for (uint64_t done = 0; done < array_bytes;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), array_bytes - done));
        if (!d.read(t.entries_lba * d.block + done, piece.data(), n)) {
            t.cause = "an entry array that cannot be read";
            return t;
        }
        crc = crc32(piece.data(), n, crc);
        done += n;
    }
    if (crc != le32(&h[88])) t.cause = "a wrong entry array CRC";
    return t;
}

// Entry `number` of the GPT: the primary table, else the backup in the disk's last block.
volume_extent gpt_partition(const disk& d, uint64_t number) {
    gpt_table t = gpt_header_at(d, 1);
    if (!t.cause.empty()) {
        gpt_table backup = gpt_header_at(d, d.blocks() - 1);
        if (!backup.cause.empty()) {
            return failed("no valid GPT: the primary header has " + t.cause +
                          ", the backup header has " + backup.cause);
        }
        t = backup;
    }
    if (number > t.entries) return failed(missing(number, "beyond the GPT's entries"));
    unsigned char e[gpt_entry_min];
    if (!d.read(t.entries_lba * d.block + (number - 1) * t.entry_size, e, sizeof e)) {
        return failed("cannot read GPT entry " + std::to_string(number));
    }
    if (std::all_of(e, e + 16, [](unsigned char c) { return c == 0; })) {
        return failed("partition " + std::to_string(number) + " is empty");
    }
    uint64_t first = le64(e + 32), last = le64(e + 40);
    if (last < first)
        return failed("GPT entry " + std::to_string(number) + " ends before it starts");
    uint64_t count = last - first + 1;  // 0 only for blocks 0 … 2^64 − 1: on no disk
    return partition_at(d, number, first, count == 0 ? UINT64_MAX : count);
}

// ---------------------------------------------------------------- the partition number

volume_extent partition(const char* part, const disk& d) {
    uint64_t number = 0;
    if (!parse_unsigned(part, number) || number == 0) {
        return failed("not a partition number (1 and up)");
    }
    std::vector<unsigned char> mbr(std::max<size_t>(d.block, sector_size));
    if (!d.read_blocks(0, mbr.data(), mbr.size())) return failed("cannot read the partition table");
    if (!has_signature(mbr.data())) return failed("no partition table in the first sector");
    for (int k = 0; k < 4; ++k) {
        if (entry_of(mbr.data(), k).type == 0xEE) return gpt_partition(d, number);
    }
    if (number >= 5) return logical_partition(d, mbr.data(), number);
    mbr_entry e = entry_of(mbr.data(), static_cast<int>(number - 1));
    if (e.count == 0) return failed("partition " + std::to_string(number) + " is empty");
    if (is_extended(e.type)) {
        // An extended partition shows only its first 1,024 bytes (a block where blocks are
        // larger): its link table, never the logical partitions inside it.
        uint64_t shown = std::max<uint64_t>(d.block, 1024) / d.block;
        return partition_at(d, number, e.start, std::min(e.count, shown));
    }
    return partition_at(d, number, e.start, e.count);
}

}  // namespace

volume_extent locate_volume(const char* part, const char* offset, uint64_t backing_bytes,
                            uint32_t block_size, const backing_reader& read) {
    if (part) return partition(part, disk{read, backing_bytes, block_size});
    uint64_t start = 0;
    if (offset && (!parse_unsigned(offset, start) || start > backing_bytes)) {
        return failed("not a byte offset inside the disk (" + std::to_string(backing_bytes) +
                      " bytes)");
    }
    return volume_extent{start, (backing_bytes - start) / sector_size, {}};
}
