// The directory reader against an independent model: the names of a real directory, read
// with readdir, lowered and ordered by an upper-case byte comparison. A listing whose
// records exceed the budget goes through a work file; the budget is made small through
// the reader's test seam, so that both sides show with small directories.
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

// Bytes of one record of a listing whose longest name has `longest` bytes: the name and
// its NUL.
size_t record_bytes(size_t longest) {
    return longest + 1;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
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
        dir_listing_budget_override(0);
        drive_free_bytes_override(-1);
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
    // A directory of `files` files "F<5 digits>.Bin", whose records are 11 bytes wide.
    std::string make_even_files(long files, const std::string& sub) {
        listed.mkdir(sub);
        for (long i = 0; i < files; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/F%05ld.Bin", i * 7919 % 100000);
            harness::write_file(listed / sub + name, "");
        }
        return listed / sub;
    }
    static constexpr size_t even_width = 11;  // record_bytes(10)
    harness::temp_dir listed;
    harness::temp_dir work;  // TEMP: the work files go here
    std::string start;
};

TEST_F(DirTest, ListingIsSortedOnBothSidesOfTheBudget) {
    struct Case {
        const char* name;
        long entries;
        size_t budget_records;  // the budget in records of 11 bytes; 0 the default
        size_t blocks;          // "new volume" traces: one per full block of the work file
    };
    const Case cases[] = {
        {"dots only", 2, 0, 0},
        {"a thousand names, default budget", 1000, 0, 0},
        {"records exactly at the budget", 300, 300, 0},
        {"one record over the budget", 300, 299, 1},
        {"three blocks and an empty last write", 300, 100, 3},
        {"several loads for the sort", 20000, 1000, 20},
    };
    ASSERT_EQ(record_bytes(std::string("f00000.bin").size()), even_width);
    int sub = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = make_even_files(c.entries - 2, "d" + std::to_string(sub++));
        dir_listing_budget_override(c.budget_records * even_width);
        set_switches(3, 0, 0);
        CaptureStderr();
        long n = dir_open(path.c_str());
        std::string err = GetCapturedStderr();
        set_switches(0, 0, 0);
        ASSERT_EQ(n, c.entries);
        EXPECT_EQ(cwd(), start);
        EXPECT_EQ(occurrences(err, "dir_open: new volume\n"), c.blocks);
        // Every entry is traced as the search finds it, and the work file's blocks after them.
        EXPECT_EQ(occurrences(err, "dir_open: "), c.blocks + static_cast<size_t>(c.entries));
        EXPECT_NE(err.find("dir_open: ..            \n"), std::string::npos);
        EXPECT_EQ(read_all(), sorted_model(host_order(path)));
        EXPECT_TRUE(work.list().empty()) << "work file left behind";
        EXPECT_EQ(dir_close(), 0);
    }
}

// Names equal but for case are one name once lowered: each file keeps its record, and the
// records stand side by side wherever the listing is sorted.
TEST_F(DirTest, CaseTwinsStandSideBySide) {
    const names files = {"Boot.BIN", "boot.bin", "BOOT.bin", "boot.bin2", "Boot", "a"};
    for (const auto& f : files) listed.write("t/" + f, "");
    const names expected = {".",        "..",       "a",        "boot",
                            "boot.bin", "boot.bin", "boot.bin", "boot.bin2"};
    for (size_t budget : {size_t{0}, size_t{16}}) {
        SCOPED_TRACE(budget);
        dir_listing_budget_override(budget);
        ASSERT_EQ(dir_open((listed / "t").c_str()), 8);
        EXPECT_EQ(read_all(), expected);
        names twins;
        dir_select([](const char* n) { return std::strncmp(n, "boot.", 5) == 0; },
                   [&](const char* n) {
                       twins.push_back(n);
                       return true;
                   });
        EXPECT_EQ(twins, (names{"boot.bin", "boot.bin", "boot.bin", "boot.bin2"}));
        EXPECT_EQ(dir_close(), 0);
        EXPECT_TRUE(work.list().empty());
    }
}

