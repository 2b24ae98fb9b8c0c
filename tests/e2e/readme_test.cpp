// The README's examples, typed as a user types them. An example is a line of a ```sh block
// that runs sectr: it starts with sectr (after any NAME=value words) or holds "; sectr".
// Each one is given to bash with history expansion on, as in an interactive shell, in a
// folder that holds the files the example talks about, with drive A attached to an image
// outside that folder. The sectors written, the files made, the status and the messages
// show what sectr selected. Every example needs a row here and every row an example, so a
// new or changed example in the README fails this test until it is checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

constexpr size_t sector_size = 512;
constexpr int image_sectors = 18;

// The line without its shell comment: a '#' at the start or after a blank, outside quotes.
std::string without_comment(const std::string& line) {
    char quote = 0;
    size_t end = line.size();
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            end = i;
            break;
        }
    }
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    return line.substr(0, end);
}

strings readme_examples() {
    static const std::regex runs_sectr(R"((^(\w+=\S*\s+)*|;\s*)sectr\s)");
    std::istringstream text(harness::read_file(harness::source_path("README.md")));
    strings examples;
    bool in_sh = false, in_other = false;
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("```", 0) == 0) {
            if (in_sh || in_other) {
                in_sh = in_other = false;
            } else {
                in_sh = line == "```sh";
                in_other = !in_sh;
            }
        } else if (in_sh && std::regex_search(line, runs_sectr)) {
            examples.push_back(without_comment(line));
        }
    }
    return examples;
}

// What a file of the folder holds: `image_sectors` sectors, each telling its file and number.
std::string content_of(const std::string& name) {
    std::string s;
    for (int k = 0; k < image_sectors; ++k) {
        std::string one = name + " sector " + std::to_string(k) + ":";
        one.resize(sector_size, '.');
        s += one;
    }
    return s;
}

struct Example {
    const char* line;               // as the README shows it, without its comment
    strings files;                  // the folder's files: "name" (content_of) or "name=content"
    int first = 0, count = 1;       // the sectors the run transfers
    const char* written = nullptr;  // mode W: the file whose start lands on them
    const char* made = nullptr;     // a file the run makes
    const char* holds = nullptr;    // its content; nullptr: the transferred sectors
    int status = 0;
    strings env = {};  // besides KEDRIVE_A and TEMP
    const char* err = "";
    const char* out = "";  // the start of standard output
    bool banner = false;   // the usage banner follows err
};

const Example examples[] = {
    {.line = "sectr --help", .out = "sectr - copies raw 512-byte sectors"},
    {.line = "sectr --version", .out = "4.3d [16bit], Date: Oct 18 1998, Time: 09:30:04\n"},
    {.line = "sectr R A 0 18 boot.bin", .count = 18, .made = "boot.bin"},
    {.line = "sectr W A 0 1 boot.bin", .files = {"boot.bin"}, .written = "boot.bin"},
    // Out through a pipe and back through another: the image is the same afterwards.
    {.line = "sectr R A 0 18 /dev/stdout | xz > a.img.xz; xz -dc a.img.xz | sectr W A 0 18 "
             "/dev/stdin"},
    {.line = "KESECTR='!w;a' sectr 0 1 boot.bin", .files = {"boot.bin"}, .written = "boot.bin"},
    {.line = "printf 'w\\na\\n0\\n1\\nboot.bin\\n' > job.rsp; sectr @job.rsp",
     .files = {"boot.bin"},
     .written = "boot.bin"},
    {.line = "IMG=boot.bin sectr w a 0 1 '$img'", .files = {"boot.bin"}, .written = "boot.bin"},
    // The file holds 6 bytes, less than the sector asked for: nothing is written.
    {.line = "sectr w a 0 1 '~list.txt~hello'",
     .made = "list.txt",
     .holds = "hello\n",
     .status = 5},
    {.line = "sectr w a 0 1 '`ls *.img#sort#head -1`'",
     .files = {"disk2.img", "disk1.img"},
     .written = "disk1.img"},
    {.line = "sectr w a '`sort{range.txt`' boot.bin",
     .files = {"range.txt=2\n1\n", "boot.bin"},
     .first = 1,
     .count = 2,
     .written = "boot.bin"},
    {.line = "sectr 'w`printf \"x\\na\"`:' 0 1 boot.bin",
     .files = {"boot.bin"},
     .written = "boot.bin"},
    {.line = "sectr w a 0 18 'boot*.bin'",
     .files = {"Boot1.bin"},
     .count = 18,
     .written = "Boot1.bin"},
    {.line = "sectr w a 0 1 'sub/*.img'", .files = {"sub/disk.img"}, .written = "sub/disk.img"},
    // The root holds several names, so sectr sees more than five arguments: the banner.
    {.line = "sectr w a 0 1 'c:*'",
     .status = 1,
     .env = {"KESHOWARG=1"},
     .err = "EXP: in: w out: ^w$\nEXP: in: a out: ^a$\nEXP: in: 0 out: ^0$\n"
            "EXP: in: 1 out: ^1$\nEXP: in: * out: ^.*$\n",
     .banner = true},
    {.line = "sectr w a 0 1 'Boot*.BIN'", .files = {"Boot1.bin"}, .status = 4},
    {.line = "sectr w a 0 1 '!*.c'", .files = {"a.c", "b.c", "notes.txt"}, .written = "notes.txt"},
    {.line = "sectr w a 0 1 '!*.c!a*'", .files = {"a.c", "abc.txt", "b.txt"}, .written = "abc.txt"},
    {.line = "sectr w a 0 1 '\\!x'", .files = {"!x", "x", "y"}, .written = "!x"},
    // A backslash hands the next character to the expression unconverted.
    {.line = "sectr w a 0 1 'a\\\\+b'", .files = {"aab", "a+b"}, .written = "aab"},
    {.line = "sectr w a 0 1 'a\\\\.b'", .files = {"axb", "ab"}, .written = "axb"},
    {.line = "sectr w a 0 1 'x\\\\*'", .files = {"xxx", "x*"}, .written = "xxx"},
    {.line = "sectr w a 0 1 'a[+]b'", .files = {"a+b", "aab"}, .written = "a+b"},
    {.line = "sectr w a 0 1 'x[*]'", .files = {"x*", "xxx"}, .written = "x*"},
    {.line = "sectr w a 0 1 'a\\\\?b'", .files = {"a?b", "aab"}, .written = "a?b"},
    {.line = "sectr w a 0 1 '!*.c!a\\+b'", .files = {"a.c", "aab", "b.txt"}, .written = "aab"},
    // The backquote of the value closes the command: echo a, then the suffix b.
    {.line = "V='a`b' sectr r a 0 1 '`echo' '$V'", .made = "ab"},
};

