// The transfer against the model of a run sector by sector (tests/support/transfer_model.h)
// with faults set below it where no real device gives them on demand: a bad sector at the
// run's first, a middle or its last sector, flushes that fail always or once, clones and
// zeroing refused. Every mover is met: the clone (on an XFS with reflink, where one can be
// made), the buffer, holes punched or written, pipes in and out, a run onto its own source
// that goes backwards.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/in_process.h"
#include "tests/support/transfer_model.h"

namespace {

using transfer_model::sector;

constexpr long volume_sectors = 12000;
const long counts[] = {1, 127, 128, 2048, 2049, 4097, 10000};

// The ways a run's data moves, as the test arranges them.
enum class mover {
    clone,          // between two regular files, clones allowed: cloned where the file system
                    // shares data, else (tmpfs) refused by it and moved through the buffer
    buffer,         // the same with clones refused below: through the buffer
    holes_punched,  // W: a sparse file, its holes made zero without writing
    holes_written,  // W: the same where zeroing is refused: the zeros written
    zero_blocks,    // W: the sparse file's data with its zeros stored: blocks of zeros zeroed
    pipe,           // R into a pipe, W from one
    own_source,     // W from the drive's own image onto sectors further on
};

struct switches {
    int16_t debug, xbatch;
};
const switches rotation[] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};

