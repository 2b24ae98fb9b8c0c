// Zeros found wherever they lie. Mode R leaves every all-zero block of the file system's
// block size in a regular file as a hole, whatever the data came through; mode W has the
// drive make every block of zeros of its source zero without writing it; where the file
// system shares data between files, the data is cloned instead, as sparse as its source.
// Data whose only non-zero byte is the first or the last of a block, at every size the
// check uses (4 KiB, 1 MiB, a run's last partial block), goes through every mover unchanged:
// the clone, the buffer, pipes in and out, block devices.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using harness::allocated_bytes;
using harness::loop_device;
using harness::temp_dir;

constexpr long sector = 512;
constexpr long block = 1 << 20;
// Five whole blocks of 1 MiB and a last one of 100 sectors.
constexpr long count = 5 * 2048 + 100;
constexpr long run_bytes = count * sector;

// The run's data: zeros, written as data (as dd or a card reader makes an image), but for
// single bytes at the first and the last byte of 4 KiB blocks and of 1 MiB blocks and at
// both ends of the last partial block. Blocks 2 and 4 of 1 MiB are zeros all through.
const std::vector<long> markers = {4096,          3 * 4096 - 1, block,
                                   4 * block - 1, 5 * block,    run_bytes - 1};

std::string probe() {
    std::string data(run_bytes, '\0');
    for (size_t k = 0; k < markers.size(); ++k) data[markers[k]] = static_cast<char>(0x41 + k);
    return data;
}

// The 4 KiB blocks that hold a marker: what a copy that keeps every zero block as a hole
// takes.
long marked_bytes() {
    std::vector<long> blocks;
    for (long m : markers) {
        if (blocks.empty() || blocks.back() != m / 4096) blocks.push_back(m / 4096);
    }
    return static_cast<long>(blocks.size()) * 4096;
}

// True when every extent of the file is shared with another file (a clone).
bool all_shared(const std::string& path) {
    std::string listing = harness::shell_output("filefrag -v " + path + " 2>/dev/null");
    size_t extents = 0, shared = 0;
    for (size_t at = listing.find('\n'); at != std::string::npos; at = listing.find('\n', at + 1)) {
        std::string line = listing.substr(at + 1, listing.find('\n', at + 1) - at - 1);
        if (line.find("..") == std::string::npos) continue;
        ++extents;
        if (line.find("shared") != std::string::npos) ++shared;
    }
    return extents > 0 && extents == shared;
}

// Free bytes of the file system that holds `path`.
long long free_bytes(const std::string& path) {
    struct statvfs st {};
    return statvfs(path.c_str(), &st) == 0 ? static_cast<long long>(st.f_bavail) * st.f_frsize : -1;
}

enum class mover { buffer, clone, pipe, device };
const char* name_of(mover m) {
    const char* names[] = {"through the buffer", "cloned", "through a pipe", "a block device"};
    return names[static_cast<int>(m)];
}

class Zeros : public ::testing::TestWithParam<mover> {
  protected:
    void SetUp() override {
        if (GetParam() == mover::clone) {
            xfs = std::make_unique<harness::reflink_fs>(dir, "320m");
            if (xfs->path().empty()) {
                GTEST_SKIP() << "no XFS with reflink here (needs mkfs.xfs of xfsprogs, root, loop)";
            }
            where = xfs->path();
        } else {
            where = dir.path();
        }
    }
    // Runs sectr in `where` with drive A on `drive`.
    harness::run_result sectr(const std::vector<std::string>& args, const std::string& drive,
                              const std::string& input = "") {
        return harness::run_sectr(
            args, {.env = {"KEDEBUG=1", "KEDRIVE_A=" + drive}, .cwd = where, .input = input});
    }
    std::string done_text(long first) const {
        return harness::progress_lines(first, first + count - 1) + "Return=0\n";
    }
    temp_dir dir;
    std::unique_ptr<harness::reflink_fs> xfs;
    std::string where;
    const std::string data = probe();
};

// Mode R, from sector 3 of a fully allocated image holding the probe (sector 8, at a block of
// the file system, where it is cloned): the file is the run's data byte for byte, and a
// regular file takes the marked 4 KiB blocks only, or, cloned, nothing of its own but the
// last partial block's (a clone takes whole blocks of the file system).
TEST_P(Zeros, ModeRLeavesEveryBlockOfZerosAsAHole) {
    const bool cloned = GetParam() == mover::clone, piped = GetParam() == mover::pipe;
    const long first = cloned ? 8 : 3;
    const std::string image = std::string(first * sector, 'x') + data + std::string(sector, 'y');
    harness::write_file(where + "/disk.img", image);
    std::unique_ptr<loop_device> loop;
    std::string drive = where + "/disk.img";
    if (GetParam() == mover::device) {
        loop = std::make_unique<loop_device>(drive);
        LOOP_OR_SKIP(*loop);
        drive = loop->path();
    }
    const long long free_before = free_bytes(where);
    auto r = sectr(
        {"r", "a", std::to_string(first), std::to_string(count), piped ? "/dev/stdout" : "out.bin"},
        drive);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err == done_text(first));
    if (piped) {
        EXPECT_TRUE(r.out == data);
        return;
    }
    const std::string out = where + "/out.bin";
    EXPECT_TRUE(harness::read_file(out) == data);
    if (cloned) {
        EXPECT_LE(free_before - free_bytes(where), 65536);
    } else {
        EXPECT_LE(allocated_bytes(out), marked_bytes() + 8192) << out;
    }
}

