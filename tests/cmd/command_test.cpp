// The command's streamed runs against faults injected below it: a bad sector inside a
// block is found exactly, whichever way the block moves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/cmd.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "tests/support/harness.h"
#include "tests/support/in_process.h"

namespace {

constexpr size_t sector = 512;
constexpr long first = 100, count = 4100;  // two whole blocks of 2048 and a short one

class FaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.write("disk.img", image);
        setenv("KEDRIVE_A", (dir / "disk.img").c_str(), 1);
        set_switches(1, 0, 0);
        set_prog_name("sectr");
    }
    void TearDown() override {
        in_process::clear_faults();
        set_switches(0, 0, 0);
        unsetenv("KEDRIVE_A");
    }
    // Runs the command in this process; its status, its standard error in `err`.
    int run(const char* mode, std::string& err, long start_at = first, long n_sectors = count,
            const char* file = "run.bin") {
        harness::current_dir here(dir.path());
        std::string start = std::to_string(start_at), n = std::to_string(n_sectors);
        const char* args[] = {"sectr", mode, "a", start.c_str(), n.c_str(), file};
        testing::internal::CaptureStderr();
        int status = sector_command(args);
        err = testing::internal::GetCapturedStderr();
        return status;
    }
    harness::temp_dir dir;
    std::string image = harness::patterned(6000);
};

struct Case {
    const char* name;
    long bad;  // the sector that fails
    bool clones;
};
const Case cases[] = {
    {"first sector, clones allowed", first, true},
    {"inside the second block, clones allowed", first + 2048 + 10, true},
    {"last sector, clones allowed", first + count - 1, true},
    {"first sector, through memory", first, false},
    {"inside the second block, through memory", first + 2048 + 10, false},
    {"last sector, through memory", first + count - 1, false},
};

std::string failure(const char* verb, long bad) {
    std::string s = std::to_string(bad);
    return std::string("sectr: ") + verb + " of sector " + s +
           " failed: Input/output error\nsectr: Error 1 at Sector " + s + "\nReturn=1\n";
}

TEST_F(FaultTest, ReadStopsAtTheBadSectorAndFillsTheRestWithZeros) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        in_process::set_faults({.bad_sector = c.bad, .clones = c.clones});
        std::string err;
        EXPECT_EQ(run("r", err), 1);
        EXPECT_TRUE(err == harness::progress_lines(first, c.bad) + failure("read", c.bad));
        std::string expected = image.substr(first * sector, (c.bad - first) * sector);
        expected.resize(count * sector, '\0');
        EXPECT_TRUE(dir.read("run.bin") == expected);
    }
}

TEST_F(FaultTest, WriteCoversExactlyTheSectorsBeforeTheBadOne) {
    std::string data = harness::patterned(count);
    for (auto& c : data) c = static_cast<char>(~c);
    dir.write("run.bin", data);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("disk.img", image);
        in_process::set_faults({.bad_sector = c.bad, .clones = c.clones});
        std::string err;
        EXPECT_EQ(run("w", err), 1);
        EXPECT_TRUE(err == harness::progress_lines(first, c.bad) + failure("write", c.bad));
        std::string expected = image;
        expected.replace(first * sector, (c.bad - first) * sector,
                         data.substr(0, (c.bad - first) * sector));
        EXPECT_TRUE(dir.read("disk.img") == expected);
    }
}

// From a pipe, which cannot be read twice, a bad sector is found as exactly: the block that
// holds it is done again from the buffer.
TEST_F(FaultTest, APipeRunStopsAtTheBadSector) {
    signal(SIGPIPE, SIG_IGN);
    const std::string data = harness::labelled(count, "pipe");
    for (long bad : {first, first + 2048 + 10, first + count - 1}) {
        SCOPED_TRACE(bad);
        dir.write("disk.img", image);
        in_process::set_faults({.bad_sector = bad});
        in_process::pipe_source source(data);
        std::string err;
        EXPECT_EQ(run("w", err, first, count, source.name().c_str()), 1);
        EXPECT_TRUE(err == harness::progress_lines(first, bad) + failure("write", bad));
        std::string expected = image;
        expected.replace(first * sector, (bad - first) * sector,
                         data.substr(0, (bad - first) * sector));
        EXPECT_TRUE(dir.read("disk.img") == expected);
    }
}

