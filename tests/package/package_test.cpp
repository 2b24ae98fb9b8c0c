// The Debian package as a user gets it: cpack builds it once from this build folder into a
// temporary folder; dpkg-deb lists its contents and fields and unpacks it, the unpacked
// program answers --version as the built one does, and lintian finds nothing to object to.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

bool have(const char* program) {
    return harness::run({"/bin/sh", "-c", "command -v \"$0\"", program}).status == 0;
}

harness::run_result run_shell(const std::string& command, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", command, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run(argv, {.timeout_seconds = 540});
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Package : public testing::Test {
  protected:
    // Builds the package once for the suite; `deb` stays empty when it cannot be built.
    static void SetUpTestSuite() {
        if (!have("dpkg-deb")) return;
        auto version = harness::run_sectr({"--version"});
        ASSERT_EQ(version.status, 0);
        version_report = version.out;
        number = version.out.substr(0, version.out.find(' '));
        arch = trimmed(run_shell("dpkg --print-architecture", {}).out);
        ASSERT_FALSE(arch.empty());

        out = std::make_unique<harness::temp_dir>();
        auto built =
            harness::run({SECTR_CPACK, "-G", "DEB", "--config",
                          std::string(SECTR_BUILD_DIR) + "/CPackConfig.cmake", "-B", out->path()},
                         {.cwd = SECTR_BUILD_DIR, .timeout_seconds = 540});
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        std::string file = *out / ("sectr_" + number + "_" + arch + ".deb");
        ASSERT_TRUE(fs::exists(file)) << built.out;
        deb = file;
    }
    static void TearDownTestSuite() { out.reset(); }

    void SetUp() override {
        if (!have("dpkg-deb"))
            GTEST_SKIP() << "dpkg-deb is missing: the Debian package is not built";
        ASSERT_FALSE(deb.empty()) << "the package was not built";
    }

    static inline std::unique_ptr<harness::temp_dir> out;
    static inline std::string deb, number, arch, version_report;
};

TEST_F(Package, InstallsTheProgramItsDocumentsAndCompletion) {
    // The files, with their modes and owners.
    auto listing = run_shell("dpkg-deb -c \"$1\" | awk '$1 !~ /^d/ {print $1, $2, $6}'", {deb});
    ASSERT_EQ(listing.status, 0) << listing.err;
    auto lines = lines_of(listing.out);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{
                  "-rwxr-xr-x root/root ./usr/bin/sectr",
                  "-rw-r--r-- root/root ./usr/share/bash-completion/completions/sectr",
                  "-rw-r--r-- root/root ./usr/share/doc/sectr/changelog.gz",
                  "-rw-r--r-- root/root ./usr/share/doc/sectr/copyright",
                  "-rw-r--r-- root/root ./usr/share/doc/sectr/examples/kestrel.cfg",
                  "-rw-r--r-- root/root ./usr/share/doc/sectr/front-end.md.gz",
                  "-rw-r--r-- root/root ./usr/share/man/man1/sectr.1.gz",
              }));

    auto fields =
        run_shell("dpkg-deb -f \"$1\" Package Version Architecture Maintainer Recommends", {deb});
    ASSERT_EQ(fields.status, 0) << fields.err;
    EXPECT_EQ(fields.out, "Package: sectr\nVersion: " + number + "\nArchitecture: " + arch +
                              "\nMaintainer: " + SECTR_MAINTAINER +
                              "\nRecommends: bash-completion\n");
    auto depends = run_shell("dpkg-deb -f \"$1\" Depends", {deb});
    if (SECTR_STATIC_BINARY) {
        // A static program depends on no other package.
        EXPECT_EQ(trimmed(depends.out), "");
    } else {
        EXPECT_NE(depends.out.find("libc6 (>= "), std::string::npos) << depends.out;
        // The C++ run-time library is in the program: the package needs no package of it.
        if (SECTR_CXX_RUNTIME_LINKED_IN) {
            EXPECT_EQ(depends.out.find("libstdc++"), std::string::npos) << depends.out;
            EXPECT_EQ(depends.out.find("libgcc"), std::string::npos) << depends.out;
        }
    }
    auto description = run_shell("dpkg-deb -f \"$1\" Description", {deb});
    EXPECT_EQ(description.out.rfind("copy raw 512-byte sectors between a drive and a file\n"
                                    " sectr reads a run of 512-byte sectors",
                                    0),
              0u)
        << description.out;

    // The unpacked program runs, its man page is a man page, the front end's reference is the
    // source's, its changelog's latest entry is this version's, and its copyright file holds
    // the licence's terms.
    harness::temp_dir unpacked;
    auto extracted = run_shell("dpkg-deb -x \"$1\" \"$2\"", {deb, unpacked.path()});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    auto r = harness::run({unpacked / "usr/bin/sectr", "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, version_report);
    auto man = run_shell("gzip -dc \"$1\" | head -1", {unpacked / "usr/share/man/man1/sectr.1.gz"});
    EXPECT_EQ(man.out.rfind(".TH SECTR 1 ", 0), 0u) << man.out;
    auto front_end =
        run_shell("gzip -dc \"$1\"", {unpacked / "usr/share/doc/sectr/front-end.md.gz"});
    EXPECT_EQ(front_end.out, harness::read_file(harness::source_path("doc/front-end.md")));
    auto changelog = run_shell(
        "gzip -dc \"$1\" >\"$2\" && dpkg-parsechangelog -l \"$2\" -S Version &&"
        " dpkg-parsechangelog -l \"$2\" -S Maintainer",
        {unpacked / "usr/share/doc/sectr/changelog.gz", unpacked / "changelog"});
    EXPECT_EQ(changelog.out, number + "\n" + SECTR_MAINTAINER + "\n") << changelog.err;

    std::string licence = harness::read_file(harness::source_path("LICENSE"));
    std::string terms;
    bool in_terms = false;
    for (const auto& line : lines_of(unpacked.read("usr/share/doc/sectr/copyright"))) {
        if (line == "License: Expat") {
            in_terms = true;
        } else if (in_terms && !line.empty() && line[0] == ' ') {
            terms += (line == " ." ? "" : line.substr(1)) + "\n";
        } else {
            in_terms = false;
        }
    }
    ASSERT_NE(licence.find("Permission is hereby"), std::string::npos);
    EXPECT_EQ(terms, licence.substr(licence.find("Permission is hereby")));
    EXPECT_NE(licence.find("Copyright (c) 2026 sectr developers\n"), std::string::npos);
}

// lintian reports no error and no warning. Left alone: the placeholder maintainer's address
// as long as the build keeps it, and a static build's being static.
TEST_F(Package, LintianFindsNoFault) {
    if (!have("lintian")) GTEST_SKIP() << "lintian is missing (tools/install-deps.sh installs it)";
    // lintian leaves files of its own in its temp directory: this test's, removed after it.
    harness::temp_dir scratch;
    auto r = run_shell("TMPDIR=\"$2\" lintian --no-cfg --ignore-lintian-env --fail-on none \"$1\"",
                       {deb, scratch.path()});
    std::string placeholder = SECTR_DEFAULT_MAINTAINER;
    placeholder = placeholder.substr(placeholder.find('<') + 1);
    placeholder.pop_back();
    std::set<std::string> tolerated;
    if (std::string(SECTR_MAINTAINER) == SECTR_DEFAULT_MAINTAINER) {
        tolerated = {"E: sectr: bogus-mail-host Maintainer " + placeholder,
                     "E: sectr: bogus-mail-host-in-debian-changelog " + placeholder};
    }
    // A static build is for those who want one file, not for the distribution.
    if (SECTR_STATIC_BINARY) tolerated.insert("E: sectr: statically-linked-binary");
    std::vector<std::string> faults;
    for (const auto& line : lines_of(r.out)) {
        if (line.rfind("E: ", 0) != 0 && line.rfind("W: ", 0) != 0) continue;
        bool known = false;
        for (const auto& t : tolerated) known = known || line.rfind(t, 0) == 0;
        if (!known) faults.push_back(line);
    }
    EXPECT_EQ(faults, std::vector<std::string>{}) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.err;  // lintian itself ran to its end
}

}  // namespace
