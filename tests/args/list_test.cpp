/*
 * Checks the argument list that do_arg fills, seen through arg_list, arg_count, prog_name and
 * arg_append, and the field helpers field_count and field_extract. The list holds at most arg_max
 * (3000) entries, whose strings are packed into chunks of arg_chunk_size bytes. ListTest runs
 * do_arg first so that appends start from a list holding only entry 0.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "args/front_end.h"
#include "runtime/runtime.h"
#include "tests/args/driver_support.h"
#include "tests/support/harness.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Runs the driver in a temporary directory with a program path that names no file there.
class ListTest : public ::testing::Test {
  protected:
    // The driver reads the shared settings, so every test starts from the defaults.
    void SetUp() override { arg_settings() = arg_settings_record{}; }
    std::vector<std::string> drive(std::vector<std::string> args) {
        return harness::run_do_arg(dir / "bin/sectr", std::move(args));
    }
    harness::temp_dir dir;
    harness::current_dir cwd{dir.path()};
};

// Entry 0 names an existing file, so it is stored lowered with forward slashes. prog_name keeps
// only its last component. Unused entries up to 2999 point at the shared empty string, and entry
// 3000 ends the list with a null.
TEST_F(ListTest, NoArguments) {
    dir.write("Bin/Sectr", "");
    std::vector<std::string> args = {dir / "Bin\\Sectr"};
    std::vector<char*> argv = {args[0].data()};
    do_arg(1, argv.data());
    EXPECT_EQ(arg_count(), 1);
    std::string lowered = dir / "bin/sectr";
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(arg_list()[0], lowered);  // it names an existing file
    EXPECT_STREQ(prog_name(), "sectr");
    for (int i : {1, 2, 100, 2999}) EXPECT_STREQ(arg_list()[i], "");
    EXPECT_EQ(arg_list()[3000], nullptr);
}

TEST_F(ListTest, ExistingNamesAreLoweredWithSlashes) {
    dir.write("Sub/Boot1.BIN", "x");
    EXPECT_EQ(drive({"SUB\\Boot1.BIN", "NOT\\THERE.BIN", "Sub"}),
              (std::vector<std::string>{"sub/boot1.bin", "NOT\\THERE.BIN", "sub"}));
    // The driver's work file must not be left in the current directory after a run.
    EXPECT_FALSE(dir.exists("do_arg.tmp"));
}

// A do_arg.tmp already present in the current directory is removed by the driver, even when there
// are no arguments.
TEST_F(ListTest, RemovesTheDriverWorkFile) {
    dir.write("do_arg.tmp", "left over");
    drive({});
    EXPECT_FALSE(dir.exists("do_arg.tmp"));
}

TEST_F(ListTest, ChunkIsFilledExactlyThenANewOneIsTaken) {
    drive({});
    // The first chunk holds the shared empty string (1 byte) and entry 0.
    size_t used = 1 + std::string(arg_list()[0]).size() + 1;
    // The filler and its NUL take filler.size() + 1 bytes, leaving 4 for "abc" and its NUL. For
    // example, with a 100-byte chunk and a 10-character entry 0, used is 12, the filler is 83 and
    // 96 bytes are taken.
    std::string filler(arg_chunk_size - used - 1 - 4, 'f');  // leaves room for "abc" + NUL
    ASSERT_EQ(arg_append(filler.c_str()), 0);
    ASSERT_EQ(arg_append("abc"), 0);
    const char* last = arg_list()[arg_count() - 1];
    // "abc" starts right after the filler's NUL, so both share the chunk, which is now exactly
    // full.
    EXPECT_EQ(last, arg_list()[arg_count() - 2] + filler.size() + 1);  // same chunk, full now
    ASSERT_EQ(arg_append("d"), 0);
    // No room is left for "d" and its NUL, so it cannot sit right after "abc"; it must go into
    // another chunk.
    EXPECT_NE(arg_list()[arg_count() - 1], last + 4);  // a new chunk
    EXPECT_STREQ(last, "abc");
}

// Strings longer than a chunk's usual remainder, and 5000 bytes long, still come back whole.
TEST_F(ListTest, LongStringsAreStoredWhole) {
    drive({});
    for (size_t length : {999u, 1000u, 5000u}) {
        std::string text(length, 'q');
        ASSERT_EQ(arg_append(text.c_str()), 0);
        EXPECT_EQ(std::string(arg_list()[arg_count() - 1]), text);
    }
}

TEST_F(ListTest, ThreeThousandEntriesAtMost) {
    drive({});
    // Entry 0 already exists, so appending up to arg_max - 1 fills the list to exactly 3000
    // entries.
    for (int i = 1; i < arg_max; ++i) ASSERT_EQ(arg_append(std::to_string(i).c_str()), 0);
    EXPECT_EQ(arg_count(), 3000);
    EXPECT_STREQ(arg_list()[2999], "2999");
    CaptureStderr();
    // Over the limit, arg_append returns -3. The message is printed once however often this
    // happens, the count stops at 3001 and entry 3000 stays null.
    EXPECT_EQ(arg_append("one more"), -3);
    EXPECT_EQ(arg_append("and another"), -3);
    EXPECT_EQ(GetCapturedStderr(), "More than 3000 arguments\n");
    EXPECT_EQ(arg_count(), 3001);
    EXPECT_EQ(arg_list()[3000], nullptr);
}

TEST(Fields, Count) {
    struct Case {
        const char* text;
        char sep;
        int count;
    };
    // Leading and trailing spaces are not fields, and a trailing separator adds none, but an empty
    // field between two separators counts. With a space as separator, a run of spaces is one
    // separator.
    const Case cases[] = {
        {"", ';', 0},    {"a", ';', 1},       {"a;b", ';', 2},   {"a;b;", ';', 2},
        {";", ';', 1},   {"a;b  ", ';', 2},   {"   ", ';', 0},   {"  a;b", ';', 2},
        {";;", ';', 2},  {" a   b ", ' ', 2}, {"a b c", ' ', 3}, {"   ", ' ', 0},
        {"a  ", ' ', 1}, {"a;;c", ';', 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("[") + c.text + "] sep " + c.sep);
        EXPECT_EQ(field_count(c.text, c.sep), c.count);
    }
}

TEST(Fields, Extract) {
    struct Case {
        const char* text;
        char sep;
        int first, last;
        size_t outsize;
        int result;
        const char* out;
    };
    // The result is the length copied, with last 0 meaning first alone and negative numbers
    // counting from the end. A reversed range gives -1, and a field that is not there gives -2
    // (field 2 of "a", -4 of three). Field 99 of three gives the last. Copies stop at outsize.
    const Case cases[] = {
        {"a;b;c", ';', 2, 0, 100, 1, "b"},     {"a;b;c", ';', 2, 99, 100, 3, "b;c"},
        {"a;;c", ';', 2, 0, 100, 0, ""},       {"a", ';', 2, 0, 100, -2, ""},
        {"a;b", ';', 2, 1, 100, -1, ""},       {"", ';', 1, 0, 100, -2, ""},
        {"a;b;c", ';', 99, 0, 100, 1, "c"},    {"a;b;c", ';', -1, 0, 100, 1, "c"},
        {"a;b;c", ';', -2, -1, 100, 3, "b;c"}, {"a;b;c", ';', -99, -2, 100, 3, "a;b"},
        {"a;b;c", ';', -4, 0, 100, -2, ""},    {"a;b;c", ';', 1, 7, 100, 5, "a;b;c"},
        {"a;b;", ';', 2, 99, 100, 1, "b"},     {" a   b ", ' ', 1, 0, 100, 1, "a"},
        {" a   b ", ' ', 2, 0, 100, 1, "b"},   {" a   b ", ' ', 1, 2, 100, 5, "a   b"},
        {"abcdef;g", ';', 1, 0, 3, 3, "abc"},  {"x~y~z", '~', 2, 99, 100, 3, "y~z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("[") + c.text + "] " + std::to_string(c.first) + ".." +
                     std::to_string(c.last));
        // One byte beyond outsize, all set to 'Z', so the check also shows that a terminator was
        // written, even for a result of -1 or -2.
        std::vector<char> out(c.outsize + 1, 'Z');
        EXPECT_EQ(field_extract(c.text, c.sep, c.first, c.last, out.data(), c.outsize), c.result);
        EXPECT_STREQ(out.data(), c.out);
    }
}

// Only the first hundred fields are told apart: with 105 fields, field 99 is its own text, while
// the hundredth runs to the end of the string.
TEST(Fields, AtMostAHundredFieldsAreToldApart) {
    std::string text;
    for (int i = 1; i <= 105; ++i) text += std::to_string(i) + ";";
    char out[1000];
    EXPECT_EQ(field_extract(text.c_str(), ';', 99, 99, out, sizeof out - 1),
              2);  // 99 is a real field here
    EXPECT_STREQ(out, "99");
    ASSERT_GT(field_extract(text.c_str(), ';', 100, 100, out, sizeof out - 1), 0);
    EXPECT_EQ(std::string(out).rfind("100;101;", 0), 0u);  // the hundredth runs to the end
}

}  // namespace
