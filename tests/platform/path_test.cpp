#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

class PathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.write("Sub/Boot1.BIN", "one");
        dir.write("Sub/boot1.bin", "exact");
        dir.write("Sub/Other.Txt", "other");
        dir.write("Mixed/Deep/File", "deep");
    }
    harness::temp_dir dir;
    harness::current_dir cwd{dir.path()};
};

TEST_F(PathTest, ResolvesTheDosWay) {
    struct Case {
        const char* typed;
        const char* host;
    };
    const Case cases[] = {
        {"sub/boot1.bin", "Sub/boot1.bin"},   // exact match wins over the case-insensitive one
        {"SUB/BOOT1.BIN", "Sub/Boot1.BIN"},   // otherwise the first match in directory order...
        {"sub\\other.txt", "Sub/Other.Txt"},  // backslash separates
        {"mixed\\deep/file", "Mixed/Deep/File"},
        {"c:sub/other.txt", "Sub/Other.Txt"},  // c: is the host drive, relative
        {"C:sub/other.txt", "Sub/Other.Txt"},
        {"sub/new.bin", "Sub/new.bin"},  // a new name stays as typed
        {"nodir/x/y", "nodir/x/y"},
        {"./sub/../sub/OTHER.TXT", "./Sub/../Sub/Other.Txt"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        std::string host;
        ASSERT_TRUE(resolve_dos_path(c.typed, host));
        if (std::string(c.typed) == "SUB/BOOT1.BIN") {
            // Either differently-cased entry may come first in directory order.
            EXPECT_TRUE(host == "Sub/Boot1.BIN" || host == "Sub/boot1.bin") << host;
        } else {
            EXPECT_EQ(host, c.host);
        }
    }
}

TEST_F(PathTest, ADirectoryThatChangedIsReadAgain) {
    std::string host;
    ASSERT_TRUE(resolve_dos_path("SUB/LATER.TXT", host));
    EXPECT_EQ(host, "Sub/LATER.TXT");
    usleep(20000);  // past the file system's timestamp granularity
    dir.write("Sub/Later.txt", "");
    ASSERT_TRUE(resolve_dos_path("SUB/LATER.TXT", host));
    EXPECT_EQ(host, "Sub/Later.txt");
}

TEST_F(PathTest, ALargeDirectoryIsIndexedAndReadAgainAfterAChange) {
    dir.mkdir("Big");
    for (int i = 0; i < 1200; ++i) dir.write("Big/Entry" + std::to_string(i) + ".Dat", "");
    std::string host;
    ASSERT_TRUE(resolve_dos_path("big/entry7.dat", host));
    EXPECT_EQ(host, "Big/Entry7.Dat");
    ASSERT_TRUE(resolve_dos_path("BIG/ENTRY1199.DAT", host));  // from the index
    EXPECT_EQ(host, "Big/Entry1199.Dat");
    ASSERT_TRUE(resolve_dos_path("big/late.txt", host));
    EXPECT_EQ(host, "Big/late.txt");
    // Case twins: the first in directory order. A capital beyond byte 31 is beyond what
    // the index records of a name; the directory itself answers.
    std::string tail(40, 'x');
    for (const std::string& name :
         std::vector<std::string>{"Dup.Txt", "DUP.TXT", "dup.txt", tail + "Z", "lower.txt"}) {
        dir.write("Big/" + name, "");
    }
    std::string first_dup;
    for (const auto& e : fs::directory_iterator(dir / "Big")) {
        std::string n = e.path().filename().string();
        if (first_dup.empty() && (n == "Dup.Txt" || n == "DUP.TXT" || n == "dup.txt"))
            first_dup = n;
    }
    usleep(20000);
    ASSERT_TRUE(resolve_dos_path("big/ENTRY3.DAT", host));  // indexes Big again
    ASSERT_TRUE(resolve_dos_path("big/Dup.TXT", host));     // not as typed
    EXPECT_EQ(host, "Big/" + first_dup);
    ASSERT_TRUE(resolve_dos_path("big/" + tail + "z", host));
    EXPECT_EQ(host, "Big/" + tail + "Z");
    ASSERT_TRUE(resolve_dos_path("BIG/ENTRY3.DAT", host));
    EXPECT_EQ(host, "Big/Entry3.Dat");
    ASSERT_TRUE(resolve_dos_path("BIG/LOWER.TXT", host));  // in lower case, not indexed
    EXPECT_EQ(host, "Big/lower.txt");
    usleep(20000);  // past the file system's timestamp granularity
    dir.write("Big/Late.TXT", "");
    ASSERT_TRUE(resolve_dos_path("big/late.txt", host));
    EXPECT_EQ(host, "Big/Late.TXT");
}

// A listing remembers the names it read: a lower-case name of the listing resolves to the
// first entry of its directory, in directory order, that equals it without regard to case,
// wherever the name's capitals stand (each of the first 31 bytes, and beyond), twins
// included; an entry made after the listing is found too. The listing hands over each
// name as the host spells it and in lower case.
TEST_F(PathTest, AListingRemembersTheSpellingsItRead) {
    dir.mkdir("Listed");
    std::vector<std::string> names;
    for (size_t at : {0, 1, 7, 8, 9, 15, 16, 23, 24, 29, 30, 31, 32, 39, 40, 55, 56, 63, 64, 200}) {
        std::string name(at + 5, 'k');
        name[at] = 'Q';
        names.push_back(name);
        names.push_back("m" + std::to_string(at) + "-" + name.substr(0, at) + "Tail.Bin");
    }
    for (const char* twin : {"Twin.Dat", "tWIN.dat", "TWIN.DAT"}) names.push_back(twin);
    for (int i = 0; i < 200; ++i) names.push_back("File_" + std::to_string(i) + ".Txt");
    for (const auto& n : names) dir.write("Listed/" + n, "");
    // The model: the first entry in directory order that equals the name but for case.
    std::vector<std::string> order;
    for (const auto& e : fs::directory_iterator(dir / "Listed")) {
        order.push_back(e.path().filename().string());
    }
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return s;
    };
    auto first_of = [&](const std::string& name) {
        for (const auto& n : order) {
            if (lower(n) == lower(name)) return n;
        }
        return std::string();
    };
    {
        harness::current_dir inside(dir / "Listed");
        std::vector<std::string> listed;
        EXPECT_EQ(list_current_directory([&](const char* name, const char* lowered, size_t length) {
                      EXPECT_EQ(std::string(lowered, length), lower(name));
                      EXPECT_EQ(std::strlen(lowered), length);
                      listed.push_back(name);
                  }),
                  static_cast<long>(order.size() + 2));
        std::erase_if(listed, [](const std::string& n) { return n == "." || n == ".."; });
        EXPECT_EQ(listed, order);
    }
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        std::string host;
        ASSERT_TRUE(resolve_dos_path("listed/" + lower(n), host));
        EXPECT_EQ(host, "Listed/" + first_of(n));
    }
    std::string host;
    ASSERT_TRUE(resolve_dos_path("listed/nothing.txt", host));
    EXPECT_EQ(host, "Listed/nothing.txt");
    usleep(20000);  // past the file system's timestamp granularity
    dir.write("Listed/Made.Later", "");
    ASSERT_TRUE(resolve_dos_path("listed/made.later", host));
    EXPECT_EQ(host, "Listed/Made.Later");
}

