/*
 * Checks config_read, which reads kestrel.cfg from the directory of the executable path it is
 * given and sets pipe, sep, in, out, fex and the work file name wrk in the record that
 * arg_settings returns. Each line is KEY=value. A one-character key takes the value's first
 * character or a two-digit hex escape. A refused line prints one "exp:" message to standard error
 * naming the file and the line, and the lines after it are still read. Settings are shared state,
 * so the fixture resets them around every test and before each read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "args/front_end.h"
#include "tests/support/harness.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The settings a configuration file leaves, with what it printed.
struct config_result {
    // What arg_settings held right after config_read returned.
    arg_settings_record settings;
    // Everything written to standard error during the read; empty when every line was accepted.
    std::string err;
};

class ConfigRead : public testing::Test {
  protected:
    // arg_settings is shared by every test, so each starts from the defaults and leaves them
    // behind.
    void SetUp() override { arg_settings() = arg_settings_record{}; }
    void TearDown() override { arg_settings() = arg_settings_record{}; }

    // Reads `content` as the kestrel.cfg beside an executable in the temp directory.
    config_result read(const std::string& content) {
        dir.write("kestrel.cfg", content);
        // The cases of one test run in a loop, and a read keeps the values of earlier reads, so
        // each read starts again from the defaults.
        arg_settings() = arg_settings_record{};
        CaptureStderr();
        // The executable "sectr" need not exist; only its directory is used to find kestrel.cfg.
        config_read((dir / "sectr").c_str());
        return {arg_settings(), GetCapturedStderr()};
    }
    // Message for a value whose escape is not a backslash followed by two hex digits.
    std::string hex_message(const std::string& line) const {
        return "exp: Invalid hex number in '" + (dir / "kestrel.cfg") + "': " + line + "\n";
    }
    // Message for a line whose key is not one of the settable upper-case keys, including a line
    // that has no sign.
    std::string key_message(const std::string& line) const {
        return "exp: Incorrect command in '" + (dir / "kestrel.cfg") + "': " + line + "\n";
    }

    // The NUL byte appears in `line` as the two characters backslash and 0, as the cases write it.
    std::string nul_message(const std::string& line) const {
        return "exp: Line holding a NUL byte in '" + (dir / "kestrel.cfg") + "': " + line + "\n";
    }
    // The line given is cut to its first 124 characters of name, as the 125-character case
    // expects.
    std::string length_message(const std::string& line) const {
        return "exp: Work file name longer than 124 characters in '" + (dir / "kestrel.cfg") +
               "': " + line + "\n";
    }

    harness::temp_dir dir;
};

// Each case reads one file and compares every field with the expected record, and the captured
// text with the one message its err code names.
TEST_F(ConfigRead, KeysValuesAndMessages) {
    struct Case {
        const char* name;
        std::string content;
        arg_settings_record expected;
        // "H:line", "K:line", "W:line" or "N:line" for one message of that kind, or ""
        std::string err;
    };
    // Builds an expected record from the defaults with one change applied; a case written as {}
    // expects every default.
    auto with = [](auto change) {
        arg_settings_record r;
        change(r);
        return r;
    };
    // An empty value and a hex zero leave the default without a message. Only the leading escape
    // of a WRK value is checked, and the name is stored as typed.
    const Case cases[] = {
        {"hex space and bar", "SEP=\\20\nPIPE=\\7c\n", with([](auto& r) {
             r.sep = ' ';
             r.pipe = '|';
         }),
         ""},
        {"every one-character key", "PIPE=|\nSEP=,\nIN=<\nOUT=>\nFEX=+\n", with([](auto& r) {
             r.pipe = '|';
             r.sep = ',';
             r.in = '<';
             r.out = '>';
             r.fex = '+';
         }),
         ""},
        {"upper-case hex digits", "FEX=\\2B\n", with([](auto& r) { r.fex = '+'; }), ""},
        {"one hex digit", "PIPE=\\7\n", {}, "H:PIPE=\\7"},
        {"not a hex digit", "PIPE=\\G0\n", {}, "H:PIPE=\\G0"},
        {"backslash alone", "PIPE=\\\n", {}, "H:PIPE=\\"},
        {"empty value", "OUT=\n", {}, ""},
        {"hex zero", "OUT=\\00\n", {}, ""},
        {"key in lower case", "Pipe=!\n", {}, "K:Pipe=!"},
        {"space before the sign", "PIPE =!\n", {}, "K:PIPE =!"},
        {"inv cannot be set", "INV=?\n", {}, "K:INV=?"},
        {"first character counts", "PIPE=ab\n", with([](auto& r) { r.pipe = 'a'; }), ""},
        {"work file", "WRK=c:\\temp\\work.txt\n",
         with([](auto& r) { std::strcpy(r.wrk, "c:\\temp\\work.txt"); }), ""},
        {"work file with a bad escape", "WRK=\\temp\\work\n", {}, "H:WRK=\\temp\\work"},
        {"work file kept undecoded", "WRK=\\ab\\x\n",
         with([](auto& r) { std::strcpy(r.wrk, "\\ab\\x"); }), ""},
        {"comment without sign", "# the settings of this machine\n", {}, ""},
        {"comment with a sign", "# a=b\n", {}, "K:# a=b"},
        {"later line wins", "FEX=+\nFEX=*\n", with([](auto& r) { r.fex = '*'; }), ""},
        {"bad line keeps the earlier value", "SEP=,\nSEP=\\zz\n",
         with([](auto& r) { r.sep = ','; }), "H:SEP=\\zz"},
        {"carriage return and line feed", "SEP=,\r\nFEX=+\r\n", with([](auto& r) {
             r.sep = ',';
             r.fex = '+';
         }),
         ""},
        {"lone carriage returns", "SEP=,\rFEX=+\r", with([](auto& r) {
             r.sep = ',';
             r.fex = '+';
         }),
         ""},
        // Ended at the NUL byte the name would be another file: the line is refused.
        {"a NUL byte refuses the line", std::string("WRK=ab\0cd\nFEX=+\n", 16),
         with([](auto& r) { r.fex = '+'; }), "N:WRK=ab\\0cd"},
        {"last line without line end", "SEP=,\nFEX=+", with([](auto& r) {
             r.sep = ',';
             r.fex = '+';
         }),
         ""},
        {"work file name of 124 characters", "WRK=" + std::string(124, 'w') + "\nFEX=+\n",
         with([](auto& r) {
             std::strcpy(r.wrk, std::string(124, 'w').c_str());
             r.fex = '+';
         }),
         ""},
        // A cut name would be another file: the line is refused, the later ones are read.
        {"work file name of 125 characters", "WRK=" + std::string(125, 'w') + "\nFEX=+\n",
         with([](auto& r) { r.fex = '+'; }), "W:WRK=" + std::string(124, 'w')},
        // The sign lies past the 128 characters read, and the dropped rest is no new line.
        {"sign beyond the cut", std::string(10'000, 'x') + "=PIPE=|\nSEP=,\n",
         with([](auto& r) { r.sep = ','; }), ""},
    };
    // Every case gets a fresh file and a fresh settings record from read(), so no case depends on
    // the one before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(c.content);
        EXPECT_EQ(r.settings.pipe, c.expected.pipe);
        EXPECT_EQ(r.settings.sep, c.expected.sep);
        EXPECT_EQ(r.settings.in, c.expected.in);
        EXPECT_EQ(r.settings.out, c.expected.out);
        EXPECT_EQ(r.settings.fex, c.expected.fex);
        // INV is refused as a key, so the inversion character stays at its default '!' in every
        // case.
        EXPECT_EQ(r.settings.inv, '!');
        EXPECT_STREQ(r.settings.wrk, c.expected.wrk);
        // The first letter of err picks the message builder, and the text after "X:" is the line
        // it names. K is the default branch.
        std::string expected_err = c.err.empty()     ? ""
                                   : c.err[0] == 'H' ? hex_message(c.err.substr(2))
                                   : c.err[0] == 'W' ? length_message(c.err.substr(2))
                                   : c.err[0] == 'N' ? nul_message(c.err.substr(2))
                                                     : key_message(c.err.substr(2));
        EXPECT_EQ(r.err, expected_err);
    }
}

// Errors do not stop the read. The bad hex, the unknown key and the lower-case key are reported in
// file order, and the good SEP line between them still takes effect.
TEST_F(ConfigRead, EveryLineIsLookedAtAndReportedInOrder) {
    auto r = read("PIPE=\\7\nBOGUS=1\nSEP=|\nsep=x\n");
    EXPECT_EQ(r.settings.sep, '|');
    EXPECT_EQ(r.err, hex_message("PIPE=\\7") + key_message("BOGUS=1") + key_message("sep=x"));
}

// read() leaves sep at ','. A directory without kestrel.cfg prints nothing and keeps that value,
// so a missing file resets nothing.
TEST_F(ConfigRead, SettingsPersistAcrossReadsButMissingFileChangesNothing) {
    read("SEP=,\n");
    harness::temp_dir empty;
    CaptureStderr();
    config_read((empty / "sectr").c_str());
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(arg_settings().sep, ',');
}

TEST_F(ConfigRead, BinaryFileIsReadWithoutHarm) {
    std::string bytes;
    // A spread of every byte value, line ends and NUL bytes among them. Whatever lines these make
    // must not change inv.
    for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 7919) % 256);
    bytes += std::string("\0FEX=+\0\n", 8);  // a NUL byte refuses the line
    auto r = read(bytes);
    EXPECT_EQ(r.settings.inv, '!');
    // The final FEX line holds a NUL byte and is refused, so fex keeps its default '~'.
    EXPECT_EQ(r.settings.fex, '~');
}

// The directory of argv0 is found whether it is split by a slash or a backslash. A bare name means
// the current directory, so that case changes into dir.
TEST_F(ConfigRead, FileBesideTheExecutableWhateverTheSeparator) {
    dir.write("kestrel.cfg", "SEP=,\n");
    struct Case {
        const char* name;
        std::string argv0;
        std::string cwd;
    };
    const Case cases[] = {
        {"slash", dir / "sectr", "/"},
        {"backslash", dir.path() + "\\sectr", "/"},
        {"no directory: the current one", "sectr", dir.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arg_settings() = arg_settings_record{};
        // The old directory is restored before the check so that later cases and tests resolve
        // paths from where they began.
        std::string old = std::filesystem::current_path();
        ASSERT_EQ(chdir(c.cwd.c_str()), 0);
        config_read(c.argv0.c_str());
        ASSERT_EQ(chdir(old.c_str()), 0);
        EXPECT_EQ(arg_settings().sep, ',');
    }
}

// hex_value must give 0–15 for exactly the bytes isxdigit accepts, in either case, and -1 for all
// others. strtol on the one-character string gives the expected digit value.
TEST(HexValue, AgreesWithTheLibraryForEveryByte) {
    for (int b = 0; b < 256; ++b) {
        char c = static_cast<char>(b);
        char text[2] = {c, '\0'};
        int expected = std::isxdigit(b) ? static_cast<int>(std::strtol(text, nullptr, 16)) : -1;
        EXPECT_EQ(hex_value(c), expected) << b;
    }
}

}  // namespace
