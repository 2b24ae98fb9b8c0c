// The examples of the README and of doc/front-end.md, typed as a user types them.
//
// The README's "Getting started" is one session: its ```sh blocks run in order in one bash,
// in an empty folder, every line as the user types it. Each line ends with the status and
// prints on standard error exactly what its row below says (status 0 and nothing, for a line
// without a row); a row may add a check the user does not see (the bytes on the images).
//
// Every other example is a line of a ```sh block that runs sectr: it starts with sectr (after
// any NAME=value words) or holds "; sectr". Each one is given to bash with history expansion
// on, as in an interactive shell, in a folder that holds the files the example talks about,
// with drive A attached to an image outside that folder. The sectors written, the files
// made, the status and the messages show what sectr selected. Every example needs a row here
// and every row an example, so a new or changed example fails this test until it is checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/text_pattern.h"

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

// The lines of the ```sh blocks of a document, each with the "## " section it lies in.
struct sh_line {
    std::string section, text;
};
std::vector<sh_line> sh_lines(const std::string& document) {
    std::istringstream text(harness::read_file(harness::source_path(document)));
    std::vector<sh_line> lines;
    std::string section;
    bool in_sh = false, in_other = false;
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("```", 0) == 0) {
            if (in_sh || in_other) {
                in_sh = in_other = false;
            } else {
                in_sh = line == "```sh";
                in_other = !in_sh;
            }
        } else if (in_sh) {
            lines.push_back({section, line});
        } else if (!in_other && line.rfind("## ", 0) == 0) {
            section = line;
        }
    }
    return lines;
}

const char* const session_section = "## Getting started";

// The lines of the session, as typed: blank lines and lines of comment only left out.
strings session_lines() {
    strings lines;
    for (const auto& l : sh_lines("README.md")) {
        if (l.section == session_section && !without_comment(l.text).empty()) {
            lines.push_back(l.text);
        }
    }
    return lines;
}

