#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "tests/sort/sort_file_support.h"

#include "tests/support/text_pattern.h"

namespace sort_test {
namespace {

TEST_F(SortFile, SortsWithinTheBudget) {
    struct Case {
        const char* name;
        int16_t nch;
        size_t count;
        size_t extra;  // bytes after the last whole record
        int32_t maxram;
        bool in_place;
        const char* keys;
    };
    const Case cases[] = {
        {"one load in place", 13, 50, 0, 0, true, "+"},
        {"one load into another file", 13, 86, 0, 2600, false, "+"},
        {"several loads in place", 13, 1000, 0, 2600, true, "+"},
        {"several loads, size not a multiple of nch", 13, 1000, 7, 2600, false, "+"},
        {"several loads descending", 13, 1000, 0, 2600, true, "-"},
        {"exactly four loads", 13, 4 * 86, 0, 2600, true, "+"},
        {"one load plus one record", 13, 87, 0, 2600, true, "+"},
        {"directory reader's records, nested", 256, 3000, 0, 200 * 256, true, "+"},
        {"one-byte records, nested", 1, 5000, 0, 100, false, "+"},
        {"one-byte input of one record", 1, 1, 0, 0, true, "+"},
    };
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = random_records(c.count, static_cast<size_t>(c.nch), seed++);
        data += std::string(c.extra, 'x');
        std::string in = put("input.dat", data);
        std::string out = c.in_place ? in : put("output.dat", "old content");
        std::string layout = std::to_string(c.nch) + "Cy";
        testing::internal::CaptureStderr();
        EXPECT_EQ(sort_file(in.c_str(), out.c_str(), c.nch, c.maxram, layout.c_str(), c.keys), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        expect_sorted_permutation(data, get(out), static_cast<size_t>(c.nch), c.keys[0] == '-');
        if (!c.in_place) {
            EXPECT_EQ(get(in), data);
        }
        EXPECT_TRUE(work_files().empty());
        EXPECT_FALSE(home.exists("sort_fil.er"));
    }
}

TEST_F(SortFile, AgreesWithGnuSort) {
    std::string data = random_records(3000, 13, 99);
    std::string in = put("names", data);
    ASSERT_EQ(sort_file(in.c_str(), in.c_str(), 13, 2600, "13Cy", "+"), 0);
    std::string lines;
    for (const auto& r : records_of(data, 13)) lines += r + "\n";
    put("lines", lines);
    FILE* p = popen("LC_ALL=C sort -f lines", "r");
    ASSERT_NE(p, nullptr);
    std::string peer;
    for (int ch; (ch = std::fgetc(p)) != EOF;) peer += static_cast<char>(ch);
    ASSERT_EQ(pclose(p), 0);
    // Records equal without regard to case may come in either order: compare the keys.
    std::string ours;
    for (const auto& r : records_of(get(in), 13)) ours += r + "\n";
    for (std::string* s : {&ours, &peer}) {
        for (char& ch : *s) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    }
    EXPECT_EQ(ours, peer);
}

TEST_F(SortFile, BudgetSetsTheLoadSize) {
    struct Case {
        int16_t nch;
        int32_t maxram;
        int64_t srtramsize;
    };
    const Case cases[] = {
        {13, 0, 65507},          {13, 2600, 1118}, {13, 99, 65507}, {13, 100000000, 65507},
        {256, 200 * 256, 25344}, {256, 0, 65280},  {1, 0, 65512},   {1, 100, 16},
        {1000, 0, 65000},        {3000, 0, 63000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nch) + " " + std::to_string(c.maxram));
        std::string in = put("one", std::string(static_cast<size_t>(c.nch), 'r'));
        std::string layout = std::to_string(c.nch) + "C";
        log_capture log(1);
        EXPECT_EQ(sort_file(in.c_str(), in.c_str(), c.nch, c.maxram, layout.c_str(), "+"), 0);
        // The load size shows in the trace of the sizes.
        EXPECT_TRUE(contains(log.text(), "srtramsize " + std::to_string(c.srtramsize) + "\n"))
            << log.text();
    }
}

TEST_F(SortFile, RecordsBeyondOneBlock) {
    // Three loads of one 32,767-byte record: the merge slots need more than 65,535 bytes.
    std::string data = random_records(3, 32767, 5);
    std::string in = put("big", data);
    EXPECT_EQ(sort_file(in.c_str(), in.c_str(), 32767, 0, "32767C", "+"), 0);
    expect_sorted_permutation(data, get(in), 32767);
    EXPECT_TRUE(work_files().empty());
}

TEST_F(SortFile, ProgressAndTraces) {
    // 45 loads of 86 records with 20 work files: fifteen slices of three loads each are
    // sorted one level down and merged.
    std::string data = random_records(45 * 86, 13, 45);
    std::string in = put("dir.wrk", data);
    set_switches(0, 0, 1);
    log_capture log(2);
    testing::internal::CaptureStderr();
    ASSERT_EQ(sort_file(in.c_str(), in.c_str(), 13, 2600, "13Cy", "+"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    std::string progress;
    for (int g = 1; g <= 15; ++g)
        progress += "SPLIT " + std::string(g < 10 ? " " : "") + std::to_string(g) + " of 15\r";
    for (int g = 1; g <= 15; ++g)
        progress += "SORT  " + std::string(g < 10 ? " " : "") + std::to_string(g) + " of 15\r";
    progress += "MERGING ...     \r";
    EXPECT_EQ(err, progress);
    std::string text = log.text();
    EXPECT_TRUE(contains(text, "sort_file: lev 0 in dir.wrk< out dir.wrk< nch 13 maxram 2600\n"));
    EXPECT_TRUE(contains(text, "sort_file: nsi 50310 srtramsize 1118\n"));
    EXPECT_TRUE(contains(text, "sort_file: recheck: nwk 45 nwk_ 15 ngr 3\n"));
    EXPECT_TRUE(contains(text, "sort_file: ngr 3 nwk_ 15 nwk 45 nra 1118 nli 3870 nli_ 86\n"));
    std::string a00 = work_file(work.path(), 'a', 0);
    EXPECT_TRUE(
        contains(text, "sort_file: opened '" + work_file(work.path(), 'a', 19) + "' fwrk[19]\n"));
    EXPECT_TRUE(
        contains(text, "sort_file: lev 1 in " + a00 + "< out " + a00 + "< nch 13 maxram 2600\n"));
    EXPECT_TRUE(
        contains(text, "sort_file: opened '" + work_file(work.path(), 'b', 2) + "' fwrk[2]\n"));
    EXPECT_TRUE(contains(text, "sort_file: END level 1 ret 0\n"));
    EXPECT_TRUE(contains(text, "sort_file: END level 0 ret 0\n"));
    expect_sorted_permutation(data, get(in), 13);
    EXPECT_TRUE(work_files().empty());

    // A single load: one probe file made and removed, one progress line.
    std::string small = put("small", random_records(20, 13, 3));
    testing::internal::CaptureStderr();
    ASSERT_EQ(sort_file(small.c_str(), small.c_str(), 13, 2600, "13Cy", "+"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SPLIT  1 of  1\r");
    EXPECT_TRUE(contains(log.text(), "sort_file: Closing/removing fwrk[ 0] '" + a00 + "'\n"));
    EXPECT_TRUE(work_files().empty());
}

TEST_F(SortFile, DeepTracesNeverReadPastARecord) {
    // Level-3 traces print 8 bytes of records shorter than that (the sanitizer build
    // watches the reads).
    std::string data = random_records(400, 3, 8);
    std::string in = put("short", data);
    log_capture log(3);
    ASSERT_EQ(sort_file(in.c_str(), in.c_str(), 3, 100, "3C", "+"), 0);
    EXPECT_TRUE(contains(log.text(), "A: p[ 0] "));
    expect_sorted_permutation(data, get(in), 3);
}

TEST_F(SortFile, EarlyResults) {
    put("empty", "");
    put("records", random_records(10, 13, 4));
    struct Case {
        const char* name;
        const char* input;
        const char* output;
        int16_t nch;
        int32_t maxram;
        int16_t result;
        const char* err;
    };
    const Case cases[] = {
        {"missing input", "nothing", "records", 13, 0, sort_input_missing, ""},
        {"empty input", "empty", "empty", 13, 0, sort_input_missing, ""},
        {"missing output", "records", "no_such", 13, 0, sort_output_unwritable,
         "Cannot write to 'no_such'\n"},
        {"output in a missing directory", "records", "no/x", 13, 0, sort_output_unwritable,
         "Cannot write to 'no/x'\n"},
        {"nch 0", "records", "records", 0, 0, sort_bad_record_length, ""},
        {"nch negative", "records", "records", -13, 0, sort_bad_record_length, ""},
        {"budget below one record", "records", "records", 200, 100, sort_load_too_small, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(sort_file(c.input, c.output, c.nch, c.maxram, "13Cy", "+"), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_TRUE(work_files().empty());
        // The next call runs as the outermost one: its traces say level 0, and it sorts.
        log_capture log(1);
        EXPECT_EQ(sort_file("records", "records", 13, 0, "13Cy", "+"), 0);
        EXPECT_TRUE(contains(log.text(), "sort_file: lev 0 in records<")) << log.text();
        EXPECT_TRUE(contains(log.text(), "sort_file: END level 0 ret 0\n")) << log.text();
    }
}

TEST_F(SortFile, FreeSpaceOfTheTempDrive) {
    std::string data = random_records(100, 13, 6);
    std::string in = put("in", data);
    struct Case {
        const char* name;
        std::string temp;
        int64_t free;  // drive_free_bytes; -1 the real query
        int16_t result;
        std::string err;
    };
    const Case cases[] = {
        // The message shows the first character of the value as written.
        {"free equals need", work.path(), 1300 + 10000, -2,
         "Change TEMP: Not enough space on drive /: (need 11300 bytes)\n"},
        {"a backslash first", "\\tmp", 1300 + 10000, -2,
         "Change TEMP: Not enough space on drive \\: (need 11300 bytes)\n"},
        // Set but empty is set: the space is looked at (on the current drive), and the
        // message shows the value's terminator.
        {"empty", "", 1300 + 10000, -2,
         std::string("Change TEMP: Not enough space on drive ") + '\0' + ": (need 11300 bytes)\n"},
        {"one byte more than need", work.path(), 1300 + 10001, 0, ""},
        {"drive prefix of the host", "c:" + work.path(), 1300 + 10000, -2,
         "Change TEMP: Not enough space on drive c: (need 11300 bytes)\n"},
        {"a drive that does not exist", "d:" + work.path(), -1, -2,
         "Change TEMP: Not enough space on drive d: (need 11300 bytes)\n"},
        {"real free space", work.path(), -1, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("TEMP", c.temp.c_str(), 1);
        drive_free_bytes_override(c.free);
        testing::internal::CaptureStderr();
        EXPECT_EQ(sort_file(in.c_str(), in.c_str(), 13, 1000, "13Cy", "+"), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_TRUE(work_files().empty());
    }
    expect_sorted_permutation(data, get(in), 13);
}

TEST_F(SortFile, WithoutTempTheTempDirectoryServesAndSpaceIsNotTested) {
    const char* saved = std::getenv("TMPDIR");
    std::string saved_tmpdir = saved ? saved : "";
    unsetenv("TEMP");
    setenv("TMPDIR", work.path().c_str(), 1);
    drive_free_bytes_override(0);
    std::string data = random_records(1000, 13, 7);
    std::string in = put("in", data);
    log_capture log(2);
    int r = sort_file(in.c_str(), in.c_str(), 13, 2600, "13Cy", "+");
    if (saved)
        setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_EQ(r, 0);
    EXPECT_TRUE(contains(log.text(), "opened '" + work_file(work.path(), 'a', 11) + "'"));
    expect_sorted_permutation(data, get(in), 13);
    EXPECT_EQ(home.list(), std::vector<std::string>{"in"});
    EXPECT_TRUE(work_files().empty());
}

TEST_F(SortFile, InputShorterThanOneRecord) {
    std::string in = put("in", "12345");
    testing::internal::CaptureStderr();
    EXPECT_EQ(sort_file(in.c_str(), in.c_str(), 13, 2600, "13Cy", "+"), -5);
    std::string details =
        "LEVEL 0 in in< (0 bytes) out in< nch 13\n"
        "nra 1118 nwk 1 nwk_ 1 ngr 1 nli 0 nli_ 86\n"
        "nrd 5 nrd_ 1118 cfi 0 iwk 0 iwk_ 0 igr 0 ili 0 ret 0 i 5 i1 0\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Input read error 5/1118Details after error:\n" + details);
    EXPECT_EQ(get("sort_fil.er"), "ERROR: Input read error 5/1118Details:\n" + details);
    EXPECT_EQ(get(in), "12345");
    EXPECT_TRUE(work_files().empty());
}

// Handles for the input and one work file only: one work file cannot take several loads.
TEST_F(SortFile, OnlyOneWorkFileForSeveralLoadsFails) {
    std::string data = random_records(1000, 13, 8);
    std::string in = put("in", data);
    const std::string a01 = work_file(work.path(), 'a', 1);  // fixes run_number for the child
    int status = run_in_child([&] {
        int fd = open("child.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
        int lowest = open("/dev/null", O_RDONLY);
        close(lowest);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest + 2);
        setrlimit(RLIMIT_NOFILE, &limit);
        return sort_file(in.c_str(), in.c_str(), 13, 2600, "13Cy", "+") == -5 ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    std::string message = "sort_file: Could not open '" + a01 + "' (Too many open files)\n";
    EXPECT_EQ(get("child.err").substr(0, message.size() + 21), message + "Details after error:\n");
    EXPECT_EQ(get("sort_fil.er").substr(0, 7 + message.size()), "ERROR: " + message);
    EXPECT_TRUE(contains(get("sort_fil.er"), "nra 1118 nwk 12 nwk_ 1 ngr 0 nli 1000 nli_ 86\n"));
    EXPECT_EQ(get(in), data);
    EXPECT_TRUE(work_files().empty());
}

// A work-file name that is taken, by a file, a directory or a symbolic link, is never
// opened, followed or removed: the sort takes another run number and sorts with all the
// work files it needs.
TEST_F(SortFile, TakenWorkFileNameTakesAnotherRunNumber) {
    struct Case {
        const char* name;
        char level;  // of the planted name
        int index;
        char kind;  // 'f' file, 'd' directory, 'l' link to the victim
    };
    const Case cases[] = {
        {"a file as the first work file", 'a', 0, 'f'},
        {"a directory as the second", 'a', 1, 'd'},
        {"a link as the fourth", 'a', 3, 'l'},
        {"a file as a nested call's first", 'b', 0, 'f'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string victim = put("victim", "keep me");
        std::string planted = work_file(work.path(), c.level, c.index);
        if (c.kind == 'f') {
            harness::write_file(planted, "theirs");
        } else if (c.kind == 'd') {
            ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
        } else {
            ASSERT_EQ(symlink((home.path() + "/victim").c_str(), planted.c_str()), 0);
        }
        // 45 loads: nested calls at level 'b' for the last case.
        std::string data = random_records(c.level == 'b' ? 45 * 86 : 1000, 13, 9);
        std::string in = put("in", data);
        run_number_spare_override(70000);
        log_capture log(2);
        EXPECT_EQ(sort_file(in.c_str(), in.c_str(), 13, 2600, "13Cy", "+"), 0);
        run_number_spare_override(0);
        std::string spare = work.path() + "/srt70000." + c.level + "00";
        EXPECT_TRUE(contains(log.text(), "sort_file: opened '" + spare + "' fwrk[0]\n"))
            << log.text();
        expect_sorted_permutation(data, get(in), 13);
        EXPECT_EQ(get("victim"), "keep me");
        if (c.kind == 'f') {
            EXPECT_EQ(harness::read_file(planted), "theirs");
        }
        EXPECT_EQ(work_files(), std::vector<std::string>{planted.substr(work.path().size() + 1)});
        std::filesystem::remove(planted);
    }
}

// Names taken under every number the probe tries: a nested call fails, and its caller
// passes the failure up with the report.
TEST_F(SortFile, NestedFailureIsPassedUp) {
    // The run's own number, then seven spare ones.
    harness::write_file(work_file(work.path(), 'b', 0), "");
    const uint32_t spares = 70000;
    for (uint32_t k = 0; k < 7; ++k) {
        harness::write_file(work.path() + "/srt" + std::to_string(spares + k) + ".b00", "");
    }
    std::string data = random_records(45 * 86, 13, 10);
    std::string in = put("in", data);
    run_number_spare_override(spares);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sort_file(in.c_str(), in.c_str(), 13, 2600, "13Cy", "+"), -5);
    std::string err = testing::internal::GetCapturedStderr();
    run_number_spare_override(0);
    std::string a00 = work_file(work.path(), 'a', 0);
    std::string inner =
        "sort_file: Could not open '" + work.path() + "/srt70006.b00' (File exists)\n";
    std::string outer = "sort_file: Error '-5' during sub sort of '" + a00 + "'\n";
    EXPECT_EQ(err.substr(0, inner.size()), inner);
    EXPECT_TRUE(
        contains(err, "Details after error:\nLEVEL 1 in " + a00 + "< (3354 bytes) out " + a00));
    EXPECT_TRUE(contains(
        err, outer + "Details after error:\nLEVEL 0 in in< (50310 bytes) out in< nch 13\n"));
    std::string report = get("sort_fil.er");
    EXPECT_EQ(report.substr(0, 7 + outer.size() + 9), "ERROR: " + outer + "Details:\n");
    EXPECT_TRUE(contains(report, " ret -5 "));
    EXPECT_EQ(get(in), data);  // the input is untouched until the merge
}

TEST_F(SortFile, WriteFailureInTheMerge) {
    // 1000 records of distinct keys in 12 loads of 86 (the last of 54); the output may grow
    // to 5,000 bytes only, so record 385 (5,000 = 384 x 13 + 8) is written short. The first
    // four loads hold the 344 smallest keys: their work files are finished before that
    // record, the other eight are still active.
    std::string data;
    for (long k = 0; k < 1000; ++k)
        data += format_text("%06ldabcdefg", k < 344 ? k : 344 + (k - 344) * 7919 % 656);
    std::string in = put("in", data);
    std::string out = put("out", "");
    const std::string names = work_file(work.path(), 'a', 0);  // fixes run_number for the child
    int status = run_in_child([&] {
        int fd = open("child.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{5000, 5000};
        setrlimit(RLIMIT_FSIZE, &limit);
        return sort_file(in.c_str(), out.c_str(), 13, 2600, "13Cy", "+") == -5 ? 0 : 1;
    });
    ASSERT_EQ(status, 0);

    // Model of record-by-record writing: the work file of each record in merged order,
    // the last record of each work file, and the state when record 384 is written.
    auto records = records_of(data, 13);
    std::vector<std::pair<std::string, int>> merged;
    for (size_t k = 0; k < records.size(); ++k) merged.emplace_back(records[k], int(k / 86));
    std::sort(merged.begin(), merged.end());
    std::vector<size_t> last(12);
    for (size_t p = 0; p < merged.size(); ++p) last[static_cast<size_t>(merged[p].second)] = p;
    long active = 0;
    std::vector<std::string> left;  // the work files still active: not yet removed
    for (int g = 0; g < 12; ++g) {
        if (last[static_cast<size_t>(g)] < 384) continue;
        ++active;
        left.push_back(work_file(work.path(), 'a', g).substr(work.path().size() + 1));
    }
    // The report's cfi is the handle of a work file: which number that is, is no concern.
    auto any_handle = [](const std::string& text) {
        return text_pattern("cfi [0-9]+ ").replaced(text, "cfi N ");
    };
    std::string details = format_text(
        "LEVEL 0 in in< (13000 bytes) out out< nch 13\n"
        "nra 1118 nwk 12 nwk_ %ld ngr 1 nli 1000 nli_ 86\n"
        "nrd 702 nrd_ 702 cfi N iwk 12 iwk_ 11 igr 1 ili 384 ret 0 i 8 i1 12\n",
        active);
    std::string message = "Output write error2 8/13\n";
    EXPECT_EQ(any_handle(get("child.err")), message + "Details after error:\n" + details);
    EXPECT_EQ(any_handle(get("sort_fil.er")), "ERROR: " + message + "Details:\n" + details);
    EXPECT_EQ(work_files(), left);
    EXPECT_EQ(get(out).size(), 5000u);
    EXPECT_EQ(get(out), [&] {
        std::string s;
        for (const auto& m : merged) s += m.first;
        return s.substr(0, 5000);
    }());
    EXPECT_EQ(get(in), data);
}

TEST_F(SortFile, KeyListThatSelectsAFieldIsRefusedByEveryCall) {
    // Every sort_records call refuses and leaves its records alone: the loads go to the
    // work files unsorted and the merge, whose slots never move, writes the work files one
    // after the other: the output is the input. One message per call the sort makes: one
    // per load, one per record the merge loop writes (all but the last work file's), and
    // the same within every nested sort.
    struct Case {
        const char* name;
        size_t count;
        size_t messages;
    };
    const Case cases[] = {
        {"12 loads", 1000, 12 + (1000 - 54)},
        // 45 loads with 20 work files: 15 slices of 3 loads, each sorted by a nested call
        // (3 loads, then 2 x 86 records merged), then merged (14 x 258 records).
        {"45 loads, nested", 45 * 86, 15 * (3 + 2 * 86) + 14 * 3 * 86},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = random_records(c.count, 13, 13);
        std::string in = put("in", data);
        testing::internal::CaptureStderr();
        EXPECT_EQ(sort_file(in.c_str(), in.c_str(), 13, 2600, "13Cy", "1"), 0);
        std::string err = testing::internal::GetCapturedStderr();
        std::string expected;
        for (size_t k = 0; k < c.messages; ++k) expected += "sort: NO KEY LIST\n";
        EXPECT_EQ(err, expected);
        EXPECT_TRUE(get(in) == data);
        EXPECT_TRUE(work_files().empty());
    }
}

// The input sorted onto itself is written over in place; a failing merge still leaves
// exactly the records it wrote, as a newly created output would hold them.
TEST_F(SortFile, WriteFailureInPlaceLeavesWhatWasWritten) {
    std::string data = random_records(1000, 13, 11);
    std::string in = put("in", data);
    int status = run_in_child([&] {
        int fd = open("child.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{5000, 5000};
        setrlimit(RLIMIT_FSIZE, &limit);
        return sort_file(in.c_str(), in.c_str(), 13, 2600, "13Cy", "+") == -5 ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(get("child.err").substr(0, 26), "Output write error2 8/13\nD");
    std::string out = get(in);
    ASSERT_EQ(out.size(), 5000u);
    // The smallest 384 records in order, then 8 bytes of the next.
    auto records = records_of(data, 13);
    std::stable_sort(
        records.begin(), records.end(),
        [](const std::string& a, const std::string& b) { return fold_compare(a, b) < 0; });
    for (size_t k = 1; k < 384; ++k)
        ASSERT_LE(fold_compare(out.substr((k - 1) * 13, 13), out.substr(k * 13, 13)), 0);
    EXPECT_EQ(fold_compare(out.substr(383 * 13, 13), records[383]), 0);
}

TEST_F(SortFile, FewOpenFilesNestTwoLevelsDeep) {
    // 30 loads with three work files at a time: slices of ten loads, then of four, then
    // of two are sorted at levels 1, 2 and 3.
    std::string data = random_records(30 * 86, 13, 12);
    std::string in = put("in", data);
    int status = run_in_child([&] {
        log_capture log(1);
        int lowest = open("/dev/null", O_RDONLY);
        close(lowest);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest + 4);  // the input and three work files
        setrlimit(RLIMIT_NOFILE, &limit);
        int r = sort_file(in.c_str(), in.c_str(), 13, 2600, "13Cy", "+");
        std::string text = log.text();
        bool nested = contains(text, "sort_file: recheck: nwk 30 nwk_ 3 ngr 10\n") &&
                      contains(text, "sort_file: lev 2 ") && contains(text, "sort_file: lev 3 ");
        return r == 0 && nested ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    expect_sorted_permutation(data, get(in), 13);
    EXPECT_TRUE(work_files().empty());
}

// The names the sort makes are its own: a file whose name differs from a work file's only
// in case is another file, neither taken for it nor touched.
TEST_F(SortFile, WorkFileCaseTwinIsAnotherFile) {
    std::string twin = work_file(work.path(), 'a', 0);
    for (size_t k = work.path().size(); k < twin.size(); ++k) twin[k] = std::toupper(twin[k]);
    harness::write_file(twin, "twin");
    std::string data = random_records(1000, 13, 13);
    std::string in = put("in", data);
    ASSERT_EQ(sort_file(in.c_str(), in.c_str(), 13, 2600, "13Cy", "+"), 0);
    expect_sorted_permutation(data, get(in), 13);
    EXPECT_EQ(harness::read_file(twin), "twin");
    EXPECT_EQ(work_files(), std::vector<std::string>{twin.substr(work.path().size() + 1)});
}

// A split that fails leaves the work files it wrote, and none that it had not reached.
TEST_F(SortFile, SplitWriteFailureLeavesOnlyTheFilesWritten) {
    // 12 loads of 1,118 bytes, one per work file; no file may grow beyond 1,000 bytes.
    std::string data = random_records(1000, 13, 14);
    std::string in = put("in", data);
    int status = run_in_child([&] {
        int fd = open("child.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        return sort_file(in.c_str(), in.c_str(), 13, 2600, "13Cy", "+") == -5 ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    std::string message = "sort_file: Output write error1 1000/1118\n";
    EXPECT_EQ(get("child.err").substr(0, message.size()), message);
    std::string a00 = work_file(work.path(), 'a', 0);
    EXPECT_EQ(work_files(), std::vector<std::string>{a00.substr(work.path().size() + 1)});
    EXPECT_EQ(get(in), data);
}

TEST(SortHelpers, DiskFreeAndFileSize) {
    drive_free_bytes_override(-1);
    EXPECT_GT(disk_free('c'), 0);
    EXPECT_GT(disk_free('/'), 0);  // not a letter: the current drive
    EXPECT_EQ(disk_free('d'), -2);
    drive_free_bytes_override(12345);
    EXPECT_EQ(disk_free('C'), 12345);
    drive_free_bytes_override(int64_t{5} << 32);
    EXPECT_EQ(disk_free('c'), INT32_MAX);
    drive_free_bytes_override(-1);

    harness::temp_dir dir;
    harness::write_file(dir / "f", std::string(1234, 'x'));
    EXPECT_EQ(file_size((dir / "f").c_str()), 1234);
    EXPECT_EQ(file_size((dir / "missing").c_str()), -1);
}

}  // namespace
}  // namespace sort_test
