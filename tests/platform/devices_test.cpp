// Byte access at offsets and its fault seam: a fault stops a transfer at its byte as a bad
// sector does, and the end of a file is told apart from an error.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "runtime/runtime.h"
#include "tests/support/harness.h"

namespace {

class ByteAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        harness::write_file(dir / "a", std::string(8192, 'a'));
        harness::write_file(dir / "b", std::string(8192, 'b'));
    }
    void TearDown() override {
        backing_fault_override({});
        close_both();
    }
    // Opens both files as a drive's backing is opened, after the fault is set: the fault
    // concerns the handles opened of its file from then on.
    void open_both(const backing_fault& fault = {}) {
        backing_fault_override(fault);
        a = backing_open((dir / "a").c_str(), true);
        b = backing_open((dir / "b").c_str(), true);
    }
    void close_both() {
        if (a >= 0) handle_close(a);
        if (b >= 0) handle_close(b);
        a = b = -1;
    }
    backing_fault bad_at(uint64_t at) {
        file_facts f;
        EXPECT_TRUE(path_facts((dir / "a").c_str(), f, path_form::host));
        return {.device = f.device, .inode = f.inode, .at = at};
    }
    harness::temp_dir dir;
    int a = -1, b = -1;
};

TEST_F(ByteAccess, AFaultStopsATransferAtItsByte) {
    std::string buffer(4096, '\0');
    open_both(bad_at(5000));
    EXPECT_EQ(handle_read(a, buffer.data(), 4096, 0), 4096);  // before the fault
    EXPECT_EQ(handle_read(a, buffer.data(), 4096, 4096), 904);
    EXPECT_EQ(handle_read(a, buffer.data(), 4096, 5000), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(handle_read(a, buffer.data(), 4096, 5001), 3191);  // past the bad byte
    EXPECT_EQ(block_write_full(a, std::string(4096, 'w').data(), 4096, 4096), 904u);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(handle_read(b, buffer.data(), 4096, 4096), 4096);  // another file
    // A write into the faulty range stops there too, and a clone that would reach it is
    // refused whole.
    std::string after = harness::read_file(dir / "a");
    EXPECT_EQ(after.substr(4096, 904), std::string(904, 'w'));
    EXPECT_EQ(after.substr(5000), std::string(8192 - 5000, 'a'));
    EXPECT_FALSE(handle_clone(b, 0, a, 4096, 4096));
    // A handle of the same file opened otherwise is no drive's: it reads the byte.
    int other = handle_open((dir / "a").c_str(), handle_mode::read);
    EXPECT_EQ(handle_read(other, buffer.data(), 4096, 4096), 4096);
    handle_close(other);
    // Once closed, the faulty handle's number is another file's.
    close_both();
    b = backing_open((dir / "b").c_str(), false);
    EXPECT_EQ(handle_read(b, buffer.data(), 4096, 4096), 4096);
}

TEST_F(ByteAccess, TheEndOfAFileIsNoError) {
    open_both();
    std::string buffer(4096, '\0');
    EXPECT_EQ(block_read_full(a, buffer.data(), 4096, 6000), 2192u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(block_read_full(a, buffer.data(), 4096, 1 << 20), 0u);
    EXPECT_EQ(errno, 0);
}

TEST_F(ByteAccess, FlushesAndClonesFailOnRequest) {
    open_both();
    EXPECT_EQ(handle_flush(a), 0);
    close_both();
    backing_fault fault = bad_at(UINT64_MAX);
    fault.flush_fails = true;
    fault.copy_refused = true;
    open_both(fault);
    EXPECT_EQ(handle_flush(a), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(handle_flush(b), 0);
    EXPECT_FALSE(handle_clone(b, 0, a, 0, 4096));  // nothing moved: copy through memory
    EXPECT_EQ(harness::read_file(dir / "a"), std::string(8192, 'a'));
}

TEST_F(ByteAccess, FactsOfFilesAndDirectories) {
    open_both();
    file_facts f;
    ASSERT_TRUE(handle_facts(a, f));
    EXPECT_EQ(f.kind, file_kind::regular);
    EXPECT_EQ(f.size, 8192u);
    file_facts by_name;
    ASSERT_TRUE(path_facts((dir / "a").c_str(), by_name, path_form::host));
    EXPECT_EQ(by_name.device, f.device);
    EXPECT_EQ(by_name.inode, f.inode);
    ASSERT_TRUE(path_facts(dir.path().c_str(), by_name, path_form::host));
    EXPECT_EQ(by_name.kind, file_kind::directory);
    EXPECT_FALSE(path_facts((dir / "none").c_str(), by_name, path_form::host));
}

}  // namespace
