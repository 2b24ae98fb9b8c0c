// Old media and new cards, run as a user runs them: a rescue (KERESCUE) of a real medium
// whose blocks fail with EIO, its map read by the rescue tools' own reader (ddrescuelog),
// a second run and a killed run going on from the map; the files a map may not be; and
// verified writes (KEVERIFY) onto a device whose backing another process changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bad_medium.h"
#include "tests/support/harness.h"
#include "tests/support/transfer_model.h"

namespace {

using harness::temp_dir;
using transfer_model::sector;
using strings = std::vector<std::string>;

// The sectors a map lists with one status ('-' bad, '+' finished, '?' not tried), as the
// rescue tools' own reader lists them.
std::vector<long> listed(const std::string& map, char status) {
    std::istringstream lines(
        harness::shell_output(std::string("ddrescuelog -b 512 -l") + status + " " + map + " 2>&1"));
    std::vector<long> sectors;
    for (long k; lines >> k;) sectors.push_back(k);
    return sectors;
}

bool have_ddrescuelog() {
    return std::system("ddrescuelog --version >/dev/null 2>&1") == 0;
}

// A medium of 24576 sectors (12 MiB) with 16 unreadable blocks of 4 KiB spread over it.
class BadMedium : public ::testing::Test {
  protected:
    static constexpr long sectors = 24576;
    void SetUp() override {
        medium = std::make_unique<bad_medium>(
            dir, sectors,
            std::vector<long>{2, 200, 202, 450, 700, 950, 1200, 1450, 1700, 1950, 2200, 2450, 2700,
                              2950, 3000, 3070});
        if (!medium->skip_reason().empty()) GTEST_SKIP() << medium->skip_reason();
        ASSERT_EQ(medium->bad().size(), 16u * 8);
        if (!have_ddrescuelog()) GTEST_SKIP() << "ddrescuelog is not installed (gddrescue)";
        drive = {sectors, medium->bad(), "Input/output error"};
    }
    harness::run_result run(const strings& args, strings env) {
        env.push_back("KEDRIVE_A=" + medium->path());
        return harness::run_sectr(args, {.env = env, .cwd = dir.path()});
    }
    std::vector<long> bad_in(long first, long count) const {
        return transfer_model::bad_in(drive, {false, first, count});
    }

