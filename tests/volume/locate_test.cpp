// Locating a volume from partition tables given as bytes: MBR primaries, logical
// partitions of extended ones, GPT entries with their checksums, offsets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/sparse_disk.h"
#include "volume/volume.h"

namespace {

// A disk held in memory, its tables written at byte offsets.
struct disk_bytes {
    std::string bytes;
    uint32_t block = 512;

    disk_bytes(uint64_t blocks, uint32_t block_size = 512)
        : bytes(blocks * block_size, '\0'), block(block_size) {}
    void put(uint64_t at, const void* data, size_t n) { std::memcpy(&bytes[at], data, n); }
    void put32(uint64_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>(v >> (8 * k));
    }
    void put64(uint64_t at, uint64_t v) {
        put32(at, static_cast<uint32_t>(v));
        put32(at + 4, static_cast<uint32_t>(v >> 32));
    }
    // Entry k (0–3) of the table in block `lba`: type, start and count in blocks.
    void entry(uint64_t lba, int k, uint8_t type, uint32_t start, uint32_t count) {
        uint64_t at = lba * block + 446 + 16 * k;
        bytes[at + 4] = static_cast<char>(type);
        put32(at + 8, start);
        put32(at + 12, count);
        bytes[lba * block + 510] = '\x55';
        bytes[lba * block + 511] = '\xaa';
    }
    backing_reader reader() const {
        return [this](uint64_t at, void* out, size_t n) {
            if (at > bytes.size() || n > bytes.size() - at) return false;
            std::memcpy(out, bytes.data() + at, n);
            return true;
        };
    }
};

// CRC-32 bit by bit, as the GPT's definition states it.
uint32_t crc32_model(const std::string& data) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

struct gpt_part {
    uint64_t first, last;
};

// A protective MBR and a GPT of 128 entries, primary at block 1 (array at 2) and backup
// at the last block (array just before it).
void write_gpt(disk_bytes& d, const std::vector<gpt_part>& parts) {
    const uint64_t blocks = d.bytes.size() / d.block, array_bytes = 128 * 128;
    const uint64_t array_blocks = (array_bytes + d.block - 1) / d.block;
    d.entry(0, 0, 0xEE, 1, static_cast<uint32_t>(blocks - 1));
    std::string array(array_bytes, '\0');
    for (size_t i = 0; i < parts.size(); ++i) {
        array[i * 128] = 0x0F;  // any type that is not all zeros
        for (int k = 0; k < 8; ++k) {
            array[i * 128 + 32 + k] = static_cast<char>(parts[i].first >> (8 * k));
            array[i * 128 + 40 + k] = static_cast<char>(parts[i].last >> (8 * k));
        }
    }
    for (uint64_t header : {uint64_t{1}, blocks - 1}) {
        uint64_t array_lba = header == 1 ? 2 : blocks - 1 - array_blocks;
        d.put(array_lba * d.block, array.data(), array.size());
        uint64_t h = header * d.block;
        d.put(h, "EFI PART", 8);
        d.put32(h + 8, 0x00010000);
        d.put32(h + 12, 92);
        d.put64(h + 24, header);
        d.put64(h + 32, header == 1 ? blocks - 1 : 1);
        d.put64(h + 40, 2 + array_blocks);
        d.put64(h + 48, blocks - 2 - array_blocks);
        d.put64(h + 72, array_lba);
        d.put32(h + 80, 128);
        d.put32(h + 84, 128);
        d.put32(h + 88, crc32_model(array));
        d.put32(h + 16, 0);
        d.put32(h + 16, crc32_model(d.bytes.substr(h, 92)));
    }
}

struct Case {
    const char* name;
    std::function<void(disk_bytes&)> make;
    const char* part;
    const char* offset;
    uint64_t volume_offset;  // expected, when cause is empty
    sector_t sectors;
    std::string cause;  // expected text inside the cause
    uint64_t blocks = 4096;
    uint32_t block_size = 512;
};

// An MBR whose primaries 1 and 2 hold data, 3 is extended (blocks 1000–1999) with three
// logical partitions chained, and 4 is empty.
void with_logicals(disk_bytes& d) {
    d.entry(0, 0, 0x83, 100, 50);
    d.entry(0, 1, 0x0C, 200, 300);
    d.entry(0, 2, 0x0F, 1000, 1000);
    d.entry(1000, 0, 0x83, 10, 90);    // logical 5: blocks 1010–1099
    d.entry(1000, 1, 0x05, 100, 300);  // next link at 1000 + 100
    d.entry(1100, 0, 0x83, 20, 180);   // logical 6: 1120–1299
    d.entry(1100, 1, 0x05, 400, 200);  // next link at 1400
    d.entry(1400, 0, 0x07, 1, 599);    // logical 7: 1401–1999
}

const Case cases[] = {
    {"whole backing", nullptr, nullptr, nullptr, 0, 4096, ""},
    {"offset", nullptr, nullptr, "1024", 1024, 4094, ""},
    {"odd offset", nullptr, nullptr, "100", 100, 4095, ""},
    {"offset at the end", nullptr, nullptr, "2097152", 2097152, 0, ""},
    {"offset beyond the end", nullptr, nullptr, "2097153", 0, 0, "not a byte offset"},
    {"negative offset", nullptr, nullptr, "-512", 0, 0, "not a byte offset"},
    {"empty offset", nullptr, nullptr, "", 0, 0, "not a byte offset"},
    {"partition wins over offset", with_logicals, "2", "1024", 200 * 512, 300, ""},
    {"primary 1", with_logicals, "1", nullptr, 100 * 512, 50, ""},
    {"empty primary", with_logicals, "4", nullptr, 0, 0, "partition 4 is empty"},
    {"extended entry shows its first 1,024 bytes", with_logicals, "3", nullptr, 1000 * 512, 2, ""},
    {"logical 5", with_logicals, "5", nullptr, 1010 * 512, 90, ""},
    {"logical 6", with_logicals, "6", nullptr, 1120 * 512, 180, ""},
    {"logical 7", with_logicals, "7", nullptr, 1401 * 512, 599, ""},
    {"beyond the chain", with_logicals, "8", nullptr, 0, 0,
     "partition 8 does not exist (3 logical partitions)"},
    {"no extended partition", [](disk_bytes& d) { d.entry(0, 0, 0x83, 1, 10); }, "5", nullptr, 0, 0,
     "partition 5 does not exist (0 logical partitions)"},
    {"a chain that loops",
     [](disk_bytes& d) {
         with_logicals(d);
         d.entry(1400, 1, 0x05, 100, 300);  // back to the second link
     },
     "9", nullptr, 0, 0, "chain of logical partitions is broken at block 1100"},
    {"a link outside its extended partition",
     [](disk_bytes& d) {
         with_logicals(d);
         d.entry(1400, 1, 0x05, 2000, 10);
     },
     "8", nullptr, 0, 0, "broken at block 3000"},
    {"garbage in a link's fourth entry is passed over",
     [](disk_bytes& d) {
         with_logicals(d);
         d.entry(1400, 3, 0x83, 5000, 10);  // outside the extended partition
     },
     "8", nullptr, 0, 0, "does not exist"},
    {"a link without signature ends the chain",
     [](disk_bytes& d) {
         with_logicals(d);
         d.bytes[1400 * 512 + 510] = 0;
     },
     "7", nullptr, 0, 0, "(2 logical partitions)"},
    {"primary past the disk", [](disk_bytes& d) { d.entry(0, 0, 0x83, 4000, 97); }, "1", nullptr, 0,
     0, "does not lie within the disk (4096 sectors)"},
    {"logical past the disk",
     [](disk_bytes& d) {
         d.entry(0, 0, 0x05, 3000, 1096);
         d.entry(3000, 0, 0x83, 1, 1096);
     },
     "5", nullptr, 0, 0, "does not lie within the disk"},
    {"no signature", [](disk_bytes&) {}, "1", nullptr, 0, 0, "no partition table"},
    {"not a number", with_logicals, "2x", nullptr, 0, 0, "not a partition number"},
    {"zero", with_logicals, "0", nullptr, 0, 0, "not a partition number"},
    {"signed", with_logicals, "+1", nullptr, 0, 0, "not a partition number"},
    {"blocks of 4,096 bytes",
     [](disk_bytes& d) {
         d.entry(0, 0, 0x83, 10, 20);
         d.entry(0, 1, 0x05, 100, 200);
         d.entry(100, 0, 0x83, 2, 5);
     },
     "5", nullptr, 102 * 4096, 40, "", 1024, 4096},
    {"extended entry with 4,096-byte blocks", [](disk_bytes& d) { d.entry(0, 1, 0x05, 100, 200); },
     "2", nullptr, 100 * 4096, 8, "", 1024, 4096},
    // The GPT: a protective MBR sends every number to the GPT.
    {"GPT entry 1",
     [](disk_bytes& d) {
         write_gpt(d, {{34, 133}, {200, 3000}});
     },
     "1", nullptr, 34 * 512, 100, ""},
    {"GPT entry 2",
     [](disk_bytes& d) {
         write_gpt(d, {{34, 133}, {200, 3000}});
     },
     "2", nullptr, 200 * 512, 2801, ""},
    {"GPT empty entry",
     [](disk_bytes& d) {
         write_gpt(d, {{34, 133}});
     },
     "128", nullptr, 0, 0, "partition 128 is empty"},
    {"GPT beyond its entries",
     [](disk_bytes& d) {
         write_gpt(d, {{34, 133}});
     },
     "129", nullptr, 0, 0, "partition 129 does not exist"},
    {"GPT logical numbers are entries",
     [](disk_bytes& d) {
         write_gpt(d, {{34, 133}, {200, 300}, {400, 500}, {600, 700}, {800, 900}});
     },
     "5", nullptr, 800 * 512, 101, ""},
    {"GPT entry past the disk",
     [](disk_bytes& d) {
         write_gpt(d, {{34, 4096}});
     },
     "1", nullptr, 0, 0, "does not lie within the disk"},
    {"GPT entry over blocks 0 … 2^64 − 1 (a count that wraps to 0)",
     [](disk_bytes& d) {
         write_gpt(d, {{0, UINT64_MAX}});
     },
     "1", nullptr, 0, 0, "partition 1 does not lie within the disk (4096 sectors)"},
    {"GPT entry that ends before it starts",
     [](disk_bytes& d) {
         write_gpt(d, {{300, 200}});
     },
     "1", nullptr, 0, 0, "ends before it starts"},
    {"GPT behind a hybrid MBR",
     [](disk_bytes& d) {
         write_gpt(d, {{34, 133}});
         d.entry(0, 1, 0x83, 34, 100);
         d.entry(0, 0, 0x83, 1000, 10);
         d.entry(0, 2, 0xEE, 1, 33);
     },
     "1", nullptr, 34 * 512, 100, ""},
    {"GPT primary header damaged: the backup serves",
     [](disk_bytes& d) {
         write_gpt(d, {{34, 133}, {200, 3000}});
         d.bytes[512 + 60] ^= 1;  // inside the header: its CRC no longer matches
     },
     "2", nullptr, 200 * 512, 2801, ""},
    {"GPT primary entry array damaged: the backup serves",
     [](disk_bytes& d) {
         write_gpt(d, {{34, 133}, {200, 3000}});
         d.bytes[2 * 512 + 128 + 32] = 99;  // entry 2 now starts at 99
     },
     "2", nullptr, 200 * 512, 2801, ""},
    {"GPT primary signature gone: the backup serves",
     [](disk_bytes& d) {
         write_gpt(d, {{34, 133}});
         d.bytes[512] = 'X';
     },
     "1", nullptr, 34 * 512, 100, ""},
    {"GPT both headers damaged",
     [](disk_bytes& d) {
         write_gpt(d, {{34, 133}});
         d.bytes[512 + 60] ^= 1;
         d.bytes[4095 * 512 + 60] ^= 1;
     },
     "1", nullptr, 0, 0,
     "no valid GPT: the primary header has a wrong header CRC, the backup header has a wrong "
     "header CRC"},
    {"GPT of 4,096-byte blocks",
     [](disk_bytes& d) {
         write_gpt(d, {{6, 105}});
     },
     "1", nullptr, 6 * 4096, 800, "", 1024, 4096},
    {"GPT of 4,096-byte blocks, primary damaged",
     [](disk_bytes& d) {
         write_gpt(d, {{6, 105}});
         d.bytes[4096 + 60] ^= 1;
     },
     "1", nullptr, 6 * 4096, 800, "", 1024, 4096},
};

TEST(LocateVolume, TablesOfBytes) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        disk_bytes d(c.blocks, c.block_size);
        if (c.make) c.make(d);
        volume_extent v = locate_volume(c.part, c.offset, d.bytes.size(), d.block, d.reader());
        if (c.cause.empty()) {
            EXPECT_EQ(v.cause, "");
            EXPECT_EQ(v.offset, c.volume_offset);
            EXPECT_EQ(v.sectors, c.sectors);
        } else {
            EXPECT_NE(v.cause.find(c.cause), std::string::npos) << v.cause;
        }
    }
}

