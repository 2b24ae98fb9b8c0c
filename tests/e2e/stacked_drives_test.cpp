// Drives whose sectors are in use or lie under other names: a mounted file system is never
// written whatever name reaches it, the own backing is found down chains of loop devices and
// through overlayfs, and a drive that cannot be had leaves mode R's file as it was. Every run
// is checked against a model of the whole image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using harness::labelled;
using harness::loop_device;
using harness::mounted;
using harness::temp_dir;
using strings = std::vector<std::string>;

constexpr size_t sector = 512;

// The image after the run W A first count from its own first sectors, as if read whole first.
std::string own_source_written(std::string image, size_t first, size_t count) {
    image.replace(first * sector, count * sector, image.substr(0, count * sector));
    return image;
}

harness::run_result sectr(const std::string& drive, const strings& args, const std::string& cwd) {
    return harness::run_sectr(args, {.env = {"KEDEBUG=1", "KEDRIVE_A=" + drive}, .cwd = cwd});
}

// The lines of a run that fails at its first sector for `cause`.
std::string failed_at(const std::string& first, const std::string& cause) {
    return std::string(6 - std::min<size_t>(6, first.size()), ' ') + first + "\rsectr: " + cause +
           "\nsectr: Error 1 at Sector " + first + "\nReturn=1\n";
}

