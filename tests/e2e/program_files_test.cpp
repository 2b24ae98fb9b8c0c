// Where a program finds its own files, and the name it goes by. kestrel.cfg and <name>.arg
// lie beside the executable's real path; an executable in the bin folder of a prefix also
// finds them in <prefix>/etc/sectr. The name is the one typed: a link mytool reads
// KEMYTOOL and mytool.arg and reports as mytool. Each run writes data.bin onto one sector
// of a 4-sector image only when the right files were read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/text_pattern.h"

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;
using files = std::map<std::string, std::string>;

constexpr size_t sector_size = 512;
const std::string data(sector_size, 'D');

// A temp folder (its real path in `root`) holding the image and the data file in work/.
struct scene {
    scene() : root(fs::canonical(dir.path()).string()) {
        dir.write("work/disk.img", std::string(4 * sector_size, '\0'));
        dir.write("work/data.bin", data);
    }
    // Copies the built program to `path` (relative to root); its full path.
    std::string install(const std::string& path) const {
        fs::path full = root + "/" + path;
        fs::create_directories(full.parent_path());
        return harness::install_copy(full.parent_path(), full.filename());
    }
    void add(const files& contents) const {
        for (const auto& [name, content] : contents) dir.write(name, content);
    }
    harness::run_result run(const strings& argv, strings env) const {
        env.push_back("KEDRIVE_A=" + root + "/work/disk.img");
        return harness::run(argv, {.env = env, .cwd = root + "/work"});
    }
    // The sector that holds data.bin, −1 when none does.
    int written() const {
        std::string image = dir.read("work/disk.img");
        for (int k = 0; k < 4; ++k) {
            if (image.compare(static_cast<size_t>(k) * sector_size, sector_size, data) == 0)
                return k;
        }
        return -1;
    }

    harness::temp_dir dir;
    std::string root;
};

const std::string pipe_defaults = "KESECTR=w|a|1|1|data.bin";  // five arguments with SEP=|
const std::string pipe_report = "Adding default environment: $KESECTR=w|a|1|1|data.bin\n";

// Everything printed but the traces of patterns, with the temp folder written as ROOT.
std::string messages(const std::string& err, const std::string& root) {
    std::string shown;
    for (size_t at = 0, end; at < err.size(); at = end) {
        end = err.find('\n', at) + 1;
        if (end == 0) end = err.size();
        if (err.compare(at, 5, "EXP: ") != 0) shown += err.substr(at, end - at);
    }
    for (size_t at; (at = shown.find(root)) != std::string::npos;)
        shown.replace(at, root.size(), "ROOT");
    return shown;
}

TEST(ProgramFiles, BesideTheExecutableThenInThePrefix) {
    struct Case {
        const char* name;
        std::string program;
        files contents;
        strings env;
        int sector;       // the one written, −1 for none
        std::string err;  // with KESHOWARG set
    };
    const Case cases[] = {
        {"configuration in the prefix",
         "pfx/bin/sectr",
         {{"pfx/etc/sectr/kestrel.cfg", "SEP=|\n"}},
         {pipe_defaults},
         1,
         "do_arg: file=ROOT/pfx/etc/sectr/kestrel.cfg\n" + pipe_report},
        {"configuration beside the executable wins",
         "pfx/bin/sectr",
         {{"pfx/bin/kestrel.cfg", "SEP=|\n"}, {"pfx/etc/sectr/kestrel.cfg", "SEP=,\n"}},
         {pipe_defaults},
         1,
         "do_arg: file=ROOT/pfx/bin/kestrel.cfg\n" + pipe_report},
        {"argument file in the prefix",
         "pfx/bin/sectr",
         {{"pfx/etc/sectr/sectr.arg", "w\na\n1\n1\ndata.bin\n"}},
         {},
         1,
         "do_arg: file=ROOT/pfx/etc/sectr/sectr.arg\n"},
        {"argument file beside the executable wins",
         "pfx/bin/sectr",
         {{"pfx/bin/sectr.arg", "w\na\n2\n1\ndata.bin\n"},
          {"pfx/etc/sectr/sectr.arg", "w\na\n1\n1\ndata.bin\n"}},
         {},
         2,
         "do_arg: file=ROOT/pfx/bin/sectr.arg\n"},
        {"each file looked for on its own",
         "pfx/bin/sectr",
         {{"pfx/bin/kestrel.cfg", "SEP=|\n"}, {"pfx/etc/sectr/sectr.arg", "data.bin\n"}},
         {"KESECTR=!w|a|3|1"},
         3,
         "do_arg: file=ROOT/pfx/bin/kestrel.cfg\ndo_arg: file=ROOT/pfx/etc/sectr/sectr.arg\n"},
        {"a folder other than bin has no prefix",
         "pfx/libexec/sectr",
         {{"pfx/etc/sectr/kestrel.cfg", "SEP=|\n"}, {"pfx/etc/sectr/sectr.arg", "x\n"}},
         {pipe_defaults},
         -1,
         pipe_report},
        {"found nowhere",
         "pfx/bin/sectr",
         {{"pfx/etc/kestrel.cfg", "SEP=|\n"}, {"etc/sectr/kestrel.cfg", "SEP=|\n"}},
         {pipe_defaults},
         -1,
         pipe_report},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scene s;
        std::string program = s.install(c.program);
        s.add(c.contents);
        strings env = c.env;
        env.push_back("KESHOWARG=1");
        auto r = s.run({program}, env);
        // A run that writes no sector has not found its five arguments: the banner follows.
        bool five = c.sector >= 0;
        EXPECT_EQ(r.status, five ? 0 : 1);
        EXPECT_EQ(messages(r.err, s.root), c.err + (five ? "" : harness::usage_text()));
        EXPECT_EQ(s.written(), c.sector);
    }
}

