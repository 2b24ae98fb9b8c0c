#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sort/sort.h"

namespace {

// Elements are compared by their first byte only, so equal keys carry different payloads
// and a lost or duplicated element shows.
int by_first_byte(const void* a, const void* b) {
    return *static_cast<const unsigned char*>(a) - *static_cast<const unsigned char*>(b);
}

long comparisons = 0;
int counting(const void* a, const void* b) {
    ++comparisons;
    return by_first_byte(a, b);
}

std::mt19937 random_engine(42);
int random_sign(const void*, const void*) {
    return static_cast<int>(random_engine() % 3) - 1;
}

std::vector<std::string> elements(const std::string& data, size_t width) {
    std::vector<std::string> out;
    for (size_t k = 0; k + width <= data.size(); k += width) out.push_back(data.substr(k, width));
    return out;
}

// Sorted by key and a permutation of the input.
void expect_sorted_permutation(const std::string& before, const std::string& after, size_t width) {
    auto a = elements(before, width);
    auto b = elements(after, width);
    for (size_t k = 1; k < b.size(); ++k) {
        ASSERT_LE(static_cast<unsigned char>(b[k - 1][0]), static_cast<unsigned char>(b[k][0]))
            << "position " << k;
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
}

std::string make_data(size_t count, size_t width, int keys, std::mt19937& rng) {
    std::string data(count * width, '\0');
    for (size_t k = 0; k < count; ++k) {
        data[k * width] = static_cast<char>(rng() % static_cast<unsigned>(keys));
        for (size_t j = 1; j < width; ++j) data[k * width + j] = static_cast<char>(rng());
    }
    return data;
}

TEST(QuickSort, ArrangementsAndWidths) {
    struct Case {
        const char* name;
        size_t count;
        int keys;  // distinct key values; 0 = ascending, -1 = descending, -2 = organ pipe
    };
    const Case cases[] = {
        {"two out of order", 2, -1}, {"three", 3, 3},          {"all equal", 500, 1},
        {"few keys", 1000, 3},       {"many keys", 1000, 256}, {"ascending", 1000, 0},
        {"descending", 1000, -1},    {"organ pipe", 1001, -2}, {"odd count", 999, 7},
    };
    std::mt19937 rng(7);
    for (size_t width : {1, 2, 7, 8, 9, 16, 300}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width));
            std::string data = make_data(c.count, width, c.keys > 0 ? c.keys : 1, rng);
            for (size_t k = 0; c.keys <= 0 && k < c.count; ++k) {
                size_t v = c.keys == 0 ? k : c.keys == -1 ? c.count - k : std::min(k, c.count - k);
                data[k * width] = static_cast<char>(v * 255 / c.count);
            }
            std::string sorted = data;
            quick_sort(sorted.data(), c.count, width, by_first_byte);
            expect_sorted_permutation(data, sorted, width);
        }
    }
}

TEST(QuickSort, FewerThanTwoElementsAreNotLookedAt) {
    char data[] = "zyx";
    comparisons = 0;
    quick_sort(data, 0, 1, counting);
    quick_sort(data, 1, 3, counting);
    EXPECT_EQ(comparisons, 0);
    EXPECT_STREQ(data, "zyx");
}

TEST(QuickSort, AllEqualIsOnePass) {
    std::string data(1000, 'k');
    comparisons = 0;
    quick_sort(data.data(), data.size(), 1, counting);
    EXPECT_LT(comparisons, 1000);  // every element joins the equal block at once
}

TEST(QuickSort, SortedInputIsNLogN) {
    std::string data;
    for (int k = 0; k < 4096; ++k) data += static_cast<char>(k * 256 / 4096);
    comparisons = 0;
    quick_sort(data.data(), data.size(), 1, counting);
    EXPECT_LT(comparisons, 4096 * 14);
}

// An inconsistent comparison gives some order, but no byte outside the array is touched
// (the sanitizer build also watches the reads) and no element is lost.
TEST(QuickSort, InconsistentComparisonStaysInside) {
    for (size_t width : {1, 5, 8, 24}) {
        for (size_t count : {2, 3, 10, 257}) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(count));
            std::mt19937 rng(static_cast<unsigned>(width * 1000 + count));
            std::string data = make_data(count, width, 256, rng);
            const std::string guard(64, '\x5a');
            std::string block = guard + data + guard;
            for (int round = 0; round < 20; ++round) {
                quick_sort(block.data() + guard.size(), count, width, random_sign);
            }
            EXPECT_EQ(block.substr(0, guard.size()), guard);
            EXPECT_EQ(block.substr(guard.size() + data.size()), guard);
            auto a = elements(data, width);
            auto b = elements(block.substr(guard.size(), data.size()), width);
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            EXPECT_EQ(a, b);
        }
    }
}

// A large array whose halves each exceed 32,767 bytes: the smaller part is the one
// recursed into, so the stack stays shallow.
TEST(QuickSort, LargeArrays) {
    std::mt19937 rng(3);
    std::string data = make_data(200000, 4, 256, rng);
    std::string sorted = data;
    quick_sort(sorted.data(), 200000, 4, by_first_byte);
    expect_sorted_permutation(data, sorted, 4);
}

// Elements of 8 bytes or more move through a work buffer that stays between sorts: sorts
// of growing and shrinking widths one after the other each come out whole (the sanitizer
// build watches every move).
TEST(QuickSort, WidthsOneAfterAnother) {
    std::mt19937 rng(11);
    for (size_t width : {7, 8, 16, 12, 7, 300, 9, 1, 64}) {
        SCOPED_TRACE(width);
        std::string data = make_data(50, width, 5, rng);
        std::string sorted = data;
        quick_sort(sorted.data(), 50, width, by_first_byte);
        expect_sorted_permutation(data, sorted, width);
    }
}

}  // namespace
