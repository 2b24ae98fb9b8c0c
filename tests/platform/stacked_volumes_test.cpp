// Volumes stacked on files and devices, built for real: loop devices over images and over
// loop devices, partitions of loop devices, squashfs mounts, exclusive holders and overlayfs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "tests/support/harness.h"

namespace {

using harness::mounted;

file_facts facts_of(const std::string& path) {
    file_facts f;
    EXPECT_TRUE(path_facts(path.c_str(), f, path_form::host)) << path;
    return f;
}

// volume_in_use asked by a process of another account (no permission to open a device):
// 1 in use, 0 not, −1 when it could not be asked.
int asked_by_another_account(const file_facts& facts) {
    pid_t child = fork();
    if (child == 0) {
        if (setgid(61001) != 0 || setuid(61001) != 0) _exit(2);
        _exit(volume_in_use(facts) ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) < 2 ? WEXITSTATUS(status) : -1;
}

class StackedVolumes : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
        dir.mkdir("content");
        dir.write("content/file.txt", "in the file system\n");
        dir.mkdir("mnt");
    }
    // A squashfs image of `content`, padded to `bytes`; its path.
    std::string squashfs(const std::string& name, size_t bytes) {
        std::string image = dir / name;
        std::string made = harness::shell_output("mksquashfs " + (dir / "content") + " " + image +
                                                 " -quiet -noappend >/dev/null 2>&1 && echo ok");
        if (made != "ok\n") return "";
        EXPECT_EQ(truncate(image.c_str(), static_cast<off_t>(bytes)), 0);
        return image;
    }
    harness::temp_dir dir;
};

// The node of partition k of a loop device attached with -P, once the kernel shows it; ""
// where it makes none (a container may keep it from scanning loop devices).
std::string partition_node(const std::string& loop, int k) {
    std::string node = loop + "p" + std::to_string(k);
    for (int wait = 0; wait < 50 && access(node.c_str(), F_OK) != 0; ++wait) usleep(10000);
    return access(node.c_str(), F_OK) == 0 ? node : "";
}

#define PARTITION_OR_SKIP(node) \
    if ((node).empty()) GTEST_SKIP() << "the kernel shows no partitions of loop devices here"

#define SQUASHFS_OR_SKIP(image) \
    if ((image).empty()) GTEST_SKIP() << "mksquashfs is not installed"

// Loop devices are followed to the end of their chain: a file and the byte of it where the
// device's first byte lies, offsets of every loop device and partition added.
TEST_F(StackedVolumes, ChainsOfLoopDevicesEndInTheirFile) {
    std::string image = dir.write("disk.img", std::string(4 << 20, '\0'));
    harness::loop_device a(image, "-o 1048576");
    LOOP_OR_SKIP(a);
    harness::loop_device b(a.path(), "-o 512");
    LOOP_OR_SKIP(b);
    const file_facts file = facts_of(image);
    storage_end end;
    ASSERT_TRUE(block_device_end(facts_of(b.path()).rdev, end));
    EXPECT_EQ(end.kind, file_kind::regular);
    EXPECT_EQ(end.device, file.device);
    EXPECT_EQ(end.inode, file.inode);
    EXPECT_EQ(end.start, 1048576u + 512u);
    ASSERT_TRUE(block_device_end(facts_of(a.path()).rdev, end));
    EXPECT_EQ(end.start, 1048576u);
}

// A partition of a loop device lies on its disk, from its start on.
TEST_F(StackedVolumes, PartitionsOfLoopDevicesEndInTheirFile) {
    std::string parted = dir.write("parted.img", std::string(4 << 20, '\0'));
    ASSERT_EQ(harness::shell_output("echo 'start=2048, size=4096, type=83' | sfdisk -q " + parted +
                                    " >/dev/null 2>&1 && echo ok"),
              "ok\n");
    harness::loop_device p(parted, "-P");
    LOOP_OR_SKIP(p);
    std::string first = partition_node(p.path(), 1);
    PARTITION_OR_SKIP(first);
    storage_end end;
    ASSERT_TRUE(block_device_end(facts_of(first).rdev, end));
    EXPECT_EQ(end.kind, file_kind::regular);
    EXPECT_EQ(end.inode, facts_of(parted).inode);
    EXPECT_EQ(end.start, 2048u * 512u);
}

