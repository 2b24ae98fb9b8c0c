// Sparse images as users make them (truncate, then dd conv=notrunc at a few places): their
// holes are not read, stay holes in a regular file that mode R writes and become holes in an
// image that mode W writes, and every sector ends as a run sector by sector leaves it. Every
// run that writes is checked against a model of the whole image.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/transfer_model.h"

namespace {

using harness::allocated_bytes;
using harness::loop_device;
using harness::progress_lines;
using harness::run_result;
using harness::temp_dir;
using strings = std::vector<std::string>;

constexpr long sector = 512;
constexpr long mib = 1 << 20;

// Sectors first … first + count − 1 hold data; the rest of the image is holes.
struct piece {
    long first, count;
};

std::string slice(const std::string& image, long first, long count) {
    return image.substr(static_cast<size_t>(first * sector), static_cast<size_t>(count * sector));
}

std::string written(std::string image, long at, const std::string& data) {
    image.replace(static_cast<size_t>(at), data.size(), data);
    return image;
}

// Bytes of data among sectors first … first + count − 1.
long data_bytes(const std::vector<piece>& pieces, long first, long count) {
    long bytes = 0;
    for (const auto& p : pieces) {
        long from = std::max(p.first, first), to = std::min(p.first + p.count, first + count);
        bytes += std::max(0L, to - from) * sector;
    }
    return bytes;
}

long file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Every byte inverted: old data that differs from the new everywhere.
std::string inverted(std::string data) {
    for (auto& c : data) c = static_cast<char>(~c);
    return data;
}

// Bytes of the 1 MiB blocks of a run from sector 0 on that hold data: what a copy that
// leaves its blocks of zeros as holes takes.
long data_block_bytes(const std::vector<piece>& pieces) {
    constexpr long block = 2048;
    std::vector<bool> touched;
    for (const auto& p : pieces) {
        for (long b = p.first / block; b <= (p.first + p.count - 1) / block; ++b) {
            if (touched.size() <= static_cast<size_t>(b)) touched.resize(b + 1);
            touched[b] = true;
        }
    }
    return static_cast<long>(std::count(touched.begin(), touched.end(), true)) * block * sector;
}

// Every test runs in the temp directory's file system and in a tmpfs: file systems that
// report holes at different granularities.
class SparseImages : public ::testing::TestWithParam<const char*> {
  protected:
    static constexpr long sectors = 32768;  // 16 MiB
    void SetUp() override {
        if (std::strcmp(GetParam(), "tmpfs") == 0) {
            if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1g") != 0) {
                GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
            }
            mounted = true;
        }
        dir.write("pattern.bin", harness::patterned(sectors));
        make_sparse();
        model = std::string(sectors * sector, '\0');
        for (const auto& p : pieces) {
            model.replace(p.first * sector, p.count * sector,
                          slice(dir.read("pattern.bin"), p.first, p.count));
        }
        ASSERT_EQ(dir.read("sparse.img"), model);
        if (allocated_bytes(dir / "sparse.img") > data_bytes(pieces, 0, sectors) + mib) {
            GTEST_SKIP() << "the file system of " << dir.path() << " keeps no holes";
        }
    }
    // Makes sparse.img anew: the data of each piece is the patterned image's at its place.
    void make_sparse() {
        std::string make = "cd " + dir.path() + " && rm -f sparse.img && truncate -s " +
                           std::to_string(sectors * sector) + " sparse.img";
        for (const auto& p : pieces) {
            make += " && dd if=pattern.bin of=sparse.img bs=512 skip=" + std::to_string(p.first) +
                    " seek=" + std::to_string(p.first) + " count=" + std::to_string(p.count) +
                    " conv=notrunc status=none";
        }
        ASSERT_EQ(std::system(make.c_str()), 0);
    }
    void TearDown() override {
        if (mounted) umount2(dir.path().c_str(), MNT_DETACH);
    }
    // sectr with drive S on the sparse image, drive O on `old.img` (unless `env` sets them),
    // and KEDEBUG=1.
    run_result sectr(const strings& args, strings env = {}) {
        env.push_back("KEDEBUG=1");
        env.push_back("KEDRIVE_S=" + (dir / "sparse.img"));
        env.push_back("KEDRIVE_O=" + (dir / "old.img"));
        return harness::run_sectr(args, {.env = env, .cwd = dir.path()});
    }
    static std::string done(long first, long count) {
        return progress_lines(first, first + count - 1) + "Return=0\n";
    }
    temp_dir dir;
    bool mounted = false;
    // Holes at the start, between the pieces and at the end; pieces that begin and end
    // inside blocks of the file system, and a piece of one sector.
    const std::vector<piece> pieces = {{100, 50}, {5000, 4000}, {20001, 1}, {32000, 700}};
    std::string model;
};

