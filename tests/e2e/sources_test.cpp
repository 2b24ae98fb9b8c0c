// The front end's sources of arguments, seen through the real command: a copy of sectr
// with a kestrel.cfg and a sectr.arg beside it writes a file onto sector 1 of an image, so
// the exit status, the messages and the image show which five arguments arrived.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/text_pattern.h"

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

// The image is four of these sectors, and sector() slices the image in steps of this size.
constexpr size_t sector_size = 512;
// This fills exactly one sector, so sector(1) equals it only when a run wrote the data file there.
const std::string data(sector_size, 'D');
// This is passed as the uid to run(), so the copy runs as a user other than the test's; the tests
// that do this first call open_to_everyone().
constexpr int nobody = 65534;

class Sources : public testing::Test {
  protected:
    void SetUp() override {
        // Expected messages embed root, and so do KEDRIVE_A and the chmod paths, so the path is
        // made canonical once here.
        root = fs::canonical(dir.path()).string();
        // The copy goes into root, where the tests also write kestrel.cfg and sectr.arg, so both
        // sit beside it; open_to_everyone() reaches it as root + "/sectr".
        program = harness::install_copy(root);
        // These are four zero sectors, so any data found in sector 1 was put there by the run.
        dir.write("disk.img", std::string(4 * sector_size, '\0'));
        dir.write("data.bin", data);
    }

    // Runs the copy in the temp directory (or cwd) with the image as drive A.
    harness::run_result run(const strings& args, strings env = {}, std::string cwd = "",
                            int uid = -1) {
        strings argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        // KEDRIVE_A is appended after the caller's variables, so every run has the image as drive
        // A.
        env.push_back("KEDRIVE_A=" + root + "/disk.img");
        // An empty cwd means the temp directory, which is where data.bin and the relative file
        // names in the arguments are found.
        return harness::run(argv, {.env = env, .cwd = cwd.empty() ? root : cwd, .uid = uid});
    }
    // For example, sector(1) is bytes 512 to 1023 of the image as it is on disk after the run.
    std::string sector(int n) const {
        return dir.read("disk.img").substr(static_cast<size_t>(n) * sector_size, sector_size);
    }
    std::string config_message(const std::string& kind, const std::string& line) const {
        return "exp: " + kind + " in '" + root + "/kestrel.cfg': " + line + "\n";
    }
    // Lets another user run the copy, write the image and read the data file.
    void open_to_everyone() const {
        // The empty name stands for root itself, so another user can enter the directory as well
        // as use the three files.
        for (const char* name : {"", "/sectr", "/disk.img", "/data.bin"}) {
            ASSERT_EQ(chmod((root + name).c_str(), 0777), 0);
        }
    }

    harness::temp_dir dir;
    std::string root;
    std::string program;
};

// Five arguments write one sector: mode w on drive a at sector 1, with one sector taken from
// data.bin.
const strings write_data = {"w", "a", "1", "1", "data.bin"};