// A flush that fails is a failed sector, never success: the run, one buffer or blocks,
// ends at the first sector written since the last flush that succeeded.
TEST_F(FaultTest, AFailedFlushFailsTheRun) {
    signal(SIGPIPE, SIG_IGN);
    const std::string data = harness::patterned(count);
    dir.write("run.bin", data);
    for (long n : {5L, count}) {
        for (bool piped : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (piped ? " from a pipe" : " from a file"));
            in_process::set_faults({.flush_fails = true});
            in_process::pipe_source source(data);
            std::string err;
            EXPECT_EQ(run("w", err, first, n, piped ? source.name().c_str() : "run.bin"), 1);
            EXPECT_EQ(err, harness::progress_lines(first, first) +
                               "sectr: flush to the device failed: Input/output error\n"
                               "sectr: Error 1 at Sector 100\nReturn=1\n");
        }
    }
}

// A flush that fails once, on a device that recovers: a file's window is done again, its
// first block sector by sector, and the run ends as if nothing had failed. A pipe cannot
// give the window's bytes again: the run fails at the window's first sector, none of whose
// sectors is known to be on the device. A pipe that ends inside a block has the blocks
// before it flushed before the run ends: a flush that fails there is the run's failure.
TEST_F(FaultTest, AWindowWhoseFlushFailsOnce) {
    signal(SIGPIPE, SIG_IGN);
    image = harness::labelled(first + count + 100, "old");
    const std::string data = harness::labelled(count, "new");
    dir.write("run.bin", data);
    const std::string flush_failed = harness::progress_lines(first, first) +
                                     "sectr: flush to the device failed: Input/output error\n"
                                     "sectr: Error 1 at Sector 100\nReturn=1\n";
    struct Case {
        const char* name;
        bool piped;
        size_t bytes;  // what the source gives
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"from a file", false, data.size(), 0,
         harness::progress_lines(first, first + count - 1) + "Return=0\n"},
        {"from a pipe", true, data.size(), 1, flush_failed},
        {"from a pipe that ends inside the last block", true, data.size() - 1, 1, flush_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("disk.img", image);
        in_process::set_faults({.flush_fails = true, .flush_once = true});
        in_process::pipe_source source(data.substr(0, c.bytes));
        std::string err;
        EXPECT_EQ(run("w", err, first, count, c.piped ? source.name().c_str() : "run.bin"),
                  c.status);
        EXPECT_TRUE(err == c.err) << err.substr(err.size() > 200 ? err.size() - 200 : 0);
        // The seam fails the flush only: the sectors written before it are on the image.
        long written = c.bytes == data.size() ? count : 4096;
        std::string expected = image;
        expected.replace(first * sector, written * sector, data.substr(0, written * sector));
        EXPECT_TRUE(dir.read("disk.img") == expected);
    }
}

// Mode W from the drive's own image onto sectors further on goes from the run's end back.
// A bad sector stops it there: every sector of the target then holds its old bytes or the
// new ones, never others, and those after the bad one hold the new ones.
TEST_F(FaultTest, ARunOntoItsOwnSourceStopsAtABadSector) {
    const long start = 700, n = 5000;  // the source is sectors 0 … 4999 of the same image
    for (long bad : {start + n - 1, start + 3000L, start + 10L}) {
        SCOPED_TRACE(bad);
        dir.write("disk.img", image);
        in_process::set_faults({.bad_sector = bad});
        std::string err;
        EXPECT_EQ(run("w", err, start, n, "disk.img"), 1);
        EXPECT_TRUE(err == harness::progress_lines(start, bad) + failure("write", bad));
        std::string after = dir.read("disk.img");
        for (long k = start; k < start + n; ++k) {
            std::string now = after.substr(k * sector, sector);
            std::string old = image.substr(k * sector, sector);
            std::string wanted = image.substr((k - start) * sector, sector);
            if (k == bad) {
                EXPECT_EQ(now, old) << k;
            } else if (k > bad) {
                EXPECT_EQ(now, wanted) << k;
            } else {
                EXPECT_TRUE(now == old || now == wanted) << k;
            }
        }
        EXPECT_TRUE(after.substr(0, start * sector) == image.substr(0, start * sector));
    }
}