// Mode R into a block device full of old data: every byte reaches it, zeros included (a
// device keeps no holes).
TEST(ZerosIntoADevice, ModeRWritesEveryZero) {
    temp_dir dir;
    const std::string data = probe();
    dir.write("disk.img", data);
    dir.write("target.img", harness::labelled(count, "old"));
    loop_device target(dir / "target.img");
    LOOP_OR_SKIP(target);
    auto r = harness::run_sectr({"r", "a", "0", std::to_string(count), target.path()},
                                {.env = {"KEDRIVE_A=" + (dir / "disk.img")}, .cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(harness::read_file(target.path()) == data);
}

// Mode W of the probe onto sector 7 of an image full of old data: the image is the old data
// with the probe in its place byte for byte, and the blocks of zeros gave their space back
// (punched into an image, zeroed by a device), or, cloned, share the source's.
TEST_P(Zeros, ModeWMakesEveryBlockOfZerosZeroWithoutWritingIt) {
    const long first = 7, image_sectors = count + 100;
    const std::string old = harness::labelled(image_sectors, "old");
    const std::string image_path = where + "/old.img";
    harness::write_file(image_path, old);
    harness::write_file(where + "/probe.bin", data);
    const long long before = allocated_bytes(image_path);
    std::unique_ptr<loop_device> loop;
    std::string drive = image_path;
    if (GetParam() == mover::device) {
        loop = std::make_unique<loop_device>(drive);
        LOOP_OR_SKIP(*loop);
        drive = loop->path();
    }
    const bool piped = GetParam() == mover::pipe;
    auto w = sectr({"w", "a", std::to_string(first), std::to_string(count),
                    piped ? "/dev/stdin" : "probe.bin"},
                   drive, piped ? data : "");
    EXPECT_EQ(w.status, 0);
    EXPECT_TRUE(w.err == done_text(first));
    std::string expected = old;
    expected.replace(first * sector, data.size(), data);
    loop.reset();  // the image as the device left it
    EXPECT_TRUE(harness::read_file(image_path) == expected);
    if (GetParam() == mover::clone) {
        EXPECT_LE(allocated_bytes(image_path), before);
    } else if (GetParam() != mover::device) {
        EXPECT_LE(allocated_bytes(image_path), before - 2 * block + 16384) << "two blocks punched";
    }
}

INSTANTIATE_TEST_SUITE_P(Movers, Zeros,
                         ::testing::Values(mover::buffer, mover::clone, mover::pipe, mover::device),
                         [](const ::testing::TestParamInfo<mover>& info) {
                             std::string name = name_of(info.param);
                             for (auto& c : name) {
                                 if (c == ' ') c = '_';
                             }
                             return name;
                         });

// The clone where it can be: a whole image read into a file on the same XFS takes no space
// of its own; its data reads back the same.
TEST(Clones, AWholeImageIntoAFileOnTheSameFileSystem) {
    temp_dir dir;
    harness::reflink_fs xfs(dir, "320m");
    REFLINK_OR_SKIP(xfs);
    const std::string image = harness::labelled(65536, "clone");  // 32 MiB
    harness::write_file(xfs.path() + "/disk.img", image);
    auto r =
        harness::run_sectr({"r", "a", "0", "65536", "copy.bin"},
                           {.env = {"KEDRIVE_A=" + xfs.path() + "/disk.img"}, .cwd = xfs.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(harness::read_file(xfs.path() + "/copy.bin") == image);
    EXPECT_TRUE(all_shared(xfs.path() + "/copy.bin"));
    // Back onto the image at another place: the result is exact.
    auto w =
        harness::run_sectr({"w", "a", "8", "65528", "copy.bin"},
                           {.env = {"KEDRIVE_A=" + xfs.path() + "/disk.img"}, .cwd = xfs.path()});
    EXPECT_EQ(w.status, 0);
    std::string expected = image;
    expected.replace(8 * sector, 65528 * sector, image.substr(0, 65528 * sector));
    EXPECT_TRUE(harness::read_file(xfs.path() + "/disk.img") == expected);
}

}  // namespace
