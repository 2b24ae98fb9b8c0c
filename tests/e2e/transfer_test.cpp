// The sector transfer command through the real binary, one row per exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/text_pattern.h"
#include "tests/support/transfer_model.h"

namespace {

using harness::patterned;
using harness::progress_lines;
using harness::run_result;
using harness::temp_dir;

// Byte size of one sector. Every offset in this file is a sector number times this, so sector 7
// starts at byte 3,584.
constexpr size_t sector = 512;

// Returns the bytes of `count` sectors starting at sector `first`. substr clips at the image's
// end, so a range that runs past it gives fewer bytes and never throws for a start inside the
// image.
std::string slice(const std::string& image, size_t first, size_t count) {
    return image.substr(first * sector, count * sector);
}

// Each test starts from a fresh 10-sector patterned image, disk.img, in its own temporary
// directory. `image` keeps the bytes as written, so a test can compare the image after a run with
// what it was.
class TransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        image = patterned(10);
        dir.write("disk.img", image);
    }
    // Runs the binary in the temporary directory with `env` plus KEDRIVE_A naming disk.img, so
    // drive letter a always means this test's image. `env` is taken by value, so pushing onto it
    // leaves the caller's list as it was.
    run_result sectr(std::vector<std::string> args, std::vector<std::string> env = {}) {
        env.push_back("KEDRIVE_A=" + (dir / "disk.img"));
        return harness::run_sectr(args, {.env = env, .cwd = dir.path()});
    }
    temp_dir dir;
    std::string image;
};

