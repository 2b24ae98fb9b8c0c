// The directory reader against an independent model: the names of a real directory, read
// with readdir, lowered and ordered by an upper-case byte comparison.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dir/dir.h"
#include "runtime/runtime.h"
#include "tests/support/harness.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using names = std::vector<std::string>;

std::string lowered(std::string s) {
    for (char& c : s) c = ascii_lower(c);
    return s;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// Entries of a directory as the host returns them, . and .. included, lowered.
names host_order(const std::string& path) {
    names out;
    DIR* d = opendir(path.c_str());
    while (dirent* e = readdir(d)) out.push_back(lowered(e->d_name));
    closedir(d);
    return out;
}

// The order of a sorted listing: names compared byte by byte with a–z read as A–Z; a name
// comes before the longer names that begin with it.
names sorted_model(names n) {
    std::sort(n.begin(), n.end(),
              [](const std::string& a, const std::string& b) { return upper(a) < upper(b); });
    return n;
}

std::string cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? buf : "";
}

// Reads the newest listing to its end.
names read_all() {
    names out;
    char record[dir_entry_size];
    while (dir_read(record) == 0) {
        EXPECT_EQ(record[dir_entry_size - 1], '\0');
        out.emplace_back(record, strnlen(record, dir_entry_size));
        // The record is padded with NUL bytes to its full length.
        for (size_t k = out.back().size(); k < dir_entry_size; ++k) EXPECT_EQ(record[k], '\0');
    }
    return out;
}

class DirTest : public testing::Test {
  protected:
    void SetUp() override {
        start = cwd();
        setenv("TEMP", work.path().c_str(), 1);
        unsetenv("KENOSORT");
        set_switches(0, 0, 0);
    }
    void TearDown() override {
        while (dir_close() == 0) {
        }
        unsetenv("TEMP");
        unsetenv("TMPDIR");
        unsetenv("KENOSORT");
        set_switches(0, 0, 0);
        EXPECT_EQ(cwd(), start);
        EXPECT_EQ(chdir(start.c_str()), 0);
    }
    // A directory "big" with `files` files; the entries are files + 2 (. and ..).
    std::string make_files(long files, const std::string& sub = "big") {
        listed.mkdir(sub);
        for (long i = 0; i < files; ++i) {
            std::string name = sub + "/F" + std::to_string(i * 7919 % 100003) + ".Bin";
            harness::write_file(listed / name, "");
        }
        return listed / sub;
    }
    harness::temp_dir listed;
    harness::temp_dir work;  // TEMP: the work files go here
    std::string start;
};

TEST_F(DirTest, ListingIsSortedAndWorkFileOnlyFromTwoHundredEntries) {
    struct Case {
        long entries;
        int blocks_flushed;  // "new volume" traces: one per full block of 200
    };
    const Case cases[] = {{2, 0}, {199, 0}, {200, 1}, {401, 2}, {20000, 100}};
    int sub = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        std::string path = make_files(c.entries - 2, "d" + std::to_string(sub++));
        set_switches(3, 0, 0);
        CaptureStderr();
        long n = dir_open(path.c_str());
        std::string err = GetCapturedStderr();
        set_switches(0, 0, 0);
        ASSERT_EQ(n, c.entries);
        EXPECT_EQ(cwd(), start);
        size_t volumes = 0;
        for (size_t p = 0; (p = err.find("dir_open: new volume\n", p)) != std::string::npos; ++p)
            ++volumes;
        EXPECT_EQ(volumes, static_cast<size_t>(c.blocks_flushed));
        EXPECT_NE(err.find("dir_open: ..            \n"), std::string::npos);
        EXPECT_EQ(read_all(), sorted_model(host_order(path)));
        EXPECT_TRUE(work.list().empty()) << "work file left behind";
        EXPECT_EQ(dir_close(), 0);
    }
}

TEST_F(DirTest, NamesAreLoweredWholeAndOrderedWithoutRegardToCase) {
    std::string long_name(name_max, 'Q');
    const names files = {"Boot1.BIN", "boot", "BOOTS", "a_b",
                         "A.B",       "aB",   "_x",    "Zeta-File.Longer.Than.Twelve",
                         long_name};
    for (const auto& f : files) listed.write("d/" + f, "");
    ASSERT_EQ(dir_open((listed / "d").c_str()), static_cast<long>(files.size() + 2));
    names expected = {".",
                      "..",
                      "a.b",
                      "ab",
                      "a_b",
                      "boot",
                      "boot1.bin",
                      "boots",
                      lowered(long_name),
                      "zeta-file.longer.than.twelve",
                      "_x"};
    EXPECT_EQ(read_all(), expected);
}