// Under KEDEBUG bit 2 the open of the configuration file names the file in the prefix.
TEST(ProgramFiles, OpenTraceShowsThePathUsed) {
    scene s;
    std::string program = s.install("pfx/bin/sectr");
    s.add({{"pfx/etc/sectr/kestrel.cfg", "SEP=|\n"}});
    auto r = s.run({program, "w", "a", "1", "1", "data.bin"}, {"KEDEBUG=2"});
    EXPECT_EQ(r.status, 0);
    text_pattern first_open("fopen_: \\(fn=" + s.root +
                            "/pfx/etc/sectr/kestrel\\.cfg \\([0-9a-f]+\\), " +
                            "fm=rb \\([0-9a-f]+\\)\\) = [0-9a-f]+,[0-9]+\n" +
                            "fclose_\\([0-9a-f]+,[0-9]+\\) = 0\n[^]*");
    EXPECT_TRUE(first_open.matches(r.err)) << r.err;
    EXPECT_EQ(s.written(), 1);
}

// The example configuration shipped with the package sets every setting to its default:
// read in place of the prefix's file, it draws no message and changes nothing.
TEST(ProgramFiles, ExampleConfigurationHoldsTheDefaults) {
    scene s;
    std::string program = s.install("pfx/bin/sectr");
    std::string example = harness::read_file(harness::source_path("doc/kestrel.cfg"));
    ASSERT_NE(example.find("SEP="), std::string::npos);
    s.add({{"pfx/etc/sectr/kestrel.cfg", example}});
    auto r = s.run({program, "`true`"}, {"KESHOWARG=1"});
    EXPECT_EQ(r.status, 1);  // no arguments: the banner follows
    EXPECT_EQ(r.err, "do_arg: file=" + s.root +
                         "/pfx/etc/sectr/kestrel.cfg\n"
                         "do_arg: pipe=#, sep=;, in={, out=}, fex=~, wrk=~\n"
                         "do_arg_sys: true >>'" +
                         s.root + "/work/~'\n" + harness::usage_text());
}

// A link gives the program its name; the files still lie beside the real executable (in
// its prefix), never beside the link.
TEST(ProgramFiles, LinkNamesTheProgram) {
    struct Case {
        const char* name;
        std::string link;
        bool through_path;  // started by its bare name, found through PATH
    };
    const Case cases[] = {
        {"link by its path", "mytool", false},
        {"bare name found through PATH", "mytool", true},
        {"capitals and an extension", "MyTool.sh", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scene s;
        std::string program = s.install("pfx/bin/sectr");
        // Only KEMYTOOL with SEP=| and this mytool.arg make five arguments that fit data.bin.
        s.add({{"pfx/bin/kestrel.cfg", "SEP=|\n"},
               {"pfx/etc/sectr/mytool.arg", "1\n"},
               {"pfx/bin/sectr.arg", "2\n"},
               {"links/mytool.arg", "3\n"}});
        std::string link = s.root + "/links/" + c.link;
        ASSERT_EQ(symlink(program.c_str(), link.c_str()), 0);
        auto run = [&](const strings& args, const strings& env) {
            strings argv = {link};
            if (c.through_path) {
                argv = {"/bin/sh", "-c", "PATH=\"$0:$PATH\" exec " + c.link + " \"$@\"",
                        s.root + "/links"};
            }
            argv.insert(argv.end(), args.begin(), args.end());
            return s.run(argv, env);
        };

        auto r = run({"data.bin"}, {"KEMYTOOL=w|a|1", "KESECTR=!x", "KEDEBUG=1"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "Adding default environment: $KEMYTOOL=w|a|1\n     1\rReturn=0\n");
        EXPECT_EQ(s.written(), 1);

        // The command's messages carry the name: the argument file's 1 is the drive here.
        r = run({"0", "1", "data.bin"}, {"KEMYTOOL=!w", "KEDEBUG=1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "mytool: drive letter '1' out of range (A-Z)\nReturn=1\n");
    }
}

}  // namespace