// The index of a large directory lies in more than one block: names read late, which lie
// in its later blocks, resolve as the first ones do; a name without a letter, which has no
// other spelling, resolves to itself.
TEST_F(PathTest, ALargeListingRemembersEverySpelling) {
    dir.mkdir("Large");
    for (int i = 0; i < 40000; ++i) {
        const std::string name = "Name" + std::to_string(i) + ".Dat";
        ASSERT_GE(close(creat((dir / ("Large/" + name)).c_str(), 0644)), 0);
    }
    std::vector<std::string> order;
    for (const auto& e : fs::directory_iterator(dir / "Large")) {
        order.push_back(e.path().filename().string());
    }
    {
        harness::current_dir inside(dir / "Large");
        EXPECT_EQ(list_current_directory([](const char*, const char*, size_t) {}), 40002);
    }
    for (size_t k : {size_t{0}, size_t{32767}, size_t{32768}, size_t{39999}}) {
        std::string lowered = order[k];
        for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        std::string host;
        ASSERT_TRUE(resolve_dos_path("large/" + lowered, host));
        EXPECT_EQ(host, "Large/" + order[k]) << "entry " << k << " in directory order";
    }
    std::string host;
    ASSERT_TRUE(resolve_dos_path("large/0042.7", host));
    EXPECT_EQ(host, "Large/0042.7");
}

