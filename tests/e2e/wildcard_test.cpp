// Wildcard arguments through the real command: `w a 0 1 <pattern>` writes the file the
// pattern names onto sector 0 of an image, and with KEDEBUG=1 a literal fallback shows
// as "Cannot open file '<pattern>'". The directory reader's traces (KEDEBUG=3) show how
// often a directory was listed and how many blocks went to a work file.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

constexpr size_t sector_size = 512;
constexpr int nobody = 65534;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

// The content a file gets: one sector that tells which file it is.
std::string content_of(const std::string& name) {
    std::string s = name + ":";
    s.resize(sector_size, '.');
    return s;
}

class Wildcard : public testing::Test {
  protected:
    void SetUp() override {
        root = fs::canonical(dir.path()).string();
        temp = fs::canonical(work.path()).string();
        image = image_dir.write("disk.img", std::string(18 * sector_size, '\0'));
    }
    harness::run_result run(const strings& args, strings env = {}, int uid = -1,
                            const std::string& program = harness::sectr_binary()) {
        strings argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        env.push_back("KEDRIVE_A=" + image);
        bool own_temp = false;
        for (const auto& e : env) own_temp = own_temp || e.rfind("TEMP=", 0) == 0;
        if (!own_temp) env.push_back("TEMP=" + temp);
        return harness::run(argv, {.env = env, .cwd = root, .uid = uid});
    }
    // Writes files named by the list, each with its own content.
    void make(const strings& names) const {
        for (const auto& n : names) dir.write(n, content_of(n));
    }
    std::string sector(int n, int count = 1) const {
        return harness::read_file(image).substr(static_cast<size_t>(n) * sector_size,
                                                static_cast<size_t>(count) * sector_size);
    }
    static std::string cannot_open(const std::string& name) {
        return "Cannot open file '" + name + "' (No such file or directory)\nReturn=4\n";
    }

    harness::temp_dir dir;
    harness::temp_dir work;  // TEMP
    harness::temp_dir image_dir;
    std::string root, temp, image;
};