// The tables of the cases as the fuzzer's sparse disks locate the same volumes; with
// SECTR_LOCATE_SEEDS naming a folder, they are written there as the fuzzer's seeds, each
// also with the flags that make its GPT's CRCs right after the fuzzer changed it.
TEST(LocateVolume, TablesAsSparseDisks) {
    const char* seeds = std::getenv("SECTR_LOCATE_SEEDS");
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        disk_bytes d(c.blocks, c.block_size);
        if (c.make) c.make(d);
        auto text = [](const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; };
        std::string input = sparse_disk::encode(d.bytes, d.block, text(c.part), text(c.offset));
        auto sparse = sparse_disk::decode(input);
        auto read = [&sparse](uint64_t at, void* out, size_t n) { return sparse.read(at, out, n); };
        volume_extent v = locate_volume(sparse.part ? sparse.part->c_str() : nullptr,
                                        sparse.offset ? sparse.offset->c_str() : nullptr,
                                        sparse.size, sparse.block_size, read);
        volume_extent whole = locate_volume(c.part, c.offset, d.bytes.size(), d.block, d.reader());
        EXPECT_EQ(v.cause, whole.cause);
        EXPECT_EQ(v.offset, whole.offset);
        EXPECT_EQ(v.sectors, whole.sectors);
        if (!seeds) continue;
        // Each table twice: as it is, and with its GPT's CRCs made right after any change.
        std::string name = std::string(seeds) + "/table" + std::to_string(k++);
        std::ofstream(name) << input;
        input[0] = static_cast<char>(input[0] | 12);
        std::ofstream(name + "-crcs-made-right") << input;
    }
}

