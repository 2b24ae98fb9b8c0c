#include "tests/sort/sort_file_support.h"

namespace sort_test {
namespace {

// The load size the budget gives, computed independently of the sort.
int64_t model_load_size(int64_t nch, int64_t maxram) {
    int64_t largest = (65512 / nch + 32757) * 4;
    if (maxram < 100 || maxram > largest) maxram = largest;
    int64_t size = maxram * nch / (2 * (nch + 2));
    return size - size % nch;
}

// Random record sets, widths and budgets, in both directions and with text and raw keys:
// the output is the input's records in order, and no work file stays behind.
TEST_F(SortFile, RandomRecordSetsAndBudgets) {
    std::mt19937 rng(20240601);
    for (int round = 0; round < 60; ++round) {
        size_t nch = 1 + rng() % 300;
        size_t count = 1 + rng() % (rng() % 4 == 0 ? 2000 : 300);
        size_t extra = rng() % nch;
        int32_t maxram = rng() % 5 == 0 ? 0 : static_cast<int32_t>(100 + rng() % 40000);
        bool descending = rng() % 2;
        bool raw = rng() % 3 == 0;
        bool in_place = rng() % 2;
        SCOPED_TRACE("round " + std::to_string(round) + ": nch " + std::to_string(nch) + " count " +
                     std::to_string(count) + " maxram " + std::to_string(maxram));
        std::string data = random_records(count, nch, rng(),
                                          raw ? std::string("\0\x01\x7f\x80\xff"
                                                            "aAbB",
                                                            9)
                                              : "aAbBcC019");
        data += std::string(extra, 'z');
        std::string in = put("in", data);
        std::string out = in_place ? in : put("out", "");
        std::string layout = std::to_string(nch) + (raw ? "b" : "C");
        int16_t expected = model_load_size(static_cast<int64_t>(nch), maxram) < 1 ? -7 : 0;
        int16_t r = sort_file(in.c_str(), out.c_str(), static_cast<int16_t>(nch), maxram,
                              layout.c_str(), descending ? "-" : "+");
        ASSERT_EQ(r, expected);
        if (r == 0) expect_sorted_permutation(data, get(out), nch, descending, raw);
        ASSERT_TRUE(work_files().empty());
    }
}

}  // namespace
}  // namespace sort_test
