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

    harness::run_result run_as_victim(const strings& args) {
        strings argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run(argv, {.env = {"KEDRIVE_A=" + (root / "img"), "KEDEBUG=1"},
                                   .cwd = root.path(),
                                   .uid = static_cast<int>(victim)});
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
        auto left = [&] {
            strings names;
            for (const auto& [pid, name] : family) {
                if (running(pid)) names.push_back(name);
            }
            return names;
        };
        within_a_second([&] { return left().empty(); });
        EXPECT_EQ(left(), strings{});
        for (const auto& [pid, name] : family) kill(pid, SIGKILL);  // whatever the outcome
    }
}

// What a command leaves running in the background ends with the command, however the run
// then ends.
TEST(Signals, ProcessLeftInTheBackgroundEndsWithTheCommand) {
    harness::temp_dir cwd;
    cwd.write("bg.sh", "sleep 30 >/dev/null 2>&1 &\necho $! >pid.txt\n");
    auto r = harness::run_sectr({"`sh bg.sh`"}, {.cwd = cwd.path()});
    EXPECT_EQ(r.status, 1);  // no arguments: the banner
    EXPECT_EQ(r.err, harness::usage_text());
    pid_t left = std::atoi(cwd.read("pid.txt").c_str());
    ASSERT_GT(left, 0);
    within_a_second([&] { return !running(left); });
    EXPECT_FALSE(running(left));
    kill(left, SIGKILL);  // whatever the outcome
}

}  // namespace
