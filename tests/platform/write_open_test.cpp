// Opens that create, truncate or write a file: links are followed as the kernel follows
// them, except in a sticky folder every user may write, where another user's link is not
// followed and another user's file is not opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "tests/support/harness.h"

namespace {

constexpr uid_t other = 61002;

// Writes `text` through a stream that file_open gives for `name`; the errno of a failed
// open, or 0.
int write_through(const char* name, const char* mode, const std::string& text) {
    errno = 0;
    FILE* f = file_open(name, mode);
    if (!f) return errno;
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return 0;
}

class WriteOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.write("d/file", "old");
        ASSERT_EQ(symlink("d", "dl"), 0);
        ASSERT_EQ(symlink("d/file", "second"), 0);
        ASSERT_EQ(symlink("second", "first"), 0);
        ASSERT_EQ(symlink("d/new", "dangling"), 0);
        ASSERT_EQ(symlink("loop2", "loop1"), 0);
        ASSERT_EQ(symlink("loop1", "loop2"), 0);
    }
    harness::temp_dir dir;
    harness::current_dir cwd{dir.path()};
};

// Outside shared folders every link is followed, as the kernel follows it.
TEST_F(WriteOpen, LinksAreFollowedAsTheKernelFollowsThem) {
    struct Case {
        const char* name;
        const char* mode;
        int error;
        const char* file;  // the file that receives "new" ("" when none does)
        const char* content;
    };
    const Case cases[] = {
        {"first", "wb", 0, "d/file", "new"},  // a chain of two links
        {"first", "ab", 0, "d/file", "oldnew"},
        {"dl/file", "rb+", 0, "d/file", "new"},  // a link to a folder on the way
        {"dangling", "wb", 0, "d/new", "new"},   // its target is created
        {"dl/../dl/made", "wb", 0, "d/made", "new"},
        {"loop1", "wb", ELOOP, "", ""},
        {"dl/", "wb", EISDIR, "", ""},
        {"d/file/x", "wb", ENOTDIR, "", ""},
        {"d/missing/x", "wb", ENOENT, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.mode);
        dir.write("d/file", "old");
        std::remove("d/new");
        EXPECT_EQ(write_through(c.name, c.mode, "new"), c.error);
        if (*c.file) {
            EXPECT_EQ(dir.read(c.file), c.content);
        } else {
            EXPECT_EQ(dir.read("d/file"), "old");
        }
    }
}

// /dev/fd/N leads through a link to procfs, whose links only the kernel can follow.
TEST_F(WriteOpen, ProcfsLinksReachTheOpenFile) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string name = "/dev/fd/" + std::to_string(ends[1]);
    EXPECT_EQ(write_through(name.c_str(), "wb", "through"), 0);
    close(ends[1]);
    char got[16] = {};
    EXPECT_EQ(read(ends[0], got, sizeof got), 7);
    EXPECT_STREQ(got, "through");
    close(ends[0]);
}

TEST_F(WriteOpen, PathLongerThanTheHostAllows) {
    std::string name(path_max + 1, 'n');
    for (size_t k = 200; k < name.size(); k += 201) name[k] = '/';
    EXPECT_EQ(write_through(name.c_str(), "wb", "x"), ENAMETOOLONG);
}

// A file the program reopens is taken only as a regular file, and at once.
TEST_F(WriteOpen, ReopenTakesOnlyARegularFile) {
    ASSERT_EQ(mkfifo("fifo", 0666), 0);
    struct Case {
        const char* name;
        const char* mode;
        int error;
    };
    const Case cases[] = {
        {"fifo", "wb", ENXIO}, {"fifo", "rb", ENXIO},  {"d", "rb", EISDIR},
        {"d", "wb", EISDIR},   {"first", "wb", ELOOP}, {"d/file", "rb+", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.mode);
        errno = 0;
        FILE* f = file_reopen_nofollow(c.name, c.mode, path_form::dos);
        EXPECT_EQ(errno, c.error);
        if (f) std::fclose(f);
        EXPECT_EQ(f != nullptr, c.error == 0);
    }
}

