/*
 * Tests the stream and helper layer of the runtime. This covers fopen_ and fclose_ with their
 * refusal messages, and the traces that bit 2 of the debug level turns on. It also covers
 * exclusive creation, line splitting by read_lines, unretried block reads and writes, zeroed
 * allocation, case conversion and 16-bit number parsing. Each test gets a fresh temporary
 * directory, and TearDown zeroes the switches.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "tests/support/harness.h"
#include "tests/support/text_pattern.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class StreamsTest : public ::testing::Test {
  protected:
    // Zeroing the switches keeps a debug level set by one test from turning on traces in the next.
    void TearDown() override { set_switches(0, 0, 0); }
    harness::temp_dir dir;
};

TEST_F(StreamsTest, RefusalsPrintWhateverTheDebugLevel) {
    struct Case {
        const char* name;
        const char* mode;
        const char* message;
    };
    // Switches are zero here, yet every refusal still prints its message. When both arguments are
    // null, only the name's message appears.
    const Case cases[] = {
        {nullptr, "rb", "fopen: fn == NULL\n"},    {"", "rb", "fopen: fn == \"\"\n"},
        {"x", nullptr, "fopen: fm == NULL\n"},     {"x", "", "fopen: fm == \"\"\n"},
        {nullptr, nullptr, "fopen: fn == NULL\n"},  // the name is checked first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CaptureStderr();
        EXPECT_EQ(fopen_(c.name, c.mode), nullptr);
        EXPECT_EQ(GetCapturedStderr(), c.message);
    }
}

TEST_F(StreamsTest, TracesOpenAndCloseWithBitTwo) {
    std::string path = dir.write("f", "data");
    // Level 2 sets exactly the bit that enables open and close traces.
    set_switches(2, 0, 0);
    CaptureStderr();
    FILE* f = fopen_(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The descriptor is taken here because both traces end with it.
    int fd = fileno(f);
    std::string open_trace = GetCapturedStderr();
    // The trace shows each argument followed by a hex value in parentheses, then the result as a
    // hex value and the descriptor.
    const text_pattern open_line("fopen_: \\(fn=" + path +
                                 " \\([0-9a-f]+\\), fm=rb \\([0-9a-f]+\\)\\) = [0-9a-f]+," +
                                 std::to_string(fd) + "\n");
    EXPECT_TRUE(open_line.matches(open_trace)) << open_trace;
    CaptureStderr();
    EXPECT_EQ(fclose_(f), 0);
    std::string close_trace = GetCapturedStderr();
    EXPECT_TRUE(text_pattern("fclose_\\([0-9a-f]+," + std::to_string(fd) + "\\) = 0\n")
                    .matches(close_trace))
        << close_trace;
}

TEST_F(StreamsTest, NoTracesWithoutBitTwo) {
    std::string path = dir.write("f", "data");
    // None of these levels has bit 2 set: 4 is binary 100 and 5 is binary 101.
    for (int16_t level : {0, 1, 4, 5}) {
        set_switches(level, 0, 0);
        CaptureStderr();
        fclose_(fopen_(path.c_str(), "rb"));
        // A failed open stays silent as well when bit 2 is clear.
        EXPECT_EQ(fopen_((dir / "missing").c_str(), "rb"), nullptr);
        EXPECT_EQ(GetCapturedStderr(), "");
    }
    set_switches(-1, 0, 0);  // negative levels have the bit set in two's complement
    CaptureStderr();
    fclose_(fopen_(path.c_str(), "rb"));
    EXPECT_NE(GetCapturedStderr(), "");
}

TEST_F(StreamsTest, MissingFileFailsBothAttemptsWithErrno) {
    // errno is cleared first so the ENOENT must come from this call.
    errno = 0;
    EXPECT_EQ(fopen_((dir / "missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(StreamsTest, SecondAttemptOpensWhatTheStreamOpenRefused) {
    // The stream open refuses "wbx" on an existing file (exclusive creation); the handle
    // level opens it by the "wb" prefix, without truncating.
    std::string path = dir.write("f", "0123456789");
    FILE* f = fopen_(path.c_str(), "wbx");
    ASSERT_NE(f, nullptr);
    EXPECT_GE(std::fputs("ab", f), 0);
    fclose_(f);
    // "ab" overwrote only the first two bytes and the rest stayed, which shows the second open did
    // not truncate.
    EXPECT_EQ(dir.read("f"), "ab23456789");
    EXPECT_EQ(fopen_((dir / "missing").c_str(), "zz"), nullptr);  // no prefix: no attempt
}

TEST_F(StreamsTest, ExclusiveCreationTracesAsAnOpenForWriting) {
    // The path does not exist yet, so exclusive creation can succeed.
    std::string path = dir / "new";
    set_switches(2, 0, 0);
    CaptureStderr();
    FILE* f = fopen_exclusive(path.c_str());
    ASSERT_NE(f, nullptr);
    int fd = fileno(f);
    std::string trace = GetCapturedStderr();
    // The trace reports mode wb, not the exclusive request.
    EXPECT_TRUE(text_pattern("fopen_: \\(fn=" + path +
                             " \\([0-9a-f]+\\), fm=wb \\([0-9a-f]+\\)\\) = [0-9a-f]+," +
                             std::to_string(fd) + "\n")
                    .matches(trace))
        << trace;
    fclose_(f);
    // A taken name, also a link to a file, is refused without a second attempt.
    ASSERT_EQ(symlink(path.c_str(), (dir / "link").c_str()), 0);
    for (const char* name : {"new", "link"}) {
        SCOPED_TRACE(name);
        CaptureStderr();
        errno = 0;
        EXPECT_EQ(fopen_exclusive((dir / name).c_str()), nullptr);
        EXPECT_EQ(errno, EEXIST);
        // A refused exclusive open traces a result of 0 with descriptor -1.
        EXPECT_TRUE(text_pattern(".* = 0,-1\n").matches(GetCapturedStderr()));
    }
    // The file is still empty, so the refusals, including the one through the link, wrote nothing
    // into it.
    EXPECT_EQ(dir.read("new"), "");
}

// The lines read_lines hands over, each with its `whole` flag, until the end of the file.
std::vector<std::pair<std::string, bool>> lines_of(const std::string& path, size_t maximum) {
    std::vector<std::pair<std::string, bool>> got;
    FILE* f = fopen_(path.c_str(), "rb");
    // Returning true asks read_lines to keep going to the end of the file.
    read_lines(f, maximum, [&](std::string& line, bool whole) {
        got.emplace_back(line, whole);
        return true;
    });
    fclose_(f);
    return got;
}

TEST_F(StreamsTest, LinesAndTheirEnds) {
    struct Case {
        const char* name;
        std::string content;
        size_t maximum;
        std::vector<std::pair<std::string, bool>> lines;
    };
    // With a maximum of 3, "abcdef" yields "abc" marked not whole, and the dropped bytes do not
    // start a new line. In "a\r\r\nb", the first CR ends "a" and the CR LF pair then ends an empty
    // line.
    const Case cases[] = {
        {"crlf and lf", "ab\r\ncd\n", 10, {{"ab", true}, {"cd", true}}},
        {"last line without end is kept", "ab\ncd", 10, {{"ab", true}, {"cd", true}}},
        {"cut to maximum", "abcdef\nxy\n", 3, {{"abc", false}, {"xy", true}}},
        // A lone carriage return ends its line; the byte after it begins the next.
        {"a lone cr", "a\rxb\rc", 10, {{"a", true}, {"xb", true}, {"c", true}}},
        {"cr at end of file", "a\r", 10, {{"a", true}}},
        {"cr cr lf", "a\r\r\nb\n", 10, {{"a", true}, {"", true}, {"b", true}}},
        {"lf cr", "a\n\rb\n", 10, {{"a", true}, {"", true}, {"b", true}}},
        {"empty lines", "\n\n", 10, {{"", true}, {"", true}}},
        {"empty file", "", 10, {}},
        {"nul bytes are characters",
         std::string("a\0b\n", 4),
         10,
         {{std::string("a\0b", 3), true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file name is rewritten for each case.
        EXPECT_EQ(lines_of(dir.write("lines", c.content), c.maximum), c.lines);
    }
}

TEST_F(StreamsTest, BlockReadAndWriteCountBytes) {
    std::string path = dir / "blocks";
    FILE* w = fopen_(path.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    // The count of bytes written is returned: 5 for "hello".
    EXPECT_EQ(block_write(fileno(w), "hello", 5), 5u);
    fclose_(w);
    FILE* r = fopen_(path.c_str(), "rb");
    char buf[16];
    EXPECT_EQ(block_read(fileno(r), buf, sizeof buf), 5u);  // short: not retried
    EXPECT_EQ(block_read(fileno(r), buf, sizeof buf), 0u);  // end of file
    fclose_(r);
    EXPECT_EQ(block_read(-1, buf, 1), 0u);  // errors fold into 0
    EXPECT_EQ(block_write(-1, buf, 1), 0u);
}

TEST_F(StreamsTest, MemoryAndTextHelpers) {
    // The second argument is a text label. The block comes back zero-filled.
    auto* block = static_cast<unsigned char*>(mem_alloc(10, "test"));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(block[i], 0);
    // mem_free reports success as 0.
    EXPECT_EQ(mem_free(block), 0);
    // 3 << 20 is 3,145,728 bytes.
    constexpr size_t large = 3 << 20;  // mapped in ahead of use
    auto* big = static_cast<unsigned char*>(mem_alloc(large, "test"));
    ASSERT_NE(big, nullptr);
    // Checking the first, middle and last bytes covers both ends of the large block.
    EXPECT_EQ(big[0] | big[large / 2] | big[large - 1], 0);
    mem_free(big);

    // The byte \xe9 is outside ASCII and is left unchanged by both conversions.
    char text[] = "aBc1\xe9z";
    upper_in_place(text);
    EXPECT_STREQ(text, "ABC1\xe9Z");
    lower_in_place(text);
    EXPECT_STREQ(text, "abc1\xe9z");

    struct Case {
        const char* text;
        int16_t value;
    };
    // Results wrap to 16 bits: 65537 gives 1, and 32768 gives -32768. Null, empty and non-digit
    // text give 0. A space between sign and digits also gives 0, although leading whitespace is
    // skipped.
    const Case numbers[] = {{nullptr, 0}, {"", 0},
                            {"abc", 0},   {" \t42x", 42},
                            {"-7", -7},   {"+8", 8},
                            {"65537", 1}, {"32768", -32768},
                            {"- 5", 0},   {"99999999999999999999", static_cast<int16_t>(-1)}};
    for (const auto& c : numbers) {
        SCOPED_TRACE(c.text ? c.text : "null");
        EXPECT_EQ(number_or_zero(c.text), c.value);
    }
}

// The line rules on a string, byte after byte: a model of read_lines.
std::vector<std::pair<std::string, bool>> model_lines(const std::string& in, size_t maximum) {
    std::vector<std::pair<std::string, bool>> out;
    std::string line;
    // Each line starts out whole and is marked cut only if bytes were dropped.
    bool whole = true;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r' || in[i] == '\n') {
            out.emplace_back(line, whole);
            line.clear();
            whole = true;
            // A CR directly followed by LF is one line end, so the LF is consumed here.
            if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') ++i;
        } else if (line.size() < maximum) {
            line += in[i];
        } else {
            whole = false;
        }
    }
    // Text after the last line end still forms a line. Input ending in CR or LF already emitted
    // its last line, so nothing more is added.
    if (!in.empty() && in.back() != '\r' && in.back() != '\n') out.emplace_back(line, whole);
    return out;
}

// read_lines keeps the rules across the seams of its buffer.
TEST_F(StreamsTest, BufferedLinesAgreeWithTheModel) {
    // Cases place a line end at offset seam - 1 or seam - 2, so it straddles byte 65536.
    constexpr size_t seam = 65536;
    struct Case {
        const char* name;
        std::string input;
        size_t maximum;
    };
    const Case cases[] = {
        {"line ends of both kinds", "ab\r\ncd\nef", 3},
        {"a lone carriage return", "a\rb\n\r", 3},
        {"long lines are cut", "abcdef\n\ngh", 3},
        {"a line across the seam", std::string(seam - 2, 'x') + "yyyy\nz\n", 10},
        {"a carriage return at the seam", std::string(seam - 1, 'x') + "\r\nq\n", seam},
        {"a lone carriage return at the seam", std::string(seam - 1, 'x') + "\rq\n", seam},
        {"a line end at the seam", std::string(seam - 1, 'x') + "\nq", seam},
        {"nothing", "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffered reader must give exactly what the byte-by-byte model gives.
        EXPECT_EQ(lines_of(dir.write("lines", c.input), c.maximum),
                  model_lines(c.input, c.maximum));
    }
}

// `whole` tells a cut line, and a false result ends the reading at that line.
TEST_F(StreamsTest, BufferedLinesTellCutLinesAndStop) {
    // With a maximum of 3, "abcd" comes out as "abc" marked cut. Returning false at "x" means "y"
    // is never handed over.
    std::string path = dir.write("lines", "abc\nabcd\nx\ny\n");
    std::vector<std::pair<std::string, bool>> got;
    FILE* f = fopen_(path.c_str(), "rb");
    read_lines(f, 3, [&](std::string& line, bool whole) {
        got.emplace_back(line, whole);
        return line != "x";
    });
    fclose_(f);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                       {"abc", true}, {"abc", false}, {"x", true}}));
}

}  // namespace
