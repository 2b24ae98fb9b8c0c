// Backquoted commands on the real command line: their output supplies the arguments of a
// sector write, so the image shows which arguments reached the command.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/text_pattern.h"

namespace {

using harness::run_sectr;
using strings = std::vector<std::string>;

const std::string sector_data = [] {
    std::string s(512, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('A' + i % 26);
    return s;
}();

// Files every run starts with in its current directory.
const strings start_files = {"dup.txt", "n.txt", "sec.bin"};

struct Outcome {
    harness::run_result result;
    std::string image;
    strings left;     // entries of the current directory afterwards
    std::string cwd;  // its path (gone by then)
};

// Runs sectr in a fresh directory holding start_files, with drive A on a 4-sector image.
Outcome run_in_scratch(const strings& args, strings env = {}) {
    harness::temp_dir cwd;
    harness::temp_dir drive;
    cwd.write("sec.bin", sector_data);
    cwd.write("n.txt", "1\n0\n");
    cwd.write("dup.txt", "1\n0\n1\n0\n");
    std::string image = drive.write("img", std::string(2048, '\0'));
    env.push_back("KEDRIVE_A=" + image);
    env.push_back("KEDEBUG=1");
    Outcome o;
    o.result = run_sectr(args, {.env = env, .cwd = cwd.path()});
    o.image = harness::read_file(image);
    o.left = cwd.list();
    o.cwd = cwd.path();
    return o;
}

std::string written_image() {
    return sector_data + std::string(1536, '\0');
}

TEST(Substitution, OutputSuppliesTheArgumentsOfTheCommand) {
    struct Case {
        const char* name;
        strings args;
        strings extra_left = {};  // files a command made on purpose
    };
    const Case cases[] = {
        {"two lines: prefix glued to the first, suffix to the last",
         {"w`printf 'x\\na'`:", "0", "1", "sec.bin"}},
        {"one line gets prefix and suffix", {"w", "a", "0", "1", "s`printf ec`.bin"}},
        {"no output adds nothing", {"w", "a", "`true`", "0", "1", "sec.bin"}},
        {"all arguments from one command", {"`printf '%s\\n' w a 0 1 sec.bin`"}},
        {"two commands joined by ; in order", {"`printf 'w\\na\\n';printf '0\\n1\\n'`", "sec.bin"}},
        {"a command with its own } adds nothing",
         {"w", "a", "0", "1", "`echo hi }own.txt`", "sec.bin"},
         {"own.txt"}},
        {"{ reads a file: sort{n.txt", {"w", "a", "`sort{n.txt`", "sec.bin"}},
        {"a# has one stage whose output goes to its pipe file",
         {"w", "a", "0", "1", "`echo junk#`", "sec.bin"}},
        {"a three-stage pipe", {"w", "a", "`cat dup.txt#sort#uniq`", "sec.bin"}},
        {"the command runs on over arguments",
         {"w", "a", "`printf", "'%s\\n'", "0", "1`", "sec.bin"}},
        {"a closing backquote at the start of an argument does not close",
         {"w", "a", "`echo", "0", "`", "1", "sec.bin#tr", "-s", "' '", "'\\n'"}},
        {"a failing command adds nothing and the run goes on",
         {"w", "a", "`false`", "0", "1", "sec.bin"}},
        {"a command's exit status is not looked at",
         {"w", "a", "0", "`sh -c 'exit 7'`", "1", "sec.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = run_in_scratch(c.args);
        EXPECT_EQ(o.result.status, 0);
        EXPECT_EQ(o.result.err, "     0\rReturn=0\n");
        EXPECT_EQ(o.result.out, "");
        EXPECT_TRUE(o.image == written_image());
        // Neither the work file ~, a pipe file nor do_arg.tmp stays.
        strings expected = start_files;
        expected.insert(expected.end(), c.extra_left.begin(), c.extra_left.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(o.left, expected);
    }
}

TEST(Substitution, ReadsIntoTheFileNamedByTheOutput) {
    struct Case {
        const char* name;
        strings args;
        strings env;
        std::string file;  // the file the sector is read into
    };
    const Case cases[] = {
        // The reference is replaced first; the backquote of its value closes the command
        // and the rest of the value is the suffix: echo a, then the argument ab.
        {"a backquote in a variable's value closes the command",
         {"r", "a", "0", "1", "`echo", "$V"},
         {"V=a`b"},
         "ab"},
        // The last stage's line "cat<81 blanks> <pipe01.tmp>>~" has 99 characters; the
        // quotes the shell gets around ~ do not count.
        {"a last stage line of 99 characters",
         {"r", "a", "0", "1", "`echo abc#cat" + std::string(81, ' ') + "`"},
         {},
         "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = run_in_scratch(c.args, c.env);
        EXPECT_EQ(o.result.status, 0);
        EXPECT_EQ(o.result.err, "     0\rReturn=0\n");
        strings expected = start_files;
        expected.push_back(c.file);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(o.left, expected);
    }
}

TEST(Substitution, TracesShowTheSettingsAndEveryCommandLine) {
    auto o = run_in_scratch({"w", "a", "`cat dup.txt#sort#uniq;echo sec.bin`"}, {"KESHOWARG=1"});
    EXPECT_EQ(o.result.status, 0);
    // The words that name no file are tried as patterns, which the trace shows too. The work
    // and pipe files are handed to the shell by their full paths, quoted.
    auto in_cwd = [&o](const char* name) { return "'" + o.cwd + "/" + name + "'"; };
    EXPECT_EQ(o.result.err,
              "EXP: in: w out: ^w$\n"
              "EXP: in: a out: ^a$\n"
              "do_arg: pipe=#, sep=;, in={, out=}, fex=~, wrk=~\n"
              "do_arg_sys: cat dup.txt >" +
                  in_cwd("pipe01.tmp") + "\n" + "do_arg_sys: sort <" + in_cwd("pipe01.tmp") + ">" +
                  in_cwd("pipe02.tmp") + "\n" + "do_arg_sys: uniq <" + in_cwd("pipe02.tmp") + ">>" +
                  in_cwd("~") + "\n" + "do_arg_sys: echo sec.bin >>" + in_cwd("~") + "\n" +
                  "EXP: in: 0 out: ^0$\n"
                  "EXP: in: 1 out: ^1$\n"
                  "     0\rReturn=0\n");
    EXPECT_TRUE(o.image == written_image());
    EXPECT_EQ(o.left, start_files);
}

TEST(Substitution, WorkFileTildeIsNeverTheHomeDirectory) {
    harness::temp_dir home;
    auto o = run_in_scratch({"`printf '%s\\n' w a 0 1 sec.bin`"}, {"HOME=" + home.path()});
    EXPECT_EQ(o.result.status, 0);
    EXPECT_TRUE(o.image == written_image());
    EXPECT_EQ(home.list(), strings{});
    EXPECT_EQ(o.left, start_files);
}

TEST(Substitution, WrongOrMissingArgumentsLeaveTheImageAlone) {
    struct Case {
        const char* name;
        strings args;
        std::string err;
    };
    const std::string prefix(101, 'w');
    const Case cases[] = {
        // Output lines are one argument each, so only four arguments reach the command: the
        // banner, and nothing written.
        {"a line holding spaces stays one argument", {"w", "a", "`echo 0 1`", "sec.bin"}, ""},
        {"a too long prefix refuses the substitution",
         {prefix + "`echo a`", "a", "0", "1", "sec.bin"},
         "do_arg: Prefix longer than 100 characters: " + prefix + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = run_in_scratch(c.args);
        EXPECT_EQ(o.result.status, 1);
        EXPECT_EQ(o.result.err, c.err + harness::usage_text());
        EXPECT_TRUE(o.image == std::string(2048, '\0'));
        EXPECT_EQ(o.left, start_files);
    }
}

TEST(Substitution, OutputPatternsAreExpandedToNames) {
    harness::temp_dir cwd;
    harness::temp_dir drive;
    cwd.write("sec.c", sector_data);
    std::string image = drive.write("img", std::string(2048, '\0'));
    // The shell prints *.c itself; the front end expands it to the one C file.
    auto r = run_sectr({"w", "a", "0", "1", "`printf '%s\\n' '*.c'`"},
                       {.env = {"KEDRIVE_A=" + image, "KEDEBUG=1"}, .cwd = cwd.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "     0\rReturn=0\n");
    EXPECT_TRUE(harness::read_file(image) == written_image());
    EXPECT_EQ(cwd.list(), strings{"sec.c"});
}

}  // namespace

namespace {

// Two runs at once, the second started while the first one's command runs: each takes the
// sector its own command names, whether they share a folder or only the work file that a
// configuration file names. The second waits for the work file the first holds; neither
// removes the other's.
TEST(Substitution, TwoRunsAtOnceKeepTheirOwnWorkFiles) {
    struct Case {
        const char* name;
        bool shared_config;  // the runs in two folders, the work file named by kestrel.cfg
    };
    const Case cases[] = {{"one folder", false}, {"a work file named by kestrel.cfg", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir program_dir, work_dir, first_dir, second_dir, drive;
        std::string program = harness::install_copy(program_dir.path());
        if (c.shared_config) {
            program_dir.write("kestrel.cfg", "WRK=" + work_dir.path() + "/sectr.work\n");
        }
        const std::string& second_cwd = c.shared_config ? second_dir.path() : first_dir.path();
        first_dir.write("a.bin", std::string(512, 'a'));
        harness::write_file(second_cwd + "/b.bin", std::string(512, 'b'));
        std::string image = drive.write("img", std::string(2001 * 512, '\0'));
        auto run = [&](const std::string& cwd, const std::string& command, const char* file) {
            return harness::run({program, "W", "A", command, "1", file},
                                {.env = {"KEDRIVE_A=" + image}, .cwd = cwd});
        };
        harness::run_result first, second;
        std::thread first_run(
            [&] { first = run(first_dir.path(), "`sh -c \"echo 5 && sleep 1\"`", "a.bin"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        second = run(second_cwd, "`sh -c \"echo 2000 && sleep 0.2\"`", "b.bin");
        first_run.join();
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(second.status, 0);
        std::string expected(2001 * 512, '\0');
        expected.replace(5 * 512, 512, std::string(512, 'a'));
        expected.replace(2000 * 512, 512, std::string(512, 'b'));
        EXPECT_TRUE(harness::read_file(image) == expected);
        EXPECT_EQ(work_dir.list(), strings{});
        EXPECT_EQ(first_dir.list(),
                  (c.shared_config ? strings{"a.bin"} : strings{"a.bin", "b.bin"}));
    }
}

// The files a substitution makes itself are neither opened nor closed through the traced
// stream wrappers; every stream it opens is traced both when opened and when closed.
TEST(Substitution, StreamTracesComeInPairs) {
    harness::temp_dir cwd;
    auto r = run_sectr({"`echo", "a#cat`"}, {.env = {"KEDEBUG=2"}, .cwd = cwd.path()});
    EXPECT_EQ(r.status, 1);  // one argument: the banner
    const text_pattern opened(
        "fopen_: \\(fn=[^\n]* \\([0-9a-f]+\\), fm=[^ ]+ \\([0-9a-f]+\\)\\) = "
        "([0-9a-f]+),([0-9-]+)\n");
    const text_pattern closed("fclose_\\(([0-9a-f]+),([0-9-]+)\\) = 0\n");
    std::multiset<std::string> open_streams, closed_streams;
    for (const auto& g : opened.every_match(r.err)) {
        if (g[1] != "0") open_streams.insert(g[1] + "," + g[2]);
    }
    for (const auto& g : closed.every_match(r.err)) closed_streams.insert(g[1] + "," + g[2]);
    EXPECT_FALSE(open_streams.empty());  // the work file, read back
    EXPECT_EQ(closed_streams, open_streams) << r.err;
    EXPECT_EQ(cwd.list(), strings{});
}

}  // namespace