// A volume is in use while something mounts or holds it, through any loop device over it:
// the image behind a mounted loop device, another loop device over the same image, a loop
// device over the mounted one. An attached loop device alone is no use.
TEST_F(StackedVolumes, MountedThroughAnyLoopDevice) {
    std::string image = squashfs("fs.img", 1 << 20);
    SQUASHFS_OR_SKIP(image);
    harness::loop_device mounted_one(image);
    LOOP_OR_SKIP(mounted_one);
    harness::loop_device second(image);
    LOOP_OR_SKIP(second);
    harness::loop_device stacked(mounted_one.path());
    LOOP_OR_SKIP(stacked);
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"the image file", image},
        {"the mounted loop device", mounted_one.path()},
        {"another loop device over the image", second.path()},
        {"a loop device over the mounted one", stacked.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(volume_in_use(facts_of(c.path))) << "only attached";
    }
    {
        mounted fs(mounted_one.path(), dir / "mnt", "squashfs");
        ASSERT_TRUE(fs.ok()) << fs.error();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_TRUE(volume_in_use(facts_of(c.path)));
        }
        // Another image, a copy of this one, is another file.
        std::string copy = dir.write("copy.img", harness::read_file(image));
        EXPECT_FALSE(volume_in_use(facts_of(copy)));
        // A user who may open no loop device learns it from sysfs and the mount table.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", asked by another account");
            EXPECT_EQ(asked_by_another_account(facts_of(c.path)), 1);
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(volume_in_use(facts_of(c.path))) << "unmounted";
    }
}

// Held exclusively by another program: the device, and the image behind it.
TEST_F(StackedVolumes, HeldExclusivelyByAnotherProgram) {
    std::string image = dir.write("disk.img", std::string(1 << 20, '\0'));
    harness::loop_device loop(image);
    LOOP_OR_SKIP(loop);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(loop.path().c_str(), O_RDONLY | O_EXCL);
        (void)!write(ready[1], fd >= 0 ? "y" : "n", 1);
        pause();
        _exit(0);
    }
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    EXPECT_TRUE(volume_in_use(facts_of(loop.path())));
    EXPECT_TRUE(volume_in_use(facts_of(image)));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_FALSE(volume_in_use(facts_of(image)));
}

// A partition mounted: the disk is in use and so is the image behind it; a loop device over a
// sibling partition shares no byte with it and is not.
TEST_F(StackedVolumes, APartitionOfAMountedDisk) {
    std::string fs = squashfs("fs.img", 1 << 20);
    SQUASHFS_OR_SKIP(fs);
    std::string image = dir.write("disk.img", std::string(8 << 20, '\0'));
    ASSERT_EQ(harness::shell_output("printf 'start=2048, size=4096\\nstart=6144, size=4096\\n' | "
                                    "sfdisk -q " +
                                    image + " >/dev/null 2>&1 && dd if=" + fs + " of=" + image +
                                    " bs=512 seek=2048 conv=notrunc status=none && echo ok"),
              "ok\n");
    harness::loop_device disk(image, "-P");
    LOOP_OR_SKIP(disk);
    std::string first = partition_node(disk.path(), 1), second = partition_node(disk.path(), 2);
    PARTITION_OR_SKIP(second);
    harness::loop_device over_second(second);
    LOOP_OR_SKIP(over_second);
    mounted m(first, dir / "mnt", "squashfs");
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_TRUE(volume_in_use(facts_of(first)));
    EXPECT_TRUE(volume_in_use(facts_of(disk.path())));
    EXPECT_TRUE(volume_in_use(facts_of(image)));
    EXPECT_FALSE(volume_in_use(facts_of(second)));
    EXPECT_FALSE(volume_in_use(facts_of(over_second.path())));
}

// A file on overlayfs whose data is still the lower file is that lower file, found through
// the mount's options (layer folders with blanks, commas and colons in their names); once
// copied up, or made in the upper layer, it is its own. Elsewhere there is no lower file.
TEST_F(StackedVolumes, OverlayFilesThatAreStillTheLowerOne) {
    for (const char* layer : {"lower", "upper", "work", "merged", "low 2,x:y"}) dir.mkdir(layer);
    dir.write("lower/img", "lower image");
    dir.write("lower/twice", "first layer");
    dir.write("low 2,x:y/twice", "second layer");
    dir.write("low 2,x:y/only_second", "second layer");
    std::string options = "lowerdir=" + (dir / "lower") + ":" + dir.path() + "/low 2\\,x\\:y" +
                          ",upperdir=" + (dir / "upper") + ",workdir=" + (dir / "work");
    mounted overlay("overlay", dir / "merged", "overlay", options);
    if (!overlay.ok()) GTEST_SKIP() << "cannot mount overlayfs here: " << overlay.error();
    struct Case {
        const char* name;
        std::string found;  // "" for none
    };
    const Case cases[] = {
        {"img", dir / "lower/img"},
        {"twice", dir / "lower/twice"},
        {"only_second", dir.path() + "/low 2,x:y/only_second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string lower;
        EXPECT_TRUE(overlay_lower_file((dir / "merged/" + c.name).c_str(), lower));
        EXPECT_EQ(lower, c.found);
    }
    harness::write_file(dir / "merged/new", "made above");
    int fd = open((dir / "merged/img").c_str(), O_RDWR);  // copied up on open for writing
    ASSERT_GE(fd, 0);
    close(fd);
    std::string lower;
    for (const char* name : {"merged/img", "merged/new", "merged/none", "lower/img"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(overlay_lower_file((dir / name).c_str(), lower));
    }
}

}  // namespace
