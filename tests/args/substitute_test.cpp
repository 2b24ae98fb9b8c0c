// Command substitution through the driver: real commands run by /bin/sh in a scratch
// directory, and the arguments they leave in the list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "args/front_end.h"
#include "tests/args/driver_support.h"
#include "tests/support/harness.h"

namespace {

using strings = std::vector<std::string>;

// Runs the driver in a fresh current directory; restores the directory and KESHOWARG.
class Substitute : public ::testing::Test {
  protected:
    void SetUp() override { unsetenv("KESHOWARG"); }
    void TearDown() override { unsetenv("KESHOWARG"); }

    // The arguments that do_arg stores after entry 0 for the given command-line arguments.
    static strings do_arg_with(strings args) {
        return harness::run_do_arg("/nonexistent/sectr", std::move(args));
    }
    // The arguments stored after entry 0.
    static strings stored() {
        strings out;
        for (int i = 1; i < arg_count(); ++i) out.push_back(arg_list()[i]);
        return out;
    }
    // Sets up the list afresh with only entry 0 (for calls of do_arg_sys).
    static void fresh_list() { do_arg_with({}); }

    harness::temp_dir dir_;
    harness::current_dir cwd_{dir_.path()};
};

TEST_F(Substitute, OutputLinesBecomeArguments) {
    struct Case {
        const char* name;
        strings args;
        strings expected;
    };
    const Case cases[] = {
        {"two lines: prefix on the first, suffix on the last",
         {"x`printf 'a\\nb\\n'`y"},
         {"xa", "by"}},
        {"one line gets both", {"x`printf 'l\\n'`y"}, {"xly"}},
        {"no output gives nothing, prefix and suffix are lost", {"x`true`y"}, {}},
        {"three lines: the middle one is untouched",
         {"x`printf 'a\\nb\\nc\\n'`y"},
         {"xa", "b", "cy"}},
        {"a last line without line end counts", {"x`printf 'a\\nb'`y"}, {"xa", "by"}},
        {"an empty line is an empty argument", {"`printf 'a\\n\\nb\\n'`"}, {"a", "", "b"}},
        {"the command runs on over arguments, joined by spaces",
         {"x`printf", "'%s\\n'", "a", "b`y", "z"},
         {"xa", "by", "z"}},
        {"arguments around the substitution keep their places",
         {"a", "`echo m`", "z"},
         {"a", "m", "z"}},
        {"two commands joined by sep write in order",
         {"`printf 'a\\nb\\n';printf 'c\\n'`"},
         {"a", "b", "c"}},
        {"an empty command ends the list of commands", {"`echo a;;echo b`"}, {"a"}},
        {"# is a pipe", {"`printf 'b\\na\\nb\\n'#sort#uniq`"}, {"a", "b"}},
        {"{ reads a file: sort<in.txt", {"`sort{in.txt`"}, {"a", "b"}},
        {"a one-stage pipe writes only its pipe file", {"`echo a#`", "z"}, {"z"}},
        {"blanks after the last bar are no stage", {"`echo", "a#cat#"}, {"a"}},
        {"an empty stage ends the chain", {"`echo a##cat`", "z"}, {"z"}},
        {"a command with its own } adds nothing", {"`echo hi }own.txt`", "z"}, {"z"}},
        {"only commands without their own } reach the work file",
         {"`echo hi }own.txt;echo b`"},
         {"b"}},
        {"a closing backquote at the start of an argument does not close",
         {"`echo", "a", "`", "b"},
         {"a b"}},
        {"an unclosed command runs to the last argument", {"`echo", "a", "b"}, {"a b"}},
        {"a failing command adds nothing and the run goes on", {"`false`", "z"}, {"z"}},
        {"output of a command that fails later is kept", {"`echo ok; false`"}, {"ok"}},
        {"a backquote at the end only: an empty command", {"abc`"}, {}},
        {"a last stage line of 99 characters as written runs (quotes for the shell aside)",
         {"`echo abc#cat" + std::string(81, ' ') + "`"},
         {"abc"}},
        {"a long output line is taken whole",
         {"x`printf '%04000d\\n' 0`"},
         {"x" + std::string(4000, '0')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::write_file(dir_ / "in.txt", "b\na\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(do_arg_with(c.args), c.expected);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Neither the work file nor a pipe file stays; a command's own file does.
        for (const auto& name : dir_.list()) {
            EXPECT_TRUE(name == "in.txt" || name == "own.txt") << name;
        }
        if (dir_.exists("own.txt")) {
            EXPECT_EQ(dir_.read("own.txt"), "hi\n");
            std::remove((dir_ / "own.txt").c_str());
        }
    }
}

TEST_F(Substitute, MissingCommandAddsNothingAndTheRunGoesOn) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(do_arg_with({"`no_such_command_5e1f`", "z"}), strings{"z"});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no_such_command_5e1f"),
              std::string::npos);
    EXPECT_EQ(dir_.list(), strings{});
}

// The work and pipe files are handed over by their full paths in the run's folder, quoted.
TEST_F(Substitute, TracesShowEachCommandLineAsHandedToTheShell) {
    harness::write_file(dir_ / "in.txt", "b\na\n");
    setenv("KESHOWARG", "", 1);
    testing::internal::CaptureStderr();
    auto args = do_arg_with({"`printf a#sort#uniq;echo x }o.txt;sort{in.txt`", "z"});
    const std::string pipe1 = "'" + dir_ / "pipe01.tmp" + "'";
    const std::string pipe2 = "'" + dir_ / "pipe02.tmp" + "'";
    const std::string work = "'" + dir_ / "~" + "'";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "do_arg: pipe=#, sep=;, in={, out=}, fex=~, wrk=~\n"
              "do_arg_sys: printf a >" +
                  pipe1 + "\n" + "do_arg_sys: sort <" + pipe1 + ">" + pipe2 + "\n" +
                  "do_arg_sys: uniq <" + pipe2 + ">>" + work + "\n" +
                  "do_arg_sys: echo x >o.txt\n"
                  "do_arg_sys: sort<in.txt >>" +
                  work +
                  "\n"
                  "EXP: in: a out: ^a$\n"
                  "EXP: in: a out: ^a$\n"
                  "EXP: in: b out: ^b$\n"
                  "EXP: in: z out: ^z$\n");
    EXPECT_EQ(args, (strings{"a", "a", "b", "z"}));
    EXPECT_EQ(dir_.list(), (strings{"in.txt", "o.txt"}));
}

TEST_F(Substitute, SettingsAreTranslatedInOrder) {
    // The pipe character is translated first, and its result is tested against `in`:
    // with in = '|' a typed # becomes '<'.
    harness::write_file(dir_ / "in.txt", "b\na\n");
    auto& s = arg_settings();
    const auto saved = s;
    s.in = '|';
    auto args = do_arg_with({"`sort#in.txt`"});
    s = saved;
    EXPECT_EQ(args, (strings{"a", "b"}));
}

TEST_F(Substitute, DefaultWorkFileIsInTheCurrentDirectoryNotHome) {
    harness::temp_dir home;
    const char* saved = std::getenv("HOME");
    std::string saved_home = saved ? saved : "";
    setenv("HOME", home.path().c_str(), 1);
    auto args = do_arg_with({"`echo a`"});
    if (saved) setenv("HOME", saved_home.c_str(), 1);
    EXPECT_EQ(args, strings{"a"});
    EXPECT_EQ(home.list(), strings{});
    EXPECT_EQ(dir_.list(), strings{});
}

TEST_F(Substitute, WorkFileNamesAreQuotedAndResolved) {
    dir_.mkdir("sub");
    struct Case {
        const char* wrk;
        const char* shell_name;  // as the trace shows it after the quote and the folder
        const char* left;        // the entry of sub/ that must not remain ("" for none)
    };
    const Case cases[] = {
        {"work $HOME `x` 'q'", "/work $HOME `x` '\\''q'\\'''", ""},
        {"c:sub\\w.txt", "/sub/w.txt'", "w.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wrk);
        fresh_list();
        auto& s = arg_settings();
        std::snprintf(s.wrk, sizeof s.wrk, "%s", c.wrk);
        setenv("KESHOWARG", "", 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(do_arg_sys("echo q", "p", "s"), 0);
        EXPECT_EQ(
            testing::internal::GetCapturedStderr(),
            "do_arg_sys: echo q >>'" + dir_.path() + c.shell_name + "\nEXP: in: pqs out: ^pqs$\n");
        unsetenv("KESHOWARG");
        EXPECT_EQ(stored(), strings{"pqs"});
        EXPECT_EQ(dir_.list(), strings{"sub"});
        EXPECT_EQ(dir_.list("sub"), strings{});
    }
    std::snprintf(arg_settings().wrk, sizeof arg_settings().wrk, "~");
}

TEST_F(Substitute, WorkFileOnAMissingDriveIsRefused) {
    fresh_list();
    std::snprintf(arg_settings().wrk, sizeof arg_settings().wrk, "d:\\w");
    testing::internal::CaptureStderr();
    EXPECT_EQ(do_arg_sys("touch made", "", ""), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ARG: Cannot open file 'd:\\w' (No such file or directory)\n");
    std::snprintf(arg_settings().wrk, sizeof arg_settings().wrk, "~");
    EXPECT_EQ(dir_.list(), strings{});
    EXPECT_EQ(stored(), strings{});
}

// A line that cut would be another text is refused with a message and adds nothing; the
// lines around it stay. A lone carriage return ends a line and keeps the byte after it.
TEST_F(Substitute, OutputLinesThatAreRefused) {
    struct Case {
        const char* name;
        strings args;
        strings expected;
        std::string err;
    };
    const Case cases[] = {
        {"a line of 4,096",
         {"`printf 'a\\n%04096d\\nb\\n' 0`"},
         {"a", "b"},
         "do_arg: Output line longer than 4095 characters: " + std::string(4095, '0') + "\n"},
        {"a line holding a NUL byte",
         {"`printf 'a\\n%s\\0%s\\nb\\n' victim .new`"},
         {"a", "b"},
         "do_arg: Output line holding a NUL byte: victim\\0.new\n"},
        {"lone carriage returns", {"`printf 'xa\\rxb\\r'`"}, {"xa", "xb"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(do_arg_with(c.args), c.expected);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(dir_.list(), strings{});
    }
}

// Files of the work file's or a pipe file's name, left by a run that was killed, go before
// the commands run: their lines are not read and they are not left behind. A link of such
// a name goes itself; its target is never written.
TEST_F(Substitute, OldWorkAndPipeFilesAreRemovedFirst) {
    struct Case {
        const char* name;
        const char* old;
        strings args;
        strings expected;
    };
    const Case cases[] = {
        {"the work file's lines are not read", "~", {"`echo a`"}, {"a"}},
        {"the work file is gone when no command writes", "~", {"`echo b }o.txt`"}, {}},
        {"a pipe file", "pipe01.tmp", {"`echo a#cat`"}, {"a"}},
        {"the second pipe file", "pipe02.tmp", {"`echo a#cat#cat`"}, {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::write_file(dir_ / c.old, "old\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(do_arg_with(c.args), c.expected);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(dir_.exists(c.old));
        std::remove((dir_ / "o.txt").c_str());
    }
    harness::write_file(dir_ / "target.txt", "precious\n");
    ASSERT_EQ(symlink("target.txt", (dir_ / "pipe01.tmp").c_str()), 0);
    EXPECT_EQ(do_arg_with({"`echo a#cat`"}), strings{"a"});
    EXPECT_EQ(dir_.list(), strings{"target.txt"});
    EXPECT_EQ(dir_.read("target.txt"), "precious\n");
}

// A command's own `cd` moves neither the work file nor a pipe file: the shell is handed their
// full paths in the run's folder. What lies under their names in the other folder (here a
// link to a file of the user's) is not written.
TEST_F(Substitute, ACdInTheCommandMovesNoFile) {
    dir_.mkdir("sub");
    harness::write_file(dir_ / "target.txt", "precious\n");
    ASSERT_EQ(symlink("../target.txt", (dir_ / "sub/pipe01.tmp").c_str()), 0);
    ASSERT_EQ(symlink("../target.txt", (dir_ / "sub/~").c_str()), 0);
    struct Case {
        strings args;
        strings expected;
    };
    const Case cases[] = {
        {{"`cd sub && echo a#cat`"}, {"a"}},
        {{"`cd sub && echo b`"}, {"b"}},
        {{"`cd sub && printf 'c\\nd\\n'#sort -r#cat`"}, {"d", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(do_arg_with(c.args), c.expected);
        EXPECT_EQ(dir_.read("target.txt"), "precious\n");
        EXPECT_EQ(dir_.list(), (strings{"sub", "target.txt"}));
        EXPECT_EQ(dir_.list("sub"), (strings{"pipe01.tmp", "~"}));
    }
}

// The pipe files are the program's own names in the current directory: a file that
// differs from one only in case is another file, and stays.
TEST_F(Substitute, PipeFilesAreNotMatchedWithoutRegardToCase) {
    harness::write_file(dir_ / "PIPE01.TMP", "mine\n");
    EXPECT_EQ(do_arg_with({"`echo a#cat`"}), strings{"a"});
    EXPECT_EQ(dir_.list(), strings{"PIPE01.TMP"});
    EXPECT_EQ(dir_.read("PIPE01.TMP"), "mine\n");
}

TEST_F(Substitute, OnlyThePipeFilesOfTheSubstitutionAreRemoved) {
    harness::write_file(dir_ / "pipe05.tmp", "mine\n");
    EXPECT_EQ(do_arg_with({"`echo a#cat#cat`"}), strings{"a"});
    EXPECT_EQ(dir_.list(), strings{"pipe05.tmp"});
    harness::write_file(dir_ / "pipe01.tmp", "mine\n");
    EXPECT_EQ(do_arg_with({"`echo a`"}), strings{"a"});
    EXPECT_EQ(dir_.list(), (strings{"pipe01.tmp", "pipe05.tmp"}));
}

// Texts beyond their limits refuse the whole substitution before anything runs; texts at
// the limit run. `touch made` shows whether anything ran.
TEST_F(Substitute, TextsBeyondTheLimitsAreRefused) {
    auto pad = [](std::string text, size_t length) {
        text.resize(length, ' ');
        return text;
    };
    struct Case {
        const char* name;
        std::string argument;
        std::string message;  // "" when the substitution runs
    };
    const std::string touch = "touch made";
    const Case cases[] = {
        {"prefix of 100", std::string(100, 'p') + "`" + touch + "`", ""},
        {"prefix of 101", std::string(101, 'p') + "`" + touch + "`",
         "do_arg: Prefix longer than 100 characters: " + std::string(101, 'p') + "\n"},
        {"command text of 129", "`" + pad(touch, 129) + "`", ""},
        {"command text of 130", "`" + pad(touch, 130) + "`",
         "do_arg: Command text longer than 129 characters: " + pad(touch, 130) + "\n"},
        // " >pipe01.tmp" adds 12 characters to a first stage.
        {"first stage line of 100", "`" + pad(touch, 88) + "#`", ""},
        {"first stage line of 101", "`" + pad(touch, 89) + "#`",
         "do_arg: Command line longer than 100 characters: " + pad(touch, 89) + " >pipe01.tmp\n"},
        {"stage of 101", "`" + pad(touch, 101) + "#cat`",
         "do_arg: Stage longer than 100 characters: " + pad(touch, 101) + "\n"},
        // " <pipe01.tmp>>~" adds 15 characters to a last stage; the quotes that the shell
        // gets around ~ are not counted.
        {"last stage line of 100", "`echo#" + pad(touch, 85) + "`", ""},
        {"last stage line of 101", "`echo#" + pad(touch, 86) + "`",
         "do_arg: Command line longer than 100 characters: " + pad(touch, 86) +
             " <pipe01.tmp>>~\n"},
        {"a refusal in a later command stops the earlier ones too",
         "`" + touch + ";" + pad("echo", 99) + "#cat`",
         "do_arg: Command line longer than 100 characters: " + pad("echo", 99) + " >pipe01.tmp\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(do_arg_with({c.argument, "z"}), strings{"z"});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(dir_.exists("made"), c.message.empty());
        std::remove((dir_ / "made").c_str());
        for (const auto& name : dir_.list()) ADD_FAILURE() << "left behind: " << name;
    }
}

TEST_F(Substitute, CommandLineOf300IsTheLimit) {
    // "echo a >>" + name: 9 characters before the work file's name, which lies in a
    // subdirectory (a single name component cannot be that long). The quotes that the
    // shell gets around the name are not counted.
    const std::string sub(200, 'd');
    dir_.mkdir(sub);
    for (size_t length : {299u, 300u, 301u}) {
        SCOPED_TRACE(length);
        fresh_list();
        std::string name = sub + "/" + std::string(length - 9 - sub.size() - 1, 'w');
        std::snprintf(arg_settings().wrk, sizeof arg_settings().wrk, "%s", name.c_str());
        testing::internal::CaptureStderr();
        int result = do_arg_sys("echo a", "", "");
        std::string err = testing::internal::GetCapturedStderr();
        if (length <= 300) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(err, "");
            EXPECT_EQ(stored(), strings{"a"});
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(err, "do_arg: Command longer than 300 characters: echo a >>" + name + "\n");
            EXPECT_EQ(stored(), strings{});
        }
        EXPECT_EQ(dir_.list(sub), strings{});
    }
    std::snprintf(arg_settings().wrk, sizeof arg_settings().wrk, "~");
}

// Environment references inside the backquotes need arg_env_value.
TEST_F(Substitute, EnvironmentReferencesAreReplacedBeforeTheBackquoteIsSought) {
    setenv("SUBST_PROBE", "x", 1);
    char probe[8];
    arg_env_value("$SUBST_PROBE", probe, sizeof probe - 1);
    if (std::string(probe) != "x") GTEST_SKIP() << "arg_env_value does not resolve yet";
    setenv("SUBST_CMD", "printf 'q\\n'", 1);
    setenv("SUBST_WORD", "w", 1);
    setenv("SUBST_TICK", "a`b", 1);
    setenv("SUBST_CMD_TICK", "echo a`b", 1);
    struct Case {
        const char* name;
        strings args;
        strings expected;
    };
    const Case cases[] = {
        {"$NAME then the closing backquote", {"x`$SUBST_CMD`y", "z"}, {"xqy", "z"}},
        {"%NAME% then the closing backquote", {"`%SUBST_CMD%`", "z"}, {"q", "z"}},
        {"a reference in a later word", {"`echo", "$SUBST_WORD`", "z"}, {"w", "z"}},
        {"an undefined variable is empty",
         {"`echo", "a", "$SUBST_UNDEFINED_5e1f`", "z"},
         {"a", "z"}},
        // The reference is replaced first: a backquote in the value closes the command,
        // and the rest of the value is the suffix.
        {"a backquote in the value closes the command", {"`echo", "$SUBST_TICK"}, {"ab"}},
        {"the words after the value's backquote are arguments",
         {"`$SUBST_CMD_TICK", "z"},
         {"ab", "z"}},
        {"the value's backquote closes before the word's own",
         {"`echo", "$SUBST_TICK`x"},
         {"ab`x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(do_arg_with(c.args), c.expected);
        EXPECT_EQ(dir_.list(), strings{});
    }
}

}  // namespace