TEST_F(DirTest, KenosortKeepsTheOrderOfTheHost) {
    setenv("KENOSORT", "", 1);
    for (long files : {50L, 450L}) {
        SCOPED_TRACE(files);
        std::string path = make_files(files, "k" + std::to_string(files));
        ASSERT_EQ(dir_open(path.c_str()), files + 2);
        EXPECT_EQ(read_all(), host_order(path));
        EXPECT_TRUE(work.list().empty());
        dir_close();
    }
}

TEST_F(DirTest, ReadPastTheEndRewindAndClose) {
    make_files(3, "r");
    EXPECT_EQ(dir_close(), -1);
    ASSERT_EQ(dir_open((listed / "r").c_str()), 5);
    names first = read_all();
    char record[dir_entry_size];
    EXPECT_EQ(dir_read(record), -1);
    EXPECT_EQ(dir_read(record), -1);
    dir_rewind();
    EXPECT_EQ(read_all(), first);
    // The newest listing is the one read; closing it uncovers the older one.
    ASSERT_EQ(dir_open(listed.path().c_str()), 3);
    EXPECT_EQ(read_all(), (names{".", "..", "r"}));
    EXPECT_EQ(dir_close(), 0);
    dir_rewind();
    EXPECT_EQ(read_all(), first);
    EXPECT_EQ(dir_close(), 0);
    EXPECT_EQ(dir_close(), -1);
    EXPECT_EQ(dir_read(record), -1);
}

TEST_F(DirTest, FailuresLeaveTheStackAndTheDirectoryAsTheyWere) {
    make_files(1, "ok");
    ASSERT_EQ(dir_open((listed / "ok").c_str()), 3);
    struct Case {
        const char* name;
        std::string path;
        long code;
    };
    const Case cases[] = {
        {"missing directory", listed / "none", -4},
        {"a file, not a directory", listed / "ok/" + "F0.Bin", -4},
        {"a drive that does not exist", "d:", -4},
        {"another drive with a host path", "d:" + listed.path(), -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStderr();
        EXPECT_EQ(dir_open(c.path.c_str()), c.code);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(cwd(), start);
    }
    // The listing opened first is still the newest.
    EXPECT_EQ(read_all(), (names{".", "..", "f0.bin"}));
}

TEST_F(DirTest, FifteenListingsAtMost) {
    for (int i = 0; i < 15; ++i) ASSERT_GE(dir_open(listed.path().c_str()), 2) << i;
    CaptureStderr();
    EXPECT_EQ(dir_open(listed.path().c_str()), -1);
    EXPECT_EQ(GetCapturedStderr(), "dir_open: stack overflow at 15\n");
    for (int i = 0; i < 15; ++i) EXPECT_EQ(dir_close(), 0);
    EXPECT_EQ(dir_close(), -1);
}

TEST_F(DirTest, UnwritableTempDirectoryFailsOnlyWithAWorkFile) {
    std::string not_a_dir = work.write("plain", "");
    struct Case {
        const char* name;
        const char* temp;    // TEMP, or nullptr
        const char* tmpdir;  // TMPDIR, or nullptr
        std::string message;
    };
    const std::string work_name = "/" + [] {
        char n[32];
        std::snprintf(n, sizeof n, "%02d-%05d.dir", 0, static_cast<int16_t>(run_number()));
        return std::string(n);
    }();
    const Case cases[] = {
        {"TEMP names a file", not_a_dir.c_str(), nullptr,
         "dir: TEMP is set to invalid directory: " + not_a_dir + "\n"},
        {"TEMP names nothing", "/nonexistent/tmp", nullptr,
         "dir: TEMP is set to invalid directory: /nonexistent/tmp\n"},
        {"TMPDIR names a file", nullptr, not_a_dir.c_str(),
         "dir: Cannot open work file: " + not_a_dir + work_name + "\n"},
    };
    std::string small = make_files(197, "small");
    std::string large = make_files(198, "large");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.temp ? setenv("TEMP", c.temp, 1) : unsetenv("TEMP");
        c.tmpdir ? setenv("TMPDIR", c.tmpdir, 1) : unsetenv("TMPDIR");
        EXPECT_EQ(dir_open(small.c_str()), 199);  // no work file needed
        EXPECT_EQ(dir_close(), 0);
        CaptureStderr();
        EXPECT_EQ(dir_open(large.c_str()), -6);
        EXPECT_EQ(GetCapturedStderr(), c.message);
        EXPECT_EQ(cwd(), start);
        EXPECT_EQ(dir_close(), -1);
    }
}