// A squashfs image mounted through a loop device: no name of its volume is written, the image
// file behind the device, another loop device over it, a loop device over the mounted one and
// the mounted device itself alike; nothing of the image changes. Unmounted, a loop device that
// is only attached stops no run.
TEST(MountedVolumes, AreNeverWrittenWhateverTheDriveNames) {
    if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    temp_dir dir;
    dir.mkdir("content");
    dir.write("content/file.txt", "in the file system\n");
    dir.mkdir("mnt");
    if (harness::shell_output("mksquashfs " + (dir / "content") + " " + (dir / "fs.img") +
                              " -quiet -noappend >/dev/null 2>&1 && echo ok") != "ok\n") {
        GTEST_SKIP() << "mksquashfs is not installed";
    }
    ASSERT_EQ(truncate((dir / "fs.img").c_str(), 1 << 20), 0);
    const std::string image = dir.read("fs.img");
    const std::string junk = labelled(1, "junk");
    dir.write("junk.bin", junk);
    loop_device device(dir / "fs.img"), second(dir / "fs.img");
    LOOP_OR_SKIP(device);
    LOOP_OR_SKIP(second);
    loop_device over(device.path());
    LOOP_OR_SKIP(over);
    {
        mounted fs(device.path(), dir / "mnt", "squashfs");
        ASSERT_TRUE(fs.ok()) << fs.error();
        for (const std::string& drive :
             {dir / "fs.img", second.path(), over.path(), device.path()}) {
            SCOPED_TRACE(drive);
            auto r = sectr(drive, {"w", "a", "30", "1", "junk.bin"}, dir.path());
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, failed_at("30", drive + ": Device or resource busy"));
            EXPECT_TRUE(dir.read("fs.img") == image);
        }
        EXPECT_EQ(dir.read("mnt/file.txt"), "in the file system\n");
        // Reading a mounted volume is no harm.
        auto r = sectr(dir / "fs.img", {"r", "a", "0", "2", "out.bin"}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(dir.read("out.bin") == image.substr(0, 2 * sector));
    }
    auto r = sectr(dir / "fs.img", {"w", "a", "30", "1", "junk.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected = image;
    expected.replace(30 * sector, sector, junk);
    EXPECT_TRUE(dir.read("fs.img") == expected);
}

// A loop device over a loop device over the image is the image: mode R refuses either as its
// file, mode W onto its own source ends as if the file had been read whole first.
TEST(StackedVolumes, LoopDevicesOverLoopDevicesAreTheirImage) {
    temp_dir dir;
    const std::string image = labelled(4096, "disk");
    dir.write("disk.img", image);
    loop_device inner(dir / "disk.img");
    LOOP_OR_SKIP(inner);
    loop_device outer(inner.path());
    LOOP_OR_SKIP(outer);
    const std::string busy = "' (Device or resource busy)\nReturn=104\n";
    struct Case {
        std::string drive, file, count;
    };
    for (const Case& c :
         {Case{outer.path(), "disk.img", "1"}, Case{outer.path(), "disk.img", "300"},
          Case{dir / "disk.img", outer.path(), "1"}, Case{dir / "disk.img", outer.path(), "300"}}) {
        SCOPED_TRACE(c.drive + " into " + c.file + ", " + c.count);
        auto r = sectr(c.drive, {"r", "a", "0", c.count, c.file}, dir.path());
        EXPECT_EQ(r.status, 104);
        EXPECT_EQ(r.err, (c.count == "1" ? "     0\r" : "") + std::string("Cannot open file '") +
                             c.file + busy);
        EXPECT_TRUE(dir.read("disk.img") == image);
    }
    for (const char* first : {"5", "0"}) {
        SCOPED_TRACE(first);
        dir.write("disk.img", image);
        auto r = harness::run_sectr({"w", "a", first, "3000", "disk.img"},
                                    {.env = {"KEDRIVE_A=" + outer.path()}, .cwd = dir.path()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(dir.read("disk.img") == own_source_written(image, std::stoul(first), 3000));
    }
}

// A file on overlayfs whose data is still the lower file is that file: the drive named by one
// name and the file by the other are one image.
TEST(StackedVolumes, AnOverlayFileIsItsLowerFile) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting overlayfs needs root";
    temp_dir dir;
    for (const char* layer : {"lower", "upper", "work", "merged"}) dir.mkdir(layer);
    const std::string image = labelled(4096, "lower");
    dir.write("lower/img", image);
    mounted overlay("overlay", dir / "merged", "overlay",
                    "lowerdir=" + (dir / "lower") + ",upperdir=" + (dir / "upper") +
                        ",workdir=" + (dir / "work"));
    if (!overlay.ok()) GTEST_SKIP() << "cannot mount overlayfs here: " << overlay.error();
    for (const char* count : {"1", "300"}) {
        for (auto [drive, file] :
             {std::pair{"lower/img", "merged/img"}, {"merged/img", "lower/img"}}) {
            SCOPED_TRACE(std::string(drive) + " into " + file + ", " + count);
            auto r = sectr(dir / drive, {"r", "a", "0", count, file}, dir.path());
            EXPECT_EQ(r.status, 104);
            EXPECT_TRUE(dir.read("lower/img") == image);
        }
    }
    auto r = harness::run_sectr({"w", "a", "100", "3000", "merged/img"},
                                {.env = {"KEDRIVE_A=" + (dir / "lower/img")}, .cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dir.read("lower/img") == own_source_written(image, 100, 3000));
}

// A drive that cannot be had has read no sector: mode R leaves its file as it was, not made,
// not cut and nothing written into a pipe, and the run fails at its first sector.
TEST(UnavailableDrives, LeaveModeRsFileAsItWas) {
    temp_dir dir;
    dir.write("disk.img", labelled(64, "disk"));
    const std::string kept = labelled(8, "backup");
    struct Case {
        const char* name;
        strings env;
        std::string cause;
    };
    const Case cases[] = {
        {"not attached", {}, "drive B: is not attached"},
        {"misspelt", {"KEDRIVE_b=" + (dir / "disk.img")}, "drive B: is not attached"},
        {"missing image",
         {"KEDRIVE_B=" + (dir / "none.img")},
         dir / "none.img" + ": No such file or directory"},
        {"no such partition",
         {"KEDRIVE_B=" + (dir / "disk.img"), "KEDRIVE_B_PART=1"},
         "KEDRIVE_B_PART=1: no partition table in the first sector"},
    };
    for (const auto& c : cases) {
        for (const char* count : {"4", "300"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + count);
            strings env = c.env;
            env.push_back("KEDEBUG=1");
            dir.write("backup.img", kept);
            auto r = harness::run_sectr({"r", "b", "2", count, "backup.img"},
                                        {.env = env, .cwd = dir.path()});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, failed_at("2", c.cause));
            EXPECT_TRUE(dir.read("backup.img") == kept);
            r = harness::run_sectr({"r", "b", "2", count, "new.img"},
                                   {.env = env, .cwd = dir.path()});
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(dir.exists("new.img"));
            r = harness::run_sectr({"r", "b", "2", count, "/dev/stdout"},
                                   {.env = c.env, .cwd = dir.path()});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
        }
    }
}

}  // namespace