TEST_F(Sources, ConfigurationSeparatorSplitsTheDefaultArguments) {
    struct Case {
        const char* name;
        std::string config;
        std::string messages;
    };
    const Case cases[] = {
        {"plain character", "SEP=|\n", ""},
        {"hexadecimal", "SEP=\\7c\n", ""},
        {"later line wins, comments pass", "# machine settings\nSEP=,\nSEP=|\n", ""},
        {"bad lines reported, the rest read", "SEP=\\7\nBOGUS=1\nSEP=|\r\n",
         config_message("Invalid hex number", "SEP=\\7") +
             config_message("Incorrect command", "BOGUS=1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The image is reset for each case, so sector(1) shows what this case wrote and not an
        // earlier one.
        dir.write("disk.img", std::string(4 * sector_size, '\0'));
        dir.write("kestrel.cfg", c.config);
        // No command-line arguments are given, so the five arguments come only from KESECTR, and
        // they split into five only if the configured SEP is '|'.
        auto r = run({}, {"KESECTR=w|a|1|1|data.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.messages + "Adding default environment: $KESECTR=w|a|1|1|data.bin\n");
        EXPECT_EQ(sector(1), data);
    }
}

TEST_F(Sources, ConfigurationExchangeCharacter) {
    dir.write("kestrel.cfg", "FEX=+\n");
    // With FEX set to '+', the text after the second '+' goes into out.txt with a newline added,
    // and that name becomes the argument. Reading a sector from it is expected to end in status 5.
    auto r = run({"w", "a", "1", "1", "+out.txt+hello"}, {"KEDEBUG=1"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "Read Error in 'out.txt'\nReturn=5\n");
    EXPECT_EQ(dir.read("out.txt"), "hello\n");

    r = run({"w", "a", "1", "1", "~data.bin"}, {"KEDEBUG=1"});  // '~' is now ordinary
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "Cannot open file '~data.bin' (No such file or directory)\nReturn=4\n");
}

TEST_F(Sources, ConfigurationCharactersOfCommandSubstitution) {
    // OUT is given in hex notation, and the trace below must show it as the same character as the
    // others written plainly.
    dir.write("kestrel.cfg", "PIPE=|\nIN=<\nOUT=\\3e\nWRK=work.tmp\nSEP=,\nFEX=+\n");
    auto r = run({"`echo", "x`"}, {"KESHOWARG=1"});
    // Builds without the do_arg trace skip the test instead of failing it.
    if (r.err.find("do_arg: ") == std::string::npos) {
        GTEST_SKIP() << "command substitution does not trace its settings in this build";
    }
    EXPECT_NE(r.err.find("do_arg: pipe=|, sep=,, in=<, out=>, fex=+, wrk=work.tmp\n"),
              std::string::npos)
        << r.err;
}

TEST_F(Sources, DefaultsThenArgumentFileThenCommandLine) {
    // The default supplies the first two arguments, this file the next two and the command line
    // the last one, and the run needs all five in that order.
    dir.write("sectr.arg", "1\r\n1\r\n");
    auto r = run({"data.bin"}, {"KESECTR=!w;a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sector(1), data);
}

TEST_F(Sources, ResponseFiles) {
    struct Case {
        const char* name;
        std::string content;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"carriage returns and line feeds", "w\r\na\r\n1\r\n1\r\ndata.bin\r\n", 0,
         "     1\rReturn=0\n"},
        {"empty line as the file name", "w\r\na\r\n1\r\n1\r\n\r\n", 4,
         "fopen: fn == \"\"\nCannot open file '' (No such file or directory)\nReturn=4\n"},
        {"nested response file taken literally", "w\na\n1\n1\n@other.rsp\n", 4,
         "Cannot open file '@other.rsp' (No such file or directory)\nReturn=4\n"},
    };
    // This file exists, so the third case's failure shows that '@other.rsp' was used as a literal
    // name and not opened as a response file.
    dir.write("other.rsp", "data.bin\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("args.rsp", c.content);
        auto r = run({"@args.rsp"}, {"KEDEBUG=1"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    // Only the first case writes; the other two fail before writing, so the sector still holds the
    // first case's data.
    EXPECT_EQ(sector(1), data);
}

TEST_F(Sources, EnvironmentReferences) {
    dir.write("my data;1.bin", data);
    // An undefined %NAME% reference expands to an empty argument, which then fails as an empty
    // file name.
    auto r = run({"w", "a", "1", "1", "%UNDEFINED%"}, {"KEDEBUG=1"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err,
              "fopen: fn == \"\"\nCannot open file '' (No such file or directory)\nReturn=4\n");

    // One argument, not split at the separator or the space.
    r = run({"w", "a", "1", "1", "$name"}, {"NAME=my data;1.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sector(1), data);
}

TEST_F(Sources, FileExchange) {
    struct Case {
        const char* name;
        std::string arg;
        std::string file;
        std::string content;
    };
    const Case cases[] = {
        {"numbered", "~hello", "fileex01.tmp", "hello\n"},
        {"named", "~name~text", "name", "text\n"},
        {"empty name field", "~~text", "fileex01.tmp", "~text\n"},
        {"environment value", "~$VAR", "fileex01.tmp", "from the environment\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case makes the numbered search start free at fileex01.tmp.
        harness::temp_dir cwd;
        auto r =
            run({"w", "a", "1", "1", c.arg}, {"KEDEBUG=1", "VAR=from the environment"}, cwd.path());
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.err, "Read Error in '" + c.file + "'\nReturn=5\n");
        EXPECT_EQ(cwd.read(c.file), c.content);
    }
}

// The numbered file is created through the traced open: a taken name is passed over
// without an open, the free one shows the open that a plain fopen_ in mode "wb" shows.
TEST_F(Sources, NumberedExchangeFileShowsItsOpenTrace) {
    harness::temp_dir cwd;
    // Taking number 01 forces the search on to fileex02.tmp.
    cwd.write("fileex01.tmp", "taken\n");
    auto r = run({"w", "a", "1", "1", "~hello"}, {"KEDEBUG=2"}, cwd.path());
    EXPECT_EQ(r.status, 5);
    // This matches the hex pointer values in the trace, which change from run to run.
    const std::string address = "[0-9a-f]+";
    auto open = [&](const std::string& name, const std::string& mode, const std::string& result) {
        return "fopen_: \\(fn=" + name + " \\(" + address + "\\), fm=" + mode + " \\(" + address +
               "\\)\\) = " + result + "\n";
    };
    std::string stream = address + ",[0-9]+";
    // The expected order is: a failed open of the configuration (result 0,-1), a write open and
    // close of the exchange file, then a read open and close.
    text_pattern expected(open(root + "/kestrel\\.cfg", "rb", "0,-1") +
                          open("fileex02\\.tmp", "wb", stream) + "fclose_\\(" + stream +
                          "\\) = 0\n" + open("fileex02\\.tmp", "rb", stream) + "fclose_\\(" +
                          stream + "\\) = 0\nRead Error in 'fileex02\\.tmp'\nReturn=5\n");
    EXPECT_TRUE(expected.matches(r.err)) << r.err;
    EXPECT_EQ(cwd.read("fileex01.tmp"), "taken\n");
    EXPECT_EQ(cwd.read("fileex02.tmp"), "hello\n");
}

// Sources that cannot be used are reported (or passed over) and the run goes on.
TEST_F(Sources, BadInputIsReportedAndTheRunGoesOn) {
    dir.mkdir("folder");
    struct Case {
        const char* name;
        std::string config;
        strings args;
        strings env;
        std::string err;
    };
    const std::string defaults = "KESECTR=w|a|1|1|data.bin";
    // The over-long SEP line draws no message, yet the defaults still split at '|'. The Q line is
    // reported cut to its first 128 characters.
    const Case cases[] = {
        {"lines of 10,000 characters",
         "SEP=|" + std::string(10'000, 'x') + "\nQ=" + std::string(9'998, 'q') + "\n",
         {},
         {defaults},
         config_message("Incorrect command", "Q=" + std::string(126, 'q')) +
             "Adding default environment: " + "$" + defaults + "\n"},
        {"response file that is a directory",
         "",
         {"w", "a", "@folder", "1", "1", "data.bin"},
         {},
         "ARG: Cannot open file 'folder' (Is a directory)\n"},
        {"exchange target that cannot be made",
         "",
         {"w", "a", "~folder~text", "~/proc/none/x~t", "1", "1", "data.bin"},
         {},
         "ARG: Cannot open file 'folder' (Is a directory)\n"
         "ARG: Cannot open file '/proc/none/x' (No such file or directory)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("disk.img", std::string(4 * sector_size, '\0'));
        dir.write("kestrel.cfg", c.config);
        auto r = run(c.args, c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(sector(1), data);
    }
}

TEST_F(Sources, BinaryConfigurationFileOnlyDrawsMessages) {
    // The program's own binary serves as a configuration file full of unreadable lines.
    fs::copy_file(program, root + "/kestrel.cfg");
    auto r = run(write_data);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sector(1), data);
    for (size_t start = 0; start < r.err.size();) {
        EXPECT_EQ(r.err.compare(start, 5, "exp: "), 0) << r.err.substr(start, 80);
        // When the last line lacks '\n', find returns npos, adding one wraps to 0, and the break
        // below ends the loop.
        start = r.err.find('\n', start) + 1;
        if (start == 0) break;
    }
}

TEST_F(Sources, UnreadableConfigurationFileIsPassedOver) {
    dir.write("kestrel.cfg", "SEP=|\n");
    // Mode 0 blocks only users other than root, so the run goes as nobody. Its ';' default splits
    // without the '|' that the unread file would set.
    ASSERT_EQ(chmod((root + "/kestrel.cfg").c_str(), 0), 0);
    open_to_everyone();
    auto r = run({}, {"KESECTR=!w;a;1;1;data.bin"}, "", nobody);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sector(1), data);
}

// In a directory the user cannot write, the numbered search ends at the first failure
// with its reason instead of trying every number.
TEST_F(Sources, NumberedExchangeFileInReadOnlyDirectory) {
    dir.mkdir("locked");
    open_to_everyone();
    // Locked is made read-only after open_to_everyone(), which leaves it out, so nobody can enter
    // it but not create files there.
    ASSERT_EQ(chmod((root + "/locked").c_str(), 0555), 0);
    // The '~text' argument fails and is dropped, and '../data.bin' reaches the data file from
    // inside locked.
    auto r = run({"w", "a", "1", "~text", "1", "../data.bin"}, {}, root + "/locked", nobody);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ARG: Cannot open file 'fileex01.tmp' (Permission denied)\n");
    EXPECT_EQ(sector(1), data);
}

}  // namespace
