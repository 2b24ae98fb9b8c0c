// A hostile or careless user against the built binary: names planted in folders others can
// write, signals in mid-run, file-size limits, long texts and big inputs.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/text_pattern.h"
#include "tests/support/transfer_model.h"

namespace {

using harness::run_sectr;
using strings = std::vector<std::string>;

using harness::limit_leaving_free_handles;
using harness::without_run_number;

// ---------------------------------------------------------------- shared folders

// A link or file of a pipe file's name, the user's own, is removed before the commands
// run and never written through: the substitution runs and the link's target stays.
TEST(SharedFolders, PlantedPipeFilesAreRemovedNotWrittenThrough) {
    struct Case {
        const char* name;
        const char* planted;  // a link to victim.txt, or a file when it ends in '!'
    };
    const Case cases[] = {
        {"a link as the first pipe file", "pipe01.tmp"},
        {"a file as the second pipe file", "pipe02.tmp!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir cwd;
        cwd.write("victim.txt", "precious\n");
        std::string planted = c.planted;
        if (planted.back() == '!') {
            planted.pop_back();
            cwd.write(planted, "theirs\n");
        } else {
            ASSERT_EQ(symlink("victim.txt", (cwd / planted).c_str()), 0);
        }
        auto r = run_sectr({"x", "`echo o.bin#cat#cat`"}, {.cwd = cwd.path()});
        EXPECT_EQ(r.status, 1);  // two arguments: the banner, nothing else
        EXPECT_EQ(r.err, harness::usage_text());
        EXPECT_EQ(cwd.read("victim.txt"), "precious\n");
        EXPECT_EQ(cwd.list(), strings{"victim.txt"});
    }
}

// A work file that cannot be removed, or cannot be made afresh, refuses the substitution:
// nothing runs, and nothing is read from a file someone else planted.
TEST(SharedFolders, WorkFileThatCannotBeMadeRefusesTheSubstitution) {
    harness::temp_dir root;
    chmod(root.path().c_str(), 0755);
    std::string sectr = harness::install_copy(root.path());
    chmod(sectr.c_str(), 0755);
    root.mkdir("shared");
    chmod((root / "shared").c_str(), 01777);  // a sticky folder every user may write
    root.mkdir("dir");
    root.mkdir("work");
    chmod((root / "work").c_str(), 0777);
    struct Case {
        const char* name;
        std::string wrk;
        int uid;
        std::string reason;
    };
    const Case cases[] = {
        {"another user's file in a sticky folder", root / "shared/evil", 65534,
         "Operation not permitted"},
        {"a directory", root / "dir", -1, "Is a directory"},
        {"a folder that does not exist", root / "none/w", -1, "No such file or directory"},
    };
    root.write("shared/evil", root / "shared/evil");  // an unterminated line
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root.write("kestrel.cfg", "WRK=" + c.wrk + "\n");
        chmod((root / "kestrel.cfg").c_str(), 0644);
        auto r = harness::run({sectr, "`touch made;echo boot.bin`"},
                              {.cwd = root / "work", .uid = c.uid});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ARG: Cannot open file '" + c.wrk + "' (" + c.reason + ")\n" +
                             harness::usage_text());
        EXPECT_EQ(root.list("work"), strings{});
    }
    EXPECT_EQ(root.read("shared/evil"), root / "shared/evil");
}