// dir_select hands over what reading the whole listing and keeping the names selected
// gives, in the same order, whether the listing is kept in memory or went through its
// work file, sorted or in the host's order.
TEST_F(DirTest, SelectionKeepsTheOrderOfTheListing) {
    std::string path = make_files(600, "s");
    struct Selection {
        const char* name;
        bool (*select)(const char*);
        dir_selection_hint hint;
    };
    const Selection selections[] = {
        {"every name", [](const char*) { return true; }, {}},
        {"none", [](const char*) { return false; }, {}},
        {"names holding a 7", [](const char* n) { return std::strchr(n, '7') != nullptr; }, {}},
        {"names holding a 7 that begin with f",
         [](const char* n) { return std::strchr(n, '7') != nullptr; },
         {'f'}},
        {"first byte alone", [](const char*) { return true; }, {'.'}},
        {"a first byte no name has", [](const char*) { return true; }, {'F'}},
        {"names of 7 or 8 bytes", [](const char*) { return true; }, {-1, 7, 8}},
        {"names of 2 bytes that begin with .", [](const char*) { return true; }, {'.', 2, 2}},
        {"a length no name has", [](const char*) { return true; }, {'f', 20, 255}},
        {"names ending in 7.bin", [](const char*) { return true; }, {-1, 0, SIZE_MAX, "7.bin"}},
        {"names ending in a dot", [](const char*) { return true; }, {-1, 0, SIZE_MAX, "."}},
        {"a whole name as the end",
         [](const char*) { return true; },
         {-1, 0, SIZE_MAX, "f7919.bin"}},
        {"an end whose last 8 bytes some name has",
         [](const char*) { return true; },
         {-1, 0, SIZE_MAX, "x7919.bin"}},
        {"an end longer than every name",
         [](const char*) { return true; },
         {-1, 0, SIZE_MAX, "0123456789.bin"}},
        {"an end and a selection",
         [](const char* n) { return std::strchr(n, '3') != nullptr; },
         {'f', 0, SIZE_MAX, "1.bin"}},
    };
    for (bool nosort : {false, true}) {
        for (size_t budget : {size_t{0}, size_t{1000}}) {
            SCOPED_TRACE(std::string(nosort ? "KENOSORT, " : "") + "budget " +
                         std::to_string(budget));
            nosort ? setenv("KENOSORT", "", 1) : unsetenv("KENOSORT");
            dir_listing_budget_override(budget);
            ASSERT_EQ(dir_open(path.c_str()), 602);
            // The cursor of dir_read stays where it is.
            char record[dir_entry_size];
            ASSERT_EQ(dir_read(record), 0);
            const std::string first_read = record;
            dir_rewind();
            const names all = read_all();
            EXPECT_EQ(all, nosort ? host_order(path) : sorted_model(host_order(path)));
            dir_rewind();
            ASSERT_EQ(dir_read(record), 0);
            EXPECT_EQ(record, first_read);
            for (const auto& s : selections) {
                SCOPED_TRACE(s.name);
                names expected;
                for (const auto& n : all) {
                    if ((s.hint.first < 0 || n[0] == s.hint.first) && n.size() >= s.hint.shortest &&
                        n.size() <= s.hint.longest && n.ends_with(s.hint.last) &&
                        s.select(n.c_str()))
                        expected.push_back(n);
                }
                names got;
                long handed = dir_select(
                    s.select,
                    [&](const char* n) {
                        got.push_back(n);
                        return true;
                    },
                    s.hint);
                EXPECT_EQ(got, expected);
                EXPECT_EQ(handed, static_cast<long>(expected.size()));
                // A caller that takes no more stops the selection.
                got.clear();
                handed = dir_select(
                    s.select,
                    [&](const char* n) {
                        got.push_back(n);
                        return got.size() < 3;
                    },
                    s.hint);
                expected.resize(std::min<size_t>(expected.size(), 3));
                EXPECT_EQ(got, expected);
                EXPECT_EQ(handed, static_cast<long>(expected.size()));
            }
            ASSERT_EQ(dir_read(record), 0);
            EXPECT_EQ(record, all[1]);
            EXPECT_EQ(dir_close(), 0);
            EXPECT_TRUE(work.list().empty());
        }
    }
    EXPECT_EQ(dir_select([](const char*) { return true; }, [](const char*) { return true; }), 0);
}

// The comparison traces of the sort (KEDEBUG above 5) show the record width, and appear
// only for the names that are sorted: for dir_select, those selected.
TEST_F(DirTest, SortTracesShowTheRecordWidth) {
    std::string path = make_even_files(40, "w");
    ASSERT_EQ(dir_open(path.c_str()), 42);
    set_switches(6, 0, 0);
    CaptureStderr();
    names one;
    dir_select([](const char* n) { return std::strcmp(n, "f00000.bin") == 0; },
               [&](const char* n) {
                   one.push_back(n);
                   return true;
               });
    std::string alone = GetCapturedStderr();
    CaptureStderr();
    char record[dir_entry_size];
    ASSERT_EQ(dir_read(record), 0);
    std::string whole = GetCapturedStderr();
    set_switches(0, 0, 0);
    EXPECT_EQ(one, names{"f00000.bin"});
    EXPECT_EQ(alone, "");  // one name needs no comparison
    EXPECT_NE(whole.find("pat:Cy, ord:+"), std::string::npos);
    EXPECT_NE(whole.find(", le 11/"), std::string::npos);
    EXPECT_EQ(whole.find(", le 256/"), std::string::npos);
}