// A GPT header in `block` bytes that names its entry array at `array_lba` with `entries` of
// `entry_size` bytes and the array's CRC `array_crc`; its own CRC right.
std::string gpt_header(uint32_t block, uint64_t lba, uint64_t last_lba, uint64_t array_lba,
                       uint32_t entries, uint32_t entry_size, uint32_t array_crc) {
    disk_bytes h(1, block);
    h.put(0, "EFI PART", 8);
    h.put32(8, 0x00010000);
    h.put32(12, 92);
    h.put64(24, lba);
    h.put64(32, last_lba);
    h.put64(40, 34);
    h.put64(48, last_lba - 34);
    h.put64(72, array_lba);
    h.put32(80, entries);
    h.put32(84, entry_size);
    h.put32(88, array_crc);
    h.put32(16, crc32_model(h.bytes.substr(0, 92)));
    return h.bytes;
}

// What a GPT may name is bounded before anything of its array is read, as Linux bounds it:
// entries of 128 × 2^n bytes, an array of at most 256 KiB. A table that names more is broken,
// however large the disk, and costs no more than reading its headers.
TEST(LocateVolume, GptArraysAreBoundedBeforeTheyAreRead) {
    const uint64_t tib15 = uint64_t{15} << 40;
    struct Case {
        const char* name;
        uint32_t entries, entry_size;
        bool array_crc_right;
        std::string cause;  // "" when entry 1 is found
    };
    const Case cases[] = {
        {"2^25 entries of 2^18 bytes, the array's CRC wrong", 1u << 25, 1u << 18, false,
         "no valid GPT: the primary header has an entry array of 8796093022208 bytes, the backup "
         "header has no signature"},
        {"one entry of 2^31 bytes", 1, 1u << 31, false,
         "the primary header has an entry array of 2147483648 bytes"},
        {"256 KiB of entries of 128 bytes", 2048, 128, true, ""},
        {"256 KiB of entries of 1,024 bytes", 256, 1024, true, ""},
        {"one entry of 128 bytes more", 2049, 128, true,
         "the primary header has an entry array of 262272 bytes"},
        {"4 MiB, as Linux would read", 32768, 128, true,
         "the primary header has an entry array of 4194304 bytes"},
        {"entries of 192 bytes", 128, 192, true, "the primary header has entries of 192 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sparse_disk::description d;
        d.size = tib15;
        disk_bytes mbr(1);
        mbr.entry(0, 0, 0xEE, 1, 0xFFFFFFFF);
        std::string entry(128, '\0');
        entry[0] = 0x0F;
        entry[32] = 34;  // blocks 34 … 1033
        entry[40] = 9;
        entry[41] = 4;
        std::string array = entry + std::string(uint64_t{c.entries} * c.entry_size > (8u << 20)
                                                    ? 0
                                                    : uint64_t{c.entries} * c.entry_size - 128,
                                                '\0');
        uint32_t crc = c.array_crc_right ? crc32_model(array) : 0x12345678;
        d.pieces = {{0, mbr.bytes},
                    {512, gpt_header(512, 1, tib15 / 512 - 1, 2, c.entries, c.entry_size, crc)},
                    {1024, entry}};
        uint64_t bytes_read = 0;
        auto read = [&](uint64_t at, void* out, size_t n) {
            bytes_read += n;
            return bytes_read <= (16u << 20) && d.read(at, out, n);
        };
        volume_extent v = locate_volume("1", nullptr, d.size, 512, read);
        if (c.cause.empty()) {
            EXPECT_EQ(v.cause, "");
            EXPECT_EQ(v.offset, 34u * 512);
            EXPECT_EQ(v.sectors, 1000u);
        } else {
            EXPECT_NE(v.cause.find(c.cause), std::string::npos) << v.cause;
            EXPECT_LE(bytes_read, 4096u);  // the MBR and the two headers
        }
    }
}

TEST(LocateVolume, ABackingThatCannotBeReadIsNoTable) {
    const backing_reader unreadable = [](uint64_t, void*, size_t) { return false; };
    EXPECT_EQ(locate_volume("1", nullptr, 1 << 20, 512, unreadable).cause,
              "cannot read the partition table");
    // Only the tables are read: an offset or the whole backing needs no read.
    EXPECT_EQ(locate_volume(nullptr, "512", 1 << 20, 512, unreadable).sectors, 2047u);
    EXPECT_EQ(locate_volume(nullptr, nullptr, 1 << 20, 512, unreadable).sectors, 2048u);
}

}  // namespace
