// Expansion of one argument through the driver: the arguments go in through do_arg in a
// temporary directory and arg_list shows what came out.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "args/front_end.h"
#include "dir/dir.h"
#include "runtime/runtime.h"
#include "tests/args/driver_support.h"
#include "tests/support/harness.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using strings = std::vector<std::string>;

std::string lowered(std::string s) {
    for (char& c : s) c = ascii_lower(c);
    return s;
}

// An independent model of the listing order: names compared byte by byte with a–z read
// as A–Z, a name before the longer names that begin with it.
strings sorted_without_case(strings n) {
    auto key = [](std::string s) {
        for (char& c : s)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return s;
    };
    std::sort(n.begin(), n.end(),
              [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    return n;
}

// Lowered names of a directory without . and .., in the host's order.
strings host_names(const std::string& path) {
    strings out;
    DIR* d = opendir(path.c_str());
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(lowered(n));
    }
    closedir(d);
    return out;
}

strings prefixed(const std::string& prefix, const strings& names) {
    strings out;
    for (const auto& n : names) out.push_back(prefix + n);
    return out;
}

class ExpandTest : public testing::Test {
  protected:
    void SetUp() override {
        arg_settings() = arg_settings_record{};
        setenv("TEMP", work.path().c_str(), 1);
        for (const char* v : {"KESHOWARG", "KENOSORT"}) unsetenv(v);
        set_switches(0, 0, 0);
        for (const char* f : {"foo.c", "bar.h", "!x", "Abc.TXT", "alpha.h", "sub/foo.c", "sub/x.h",
                              "A_Name_Longer_Than_Twelve.c"})
            dir.write(f, "");
        dir.mkdir("old.c");
    }
    void TearDown() override {
        for (const char* v : {"KESHOWARG", "KENOSORT", "TEMP"}) unsetenv(v);
        set_switches(0, 0, 0);
        EXPECT_TRUE(work.list().empty()) << "work file left behind";
    }
    // The entries after the program's path that do_arg makes of args.
    strings expand(strings args) { return harness::run_do_arg(dir / "bin/sectr", std::move(args)); }
    harness::temp_dir dir;
    harness::temp_dir work;  // TEMP
    harness::current_dir cwd{dir.path()};
};

TEST_F(ExpandTest, PatternsQuotesAndInversion) {
    struct Case {
        const char* name;
        std::string arg;
        strings expected;
    };
    const Case cases[] = {
        {"directories are entries too", "*.c", {"a_name_longer_than_twelve.c", "foo.c", "old.c"}},
        {"capitals match no lowered name", "*.C", {"*.C"}},
        {"quoted", "'*.c", {"*.c"}},
        {"quoted, closing quote dropped", "'*.c'", {"*.c"}},
        {"subdirectory", "sub/*.c", {"sub/foo.c"}},
        {"subdirectory by backslash", "sub\\*.c", {"sub/foo.c"}},
        {"subdirectory typed in capitals, stored lowered", "SUB/*.c", {"sub/foo.c"}},
        {"dot directory gives bare names",
         "./*.c",
         {"a_name_longer_than_twelve.c", "foo.c", "old.c"}},
        {"wildcard in the directory part", "s*/x.h", {"s*/x.h"}},
        {"inversion", "!*.c", {"!x", "abc.txt", "alpha.h", "bar.h", "sub"}},
        {"inversion with keep expression", "!*.c!a*", {"abc.txt", "alpha.h"}},
        {"inversion alone takes everything",
         "!",
         {"!x", "abc.txt", "alpha.h", "a_name_longer_than_twelve.c", "bar.h", "foo.c", "old.c",
          "sub"}},
        {"escaped inversion character", "\\!x", {"!x"}},
        {"nothing matches", "*.xyz", {"*.xyz"}},
        {"empty argument", "", {""}},
        {"class of the expression syntax", "[ab]*.h", {"alpha.h", "bar.h"}},
        {"question mark", "fo?.c", {"foo.c"}},
        {"escaped star, no such name: as typed", "a/\\*", {"a/\\*"}},
        {"trailing quote removed", "foo.c'", {"foo.c"}},
        {"existing name typed in capitals", "SUB\\FOO.C", {"sub/foo.c"}},
        {"long name with capitals matched lowered", "a_name*", {"a_name_longer_than_twelve.c"}},
        {"pattern with capitals", "A_Name*", {"A_Name*"}},
        {"leading spaces of the pattern", "  fo?.c", {"foo.c"}},
        {"two colons: stored unchanged", "x:y:*", {"x:y:*"}},
        {"another drive", "d:*.c", {"d:/*.c"}},
        {"bad expression", "a(*", {"a(*"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expand({c.arg}), c.expected);
    }
}

// A directory of names in every case, case twins among them: the names come lowered, in
// the order of the listing, whatever the spelling on disk.
TEST_F(ExpandTest, NamesOfEveryCaseComeLoweredInTheListingsOrder) {
    harness::temp_dir mixed;
    std::mt19937 rng(28);
    for (int i = 0; i < 300; ++i) {
        std::string name;
        for (int k = 0; k < 8; ++k) name += static_cast<char>((rng() % 2 ? 'a' : 'A') + rng() % 26);
        name += "-" + std::to_string(i % 100) + ".Bin";
        mixed.write(name, "");
        if (i % 50 == 0) {  // a twin: the same name in other capitals
            for (char& c : name) c = static_cast<char>(c ^ (c >= 'A' ? 0x20 : 0));
            mixed.write(name, "");
        }
    }
    // The names exist, so the whole of each is stored lowered, its directory part too.
    const std::string path = mixed.path(), stored = lowered(path) + "/";
    EXPECT_EQ(expand({path + "/*"}), prefixed(stored, sorted_without_case(host_names(path))));
    strings selected;
    for (const auto& n : sorted_without_case(host_names(path))) {
        if (n.size() > 7 && n.substr(n.size() - 7) == "-42.bin") selected.push_back(stored + n);
    }
    ASSERT_EQ(selected.size(), 3u);
    EXPECT_EQ(expand({path + "/*-42.bin"}), selected);
}

TEST_F(ExpandTest, TrailingBackquoteOfALineIsRemoved) {
    // A backquote on the command line opens a substitution; lines of files reach the
    // expansion as they stand.
    dir.write("bq.rsp", "fo?.c`\n");
    EXPECT_EQ(expand({"@bq.rsp"}), strings{"foo.c"});
}

TEST_F(ExpandTest, ExistingNamesAreStoredWhole) {
    // Wildcard characters are ordinary in host names: the file named is the file stored.
    dir.write("w[1]*.bin", "");
    EXPECT_EQ(expand({"w[1]*.bin"}), strings{"w[1]*.bin"});
    EXPECT_EQ(expand({"'W[1]*.BIN"}), strings{"w[1]*.bin"});
    // A star in a name is matched with a class. A doubled backslash hands the star over
    // as the expression's repetition (^a*$), which the name a* does not satisfy.
    dir.write("a*", "");
    EXPECT_EQ(expand({"a[*]", "a\\\\*", "a/\\*", "a*"}), (strings{"a*", "a\\\\*", "a/\\*", "a*"}));
}

TEST_F(ExpandTest, BackslashHandsTheNextCharacterOverUnconverted) {
    for (const char* f : {"a+b", "a.b", "a?b", "aab", "ab", "axb", "x", "x*", "xxx", "x\\"})
        dir.write(std::string("esc/") + f, "");
    struct Case {
        const char* name;
        std::string arg;  // as typed
        std::string trace;
        strings expected;
    };
    const Case cases[] = {
        {"a plus repeats", "esc/a\\\\+b", "EXP: in: a\\+b out: ^a+b$\n", {"esc/aab", "esc/ab"}},
        {"a dot is any character",
         "esc/a\\\\.b",
         "EXP: in: a\\.b out: ^a.b$\n",
         {"esc/a+b", "esc/a.b", "esc/a?b", "esc/aab", "esc/axb"}},
        {"a star repeats the character before it",
         "esc/x\\\\*",
         "EXP: in: x\\* out: ^x*$\n",
         {"esc/x", "esc/xxx"}},
        {"a class takes a literal star", "esc/x[*]", "EXP: in: x[*] out: ^x[.*]$\n", {"esc/x*"}},
        {"a question mark is literal in the expression",
         "esc/a\\\\?b",
         "EXP: in: a\\?b out: ^a?b$\n",
         {"esc/a?b"}},
        {"the keep field of an inversion pattern",
         "!esc/*.c!a\\+b",
         "INV: in: a\\+b out: ^a+b$\nEXP: in: *.c out: ^.*\\.c$\n",
         {"esc/aab", "esc/ab"}},
        {"a single backslash at the end stands for itself",
         "esc/x/\\",
         "EXP: in: x\\ out: ^x\\\\$\n",
         {"esc/x\\"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("KESHOWARG", "", 1);
        CaptureStderr();
        strings out = expand({c.arg});
        EXPECT_EQ(GetCapturedStderr(), c.trace);
        EXPECT_EQ(out, c.expected);
    }
}

TEST_F(ExpandTest, JoinedNamesExistAndAreLowered) {
    // The directory as typed and the name as listed differ in case from the host's names:
    // the joined path still names the file, so it is stored lowered.
    for (const char* f : {"Mixed/Foo.C", "Mixed/BAR.c", "Mixed/other.h"}) dir.write(f, "");
    EXPECT_EQ(expand({"MIXED/*.c", "mixed\\f*"}),
              (strings{"mixed/bar.c", "mixed/foo.c", "mixed/foo.c"}));
}

TEST_F(ExpandTest, NamesBesideATwinDirectoryKeepTheirCase) {
    // SUB/ and sub/ side by side: lowered, SUB/a.c would name sub/a.c, which does not exist,
    // and SUB/b.c would name the other b.c. Such names are stored as typed.
    dir.write("SUB/a.c", "");
    dir.write("SUB/b.c", "upper");
    dir.write("sub/b.c", "lower");
    EXPECT_EQ(expand({"SUB/*.c", "SUB/a.c", "SUB\\A.C", "SUB/b.c", "sub/b.c"}),
              (strings{"SUB/a.c", "SUB/b.c", "SUB/a.c", "SUB\\A.C", "SUB/b.c", "sub/b.c"}));
    // A twin made between two arguments counts for the second.
    dir.write("Late/a.c", "");
    EXPECT_EQ(expand({"Late/*.c", "`mkdir late`", "Late/a.c"}), (strings{"late/a.c", "Late/a.c"}));
}

TEST_F(ExpandTest, RootAndHostDrive) {
    strings root = sorted_without_case(host_names("/"));
    EXPECT_EQ(expand({"/*"}), prefixed("/", root));
    EXPECT_EQ(expand({"c:*"}), prefixed("c:/", root));
    EXPECT_EQ(expand({"c:*.no-such-name"}), strings{"c:/*.no-such-name"});
}

TEST_F(ExpandTest, TracesUnderKeshowarg) {
    setenv("KESHOWARG", "", 1);
    CaptureStderr();
    expand({"!*.c!a*", "x*", "s*/y"});
    EXPECT_EQ(GetCapturedStderr(),
              "INV: in: a* out: ^a.*$\n"
              "EXP: in: *.c out: ^.*\\.c$\n"
              "EXP: in: x* out: ^x.*$\n");
}

TEST_F(ExpandTest, OneListingServesTheWordsOfOneDirectory) {
    set_switches(3, 0, 0);
    CaptureStderr();
    strings out = expand({"w", "a", "0", "18", "f*.c", "sub/*", "*.h"});
    std::string err = GetCapturedStderr();
    EXPECT_EQ(out,
              (strings{"w", "a", "0", "18", "foo.c", "sub/foo.c", "sub/x.h", "alpha.h", "bar.h"}));
    // "." is listed twice (before and after sub), sub once: 10 + 4 + 10 entries traced.
    size_t traces = 0;
    for (size_t p = 0; (p = err.find("dir_open: ", p)) != std::string::npos; ++p) ++traces;
    EXPECT_EQ(traces, 24u);
}

TEST_F(ExpandTest, FileMadeBetweenTwoPatternsIsNotSeen) {
    strings out = expand({"x*", "~hello", "fileex*", "sub/*.c", "fileex*"});
    EXPECT_EQ(out, (strings{"x*", "fileex01.tmp", "fileex*", "sub/foo.c", "fileex01.tmp"}));
}

// Names come in the listing's order whether the listing stays in memory or goes through a
// work file (a budget of 4 KiB through the reader's test seam), for patterns with and
// without a first literal character and for inversions.
TEST_F(ExpandTest, LargeDirectoriesComeBackInOrder) {
    struct Case {
        long files;
        size_t budget;  // 0: the default
        bool nosort;
    };
    const Case cases[] = {{197, 0, false},      {198, 4096, false}, {19998, 0, false},
                          {19998, 4096, false}, {450, 0, true},     {450, 4096, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.files) + " files, budget " + std::to_string(c.budget) +
                     (c.nosort ? ", KENOSORT" : ""));
        std::string sub = "n" + std::to_string(c.files);
        if (!dir.exists(sub)) {
            for (long i = 0; i < c.files; ++i) {
                // Mixed case, long names, and a tenth of them match the pattern.
                std::string name = (i % 10 ? "Other_" : "Hit_") +
                                   std::to_string(i * 7919 % 100003) +
                                   (i % 3 ? ".Bin" : "_with_a_long_tail.bin");
                dir.write(sub + "/" + name, "");
            }
        }
        strings names = host_names(dir / sub);
        if (!c.nosort) names = sorted_without_case(names);
        auto kept = [&](auto keep) {
            strings out;
            for (const auto& n : names)
                if (keep(n)) out.push_back(sub + "/" + n);
            return out;
        };
        const strings hits = kept([](const std::string& n) { return n.rfind("hit_", 0) == 0; });
        const strings ones =
            kept([](const std::string& n) { return n.find("_1") != std::string::npos; });
        if (c.nosort) setenv("KENOSORT", "1", 1);
        dir_listing_budget_override(c.budget);
        EXPECT_EQ(expand({sub + "/h*"}), hits);
        EXPECT_EQ(expand({sub + "/*_1*"}), ones);
        EXPECT_EQ(expand({"!" + sub + "/o*"}), hits);
        dir_listing_budget_override(0);
        unsetenv("KENOSORT");
    }
}

// A pattern that selects more names than the list holds stores the first ones of the
// listing.
TEST_F(ExpandTest, AFullListHoldsTheFirstNamesOfTheListing) {
    for (long i = 0; i < 3500; ++i) dir.write("many/N" + std::to_string(i * 7919 % 10007), "");
    strings names;
    for (const auto& n : sorted_without_case(host_names(dir / "many")))
        names.push_back("many/" + n);
    for (size_t budget : {size_t{0}, size_t{4096}}) {
        SCOPED_TRACE(budget);
        dir_listing_budget_override(budget);
        std::string argv0 = dir / "bin/sectr", pattern = "many/*";
        char* argv[] = {argv0.data(), pattern.data(), nullptr};
        CaptureStderr();
        do_arg(2, argv);
        EXPECT_EQ(GetCapturedStderr(), "More than 3000 arguments\n");
        strings out(arg_list() + 1, arg_list() + 3000);  // entry 0 is the program's path
        EXPECT_EQ(out, strings(names.begin(), names.begin() + 2999));
    }
    dir_listing_budget_override(0);
}

TEST_F(ExpandTest, WorkFileFailureFallsBackToTheLiteral) {
    for (long i = 0; i < 198; ++i) dir.write("big/f" + std::to_string(i), "");
    std::string not_a_dir = work.write("plain", "");
    setenv("TEMP", not_a_dir.c_str(), 1);
    dir_listing_budget_override(999);  // 200 records of 5 bytes are over it
    CaptureStderr();
    EXPECT_EQ(expand({"big/f1*", "big/f2*"}), (strings{"big/f1*", "big/f2*"}));
    // The failed listing is not tried again for the same directory.
    EXPECT_EQ(GetCapturedStderr(), "dir: TEMP is set to invalid directory: " + not_a_dir + "\n");
    dir_listing_budget_override(0);
    setenv("TEMP", work.path().c_str(), 1);
    ASSERT_EQ(unlink(not_a_dir.c_str()), 0);
}

TEST_F(ExpandTest, ChangedInversionCharacter) {
    arg_settings().inv = '^';
    // The driver keeps the settings of the configuration file; none here.
    strings argv_in = {"^*.c^b*"};
    argv_in.insert(argv_in.begin(), dir / "bin/sectr");
    std::vector<char*> argv;
    for (auto& a : argv_in) argv.push_back(a.data());
    do_arg(static_cast<int>(argv.size()), argv.data());
    ASSERT_EQ(arg_count(), 2);
    EXPECT_STREQ(arg_list()[1], "bar.h");
}

}  // namespace