// The sort's error report never goes through a link planted in the listed directory.
TEST(SharedFolders, SortReportIsNotWrittenThroughALink) {
    harness::temp_dir temp;
    const std::string listed = harness::over_budget().path;
    harness::over_budget_changes mine;
    mine.add("victim.txt", "precious\n");
    ASSERT_EQ(symlink("victim.txt", mine.own("sort_fil.er").c_str()), 0);
    // Three free handles: the listing's hold on the current directory, the sort's input and
    // one work file; it cannot open a second and reports.
    auto r = run_sectr({"*.txt"}, {.env = {"TEMP=" + temp.path()},
                                   .cwd = listed,
                                   .open_files_limit = limit_leaving_free_handles(3)});
    EXPECT_EQ(r.status, 1);  // not five arguments: the banner follows the report
    std::string err = without_run_number(r.err);
    EXPECT_NE(err.find("sort_file: Could not open '" + temp.path() + "/srtNNNNN.a01'"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Cannot open 'sort_fil.er' (Too many levels of symbolic links)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(harness::read_file(listed + "/victim.txt"), "precious\n");
}

// ---------------------------------------------------------------- signals

// sectr started in the background; its standard error goes to a file.
struct background_run {
    pid_t pid = -1;

    background_run(const strings& args, const strings& env, const std::string& cwd,
                   const std::string& err_file) {
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int err = open(err_file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err, 2);
            close(err);
            close(null);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            harness::exec_sectr(args, env);
        }
    }
    // Exit status, or 128 + the signal that ended it.
    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

bool process_is_gone(pid_t pid) {
    std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat[paren + 2] == 'Z');
}

template <typename Ready>
bool wait_for(Ready ready) {
    for (int k = 0; k < 2000; ++k) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// In mid-substitution: the command and all it started end, the work and pipe files go, and
// what the run did not make stays.
TEST(Signals, SubstitutionLeavesNothingBehind) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        harness::temp_dir cwd, out;
        // The pid as this test sees it: the command may run in a PID namespace of its own,
        // whose numbers differ; /proc tells the outer one.
        cwd.write("slow.sh", "read -r s </proc/self/stat; echo ${s%% *} >pid.txt; exec sleep 60\n");
        cwd.write("pipe05.tmp", "theirs\n");
        background_run run({"w", "a", "0", "1", "`sh slow.sh#cat`"}, {}, cwd.path(), out / "err");
        ASSERT_TRUE(wait_for([&] { return cwd.read("pid.txt").find('\n') != std::string::npos; }));
        pid_t command = std::stoi(cwd.read("pid.txt"));
        EXPECT_TRUE(cwd.exists("~"));
        EXPECT_TRUE(cwd.exists("pipe01.tmp"));
        kill(run.pid, sig);
        EXPECT_EQ(run.wait(), 128 + sig);
        EXPECT_TRUE(wait_for([&] { return process_is_gone(command); }));
        EXPECT_EQ(cwd.list(), (strings{"pid.txt", "pipe05.tmp", "slow.sh"}));
        EXPECT_EQ(harness::read_file(out / "err"), "");
    }
}

// In mid-listing of a large directory: the listing's and the sort's work files go (new
// names each run: a file left behind would stay for good).
TEST(Signals, LargeListingLeavesNoWorkFiles) {
    harness::temp_dir temp, out;
    const std::string big = harness::over_budget().path;
    temp.write("keep.me", "theirs\n");
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, temp.path().c_str(), IN_CREATE), 0);
        background_run run({"*9"}, {"TEMP=" + temp.path()}, big, out / "err");
        // The signal follows the sort's first work file: the listing's own is there too.
        alignas(inotify_event) char events[4096];
        for (bool sorting = false; !sorting;) {
            ssize_t n = read(watch, events, sizeof events);
            ASSERT_GT(n, 0);
            for (char* p = events; p < events + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                sorting = sorting || (e->len > 0 && std::string(e->name).rfind("srt", 0) == 0);
                p += sizeof(inotify_event) + e->len;
            }
        }
        kill(run.pid, sig);
        close(watch);
        EXPECT_EQ(run.wait(), 128 + sig);
        EXPECT_EQ(temp.list(), strings{"keep.me"});
        EXPECT_EQ(harness::read_file(out / "err"), "");
    }
}

// A transfer that shows its progress (XBATCH=1), ended while it waits for a slow source: its
// line is finished and the sector it stopped at told, then it ends as an interrupted run
// does. The blocks before that sector are on the drive, none after, and nothing is left.
TEST(Signals, ATransferSaysWhereItStopped) {
    const long block = 2048, count = 8 * block, first = 100;
    const std::string image = harness::labelled(first + count + 10, "old");
    const std::string data = harness::labelled(count, "new");
    const std::string total = std::to_string(count);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        harness::temp_dir cwd, out;
        cwd.write("disk.img", image);
        ASSERT_EQ(mkfifo((cwd / "slow").c_str(), 0600), 0);
        background_run run({"w", "a", std::to_string(first), total, "slow"},
                           {"XBATCH=1", "KEDRIVE_A=disk.img"}, cwd.path(), out / "err");
        int fifo = open((cwd / "slow").c_str(), O_WRONLY);  // once sectr opens it
        ASSERT_GE(fifo, 0);
        // A block at a time, each after a pause longer than a tenth of a second, until a line
        // shows all that was fed: sectr has written it and waits for more.
        long fed = 0;
        while (fed < count) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            const ssize_t bytes = block * 512;
            ASSERT_EQ(write(fifo, data.data() + fed * 512, bytes), bytes);
            fed += block;
            const std::string shown = std::to_string(fed) + " of " + total;
            if (wait_for([&] {
                    return harness::read_file(out / "err").find(shown) != std::string::npos;
                }))
                break;
        }
        ASSERT_LT(fed, count);
        kill(run.pid, sig);
        EXPECT_EQ(run.wait(), 128 + sig);
        close(fifo);
        // The progress lines, the line finished with the count reached, the sector.
        const std::string err = harness::read_file(out / "err");
        const std::string stop = "sectr: stopped at sector " + std::to_string(first + fed) + "\n";
        ASSERT_GT(err.size(), stop.size());
        EXPECT_EQ(err.substr(err.size() - stop.size()), stop) << err;
        const std::string before = err.substr(0, err.size() - stop.size());
        const size_t finish = before.rfind('\r');
        ASSERT_NE(finish, std::string::npos);
        text_pattern::groups m;
        const std::string finished = before.substr(finish + 1);
        EXPECT_TRUE(text_pattern(transfer_model::total_pattern(total)).matches(finished, &m) &&
                    m[1] == std::to_string(fed))
            << err;
        EXPECT_TRUE(text_pattern("(?:" + transfer_model::progress_pattern(total) + ")+")
                        .matches(before.substr(0, finish)))
            << err;
        EXPECT_TRUE(cwd.read("disk.img") == transfer_model::written(image, 0, first, data, fed))
            << "the drive holds the blocks fed, and nothing more";
        EXPECT_EQ(cwd.list(), (strings{"disk.img", "slow"}));
    }
}

