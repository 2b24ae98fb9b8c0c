// Byte access at offsets and its fault seam: a fault stops a transfer at its byte as a bad
// sector does, and the end of a file is told apart from an error.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "tests/support/harness.h"

namespace {

class ByteAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        harness::write_file(dir / "a", std::string(8192, 'a'));
        harness::write_file(dir / "b", std::string(8192, 'b'));
        a = handle_open((dir / "a").c_str(), handle_mode::read_write);
        b = handle_open((dir / "b").c_str(), handle_mode::read_write);
    }
    void TearDown() override {
        handle_fault_override({});
        handle_close(a);
        handle_close(b);
    }
    harness::temp_dir dir;
    int a = -1, b = -1;
};

TEST_F(ByteAccess, AFaultStopsATransferAtItsByte) {
    std::string buffer(4096, '\0');
    handle_fault_override({.handle = a, .at = 5000});
    EXPECT_EQ(handle_read_at(a, buffer.data(), 4096, 0), 4096u);  // before the fault
    EXPECT_EQ(handle_read_at(a, buffer.data(), 4096, 4096), 904u);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(handle_write_at(a, std::string(4096, 'w').data(), 4096, 4096), 904u);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(handle_read_at(b, buffer.data(), 4096, 4096), 4096u);  // another handle
    // A kernel copy into the faulty range stops there too.
    EXPECT_EQ(handle_copy(b, 0, a, 4096, 4096), 904);
    EXPECT_EQ(errno, EIO);
    std::string after = harness::read_file(dir / "a");
    EXPECT_EQ(after.substr(4096, 904), std::string(904, 'b'));
    EXPECT_EQ(after.substr(5000), std::string(8192 - 5000, 'a'));
}

TEST_F(ByteAccess, TheEndOfAFileIsNoError) {
    std::string buffer(4096, '\0');
    EXPECT_EQ(handle_read_at(a, buffer.data(), 4096, 6000), 2192u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(handle_read_at(a, buffer.data(), 4096, 1 << 20), 0u);
    EXPECT_EQ(errno, 0);
}

TEST_F(ByteAccess, FlushesAndKernelCopiesFailOnRequest) {
    EXPECT_EQ(handle_flush(a), 0);
    EXPECT_EQ(handle_copy(a, 0, b, 0, 4096), 4096);
    handle_fault_override({.handle = a, .flush_fails = true, .copy_refused = true});
    EXPECT_EQ(handle_flush(a), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(handle_flush(b), 0);
    EXPECT_EQ(handle_copy(b, 0, a, 0, 4096), -1);  // nothing moved: copy through memory
    EXPECT_EQ(harness::read_file(dir / "a"), std::string(8192, 'a'));
}

TEST_F(ByteAccess, FactsOfFilesAndDirectories) {
    file_facts f;
    ASSERT_TRUE(handle_facts(a, f));
    EXPECT_EQ(f.kind, file_kind::regular);
    EXPECT_EQ(f.size, 8192u);
    file_facts by_name;
    ASSERT_TRUE(host_path_facts((dir / "a").c_str(), by_name));
    EXPECT_EQ(by_name.device, f.device);
    EXPECT_EQ(by_name.inode, f.inode);
    ASSERT_TRUE(host_path_facts(dir.path().c_str(), by_name));
    EXPECT_EQ(by_name.kind, file_kind::directory);
    EXPECT_FALSE(host_path_facts((dir / "none").c_str(), by_name));
}

}  // namespace
