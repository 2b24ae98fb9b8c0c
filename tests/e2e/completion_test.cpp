// The bash completion as the shell drives it: the script is sourced into a plain bash, the
// words typed so far go into COMP_WORDS and COMP_CWORD, and the completion function leaves
// its candidates in COMPREPLY.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using strings = std::vector<std::string>;

// Quotes a word for the shell.
std::string quoted(const std::string& word) {
    // Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The candidates, sorted, for the words typed (the last one is the word being completed).
strings candidates(const strings& words, const std::string& setup, const std::string& cwd) {
    // The script sources the completion, runs setup, sets COMP_WORDS as an array, and points
    // COMP_CWORD at the last word. It then calls _sectr and prints each COMPREPLY entry on its own
    // line.
    std::string script = "source " + quoted(harness::source_path("completion/sectr.bash")) + "\n" +
                         setup + "\nCOMP_WORDS=(";
    for (const auto& w : words) script += quoted(w) + " ";
    // words must not be empty. For {"sectr", ""}, COMP_CWORD is 1.
    script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
              "\n_sectr\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // --norc and --noprofile keep startup files out of the shell. cwd is the directory that
    // file-name candidates come from.
    auto r = harness::run({"/bin/bash", "--norc", "--noprofile", "-c", script}, {.cwd = cwd});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    strings found;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // An empty COMPREPLY still makes printf print one empty line. Dropping empty lines turns
        // that into no candidates.
        if (!line.empty()) found.push_back(line);
    }
    // Sorting makes the comparison independent of the completion's order. Byte order puts "Boot
    // two.img" before "boot.bin".
    std::sort(found.begin(), found.end());
    return found;
}

TEST(Completion, OffersModeThenAttachedDrivesThenFiles) {
    harness::temp_dir dir;
    dir.write("boot.bin", "");
    dir.write("Boot two.img", "");
    dir.mkdir("sub");
    // Only exported KEDRIVE_<L> variables count as drives. D is set but not exported. Z has only
    // an _OFFSET, and the _PART and _OFFSET variables are not drives themselves. So the drives
    // offered are A and C.
    const std::string drives =
        "export KEDRIVE_A=a.img KEDRIVE_C=c.img KEDRIVE_C_PART=1 KEDRIVE_Z_OFFSET=512\n"
        "KEDRIVE_D=not-exported.img";
    struct Case {
        const char* name;
        strings words;
        strings expected;
    };
    const Case cases[] = {
        {"mode", {"sectr", ""}, {"R", "W"}},
        {"mode in lower case", {"sectr", "w"}, {"W"}},
        {"no such mode", {"sectr", "x"}, {}},
        {"options", {"sectr", "-"}, {"--help", "--version"}},
        {"one option", {"sectr", "--v"}, {"--version"}},
        {"drives with an exported KEDRIVE_<L>", {"sectr", "r", ""}, {"A", "C"}},
        {"drive in lower case", {"sectr", "R", "c"}, {"C"}},
        {"drive not attached", {"sectr", "R", "d"}, {}},
        {"first sector", {"sectr", "R", "A", ""}, {}},
        {"count", {"sectr", "R", "A", "0", ""}, {}},
        {"file names", {"sectr", "R", "A", "0", "1", ""}, {"Boot two.img", "boot.bin", "sub"}},
        {"file name prefix", {"sectr", "W", "A", "0", "1", "bo"}, {"boot.bin"}},
        {"beyond the file", {"sectr", "W", "A", "0", "1", "boot.bin", ""}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(candidates(c.words, drives, dir.path()), c.expected);
    }
}

TEST(Completion, IsRegisteredForSectr) {
    // $0 is the script path passed after the command string, so the path never needs quoting
    // inside it.
    auto r = harness::run({"/bin/bash", "--norc", "--noprofile", "-c",
                           "source \"$0\" && complete -p sectr",
                           harness::source_path("completion/sectr.bash")});
    EXPECT_EQ(r.status, 0);
    // complete -p prints the registration: _sectr as the function, for the command sectr.
    EXPECT_EQ(r.out, "complete -F _sectr sectr\n");
}

}  // namespace
