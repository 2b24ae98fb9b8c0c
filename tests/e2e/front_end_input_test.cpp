// The front end against odd input, through the built binary: lines of response files and
// of the argument file that a careless reader would cut or misread into another name,
// long file-exchange texts, files left by a run that was killed, an exit in mid-run, and a
// command line far over the list's capacity. Every run that writes is checked against the
// image or file it must leave.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

constexpr size_t sector_size = 512;
constexpr int nobody = 65534;
const std::string precious = "precious\n";

class FrontEndInput : public testing::Test {
  protected:
    void SetUp() override {
        image = drive.write("disk.img", harness::patterned(8));
        original = harness::read_file(image);
    }
    harness::run_result run(const strings& args, strings env = {}) {
        env.push_back("KEDRIVE_A=" + image);
        return harness::run_sectr(args, {.env = env, .cwd = cwd.path()});
    }
    std::string sector(const std::string& of, int n) const {
        return of.substr(static_cast<size_t>(n) * sector_size, sector_size);
    }

    harness::temp_dir drive, cwd;
    std::string image, original;
};

// Each line is one argument, taken whole up to 4,095 characters; a longer line and a line
// holding a NUL byte are refused with a message and add nothing; a lone carriage return
// ends a line without taking the byte after it. The runs read sector 2 into the file the
// last line names: a neighbour that a cut or misread line would name stays as it was.
TEST_F(FrontEndInput, LinesOfResponseAndArgumentFiles) {
    const std::string name112 = std::string(100, 'n') + "-whole.bin";
    const std::string name100 = std::string(100, 'n');
    const std::string name4096 = "d/" + std::string(4094, 'n');
    const std::string nul_line = "r\na\n2\n1\nvictim.bin" + std::string(1, '\0') + ".new\n";
    struct Case {
        const char* name;
        bool argument_file;  // sectr.arg beside the program instead of @job.rsp
        std::string content;
        strings neighbours;  // files that hold `precious` before and after
        std::string made;    // the file that receives sector 2, "" for none
        std::string refusal = "";
        std::string shown = "";  // the refused line as the message shows it
    };
    const Case cases[] = {
        {"a line of 112 names the whole name",
         false,
         "r\na\n2\n1\n" + name112 + "\n",
         {name100},
         name112},
        {"in sectr.arg too", true, "r\na\n2\n1\n" + name112 + "\n", {name100}, name112},
        {"a line holding a NUL byte",
         false,
         nul_line,
         {"victim.bin"},
         "",
         "Line holding a NUL byte",
         "victim.bin\\0.new"},
        {"in sectr.arg too",
         true,
         nul_line,
         {"victim.bin"},
         "",
         "Line holding a NUL byte",
         "victim.bin\\0.new"},
        {"lone carriage returns", false, "r\ra\r2\r1\rxout2.bin\r", {"out2.bin"}, "xout2.bin"},
        {"in sectr.arg too", true, "r\ra\r2\r1\rxout2.bin\r", {"out2.bin"}, "xout2.bin"},
        {"a line of 4,096",
         false,
         "r\na\n2\n1\n" + name4096 + "\n",
         {},
         "",
         "Line longer than 4095 characters",
         name4096.substr(0, 4095)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir bin;
        for (const auto& name : cwd.list()) fs::remove_all(cwd / name);
        for (const auto& name : c.neighbours) cwd.write(name, precious);
        std::string file;
        harness::run_result r;
        if (c.argument_file) {
            std::string program = harness::install_copy(bin.path());
            file = fs::canonical(bin.path()).string() + "/sectr.arg";
            harness::write_file(file, c.content);
            r = harness::run({program}, {.env = {"KEDRIVE_A=" + image}, .cwd = cwd.path()});
        } else {
            file = "job.rsp";
            cwd.write(file, c.content);
            r = run({"@job.rsp"});
        }
        // A refused last line leaves four arguments: the banner, and nothing else is done.
        EXPECT_EQ(r.status, c.refusal.empty() ? 0 : 1);
        EXPECT_EQ(r.err, c.refusal.empty() ? ""
                                           : "ARG: " + c.refusal + " in '" + file +
                                                 "': " + c.shown + "\n" + harness::usage_text());
        strings expected = c.neighbours;
        if (!c.argument_file) expected.push_back("job.rsp");
        if (!c.made.empty()) {
            expected.push_back(c.made);
            EXPECT_EQ(cwd.read(c.made), sector(original, 2));
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(cwd.list(), expected);
        for (const auto& name : c.neighbours) EXPECT_EQ(cwd.read(name), precious);
        EXPECT_EQ(harness::read_file(image), original);
    }
}

// A file-exchange text is content: it is written whole, however long, and mode W writes
// its first 512 bytes.
TEST_F(FrontEndInput, FileExchangeTextsAreWrittenWhole) {
    const std::string text = std::string(3000, 't') + "~" + std::string(2000, 'u');
    struct Case {
        const char* arg;
        const char* file;
    };
    const Case cases[] = {
        {"~long.txt~", "long.txt"},
        {"~$LONG", "fileex01.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        std::string arg = c.arg;
        if (arg.back() == '~') arg += text;
        harness::write_file(image, original);
        auto r = run({"w", "a", "1", "1", arg}, {"LONG=" + text});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(cwd.read(c.file), text + "\n");
        std::string expected = original;
        expected.replace(sector_size, sector_size, text.substr(0, sector_size));
        EXPECT_EQ(harness::read_file(image), expected);
        fs::remove(cwd / c.file);
    }
}

// The work and pipe files of a run killed with SIGKILL are the user's own: the next run
// removes them first and makes its own, its substitution runs, and nothing of them stays.
// A link of such a name goes itself, its target untouched.
TEST_F(FrontEndInput, FilesOfAKilledRunAreRemovedFirst) {
    struct Case {
        const char* name;
        const char* left;
        bool link;
        std::string command;
    };
    const Case cases[] = {
        {"the first pipe file", "pipe01.tmp", false, "`echo data.bin#cat`"},
        {"the second pipe file", "pipe02.tmp", false, "`echo data.bin#cat#cat`"},
        {"a link as a pipe file", "pipe01.tmp", true, "`echo data.bin#cat`"},
        {"the work file", "~", false, "`echo data.bin`"},
    };
    const std::string data(sector_size, 'D');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::write_file(image, original);
        cwd.write("data.bin", data);
        cwd.write("victim.txt", precious);
        if (c.link) {
            ASSERT_EQ(symlink("victim.txt", (cwd / c.left).c_str()), 0);
        } else {
            cwd.write(c.left, "stale\n");
        }
        auto r = run({"w", "a", "1", "1", c.command});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(cwd.list(), (strings{"data.bin", "victim.txt"}));
        EXPECT_EQ(cwd.read("victim.txt"), precious);
        std::string expected = original;
        expected.replace(sector_size, sector_size, data);
        EXPECT_EQ(harness::read_file(image), expected);
    }
}

// In a sticky folder another user's file or link of a pipe file's name cannot be removed:
// the substitution is refused with the reason, nothing runs, and the planted name stays.
TEST_F(FrontEndInput, AnotherUsersPipeFileInAStickyFolderRefusesTheSubstitution) {
    harness::temp_dir root;
    chmod(root.path().c_str(), 0755);
    std::string program = harness::install_copy(root.path());
    chmod(program.c_str(), 0755);
    root.mkdir("shared");
    chmod((root / "shared").c_str(), 01777);
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a file");
        std::string planted = root / "shared/pipe01.tmp";
        fs::remove(planted);
        if (link) {
            ASSERT_EQ(symlink("/nonexistent", planted.c_str()), 0);
        } else {
            harness::write_file(planted, "theirs\n");
        }
        ASSERT_EQ(lchown(planted.c_str(), nobody, nobody), 0);
        auto r = harness::run({program, "`touch made#cat`"},
                              {.cwd = root / "shared", .uid = nobody - 1});
        EXPECT_EQ(r.status, 1);  // one argument: the banner follows
        EXPECT_EQ(r.err, "ARG: Cannot open file 'pipe01.tmp' (Operation not permitted)\n" +
                             harness::usage_text());
        EXPECT_EQ(root.list("shared"), strings{"pipe01.tmp"});
    }
}

// The matcher's "stack overflow" ends the run with status 1 in mid-expansion of a
// substitution's output: the work file, listed with the folder, goes as on every other
// exit. The output line (){255} is the expression ^(){255}$, whose empty group fills the
// matcher's area.
TEST_F(FrontEndInput, MatcherOverflowLeavesNoWorkFileBehind) {
    cwd.write("x.bin", "");
    auto r = run({"`printf \"\\050\\051\\173255\\175\\n\"`"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "stack overflow\n");
    EXPECT_EQ(cwd.list(), strings{"x.bin"});
    EXPECT_EQ(harness::read_file(image), original);
}

// CPU seconds the children of this process have used so far.
double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Once "More than 3000 arguments" is reported nothing more is taken: no later word is
// listed, no file-exchange file is written and no command runs. 100,000 words in a folder
// of 5,000 names then cost a small part of a second; the bound counts the CPU time of the
// run, which a loaded machine does not stretch as it stretches the wall clock.
TEST_F(FrontEndInput, NothingIsExpandedOnceTheListIsFull) {
    for (int i = 0; i < 5000; ++i) cwd.write("name" + std::to_string(i) + ".bin", "");
    strings words;
    for (int i = 0; i < 100000; ++i) words.push_back("w" + std::to_string(i));
    words.push_back("~after.txt~x");
    words.push_back("`touch made`");
    double before = children_cpu_seconds();
    auto r = run(words);
    double cpu = children_cpu_seconds() - before;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "More than 3000 arguments\n" + harness::usage_text());
    EXPECT_FALSE(cwd.exists("after.txt"));
    EXPECT_FALSE(cwd.exists("made"));
    EXPECT_LT(cpu, 5.0);
    EXPECT_EQ(harness::read_file(image), original);
}

}  // namespace