// A name of few letters is looked up in each of its spellings; where two exist the
// directory's order decides, as it does for any name.
TEST_F(PathTest, NamesOfFewLettersInEverySpelling) {
    for (const char* name : {"Ab", "aB", "Cd", "x1", "E.F"})
        dir.write(std::string("Few/") + name, "");
    std::string first_twin;
    for (const auto& e : fs::directory_iterator(dir / "Few")) {
        std::string n = e.path().filename().string();
        if (first_twin.empty() && (n == "Ab" || n == "aB")) first_twin = n;
    }
    struct Case {
        const char* typed;
        std::string host;
    };
    const Case cases[] = {
        {"few/cd", "Few/Cd"},
        {"FEW/CD", "Few/Cd"},
        {"few/X1", "Few/x1"},
        {"few/e.f", "Few/E.F"},
        {"few/aB", "Few/aB"},
        {"few/AB", "Few/" + first_twin},
        {"few/ab", "Few/" + first_twin},
        {"few/zz", "Few/zz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        std::string host;
        ASSERT_TRUE(resolve_dos_path(c.typed, host));
        EXPECT_EQ(host, c.host);
    }
}

TEST_F(PathTest, HostDriveIsTheRoot) {
    std::string host;
    ASSERT_TRUE(resolve_dos_path("c:\\", host));
    EXPECT_EQ(host, "/");
    ASSERT_TRUE(resolve_dos_path("c:/ETC", host));
    EXPECT_EQ(host, "/etc");
    errno = 0;
    EXPECT_FALSE(resolve_dos_path("d:/x", host));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PathTest, FileOperationsResolve) {
    EXPECT_TRUE(file_readable("SUB\\OTHER.TXT"));
    EXPECT_FALSE(file_readable("sub/none"));
    file_facts facts;
    ASSERT_TRUE(path_facts("mixed/deep/FILE", facts, path_form::dos));
    EXPECT_EQ(facts.size, 4u);
    EXPECT_FALSE(path_facts("d:/mixed", facts, path_form::dos));
    FILE* f = file_open("sub\\other.TXT", "rb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(file_remove("SUB/OTHER.TXT", path_form::dos), 0);
    EXPECT_FALSE(dir.exists("Sub/Other.Txt"));
    EXPECT_EQ(change_directory("MIXED\\deep"), 0);
    std::string cwd;
    ASSERT_TRUE(current_directory(cwd));
    EXPECT_EQ(cwd, "c:" + dir.path() + "/Mixed/Deep");
}

// Lowering a name must not change the file it names: beside a twin that differs only in
// case, the lowered text resolves to the twin (or to nothing), which their facts tell.
TEST_F(PathTest, TwinsDifferingOnlyInCase) {
    dir.write("Twin/a.c", "upper");
    dir.write("Twin/b.c", "upper b");
    dir.write("twin/b.c", "lower b");
    struct Case {
        const char* a;
        const char* b;
        const char* host_b;  // what b resolves to
        bool same;
    };
    const Case cases[] = {
        {"Twin/a.c", "twin/a.c", "twin/a.c", false},  // the exact twin/ lacks a.c
        {"Twin/b.c", "twin/b.c", "twin/b.c", false},  // another file of the same name
        {"Twin/A.C", "Twin/a.c", "Twin/a.c", true},   // the same file, typed otherwise
        {"Sub/Other.Txt", "sub\\other.txt", "Sub/Other.Txt", true},  // no twin: unchanged
        {"Sub/Other.Txt", "sub/none", "Sub/none", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " and " + c.b);
        std::string host;
        ASSERT_TRUE(resolve_dos_path(c.b, host));
        EXPECT_EQ(host, c.host_b);
        file_facts a, b;
        bool same = path_facts(c.a, a, path_form::dos) && path_facts(c.b, b, path_form::dos) &&
                    a.device == b.device && a.inode == b.inode;
        EXPECT_EQ(same, c.same);
    }
}

TEST_F(PathTest, ExclusiveCreationNeverFollowsALink) {
    ASSERT_EQ(symlink((dir / "Sub/boot1.bin").c_str(), "link"), 0);
    errno = 0;
    EXPECT_EQ(file_create_exclusive("link", path_form::dos), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(file_reopen_nofollow("link", "wb", path_form::dos), nullptr);
    EXPECT_EQ(dir.read("Sub/boot1.bin"), "exact");
    FILE* f = file_create_exclusive("fresh", path_form::dos);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(file_create_exclusive("fresh", path_form::dos), nullptr);
}

// Work files by host path: used as written (a case twin is another file), never through a
// link; "rb+" writes in place without cutting the file.
TEST_F(PathTest, HostPathWorkFiles) {
    ASSERT_EQ(symlink((dir / "Sub/boot1.bin").c_str(), "link"), 0);
    for (const char* mode : {"rb", "wb", "rb+"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(file_reopen_nofollow("link", mode, path_form::host), nullptr);
    }
    EXPECT_EQ(file_create_exclusive("link", path_form::host), nullptr);
    FILE* f =
        file_create_exclusive("Sub/BOOT1.bin", path_form::host);  // neither Boot1.BIN nor boot1.bin
    ASSERT_NE(f, nullptr);
    std::fputs("0123456789", f);
    fclose(f);
    f = file_reopen_nofollow("Sub/BOOT1.bin", "rb+", path_form::host);
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    fclose(f);
    EXPECT_EQ(dir.read("Sub/BOOT1.bin"), "abc3456789");
    EXPECT_EQ(dir.read("Sub/Boot1.BIN"), "one");
    EXPECT_EQ(file_remove("Sub/boot1.BIN", path_form::host), -1);
    EXPECT_EQ(file_remove("Sub/BOOT1.bin", path_form::host), 0);
    EXPECT_EQ(dir.read("Sub/boot1.bin"), "exact");
}

// However the process ends, the temporary files it made and has not removed go with it;
// a file it removed already, and a file made without being temporary, are not its to
// remove.
TEST_F(PathTest, ProcessExitRemovesTheTemporaryFiles) {
    auto make = [](FILE* f) {
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    };
    EXPECT_EXIT(
        {
            make(file_create_temporary("work1", path_form::dos));
            make(file_create_temporary("Sub/work2", path_form::host));
            make(file_create_temporary("gone", path_form::dos));
            file_remove("gone", path_form::dos);
            dir.write("gone", "another's");
            make(file_create_exclusive("kept", path_form::dos));
            process_exit(3);
        },
        testing::ExitedWithCode(3), "");
    EXPECT_FALSE(dir.exists("work1"));
    EXPECT_FALSE(dir.exists("Sub/work2"));
    EXPECT_EQ(dir.read("gone"), "another's");
    EXPECT_TRUE(dir.exists("kept"));
}

TEST(Shell, QuotedWordsStayWords) {
    harness::temp_dir dir;
    std::string target = dir / "~ $HOME 'q'";
    std::string line = "printf x > " + shell_quote(target);
    EXPECT_EQ(shell_run(line.c_str()), 0);
    EXPECT_EQ(harness::read_file(target), "x");
    EXPECT_EQ(shell_run("exit 3"), 3);
}

}  // namespace