TEST_P(SparseImages, ReadingKeepsTheHoles) {
    auto r = sectr({"r", "s", "0", std::to_string(sectors), "out.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err == done(0, sectors));
    EXPECT_TRUE(dir.read("out.bin") == model);
    EXPECT_LE(allocated_bytes(dir / "out.bin"), data_bytes(pieces, 0, sectors) + mib);
    // Into a pipe the holes are zeros.
    auto piped = sectr({"r", "s", "0", std::to_string(sectors), "/dev/stdout"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.out == model);
    // Holes count in the progress as the sectors they stand for.
    auto progress = harness::run_sectr(
        {"r", "s", "0", std::to_string(sectors), "out.bin"},
        {.env = {"XBATCH=1", "KEDRIVE_S=" + (dir / "sparse.img")}, .cwd = dir.path()});
    EXPECT_EQ(progress.status, 0);
    EXPECT_TRUE(transfer_model::progress_only(progress.err, 32768, 32768)) << progress.err;
    EXPECT_TRUE(dir.read("out.bin") == model);
}

TEST_P(SparseImages, RangesThatStartAndEndInHolesOrInData) {
    struct Case {
        const char* name;
        long first, count;
    };
    const Case cases[] = {
        {"hole to hole, over data", 1000, 11000},
        {"hole into data", 1000, 5000},
        {"data into a hole", 120, 2000},
        {"data to data", 5500, 2000},
        {"within one hole", 10000, 9000},
        {"hole, a sector of data, hole", 19000, 2000},
        {"data to the image's end, a hole", 32100, 668},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sectr({"r", "s", std::to_string(c.first), std::to_string(c.count), "out.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.err == done(c.first, c.count));
        EXPECT_TRUE(dir.read("out.bin") == slice(model, c.first, c.count));
        EXPECT_LE(allocated_bytes(dir / "out.bin"), data_bytes(pieces, c.first, c.count) + mib);
        auto piped =
            sectr({"r", "s", std::to_string(c.first), std::to_string(c.count), "/dev/stdout"});
        EXPECT_TRUE(piped.out == slice(model, c.first, c.count));
    }
}

TEST_P(SparseImages, WritingOntoAnImageFullOfOldDataLeavesNoOldByteInItsHoles) {
    const long image_sectors = 40000, first = 3000;
    const std::string old = inverted(harness::patterned(image_sectors));
    dir.write("old.img", old);
    const long long before = allocated_bytes(dir / "old.img");
    auto w = sectr({"w", "o", std::to_string(first), std::to_string(sectors), "sparse.img"});
    EXPECT_EQ(w.status, 0);
    EXPECT_TRUE(w.err == done(first, sectors));
    EXPECT_TRUE(dir.read("old.img") == written(old, first * sector, model));
    EXPECT_EQ(file_size(dir / "old.img"), image_sectors * sector);
    // The holes were punched, not written: the space of the old data came back.
    EXPECT_LE(allocated_bytes(dir / "old.img"), before);
    EXPECT_LE(allocated_bytes(dir / "old.img"),
              (image_sectors - sectors) * sector + data_bytes(pieces, 0, sectors) + mib);
}

// A pipe tells no holes, but its whole blocks of zeros are made zero on the image as holes
// are: punched, the old data gone.
TEST_P(SparseImages, FromAPipeBlocksOfZerosArePunched) {
    const long image_sectors = 40000, first = 3000;
    const std::string old = inverted(harness::patterned(image_sectors));
    dir.write("old.img", old);
    auto w =
        harness::run_sectr({"w", "o", std::to_string(first), std::to_string(sectors), "/dev/stdin"},
                           {.env = {"KEDEBUG=1", "KEDRIVE_O=" + (dir / "old.img")},
                            .cwd = dir.path(),
                            .input = model});
    EXPECT_EQ(w.status, 0);
    EXPECT_TRUE(w.err == done(first, sectors));
    EXPECT_TRUE(dir.read("old.img") == written(old, first * sector, model));
    EXPECT_EQ(file_size(dir / "old.img"), image_sectors * sector);
    EXPECT_LE(allocated_bytes(dir / "old.img"),
              (image_sectors - sectors) * sector + data_block_bytes(pieces) + mib);
}

// A volume inside an image: the sectors at its edges are holes of the source, and the
// image's bytes beyond them stay as they were. The volume read back is the source.
TEST_P(SparseImages, VolumesOfAnOffsetOrAPartition) {
    const long image_sectors = 40000;
    std::string old = inverted(harness::patterned(image_sectors));
    // Partition 1 of the MBR: sectors 4000 … 36767.
    const unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 0xa0, 0x0f, 0, 0, 0, 0x80, 0, 0};
    old.replace(446, 16, reinterpret_cast<const char*>(entry), 16);
    old[510] = '\x55';
    old[511] = '\xaa';
    struct Case {
        const char* name;
        std::string env;
        long volume_at;  // byte of the image where the volume's sector 0 lies
        long first;      // the run ends at the volume's last sector
    };
    const Case cases[] = {
        {"an odd offset", "KEDRIVE_O_OFFSET=1000", 1000,
         (image_sectors * sector - 1000) / sector - sectors},
        {"a partition", "KEDRIVE_O_PART=1", 4000 * sector, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("old.img", old);
        const std::string n = std::to_string(sectors), first = std::to_string(c.first);
        auto w = sectr({"w", "o", first, n, "sparse.img"}, {c.env});
        EXPECT_EQ(w.status, 0);
        EXPECT_TRUE(w.err == done(c.first, sectors));
        EXPECT_TRUE(dir.read("old.img") == written(old, c.volume_at + c.first * sector, model));
        auto r = sectr({"r", "o", first, n, "out.bin"}, {c.env});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(dir.read("out.bin") == model);
        EXPECT_LE(allocated_bytes(dir / "out.bin"), data_bytes(pieces, 0, sectors) + mib);
        // The run ended at the volume's last sector: one sector further on fails there.
        auto past = sectr({"w", "o", std::to_string(c.first + 1), n, "sparse.img"}, {c.env});
        EXPECT_EQ(past.status, 1);
    }
}

// Mode W from the image itself: the sectors end as if the whole file had been read first,
// though holes of the source become holes of a target that overlaps it.
TEST_P(SparseImages, OntoItsOwnSource) {
    struct Case {
        const char* name;
        strings env;
        long first, count;
        long volume_at;
    };
    const Case cases[] = {
        {"onto itself", {}, 0, sectors, 0},
        {"one sector further on", {}, 1, 32000, 0},
        {"a block further on", {}, 2048, 30000, 0},
        {"through an odd offset", {"KEDRIVE_S_OFFSET=1000"}, 3000, 29000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_sparse();
        auto w = sectr({"w", "s", std::to_string(c.first), std::to_string(c.count), "sparse.img"},
                       c.env);
        EXPECT_EQ(w.status, 0);
        EXPECT_TRUE(w.err == done(c.first, c.count));
        EXPECT_TRUE(dir.read("sparse.img") ==
                    written(model, c.volume_at + c.first * sector, slice(model, 0, c.count)));
        EXPECT_EQ(file_size(dir / "sparse.img"), sectors * sector);
    }
}

// A run of more than one window of 64 MiB of data, holes between and after the data: the
// windows reach over the holes, and every sector ends where a run sector by sector puts it.
TEST_P(SparseImages, MoreThanOneWindowOfData) {
    // 80 MiB, 65 MiB of data in two pieces: the second window begins inside the second piece.
    const long big = 163840;
    const std::vector<piece> big_pieces = {{2048, 65536}, {71680, 67584}};
    const std::string pattern = harness::patterned(big);
    std::string image(big * sector, '\0');
    for (const auto& p : big_pieces) {
        image.replace(p.first * sector, p.count * sector, slice(pattern, p.first, p.count));
    }
    dir.write("pattern.bin", pattern);
    std::string make =
        "cd " + dir.path() + " && truncate -s " + std::to_string(big * sector) + " big.img";
    for (const auto& p : big_pieces) {
        make += " && dd if=pattern.bin of=big.img bs=1M skip=" + std::to_string(p.first / 2048) +
                " seek=" + std::to_string(p.first / 2048) +
                " count=" + std::to_string(p.count / 2048) + " conv=notrunc status=none";
    }
    ASSERT_EQ(std::system(make.c_str()), 0);
    const std::string old = inverted(pattern);
    dir.write("old.img", old);
    const std::string n = std::to_string(big - 100);
    auto r = sectr({"r", "b", "100", n, "out.bin"}, {"KEDRIVE_B=" + (dir / "big.img")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err == done(100, big - 100));
    EXPECT_TRUE(dir.read("out.bin") == image.substr(100 * sector));
    EXPECT_LE(allocated_bytes(dir / "out.bin"), data_bytes(big_pieces, 100, big - 100) + mib);
    auto w = sectr({"w", "o", "100", n, "out.bin"});
    EXPECT_EQ(w.status, 0);
    EXPECT_TRUE(w.err == done(100, big - 100));
    EXPECT_TRUE(dir.read("old.img") == written(old, 100 * sector, image.substr(100 * sector)));
}

// A block device keeps no holes that it tells: mode W makes the sectors of the file's holes
// zero on it (asked of the device where it can, written where the range is not its blocks),
// and mode R reads every sector, leaving whole blocks of zeros as holes of its file.
TEST_P(SparseImages, OntoAndFromABlockDevice) {
    const long image_sectors = 40000;
    const std::string old = inverted(harness::patterned(image_sectors));
    struct Case {
        const char* name;
        std::string env;
        long volume_at, first;
    };
    const Case cases[] = {
        {"whole blocks of the device", "", 0, 3000},
        {"an odd offset", "KEDRIVE_O_OFFSET=1000", 1000, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("old.img", old);
        loop_device loop(dir / "old.img");
        LOOP_OR_SKIP(loop);
        const std::string n = std::to_string(sectors), first = std::to_string(c.first);
        strings env = {"KEDRIVE_O=" + loop.path()};
        if (!c.env.empty()) env.push_back(c.env);
        auto w = sectr({"w", "o", first, n, "sparse.img"}, env);
        EXPECT_EQ(w.status, 0);
        EXPECT_TRUE(w.err == done(c.first, sectors));
        EXPECT_TRUE(dir.read("old.img") == written(old, c.volume_at + c.first * sector, model));
        auto r = sectr({"r", "o", first, n, "out.bin"}, env);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.err == done(c.first, sectors));
        EXPECT_TRUE(dir.read("out.bin") == model);
        EXPECT_LE(allocated_bytes(dir / "out.bin"), data_block_bytes(pieces) + mib);
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SparseImages, ::testing::Values("temp_dir", "tmpfs"));

}  // namespace