TEST_F(TransferTest, ReadSectorsIntoAFile) {
    auto r = sectr({"R", "a", "2", "3", "out.bin"}, {"KEDEBUG=1"});
    EXPECT_EQ(r.status, 0);
    // Under KEDEBUG each sector's number is printed right-aligned in six columns and ended by a
    // carriage return. Sectors 2, 3 and 4 thus give three lines that overwrite one another on a
    // terminal, and the status line closes the output.
    EXPECT_EQ(r.err, "     2\r     3\r     4\rReturn=0\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.read("out.bin"), slice(image, 2, 3));
}

TEST_F(TransferTest, WriteTheStartOfAFileOntoSectors) {
    // Three sectors of data for a run of two: the third must not reach the image. Inverting every
    // byte makes each sector differ from the patterned image at the same place, so an unwritten
    // sector would show in the comparison.
    std::string data = patterned(4).substr(0, 3 * sector);  // longer than the two sectors used
    for (auto& c : data) c = static_cast<char>(~c);
    dir.write("in.bin", data);
    // The long mode name "write" and the drive written as "A:" are accepted as well as "w" and
    // "a".
    auto r = sectr({"write", "A:", "7", "2", "in.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string expected = image;
    expected.replace(7 * sector, 2 * sector, data.substr(0, 2 * sector));
    EXPECT_EQ(dir.read("disk.img"), expected);
}

// Each row runs twice: once under KEDEBUG, comparing the whole standard error, and once without
// it, where the same status must come with nothing on standard error.
TEST_F(TransferTest, ExitStatusTable) {
    dir.write("short.bin", std::string(1000, 'x'));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The statuses seen here: 1 for a bad drive or a failed sector, 2 for a negative start, 3 for
    // a zero or negative count (text without digits reads as 0), 4 when W cannot open its source,
    // 5 when the source is short, and 104 when R cannot create its file. Only rows that reach the
    // drive print a sector line before the error. A start of ten digits is printed unpadded, since
    // it is wider than the six columns.
    const Case cases[] = {
        {"drive out of range",
         {"r", "1", "0", "1", "f"},
         1,
         "sectr: drive letter '1' out of range (A-Z)\nReturn=1\n"},
        {"negative start",
         {"r", "a", "-1", "1", "f"},
         2,
         "sectr: Start '-1' cannot be negative\nReturn=2\n"},
        {"zero count",
         {"r", "a", "0", "0", "f"},
         3,
         "sectr: Count '0' cannot be negative or zero\nReturn=3\n"},
        {"negative count",
         {"r", "a", "0", "-5", "f"},
         3,
         "sectr: Count '-5' cannot be negative or zero\nReturn=3\n"},
        {"count without digits",
         {"r", "a", "0", "abc", "f"},
         3,
         "sectr: Count '0' cannot be negative or zero\nReturn=3\n"},
        {"start past 32 bits",
         {"r", "a", "4294967295", "1", "f"},
         1,
         "4294967295\rsectr: sector 4294967295 is beyond the end of the volume (10 sectors)\n"
         "sectr: Error 1 at Sector 4294967295\nReturn=1\n"},
        {"missing file for W",
         {"w", "a", "0", "1", "missing.bin"},
         4,
         "Cannot open file 'missing.bin' (No such file or directory)\nReturn=4\n"},
        {"short file for W",
         {"w", "a", "0", "2", "short.bin"},
         5,
         "Read Error in 'short.bin'\nReturn=5\n"},
        {"unwritable path for R",
         {"r", "a", "0", "1", "nodir/out.bin"},
         104,
         "     0\rCannot open file 'nodir/out.bin' (No such file or directory)\nReturn=104\n"},
        {"unmapped drive",
         {"r", "b", "0", "1", "b.bin"},
         1,
         "     0\rsectr: drive B: is not attached\nsectr: Error 1 at Sector 0\nReturn=1\n"},
        {"first sector beyond the volume",
         {"r", "a", "10", "1", "c.bin"},
         1,
         "    10\rsectr: sector 10 is beyond the end of the volume (10 sectors)\n"
         "sectr: Error 1 at Sector 10\nReturn=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sectr(c.args, {"KEDEBUG=1"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        auto quiet = sectr(c.args);  // without KEDEBUG the command says nothing
        EXPECT_EQ(quiet.status, c.status);
        EXPECT_EQ(quiet.err, "");
    }
    // After every row, disk.img must still hold its first bytes. The W rows fail before any sector
    // is written: short.bin's 1,000 bytes are less than the two sectors asked for.
    EXPECT_EQ(dir.read("disk.img"), image);  // no case wrote a sector
}

// On a 10-sector volume, R from sector 8 for 5 reads sectors 8 and 9 and fails at 10. It still
// leaves a file of all 5 sectors: the two read sectors followed by three sectors of zeros.
TEST_F(TransferTest, FailedSectorStillWritesTheWholeFileInModeR) {
    auto r = sectr({"r", "a", "8", "5", "tail.bin"}, {"KEDEBUG=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "     8\r     9\r    10\rsectr: sector 10 is beyond the end of the volume (10 sectors)\n"
        "sectr: Error 1 at Sector 10\nReturn=1\n");
    EXPECT_EQ(dir.read("tail.bin"), slice(image, 8, 2) + std::string(3 * sector, '\0'));
}

// W from sector 8 for 3 writes sectors 8 and 9, then fails at sector 10, the volume's end. The
// comparison also shows the image stays 10 sectors long, since any growth would make it differ
// from `expected`.
TEST_F(TransferTest, FailedSectorInModeWStopsThere) {
    dir.write("in.bin", std::string(3 * sector, 'w'));
    auto r = sectr({"w", "a", "8", "3", "in.bin"});
    EXPECT_EQ(r.status, 1);
    std::string expected = image;
    expected.replace(8 * sector, 2 * sector, std::string(2 * sector, 'w'));
    EXPECT_EQ(dir.read("disk.img"), expected);  // never extended
}

// With file_size_limit at 1,000 bytes, less than two sectors, the run still shows all four sector
// lines. The write error and status 105 come after them.
TEST_F(TransferTest, DiskFullWhileWritingTheFile) {
    auto r = harness::run_sectr({"r", "a", "0", "4", "full.bin"},
                                {.env = {"KEDEBUG=1", "KEDRIVE_A=" + (dir / "disk.img")},
                                 .cwd = dir.path(),
                                 .file_size_limit = 1000});
    EXPECT_EQ(r.status, 105);
    EXPECT_EQ(r.err, "     0\r     1\r     2\r     3\rWrite Error in 'full.bin'\nReturn=105\n");
}

// 2,147,483,647 is the largest signed 32-bit count. Times 512 bytes it is just under 1 TiB. The
// file must have that full length, while st_blocks, counted in 512-byte units, stays under 1 MiB
// of storage.
TEST_F(TransferTest, TheLargestCountStreamsAndLeavesAHole) {
    // 2147483647 sectors are a terabyte: the run fails at the volume's end, and the zeros
    // that fill the file from there take no disk space.
    auto r = sectr({"r", "a", "0", "2147483647", "huge.bin"});
    EXPECT_EQ(r.status, 1);
    struct stat st {};
    ASSERT_EQ(stat((dir / "huge.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2147483647LL * 512);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

// An empty name is refused with the same message in both modes: status 4 for W and 104 for R. The
// message appears even though KEDEBUG is not set.
TEST_F(TransferTest, EmptyFileName) {
    auto w = sectr({"w", "a", "0", "1", ""});
    EXPECT_EQ(w.status, 4);
    EXPECT_EQ(w.err, "fopen: fn == \"\"\n");  // the wrapper's refusal is never silenced
    auto r = sectr({"r", "a", "0", "1", ""});
    EXPECT_EQ(r.status, 104);
    EXPECT_EQ(r.err, "fopen: fn == \"\"\n");
}

// The file on disk is Boot1.BIN while the command names boot1.bin. Sector 1 of the image must then
// hold that file's 'b' bytes.
TEST_F(TransferTest, NamesResolveWithoutRegardToCase) {
    dir.write("Boot1.BIN", std::string(sector, 'b'));
    auto r = sectr({"w", "a", "1", "1", "boot1.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("disk.img").substr(sector, sector), std::string(sector, 'b'));
}

// The directory stays searchable (0755) for another user, while the image and the source are
// read-only. Run as uid 65534, the image cannot be opened for writing. This is reported as an
// error at sector 0 with status 1, and the image keeps its bytes.
TEST_F(TransferTest, ReadOnlyImageRefusesWrites) {
    dir.write("in.bin", std::string(sector, 'w'));
    chmod(dir.path().c_str(), 0755);
    chmod((dir / "disk.img").c_str(), 0444);
    chmod((dir / "in.bin").c_str(), 0444);
    auto r = harness::run_sectr({"w", "a", "0", "1", "in.bin"},
                                {.env = {"KEDEBUG=1", "KEDRIVE_A=" + (dir / "disk.img")},
                                 .cwd = dir.path(),
                                 .uid = 65534});  // root would ignore the file mode
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "     0\rsectr: " + (dir / "disk.img") +
                         ": Permission denied\nsectr: Error 1 at Sector 0\nReturn=1\n");
    EXPECT_EQ(dir.read("disk.img"), image);
}

// truncate makes a 200,000-sector image of holes, with one marker written at sector 70,000, above
// 65,535, the largest 16-bit number. Drive z is mapped through its own variable, KEDRIVE_Z. The 23
// compared bytes are the marker's length.
TEST(Drives, SectorsAbove65535OnALargeSparseImage) {
    temp_dir dir;
    std::string path = dir / "big.img";
    harness::write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), 200000 * 512), 0);
    FILE* f = fopen(path.c_str(), "r+b");
    fseek(f, 70000L * 512, SEEK_SET);
    fputs("sector seventy thousand", f);
    fclose(f);
    auto r = harness::run_sectr({"r", "z", "70000", "1", "s.bin"},
                                {.env = {"KEDRIVE_Z=" + path}, .cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("s.bin").substr(0, 23), "sector seventy thousand");
}

// The image is 300 patterned sectors with a partition table written into sector 0. KEDRIVE_C_PART
// picks a partition and KEDRIVE_C_OFFSET a byte offset, and the command's sector numbers then
// count from that start.
TEST(Drives, PartitionAndOffsetSelectTheVolume) {
    temp_dir dir;
    std::string image = patterned(300);
    // An MBR whose second primary partition starts at sector 100 and holds 50 sectors.
    unsigned char entry[16] = {0, 0, 0, 0, 0x0c, 0, 0, 0, 100, 0, 0, 0, 50, 0, 0, 0};
    // The MBR's partition table starts at byte 446 and holds four 16-byte entries, so 446 + 16 is
    // the second entry. Bytes 510 and 511 carry the 0x55 0xAA signature that marks sector 0 as an
    // MBR.
    image.replace(446 + 16, 16, reinterpret_cast<const char*>(entry), 16);
    image[510] = '\x55';
    image[511] = '\xaa';
    dir.write("p.img", image);
    std::string path = dir / "p.img";
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> args;
        int status;
        std::string expected;  // "": no volume, no sector read, the file not made
    };
    // Partition 2 begins at image sector 100, so volume sector 3 is image sector 103, and sector
    // 49 (image 149) is its last. Sector 50 fails but still leaves one sector of zeros in o. With
    // an offset of 100 bytes, the 153,600-byte image holds (153,600 − 100) / 512 = 299 whole
    // sectors, 0 … 298. Sector 298 therefore reads, and sector 299, which would run past the
    // image, fails. An offset of 1,024 makes volume sector 1 start at byte 1,536.
    const Case cases[] = {
        {"partition 2", {"KEDRIVE_C_PART=2"}, {"r", "c", "3", "2", "o"}, 0, slice(image, 103, 2)},
        {"end of partition",
         {"KEDRIVE_C_PART=2"},
         {"r", "c", "49", "1", "o"},
         0,
         slice(image, 149, 1)},
        {"beyond partition",
         {"KEDRIVE_C_PART=2"},
         {"r", "c", "50", "1", "o"},
         1,
         std::string(sector, '\0')},
        {"empty partition", {"KEDRIVE_C_PART=1"}, {"r", "c", "0", "1", "o"}, 1, ""},
        {"bad partition number", {"KEDRIVE_C_PART=5"}, {"r", "c", "0", "1", "o"}, 1, ""},
        {"partition with junk", {"KEDRIVE_C_PART=2x"}, {"r", "c", "0", "1", "o"}, 1, ""},
        {"offset",
         {"KEDRIVE_C_OFFSET=1024"},
         {"r", "c", "1", "1", "o"},
         0,
         image.substr(1536, sector)},
        {"offset beyond the image",
         {"KEDRIVE_C_OFFSET=99999999"},
         {"r", "c", "0", "1", "o"},
         1,
         ""},
        {"negative offset", {"KEDRIVE_C_OFFSET=-512"}, {"r", "c", "0", "1", "o"}, 1, ""},
        {"last sector after an odd offset",
         {"KEDRIVE_C_OFFSET=100"},
         {"r", "c", "298", "1", "o"},
         0,
         image.substr(100 + 298 * sector, sector)},
        {"partial last sector",
         {"KEDRIVE_C_OFFSET=100"},
         {"r", "c", "299", "1", "o"},
         1,
         std::string(sector, '\0')},
    };
    // Each case removes o first, so exists() tells whether this run made it. Rows whose expected
    // string is empty must fail before the file is created.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = c.env;
        env.push_back("KEDRIVE_C=" + path);
        std::remove((dir / "o").c_str());
        auto r = harness::run_sectr(c.args, {.env = env, .cwd = dir.path()});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(dir.exists("o"), !c.expected.empty());
        EXPECT_EQ(dir.read("o"), c.expected);
    }
}

// 2,880 sectors are a 1.44 MB floppy image. This single run spans more than one block of 2,048
// sectors.
TEST(Drives, AFloppyInOneRun) {
    temp_dir dir;
    std::string image = patterned(2880);
    dir.write("floppy.img", image);
    auto r = harness::run_sectr({"r", "a", "0", "2880", "all.bin"},
                                {.env = {"KEDRIVE_A=" + (dir / "floppy.img")}, .cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("all.bin"), image);
}

// A real FAT12 floppy made and checked by dosfstools and mtools.
class FatPeers : public ::testing::Test {
  protected:
    // mkfs.fat -C creates fat.img of 1,440 KiB (2,880 sectors) labelled ORIGINAL, and mcopy puts
    // hello.txt in its root directory as HELLO.TXT. The test stops here if either tool is missing
    // or fails.
    void SetUp() override {
        img = dir / "fat.img";
        std::string make =
            "cd " + dir.path() +
            " && /usr/sbin/mkfs.fat -C -n ORIGINAL fat.img 1440 >/dev/null"
            " && printf 'peer file\\n' > hello.txt && mcopy -i fat.img hello.txt ::HELLO.TXT";
        ASSERT_EQ(std::system(make.c_str()), 0);
    }
    // Every run maps drive a to fat.img without KEDEBUG, so only statuses and the files' bytes are
    // checked.
    run_result sectr(const std::vector<std::string>& args) {
        return harness::run_sectr(args, {.env = {"KEDRIVE_A=" + img}, .cwd = dir.path()});
    }
    temp_dir dir;
    std::string img;
};

TEST_F(FatPeers, ReadsTheBootSectorAndRootDirectoryByteForByte) {
    std::string image = harness::read_file(img);
    ASSERT_EQ(sectr({"r", "a", "0", "1", "boot.bin"}).status, 0);
    ASSERT_EQ(sectr({"r", "a", "19", "14", "root.bin"}).status, 0);  // 1 reserved + 2 FATs of 9
    EXPECT_EQ(dir.read("boot.bin"), image.substr(0, sector));
    EXPECT_EQ(dir.read("root.bin"), image.substr(19 * sector, 14 * sector));
    // The root directory keeps short names in the FAT 8.3 form, the name padded to eight
    // characters and then three for the extension, so HELLO.TXT appears as "HELLO   TXT".
    EXPECT_NE(dir.read("root.bin").find("HELLO   TXT"), std::string::npos);
}

TEST_F(FatPeers, ANewVolumeLabelKeepsTheFileSystemValid) {
    // The label stands in the boot sector and, as an entry, in the root directory: both
    // are read, changed and written back with sectr.
    ASSERT_EQ(sectr({"r", "a", "0", "1", "boot.bin"}).status, 0);
    ASSERT_EQ(sectr({"r", "a", "19", "1", "root.bin"}).status, 0);
    std::string boot = dir.read("boot.bin");
    std::string root = dir.read("root.bin");
    // Offset 43 of a FAT12 boot sector holds the 11-byte volume label, padded with spaces. The
    // root directory's label entry carries the same 11 bytes, so both are replaced by "RELABELLED
    // ", also 11 bytes.
    ASSERT_EQ(boot.substr(43, 11), "ORIGINAL   ");
    size_t entry = root.find("ORIGINAL   ");
    ASSERT_NE(entry, std::string::npos);
    boot.replace(43, 11, "RELABELLED ");
    root.replace(entry, 11, "RELABELLED ");
    dir.write("boot.bin", boot);
    dir.write("root.bin", root);
    ASSERT_EQ(sectr({"w", "a", "0", "1", "boot.bin"}).status, 0);
    // Mode W in upper case works like w. fsck.fat -n, which checks without changing anything, must
    // then find no error, and mdir must still list the file and the new label.
    ASSERT_EQ(sectr({"W", "a", "19", "1", "root.bin"}).status, 0);
    EXPECT_EQ(harness::read_file(img).substr(0, sector), boot);
    EXPECT_EQ(std::system(("/usr/sbin/fsck.fat -n " + img + " >/dev/null").c_str()), 0);
    std::string listing = dir / "mdir.txt";
    ASSERT_EQ(std::system(("mdir -i " + img + " :: > " + listing).c_str()), 0);
    EXPECT_NE(harness::read_file(listing).find("HELLO    TXT"), std::string::npos)
        << harness::read_file(listing);
    EXPECT_NE(harness::read_file(listing).find("RELABELLED"), std::string::npos);
}

// The 2,880-sector FAT volume is copied into a 4 MiB disk at sector 2,048, where sfdisk put
// partition 1. With KEDRIVE_D_PART=1, sector 0 of drive d must be the volume's boot sector.
TEST(FatPartition, ReadsTheVolumeOfAPartitionedDisk) {
    temp_dir dir;
    std::string make =
        "cd " + dir.path() +
        " && /usr/sbin/mkfs.fat -C -n PART vol.img 1440 >/dev/null"
        " && truncate -s 4M disk.img"
        " && printf 'label: dos\\nstart=2048, size=2880, type=1\\n' | /usr/sbin/sfdisk -q disk.img"
        " && dd if=vol.img of=disk.img bs=512 seek=2048 conv=notrunc status=none";
    ASSERT_EQ(std::system(make.c_str()), 0);
    auto r = harness::run_sectr(
        {"r", "d", "0", "1", "boot.bin"},
        {.env = {"KEDRIVE_D=" + (dir / "disk.img"), "KEDRIVE_D_PART=1"}, .cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("boot.bin"), dir.read("vol.img").substr(0, sector));
}

// ---------------------------------------------------------------- runs of any size

// Bytes offset … offset + size − 1 of a file (fewer at its end): large files are read in
// part.
std::string read_part(const std::string& path, long offset, size_t size) {
    // Returns an empty string when the file cannot be opened. Otherwise the buffer shrinks to what
    // fread gave, so a range past the end yields only the bytes that exist.
    std::string part(size, '\0');
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "";
    fseek(f, offset, SEEK_SET);
    part.resize(fread(part.data(), 1, size, f));
    fclose(f);
    return part;
}

// A volume of 300,003 sectors whose end falls inside a block of the streamed run.
class VolumeEndInsideABlock : public ::testing::Test {
  protected:
    // 300,003 = 146 × 2,048 + 995. A run from sector 0 therefore meets the volume's end 995
    // sectors into its 147th block.
    static constexpr long sectors = 300003;
    // The image is 300,003 sectors of holes, with "last sector" written at the start of sector
    // 300,002 so that a read can be checked at the volume's very end.
    void SetUp() override {
        harness::write_file(image, "");
        ASSERT_EQ(truncate(image.c_str(), sectors * sector), 0);
        FILE* f = fopen(image.c_str(), "r+b");
        fseek(f, (sectors - 1) * static_cast<long>(sector), SEEK_SET);
        fputs("last sector", f);
        fclose(f);
    }
    // KEDEBUG is always on here, so every run shows its sector lines and the error at sector
    // 300,003.
    run_result sectr(const std::vector<std::string>& args) {
        return harness::run_sectr(args,
                                  {.env = {"KEDEBUG=1", "KEDRIVE_V=" + image}, .cwd = dir.path()});
    }
    temp_dir dir;
    std::string image = dir / "v.img";
    const std::string end_error =
        "sectr: sector 300003 is beyond the end of the volume (300003 sectors)\n"
        "sectr: Error 1 at Sector 300003\nReturn=1\n";
};

TEST_F(VolumeEndInsideABlock, ReadStopsAtTheExactSectorAndTheFileIsWhole) {
    // A run of 400,000 sectors reads 0 … 300,002, fails at 300,003, and still makes a file of all
    // 400,000 sectors. The 99,997 sectors after the end must be zeros, and allocated storage may
    // exceed the read data by at most 1 MiB, so those zeros have to be holes.
    auto r = sectr({"r", "v", "0", "400000", "out.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err == progress_lines(0, sectors) + end_error)
        << r.err.substr(r.err.size() - 200);
    std::string out = dir / "out.bin";
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 400000L * static_cast<long>(sector));
    EXPECT_EQ(read_part(out, (sectors - 1) * sector, 11), "last sector");
    // Asks for 400,000 sectors from byte 300,003 × 512. read_part returns only what lies before
    // the file's end, which must be exactly 99,997 sectors.
    std::string tail = read_part(out, sectors * sector, 400000 * sector);
    EXPECT_EQ(tail.size(), (400000 - sectors) * sector);
    EXPECT_EQ(tail.find_first_not_of('\0'), std::string::npos);
    // The zeros after the failed sector are a hole.
    EXPECT_LE(harness::allocated_bytes(dir / "out.bin"),
              sectors * static_cast<off_t>(sector) + (1 << 20));
}

TEST_F(VolumeEndInsideABlock, WriteCoversTheSectorsBeforeTheEnd) {
    std::string data = patterned(10000);
    dir.write("in.bin", data);
    // From 295,003, a run of 10,000 reaches the end after 5,000 sectors. Reading 6,000 sectors of
    // the image from there returns only 5,000, which checks the written data and also shows the
    // image did not grow.
    auto r = sectr({"w", "v", "295003", "10000", "in.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err == progress_lines(295003, sectors) + end_error);
    // The 5,000 sectors before the end are written, and the image is never extended.
    EXPECT_TRUE(read_part(image, 295003 * sector, 6000 * sector) == data.substr(0, 5000 * sector));
}

// Same fixture with a 5,000-sector image, long enough for runs of several 2,048-sector blocks.
// sectr_io also feeds `input` to standard input.
class StreamedTest : public TransferTest {
  protected:
    void SetUp() override {
        image = patterned(5000);
        dir.write("disk.img", image);
    }
    run_result sectr_io(std::vector<std::string> args, std::string input,
                        std::vector<std::string> env = {}) {
        env.push_back("KEDRIVE_A=" + (dir / "disk.img"));
        return harness::run_sectr(args, {.env = env, .cwd = dir.path(), .input = input});
    }
};

TEST_F(StreamedTest, RegularFilesBothWays) {
    std::string data = patterned(4000);
    for (auto& c : data) c = static_cast<char>(~c);
    dir.write("in.bin", data + "tail beyond the run");
    // Writes 4,000 sectors at 700 (through sector 4,699) from a file with extra bytes after the
    // run. Reading 300 … 4,999 back then covers untouched sectors on both sides of the write.
    auto w = sectr({"w", "a", "700", "4000", "in.bin"});
    EXPECT_EQ(w.status, 0);
    std::string expected = image;
    expected.replace(700 * sector, 4000 * sector, data);
    EXPECT_EQ(dir.read("disk.img"), expected);
    auto r = sectr({"r", "a", "300", "4700", "out.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("out.bin"), slice(expected, 300, 4700));
}

TEST_F(StreamedTest, PipesAreReadAndWrittenWhole) {
    // A pipe gives at most its buffer per read: a short read is not the end of the file.
    std::string data = patterned(4096);
    for (auto& c : data) c = static_cast<char>(c ^ 0x5a);
    // 100 sectors stays under 128, a single buffer, while 4,096 is exactly two blocks of 2,048.
    // Each count is written through /dev/stdin and the same sectors are read back through
    // /dev/stdout. The XOR with 0x5a makes the data differ from the image.
    for (const char* count : {"100", "4096"}) {
        SCOPED_TRACE(count);
        size_t n = std::stoul(count);
        auto w = sectr_io({"w", "a", "0", count, "/dev/stdin"}, data.substr(0, n * sector));
        EXPECT_EQ(w.status, 0);
        EXPECT_EQ(dir.read("disk.img").substr(0, n * sector), data.substr(0, n * sector));
        auto r = sectr_io({"r", "a", "0", count, "/dev/stdout"}, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == data.substr(0, n * sector));
    }
}

// A pipe is read a block (2,048 sectors) at a time, each block whole before any of it is
// written: a pipe that ends inside a block ends the run there with status 5, the blocks
// before it written, none of its own.
TEST_F(StreamedTest, APipeThatEndsInsideABlockWritesTheBlocksBeforeIt) {
    const std::string data = harness::labelled(4900, "pipe");
    struct Case {
        const char* name;
        long first, count;
        size_t bytes;  // what the pipe gives
        long written;  // sectors of the run on the image afterwards
    };
    // Take "inside the third block": it starts at 100 for 4,900 sectors, and the pipe ends 7 bytes
    // into its 4,101st sector. Blocks one and two are whole, so 4,096 sectors are written and none
    // of the third. For a count of 4,804, the last block is 4,804 − 4,096 = 708 sectors, and the
    // pipe gives only 704 of them.
    const Case cases[] = {
        {"empty", 0, 4096, 0, 0},
        {"one byte short of the first block", 0, 4096, 2048 * sector - 1, 0},
        {"one byte short of a run of one block", 0, 2048, 2048 * sector - 1, 0},
        {"one byte into the second block", 0, 4096, 2048 * sector + 1, 2048},
        {"one byte short of the whole run", 0, 4096, 4096 * sector - 1, 2048},
        {"inside the third block", 100, 4900, 4100 * sector + 7, 4096},
        {"inside a last block of 708 sectors", 100, 4804, 4800 * sector, 4096},
        // Below 128 sectors the pipe is read whole before the first sector.
        {"one byte short of a run of 127 sectors", 100, 127, 127 * sector - 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool debug : {true, false}) {
            // The image is restored before each run, since a partly written run would change what
            // the next one expects.
            dir.write("disk.img", image);
            std::string first = std::to_string(c.first), count = std::to_string(c.count);
            auto w = sectr_io({"w", "a", first, count, "/dev/stdin"}, data.substr(0, c.bytes),
                              {debug ? "KEDEBUG=1" : "KEDEBUG=0"});
            EXPECT_EQ(w.status, 5);
            // The sector lines cover exactly the written sectors, and there are none when nothing
            // was written.
            std::string progress =
                c.written > 0 ? progress_lines(c.first, c.first + c.written - 1) : "";
            EXPECT_TRUE(w.err == (debug ? progress + "Read Error in '/dev/stdin'\nReturn=5\n" : ""))
                << w.err.substr(w.err.size() > 100 ? w.err.size() - 100 : 0);
            std::string expected = image;
            expected.replace(c.first * sector, c.written * sector,
                             data.substr(0, c.written * sector));
            EXPECT_TRUE(dir.read("disk.img") == expected);
        }
    }
}

// A whole card restored from a pipe needs no temp space: 64 MiB go through with the temp
// directory on a tmpfs of 4 MiB.
TEST(PipeStreams, SixtyFourMebibytesWithFourMebibytesOfTempSpace) {
    // A 4 MiB tmpfs becomes the temp directory through both TEMP and TMPDIR, while 131,072 sectors
    // are 64 MiB, sixteen times that space. The run from sector 3,000 ends at 134,071, inside the
    // 140,000-sector image. The temp directory must be empty afterwards.
    temp_dir dir;
    harness::small_tmpfs temp(dir, "4m");
    if (temp.path().empty()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    const long first = 3000, count = 131072, image_sectors = 140000;
    std::string image = harness::labelled(image_sectors, "old");
    dir.write("card.img", image);
    const std::string data = harness::labelled(count, "new");
    auto r = harness::run_sectr(
        {"w", "a", std::to_string(first), std::to_string(count), "/dev/stdin"},
        {.env = {"KEDRIVE_A=" + (dir / "card.img"), "TEMP=" + temp.path(), "TMPDIR=" + temp.path()},
         .cwd = dir.path(),
         .input = data});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    image.replace(first * sector, count * sector, data);
    EXPECT_TRUE(dir.read("card.img") == image);
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

// A regular file one byte short of 200 sectors gives status 5 with no sector line before the
// error, and the image keeps every byte.
TEST_F(StreamedTest, ARegularFileShorterThanTheRunWritesNothing) {
    dir.write("short.bin", std::string(200 * sector - 1, 's'));
    auto w = sectr({"w", "a", "0", "200", "short.bin"}, {"KEDEBUG=1"});
    EXPECT_EQ(w.status, 5);
    EXPECT_EQ(w.err, "Read Error in 'short.bin'\nReturn=5\n");
    EXPECT_EQ(dir.read("disk.img"), image);
}

// A hard link, a symbolic link and a name in other case all reach disk.img. Each is refused as the
// output of R with status 104, Device or resource busy. With a count of 3, under 128, the three
// sector lines come first and the error names the file 'disk.img'. With 200, the refusal comes
// before any sector line.
TEST_F(StreamedTest, TheDrivesOwnBackingIsNeverTheOutput) {
    ASSERT_EQ(link((dir / "disk.img").c_str(), (dir / "hard.img").c_str()), 0);
    ASSERT_EQ(symlink("disk.img", (dir / "soft.img").c_str()), 0);
    struct Case {
        const char* name;
        const char* count;
        std::string err;
    };
    const std::string busy = "(Device or resource busy)\nReturn=104\n";
    const Case cases[] = {
        {"disk.img", "3", progress_lines(0, 2) + "Cannot open file 'disk.img' " + busy},
        {"DISK.IMG", "3", progress_lines(0, 2) + "Cannot open file 'disk.img' " + busy},
        {"hard.img", "200", "Cannot open file 'hard.img' " + busy},
        {"soft.img", "200", "Cannot open file 'soft.img' " + busy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sectr({"r", "a", "0", c.count, c.name}, {"KEDEBUG=1"});
        EXPECT_EQ(r.status, 104);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(dir.read("disk.img"), image);
    }
}

TEST_F(StreamedTest, AFullDiskStillShowsEveryProgressLine) {
    // The file is capped at 3,000 sectors plus 100 bytes, yet all 5,000 sector lines show before
    // the write error. The second run, without KEDEBUG, still ends with 105 and prints nothing.
    auto r = harness::run_sectr({"r", "a", "0", "5000", "full.bin"},
                                {.env = {"KEDEBUG=1", "KEDRIVE_A=" + (dir / "disk.img")},
                                 .cwd = dir.path(),
                                 .file_size_limit = 3000 * 512 + 100});
    EXPECT_EQ(r.status, 105);
    EXPECT_TRUE(r.err == progress_lines(0, 4999) + "Write Error in 'full.bin'\nReturn=105\n");
    auto quiet = harness::run_sectr(
        {"r", "a", "0", "5000", "full.bin"},
        {.env = {"KEDRIVE_A=" + (dir / "disk.img")}, .cwd = dir.path(), .file_size_limit = 100000});
    EXPECT_EQ(quiet.status, 105);
    EXPECT_EQ(quiet.err, "");
}

TEST_F(StreamedTest, ProgressWithXbatch) {
    auto r = sectr({"r", "a", "0", "5000", "out.bin"}, {"XBATCH=1"});
    EXPECT_EQ(r.status, 0);
    // At most about ten lines a second, always the last one with the total.
    // The last line, the total, ends with a line feed: what follows starts on a line of its
    // own.
    EXPECT_TRUE(transfer_model::progress_only(r.err, 5000, 5000)) << r.err;
    // From sector 4,000 on the 5,000-sector volume, a run of 1,200 meets the end after 1,000
    // sectors, so its progress must end at 1,000 of 1,200.
    auto failed = sectr({"r", "a", "4000", "1200", "out.bin"}, {"XBATCH=1"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(transfer_model::progress_only(failed.err, 1200, 1000)) << failed.err;
    // 127 sectors is below 128, where XBATCH shows nothing. A run of 5,000 with neither XBATCH nor
    // KEDEBUG prints nothing either.
    for (auto args : {std::vector<std::string>{"r", "a", "0", "127", "out.bin"},
                      std::vector<std::string>{"r", "a", "0", "5000", "out.bin"}}) {
        auto quiet = sectr(args, args[3] == "127" ? std::vector<std::string>{"XBATCH=1"}
                                                  : std::vector<std::string>{});
        EXPECT_EQ(quiet.err, "");  // short runs and runs without XBATCH say nothing
    }
}

// ---------------------------------------------------------------- progress in time

struct timed_line {
    double at;         // seconds from the start of the run
    std::string text;  // with its ending, CR or LF
};

struct paced_result {
    // Stays −1 when the pipes cannot be made, since run_paced then returns a default result.
    int status = -1;
    std::string out;
    std::vector<timed_line> lines;  // standard error, line by line as it came
};

// Runs sectr with one of its standard streams paced at `rate` bytes a second: `input`
// given to standard input at that rate, or (input empty) standard output read at it. The
// pace follows the clock from the start, so a moment's stall of either side is made up.
paced_result run_paced(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& input, double rate) {
    // Three pipes: in feeds the child's standard input, and out and err carry its standard output
    // and error back.
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
    pid_t pid = fork();
    // In the child, each pipe end goes to its standard stream and all six original descriptors are
    // closed. Once the parent closes in[1], the child then sees the end of its input.
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        harness::exec_sectr(args, env);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Non-blocking ends let one loop feed, drain and collect without stalling on any single pipe.
    // A read or write that cannot move returns at once.
    for (int fd : {in[1], out[0], err[0]}) fcntl(fd, F_SETFL, O_NONBLOCK);
    // Without input, the write end is closed at once, so a read of standard input meets end of
    // file. A value of −1 marks a closed descriptor from here on.
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    paced_result result;
    std::string partial;
    size_t fed = 0;
    char buffer[65536];
    while ((out[0] >= 0 || err[0] >= 0) && seconds() < 60) {
        // `allowed` is the byte budget the pace permits so far: at 10 MiB a second, it is
        // 5,242,880 bytes after 0.5 s. Measuring from the start rather than from the last step
        // means a stall is made up by a larger write next time round.
        size_t allowed = static_cast<size_t>(seconds() * rate);
        if (in[1] >= 0 && fed < std::min(allowed, input.size())) {
            ssize_t n = write(in[1], input.data() + fed, std::min(allowed, input.size()) - fed);
            if (n > 0) fed += static_cast<size_t>(n);
            // The input is closed once all of it is fed, or when a write fails with anything but
            // EAGAIN, so the child sees end of file.
            if ((n < 0 && errno != EAGAIN) || fed == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
        // Standard output is read at the pace only when there is no input, that is, when R writes
        // to a slow reader. When input is paced, output is drained as fast as it comes.
        if (out[0] >= 0 && (!input.empty() || result.out.size() < allowed)) {
            size_t want = input.empty() ? std::min(sizeof buffer, allowed - result.out.size())
                                        : sizeof buffer;
            ssize_t n = read(out[0], buffer, want);
            if (n > 0) result.out.append(buffer, static_cast<size_t>(n));
            if (n == 0) {
                close(out[0]);
                out[0] = -1;
            }
        }
        // Standard error is read without pacing and cut after each CR or LF. Each piece is stamped
        // with the time its ending arrived, and a line split across two reads is joined in
        // `partial`.
        if (err[0] >= 0) {
            ssize_t n = read(err[0], buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) {
                partial += buffer[i];
                if (buffer[i] == '\r' || buffer[i] == '\n') {
                    result.lines.push_back({seconds(), partial});
                    partial.clear();
                }
            }
            if (n == 0) {
                close(err[0]);
                err[0] = -1;
            }
        }
        // Waits for what may move now, 5 ms at most, as the pace allows more with time.
        allowed = static_cast<size_t>(seconds() * rate);
        bool may_feed = in[1] >= 0 && fed < allowed;
        bool may_drain = out[0] >= 0 && (!input.empty() || result.out.size() < allowed);
        // poll ignores entries whose descriptor is negative, so a side that may not move now is
        // left out of the wait. The 5 ms timeout wakes the loop as the budget grows.
        pollfd wait[3] = {{may_feed ? in[1] : -1, POLLOUT, 0},
                          {may_drain ? out[0] : -1, POLLIN, 0},
                          {err[0], POLLIN, 0}};
        poll(wait, 3, 5);
    }
    for (int fd : {in[1], out[0], err[0]}) {
        if (fd >= 0) close(fd);
    }
    // A last piece without CR or LF is kept as a line too.
    if (!partial.empty()) result.lines.push_back({seconds(), partial});
    int status = 0;
    // If the loop stopped at the 60-second limit with a pipe still open, the child is killed so
    // that waitpid cannot hang. A death by signal is reported as 128 plus the signal's number.
    if (out[0] >= 0 || err[0] >= 0) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// With XBATCH=1 progress moves with time, whatever the pace of the other side: a pipe
// that gives or takes 10 MiB a second shows lines from the first second on, several a
// second, and the total at the end on a line of its own.
TEST(ProgressInTime, ASlowPipeShowsLinesAsTheRunGoes) {
    temp_dir dir;
    // 81,920 sectors × 512 = 40 MiB. At 10 << 20 bytes a second, that is about four seconds.
    const long count = 81920;  // 40 MiB: four seconds at 10 MiB a second
    const double rate = 10 << 20;
    const std::string image = harness::labelled(count + 100, "old");
    const std::string data = harness::labelled(count, "new");
    const std::string total = std::to_string(count);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {"mode W from a source that trickles", {"w", "a", "100", total, "/dev/stdin"}, data},
        {"mode R into a slow reader", {"r", "a", "100", total, "/dev/stdout"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("disk.img", image);
        auto r = run_paced(c.args, {"XBATCH=1", "KEDRIVE_A=" + (dir / "disk.img")}, c.input, rate);
        EXPECT_EQ(r.status, 0);
        // The checks that follow: the first line must come within a second and at least ten lines
        // before three seconds. The last line must match the total pattern with the total itself.
        // Every earlier line must match the progress pattern with counts that never go down.
        ASSERT_FALSE(r.lines.empty());
        EXPECT_LT(r.lines.front().at, 1.0);
        long early = std::count_if(r.lines.begin(), r.lines.end(),
                                   [](const timed_line& l) { return l.at < 3.0; });
        EXPECT_GE(early, 10);
        text_pattern::groups m;
        EXPECT_TRUE(
            text_pattern(transfer_model::total_pattern(total)).matches(r.lines.back().text, &m) &&
            m[1] == total)
            << r.lines.back().text;
        const text_pattern going(transfer_model::progress_pattern(total));
        long shown = 0;
        for (size_t i = 0; i + 1 < r.lines.size(); ++i) {
            ASSERT_TRUE(going.matches(r.lines[i].text, &m)) << r.lines[i].text;
            EXPECT_GE(std::stol(m[1]), shown);
            shown = std::stol(m[1]);
        }
        // For R, the output must be image sectors 100 … 82,019. For W, the image must hold the
        // data from sector 100 on and the old bytes elsewhere.
        if (c.input.empty()) {
            EXPECT_TRUE(r.out == image.substr(100 * sector, count * sector));
        } else {
            std::string expected = image;
            expected.replace(100 * sector, count * sector, data);
            EXPECT_TRUE(dir.read("disk.img") == expected);
        }
    }
}

// A block device: a loop device over an image, where this machine has them.
TEST(BlockDevice, ReadAndWriteThroughALoopDevice) {
    temp_dir dir;
    std::string image = patterned(4096);
    dir.write("loop.img", image);
    std::string list = dir / "loop.txt";
    // Skips unless running as root and `losetup -f --show` finds a free loop device, attaches
    // loop.img to it and prints its path into loop.txt.
    if (geteuid() != 0 ||
        std::system(
            ("losetup -f --show " + (dir / "loop.img") + " > " + list + " 2>/dev/null").c_str()) !=
            0) {
        GTEST_SKIP() << "no loop device here (needs root and /dev/loop*)";
    }
    std::string device = harness::read_file(list);
    // Removes the trailing newline that losetup prints after the path.
    device.erase(device.find_last_not_of('\n') + 1);
    auto run = [&](std::vector<std::string> args) {
        return harness::run_sectr(args,
                                  {.env = {"KEDEBUG=1", "KEDRIVE_B=" + device}, .cwd = dir.path()});
    };
    std::string data = patterned(3000);
    for (auto& c : data) c = static_cast<char>(~c);
    dir.write("in.bin", data);
    // Writes 3,000 sectors at 1,000, reaching sector 3,999 of 4,096, and then reads the whole
    // device back.
    EXPECT_EQ(run({"w", "b", "1000", "3000", "in.bin"}).status, 0);
    auto r = run({"r", "b", "0", "4096", "out.bin"});
    EXPECT_EQ(r.status, 0);
    std::string expected = image;
    expected.replace(1000 * sector, 3000 * sector, data);
    EXPECT_TRUE(dir.read("out.bin") == expected);
    // Naming the device itself as the output of R is refused with 104, before any sector line.
    auto self = run({"r", "b", "0", "200", device});
    EXPECT_EQ(self.status, 104);
    EXPECT_EQ(self.err,
              "Cannot open file '" + device + "' (Device or resource busy)\nReturn=104\n");
    // A device that another program holds open exclusively is never written.
    int held = open(device.c_str(), O_RDONLY | O_EXCL);
    ASSERT_GE(held, 0);
    auto refused = run({"w", "b", "0", "200", "in.bin"});
    close(held);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "     0\rsectr: " + device +
                               ": Device or resource busy\nsectr: Error 1 at Sector 0\nReturn=1\n");
    EXPECT_EQ(std::system(("losetup -d " + device).c_str()), 0);
    EXPECT_TRUE(dir.read("loop.img") == expected);
}

}  // namespace
