// The whole front end in one run: every source of arguments and every argument form, ending
// in a real sector transfer.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.h"

namespace {

TEST(FrontEnd, EverySourceAndFormInOneRun) {
    harness::temp_dir bin;
    harness::temp_dir work;
    harness::temp_dir data;
    std::string sectr = harness::install_copy(bin.path());
    bin.write("kestrel.cfg",
              "# separator, file-exchange mark and work file changed\n"
              "SEP=,\nFEX=+\nWRK=collect.tmp\n");
    bin.write("sectr.arg", "3\n");  // the first sector
    std::string image(10 * 512, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i / 512 + 'A');
    work.write("disk.img", image);
    work.mkdir("sub");
    work.write("names.rsp", "sub/boot*.bin\n");
    std::string source(1024, '\0');
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 13);
    std::string source_path = data.write("source.bin", source);

    // KESECTR gives mode and drive; sectr.arg the first sector; "+2+..." writes the file 2
    // and passes its name as the count; the backquoted command copies %SRC% into sub/ and
    // prints nothing; the response file's pattern then finds the copy in sub/.
    auto r = harness::run({sectr, "+2+two sectors", "`cp", "%SRC%", "sub/boot1.bin`", "@names.rsp"},
                          {.env = {"KESECTR=w,a", "SRC=" + source_path,
                                   "KEDRIVE_A=" + (work / "disk.img"), "KEDEBUG=1"},
                           .cwd = work.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Adding default environment: $KESECTR=w,a\n     3\r     4\rReturn=0\n");
    std::string expected = image;
    expected.replace(3 * 512, 1024, source);
    EXPECT_EQ(work.read("disk.img"), expected);
    EXPECT_EQ(work.read("2"), "two sectors\n");  // file-exchange files stay
    EXPECT_EQ(work.list(), (std::vector<std::string>{"2", "disk.img", "names.rsp", "sub"}));
}

}  // namespace
