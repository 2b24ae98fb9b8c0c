// Nothing the user did not name is written, and no failure ends as success: closed standard
// handles, sector numbers past 32 bits, the drive's backing under another name, a run onto
// its own source, partition tables as tools make them, wrong argument counts, a reader that
// goes away, a directory as the file. Every run that writes is checked against a model of
// the whole image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/text_pattern.h"

namespace {

using harness::labelled;
using harness::loop_device;
using harness::progress_lines;
using harness::run_result;
using harness::shell_output;
using harness::temp_dir;
using strings = std::vector<std::string>;

// Bytes per sector, used for every offset and length below.
constexpr size_t sector = 512;

std::string slice(const std::string& image, size_t first, size_t count) {
    // Sectors first … first + count − 1. slice(image, 4096, 2) is bytes 2097152 … 2098175.
    return image.substr(first * sector, count * sector);
}

// The image after writing `data` at byte `at`.
std::string written(std::string image, size_t at, const std::string& data) {
    // Data that runs past the end lengthens the string to at + data.size().
    image.replace(at, data.size(), data);
    return image;
}

// Bytes at..at + n − 1 of a file, for files too large to read whole.
std::string read_at(const std::string& path, uint64_t at, size_t n) {
    std::string part(n, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    // A single pread. A short read shortens the result, and a failed open or read gives an empty
    // string.
    ssize_t got = pread(fd, part.data(), n, static_cast<off_t>(at));
    close(fd);
    part.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return part;
}

// The two lines sectr writes for a sector past the volume's end, which the tests expect with
// KEDEBUG=1.
std::string end_error(long at, long sectors) {
    std::string s = std::to_string(at);
    return "sectr: sector " + s + " is beyond the end of the volume (" + std::to_string(sectors) +
           " sectors)\nsectr: Error 1 at Sector " + s + "\n";
}

class DriveSafety : public ::testing::Test {
  protected:
    // Every test starts from disk.img holding image: 2880 labelled sectors.
    void SetUp() override { dir.write("disk.img", image); }
    run_result sectr(const strings& args, strings env = {}, harness::run_options options = {}) {
        // Drive A is always this fixture's disk.img. The run's directory is the temp dir, so
        // relative file names resolve there.
        env.push_back("KEDRIVE_A=" + (dir / "disk.img"));
        options.env.insert(options.env.end(), env.begin(), env.end());
        options.cwd = dir.path();
        return harness::run_sectr(args, options);
    }
    temp_dir dir;
    std::string image = labelled(2880, "image");
};

// ---------------------------------------------------------------- standard handles

TEST_F(DriveSafety, ClosedStandardHandlesNeverReceiveData) {
    const std::string z = labelled(300, "z");
    dir.write("z.bin", z);
    struct Case {
        const char* name;
        std::vector<int> closed;
        strings env, args;
    };
    // closed lists the descriptors closed in the child. KEDEBUG=1 or XBATCH=1 is set in each case,
    // so sectr has output to send to the closed handles.
    const Case cases[] = {
        {"W, standard error closed", {2}, {"KEDEBUG=1"}, {"W", "A", "5", "1", "z.bin"}},
        {"W of blocks, all three closed",
         {0, 1, 2},
         {"KEDEBUG=1", "XBATCH=1"},
         {"W", "A", "100", "300", "z.bin"}},
        {"R, standard error closed, progress shown",
         {2},
         {"XBATCH=1"},
         {"R", "A", "0", "2880", "out.bin"}},
        {"R, all three closed", {0, 1, 2}, {"KEDEBUG=1"}, {"R", "A", "0", "18", "out.bin"}},
        {"R to standard output, closed", {1}, {"KEDEBUG=1"}, {"R", "A", "0", "18", "/dev/stdout"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The image is rewritten for each case, so one case's W cannot change the next case's
        // starting image.
        dir.write("disk.img", image);
        auto r = sectr(c.args, c.env, {.closed = c.closed});
        EXPECT_EQ(r.status, 0);
        // args[2] and args[3] are the first sector and the count. "W A 100 300" expects all of z
        // at bytes 51200 … 204799. Every R expects the image unchanged.
        size_t first = std::stoul(c.args[2]), count = std::stoul(c.args[3]);
        bool write = c.args[0] == "W";
        std::string expected =
            write ? written(image, first * sector, z.substr(0, count * sector)) : image;
        // == under EXPECT_TRUE keeps a failure from printing two 1.4 MB strings.
        EXPECT_TRUE(dir.read("disk.img") == expected);
        // out.bin is checked only for an R into a regular file.
        if (!write && c.args[4] == "out.bin") {
            EXPECT_TRUE(dir.read("out.bin") == slice(image, first, count));
        }
    }
}

// ---------------------------------------------------------------- 64-bit sector numbers

TEST(LargeSectors, SectorsPast32BitsOfASparse3TiBImage) {
    temp_dir dir;
    const std::string img = dir / "3t.img";
    harness::write_file(img, "");
    // 3 << 40 bytes are 6442450944 sectors. The test is skipped where the filesystem cannot make a
    // sparse file that large.
    if (truncate(img.c_str(), 3LL << 40) != 0) GTEST_SKIP() << "no 3 TiB sparse file here";
    // low is 2147483653, just past 2^31. high is 4294967303, just past 2^32. Cut to 32 bits, high
    // would land on sector 7.
    const uint64_t low = (1ULL << 31) + 5, high = (1ULL << 32) + 7;
    const std::string a = labelled(1, "low"), b = labelled(200, "high");
    dir.write("a.bin", a);
    dir.write("b.bin", b);
    auto run = [&](strings args) {
        return harness::run_sectr(args,
                                  {.env = {"KEDEBUG=1", "KEDRIVE_T=" + img}, .cwd = dir.path()});
    };
    auto w1 = run({"w", "t", std::to_string(low), "1", "a.bin"});
    EXPECT_EQ(w1.status, 0);
    // A one-sector run prints its sector number, a carriage return, then the Return line.
    EXPECT_EQ(w1.err, "2147483653\rReturn=0\n");
    auto w2 = run({"w", "t", std::to_string(high), "200", "b.bin"});
    EXPECT_EQ(w2.status, 0);
    EXPECT_TRUE(w2.err == progress_lines(high, high + 199) + "Return=0\n");
    // Exactly those sectors hold the data; the sectors the numbers would wrap to, none.
    EXPECT_EQ(read_at(img, low * sector, sector), a);
    EXPECT_TRUE(read_at(img, high * sector, 200 * sector) == b);
    // Sectors 0 … 299 cover both wrapped targets: 7 … 206 for high, and sector 5 for low taken
    // modulo 2^31.
    EXPECT_EQ(read_at(img, 0, 300 * sector), std::string(300 * sector, '\0'));
    EXPECT_EQ(read_at(img, (low - 1) * sector, sector), std::string(sector, '\0'));
    EXPECT_EQ(read_at(img, (high + 200) * sector, sector), std::string(sector, '\0'));
    struct stat st {};
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    // st_blocks counts 512-byte units. About 100 KiB was written, so anything near 2 MiB means
    // other sectors were allocated.
    EXPECT_LT(st.st_blocks * 512, 2 << 20);  // nothing else was written
    auto r1 = run({"r", "t", std::to_string(low), "1", "a.out"});
    EXPECT_EQ(r1.status, 0);
    EXPECT_EQ(dir.read("a.out"), a);
    auto r2 = run({"r", "t", std::to_string(high), "200", "b.out"});
    EXPECT_EQ(r2.status, 0);
    EXPECT_TRUE(dir.read("b.out") == b);
    // The volume's last sector, and the one past it.
    const uint64_t last = (3ULL << 31) - 1;
    EXPECT_EQ(run({"r", "t", std::to_string(last), "1", "l.out"}).status, 0);
    auto past = run({"r", "t", std::to_string(last + 1), "1", "p.out"});
    EXPECT_EQ(past.status, 1);
    // The sector past the end fails with status 1. The message gives 6442450944 both as the sector
    // and as the volume's size.
    EXPECT_EQ(past.err, "6442450944\r" + end_error(last + 1, last + 1) + "Return=1\n");
}

TEST_F(DriveSafety, NumbersThatDoNotFitAreRefusedNeverWrapped) {
    dir.write("in.bin", labelled(20, "in"));
    struct Case {
        const char* start;
        const char* count;
        int status;
        std::string err;
    };
    const std::string past = std::to_string(1ULL << 54), last = std::to_string((1ULL << 54) - 1);
    // The run's end, start + count, may be at most 2^54. (2^54 − 1, 1) is accepted and fails only
    // at the volume's end. (2, 2^54 − 1) is refused. Start errors exit 2 and count errors exit 3.
    // Count 4294967297 is 2^32 + 1: if it were cut to 32 bits it would be 1 and succeed, but here
    // it fails as a read error (5) on the 20-sector file.
    const Case cases[] = {
        {"18446744073709551616", "1", 2, "sectr: Start '18446744073709551616' is out of range\n"},
        {"18446744073709551621", "1", 2, "sectr: Start '18446744073709551621' is out of range\n"},
        {"9223372036854775808", "1", 2, "sectr: Start '9223372036854775808' is out of range\n"},
        {" -99999999999999999999", "1", 2,
         "sectr: Start ' -99999999999999999999' is out of range\n"},
        {"18014398509481984", "1", 2, "sectr: Start '18014398509481984' is out of range\n"},
        {"-4294967295", "1", 2, "sectr: Start '-4294967295' cannot be negative\n"},
        {"4294967296", "1", 1, "4294967296\r" + end_error(4294967296, 2880)},
        {"4294967295", "1", 1, "4294967295\r" + end_error(4294967295, 2880)},
        {"18014398509481983", "1", 1, "18014398509481983\r" + end_error(18014398509481983, 2880)},
        {"0", "18446744073709551617", 3, "sectr: Count '18446744073709551617' is out of range\n"},
        {"2", "18014398509481983", 3, "sectr: Count '18014398509481983' is out of range\n"},
        {"1", "18014398509481983", 5, "Read Error in 'in.bin'\n"},
        {"0", "4294967297", 5, "Read Error in 'in.bin'\n"},
        {"0", "-4294967295", 3, "sectr: Count '-4294967295' cannot be negative or zero\n"},
        {"0", "-18446744073709551615", 3, "sectr: Count '-18446744073709551615' is out of range\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " " + c.count);
        // Each case runs twice. With KEDEBUG=1 the message is followed by a Return line. Without
        // it, the status is the same but standard error is empty. In neither run does the disk
        // change.
        auto r = sectr({"w", "a", c.start, c.count, "in.bin"}, {"KEDEBUG=1"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err + "Return=" + std::to_string(c.status) + "\n");
        auto quiet = sectr({"w", "a", c.start, c.count, "in.bin"});
        EXPECT_EQ(quiet.status, c.status);
        EXPECT_EQ(quiet.err, "");
        EXPECT_TRUE(dir.read("disk.img") == image);
    }
}

// ---------------------------------------------------------------- the usage banner

TEST_F(DriveSafety, AWrongArgumentCountShowsTheBannerAndFails) {
    const strings cases[] = {
        {},
        {"R", "A", "0", "18"},                        // the name forgotten
        {"R", "A", "0", "2880", "my", "backup.bin"},  // a name with a blank, unquoted
        {"w", "a", "0", "1", "`printf \"\"`"},        // a substitution that adds nothing
        {"r", "a", "0", "1", "`printf \"a\\nb\"`"},   // one that adds two
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto r = sectr(args, {"KEDEBUG=1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, harness::usage_text());
        EXPECT_TRUE(dir.read("disk.img") == image);
        // No output file is created, not even for the R cases.
        EXPECT_EQ(dir.list(), strings{"disk.img"});
    }
}

// ---------------------------------------------------------------- the file side

TEST_F(DriveSafety, AReaderThatGoesAwayIsAWriteError) {
    for (bool debug : {true, false}) {
        SCOPED_TRACE(debug ? "KEDEBUG=1" : "quiet");
        // head exits after one byte, so sectr's later writes to the pipe fail. PIPESTATUS[0]
        // carries sectr's own status through to the bash exit.
        const std::string line = harness::sectr_binary() +
                                 " R A 0 2880 /dev/stdout | head -c 1 >/dev/null;"
                                 " exit ${PIPESTATUS[0]}";
        auto r = harness::run({"/bin/bash", "-c", line}, {.env = {"KEDRIVE_A=" + (dir / "disk.img"),
                                                                  debug ? "KEDEBUG=1" : "KEDEBUG="},
                                                          .cwd = dir.path()});
        // 105 rather than the 141 that bash reports for a process killed by SIGPIPE: sectr has to
        // exit with its own code.
        EXPECT_EQ(r.status, 105);
        EXPECT_TRUE(
            r.err ==
            (debug ? progress_lines(0, 2879) + "Write Error in '/dev/stdout'\nReturn=105\n" : ""))
            << r.err.substr(r.err.size() > 200 ? r.err.size() - 200 : 0);
    }
}

TEST_F(DriveSafety, ADirectoryIsNoFile) {
    dir.mkdir("somedir");
    struct Case {
        strings args;
        int status;
        std::string err;
    };
    // On the file side, R's status is W's plus 100: 104 against 4 for an open failure, just as 105
    // pairs with W's 5. Only the one-sector R prints its sector number before failing.
    const std::string text = "Cannot open file 'somedir' (Is a directory)\n";
    const Case cases[] = {
        {{"W", "A", "0", "1", "somedir"}, 4, text},
        {{"W", "A", "0", "200", "somedir"}, 4, text},
        {{"R", "A", "0", "1", "somedir"}, 104, "     0\r" + text},
        {{"R", "A", "0", "200", "somedir"}, 104, text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[3]);
        auto r = sectr(c.args, {"KEDEBUG=1"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err + "Return=" + std::to_string(c.status) + "\n");
        EXPECT_TRUE(dir.read("disk.img") == image);
        // The directory is left empty.
        EXPECT_EQ(dir.list("somedir"), strings{});
    }
}

// ---------------------------------------------------------------- a run onto its own source

// Mode W from the drive's own image: the sectors end as if the whole file had been read
// before the first one was written, whatever the count, the direction, offset or partition.
TEST(OwnSource, OverlappingWritesEndAsIfTheFileWasReadFirst) {
    temp_dir dir;
    // Drive B and the file are the same 12000-sector image.
    std::string image = labelled(12000, "big");
    // Partition 1 of the MBR: sectors 100 … 11099.
    unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 100, 0, 0, 0, 0xf8, 0x2a, 0, 0};
    // The partition entry goes at byte 446, and the 0x55 0xaa signature at bytes 510 and 511.
    image.replace(446, 16, reinterpret_cast<const char*>(entry), 16);
    image[510] = '\x55';
    image[511] = '\xaa';
    struct Case {
        const char* name;
        strings env;
        long first, count;
        uint64_t volume_at;  // byte of the image where the volume's sector 0 lies
        long volume_sectors;
    };
    // With an offset of 1000 bytes, 11998 whole sectors remain. An offset of 2560000 bytes is 5000
    // sectors, which leaves 7000. Partition 1 starts at sector 100 and holds 11000.
    const Case cases[] = {
        {"a run of one buffer", {}, 10, 100, 0, 12000},
        {"two blocks", {}, 1000, 2100, 0, 12000},
        {"ten thousand sectors", {}, 1000, 10000, 0, 12000},
        {"onto itself", {}, 0, 10000, 0, 12000},
        {"one sector further on", {}, 1, 10000, 0, 12000},
        {"a block further on", {}, 2048, 6000, 0, 12000},
        {"through an odd offset", {"KEDRIVE_B_OFFSET=1000"}, 300, 4000, 1000, 11998},
        {"an offset beyond the run's start", {"KEDRIVE_B_OFFSET=2560000"}, 0, 3000, 2560000, 7000},
        {"through a partition", {"KEDRIVE_B_PART=1"}, 50, 3000, 100 * sector, 11000},
        {"past the volume's end", {}, 5000, 10000, 0, 12000},
        {"past a partition's end", {"KEDRIVE_B_PART=1"}, 9000, 3000, 100 * sector, 11000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("big.img", image);
        strings env = c.env;
        env.push_back("KEDRIVE_B=" + (dir / "big.img"));
        env.push_back("KEDEBUG=1");
        auto r = harness::run_sectr(
            {"w", "b", std::to_string(c.first), std::to_string(c.count), "big.img"},
            {.env = env, .cwd = dir.path()});
        // The run is clipped at the volume's end. The file is read from byte 0. "past the volume's
        // end" copies 7000 sectors, 5000 … 11999, and then fails at sector 12000.
        long end = std::min(c.first + c.count, c.volume_sectors);
        std::string source = image.substr(0, static_cast<size_t>(end - c.first) * sector);
        std::string expected = written(image, c.volume_at + c.first * sector, source);
        EXPECT_TRUE(dir.read("big.img") == expected);
        // A run that fits reports each sector and status 0. A clipped run reports through end,
        // then end_error.
        if (end == c.first + c.count) {
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(r.err == progress_lines(c.first, end - 1) + "Return=0\n")
                << r.err.substr(0, 100);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err == progress_lines(c.first, end) + end_error(end, c.volume_sectors) +
                                     "Return=1\n");
        }
    }
}

// ---------------------------------------------------------------- loop devices

TEST(LoopDevices, TheBackingUnderEitherNameIsNeverModeRsFile) {
    temp_dir dir;
    const std::string image = labelled(4096, "loop");
    dir.write("loop.img", image);
    loop_device loop(dir / "loop.img");
    LOOP_OR_SKIP(loop);
    struct Case {
        const char* name;
        std::string drive, file, count;
        std::string err;
    };
    const std::string busy = "' (Device or resource busy)\nReturn=104\n";
    // Every case names the drive's backing under another name: the device for the image, the image
    // for the device, or the image through /proc. Each must fail with 104 and leave the image
    // unchanged.
    const Case cases[] = {
        {"the device's backing file", loop.path(), "loop.img", "1",
         "     0\rCannot open file 'loop.img" + busy},
        {"the device's backing file, blocks", loop.path(), "loop.img", "300",
         "Cannot open file 'loop.img" + busy},
        {"the image's loop device", dir / "loop.img", loop.path(), "1",
         "     5\rCannot open file '" + loop.path() + busy},
        {"the image's loop device, blocks", dir / "loop.img", loop.path(), "300",
         "Cannot open file '" + loop.path() + busy},
        {"the image through /proc", loop.path(), "/proc/self/cwd/loop.img", "1",
         "     0\rCannot open file '/proc/self/cwd/loop.img" + busy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The drive is the loop device when first is 0 and the image when first is 5. This matches
        // the "     0" and "     5" prefixes of the one-sector cases.
        std::string first = c.drive == loop.path() ? "0" : "5";
        auto r =
            harness::run_sectr({"r", "a", first, c.count, c.file},
                               {.env = {"KEDEBUG=1", "KEDRIVE_A=" + c.drive}, .cwd = dir.path()});
        EXPECT_EQ(r.status, 104);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(dir.read("loop.img") == image);
    }
}

TEST(LoopDevices, WritesOntoTheirOwnSourceThroughALoopDeviceEndAsIfReadFirst) {
    temp_dir dir;
    const std::string image = labelled(8192, "loop");
    // 1 << 20 bytes is 2048 sectors.
    const uint64_t offset = 1 << 20;  // the device shows the image from its second MiB on
    struct Case {
        const char* name;
        bool drive_is_device;  // else the device is the file
        long first, count;
    };
    const Case cases[] = {
        // The device's sector s is the image's sector 2048 + s.
        {"image as drive, target before the source", false, 0, 5000},
        {"image as drive, target within the source", false, 3000, 5000},
        {"device as drive, target after the source", true, 0, 5000},
        {"device as drive, small run", true, 10, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("loop.img", image);
        loop_device loop(dir / "loop.img", "-o " + std::to_string(offset));
        LOOP_OR_SKIP(loop);
        // Without read-ahead a block read through the device comes from the file as it is
        // then, so a sector overwritten before it was read shows.
        ASSERT_EQ(std::system(("blockdev --setra 0 " + loop.path()).c_str()), 0);
        std::string drive = c.drive_is_device ? loop.path() : dir / "loop.img";
        std::string file = c.drive_is_device ? "loop.img" : loop.path();
        auto r =
            harness::run_sectr({"w", "a", std::to_string(c.first), std::to_string(c.count), file},
                               {.env = {"KEDEBUG=1", "KEDRIVE_A=" + drive}, .cwd = dir.path()});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.err == progress_lines(c.first, c.first + c.count - 1) + "Return=0\n");
        // With the device as drive, the file is the image, read from byte 0. With the image as
        // drive, the source is the device, starting at image byte 1048576. "target within the
        // source" copies image sectors 2048 … 7047 onto 3000 … 7999.
        uint64_t source_at = c.drive_is_device ? 0 : offset;
        uint64_t target_at = (c.drive_is_device ? offset : 0) + c.first * sector;
        std::string expected = written(image, target_at, image.substr(source_at, c.count * sector));
        EXPECT_TRUE(dir.read("loop.img") == expected);
    }
}

TEST(LoopDevices, ALoopDeviceLocksItsBackingFile) {
    temp_dir dir;
    dir.write("loop.img", labelled(64, "lock"));
    loop_device loop(dir / "loop.img");
    LOOP_OR_SKIP(loop);
    // Another run on the image holds its lock: a run through the device waits for it, 10
    // seconds, then fails.
    int held = open((dir / "loop.img").c_str(), O_RDONLY);
    // The test holds an exclusive flock on the image itself.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    auto r =
        harness::run_sectr({"r", "a", "0", "1", "out.bin"},
                           {.env = {"KEDEBUG=1", "KEDRIVE_A=" + loop.path()}, .cwd = dir.path()});
    close(held);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "     0\rsectr: " + (dir / "loop.img") +
                         ": locked by another program\nsectr: Error 1 at Sector 0\nReturn=1\n");
    // A run that failed on the lock creates no output file.
    EXPECT_FALSE(dir.exists("out.bin"));
}

// ---------------------------------------------------------------- partition tables

struct table_row {
    int number;
    long start, size;
};

// The partitions `sfdisk --json` reports: the number its node ends with, start, size.
std::vector<table_row> sfdisk_rows(const std::string& device) {
    // The lazy prefix lets the group take all of a node's trailing digits. "/dev/loop0p5" gives 5
    // and "disk.img12" gives 12.
    std::string json = shell_output("/usr/sbin/sfdisk --json " + device);
    std::vector<table_row> rows;
    const text_pattern row(
        R"re("node": *"[^"]*?([0-9]+)",\s*"start": *([0-9]+),\s*"size": *([0-9]+))re");
    for (const auto& g : row.every_match(json)) {
        rows.push_back({std::stoi(g[1]), std::stol(g[2]), std::stol(g[3])});
    }
    return rows;
}

class PartitionTables : public ::testing::Test {
  protected:
    // A labelled image of `sectors` sectors with the table sfdisk makes from `script`.
    void make(const std::string& script, long sectors = 32768) {
        dir.write("disk.img", labelled(static_cast<size_t>(sectors), "disk"));
        // printf turns each \n in the script into a line. A failed ASSERT here returns only from
        // make, and the calling test goes on to its own checks.
        ASSERT_EQ(std::system(("printf '" + script + "' | /usr/sbin/sfdisk -q " +
                               (dir / "disk.img") + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        image = dir.read("disk.img");
        rows = sfdisk_rows(dir / "disk.img");
        ASSERT_FALSE(rows.empty());
    }
    run_result read(const std::string& drive, const std::string& part, long first, long count,
                    const std::string& out = "o.bin") {
        // Drive P is the given drive, with KEDRIVE_P_PART selecting the partition. KEDEBUG=1 makes
        // sectr report progress and its Return line.
        return harness::run_sectr(
            {"r", "p", std::to_string(first), std::to_string(count), out},
            {.env = {"KEDEBUG=1", "KEDRIVE_P=" + drive, "KEDRIVE_P_PART=" + part},
             .cwd = dir.path()});
    }
    // Each data partition: its first and last sectors read through _PART are the image's at
    // sfdisk's start and end, and the sector past its end fails.
    void check_against_sfdisk(const std::string& drive, long unit = 1) {
        for (const auto& p : rows) {
            SCOPED_TRACE("partition " + std::to_string(p.number));
            // unit converts sfdisk's blocks into 512-byte sectors: 8 for a device of 4096-byte
            // blocks.
            long start = p.start * unit, size = p.size * unit;
            auto first = read(drive, std::to_string(p.number), 0, 1);
            EXPECT_EQ(first.status, 0) << first.err;
            EXPECT_EQ(dir.read("o.bin"), slice(image, start, 1));
            auto last = read(drive, std::to_string(p.number), size - 1, 1);
            EXPECT_EQ(last.status, 0) << last.err;
            EXPECT_EQ(dir.read("o.bin"), slice(image, start + size - 1, 1));
            auto past = read(drive, std::to_string(p.number), size, 1);
            EXPECT_EQ(past.status, 1);
            // The partition is the volume, so its own size appears both as the failing sector and
            // as the volume's size.
            EXPECT_EQ(past.err, progress_lines(size, size) + end_error(size, size) + "Return=1\n");
        }
    }
    temp_dir dir;
    std::string image;
    std::vector<table_row> rows;
};

TEST_F(PartitionTables, GptEntriesAreTheOnesSfdiskReports) {
    make("label: gpt\\nstart=2048, size=4096\\nstart=8192, size=2048\\nstart=12000, size=100\\n");
    ASSERT_EQ(rows.size(), 3u);
    check_against_sfdisk(dir / "disk.img");
    // The table has three entries, so entry 4 is empty.
    auto empty = read(dir / "disk.img", "4", 0, 1);
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err,
              "     0\rsectr: KEDRIVE_P_PART=4: partition 4 is empty\n"
              "sectr: Error 1 at Sector 0\nReturn=1\n");
    // A W through an entry writes its sectors and leaves the GPT whole.
    dir.write("in.bin", labelled(10, "new"));
    auto w = harness::run_sectr(
        {"w", "p", "5", "10", "in.bin"},
        {.env = {"KEDRIVE_P=" + (dir / "disk.img"), "KEDRIVE_P_PART=2"}, .cwd = dir.path()});
    EXPECT_EQ(w.status, 0);
    // Sector 5 of partition 2 is image sector 8192 + 5 = 8197.
    EXPECT_TRUE(dir.read("disk.img") == written(image, (8192 + 5) * sector, labelled(10, "new")));
    EXPECT_EQ(sfdisk_rows(dir / "disk.img").size(), 3u);
}

TEST_F(PartitionTables, ADamagedPrimaryGptLeavesTheBackup) {
    make("label: gpt\\nstart=2048, size=4096\\nstart=8192, size=2048\\n");
    image[sector + 60] ^= 1;  // a byte of the primary header: its CRC fails
    dir.write("disk.img", image);
    // With the primary header broken, every partition still matches sfdisk's report.
    check_against_sfdisk(dir / "disk.img");
    // The image has 32768 sectors, so this is a byte in the last one.
    image[32767 * sector + 60] ^= 1;  // and the backup's
    dir.write("disk.img", image);
    auto none = read(dir / "disk.img", "1", 0, 1);
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("KEDRIVE_P_PART=1: no valid GPT"), std::string::npos) << none.err;
}

TEST_F(PartitionTables, LogicalPartitionsAreNumberedAsLinuxDoes) {
    make(
        "label: dos\\nstart=2048, size=2048, type=83\\nstart=4096, size=20000, type=5\\n"
        "start=6144, size=2048, type=83\\nstart=10240, size=4096, type=7\\n"
        "start=16384, size=1024, type=c\\n");
    ASSERT_EQ(rows.size(), 5u);  // 1, 2 (extended), 5, 6, 7
    // The extended entry shows its first two sectors, the link table.
    auto extended = read(dir / "disk.img", "2", 0, 2);
    EXPECT_EQ(extended.status, 0);
    EXPECT_EQ(dir.read("o.bin"), slice(image, 4096, 2));
    // Sector 2 of the extended entry is already past its end.
    EXPECT_EQ(read(dir / "disk.img", "2", 2, 1).status, 1);
    // The extended entry is dropped because check_against_sfdisk expects every partition's full
    // size to be readable.
    std::erase_if(rows, [](const table_row& p) { return p.number == 2; });
    check_against_sfdisk(dir / "disk.img");
    auto missing = read(dir / "disk.img", "8", 0, 1);
    // The three logical partitions are 5, 6 and 7, so 8 does not exist.
    EXPECT_EQ(missing.err,
              "     0\rsectr: KEDRIVE_P_PART=8: partition 8 does not exist "
              "(3 logical partitions)\nsectr: Error 1 at Sector 0\nReturn=1\n");
}

// The kernel's own partition devices over the same image, where it makes them.
TEST_F(PartitionTables, PartitionDevicesOfALoopDeviceHoldTheSameSectors) {
    make(
        "label: dos\\nstart=2048, size=2048, type=83\\nstart=4096, size=20000, type=5\\n"
        "start=6144, size=2048, type=83\\nstart=10240, size=4096, type=7\\n");
    loop_device loop(dir / "disk.img", "-P");
    LOOP_OR_SKIP(loop);
    // The device's name, such as loop3, is its path after the last slash. Partition names add "p"
    // and the number after "/dev/", as in loop3p1.
    std::string sysfs = "/sys/block/" + loop.path().substr(loop.path().rfind('/') + 1);
    for (const auto& p : rows) {
        if (p.number == 2) continue;
        SCOPED_TRACE("partition " + std::to_string(p.number));
        std::string name = loop.path().substr(5) + "p" + std::to_string(p.number);
        std::string node = "/dev/" + name;
        std::string dev = shell_output("cat " + sysfs + "/" + name + "/dev 2>/dev/null");
        // One missing partition device skips the whole test.
        if (dev.empty()) GTEST_SKIP() << "the kernel made no partition devices for " << loop.path();
        struct stat st {};
        if (stat(node.c_str(), &st) != 0) {  // no udev here: a node of our own, from sysfs
            unsigned major = 0, minor = 0;
            ASSERT_EQ(std::sscanf(dev.c_str(), "%u:%u", &major, &minor), 2);
            node = dir / name;
            // Making a block-device node needs the right privileges, so a failure here stops the
            // test.
            ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, makedev(major, minor)), 0);
        }
        // The whole partition is read twice, through the kernel's device and through _PART. Both
        // copies must equal sfdisk's slice of the image.
        auto through_device = harness::run_sectr({"r", "p", "0", std::to_string(p.size), "dev.bin"},
                                                 {.env = {"KEDRIVE_P=" + node}, .cwd = dir.path()});
        auto through_part = read(dir / "disk.img", std::to_string(p.number), 0, p.size, "part.bin");
        EXPECT_EQ(through_device.status, 0);
        EXPECT_EQ(through_part.status, 0);
        EXPECT_TRUE(dir.read("dev.bin") == dir.read("part.bin"));
        EXPECT_TRUE(dir.read("dev.bin") == slice(image, p.start, p.size));
        // The partition device is the image too: mode R never writes it.
        auto into = read(dir / "disk.img", "1", 0, 1, node);
        EXPECT_EQ(into.status, 104);
    }
}

// A GPT on a device of 4,096-byte blocks counts its entries in those blocks.
TEST_F(PartitionTables, AGptOfLargeBlocksOnALoopDevice) {
    dir.write("disk.img", labelled(32768, "disk"));
    // -b 4096 gives the device 4096-byte blocks. sfdisk then counts in those blocks, so start=256
    // is image sector 2048.
    loop_device loop(dir / "disk.img", "-b 4096");
    LOOP_OR_SKIP(loop);
    ASSERT_EQ(std::system(("printf 'label: gpt\\nstart=256, size=512\\nstart=1024, size=64\\n' | "
                           "/usr/sbin/sfdisk -q " +
                           loop.path() + " >/dev/null 2>&1")
                              .c_str()),
              0);
    rows = sfdisk_rows(loop.path());
    ASSERT_EQ(rows.size(), 2u);
    // Device buffers are flushed, so the table sfdisk wrote through the device is in the file
    // before it is read.
    ASSERT_EQ(std::system(("blockdev --flushbufs " + loop.path()).c_str()), 0);
    image = dir.read("disk.img");
    check_against_sfdisk(loop.path(), 8);
}

}  // namespace