// The examples outside the session, without their comments.
strings readme_examples() {
    static const text_pattern runs_sectr(R"((^(\w+=\S*\s+)*|;\s*)sectr\s)");
    strings examples;
    for (const char* document : {"README.md", "doc/front-end.md"}) {
        for (const auto& l : sh_lines(document)) {
            if (l.section != session_section && runs_sectr.found_in(l.text)) {
                examples.push_back(without_comment(l.text));
            }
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
    const char* line;                  // as the README shows it, without its comment
    strings files;                     // the folder's files: "name" (content_of) or "name=content"
    int first = 0, count = 1;          // the sectors the run transfers
    const char* written = nullptr;     // mode W: the file whose start lands on them
    const char* made = nullptr;        // a file the run makes
    std::optional<std::string> holds;  // its content; none: the transferred sectors
    int status = 0;
    strings env = {};  // besides KEDRIVE_A and TEMP
    const char* err = "";
    const char* out = "";  // the start of standard output
    bool banner = false;   // the usage banner follows err
};

// The label the file-exchange example writes: its text padded on the left to 511 characters.
const std::string label_text = std::string(511 - 11, ' ') + "SAMPLE DISK\n";

const Example examples[] = {
    {.line = "sectr --help", .out = "sectr - copies raw 512-byte sectors"},
    {.line = "sectr --version", .out = "4.3d [16bit], Date: Oct 18 1998, Time: 09:30:04\n"},
    {.line = "KESECTR='!w;a' sectr 0 1 boot.bin", .files = {"boot.bin"}, .written = "boot.bin"},
    {.line = "printf 'w\\na\\n0\\n1\\nboot.bin\\n' > job.rsp; sectr @job.rsp",
     .files = {"boot.bin"},
     .written = "boot.bin"},
    {.line = "IMG=boot.bin sectr w a 0 1 '$img'", .files = {"boot.bin"}, .written = "boot.bin"},
    // 511 characters and the line feed fill the sector that the file is written onto.
    {.line = "sectr w a 0 1 \"~label.txt~$(printf '%511s' 'SAMPLE DISK')\"",
     .written = "label.txt",
     .made = "label.txt",
     .holds = label_text},
    // The file holds 6 bytes, less than the sector asked for: nothing is written.
    {.line = "sectr w a 0 1 '~note.txt~hello'",
     .made = "note.txt",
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

// The session's lines that do more than end with status 0 in silence, in the order they
// come (a line typed twice has a row for each time it matters). `before` and `check` run
// in the session right before and after the line, unseen by the user: `before` sets up
// what shows that the line did its work, `check` must end with status 0.
struct Step {
    const char* line;  // as the README shows it, without its comment
    int status = 0;
    const char* err = "";
    const char* out = nullptr;  // standard output, exactly; nullptr: anything
    const char* before = nullptr;
    const char* check = nullptr;
};

// Byte offsets: partition 1 of disk.img and sector 2048 of big.img start at 1 MiB; the
// floppy is 2,880 sectors.
const Step session[] = {
    {.line = "sectr R A 0 2880 floppy-backup.img", .check = "cmp floppy.img floppy-backup.img"},
    {.line = "sectr W A 0 1 /dev/zero", .check = "cmp -n 512 floppy.img /dev/zero"},
    {.line = "mdir -b -i floppy.img ::",
     .status = 1,
     .err = "init :: non DOS media\nCannot initialize '::'\n",
     .out = ""},
    {.line = "sectr W A 0 1 boot.bin", .check = "cmp floppy.img floppy-backup.img"},
    {.line = "mdir -b -i floppy.img ::", .out = "::/hello.txt\n"},
    {.line = "sectr W C 0 2880 floppy-backup.img",
     .check = "cmp -n 1474560 -i 1048576:0 disk.img floppy-backup.img &&"
              " [ $(stat -c %s disk.img) = 8388608 ]"},
    {.line = "mdir -b -i disk.img@@1M ::", .out = "::/hello.txt\n"},
    {.line = "sectr R C 0 2880 part1.img", .check = "cmp part1.img floppy-backup.img"},
    {.line = "sectr R C 0 2880 /dev/stdout | xz > part1.img.xz",
     .check = "xz -dc part1.img.xz | cmp - part1.img"},
    // The partition is wiped first, so that the restore shows.
    {.line = "xz -dc part1.img.xz | sectr W C 0 2880 /dev/stdin",
     .before = "dd if=/dev/zero of=disk.img bs=512 seek=2048 count=2880 conv=notrunc status=none",
     .check = "cmp -n 1474560 -i 1048576:0 disk.img part1.img"},
    {.line = "mdir -b -i disk.img@@1M ::", .out = "::/hello.txt\n"},
    {.line = "sectr R D 0 1 /dev/stdout | xz > d.xz; echo $?", .out = "1\n"},
    {.line = "sectr W B 2048 2880 floppy-backup.img",
     .check = "cmp -n 1474560 -i 1048576:0 big.img floppy-backup.img"},
    {.line = "sectr R B 0 2097152 big-copy.img",
     .check =
         "[ $(stat -c %s big-copy.img) = 1073741824 ] &&"
         " [ $(du -k big-copy.img | cut -f1) -lt 1024 ] && cmp -n 4194304 big.img big-copy.img"},
    // Each of these three ends with status 0; what it did shows in boot.bin and the floppy.
    {.line = "sectr restore A 0 1 boot.bin",
     .before = "echo my backup > boot.bin",
     .check = "cmp boot.bin floppy-backup.img -n 512 && [ $(stat -c %s boot.bin) = 512 ]"},
    {.line = "sectr W A 0x800 1 boot.bin",
     .before = "printf '%512s' 0x800 > boot.bin",
     .check = "cmp -n 512 boot.bin floppy.img && ! cmp -s -n 512 -i 0:1048576 boot.bin floppy.img"},
    {.line = "sectr W A $((0x800)) 1 boot.bin",
     .check = "cmp -n 512 -i 0:1048576 boot.bin floppy.img"},
    // Nothing is written: the floppy is as it was.
    {.line = "sectr W A 0 1 hello.txt; echo $?",
     .out = "5\n",
     .before = "cp floppy.img floppy-before.img",
     .check = "cmp floppy.img floppy-before.img"},
    {.line = "KEDEBUG=1 sectr W A 0 1 hello.txt",
     .status = 5,
     .err = "Read Error in 'hello.txt'\nReturn=5\n"},
    {.line = "KEDEBUG=1 sectr R C 2880 1 next.bin",
     .status = 1,
     .err = "  2880\rsectr: sector 2880 is beyond the end of the volume (2880 sectors)\n"
            "sectr: Error 1 at Sector 2880\nReturn=1\n",
     .check = "cmp next.bin <(head -c 512 /dev/zero)"},
    {.line = "sectr R A 0 2880 floppy-rescued.img; echo $?",
     .out = "0\n",
     .check = "cmp floppy.img floppy-rescued.img && ddrescuelog -b 512 -l+ floppy.map | wc -l |"
              " grep -qx 2880"},
    // The second run reads nothing: a sector changed in the file since stays as it is.
    {.line = "sectr R A 0 2880 floppy-rescued.img",
     .before = "printf 'kept' | dd of=floppy-rescued.img conv=notrunc status=none",
     .check = "[ \"$(head -c 4 floppy-rescued.img)\" = kept ] &&"
              " cmp -i 4 floppy.img floppy-rescued.img"},
    {.line = "KEVERIFY=1 sectr W A 0 2880 floppy-backup.img; echo $?",
     .out = "0\n",
     .check = "cmp floppy.img floppy-backup.img"},
};

// Runs the session in `folder`: each line, and its row's `before` and `check`, in a brace
// group of its own whose output and status go to numbered files in `record`, so that one
// bash keeps the variables and options the lines set.
void run_session(const strings& lines, const std::vector<const Step*>& steps,
                 const std::string& folder, const std::string& record) {
    const std::string path_of_sectr = fs::path(harness::sectr_binary()).parent_path().string();
    std::string script = "set -o history -o histexpand\nPATH='" + path_of_sectr +
                         "':/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n";
    auto group = [&](const std::string& text, const std::string& name) {
        std::string at = "'" + record + "/" + name;
        script +=
            "{ " + text + "\n} >" + at + ".out' 2>" + at + ".err'; echo $? >" + at + ".status'\n";
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string n = std::to_string(i);
        if (steps[i] && steps[i]->before) group(steps[i]->before, "before" + n);
        group(lines[i], "line" + n);
        if (steps[i] && steps[i]->check) group(steps[i]->check, "check" + n);
    }
    auto r = harness::run({"/bin/bash", "--norc", "--noprofile"},
                          {.cwd = folder, .input = script, .timeout_seconds = 300});
    ASSERT_EQ(r.status, 0) << r.err;
}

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

TEST(Readme, GettingStartedRunsAsOneSession) {
    strings lines = session_lines();
    ASSERT_FALSE(lines.empty());
    // Each row belongs to the next line that reads as it does.
    std::vector<const Step*> steps(lines.size(), nullptr);
    size_t next = 0;
    for (size_t i = 0; i < lines.size() && next < std::size(session); ++i) {
        if (without_comment(lines[i]) == session[next].line) steps[i] = &session[next++];
    }
    ASSERT_EQ(next, std::size(session))
        << "no line of the session, in order, reads as the row: " << session[next].line;

    harness::temp_dir folder, record;
    run_session(lines, steps, folder.path(), record.path());
    auto recorded = [&](const std::string& name, const std::string& kind) {
        return record.exists(name + "." + kind) ? record.read(name + "." + kind) : "(not run)";
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::string n = std::to_string(i);
        const Step none{.line = ""};
        const Step& step = steps[i] ? *steps[i] : none;
        if (step.before) {
            EXPECT_EQ(recorded("before" + n, "status"), "0\n") << step.before;
        }
        EXPECT_EQ(recorded("line" + n, "status"), std::to_string(step.status) + "\n");
        EXPECT_EQ(recorded("line" + n, "err"), step.err);
        if (step.out) {
            EXPECT_EQ(recorded("line" + n, "out"), step.out);
        }
        if (step.check) {
            EXPECT_EQ(recorded("check" + n, "status"), "0\n") << step.check << "\n"
                                                              << recorded("check" + n, "err");
        }
    }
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
        if (e.written) {
            // A file the run makes and then writes holds what its row says.
            bool made_here = e.made && std::string(e.written) == e.made && e.holds;
            std::string source = made_here ? *e.holds : content_of(e.written);
            expected_image.replace(at, size, source.substr(0, size));
        }
        std::string image_after = harness::read_file(image);
        EXPECT_EQ(sector_tags(image_after), sector_tags(expected_image));
        EXPECT_TRUE(image_after == expected_image);
        if (e.made) {
            ASSERT_TRUE(folder.exists(e.made));
            EXPECT_EQ(folder.read(e.made), e.holds ? *e.holds : start.substr(at, size));
        }
    }
}

}  // namespace
