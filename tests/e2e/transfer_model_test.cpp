// The transfer against a model of a run sector by sector (tests/support/transfer_model.h),
// run after run through the real binary: counts from 1 to 10,000 about every size the run
// changes its way at (127, 128, a block of 2,048, two blocks), runs that end before the
// volume's end, at it, or fail at their first, a middle or their last sector; modes R and W;
// plain, sparse and loop-device images; files, sparse files and pipes on the other side;
// KEDEBUG and XBATCH on and off. Every status, every byte of standard error and every byte
// of the file or image is compared. Real failures: the end of the volume, a read-only image
// whose block cannot be read (a squashfs with a corrupted block), and a full tmpfs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/bad_medium.h"
#include "tests/support/harness.h"
#include "tests/support/transfer_model.h"

namespace {

using harness::run_result;
using harness::temp_dir;
using transfer_model::sector;
using strings = std::vector<std::string>;

constexpr long volume_sectors = 12000;
constexpr long source_sectors = 10001;

const long counts[] = {1, 2, 127, 128, 129, 2047, 2048, 2049, 4096, 4097, 10000};

// Where a run lies against the volume's end, and so which of its sectors fails.
enum class place { from_three, to_the_end, fails_first, fails_middle, fails_last };
const place places[] = {place::from_three, place::to_the_end, place::fails_first,
                        place::fails_middle, place::fails_last};

long first_sector(place p, long count) {
    switch (p) {
        case place::from_three:
            return 3;
        case place::to_the_end:
            return volume_sectors - count;
        case place::fails_first:
            return volume_sectors;
        case place::fails_middle:
            return volume_sectors - count / 2;
        case place::fails_last:
            return volume_sectors - count + 1;
    }
    return 0;
}

// The switches of a run, taken in turn so that every kind of run meets each of them. Half
// the runs verify what they write (KEVERIFY): a write that reads back as written changes
// nothing a user sees.
struct switches {
    bool debug, xbatch, verify;
    strings env() const {
        strings env = {debug ? "KEDEBUG=1" : "KEDEBUG=0", xbatch ? "XBATCH=1" : "XBATCH=0"};
        if (verify) env.push_back("KEVERIFY=1");
        return env;
    }
};
const switches rotation[] = {
    {true, false, true}, {false, true, false}, {true, true, false}, {false, false, true}};

// The switches of the run numbered `turn`: runs that come in pairs or threes each meet all
// four in time.
const switches& turn_of(size_t turn) {
    return rotation[(turn + turn / 4) % 4];
}

// Checks a run's status and standard error against the model: `debug_text` is what KEDEBUG
// prints without XBATCH's lines, `done` the sectors XBATCH's last line shows (−1: any).
void expect_output(const run_result& r, const switches& s, int status,
                   const std::string& debug_text, long count, long done, bool progress = true) {
    EXPECT_EQ(r.status, status);
    auto split = transfer_model::split_progress(r.err);
    EXPECT_TRUE(split.rest == (s.debug ? debug_text : ""))
        << "standard error ends: " << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    if (s.xbatch && count >= 128 && progress) {
        EXPECT_TRUE(transfer_model::progress_ok(split.progress, count, done))
            << ::testing::PrintToString(split.progress);
        // The last progress line comes after the run and before what ends the command.
        std::string ending = debug_text.substr(debug_text.rfind('\r') + 1);
        size_t failure = ending.find("sectr: Error");
        if (failure != std::string::npos) ending = ending.substr(ending.find('\n', failure) + 1);
        if (!split.progress.empty() && s.debug) {
            EXPECT_TRUE(r.err.ends_with(split.progress.back() + ending)) << r.err.substr(0, 200);
        }
    } else {
        EXPECT_TRUE(split.progress.empty()) << split.progress.front();
    }
}

// Makes `path` a sparse file of `sectors` sectors: holes but for the pieces {first, count},
// which hold `data`'s sectors at their place. What it holds.
void write_sparse(const std::string& path, const std::string& data, long sectors,
                  const std::vector<std::pair<long, long>>& pieces) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(ftruncate(fd, sectors * sector), 0);
    for (auto [at, n] : pieces) {
        EXPECT_EQ(pwrite(fd, data.data() + at * sector, n * sector, at * sector), n * sector);
    }
    close(fd);
}