TEST_F(Wildcard, RoadOfOneRun) {
    // 40 entries: . and .., boot1.bin and 37 others; the five words list the directory once.
    std::string boot(18 * sector_size, '\0');
    for (size_t i = 0; i < boot.size(); ++i) boot[i] = static_cast<char>(i * 7 + i / 512);
    dir.write("boot1.bin", boot);
    for (int i = 0; i < 37; ++i) dir.write("file" + std::to_string(i) + ".txt", "");
    auto r = run({"w", "a", "0", "18", "boot*.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sector(0, 18), boot);

    r = run({"w", "a", "0", "18", "boot*.bin"}, {"KEDEBUG=3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(occurrences(r.err, "dir_open: "), 40u);
    EXPECT_EQ(occurrences(r.err, "dir_open: boot1.bin     \n"), 1u);
    EXPECT_EQ(occurrences(r.err, "new volume"), 0u);
}

TEST_F(Wildcard, HostCaseOfNames) {
    dir.write("Boot1.bin", content_of("Boot1.bin"));
    // Listed names are lower case: a pattern typed in capitals matches nothing.
    auto r = run({"w", "a", "0", "1", "Boot*.BIN"}, {"KEDEBUG=1"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, cannot_open("Boot*.BIN"));
    // The lowered name that matches still opens the file as the host spells it.
    r = run({"w", "a", "0", "1", "boot*.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sector(0), content_of("Boot1.bin"));
}

// Names of every case, as a camera or a build leaves them: a pattern selects them by their
// lower-case names, and each opens the file as the disk spells it; do_arg.tmp in another
// spelling is removed all the same.
TEST_F(Wildcard, MixedCaseDirectory) {
    make({"IMG_0042.JPG", "img_0043.jpg", "Makefile", "README.md", "Ab.bin", "aB.bin",
          "bhCaBgBBif-000000.bin", "QWErtyUIop-000001.bin"});
    struct Case {
        std::string arg;
        int status;
        std::string err;   // KESHOWARG's line of the pattern and what the command says
        std::string file;  // the file written onto sector 0, "" for none
    };
    const Case cases[] = {
        {"*-000000.bin", 0, "EXP: in: *-000000.bin out: ^.*-000000\\.bin$\n",
         "bhCaBgBBif-000000.bin"},
        {"img_0042.*", 0, "EXP: in: img_0042.* out: ^img_0042\\..*$\n", "IMG_0042.JPG"},
        {"make*", 0, "EXP: in: make* out: ^make.*$\n", "Makefile"},
        // Two names, lowered alike: seven arguments, nothing written.
        {"ab.*", 1, "EXP: in: ab.* out: ^ab\\..*$\n" + harness::usage_text(), ""},
        // Capitals typed match nothing: the names are listed in lower case.
        {"IMG*", 4, "EXP: in: IMG* out: ^IMG.*$\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        harness::write_file(image, std::string(18 * sector_size, '\0'));
        dir.write("Do_Arg.TMP", "left by a run before");
        auto r = run({"w", "a", "0", "1", c.arg}, {"KESHOWARG=1"});
        EXPECT_EQ(r.status, c.status);
        const std::string words =
            "EXP: in: w out: ^w$\nEXP: in: a out: ^a$\nEXP: in: 0 out: ^0$\n"
            "EXP: in: 1 out: ^1$\n";
        EXPECT_EQ(r.err, words + c.err);
        EXPECT_EQ(sector(0), c.file.empty() ? std::string(sector_size, '\0') : content_of(c.file));
        EXPECT_FALSE(dir.exists("Do_Arg.TMP"));
    }
}

// The listing comes back to the current directory by a handle, not by its path: with a
// folder above it that the user may not search, the path leads nowhere, and a run that
// stayed in the listed folder would look for the file there.
TEST_F(Wildcard, ListingReturnsToTheCurrentDirectoryWhateverItsPath) {
    const std::string locked = root + "/locked", here = locked + "/here";
    make({"locked/here/sub/data.bin"});
    harness::write_file(here + "/disk.img", std::string(18 * sector_size, '\0'));
    std::string program = harness::install_copy(root);
    for (const std::string& p :
         {root, program, here, here + "/sub", here + "/sub/data.bin", here + "/disk.img"})
        ASSERT_EQ(chmod(p.c_str(), 0777), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0700), 0);  // root's: the user cannot search it
    auto r = harness::run(
        {program, "w", "a", "0", "1", "sub/d*.bin"},
        {.env = {"KEDRIVE_A=disk.img", "TEMP=" + temp, "KEDEBUG=1"}, .cwd = here, .uid = nobody});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "     0\rReturn=0\n");
    EXPECT_EQ(harness::read_file(here + "/disk.img").substr(0, sector_size),
              content_of("locked/here/sub/data.bin"));
}

TEST_F(Wildcard, OneNamePatterns) {
    make({"sub/foo.c", "sub/x.h", "foo.c", "bar.h", "!x", "A_Name_Longer_Than_Twelve.Dat",
          "Sub Dir/My File.bin"});
    struct Case {
        const char* name;
        std::string arg;
        std::string file;  // the file written, or "" for the argument stored as typed
    };
    const Case cases[] = {
        {"subdirectory", "sub/*.c", "sub/foo.c"},
        {"backslash separator, capitals in the directory", "SUB\\f*", "sub/foo.c"},
        {"dot directory", "./f*.c", "foo.c"},
        {"absolute with the host drive", "c:" + root + "/sub/*.c", "sub/foo.c"},
        {"escaped inversion character", "\\!x", "!x"},
        {"inversion with keep expression", "!*.c!b*", "bar.h"},
        {"long name with capitals", "a_name*", "A_Name_Longer_Than_Twelve.Dat"},
        {"spaces in names", "sub dir/my*", "Sub Dir/My File.bin"},
        {"quoted", "'f*.c", ""},
        {"wildcard in the directory part", "s*/foo.c", ""},
        {"nothing matches", "*.xyz", ""},
        {"missing directory", "none/*.c", ""},
        {"another drive", "d:/*.c", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::write_file(image, std::string(18 * sector_size, '\0'));
        auto r = run({"w", "a", "0", "1", c.arg}, {"KEDEBUG=1"});
        if (c.file.empty()) {
            std::string literal = c.arg[0] == '\'' ? c.arg.substr(1) : c.arg;
            EXPECT_EQ(r.status, 4);
            EXPECT_EQ(r.err, cannot_open(literal));
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(sector(0), content_of(c.file));
        }
    }
}

TEST_F(Wildcard, NamesBesideATwinDirectoryStillNameTheirFile) {
    // SUB/ and sub/ side by side, a.c only in SUB/; Two/b.c and two/b.c are two files. The
    // names reach the command as typed.
    make({"SUB/a.c", "sub/x.h", "Two/b.c", "two/b.c"});
    struct Case {
        std::string arg;
        std::string file;
    };
    const Case cases[] = {
        {"SUB/*.c", "SUB/a.c"}, {"SUB/a.c", "SUB/a.c"}, {"SUB\\A.C", "SUB/a.c"},
        {"Two/b.c", "Two/b.c"}, {"two/b.c", "two/b.c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        harness::write_file(image, std::string(18 * sector_size, '\0'));
        auto r = run({"w", "a", "5", "1", c.arg}, {"KEDEBUG=1"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "     5\rReturn=0\n");
        EXPECT_EQ(sector(5), content_of(c.file));
    }
}

TEST_F(Wildcard, BackslashHandsTheNextCharacterOverUnconverted) {
    make({"aab", "a+b"});
    const std::string words =
        "EXP: in: w out: ^w$\nEXP: in: a out: ^a$\nEXP: in: 0 out: ^0$\n"
        "EXP: in: 1 out: ^1$\n";
    struct Case {
        const char* name;
        std::string arg;  // as the shell hands it over
        int status;
        std::string err;   // after the traces of w, a, 0 and 1
        std::string file;  // the file written, "" for none
    };
    const Case cases[] = {
        {"a plus repeats", "a\\\\+b", 0, "EXP: in: a\\+b out: ^a+b$\n", "aab"},
        {"a class takes a literal plus", "a[+]b", 0, "EXP: in: a[+]b out: ^a[+]b$\n", "a+b"},
        // Each star repeats what stands before it: the group repeats a body that can be
        // empty, which the matcher stops.
        {"stars of a group", "(a\\\\*)\\\\*b", 1,
         "EXP: in: (a\\*)\\*b out: ^(a*)*b$\nstack overflow\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::write_file(image, std::string(18 * sector_size, '\0'));
        auto r = run({"w", "a", "0", "1", c.arg}, {"KESHOWARG=1"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, words + c.err);
        EXPECT_EQ(sector(0), c.file.empty() ? std::string(sector_size, '\0') : content_of(c.file));
    }
}

TEST_F(Wildcard, SeveralNamesShowInTheTraces) {
    make({"foo.c", "bar.c", "x.h"});
    // Two names make seven arguments: the banner, and nothing is written.
    auto r = run({"w", "a", "0", "1", "*.c"}, {"KESHOWARG=", "KEDEBUG=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "EXP: in: w out: ^w$\nEXP: in: a out: ^a$\nEXP: in: 0 out: ^0$\n"
              "EXP: in: 1 out: ^1$\nEXP: in: *.c out: ^.*\\.c$\n" +
                  harness::usage_text());
    EXPECT_EQ(sector(0), std::string(sector_size, '\0'));
    r = run({"w", "a", "0", "1", "!*.c!*"}, {"KESHOWARG="});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.substr(r.err.find("INV")),
              "INV: in: * out: ^.*$\nEXP: in: *.c out: ^.*\\.c$\n");
    EXPECT_EQ(sector(0), content_of("x.h"));  // x.h alone: six arguments
}

// The directory reader keeps up to 32 MiB of records in memory; one record more and the
// listing goes through its work file, written in blocks of 1 MiB ("new volume" each), and
// the sort. The name selected is the same either way.
TEST_F(Wildcard, ListingsOverTheBudgetGoThroughAWorkFileAndLeaveNone) {
    const auto& big = harness::over_budget();
    const size_t records_per_block = (size_t{1} << 20) / 256;
    harness::over_budget_changes mine;
    mine.add("Target.Bin", content_of("Target.Bin"));
    mine.take("e000000");  // the listing keeps its size: one record over the budget
    struct Case {
        const char* name;
        long entries;
        const char* kenosort;  // KENOSORT entry or ""
    };
    const Case cases[] = {
        {"one record over the budget", big.entries, ""},
        {"the same in the order of the host", big.entries, "KENOSORT="},
        {"exactly at the budget", big.entries - 1, ""},
        {"a small directory", 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.entries == big.entries - 1) mine.take("e000001");
        std::string listed = big.path;
        if (c.entries == 3) {
            make({"small/Target.Bin"});
            listed = root + "/small";
        }
        harness::write_file(image, std::string(18 * sector_size, '\0'));
        strings env = {"KEDEBUG=3"};
        if (*c.kenosort) env.push_back(c.kenosort);
        auto r = run({"w", "a", "0", "1", listed + "/tar*.bin"}, env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(sector(0), content_of(c.entries == 3 ? "small/Target.Bin" : "Target.Bin"));
        size_t blocks = c.entries > big.entries - 1 ? c.entries / records_per_block : 0;
        EXPECT_EQ(occurrences(r.err, "dir_open: new volume\n"), blocks);
        // Every entry is traced, those of the current directory (where the four words are
        // looked for) included.
        size_t traced = static_cast<size_t>(c.entries) + dir.list().size() + 2;
        EXPECT_EQ(occurrences(r.err, "dir_open: "), blocks + traced);
        EXPECT_TRUE(work.list().empty()) << "work file left behind";
    }
}

// TEMP on a file system that holds the work file of a listing over the budget, but not
// the sort's room besides: the sort says so, and the listing is read back unsorted. The
// message shows the first character of TEMP as written; an empty TEMP is set (the work
// files go to TMPDIR).
TEST_F(Wildcard, TempOnAFullFileSystem) {
    const auto& big = harness::over_budget();
    const long work_file = big.entries * 256;
    harness::temp_dir small;
    std::string size = "size=" + std::to_string(work_file + (4 << 20));
    if (mount("tmpfs", small.path().c_str(), "tmpfs", 0, size.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Case {
        std::string temp;
        char drive;
    };
    const Case cases[] = {{small.path(), '/'}, {"", '\0'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.temp);
        auto r = run({"w", "a", "5", "1", big.path + "/e00001*"},
                     {"KESHOWARG=1", "TEMP=" + c.temp, "TMPDIR=" + small.path()});
        EXPECT_EQ(r.status, 1);  // the names of e00001* are more than one argument
        EXPECT_EQ(r.err, std::string("EXP: in: w out: ^w$\nEXP: in: a out: ^a$\n"
                                     "EXP: in: 5 out: ^5$\nEXP: in: 1 out: ^1$\n"
                                     "Change TEMP: Not enough space on drive ") +
                             c.drive + ": (need " + std::to_string(work_file + 10000) +
                             " bytes)\nEXP: in: e00001* out: ^e00001.*$\n" + harness::usage_text());
        EXPECT_EQ(small.list(), strings{});  // the work file is removed
    }
    umount2(small.path().c_str(), MNT_DETACH);
}

TEST_F(Wildcard, TempDirectoryThatCannotBeWritten) {
    const std::string pattern = harness::over_budget().path + "/e00001*";
    std::string not_a_dir = work.write("plain", "");
    auto r = run({"w", "a", "0", "1", pattern}, {"KEDEBUG=1", "TEMP=" + not_a_dir});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err,
              "dir: TEMP is set to invalid directory: " + not_a_dir + "\n" + cannot_open(pattern));
}

TEST_F(Wildcard, TempDirectoryWithoutPermissionForTheUser) {
    const std::string pattern = harness::over_budget().path + "/e00001*";
    std::string program = harness::install_copy(root);
    for (const std::string& p : {root, root + "/sectr", image_dir.path(), image})
        ASSERT_EQ(chmod(p.c_str(), 0777), 0);
    ASSERT_EQ(chmod(temp.c_str(), 0755), 0);  // owned by root: nobody cannot create in it
    auto r = run({"w", "a", "0", "1", pattern}, {"KEDEBUG=1"}, nobody, program);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err,
              "dir: TEMP is set to invalid directory: " + temp + "\n" + cannot_open(pattern));
}

}  // namespace