TEST_F(DirTest, NamesAreLoweredWholeAndOrderedWithoutRegardToCase) {
    std::string long_name(name_max, 'Q');
    const names files = {"Boot1.BIN", "boot", "BOOTS", "a_b",
                         "A.B",       "aB",   "_x",    "Zeta-File.Longer.Than.Twelve",
                         long_name};
    for (const auto& f : files) listed.write("d/" + f, "");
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
    // Records of 256 bytes, in memory and through the work file.
    for (size_t budget : {size_t{0}, size_t{256}}) {
        SCOPED_TRACE(budget);
        dir_listing_budget_override(budget);
        ASSERT_EQ(dir_open((listed / "d").c_str()), static_cast<long>(files.size() + 2));
        EXPECT_EQ(read_all(), expected);
        EXPECT_EQ(dir_close(), 0);
    }
}

// A temp directory without room for the sort of a listing over the budget: the sort says
// so, the listing comes back in the host's order all the same, and its work file goes.
TEST_F(DirTest, TempTooSmallForTheSort) {
    std::string path = make_even_files(298, "full");
    dir_listing_budget_override(100 * even_width);
    drive_free_bytes_override(300 * even_width + 10000);  // free space must exceed the need
    CaptureStderr();
    ASSERT_EQ(dir_open(path.c_str()), 300);
    EXPECT_EQ(GetCapturedStderr(),
              "Change TEMP: Not enough space on drive /: (need 13300 bytes)\n");
    EXPECT_EQ(read_all(), host_order(path));
    EXPECT_TRUE(work.list().empty());
    drive_free_bytes_override(300 * even_width + 10001);
    ASSERT_EQ(dir_open(path.c_str()), 300);
    EXPECT_EQ(read_all(), sorted_model(host_order(path)));
}

TEST_F(DirTest, KenosortKeepsTheOrderOfTheHost) {
    setenv("KENOSORT", "", 1);
    for (size_t budget : {size_t{0}, size_t{1000}}) {
        SCOPED_TRACE(budget);
        dir_listing_budget_override(budget);
        const long files = 450;
        std::string path = make_files(files, "k" + std::to_string(budget));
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
    // 199 records of 11 bytes fit the budget, 200 do not.
    dir_listing_budget_override(199 * even_width);
    std::string small = make_even_files(197, "small");
    std::string large = make_even_files(198, "large");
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

// A work-file name that is taken (here a planted link) is never followed: the listing
// takes a spare number instead, and fails only when every number it tries is taken.
TEST_F(DirTest, WorkFileNeverFollowsALinkOrReplacesAFile) {
    auto work_name = [](long number) {
        char name[32];
        std::snprintf(name, sizeof name, "%02d-%05ld.dir", 0, number);
        return std::string(name);
    };
    std::string target = listed.write("target", "keep");
    ASSERT_EQ(
        symlink(target.c_str(), (work / work_name(static_cast<int16_t>(run_number()))).c_str()), 0);
    dir_listing_budget_override(1000);
    std::string path = make_files(300, "l");
    std::vector<std::string> planted = work.list();

    run_number_spare_override(70000);
    EXPECT_EQ(dir_open(path.c_str()), 302);
    EXPECT_EQ(read_all(), sorted_model(host_order(path)));
    EXPECT_EQ(dir_close(), 0);
    EXPECT_EQ(listed.read("target"), "keep");
    EXPECT_EQ(work.list(), planted);

    // Every spare name taken as well: the listing fails with the message of a temp
    // directory that cannot take the work file, and nothing is followed.
    for (long n = 70000; n < 70000 + run_number_tries - 1; ++n) {
        ASSERT_EQ(symlink(target.c_str(), (work / work_name(n)).c_str()), 0);
    }
    planted = work.list();
    run_number_spare_override(70000);
    CaptureStderr();
    EXPECT_EQ(dir_open(path.c_str()), -6);
    EXPECT_EQ(GetCapturedStderr(), "dir: TEMP is set to invalid directory: " + work.path() + "\n");
    EXPECT_EQ(dir_close(), -1);
    run_number_spare_override(0);
    EXPECT_EQ(listed.read("target"), "keep");
    EXPECT_EQ(work.list(), planted);
}

TEST_F(DirTest, RelativeTempIsTakenInTheListedDirectory) {
    std::string path = make_files(250, "rel");
    listed.mkdir("rel/tmp");
    setenv("TEMP", "tmp", 1);
    dir_listing_budget_override(1000);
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
