// Folders and temp directories other users write into, and runs that end abruptly: names
// planted by another account, a FIFO where a report goes, every work-file name of the run
// number taken, and SIGKILL while a command runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

using strings = std::vector<std::string>;

// ---------------------------------------------------------------- two accounts

constexpr uid_t victim = 61001;
constexpr uid_t other = 61002;

// A name in the shared folder: a link (to a path below the root) or a file (0666, so that
// permissions alone never keep anyone from writing it), owned by `owner`.
struct planted_name {
    const char* name;
    bool link;
    uid_t owner;
    const char* text;  // the link's target below the root, or the file's content
};

// A root folder every user may enter, holding the program and a one-sector image, the
// victim's home with precious.txt, and `shared`: sticky, writable by every user, root's.
class TwoAccounts : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "acting as two accounts needs root";
        ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
        program = harness::install_copy(root.path());
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        ASSERT_EQ(chmod(root.write("img", std::string(512, 's')).c_str(), 0644), 0);
        root.mkdir("home");
        ASSERT_EQ(chown((root / "home").c_str(), victim, victim), 0);
        ASSERT_EQ(chown(root.write("home/precious.txt", "precious\n").c_str(), victim, victim), 0);
        root.mkdir("shared");
        ASSERT_EQ(chmod((root / "shared").c_str(), 01777), 0);
    }

    void plant(const planted_name& p) {
        std::string path = root / (std::string("shared/") + p.name);
        if (p.link) {
            ASSERT_EQ(symlink((root / p.text).c_str(), path.c_str()), 0);
        } else {
            root.write(std::string("shared/") + p.name, p.text);
            ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        }
        ASSERT_EQ(lchown(path.c_str(), p.owner, p.owner), 0);
    }

    // The regular files of the shared folder and their contents.
    std::map<std::string, std::string> shared_files() {
        std::map<std::string, std::string> files;
        for (const auto& name : root.list("shared")) {
            struct stat st;
            if (lstat((root / ("shared/" + name)).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                files[name] = root.read("shared/" + name);
        }
        return files;
    }

    harness::run_result run_as_victim(const strings& args, const strings& more_env = {}) {
        strings argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        strings env = {"KEDRIVE_A=" + (root / "img"), "KEDEBUG=1"};
        env.insert(env.end(), more_env.begin(), more_env.end());
        return harness::run(argv,
                            {.env = env, .cwd = root.path(), .uid = static_cast<int>(victim)});
    }

    harness::temp_dir root;
    std::string program;
};

// Whatever the kernel's link protections are set to, another user's link in a sticky folder
// is not followed and another user's file there is not opened for writing: mode R and a
// file-exchange file fail as if the open failed. A name typed in another case is not taken
// for the planted one. The user's own links, and the folder owner's, are followed.
TEST_F(TwoAccounts, PlantedNamesInAStickyFolder) {
    const std::string sector(512, 's');
    const std::string denied_r =
        "     0\rCannot open file 'shared/report.bin' (Permission denied)\nReturn=104\n";
    const std::string denied_exchange =
        "ARG: Cannot open file 'shared/report.bin' (Permission denied)\n";
    const planted_name other_link = {"report.bin", true, other, "home/precious.txt"};
    const planted_name other_file = {"report.bin", false, other, "theirs\n"};
    struct Case {
        const char* name;
        std::vector<planted_name> planted;
        strings args;
        int status;
        std::string err;
        std::string precious;                      // home/precious.txt afterwards
        std::map<std::string, std::string> files;  // the shared folder's files afterwards
    };
    const Case cases[] = {
        {"mode R, another user's link",
         {other_link},
         {"R", "A", "0", "1", "shared/report.bin"},
         104,
         denied_r,
         "precious\n",
         {}},
        {"mode R, another user's file",
         {other_file},
         {"R", "A", "0", "1", "shared/report.bin"},
         104,
         denied_r,
         "precious\n",
         {{"report.bin", "theirs\n"}}},
        {"mode R, the link's name in another case names a new file",
         {other_link},
         {"R", "A", "0", "1", "shared/Report.bin"},
         0,
         "     0\rReturn=0\n",
         "precious\n",
         {{"Report.bin", sector}}},
        {"mode R, another user's link to a folder on the way",
         {{"sub", true, other, "home"}},
         {"R", "A", "0", "1", "shared/sub/precious.txt"},
         104,
         "     0\rCannot open file 'shared/sub/precious.txt' (Permission denied)\nReturn=104\n",
         "precious\n",
         {}},
        {"file exchange, another user's link",
         {other_link},
         {"~shared/report.bin~hello"},
         0,
         denied_exchange,
         "precious\n",
         {}},
        {"file exchange, another user's file",
         {other_file},
         {"~shared/report.bin~hello"},
         0,
         denied_exchange,
         "precious\n",
         {{"report.bin", "theirs\n"}}},
        {"mode R, the user's own link",
         {{"report.bin", true, victim, "home/precious.txt"}},
         {"R", "A", "0", "1", "shared/report.bin"},
         0,
         "     0\rReturn=0\n",
         sector,
         {}},
        {"file exchange, a link of the folder's owner",
         {{"report.bin", true, 0, "home/precious.txt"}},
         {"~shared/report.bin~hello"},
         0,
         "",
         "hello\n",
         {}},
        {"file exchange, a file of the folder's owner",
         {{"report.bin", false, 0, "root's\n"}},
         {"~shared/report.bin~hello"},
         0,
         "",
         "precious\n",
         {{"report.bin", "hello\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : root.list("shared"))
            std::remove((root / ("shared/" + name)).c_str());
        root.write("home/precious.txt", "precious\n");
        for (const auto& p : c.planted) plant(p);
        auto r = run_as_victim(c.args);
        // A file exchange alone is not the command's five arguments: the banner follows.
        bool command = c.args.size() == 5;
        EXPECT_EQ(r.status, command ? c.status : 1);
        EXPECT_EQ(r.err, command ? c.err : c.err + harness::usage_text());
        EXPECT_EQ(root.read("home/precious.txt"), c.precious);
        EXPECT_EQ(shared_files(), c.files);
    }
}

// A rescue's map in a sticky folder is written as the run's own file is: another user's
// link or file of its name is neither followed nor written, and the run fails before it reads;
// the user's own map is taken.
TEST_F(TwoAccounts, ARescueMapPlantedInAStickyFolder) {
    struct Case {
        const char* name;
        planted_name planted;
        int status;
        std::string err;
        std::string precious;
    };
    const std::string denied = "Cannot open file 'shared/r.map' (Permission denied)\nReturn=104\n";
    const Case cases[] = {
        {"another user's link",
         {"r.map", true, other, "home/precious.txt"},
         104,
         denied,
         "precious\n"},
        {"another user's map",
         {"r.map", false, other, "# theirs\n0x0 ?\n0x0 0x200 ?\n"},
         104,
         denied,
         "precious\n"},
        {"the user's own map",
         {"r.map", false, victim, "# mine\n0x0 ?\n0x0 0x200 ?\n"},
         0,
         "     0\rReturn=0\n",
         "precious\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : root.list("shared"))
            std::remove((root / ("shared/" + name)).c_str());
        root.write("home/precious.txt", "precious\n");
        root.write("home/out.bin", "");
        ASSERT_EQ(chown((root / "home/out.bin").c_str(), victim, victim), 0);
        plant(c.planted);
        auto r = run_as_victim({"R", "A", "0", "1", "home/out.bin"}, {"KERESCUE=shared/r.map"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(root.read("home/precious.txt"), c.precious);
        if (c.status == 0) {
            EXPECT_EQ(root.read("home/out.bin"), std::string(512, 's'));
        }
    }
}

// In a sticky folder, another user's hard link to the victim's own file is not written
// through (the owner check alone would pass it), and another user's FIFO does not hold the
// run: mode R and a file exchange fail at once as if the open failed.
TEST_F(TwoAccounts, PlantedHardLinksAndFifos) {
    const std::string denied_r =
        "     0\rCannot open file 'shared/out.bin' (Permission denied)\nReturn=104\n";
    const std::string denied_exchange =
        "ARG: Cannot open file 'shared/out.bin' (Permission denied)\n" + harness::usage_text();
    const std::string planted = root / "shared/out.bin";
    // A hard link is a second name of the victim's file, which stays the victim's; the FIFO
    // is the other user's, and any user may open it.
    enum kind { hard_link, fifo };
    struct Case {
        const char* name;
        kind planted;
        strings args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"mode R, another user's hard link to the victim's file",
         hard_link,
         {"R", "A", "0", "1", "shared/out.bin"},
         104,
         denied_r},
        {"file exchange, the same link", hard_link, {"~shared/out.bin~hello"}, 1, denied_exchange},
        {"mode R, another user's FIFO",
         fifo,
         {"R", "A", "0", "1", "shared/out.bin"},
         104,
         denied_r},
        {"file exchange, another user's FIFO", fifo, {"~shared/out.bin~hello"}, 1, denied_exchange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(planted.c_str());
        root.write("home/precious.txt", "precious\n");
        ASSERT_EQ(chown((root / "home/precious.txt").c_str(), victim, victim), 0);
        if (c.planted == hard_link) {
            ASSERT_EQ(link((root / "home/precious.txt").c_str(), planted.c_str()), 0);
        } else {
            ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
            ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
            ASSERT_EQ(lchown(planted.c_str(), other, other), 0);
        }
        strings argv = {program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = harness::run(argv, {.env = {"KEDRIVE_A=" + (root / "img"), "KEDEBUG=1"},
                                     .cwd = root.path(),
                                     .timeout_seconds = 10,
                                     .uid = static_cast<int>(victim)});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(root.read("home/precious.txt"), "precious\n");
    }
}

// The drive's backing opened for writing keeps the rules of every file the program writes:
// in a sticky folder, another user's link to the victim's image, another user's image
// (which would take the victim's sectors) and a second link to the victim's image are not
// written; the victim's own link and the folder owner's are.
TEST_F(TwoAccounts, DriveBehindPlantedNames) {
    const std::string image(1024, 'p'), data(512, 'd');
    const std::string floppy = root / "shared/floppy.img";
    const std::string denied =
        "     0\rsectr: shared/floppy.img: Permission denied\nsectr: Error 1 at Sector 0\n"
        "Return=1\n";
    enum kind { link_of, file_of, hard_link };
    struct Case {
        const char* name;
        kind planted;
        uid_t owner;
        int status;
        std::string err;
        std::string precious, planted_file;  // afterwards
    };
    const std::string written = data + image.substr(512);
    const Case cases[] = {
        {"another user's link to the victim's image", link_of, other, 1, denied, image, ""},
        {"another user's image", file_of, other, 1, denied, image, image},
        {"a second link to the victim's image", hard_link, victim, 1, denied, image, ""},
        {"the victim's own link", link_of, victim, 0, "     0\rReturn=0\n", written, ""},
        {"a link of the folder's owner", link_of, 0, 0, "     0\rReturn=0\n", written, ""},
    };
    root.write("home/data.bin", data);
    ASSERT_EQ(chown((root / "home/data.bin").c_str(), victim, victim), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(floppy.c_str());
        const std::string precious = root.write("home/precious.img", image);
        ASSERT_EQ(chown(precious.c_str(), victim, victim), 0);
        if (c.planted == link_of) {
            ASSERT_EQ(symlink(precious.c_str(), floppy.c_str()), 0);
            ASSERT_EQ(lchown(floppy.c_str(), c.owner, c.owner), 0);
        } else if (c.planted == file_of) {
            root.write("shared/floppy.img", image);
            ASSERT_EQ(chmod(floppy.c_str(), 0666), 0);
            ASSERT_EQ(chown(floppy.c_str(), c.owner, c.owner), 0);
        } else {
            ASSERT_EQ(link(precious.c_str(), floppy.c_str()), 0);
        }
        auto r = harness::run({program, "W", "A", "0", "1", "home/data.bin"},
                              {.env = {"KEDRIVE_A=shared/floppy.img", "KEDEBUG=1"},
                               .cwd = root.path(),
                               .uid = static_cast<int>(victim)});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(root.read("home/precious.img"), c.precious);
        if (c.planted == file_of) {
            EXPECT_EQ(root.read("shared/floppy.img"), c.planted_file);
        }
    }
}

// A command that changes into the shared folder does not take the run's pipe and work files
// with it: another user's link planted there under a pipe file's name leads nowhere, and
// the output reaches the run.
TEST_F(TwoAccounts, ACommandsCdLeavesTheFilesInTheRunsFolder) {
    plant({"pipe01.tmp", true, other, "home/precious.txt"});
    plant({"~", true, other, "home/precious.txt"});
    auto r = harness::run({program, "R", "A", "0", "1", "`cd ../shared && echo out.bin#cat`"},
                          {.env = {"KEDRIVE_A=" + (root / "img"), "KEDEBUG=1"},
                           .cwd = root / "home",
                           .uid = static_cast<int>(victim)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "     0\rReturn=0\n");
    EXPECT_EQ(root.read("home/precious.txt"), "precious\n");
    EXPECT_EQ(root.read("home/out.bin"), std::string(512, 's'));
    EXPECT_EQ(root.list("home"), (strings{"out.bin", "precious.txt"}));
    EXPECT_EQ(root.list("shared"), (strings{"pipe01.tmp", "~"}));
}

// ---------------------------------------------------------------- the sort's files

// A FIFO where the sort's error report goes does not hold the run: the report file is
// taken only as a regular file, at once.
TEST(SortFiles, ReportOntoAFifoDoesNotWait) {
    harness::temp_dir temp;
    const auto& big = harness::over_budget();
    harness::over_budget_changes mine;
    ASSERT_EQ(mkfifo(mine.own("sort_fil.er").c_str(), 0666), 0);
    // Three free handles: the listing's hold on the current directory, the sort's input and
    // one work file; it cannot open a second and reports.
    auto r =
        harness::run_sectr({"*.txt"}, {.env = {"TEMP=" + temp.path()},
                                       .cwd = big.path,
                                       .open_files_limit = harness::limit_leaving_free_handles(3),
                                       .timeout_seconds = 30});
    EXPECT_EQ(r.status, 1);  // one argument: the banner
    // Records of 256 bytes, the FIFO's among them, in loads of 255 records (65,280 bytes,
    // the sort's largest for this width).
    const long records = big.entries + 1, loads = (records - 1) / 255 + 1;
    const std::string dir_file = temp.path() + "/00-NNNNN.dir";
    const std::string details = "LEVEL 0 in " + dir_file + "< (" + std::to_string(records * 256) +
                                " bytes) out " + dir_file + "< nch 256\nnra 65280 nwk " +
                                std::to_string(loads) + " nwk_ 1 ngr 0 nli " +
                                std::to_string(records) +
                                " nli_ 255\n"
                                "nrd 0 nrd_ 0 cfi 0 iwk 0 iwk_ 0 igr 0 ili 0 ret 0 i 0 i1 0\n";
    EXPECT_EQ(harness::without_run_number(r.err),
              "sort_file: Could not open '" + temp.path() +
                  "/srtNNNNN.a01' (Too many open files)\nDetails after error:\n" + details +
                  "Cannot open 'sort_fil.er' (No such device or address)\n" +
                  harness::usage_text());
    struct stat st;
    ASSERT_EQ(lstat((big.path + "/sort_fil.er").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(temp.list(), strings{});
}

// Every name the run number can give the sort's first work file is taken in a shared TEMP:
// the sort takes another number and succeeds, and the planted names stay as they were.
TEST(SortFiles, EveryWorkFileNameOfTheRunNumberTaken) {
    harness::temp_dir temp, image_dir;
    std::string image = image_dir.write("img", std::string(512, '\0'));
    strings planted;
    for (int n = -32768; n <= 32767; ++n) {
        if (n == 0) continue;  // the run number is never 0
        char name[32];
        std::snprintf(name, sizeof name, "srt%05d.a00", n);
        planted.push_back(name);
        int fd = open((temp / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    std::sort(planted.begin(), planted.end());
    ASSERT_EQ(planted.size(), 65535u);
    // A listing over the budget: it goes through the sort.
    harness::over_budget_changes mine;
    mine.add("target.bin", std::string(512, 't'));
    auto r = harness::run_sectr(
        {"w", "a", "0", "1", "tar*.bin"},
        {.env = {"KEDRIVE_A=" + image, "TEMP=" + temp.path()}, .cwd = harness::over_budget().path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(harness::read_file(image), std::string(512, 't'));
    EXPECT_FALSE(std::filesystem::exists(harness::over_budget().path + "/sort_fil.er"));
    EXPECT_TRUE(temp.list() == planted) << "the temp directory holds other names";
}

// ---------------------------------------------------------------- SIGKILL

// The processes descended from `ancestor` and their names, from /proc.
std::map<pid_t, std::string> descendants(pid_t ancestor) {
    std::map<pid_t, std::pair<pid_t, std::string>> all;  // parent and name of every process
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string stat = harness::read_file(e.path().string() + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        all[std::atoi(stat.c_str())] = {std::atoi(stat.c_str() + close + 4),  // ") S ppid"
                                        stat.substr(open + 1, close - open - 1)};
    }
    std::map<pid_t, std::string> found;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, p] : all) {
            if ((p.first == ancestor || found.count(p.first)) && !found.count(pid)) {
                found[pid] = p.second;
                grew = true;
            }
        }
    }
    return found;
}

// True while the process exists and is no zombie.
bool running(pid_t pid) {
    std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits until `done` holds, a second at the most.
template <typename Done>
void within_a_second(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Waits until `done` holds, a second at the most; whether it does.
template <typename Done>
bool within_a_second_or_false(Done done) {
    within_a_second(done);
    return done();
}

// Within a second no process of `family` runs any more (a zombie waiting for its new parent
// to reap it aside); each is killed afterwards, whatever the outcome.
void expect_all_end(const std::map<pid_t, std::string>& family) {
    auto left = [&] {
        strings names;
        for (const auto& [pid, name] : family) {
            if (running(pid)) names.push_back(name);
        }
        return names;
    };
    within_a_second([&] { return left().empty(); });
    EXPECT_EQ(left(), strings{});
    for (const auto& [pid, name] : family) kill(pid, SIGKILL);
}

size_t count_named(const std::map<pid_t, std::string>& processes, const std::string& name) {
    return static_cast<size_t>(std::count_if(processes.begin(), processes.end(),
                                             [&](const auto& p) { return p.second == name; }));
}

// SIGKILL of sectr while a command runs: within a second no process of the command is left
// (a zombie waiting for its new parent to reap it aside).
TEST(Signals, SigkillLeavesNoProcessOfTheCommand) {
    struct Case {
        const char* command;
        size_t sleeps;  // the sleep processes the command starts
    };
    const Case cases[] = {
        {"`sleep 30`", 1},
        {"`sleep 30#cat`", 1},         // the first stage of a pipe
        {"`sleep 30 & sleep 31`", 2},  // and one left in the background
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        harness::temp_dir cwd;
        pid_t sectr = fork();
        ASSERT_GE(sectr, 0);
        if (sectr == 0) {
            int null = open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
            if (chdir(cwd.path().c_str()) != 0) _exit(126);
            harness::exec_sectr({"w", "a", "0", "1", c.command}, {});
        }
        std::map<pid_t, std::string> family;
        for (int k = 0; k < 400 && count_named(family, "sleep") < c.sleeps; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            family = descendants(sectr);
        }
        EXPECT_EQ(count_named(family, "sleep"), c.sleeps);
        kill(sectr, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(sectr, &status, 0), sectr);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        expect_all_end(family);
    }
}

// Whatever a command starts ends when the run ends, however the run ends: a process left in
// the background, or one that made a session of its own (setsid), after a normal end, after
// SIGKILL of sectr, and after SIGKILL of sectr and the supervisor of its command together
// (what `pkill -KILL sectr` does), for root and for another account alike.
TEST(Signals, CommandsEndWithTheRunHoweverItEnds) {
    enum ending { normal_end, sigkill, sigkill_with_supervisor };
    struct Case {
        const char* name;
        const char* launcher;  // how the process is started in the background
        ending how;
    };
    const Case cases[] = {
        {"in the background, a normal end", "", normal_end},
        {"in a session of its own, a normal end", "setsid", normal_end},
        {"in the background, SIGKILL", "", sigkill},
        {"in a session of its own, SIGKILL", "setsid", sigkill},
        {"in the background, SIGKILL of sectr and its supervisor", "", sigkill_with_supervisor},
        {"in a session of its own, SIGKILL of sectr and its supervisor", "setsid",
         sigkill_with_supervisor},
    };
    harness::temp_dir program_dir;
    ASSERT_EQ(chmod(program_dir.path().c_str(), 0755), 0);
    const std::string program = harness::install_copy(program_dir.path());
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    for (int uid : {0, 61001}) {
        if (uid != 0 && geteuid() != 0) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (uid ? ", another account" : ", root"));
            harness::temp_dir cwd;
            // The pid as this test sees it, from /proc: the command may run in a PID namespace
            // of its own, whose numbers differ.
            cwd.write("run.sh", std::string(c.launcher) +
                                    " sh -c 'read -r s </proc/self/stat; echo ${s%% *} >pid.txt; "
                                    "exec sleep 333' >/dev/null 2>&1 &\n"
                                    "while [ ! -s pid.txt ]; do sleep 0.01; done\n" +
                                    (c.how == normal_end ? "" : "exec sleep 30\n"));
            ASSERT_EQ(chown(cwd.path().c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)),
                      0);
            std::map<pid_t, std::string> family;
            if (c.how == normal_end) {
                auto r = harness::run({program, "`sh run.sh`"}, {.cwd = cwd.path(), .uid = uid});
                EXPECT_EQ(r.status, 1);  // no arguments: the banner
            } else {
                pid_t sectr = fork();
                ASSERT_GE(sectr, 0);
                if (sectr == 0) {
                    int null = open("/dev/null", O_RDWR);
                    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
                    if (chdir(cwd.path().c_str()) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
                        setuid(static_cast<uid_t>(uid)) != 0)
                        _exit(126);
                    execl(program.c_str(), program.c_str(), "`sh run.sh`", nullptr);
                    _exit(127);
                }
                for (int k = 0; k < 400 && count_named(family, "sleep") < 2; ++k) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    family = descendants(sectr);
                }
                EXPECT_EQ(count_named(family, "sleep"), 2u);
                kill(sectr, SIGKILL);
                if (c.how == sigkill_with_supervisor) {
                    for (const auto& [pid, name] : family) {
                        if (name == "sectr") kill(pid, SIGKILL);
                    }
                }
                waitpid(sectr, nullptr, 0);
            }
            ASSERT_TRUE(within_a_second_or_false([&] { return cwd.exists("pid.txt"); }));
            const pid_t started = std::atoi(cwd.read("pid.txt").c_str());
            ASSERT_GT(started, 0);
            family[started] = "the process started in the background";
            expect_all_end(family);
        }
    }
}

}  // namespace