// ---------------------------------------------------------------- sparse files

// A sparse file of `sectors` sectors at `path`, holes but for the pieces (first sector,
// count), which hold the patterned image's sectors; what it holds.
std::string make_sparse(const std::string& path, long sectors,
                        const std::vector<std::pair<long, long>>& pieces) {
    const std::string pattern = harness::patterned(sectors);
    std::string model(sectors * sector, '\0');
    harness::write_file(path, "");
    int fd = open(path.c_str(), O_WRONLY);
    EXPECT_EQ(ftruncate(fd, sectors * sector), 0);
    for (auto [at, n] : pieces) {
        model.replace(at * sector, n * sector, pattern, at * sector, n * sector);
        EXPECT_EQ(pwrite(fd, pattern.data() + at * sector, n * sector, at * sector), n * sector);
    }
    close(fd);
    return model;
}

// The run's holes are not read, yet a bad sector inside one is found exactly: a hole never
// covers a bad sector, which holds data.
TEST_F(FaultTest, ReadFindsABadSectorInsideAHole) {
    // Holes: sectors 100 … 499 (the run's start), 800 … 2999, 4000 … 5999 (its end).
    const std::string sparse = make_sparse(dir / "disk.img", 6000, {{500, 300}, {3000, 1000}});
    for (long bad : {first, first + 10, 2500L, first + count - 1}) {
        for (bool clones : {true, false}) {
            SCOPED_TRACE(std::to_string(bad) + (clones ? ", clones allowed" : ""));
            in_process::set_faults({.bad_sector = bad, .clones = clones});
            std::string err;
            EXPECT_EQ(run("r", err), 1);
            EXPECT_TRUE(err == harness::progress_lines(first, bad) + failure("read", bad));
            std::string expected = sparse.substr(first * sector, (bad - first) * sector);
            expected.resize(count * sector, '\0');
            EXPECT_TRUE(dir.read("run.bin") == expected);
        }
    }
}

// Mode W from a sparse file: its holes are made zero on the drive without being written,
// or written as zeros where that is refused; a bad sector inside a hole stops the run there
// whichever way, the sectors before it holding the file's, those from it on their own.
TEST_F(FaultTest, WriteFindsABadSectorInsideAHole) {
    // Holes of the file: its sectors 0 … 299, 500 … 2499, 3000 … 4099.
    const std::string source = make_sparse(dir / "run.bin", count, {{300, 200}, {2500, 500}});
    for (long bad : {first, first + 10, first + 1000, first + count - 1}) {
        for (bool zeroing : {true, false}) {
            SCOPED_TRACE(std::to_string(bad) + (zeroing ? ", holes punched" : ", zeros written"));
            dir.write("disk.img", image);
            in_process::set_faults({.bad_sector = bad, .zeroing = zeroing});
            std::string err;
            EXPECT_EQ(run("w", err), 1);
            EXPECT_TRUE(err == harness::progress_lines(first, bad) + failure("write", bad));
            std::string expected = image;
            expected.replace(first * sector, (bad - first) * sector, source, 0,
                             (bad - first) * sector);
            EXPECT_TRUE(dir.read("disk.img") == expected);
        }
    }
}

// A file system that cannot punch holes: the zeros are written, and the image is the same.
TEST_F(FaultTest, WithoutHolePunchingTheZerosAreWritten) {
    const std::string source = make_sparse(dir / "run.bin", count, {{300, 200}, {2500, 500}});
    const long long before = harness::allocated_bytes(dir / "disk.img");
    in_process::set_faults({.zeroing = false});
    std::string err;
    EXPECT_EQ(run("w", err), 0);
    EXPECT_TRUE(err == harness::progress_lines(first, first + count - 1) + "Return=0\n");
    std::string expected = image;
    expected.replace(first * sector, count * sector, source);
    EXPECT_TRUE(dir.read("disk.img") == expected);
    EXPECT_GE(harness::allocated_bytes(dir / "disk.img"), before);  // nothing was punched
}

}  // namespace