    temp_dir dir;
    std::unique_ptr<bad_medium> medium;
    transfer_model::drive drive;
};

// Every sector that can be read reaches the file, zeros stand for the others, and the run
// fails with the first bad one; the map lists the bad sectors and nothing else left to do,
// and what lies before the run as not tried.
TEST_F(BadMedium, ARescueReadsEverySectorThatCanBeRead) {
    struct Case {
        const char* name;
        long first, count;
        const char* rescue;  // KERESCUE
        bool debug, xbatch, piped;
    };
    const Case cases[] = {
        {"the whole medium, with a map, traced", 0, sectors, "whole.map", true, false, false},
        {"a part, with a map, progress shown", 1500, 8000, "part.map", false, true, false},
        {"into a pipe, no map", 1000, 5000, "1", false, true, true},
        {"a short run, traced", 1590, 30, "", true, false, false},
        {"a stretch with no bad sector", 1700, 1000, "1", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const transfer_model::run r{false, c.first, c.count};
        strings env = {std::string("KERESCUE=") + c.rescue, c.debug ? "KEDEBUG=1" : "KEDEBUG=0",
                       c.xbatch ? "XBATCH=1" : "XBATCH=0"};
        auto result = run({"R", "A", std::to_string(c.first), std::to_string(c.count),
                           c.piped ? "/dev/stdout" : "out.bin"},
                          env);
        const std::vector<long> bad = bad_in(c.first, c.count);
        EXPECT_EQ(result.status, bad.empty() ? 0 : 1);
        auto split = transfer_model::split_progress(result.err);
        EXPECT_TRUE(split.rest == (c.debug ? transfer_model::rescue_text(drive, r) : ""))
            << split.rest.substr(0, 300);
        if (c.xbatch) {
            ASSERT_TRUE(transfer_model::progress_ok(split.progress, c.count, c.count));
            EXPECT_TRUE(split.progress.back().find(", " + std::to_string(bad.size()) + " bad") !=
                        std::string::npos)
                << split.progress.back();
        }
        EXPECT_TRUE((c.piped ? result.out : dir.read("out.bin")) ==
                    transfer_model::rescued(medium->data(), drive, r));
        if (std::string(c.rescue).find(".map") != std::string::npos) {
            const std::string map = dir / c.rescue;
            EXPECT_EQ(listed(map, '-'), bad);
            std::vector<long> before;
            for (long k = 0; k < c.first; ++k) before.push_back(k);
            EXPECT_EQ(listed(map, '?'), before);
            EXPECT_EQ(listed(map, '+').size(), static_cast<size_t>(c.count) - bad.size());
        }
        dir.write("out.bin", "");
    }
}

// A second run with the map and the file of the first reads only what the map left: the
// sectors it marks finished stay as the file holds them (a sector changed since shows it),
// the file is not cut, and the map still lists the same bad sectors.
TEST_F(BadMedium, ASecondRunGoesOnFromTheMap) {
    const strings args = {"R", "A", "0", std::to_string(sectors), "out.bin"};
    ASSERT_EQ(run(args, {"KERESCUE=disk.map"}).status, 1);
    std::string file = dir.read("out.bin");
    file.replace(5 * sector, sector, sector, 'M');
    file += "a tail past the run";
    dir.write("out.bin", file);
    const std::string map = dir.read("disk.map");

    auto again = run(args, {"KERESCUE=disk.map", "KEDEBUG=1"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.err == transfer_model::rescue_text(drive, {false, 0, sectors}));
    EXPECT_TRUE(dir.read("out.bin") == file);
    EXPECT_EQ(dir.read("disk.map"), map);
    EXPECT_EQ(listed(dir / "disk.map", '-'), medium->bad());
}

// A run killed while it goes leaves a map that the rescue tools read, and a second run with
// it finishes the file as one run would have; nothing else is left in the folder.
TEST_F(BadMedium, AKilledRescueGoesOnFromItsMap) {
    const strings args = {"R", "A", "0", std::to_string(sectors), "out.bin"};
    // The map is written once a second: the run, stopped for more than a second soon after
    // its start, saves it as soon as it goes on, and is killed then, long before its end.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        harness::exec_sectr(args, {"KERESCUE=disk.map", "KEDRIVE_A=" + medium->path()});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(child, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    kill(child, SIGCONT);
    bool saved = false;
    for (int waited = 0; waited < 3000 && !saved; waited += 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        saved = dir.exists("disk.map") && dir.read("disk.map").find("  +\n") != std::string::npos;
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFSIGNALED(status)) GTEST_SKIP() << "the run ended before it could be killed";
    ASSERT_TRUE(saved);
    EXPECT_FALSE(listed(dir / "disk.map", '?').empty()) << "killed before its end";
    EXPECT_EQ(dir.list(), (strings{"disk.map", "fs.sqfs", "medium", "mnt", "out.bin"}));

    auto again = run(args, {"KERESCUE=disk.map"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "");
    EXPECT_TRUE(dir.read("out.bin") ==
                transfer_model::rescued(medium->data(), drive, {false, 0, sectors}));
    EXPECT_EQ(listed(dir / "disk.map", '-'), medium->bad());
    EXPECT_TRUE(listed(dir / "disk.map", '?').empty());
}

// ---------------------------------------------------------------- the files a map may not be

// A map is written as every file the run writes, and only where it is a map: a file that
// holds something else, the drive's own image, the run's own file, a folder, a pipe, or a
// map that another run at the same time is using is refused before anything is read or
// written, and the files stay as they were.
TEST(RescueMap, FilesThatCannotBeTheMap) {
    temp_dir dir;
    const std::string image = harness::patterned(300);
    dir.write("disk.img", image);
    dir.write("notes.txt", "not a map\n");
    dir.write("kept.map", "# a map\n0x0 +\n0x0 0x25800 +\n");
    dir.mkdir("folder");
    ASSERT_EQ(mkfifo((dir / "pipe.map").c_str(), 0644), 0);
    struct Case {
        const char* name;
        const char* map;
        const char* file;
        std::string message;
    };
    const Case cases[] = {
        {"text that is no map", "notes.txt", "out.bin",
         "Cannot open file 'notes.txt' (Invalid argument)"},
        {"the drive's image", "disk.img", "out.bin",
         "Cannot open file 'disk.img' (Device or resource busy)"},
        {"a folder", "folder", "out.bin", "Cannot open file 'folder' (Is a directory)"},
        {"a pipe, which would never end", "pipe.map", "out.bin",
         "Cannot open file 'pipe.map' (Invalid argument)"},
        {"a folder that does not exist", "none/r.map", "out.bin",
         "Cannot open file 'none/r.map' (No such file or directory)"},
        {"the run's own file, a map already", "kept.map", "kept.map",
         "Cannot open file 'kept.map' (Device or resource busy)"},
        {"the run's own file, new", "out.bin", "out.bin",
         "Cannot open file 'out.bin' (Device or resource busy)"},
        {"a map another run is using", "busy.map", "out.bin",
         "Cannot open file 'busy.map' (Device or resource busy)"},
    };
    // A map another run is using: that run holds its lock.
    dir.write("busy.map", "");
    int held = open((dir / "busy.map").c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = harness::run_sectr({"R", "A", "0", "300", c.file},
                                    {.env = {"KEDRIVE_A=" + (dir / "disk.img"),
                                             std::string("KERESCUE=") + c.map, "KEDEBUG=1"},
                                     .cwd = dir.path()});
        EXPECT_EQ(r.status, 104);
        EXPECT_EQ(r.err, c.message + "\nReturn=104\n");
        EXPECT_TRUE(dir.read("disk.img") == image);
        EXPECT_EQ(dir.read("notes.txt"), "not a map\n");
        EXPECT_EQ(dir.read("kept.map"), "# a map\n0x0 +\n0x0 0x25800 +\n");
        EXPECT_FALSE(dir.exists("out.bin"));
        EXPECT_EQ(dir.read("busy.map"), "");
    }
    close(held);
}

// A map whose blocks overlap, leave no room, have no status or numbers past 2^64 is no map:
// the run is refused before it reads, and the map stays as it was.
TEST(RescueMap, BrokenMapsAreRefused) {
    temp_dir dir;
    dir.write("disk.img", harness::patterned(300));
    const char* const maps[] = {
        "0x0 +\n0x0 0x400 +\n0x200 0x400 -\n",  // overlapping blocks
        "0x0 +\n0x0 0x0 +\n",                   // a block of no size
        "0x0 +\n0x0 0x400 x\n",                 // no such status
        "0x0 0x400 +\n",                        // no status line
        "0x0 +\n0x0 0x400\n",                   // a block without its status
        "0x0 +\n0xFFFFFFFFFFFFFE00 0x400 +\n",  // past 2^64
        "0x0 +\n0x0 0x100000000000000000 +\n",  // a number past 2^64
        "0x0 +\n-0x200 0x400 +\n",              // a negative position
    };
    for (const char* map : maps) {
        SCOPED_TRACE(map);
        dir.write("broken.map", map);
        auto r = harness::run_sectr(
            {"R", "A", "0", "300", "out.bin"},
            {.env = {"KEDRIVE_A=" + (dir / "disk.img"), "KERESCUE=broken.map", "KEDEBUG=1"},
             .cwd = dir.path()});
        EXPECT_EQ(r.status, 104);
        EXPECT_EQ(r.err, "Cannot open file 'broken.map' (Invalid argument)\nReturn=104\n");
        EXPECT_EQ(dir.read("broken.map"), map);
        EXPECT_FALSE(dir.exists("out.bin"));
    }
}

// A map another rescue tool wrote, with its other phases, blocks that do not end on sectors,
// comments and blank lines: a sector wholly inside finished blocks is kept as the file holds
// it, every other one is read; the map then marks the whole run finished.
TEST(RescueMap, AMapOfAnotherToolIsTakenAsItSays) {
    if (!have_ddrescuelog()) GTEST_SKIP() << "ddrescuelog is not installed (gddrescue)";
    temp_dir dir;
    const std::string image = harness::patterned(300);
    dir.write("disk.img", image);
    dir.write("out.bin", std::string(300 * sector, 'X'));
    // Finished: bytes 0x400 … 0x9FF (sectors 2 … 4), 0x1100 … 0x22FF (sectors 9 … 16 whole,
    // 8 and 17 partly), 0x4000 on (sectors 32 …); 5 … 7 bad, the rest of other phases.
    dir.write("other.map",
              "# Mapfile. Created by a rescue tool\n# current_pos  current_status  current_pass\n"
              "0x00001000     *               2\n\n"
              "#      pos        size  status\n"
              "0x00000000  0x00000400  ?\n0x00000400  0x00000600  +\n0x00000A00  0x00000600  -\n"
              "0x00001000  0x00000100  *\n0x00001100  0x00001200  +\n0x00002300  0x00001D00  /\n"
              "0x00004000  0x00021800  +\n");
    auto r = harness::run_sectr(
        {"R", "A", "0", "300", "out.bin"},
        {.env = {"KEDRIVE_A=" + (dir / "disk.img"), "KERESCUE=other.map"}, .cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string expected = image.substr(0, 300 * sector);
    for (long k : {2, 3, 4, 9, 10, 11, 12, 13, 14, 15, 16}) {
        expected.replace(k * sector, sector, sector, 'X');
    }
    expected.replace(32 * sector, (300 - 32) * sector, (300 - 32) * sector, 'X');
    EXPECT_TRUE(dir.read("out.bin") == expected);
    std::vector<long> all;
    for (long k = 0; k < 300; ++k) all.push_back(k);
    EXPECT_EQ(listed(dir / "other.map", '+'), all);
}

// ---------------------------------------------------------------- verified writes

// A real device that keeps something else: a loop device whose backing file another process
// keeps changing at one sector while the run writes. A verified run fails there, at the
// sector that reads back otherwise; the same run without KEVERIFY reports success.
TEST(VerifiedWrite, ADeviceWhoseBackingChangesUnderneathFailsTheRun) {
    temp_dir dir;
    const long sectors = 8192, changed = 5000;
    const std::string image = harness::patterned(sectors);
    dir.write("disk.img", image);
    const std::string data = harness::labelled(sectors, "new");
    dir.write("source.bin", data);
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verified" : "not verified");
        dir.write("disk.img", image);
        harness::loop_device device(dir / "disk.img");
        LOOP_OR_SKIP(device);
        std::atomic<bool> stop{false};
        std::thread other([&] {
            int fd = open((dir / "disk.img").c_str(), O_WRONLY);
            const std::string garbage(sector, '\x5a');
            while (!stop) {
                if (pwrite(fd, garbage.data(), sector, changed * sector) != sector) break;
            }
            close(fd);
        });
        strings env = {"KEDRIVE_A=" + device.path(), "KEDEBUG=1"};
        if (verify) env.push_back("KEVERIFY=1");
        auto r = harness::run_sectr({"W", "A", "0", std::to_string(sectors), "source.bin"},
                                    {.env = env, .cwd = dir.path()});
        stop = true;
        other.join();
        if (!verify) {
            EXPECT_EQ(r.status, 0);
            continue;
        }
        const std::string n = std::to_string(changed);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err == harness::progress_lines(0, changed) + "sectr: read back of sector " +
                                 n + " differs from what was written\nsectr: Error 1 at Sector " +
                                 n + "\nReturn=1\n")
            << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    }
}

}  // namespace