class SeamModel : public ::testing::Test {
  protected:
    void SetUp() override {
        // On a tmpfs where one can be mounted: a flush there costs nothing, and runs of one
        // buffer flush each sector.
        mounted =
            mount("tmpfs", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m") == 0;
        prepare(dir.path());
    }
    // The image, the source and the sparse source in `folder`, where the runs go.
    void prepare(const std::string& folder) {
        where = folder;
        image = harness::patterned(volume_sectors);
        data = harness::labelled(volume_sectors, "new");
        harness::write_file(where + "/source.bin", data);
        // Holes but for sectors 0 … 9, 2047 … 2048, 3000 … 4999 and 9999 … 10000.
        sparse = std::string(data.size(), '\0');
        std::string make =
            "cd " + where + " && truncate -s " + std::to_string(data.size()) + " sparse.bin";
        for (auto [at, n] : {std::pair{0L, 10L}, {2047L, 2L}, {3000L, 2000L}, {9999L, 2L}}) {
            sparse.replace(at * sector, n * sector, data, at * sector, n * sector);
            make += " && dd if=source.bin of=sparse.bin bs=512 skip=" + std::to_string(at) +
                    " seek=" + std::to_string(at) + " count=" + std::to_string(n) +
                    " conv=notrunc status=none";
        }
        ASSERT_EQ(std::system(make.c_str()), 0);
        harness::write_file(where + "/zeros.bin", sparse);  // the same, its zeros stored
        setenv("KEDRIVE_A", (where + "/disk.img").c_str(), 1);
    }
    void TearDown() override {
        in_process::clear_faults();
        unsetenv("KEDRIVE_A");
        if (mounted) umount2(dir.path().c_str(), MNT_DETACH);
    }
    // Runs mode `mode` over `count` sectors from `first` with `how` and the faults `f`, the
    // image as it was first; the status, standard error in `err`, and in `out` what mode R
    // gave.
    int run(char mode, long first, long count, mover how, in_process::faults f, std::string& err,
            std::string& out, const switches& s) {
        harness::write_file(where + "/disk.img", image);
        f.clones = how != mover::buffer;
        f.zeroing = how != mover::holes_written;
        in_process::set_faults(f);
        const std::string n = std::to_string(count), at = std::to_string(first);
        int status;
        if (how == mover::pipe && mode == 'r') {
            in_process::pipe_sink sink;
            status = in_process::run_command(where, {"r", "a", at, n, sink.name()}, err, s.debug,
                                             s.xbatch);
            out = sink.take();
        } else if (how == mover::pipe) {
            in_process::pipe_source source(data.substr(0, count * sector));
            status = in_process::run_command(where, {"w", "a", at, n, source.name()}, err, s.debug,
                                             s.xbatch);
        } else {
            const char* file = mode == 'r'                ? "out.bin"
                               : how == mover::own_source ? "disk.img"
                               : how == mover::holes_punched || how == mover::holes_written
                                   ? "sparse.bin"
                               : how == mover::zero_blocks ? "zeros.bin"
                                                           : "source.bin";
            status = in_process::run_command(where, {std::string(1, mode), "a", at, n, file}, err,
                                             s.debug, s.xbatch);
            if (mode == 'r') out = harness::read_file(where + "/out.bin");
        }
        in_process::clear_faults();
        return status;
    }
    // What mode W wrote: the source's sectors.
    const std::string& source_of(mover how) const {
        return how == mover::holes_punched || how == mover::holes_written ||
                       how == mover::zero_blocks
                   ? sparse
               : how == mover::own_source ? image
                                          : data;
    }
    // The switches of the next run: runs that come in pairs or threes each meet all four.
    const switches& next() {
        const switches& s = rotation[(turn + turn / 4) % 4];
        ++turn;
        return s;
    }

    harness::temp_dir dir;
    std::string where, image, data, sparse;
    size_t turn = 0;
    bool mounted = false;
};

// Checks standard error against the model: KEDEBUG's text exactly, XBATCH's lines in form.
void expect_err(const std::string& err, const switches& s, const std::string& debug_text,
                long count, long done) {
    auto split = transfer_model::split_progress(err);
    EXPECT_TRUE(split.rest == (s.debug ? debug_text : ""))
        << "standard error ends: " << err.substr(err.size() > 300 ? err.size() - 300 : 0);
    if (s.xbatch && count >= 128) {
        EXPECT_TRUE(transfer_model::progress_ok(split.progress, count, done));
    } else {
        EXPECT_TRUE(split.progress.empty());
    }
}

TEST_F(SeamModel, ABadSectorIsFoundExactlyByEveryMover) {
    for (long count : counts) {
        const long first = 5;
        for (long bad : {first, first + count / 2, first + count - 1}) {
            for (char mode : {'r', 'w'}) {
                for (mover how : {mover::clone, mover::buffer, mover::holes_punched,
                                  mover::holes_written, mover::zero_blocks, mover::pipe}) {
                    if (mode == 'r' && (how == mover::holes_punched ||
                                        how == mover::holes_written || how == mover::zero_blocks))
                        continue;
                    SCOPED_TRACE(std::string(1, mode) + " " + std::to_string(count) + ", bad " +
                                 std::to_string(bad) + ", mover " +
                                 std::to_string(static_cast<int>(how)));
                    const switches& s = next();
                    std::string err, out;
                    int status = run(mode, first, count, how, {.bad_sector = bad}, err, out, s);
                    const transfer_model::drive d{volume_sectors, {bad}};
                    const transfer_model::run r{mode == 'w', first, count};
                    EXPECT_EQ(status, 1);
                    expect_err(err, s, transfer_model::debug_text(d, r, bad, 1), count,
                               bad - first);
                    if (mode == 'r') {
                        EXPECT_TRUE(
                            transfer_model::holds_read(out, image, first, bad - first, count));
                    } else {
                        EXPECT_TRUE(transfer_model::holds_written(
                            harness::read_file(where + "/disk.img"), image, first * sector,
                            source_of(how), (bad - first) * sector));
                    }
                }
            }
        }
    }
}

// Mode W from the drive's own image onto sectors further on: a run of 128 sectors or more
// goes from its end back, and a bad sector stops it there. Every sector of the target then
// holds its old bytes or the new ones, never others; those after the bad one hold the new
// ones, the bad one its old ones. A shorter run reads its file whole first and goes forward,
// and so does one that does not reach its source.
TEST_F(SeamModel, ARunOntoItsOwnSourceStopsAtABadSector) {
    const long first = 700;
    for (long count : {1L, 127L, 128L, 2049L, 4097L, 10000L}) {
        for (long bad : {first, first + count / 2, first + count - 1}) {
            SCOPED_TRACE(std::to_string(count) + ", bad " + std::to_string(bad));
            const switches& s = next();
            std::string err, out;
            EXPECT_EQ(run('w', first, count, mover::own_source, {.bad_sector = bad}, err, out, s),
                      1);
            // The source is the image's first `count` sectors: the run overlaps it from 701 on.
            const bool backwards = count >= 128 && count > first;
            // XBATCH's last line counts the sectors written: backwards, those above the bad one.
            const transfer_model::drive d{volume_sectors, {bad}};
            expect_err(err, s, transfer_model::debug_text(d, {true, first, count}, bad, 1), count,
                       backwards ? count - (bad - first) - 1 : bad - first);
            const std::string after = harness::read_file(where + "/disk.img");
            for (long k = 0; k < volume_sectors; ++k) {
                std::string_view now(after.data() + k * sector, sector);
                std::string_view old(image.data() + k * sector, sector);
                if (k < first || k >= first + count || k == bad || (!backwards && k > bad)) {
                    ASSERT_EQ(now, old) << k;
                } else if (k > bad || !backwards) {
                    ASSERT_EQ(now, std::string_view(image.data() + (k - first) * sector, sector))
                        << k;
                } else {
                    ASSERT_TRUE(now == old ||
                                now ==
                                    std::string_view(image.data() + (k - first) * sector, sector))
                        << k;
                }
            }
        }
    }
}

// A flush that fails is a failed sector, never success, whatever way the data moved: a run
// forward fails at its first sector, none of whose sectors is known to be on the device; a
// run onto its own source that goes backwards fails at its last. A flush that fails once, on
// a device that recovers, is done again where the source can give its sectors again; a pipe
// cannot, and fails at the first sector of the window.
TEST_F(SeamModel, AFailedFlushInEveryDirectionAndMover) {
    const std::string flush_failed = "sectr: flush to the device failed: Input/output error\n";
    // 10000 sectors: the zero blocks' source holds a whole block of zeros (sectors 6144 …
    // 8191).
    for (long count : {5L, 128L, 4097L, 10000L}) {
        for (mover how : {mover::clone, mover::buffer, mover::holes_punched, mover::holes_written,
                          mover::zero_blocks, mover::pipe, mover::own_source}) {
            for (bool once : {false, true}) {
                SCOPED_TRACE(std::to_string(count) + ", mover " +
                             std::to_string(static_cast<int>(how)) + (once ? ", once" : ""));
                const long first = 700;
                const switches s{1, 0};
                std::string err, out;
                int status = run('w', first, count, how, {.flush_fails = true, .flush_once = once},
                                 err, out, s);
                const bool backwards = how == mover::own_source && count >= 128 && count > first;
                // A run of one buffer flushes each sector as it goes and does none again.
                const bool fails = !once || count < 128 || how == mover::pipe;
                long failed = backwards ? first + count - 1 : first;
                if (fails) {
                    EXPECT_EQ(status, 1);
                    EXPECT_TRUE(err == harness::progress_lines(first, failed) + flush_failed +
                                           "sectr: Error 1 at Sector " + std::to_string(failed) +
                                           "\nReturn=1\n")
                        << err.substr(err.size() > 300 ? err.size() - 300 : 0);
                } else {
                    EXPECT_EQ(status, 0);
                    EXPECT_TRUE(err ==
                                harness::progress_lines(first, first + count - 1) + "Return=0\n");
                    EXPECT_TRUE(transfer_model::holds_written(
                        harness::read_file(where + "/disk.img"), image, first * sector,
                        source_of(how), count * sector));
                }
            }
        }
    }
}

// The clone, where the file system shares data between files: a bad sector inside a block
// refuses its clone, and the block goes through the buffer, where the sector is found
// exactly; a flush that fails after clones fails the run as after writes.
TEST_F(SeamModel, ClonesStopAtABadSectorAndAFailedFlush) {
    harness::reflink_fs xfs(dir, "320m");
    REFLINK_OR_SKIP(xfs);
    prepare(xfs.path());
    const long first = 8;  // a block of the file system: the run's blocks can be cloned
    for (long count : {128L, 2049L, 4097L}) {
        for (long bad : {first, first + count / 2, first + count - 1}) {
            for (char mode : {'r', 'w'}) {
                SCOPED_TRACE(std::string(1, mode) + " " + std::to_string(count) + ", bad " +
                             std::to_string(bad));
                const switches& s = next();
                std::string err, out;
                EXPECT_EQ(run(mode, first, count, mover::clone, {.bad_sector = bad}, err, out, s),
                          1);
                const transfer_model::drive d{volume_sectors, {bad}};
                expect_err(err, s,
                           transfer_model::debug_text(d, {mode == 'w', first, count}, bad, 1),
                           count, bad - first);
                if (mode == 'r') {
                    EXPECT_TRUE(transfer_model::holds_read(out, image, first, bad - first, count));
                } else {
                    EXPECT_TRUE(transfer_model::holds_written(
                        harness::read_file(where + "/disk.img"), image, first * sector, data,
                        (bad - first) * sector));
                }
            }
        }
        SCOPED_TRACE(std::to_string(count) + ", flushes fail");
        std::string err, out;
        EXPECT_EQ(run('w', first, count, mover::clone, {.flush_fails = true}, err, out, {1, 0}), 1);
        EXPECT_EQ(err, harness::progress_lines(first, first) +
                           "sectr: flush to the device failed: Input/output error\n"
                           "sectr: Error 1 at Sector 8\nReturn=1\n");
    }
}

// The same onto a block device (a loop device over the image, attached anew for each run
// so that it caches nothing of the run before): written blocks and blocks of zeros the
// device zeroes itself.
TEST_F(SeamModel, AFailedFlushOnABlockDevice) {
    const std::string flush_failed = "sectr: flush to the device failed: Input/output error\n";
    const std::string image_path = where + "/disk.img";
    const long first = 700;
    for (long count : {128L, 10000L}) {
        for (mover how : {mover::buffer, mover::zero_blocks}) {
            for (bool once : {false, true}) {
                SCOPED_TRACE(std::to_string(count) + ", mover " +
                             std::to_string(static_cast<int>(how)) + (once ? ", once" : ""));
                harness::write_file(image_path, image);
                std::string err;
                int status;
                {
                    harness::loop_device device(image_path);
                    LOOP_OR_SKIP(device);
                    setenv("KEDRIVE_A", device.path().c_str(), 1);
                    in_process::set_faults({.flush_fails = true, .flush_once = once});
                    status = in_process::run_command(
                        where,
                        {"w", "a", std::to_string(first), std::to_string(count),
                         how == mover::buffer ? "source.bin" : "zeros.bin"},
                        err);
                    in_process::clear_faults();
                    setenv("KEDRIVE_A", image_path.c_str(), 1);
                }
                if (!once) {
                    EXPECT_EQ(status, 1);
                    EXPECT_EQ(err, harness::progress_lines(first, first) + flush_failed +
                                       "sectr: Error 1 at Sector 700\nReturn=1\n");
                } else {
                    EXPECT_EQ(status, 0);
                    EXPECT_TRUE(err ==
                                harness::progress_lines(first, first + count - 1) + "Return=0\n");
                    EXPECT_TRUE(transfer_model::holds_written(harness::read_file(image_path), image,
                                                              first * sector, source_of(how),
                                                              count * sector));
                }
            }
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- rescue and verify

// Sets an environment variable for the life of the object.
class scoped_env {
  public:
    scoped_env(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~scoped_env() { unsetenv(name_); }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

  private:
    const char* name_;
};

// A rescue (KERESCUE) goes past a bad sector whatever way the data moves: the file gets
// every other sector, zeros for the bad one, and the run fails with the first bad sector as
// a run that stops there does, its cause shown where the sector's line is.
TEST_F(SeamModel, ARescueGoesPastABadSectorWithEveryMover) {
    scoped_env rescue("KERESCUE", "1");
    for (long count : counts) {
        const long first = 5;
        for (long bad : {first, first + count / 2, first + count - 1}) {
            for (mover how : {mover::clone, mover::buffer, mover::pipe}) {
                SCOPED_TRACE(std::to_string(count) + ", bad " + std::to_string(bad) + ", mover " +
                             std::to_string(static_cast<int>(how)));
                const switches& s = next();
                std::string err, out;
                int status = run('r', first, count, how, {.bad_sector = bad}, err, out, s);
                const transfer_model::drive d{volume_sectors, {bad}};
                const transfer_model::run r{false, first, count};
                EXPECT_EQ(status, 1);
                expect_err(err, s, transfer_model::rescue_text(d, r), count, count);
                EXPECT_TRUE(out == transfer_model::rescued(image, d, r));
            }
        }
    }
}

// A sector that fails and then reads is rescued whole: it is read twice in all, once in the
// block around it and once alone, before it is given up.
TEST_F(SeamModel, ARescueTriesAFailingSectorAgain) {
    scoped_env rescue("KERESCUE", "1");
    const long first = 5, count = 3000, bad = 1500;
    for (unsigned failures : {1u, 2u, 50u}) {
        SCOPED_TRACE(std::to_string(failures) + " failures");
        std::string err, out;
        int status = run('r', first, count, mover::buffer,
                         {.bad_sector = bad, .failures = failures}, err, out, {1, 0});
        const bool given_up = failures > 1;
        const transfer_model::drive d{volume_sectors,
                                      given_up ? std::vector<long>{bad} : std::vector<long>{}};
        const transfer_model::run r{false, first, count};
        EXPECT_EQ(status, given_up ? 1 : 0);
        EXPECT_TRUE(err == transfer_model::rescue_text(d, r));
        EXPECT_TRUE(out == transfer_model::rescued(image, d, r));
    }
}

// A device that takes a write and keeps other bytes (a card that claims more than it holds):
// with KEVERIFY the sector that reads back otherwise fails the run as a sector that cannot
// be written does, whatever way the data came, zeros made by the device included. The
// sectors before it hold the new data, those outside the run their old bytes; those after
// it in the run may hold either. Without KEVERIFY the same run reports success.
TEST_F(SeamModel, AWriteThatReadsBackOtherwiseFailsAVerifiedRun) {
    const long first = 700;
    for (long count : {1L, 127L, 128L, 2049L, 10000L}) {
        for (long lie : {first, first + count / 2, first + count - 1}) {
            for (mover how : {mover::buffer, mover::pipe, mover::holes_punched,
                              mover::holes_written, mover::zero_blocks}) {
                for (bool verify : {true, false}) {
                    if (!verify && lie != first) continue;
                    SCOPED_TRACE(std::to_string(count) + ", lies at " + std::to_string(lie) +
                                 ", mover " + std::to_string(static_cast<int>(how)) +
                                 (verify ? ", verified" : ""));
                    std::optional<scoped_env> on;
                    if (verify) on.emplace("KEVERIFY", "1");
                    std::string err, out;
                    int status = run('w', first, count, how,
                                     {.bad_sector = lie, .stores_other = true}, err, out, {1, 0});
                    const std::string& source = source_of(how);
                    const std::string after = harness::read_file(where + "/disk.img");
                    auto at = [](const std::string& of, long k) {
                        return std::string_view(of.data() + k * sector, sector);
                    };
                    EXPECT_NE(at(after, lie), at(source, lie - first));
                    if (!verify) {
                        EXPECT_EQ(status, 0);
                        continue;
                    }
                    const std::string n = std::to_string(lie);
                    EXPECT_EQ(status, 1);
                    EXPECT_TRUE(err == harness::progress_lines(first, lie) +
                                           "sectr: read back of sector " + n +
                                           " differs from what was written\nsectr: Error 1 "
                                           "at Sector " +
                                           n + "\nReturn=1\n")
                        << err.substr(err.size() > 300 ? err.size() - 300 : 0);
                    for (long k = 0; k < volume_sectors; ++k) {
                        if (k < first || k >= first + count) {
                            ASSERT_EQ(at(after, k), at(image, k)) << k;
                        } else if (k < lie) {
                            ASSERT_EQ(at(after, k), at(source, k - first)) << k;
                        } else if (k > lie) {
                            ASSERT_TRUE(at(after, k) == at(source, k - first) ||
                                        at(after, k) == at(image, k))
                                << k;
                        }
                    }
                }
            }
        }
    }
}