// What such a file holds.
std::string sparse_model(const std::string& data, long sectors,
                         const std::vector<std::pair<long, long>>& pieces) {
    std::string model(static_cast<size_t>(sectors * sector), '\0');
    for (auto [at, n] : pieces)
        model.replace(at * sector, n * sector, data, at * sector, n * sector);
    return model;
}

// Writes `data` over a block device or file from its start, through the page cache that
// sectr's runs on it use, and makes it durable.
void overwrite(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
}

enum class drive_kind { plain, sparse, loop };

// The drive of the runs: an image of 12,000 sectors of data (holes but for four pieces where
// it is sparse), or a loop device over such an image. The files lie on a tmpfs where one can
// be mounted: a flush there costs nothing, and runs of mode W flush up to a sector at a time.
class ModelRuns : public ::testing::TestWithParam<drive_kind> {
  protected:
    void SetUp() override {
        mounted =
            mount("tmpfs", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m") == 0;
        const std::string pattern = harness::patterned(volume_sectors);
        image_path = dir / "disk.img";
        if (GetParam() == drive_kind::sparse) {
            image = sparse_model(pattern, volume_sectors, image_pieces);
            write_sparse(image_path, image, volume_sectors, image_pieces);
        } else {
            image = pattern;
            dir.write("disk.img", image);
        }
        if (GetParam() == drive_kind::loop) {
            loop = std::make_unique<harness::loop_device>(image_path);
            if (loop->path().empty()) GTEST_SKIP() << "no loop device here (needs root)";
            drive_path = loop->path();
        } else {
            drive_path = image_path;
        }
        data = harness::labelled(source_sectors, "new");
        dir.write("source.bin", data);
        sparse_data = sparse_model(data, source_sectors, source_pieces);
        write_sparse(dir / "sparse.bin", data, source_sectors, source_pieces);
    }
    // Puts the image back as it was before a run of mode W.
    void restore() {
        if (GetParam() == drive_kind::sparse) {
            write_sparse(image_path, image, volume_sectors, image_pieces);
        } else {
            overwrite(drive_path, image);
        }
    }
    void TearDown() override {
        now.reset();
        loop.reset();
        if (mounted && umount2(dir.path().c_str(), 0) != 0) {
            ADD_FAILURE() << "cannot unmount " << dir.path() << ": " << std::strerror(errno);
            umount2(dir.path().c_str(), MNT_DETACH);
        }
    }
    // What the drive holds now.
    std::string_view drive_now() {
        now = std::make_unique<transfer_model::mapped_file>(drive_path);
        return now->view();
    }
    std::string_view file_now(const std::string& name) {
        now = std::make_unique<transfer_model::mapped_file>(dir / name);
        return now->view();
    }
    run_result sectr(const strings& args, const switches& s, std::string input = "") {
        strings env = s.env();
        env.push_back("KEDRIVE_A=" + drive_path);
        return harness::run_sectr(args, {.env = env, .cwd = dir.path(), .input = std::move(input)});
    }
    const switches& next_switches() { return turn_of(turn++); }
    // The kinds of file (0 … n − 1) a run is tried with: all of them on a plain image, one in
    // turn on the others, so that the runs on each drive stay few.
    std::vector<int> file_kinds(int n) {
        std::vector<int> kinds;
        for (int k = 0; k < n; ++k) {
            if (GetParam() == drive_kind::plain || k == static_cast<int>(picked % n))
                kinds.push_back(k);
        }
        ++picked;
        return kinds;
    }

    temp_dir dir;
    std::string image_path, drive_path, image, data, sparse_data;
    std::unique_ptr<transfer_model::mapped_file> now;
    std::unique_ptr<harness::loop_device> loop;
    size_t turn = 0, picked = 0;
    bool mounted = false;
    // Pieces that begin and end inside blocks of 2,048 sectors, and one of a single sector.
    const std::vector<std::pair<long, long>> image_pieces = {
        {100, 50}, {2040, 4100}, {9000, 1}, {11000, 990}};
    const std::vector<std::pair<long, long>> source_pieces = {
        {0, 10}, {2047, 2}, {3000, 2000}, {9999, 2}};
};

TEST_P(ModelRuns, ReadIntoAFileOrAPipe) {
    const transfer_model::drive d{volume_sectors};
    for (long count : counts) {
        for (place p : places) {
            for (bool piped : file_kinds(2)) {
                const transfer_model::run run{false, first_sector(p, count), count};
                SCOPED_TRACE("R " + std::to_string(run.first) + " " + std::to_string(count) +
                             (piped ? " into a pipe" : " into a file"));
                const switches& s = next_switches();
                long failed = transfer_model::first_failure(d, run);
                long good = (failed < 0 ? count : failed - run.first);
                auto r = sectr({"r", "a", std::to_string(run.first), std::to_string(count),
                                piped ? "/dev/stdout" : "out.bin"},
                               s);
                int status = failed < 0 ? 0 : 1;
                expect_output(r, s, status, transfer_model::debug_text(d, run, failed, status),
                              count, good);
                EXPECT_TRUE(transfer_model::holds_read(piped ? r.out : file_now("out.bin"), image,
                                                       run.first, good, count));
            }
        }
    }
}

TEST_P(ModelRuns, WriteFromAFileASparseFileOrAPipe) {
    const transfer_model::drive d{volume_sectors};
    enum source { file, sparse, pipe };
    for (long count : counts) {
        for (place p : places) {
            for (int kind : file_kinds(3)) {
                const source from = static_cast<source>(kind);
                const transfer_model::run run{true, first_sector(p, count), count};
                const char* names[] = {"source.bin", "sparse.bin", "/dev/stdin"};
                SCOPED_TRACE("W " + std::to_string(run.first) + " " + std::to_string(count) +
                             " from " + names[from]);
                const switches& s = next_switches();
                restore();
                const std::string& source = from == sparse ? sparse_data : data;
                long failed = transfer_model::first_failure(d, run);
                long good = (failed < 0 ? count : failed - run.first);
                auto r =
                    sectr({"w", "a", std::to_string(run.first), std::to_string(count), names[from]},
                          s, from == pipe ? source.substr(0, count * sector) : "");
                int status = failed < 0 ? 0 : 1;
                expect_output(r, s, status, transfer_model::debug_text(d, run, failed, status),
                              count, good);
                EXPECT_TRUE(transfer_model::holds_written(drive_now(), image, run.first * sector,
                                                          source, good * sector));
            }
        }
    }
}

// A source one byte short of the run: a regular file writes nothing; a pipe, whose size
// shows only at its end, the whole blocks of 2,048 sectors it gave before the short one
// (none below 128 sectors, where the run's one buffer is read whole first).
TEST_P(ModelRuns, WriteFromASourceOneByteShort) {
    const transfer_model::drive d{volume_sectors};
    for (long count : counts) {
        for (bool piped : file_kinds(2)) {
            SCOPED_TRACE(std::to_string(count) + (piped ? " from a pipe" : " from a file"));
            const switches& s = next_switches();
            restore();
            const long first = 3;
            const std::string source = data.substr(0, count * sector - 1);
            dir.write("short.bin", source);
            long good = piped && count >= 128 ? (count - 1) / 2048 * 2048 : 0;
            const std::string name = piped ? "/dev/stdin" : "short.bin";
            auto r = sectr({"w", "a", std::to_string(first), std::to_string(count), name}, s,
                           piped ? source : "");
            std::string text = good > 0 ? harness::progress_lines(first, first + good - 1) : "";
            text += "Read Error in '" + name + "'\nReturn=5\n";
            expect_output(r, s, 5, text, count, good, piped);
            EXPECT_TRUE(transfer_model::holds_written(drive_now(), image, first * sector, source,
                                                      good * sector));
        }
    }
}

std::string drive_name(const ::testing::TestParamInfo<drive_kind>& info) {
    const char* names[] = {"plain", "sparse", "loop"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Drives, ModelRuns,
                         ::testing::Values(drive_kind::plain, drive_kind::sparse, drive_kind::loop),
                         drive_name);

// ---------------------------------------------------------------- real failures

// Fills a file system until no byte more fits: a file of that name takes what is left.
void fill(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string chunk(1 << 16, 'f');
    for (size_t piece = chunk.size(); piece >= 1;) {
        if (write(fd, chunk.data(), piece) < static_cast<ssize_t>(piece)) piece /= 2;
    }
    close(fd);
}

// Mode R into a file on a tmpfs too small for it: status 105, and what the file got is the
// run's data as far as it goes. The drive's failures still show under KEDEBUG, and the run
// goes on to its end or its failed sector while its progress lines show.
TEST(FullDisk, ModeRIntoAFullTmpfs) {
    temp_dir dir;
    harness::small_tmpfs full(dir, "512k");
    if (full.path().empty()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    // 16 KiB left free: 32 sectors fit, no run of this test does.
    const std::string filler = full.path() + "/filler";
    fill(filler);
    ASSERT_EQ(truncate(filler.c_str(), harness::allocated_bytes(filler) - 16384), 0);
    const std::string image = harness::patterned(volume_sectors);
    dir.write("disk.img", image);
    const transfer_model::drive d{volume_sectors};
    size_t turn = 0;
    for (long count : {127L, 128L, 2049L, 4097L}) {
        for (place p : {place::from_three, place::fails_middle}) {
            for (int k = 0; k < 4; ++k) {
                const switches& s = turn_of(turn++);
                const transfer_model::run run{false, first_sector(p, count), count};
                SCOPED_TRACE("R " + std::to_string(run.first) + " " + std::to_string(count) +
                             (s.debug ? " debug" : "") + (s.xbatch ? " xbatch" : ""));
                const std::string out = full.path() + "/out.bin";
                unlink(out.c_str());
                strings env = s.env();
                env.push_back("KEDRIVE_A=" + (dir / "disk.img"));
                auto r = harness::run_sectr(
                    {"r", "a", std::to_string(run.first), std::to_string(count), out},
                    {.env = env, .cwd = dir.path()});
                long failed = transfer_model::first_failure(d, run);
                long good = failed < 0 ? count : failed - run.first;
                std::string message = "Write Error in '" + out + "'\n";
                expect_output(r, s, 105, transfer_model::debug_text(d, run, failed, 105, message),
                              count, s.debug ? good : -1);
                std::string expected = image.substr(run.first * sector, good * sector);
                expected.resize(count * sector, '\0');
                std::string got = harness::read_file(out);
                EXPECT_TRUE(expected.compare(0, got.size(), got) == 0);
            }
        }
    }
}

// Mode W onto a sparse image on a full tmpfs: a sector that lies in a hole of the image
// cannot be stored, and the run fails at the first such sector, a real write error, with
// every sector before it written.
TEST(FullDisk, ModeWOntoASparseImageOnAFullTmpfs) {
    temp_dir dir;
    harness::small_tmpfs full(dir, "16m");
    if (full.path().empty()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    const std::string image_path = full.path() + "/disk.img";
    const std::string pattern = harness::patterned(volume_sectors);
    // The holes: sectors 0 … 999, 5000 … 5999 and 11000 … 11999, whole pages of the tmpfs.
    const std::vector<std::pair<long, long>> pieces = {{1000, 4000}, {6000, 5000}};
    const std::string data = harness::labelled(volume_sectors, "new");
    dir.write("source.bin", data);
    size_t turn = 0;
    struct Case {
        long first, count, failed;
    };
    const Case cases[] = {
        {1000, 4000, -1},     // data only
        {1000, 4001, 5000},   // the last sector in a hole
        {2000, 4096, 5000},   // a block across the edge of a hole
        {5000, 300, 5000},    // the first sector in a hole
        {4990, 20, 5000},     // a run of one buffer
        {6100, 2049, -1},     // data only, three blocks
        {10990, 127, 11000},  // into the hole at the end
    };
    for (const auto& c : cases) {
        for (bool piped : {false, true}) {
            const switches& s = turn_of(turn++);
            SCOPED_TRACE("W " + std::to_string(c.first) + " " + std::to_string(c.count) +
                         (piped ? " from a pipe" : ""));
            unlink((full.path() + "/filler").c_str());
            const std::string image = sparse_model(pattern, volume_sectors, pieces);
            write_sparse(image_path, image, volume_sectors, pieces);
            fill(full.path() + "/filler");
            transfer_model::drive d{volume_sectors, {}, "No space left on device"};
            const transfer_model::run run{true, c.first, c.count};
            if (c.failed >= 0) d.bad.push_back(c.failed);
            ASSERT_EQ(transfer_model::first_failure(d, run), c.failed);
            long good = c.failed < 0 ? c.count : c.failed - c.first;
            strings env = s.env();
            env.push_back("KEDRIVE_A=" + image_path);
            auto r = harness::run_sectr({"w", "a", std::to_string(c.first), std::to_string(c.count),
                                         piped ? "/dev/stdin" : "source.bin"},
                                        {.env = env,
                                         .cwd = dir.path(),
                                         .input = piped ? data.substr(0, c.count * sector) : ""});
            int status = c.failed < 0 ? 0 : 1;
            expect_output(r, s, status, transfer_model::debug_text(d, run, c.failed, status),
                          c.count, good);
            EXPECT_TRUE(harness::read_file(image_path) ==
                        transfer_model::written(image, 0, c.first, data, good));
        }
    }
}

// A read-only image one of whose blocks fails as a bad medium's do (tests/support/
// bad_medium.h): reading sectors 320 … 327 fails with EIO; the other sectors read.
class UnreadableBlock : public ::testing::Test {
  protected:
    static constexpr long bad_first = 320, bad_sectors = 8, sectors = 12000;
    void SetUp() override {
        medium = std::make_unique<bad_medium>(dir, sectors, std::vector<long>{bad_first / 8});
        if (!medium->skip_reason().empty()) GTEST_SKIP() << medium->skip_reason();
        bad = medium->bad();
        good_image = medium->data();
        ASSERT_EQ(bad.size(), static_cast<size_t>(bad_sectors));
        ASSERT_EQ(bad.front(), bad_first);
    }
    temp_dir dir;
    std::unique_ptr<bad_medium> medium;
    std::string good_image;
    std::vector<long> bad;
};

TEST_F(UnreadableBlock, ReadStopsAtTheFirstUnreadableSector) {
    const transfer_model::drive d{sectors, bad, "Input/output error"};
    size_t turn = 0;
    struct Case {
        long first, count;
    };
    const Case cases[] = {
        {bad_first, 1},          {bad_first + 3, 2},
        {bad_first - 100, 127},  {bad_first - 126, 127},
        {bad_first, 128},        {bad_first - 127, 128},
        {bad_first - 64, 128},   {bad_first, 2049},
        {bad_first - 300, 2049}, {0, 10000},
        {bad_first - 10, 4097},  {bad_first + 8, 4097},
    };
    for (const auto& c : cases) {
        for (bool piped : {false, true}) {
            const switches& s = turn_of(turn++);
            const transfer_model::run run{false, c.first, c.count};
            SCOPED_TRACE("R " + std::to_string(c.first) + " " + std::to_string(c.count) +
                         (piped ? " into a pipe" : ""));
            strings env = s.env();
            env.push_back("KEDRIVE_A=" + medium->path());
            auto r = harness::run_sectr({"r", "a", std::to_string(c.first), std::to_string(c.count),
                                         piped ? "/dev/stdout" : "out.bin"},
                                        {.env = env, .cwd = dir.path()});
            long failed = transfer_model::first_failure(d, run);
            long good = failed < 0 ? c.count : failed - c.first;
            int status = failed < 0 ? 0 : 1;
            expect_output(r, s, status, transfer_model::debug_text(d, run, failed, status), c.count,
                          good);
            std::string expected = good_image.substr(c.first * sector, good * sector);
            expected.resize(c.count * sector, '\0');
            EXPECT_TRUE((piped ? r.out : dir.read("out.bin")) == expected);
        }
    }
    // Mode W cannot open a read-only image at all.
    dir.write("in.bin", std::string(sector, 'w'));
    strings env = {"KEDEBUG=1", "KEDRIVE_A=" + medium->path()};
    auto w = harness::run_sectr({"w", "a", "0", "1", "in.bin"}, {.env = env, .cwd = dir.path()});
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.err, "     0\rsectr: " + medium->path() +
                         ": Read-only file system\nsectr: Error 1 at Sector 0\nReturn=1\n");
}

}  // namespace