// On a terminal the command keeps the terminal's foreground: it can read what the user
// types, the interrupt key, which then reaches only the command's group, still ends the
// run as an interruption, and the suspend key stops the run as a whole.
TEST(Signals, CommandOnTheTerminal) {
    struct Case {
        const char* name;
        std::string command;
        std::string typed;
        int status;
        strings left;
    };
    const Case cases[] = {
        {"the command reads the terminal", "`head -1`", "typed.bin\n", 0, {"img", "typed.bin"}},
        {"the interrupt key", "`sleep 30#cat`", "\x03", 130, {"img"}},
        {"the suspend key stops the run; continued, the command reads on",
         "`head -1`",
         "\x1a",
         0,
         {"img", "typed.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir cwd;
        cwd.write("img", std::string(512, 's'));
        int terminal = -1;
        pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(cwd.path().c_str()) != 0) _exit(126);
            std::string sectr = harness::sectr_binary();
            char drive[] = "KEDRIVE_A=img";
            char* envp[] = {drive, nullptr};
            execle(sectr.c_str(), sectr.c_str(), "r", "a", "0", "1", c.command.c_str(),
                   static_cast<char*>(nullptr), envp);
            _exit(127);
        }
        // Typed once the command runs: its pipe file or work file is there by then.
        ASSERT_TRUE(wait_for([&] { return cwd.exists("~"); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(write(terminal, c.typed.data(), c.typed.size()),
                  static_cast<ssize_t>(c.typed.size()));
        // The terminal is drained until the run ends, so its echo never blocks it.
        pollfd p{terminal, POLLIN, 0};
        int status = 0;
        if (c.typed == "\x1a") {
            ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
            EXPECT_TRUE(WIFSTOPPED(status));
            kill(pid, SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_EQ(write(terminal, "typed.bin\n", 10), 10);
        }
        for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
            if (waited == 200) {  // ten seconds: a command stopped by the terminal hangs
                ADD_FAILURE() << "the run does not end";
                kill(pid, SIGKILL);
            }
            char sink[256];
            if (poll(&p, 1, 50) > 0 && read(terminal, sink, sizeof sink) <= 0) p.fd = -1;
        }
        close(terminal);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), c.status);
        EXPECT_EQ(cwd.list(), c.left);
    }
}

// ---------------------------------------------------------------- file-size limits

// Under a file-size limit a write past it fails and takes its caller's failure path: the
// process is not ended by SIGXFSZ, and no work file stays.
TEST(FileSizeLimits, WritePastTheLimitFails) {
    harness::temp_dir drive;
    std::string image = drive.write("img", std::string(4 * 512, 'i'));
    struct Case {
        const char* name;
        strings args;
        bool over_budget;  // listed in the over-budget directory, else an empty one
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"mode R: the file is not written whole",
         {"r", "a", "0", "4", "out.bin"},
         false,
         105,
         "     0\r     1\r     2\r     3\rWrite Error in 'out.bin'\nReturn=105\n"},
        {"a listing's work file is not written whole",
         {"e00000*"},
         true,
         1,
         "dir: Cannot write work file: TEMP/00-NNNNN.dir\n" + harness::usage_text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir cwd, temp;
        auto r =
            run_sectr(c.args, {.env = {"KEDRIVE_A=" + image, "KEDEBUG=1", "TEMP=" + temp.path()},
                               .cwd = c.over_budget ? harness::over_budget().path : cwd.path(),
                               .file_size_limit = 1000});
        EXPECT_EQ(r.status, c.status);
        std::string err = without_run_number(r.err);
        if (size_t at = err.find(temp.path()); at != std::string::npos) {
            err.replace(at, temp.path().size(), "TEMP");
        }
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(temp.list(), strings{});
    }
}

// A command of a substitution may write no file past the limit (the process's own, when it
// is lower than the substitution's): the substitution then adds nothing. The shell reports
// the command that the limit ended.
TEST(FileSizeLimits, CommandThatNeverStopsIsStopped) {
    struct Case {
        const char* command;
        std::string line;
    };
    const Case cases[] = {
        {"`yes#head -1`", "yes >'CWD/pipe01.tmp'"},
        {"`yes`", "yes >>'CWD/~'"},
        {"`echo a;yes`", "yes >>'CWD/~'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        harness::temp_dir cwd;
        auto r = run_sectr({"x", c.command}, {.cwd = cwd.path(), .file_size_limit = 1 << 20});
        EXPECT_EQ(r.status, 1);
        std::string line = c.line;
        line.replace(line.find("CWD"), 3, cwd.path());
        EXPECT_EQ(r.err,
                  "File size limit exceeded\ndo_arg: Output reached the limit of 1048576 "
                  "bytes: " +
                      line + "\n" + harness::usage_text());
        EXPECT_EQ(cwd.list(), strings{});
    }
}

// ---------------------------------------------------------------- long texts

// A long default argument, environment value or file-exchange name is taken whole: a cut
// one would name the existing file that its beginning names.
TEST(LongTexts, AreNeverCutIntoAnotherName) {
    harness::temp_dir cwd, drive;
    std::string image = drive.write("img", std::string(512, 's'));
    // Relative names: the deep path does not fit an absolute one.
    harness::current_dir in(cwd.path());
    // A name of 140 characters, and a path of 4,096 whose first 4,095 name a file.
    std::string name(140, 'n');
    harness::write_file(name.substr(0, 129), "precious\n");
    std::string deep;
    for (int k = 0; k < 20; ++k) {
        deep += std::string(200, 'd') + "/";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    std::string prefix = deep + std::string(4095 - deep.size(), 'f');
    harness::write_file(prefix, "precious\n");
    struct Case {
        const char* name;
        strings args;
        strings env;
        int status;
        std::string made;  // the file the sector goes to ("" for none)
        std::string err = "";
    };
    const Case cases[] = {
        {"a default field of 140", {}, {"KESECTR=!r;a;0;1;" + name}, 0, name},
        {"a value of 4,096", {"r", "a", "0", "1", "%LONG%"}, {"LONG=" + prefix + "g"}, 104, ""},
        {"a file-exchange name of 4,096",
         {"~" + prefix + "g~text"},
         {},
         1,
         "",
         "ARG: Cannot open file '" + prefix + "g' (File name too long)\n" + harness::usage_text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        strings env = c.env;
        env.push_back("KEDRIVE_A=" + image);
        auto r = run_sectr(c.args, {.env = env, .cwd = cwd.path()});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(harness::read_file(name.substr(0, 129)), "precious\n");
        EXPECT_EQ(harness::read_file(prefix), "precious\n");
        if (!c.made.empty()) {
            EXPECT_EQ(harness::read_file(c.made), std::string(512, 's'));
        }
    }
    std::filesystem::remove_all(deep.substr(0, 200));  // relative: the absolute path is too long
}

// ---------------------------------------------------------------- big inputs

// Sources stop once the list is full: one message, and nothing of the rest is expanded
// (a pattern in it would list the directory).
TEST(BigInputs, SourcesStopOnceTheListIsFull) {
    harness::temp_dir cwd;
    std::string lines;
    for (int i = 0; i < 3100; ++i) lines += "'l" + std::to_string(i) + "\n";  // quoted: no listing
    std::string big = lines + std::string(20 << 20, 'x') + "\n";
    cwd.write("big.rsp", big);
    struct Case {
        const char* name;
        strings args;
    };
    const Case cases[] = {
        {"response file", {"@big.rsp"}},
        {"substitution output", {"`cat big.rsp`"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_sectr(c.args, {.env = {"KEDEBUG=4"}, .cwd = cwd.path()});
        EXPECT_EQ(r.status, 1);
        // No listing after the message: KEDEBUG=4 would trace its entries.
        EXPECT_EQ(r.err, "More than 3000 arguments\n" + harness::usage_text());
    }
}

}  // namespace
