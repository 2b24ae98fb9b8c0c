/*
 * Tests for the argument front end, do_arg, which builds the global argument list from the KESECTR
 * default variable, an argument file beside the executable, the command line, @ response files,
 * environment references and file-exchange arguments; the helpers arg_env_value, prog_dir and
 * prefix_etc_folder are tested directly. The FrontEnd fixture makes a temporary directory the
 * current one and resets the shared settings record and the variable. Its run method starts argv
 * with that directory's "sectr", captures stderr around do_arg and reads entries back through
 * arg_count and arg_list. Tests that write kestrel.cfg reset arg_settings before running so no
 * earlier configuration stays in effect.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "args/front_end.h"
#include "runtime/runtime.h"
#include "tests/args/driver_support.h"
#include "tests/support/harness.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using strings = std::vector<std::string>;

// The arguments do_arg stored after entry 0, and what it printed.
struct front_end_result {
    // Entries 1 to arg_count()-1 of the global list, copied after do_arg returns.
    strings args;
    // Everything do_arg wrote to stderr.
    std::string err;
};

// Runs the front end for an executable "sectr" in a temp directory that is also the
// current directory, with the default-argument variable unset unless a test sets it.
class FrontEnd : public testing::Test {
  protected:
    // The old directory is saved first so TearDown can return to it; the relative names the tests
    // use (kestrel.cfg, args.rsp, fileex01.tmp) then resolve inside dir.
    void SetUp() override {
        old_cwd = std::filesystem::current_path();
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        arg_settings() = arg_settings_record{};
        unsetenv("KESECTR");
    }
    // Clearing the variable and settings keeps one test's configuration from reaching the next.
    void TearDown() override {
        unsetenv("KESECTR");
        arg_settings() = arg_settings_record{};
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    }

    // Entry 0 is the full path dir/sectr, so the argument file and configuration are looked for in
    // dir; run({"x"}) passes argc 2. argv is built only after storage stops growing, because
    // growing it could move the strings' characters.
    front_end_result run(const strings& args) {
        strings storage = {dir / "sectr"};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : storage) argv.push_back(s.data());
        CaptureStderr();
        do_arg(static_cast<int>(argv.size()), argv.data());
        // Ends the capture begun above, so err holds only do_arg's output.
        front_end_result r{{}, GetCapturedStderr()};
        // Starts at 1 to skip entry 0, the program path.
        for (int i = 1; i < arg_count(); ++i) r.args.push_back(arg_list()[i]);
        return r;
    }

    // Destroyed after TearDown has left the directory.
    harness::temp_dir dir;
    std::string old_cwd;
};

// Each KESECTR value's fields go before the command-line "last". A leading '!' suppresses the
// message, an empty field ends the list, and SEP in the configuration replaces ';' while '!' stays
// the silencer.
TEST_F(FrontEnd, DefaultArgumentVariable) {
    struct Case {
        const char* name;
        const char* config;
        std::string value;
        strings args;
        bool reported;
    };
    const Case cases[] = {
        {"two fields", "", "a;b", {"a", "b"}, true},
        {"silencer", "", "!a;b", {"a", "b"}, false},
        {"empty field ends the list", "", "a;;b", {"a"}, true},
        {"leading separator gives nothing", "", ";a", {}, true},
        {"trailing separator", "", "a;b;", {"a", "b"}, true},
        {"silencer alone", "", "!", {}, false},
        {"separator from the configuration", "SEP=|\n", "a|b;c", {"a", "b;c"}, true},
        {"silencer is inv, not the separator", "SEP=!\n", "!a!b", {"a", "b"}, false},
        // A field is never cut: a cut text could name another file.
        {"a field of 200 is taken whole",
         "",
         std::string(200, 'f') + ";g",
         {std::string(200, 'f'), "g"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty configuration is still written so the previous case's file is overwritten.
        dir.write("kestrel.cfg", c.config);
        arg_settings() = arg_settings_record{};
        setenv("KESECTR", c.value.c_str(), 1);
        auto r = run({"last"});
        strings expected = c.args;
        expected.push_back("last");
        EXPECT_EQ(r.args, expected);
        EXPECT_EQ(r.err, c.reported
                             ? std::string("Adding default environment: $KESECTR=") + c.value + "\n"
                             : "");
    }
}

// Only the second run's stderr is checked, because r is reassigned.
TEST_F(FrontEnd, UnsetOrEmptyVariableAddsNothingSilently) {
    auto r = run({"x"});
    EXPECT_EQ(r.args, strings{"x"});
    setenv("KESECTR", "", 1);
    r = run({"x"});
    EXPECT_EQ(r.args, strings{"x"});
    EXPECT_EQ(r.err, "");
}

// The variable's value and its fields are taken whole, not cut at some buffer: its 60th
// field arrives, 1001 characters and more long.
TEST_F(FrontEnd, LongDefaultValueIsTakenWhole) {
    // Field i is its number followed by 1000 'v's, so field 60 is 1002 characters long. With the
    // 60 separators and the leading '!', the value is 60,172 characters. The trailing ';' adds no
    // field.
    std::string value;
    strings expected;
    for (int i = 1; i <= 60; ++i) {
        std::string field = std::to_string(i) + std::string(1000, 'v');
        value += field + ";";
        expected.push_back(field);
    }
    // The '!' silences the message, so only the arguments are compared.
    setenv("KESECTR", ("!" + value).c_str(), 1);
    EXPECT_EQ(run({}).args, expected);
}

// The walk ends at the last field: a list of 98 fields must not repeat its last one
// (field 99 would name the last field again).
TEST_F(FrontEnd, NinetyEightFieldsGiveNinetyEightArguments) {
    // The value is "!1;2;…;98" with no trailing separator.
    std::string value = "!";
    strings expected;
    for (int i = 1; i <= 98; ++i) {
        value += (i > 1 ? ";" : "") + std::to_string(i);
        expected.push_back(std::to_string(i));
    }
    setenv("KESECTR", value.c_str(), 1);
    EXPECT_EQ(run({}).args, expected);
}

// Order of sources: the variable's fields, then the lines of sectr.arg beside the executable, then
// the command line.
TEST_F(FrontEnd, DefaultsThenArgumentFileThenCommandLine) {
    setenv("KESECTR", "!env1;env2", 1);
    dir.write("sectr.arg", "file1\nfile2\n");
    auto r = run({"cmd1", "cmd2"});
    EXPECT_EQ(r.args, (strings{"env1", "env2", "file1", "file2", "cmd1", "cmd2"}));
    EXPECT_EQ(r.err, "");
}

// Only a sectr.arg in the current directory exists, and it is ignored because the executable is in
// dir.
TEST_F(FrontEnd, ArgumentFileOnlyBesideTheExecutable) {
    harness::temp_dir other;
    other.write("sectr.arg", "elsewhere\n");
    std::string old = std::filesystem::current_path();
    ASSERT_EQ(chdir(other.path().c_str()), 0);
    auto r = run({"x"});
    // Returns at once, before other is destroyed at the end of the body.
    ASSERT_EQ(chdir(old.c_str()), 0);
    EXPECT_EQ(r.args, strings{"x"});
    EXPECT_EQ(r.err, "");
}

// Lines of args.rsp replace "@args.rsp" between "first" and "last". "\r\n" is one line end, but
// "\r\r" gives an empty line. 4095 characters are accepted; at 4096 the line is refused and its
// first 4095 characters are printed.
TEST_F(FrontEnd, ResponseFiles) {
    const std::string longest(4095, 'l');
    struct Case {
        const char* name;
        std::string content;
        strings args;
        std::string err = "";
    };
    const Case cases[] = {
        {"line feeds", "a\nb\n", {"a", "b"}},
        {"carriage returns", "a\r\nb\r\n", {"a", "b"}},
        {"empty line is an empty argument", "a\r\n\r\nb\r\n", {"a", "", "b"}},
        {"nested forms taken literally",
         "@other.rsp\n%HOME%\n$HOME\n~text\n",
         {"@other.rsp", "%HOME%", "$HOME", "~text"}},
        {"last line without a line end", "a\nb", {"a", "b"}},
        {"a lone carriage return ends a line", "xa\rxb\r\rc", {"xa", "xb", "", "c"}},
        {"line of 4,095 taken whole", longest + "\nnext\n", {longest, "next"}},
        // Cut, either line could name another file.
        {"line of 4,096 refused",
         longest + "l\nnext\n",
         {"next"},
         "ARG: Line longer than 4095 characters in 'args.rsp': " + longest + "\n"},
        {"line holding a NUL byte refused",
         std::string("a\0.new\nnext\n", 11),
         {"next"},
         "ARG: Line holding a NUL byte in 'args.rsp': a\\0.new\n"},
        {"empty file", "", {}},
    };
    // other.rsp exists, so "@other.rsp" arriving literally shows nested files are not opened
    // rather than merely missing.
    dir.write("other.rsp", "must not be read\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("args.rsp", c.content);
        auto r = run({"first", "@args.rsp", "last"});
        strings expected = {"first"};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        expected.push_back("last");
        EXPECT_EQ(r.args, expected);
        EXPECT_EQ(r.err, c.err);
    }
}

// A missing name, an empty name after '@' and a directory each print a message and add nothing;
// "next" still arrives. The empty name also prints an fopen line first.
TEST_F(FrontEnd, ResponseFileThatCannotBeReadAddsNothing) {
    dir.mkdir("folder");
    auto r = run({"@missing.rsp", "@", "@folder", "next"});
    EXPECT_EQ(r.args, strings{"next"});
    EXPECT_EQ(r.err,
              "ARG: Cannot open file 'missing.rsp' (No such file or directory)\n"
              "fopen: fn == \"\"\n"
              "ARG: Cannot open file '' (No such file or directory)\n"
              "ARG: Cannot open file 'folder' (Is a directory)\n");
}

// %NAME%, $name and %Name without a closing '%' all resolve, and names match regardless of case.
// Undefined or empty variables give empty arguments, not dropped ones, and a value holding a space
// or ';' stays one argument.
TEST_F(FrontEnd, EnvironmentReferences) {
    setenv("SECTR_TEST_VALUE", "one two;three", 1);
    setenv("SECTR_TEST_EMPTY", "", 1);
    unsetenv("SECTR_TEST_UNDEFINED");
    auto r = run({"%SECTR_TEST_VALUE%", "$sectr_test_value", "%Sectr_Test_Value",
                  "%SECTR_TEST_UNDEFINED%", "$SECTR_TEST_EMPTY", "end"});
    EXPECT_EQ(r.args, (strings{"one two;three", "one two;three", "one two;three", "", "", "end"}));
    EXPECT_EQ(r.err, "");
}

// Returns 1 for text that is not a reference and 0 for one, clearing out when there is no value.
// "$NAME`" stops the name at the backquote. "%NAME%%" loses only its last '%', so the name keeps
// one and is not found.
TEST(ArgEnvValue, NamesAndResults) {
    setenv("SECTR_TEST_VALUE", "value", 1);
    setenv("A", "short", 1);
    struct Case {
        std::string text;
        int result;
        std::string out;
    };
    const Case cases[] = {
        {"plain", 1, ""},
        {"%sectr_test_value%", 0, "value"},
        {"$SECTR_TEST_VALUE", 0, "value"},
        {"$SECTR_TEST_VALUE`", 0, "value"},
        {"%SECTR_TEST_VALUE%%", 0, ""},  // only one final '%' goes
        {"%SECTR_TEST_UNDEFINED%", 0, ""},
        {"%", 0, ""},
        {"%a%", 0, "short"},
        // The whole name counts: a cut one would name another variable.
        {"%A" + std::string(200, 'x'), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // "junk" shows out is overwritten even for plain text.
        char out[64] = "junk";
        // The limit excludes the terminator: 63 characters into 64 bytes.
        EXPECT_EQ(arg_env_value(c.text.c_str(), out, sizeof out - 1), c.result);
        EXPECT_EQ(out, c.out);
    }
    // Three characters plus the terminator; the value is cut to "val".
    char small[4];
    arg_env_value("%SECTR_TEST_VALUE%", small, 3);
    EXPECT_STREQ(small, "val");
}

// The result is the text before the last '/' or '\'. With no separator, or only a leading one, the
// whole text comes back. The return value is the length; with limit 3, "/abcdef/x" gives "/ab" and
// 3.
TEST(ProgDir, DirectoryPart) {
    struct Case {
        const char* argv0;
        const char* dir;
    };
    const Case cases[] = {
        {"/opt/Tools/sectr", "/opt/Tools"},
        {"c:\\TOOLS\\SECTR.EXE", "c:\\TOOLS"},
        {"a/b\\sectr", "a/b"},
        {"sectr", "sectr"},
        {"/sectr", "/sectr"},
        {"dir/", "dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv0);
        char out[path_max + 1];
        int length = prog_dir(c.argv0, out, path_max);
        EXPECT_STREQ(out, c.dir);
        EXPECT_EQ(length, static_cast<int>(std::strlen(c.dir)));
    }
    char small[4];
    EXPECT_EQ(prog_dir("/abcdef/x", small, 3), 3);
    EXPECT_STREQ(small, "/ab");
}

// A folder results only when the program's immediate parent is named exactly "bin", case included,
// on an absolute path. The result is the part before bin plus "/etc/sectr" whatever the program's
// name, and "/bin/sectr" gives "/etc/sectr".
TEST(PrefixEtcFolder, ThePrefixOfABinFolder) {
    struct Case {
        const char* program;
        const char* folder;
    };
    const Case cases[] = {
        {"/usr/bin/sectr", "/etc/sectr"},
        {"/bin/sectr", "/etc/sectr"},
        {"/usr/local/bin/sectr", "/usr/local/etc/sectr"},
        {"/opt/Tools/bin/sectr", "/opt/Tools/etc/sectr"},
        {"/home/u/.local/bin/mytool", "/home/u/.local/etc/sectr"},
        {"/usr/sbin/sectr", ""},
        {"/usr/Bin/sectr", ""},
        {"/opt/bin/x/sectr", ""},
        {"/usr/lib/bin.d/sectr", ""},
        {"/sectr", ""},
        {"sectr", ""},
        {"bin/sectr", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(prefix_etc_folder(c.program), c.folder);
    }
}

// The name and entry 0 come from argv[0] as typed; the files from the program's real path.
TEST_F(FrontEnd, NameFromArgv0FilesFromTheRealPath) {
    // The configuration's '|' separator applies to KEMYTOOL, named from the typed "mytool". Only
    // real/mytool.arg may be read; the other two argument files must not.
    dir.write("real/kestrel.cfg", "SEP=|\n");
    dir.write("real/mytool.arg", "file1\n");
    dir.write("mytool.arg", "not this one\n");
    dir.write("real/sectr.arg", "nor this one\n");
    setenv("KEMYTOOL", "!env1|env2", 1);
    // Set back to "" afterwards so later tests take files from argv[0] again.
    set_prog_path((dir / "real/sectr").c_str());
    strings args = harness::run_do_arg("mytool", {"cmd1"});
    set_prog_path("");
    unsetenv("KEMYTOOL");
    EXPECT_STREQ(arg_list()[0], "mytool");
    EXPECT_STREQ(prog_name(), "mytool");
    EXPECT_EQ(args, (strings{"env1", "env2", "file1", "cmd1"}));
}

// "~text" writes text plus a line feed to a file and is replaced by the file's name. "~name~text"
// names the file and splits only at the first separator. An empty first field, as in "~~text",
// gives a numbered file holding everything after the leading character. References resolve,
// undefined ones stay as written, and FEX changes the character.
TEST_F(FrontEnd, FileExchange) {
    setenv("SECTR_TEST_VALUE", "from the environment", 1);
    setenv("SECTR_TEST_LONG", std::string(5000, 'v').c_str(), 1);
    unsetenv("SECTR_TEST_UNDEFINED");
    struct Case {
        const char* name;
        const char* config;
        std::string arg;
        std::string file;  // the name stored and the file written
        std::string content;
    };
    const Case cases[] = {
        {"numbered", "", "~hello", "fileex01.tmp", "hello\n"},
        {"named", "", "~list.txt~abc", "list.txt", "abc\n"},
        {"rest after the first separator", "", "~list.txt~a~b", "list.txt", "a~b\n"},
        {"empty first field", "", "~~text", "fileex01.tmp", "~text\n"},
        {"empty text", "", "~name~", "name", "\n"},
        {"environment value", "", "~$SECTR_TEST_VALUE", "fileex01.tmp", "from the environment\n"},
        {"environment value into a named file", "", "~v.txt~%sectr_test_value%", "v.txt",
         "from the environment\n"},
        {"undefined variable kept as written", "", "~%SECTR_TEST_UNDEFINED%", "fileex01.tmp",
         "%SECTR_TEST_UNDEFINED%\n"},
        // The text is content: it is written whole, whatever its length and separators.
        {"text of 5,000", "", "~long.txt~" + std::string(5000, 't'), "long.txt",
         std::string(5000, 't') + "\n"},
        {"text of 150 separators", "", "~seps.txt~" + std::string(150, '~') + "x", "seps.txt",
         std::string(150, '~') + "x\n"},
        {"value of 5,000", "", "~$SECTR_TEST_LONG", "fileex01.tmp", std::string(5000, 'v') + "\n"},
        {"other exchange character", "FEX=+\n", "+b.txt+x~y", "b.txt", "x~y\n"},
        {"tilde ordinary with another character", "FEX=+\n", "+~a~b", "fileex01.tmp", "~a~b\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing every file, configuration included, restarts numbering at fileex01.
        for (const auto& name : dir.list()) std::filesystem::remove(dir / name);
        dir.write("kestrel.cfg", c.config);
        arg_settings() = arg_settings_record{};
        auto r = run({c.arg});
        EXPECT_EQ(r.args, strings{c.file});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(dir.read(c.file), c.content);
    }
}

// A file, a directory and a dangling link each take a name, so the two arguments get 04 and 05.
// The link's target "nowhere" is never created.
TEST_F(FrontEnd, NumberedExchangeFilesTakeTheNextFreeName) {
    dir.write("fileex01.tmp", "taken\n");
    dir.mkdir("fileex02.tmp");
    ASSERT_EQ(symlink("nowhere", (dir / "fileex03.tmp").c_str()), 0);
    auto r = run({"~a", "~b"});
    EXPECT_EQ(r.args, (strings{"fileex04.tmp", "fileex05.tmp"}));
    EXPECT_EQ(dir.read("fileex01.tmp"), "taken\n");
    EXPECT_FALSE(dir.exists("nowhere"));  // a dangling link is never followed
    EXPECT_EQ(dir.read("fileex04.tmp"), "a\n");
    EXPECT_EQ(dir.read("fileex05.tmp"), "b\n");
}

TEST_F(FrontEnd, NumberedNamesPastNinetyNineAndTheLastOne) {
    // %02d pads only to two digits, so names run fileex01 to fileex9999; fileex100 is left free.
    for (int k = 1; k <= 9999; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "fileex%02d.tmp", k);
        if (k == 100) continue;
        // O_EXCL fails on an existing name, so the assertion catches a leftover file.
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // With 100 free it is taken. The next run finds none: the argument is dropped and fileex9999
    // is reported as existing.
    auto r = run({"~hundred"});
    EXPECT_EQ(r.args, strings{"fileex100.tmp"});
    EXPECT_EQ(dir.read("fileex100.tmp"), "hundred\n");
    r = run({"~none", "next"});
    EXPECT_EQ(r.args, strings{"next"});
    EXPECT_EQ(r.err, "ARG: Cannot open file 'fileex9999.tmp' (File exists)\n");
}

// A named file that is a directory or lies under a missing directory prints a message, and its
// argument is dropped while "next" survives.
TEST_F(FrontEnd, ExchangeFileThatCannotBeMade) {
    dir.mkdir("folder");
    auto r = run({"~folder~text", "~/proc/no-such-dir/x~text", "next"});
    EXPECT_EQ(r.args, strings{"next"});
    EXPECT_EQ(r.err,
              "ARG: Cannot open file 'folder' (Is a directory)\n"
              "ARG: Cannot open file '/proc/no-such-dir/x' (No such file or directory)\n");
}

}  // namespace