// The rules of a sticky folder every user may write, owned by root: another user's link is
// not followed and another user's file not opened for writing (nor cut first); root's own
// are. Case matching passes over another user's entry.
TEST_F(WriteOpen, StickyFolderOfAnotherUsersEntries) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's names needs root";
    dir.mkdir("shared");
    ASSERT_EQ(chmod("shared", 01777), 0);
    dir.write("shared/theirs", "theirs");
    ASSERT_EQ(chmod("shared/theirs", 0666), 0);
    ASSERT_EQ(chown("shared/theirs", other, other), 0);
    dir.write("shared/roots", "roots");
    for (const char* link : {"shared/their_link", "shared/root_link"})
        ASSERT_EQ(symlink((dir / "d/file").c_str(), link), 0);
    ASSERT_EQ(lchown("shared/their_link", other, other), 0);
    ASSERT_EQ(symlink((dir / "d").c_str(), "shared/their_dir"), 0);
    ASSERT_EQ(lchown("shared/their_dir", other, other), 0);
    struct Case {
        const char* name;
        const char* mode;
        int error;
        const char* file;  // the file that must hold `content` afterwards
        const char* content;
    };
    const Case cases[] = {
        {"shared/theirs", "wb", EACCES, "shared/theirs", "theirs"},
        {"shared/theirs", "ab", EACCES, "shared/theirs", "theirs"},
        {"shared/theirs", "rb+", EACCES, "shared/theirs", "theirs"},
        {"shared/their_link", "wb", EACCES, "d/file", "old"},
        {"shared/their_dir/file", "wb", EACCES, "d/file", "old"},
        {"shared/roots", "wb", 0, "shared/roots", "new"},
        {"shared/root_link", "wb", 0, "d/file", "new"},
        {"shared/THEIRS", "wb", 0, "shared/THEIRS", "new"},  // not taken for theirs
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.mode);
        dir.write("d/file", "old");
        EXPECT_EQ(write_through(c.name, c.mode, "new"), c.error);
        EXPECT_EQ(dir.read(c.file), c.content);
        EXPECT_EQ(dir.read("shared/theirs"), "theirs");
    }
    errno = 0;
    EXPECT_EQ(handle_open("shared/theirs", handle_mode::create_write), -1);
    EXPECT_EQ(errno, EACCES);
    FILE* f = file_open("shared/theirs", "rb");  // reading is no write
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    std::string host;
    ASSERT_TRUE(resolve_dos_path("shared/ROOTS", host));
    EXPECT_EQ(host, "shared/roots");
}

// The error of an open done in a child process, which the clock ends after 5 seconds (an
// open that waits on a FIFO): 0 when it opened, -1 when it waited.
int error_of_child(const std::function<int()>& open_it) {
    pid_t child = fork();
    if (child == 0) {
        alarm(5);
        errno = 0;
        _exit(open_it() < 0 ? (errno ? errno : 255) : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a sticky folder every user may write, a regular file with a second link is not opened
// for writing, whoever owns it: the link may be another user's name for the user's own
// file. Reading it, and a second link outside such a folder, are as before.
TEST_F(WriteOpen, SecondLinksInAStickyFolderAreNotWritten) {
    dir.mkdir("shared");
    ASSERT_EQ(chmod("shared", 01777), 0);
    ASSERT_EQ(link("d/file", "shared/out.bin"), 0);
    ASSERT_EQ(link("d/file", "d/second_name"), 0);
    for (const char* mode : {"wb", "ab", "rb+"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(write_through("shared/out.bin", mode, "new"), EACCES);
        EXPECT_EQ(dir.read("d/file"), "old");
    }
    EXPECT_EQ(error_of_child([] { return backing_open("shared/out.bin", true); }), EACCES);
    EXPECT_EQ(error_of_child([] { return handle_open("shared/out.bin", handle_mode::append); }),
              EACCES);
    // The sort's report file is opened so.
    EXPECT_EQ(error_of_child([] {
                  return file_reopen_nofollow("shared/out.bin", "wb", path_form::dos) ? 0 : -1;
              }),
              EACCES);
    FILE* f = file_open("shared/out.bin", "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    int fd = backing_open("shared/out.bin", false);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_EQ(write_through("d/second_name", "wb", "new"), 0);
    EXPECT_EQ(dir.read("d/file"), "new");
    // A symbolic link of the user's own to such a file reaches the same refusal.
    ASSERT_EQ(symlink((dir / "shared/out.bin").c_str(), "to_shared"), 0);
    EXPECT_EQ(write_through("to_shared", "wb", "newer"), EACCES);
    EXPECT_EQ(dir.read("d/file"), "new");
}

// An open that writes never waits on a FIFO before the rules allow it: another user's FIFO
// in a sticky folder is refused at once, reader or not. A FIFO outside such a folder is a
// pipe the user named: the open waits for its reader, and the bytes reach it.
TEST_F(WriteOpen, FifosAreNotWaitedOnBeforeTheRules) {
    ASSERT_EQ(mkfifo("fifo", 0666), 0);
    std::string got;
    std::thread reader([&got, path = dir / "fifo"] { got = harness::read_file(path); });
    EXPECT_EQ(write_through("fifo", "wb", "piped"), 0);
    reader.join();
    EXPECT_EQ(got, "piped");
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's FIFO needs root";
    dir.mkdir("shared");
    ASSERT_EQ(chmod("shared", 01777), 0);
    ASSERT_EQ(mkfifo("shared/out.bin", 0666), 0);
    ASSERT_EQ(chown("shared/out.bin", other, other), 0);
    ASSERT_EQ(symlink((dir / "fifo").c_str(), "shared/link"), 0);
    ASSERT_EQ(lchown("shared/link", other, other), 0);
    for (const char* name : {"shared/out.bin", "shared/link"}) {
        SCOPED_TRACE(name);
        for (const char* mode : {"wb", "ab", "rb+"}) {
            SCOPED_TRACE(mode);
            EXPECT_EQ(error_of_child([&] { return write_through(name, mode, "x") == 0 ? 0 : -1; }),
                      EACCES);
        }
        EXPECT_EQ(error_of_child([&] { return backing_open(name, true); }), EACCES);
    }
}

}  // namespace
