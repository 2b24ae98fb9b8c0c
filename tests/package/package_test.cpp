// The Debian package as a user gets it: cpack builds it from this build folder into a
// temporary folder, dpkg-deb lists its contents and fields and unpacks it, and the
// unpacked program answers --version as the built one does.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

bool have_dpkg_deb() {
    return harness::run({"/bin/sh", "-c", "command -v dpkg-deb"}).status == 0;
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

TEST(Package, InstallsTheProgramItsManPageAndCompletion) {
    if (!have_dpkg_deb()) GTEST_SKIP() << "dpkg-deb is missing: the Debian package is not built";
    harness::temp_dir out, unpacked;

    // The version the program reports names the package.
    auto version = harness::run_sectr({"--version"});
    ASSERT_EQ(version.status, 0);
    std::string number = version.out.substr(0, version.out.find(' '));
    std::string arch = trimmed(run_shell("dpkg --print-architecture", {}).out);
    ASSERT_FALSE(arch.empty());

    auto built =
        harness::run({SECTR_CPACK, "-G", "DEB", "--config",
                      std::string(SECTR_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.path()},
                     {.cwd = SECTR_BUILD_DIR, .timeout_seconds = 540});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    std::string deb = out / ("sectr_" + number + "_" + arch + ".deb");
    ASSERT_TRUE(fs::exists(deb)) << built.out;

    // The files, with their modes and owners.
    auto listing = run_shell("dpkg-deb -c \"$1\" | awk '$1 !~ /^d/ {print $1, $2, $6}'", {deb});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::set<std::string> files;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) files.insert(line);
    EXPECT_EQ(files, (std::set<std::string>{
                         "-rwxr-xr-x root/root ./usr/bin/sectr",
                         "-rw-r--r-- root/root ./usr/share/bash-completion/completions/sectr",
                         "-rw-r--r-- root/root ./usr/share/man/man1/sectr.1.gz",
                     }));

    auto fields = run_shell("dpkg-deb -f \"$1\" Package Version Architecture Depends", {deb});
    ASSERT_EQ(fields.status, 0) << fields.err;
    std::string expected = "Package: sectr\nVersion: " + number + "\nArchitecture: " + arch + "\n";
    if (SECTR_STATIC_BINARY) {
        // A static program depends on no other package.
        EXPECT_EQ(fields.out, expected);
    } else {
        EXPECT_EQ(fields.out.rfind(expected + "Depends: ", 0), 0u) << fields.out;
    }
    auto description = run_shell("dpkg-deb -f \"$1\" Description", {deb});
    EXPECT_EQ(description.out.rfind("copy raw 512-byte sectors between a drive and a file\n"
                                    " sectr reads a run of 512-byte sectors",
                                    0),
              0u)
        << description.out;

    // The unpacked program runs, and its man page is a man page.
    auto extracted = run_shell("dpkg-deb -x \"$1\" \"$2\"", {deb, unpacked.path()});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    auto r = harness::run({unpacked / "usr/bin/sectr", "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, version.out);
    auto man = run_shell("gzip -dc \"$1\" | head -1", {unpacked / "usr/share/man/man1/sectr.1.gz"});
    EXPECT_EQ(man.out.rfind(".TH SECTR 1 ", 0), 0u) << man.out;
}

}  // namespace