std::string image_start() {
    std::string s;
    for (int k = 0; k < image_sectors; ++k) {
        std::string one = "image sector " + std::to_string(k) + ":";
        one.resize(sector_size, '-');
        s += one;
    }
    return s;
}

// Each sector's tag (its text up to the first ':'), which names its origin.
strings sector_tags(const std::string& image) {
    strings tags;
    for (size_t at = 0; at < image.size(); at += sector_size) {
        std::string one = image.substr(at, sector_size);
        tags.push_back(one.substr(0, one.find(':')));
    }
    return tags;
}

TEST(Readme, EveryExampleHasACheckedRow) {
    strings in_readme = readme_examples();
    ASSERT_FALSE(in_readme.empty());
    std::map<std::string, int> rows;
    for (const auto& e : examples) rows[e.line] = 0;
    for (const auto& line : in_readme) {
        EXPECT_TRUE(rows.count(line)) << "README example without a row: " << line;
        if (rows.count(line)) ++rows[line];
    }
    for (const auto& [line, seen] : rows) EXPECT_GT(seen, 0) << "row without an example: " << line;
}

TEST(Readme, ExamplesSelectWhatTheySay) {
    const std::string path_of_sectr = fs::path(harness::sectr_binary()).parent_path().string();
    const std::string start = image_start();
    for (const auto& e : examples) {
        SCOPED_TRACE(e.line);
        harness::temp_dir folder, elsewhere;
        for (const auto& f : e.files) {
            size_t eq = f.find('=');
            if (eq == std::string::npos) {
                folder.write(f, content_of(f));
            } else {
                folder.write(f.substr(0, eq), f.substr(eq + 1));
            }
        }
        std::string image = elsewhere.write("floppy.img", start);
        strings env = e.env;
        env.push_back("KEDRIVE_A=" + image);
        env.push_back("TEMP=" + elsewhere.path());
        std::string script =
            "set -o history -o histexpand\nPATH='" + path_of_sectr + "':$PATH\n" + e.line + "\n";
        auto r = harness::run({"/bin/bash", "--norc", "--noprofile"},
                              {.env = env, .cwd = folder.path(), .input = script});
        EXPECT_EQ(r.status, e.status);
        EXPECT_EQ(r.err, e.err + (e.banner ? harness::usage_text() : ""));
        EXPECT_EQ(r.out.rfind(e.out, 0), 0u) << r.out;

        std::string expected_image = start;
        size_t at = static_cast<size_t>(e.first) * sector_size;
        size_t size = static_cast<size_t>(e.count) * sector_size;
        if (e.written) expected_image.replace(at, size, content_of(e.written).substr(0, size));
        std::string image_after = harness::read_file(image);
        EXPECT_EQ(sector_tags(image_after), sector_tags(expected_image));
        EXPECT_TRUE(image_after == expected_image);
        if (e.made) {
            ASSERT_TRUE(folder.exists(e.made));
            EXPECT_EQ(folder.read(e.made), e.holds ? e.holds : start.substr(at, size));
        }
    }
}

}  // namespace