TEST_F(DirTest, WorkFileNeverFollowsALinkOrReplacesAFile) {
    char name[32];
    std::snprintf(name, sizeof name, "%02d-%05d.dir", 0, static_cast<int16_t>(run_number()));
    std::string target = listed.write("target", "keep");
    ASSERT_EQ(symlink(target.c_str(), (work / name).c_str()), 0);
    std::string path = make_files(300, "l");
    CaptureStderr();
    EXPECT_EQ(dir_open(path.c_str()), -6);
    EXPECT_EQ(GetCapturedStderr(), "dir: TEMP is set to invalid directory: " + work.path() + "\n");
    EXPECT_EQ(listed.read("target"), "keep");
    // Gone, the name is free again and the listing works.
    ASSERT_EQ(unlink((work / name).c_str()), 0);
    EXPECT_EQ(dir_open(path.c_str()), 302);
    EXPECT_TRUE(work.list().empty());
}

TEST_F(DirTest, RelativeTempIsTakenInTheListedDirectory) {
    std::string path = make_files(250, "rel");
    listed.mkdir("rel/tmp");
    setenv("TEMP", "tmp", 1);
    EXPECT_EQ(dir_open(path.c_str()), 253);
    EXPECT_EQ(read_all(), sorted_model(host_order(path)));
    EXPECT_TRUE(listed.list("rel/tmp").empty());
}

TEST_F(DirTest, CurrentAndChange) {
    char buffer[path_max + 1];
    listed.mkdir("Sub Dir");
    ASSERT_EQ(chdir(listed.path().c_str()), 0);
    ASSERT_EQ(dir_current(buffer), 0);
    EXPECT_EQ(std::string(buffer), "c:" + cwd());

    struct Case {
        const char* name;
        std::string path;
        std::string lands_in;
    };
    const Case cases[] = {
        {"drive alone is its root", "c:", "/"},
        {"upper-case drive", "C:" + listed.path(), listed.path()},
        {"relative after the drive", "c:sub dir", listed / "Sub Dir"},
        {"case matched by the platform", "SUB DIR", listed / "Sub Dir"},
        {"empty is the root", "", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chdir(listed.path().c_str()), 0);
        EXPECT_EQ(dir_change(c.path.c_str()), 0);
        EXPECT_EQ(cwd(), c.lands_in);
    }
    ASSERT_EQ(chdir(listed.path().c_str()), 0);
    EXPECT_EQ(dir_change("d:"), -1);
    EXPECT_EQ(dir_change("missing"), -1);
    EXPECT_EQ(cwd(), listed.path());
    ASSERT_EQ(chdir(start.c_str()), 0);
}

TEST_F(DirTest, ListingTheRootAndTheCurrentDirectoryByDrive) {
    ASSERT_EQ(chdir(listed.path().c_str()), 0);
    long n = dir_open("c:");
    ASSERT_GE(n, 2);
    EXPECT_EQ(read_all(), sorted_model(host_order("/")));
    dir_close();
    make_files(2, "x");
    ASSERT_EQ(dir_open("c:x"), 4);
    EXPECT_EQ(cwd(), listed.path());
    ASSERT_EQ(chdir(start.c_str()), 0);
}

TEST_F(DirTest, RestoresADirectoryWhoseNameTheResolverWouldRead) {
    // A backslash and capitals in the current directory's name: the way back is exact.
    listed.mkdir("a\\b");
    listed.mkdir("a");
    listed.mkdir("a/b");
    listed.mkdir("CASE");
    listed.mkdir("case");
    make_files(1, "x");
    for (const char* here : {"a\\b", "CASE"}) {
        SCOPED_TRACE(here);
        ASSERT_EQ(chdir((listed / here).c_str()), 0);
        EXPECT_EQ(dir_open((listed / "x").c_str()), 3);
        EXPECT_EQ(cwd(), listed / here);
        dir_close();
    }
    ASSERT_EQ(chdir(start.c_str()), 0);
}

}  // namespace
