// Record layouts, key lists and the comparison of two records by them. The layout
// declares the fields from the first byte on (a width and a kind: 'C' text without regard
// to case, 'b' raw bytes, anything else ends the comparison); the key list gives the
// direction of each field in layout order.
#include <cstdio>
#include <cstring>

#include "runtime/runtime.h"
#include "sort/sort.h"
#include "sort/sort_internal.h"

namespace {

constexpr size_t table_size = 100;

// The key tables of the last parse. key_lengths holds the layout's numbers in the order
// written; field_width holds the width of each field in layout order (what the comparison
// reads), which differs from key_lengths only for a 'C' or 'b' written without a number.
char key_pattern[table_size];
char key_order[table_size];
int16_t key_lengths[table_size];
int16_t field_width[table_size];

// Bytes of one record of the sort in progress: no field is compared beyond them.
size_t record_width = 0;

// Whether the last parse found a field selection, which the sort refuses.
bool key_list_refused = false;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_sign(char c) {
    return c == '+' || c == '-';
}

// Parses a layout into key_pattern, key_lengths and field_width; returns the field count.
// Fields past the tables' capacity are counted but not stored.
int parse_layout(const char* layout, size_t width) {
    std::memset(key_pattern, 0, sizeof key_pattern);
    std::memset(field_width, 0, sizeof field_width);
    int fields = 0;
    size_t numbers = 0;
    auto add_field = [&](char kind, int16_t w) {
        if (static_cast<size_t>(fields) < table_size - 1) {
            key_pattern[fields] = kind;
            field_width[fields] = w;
        }
        ++fields;
    };
    const char* p = layout;
    if (!*p) key_lengths[0] = static_cast<int16_t>(width);
    while (*p) {
        if (!is_digit(*p)) {
            // A 'C' or 'b' written without a number is a one-byte field (width 0 compares
            // one byte), never a width left over from an earlier layout.
            add_field(*p++, 0);
            continue;
        }
        uint16_t n = 0;  // accumulated in 16 bits, wrapping as the toolkit's numbers do
        while (is_digit(*p)) n = static_cast<uint16_t>(n * 10u + static_cast<unsigned>(*p++ - '0'));
        if (numbers < table_size) key_lengths[numbers] = static_cast<int16_t>(n);
        ++numbers;
        char kind = *p;
        add_field(kind, static_cast<int16_t>(n));
        if (kind == 'C' || kind == 'b') ++p;  // any other kind is read again as an item
    }
    return fields;
}

// Parses a key list into key_order; true when it selects a field (a number from 1 to the
// field count), which the sort refuses.
bool parse_key_list(const char* keys, int fields) {
    std::memset(key_order, '+', sizeof key_order);
    size_t signs = 0;
    auto add_sign = [&](char c) {
        if (signs < table_size) key_order[signs] = c;
        ++signs;
    };
    bool selection = false;
    const char* p = keys;
    while (*p) {
        char c = *p;
        if (is_sign(c)) {
            add_sign(c);
            ++p;
        } else if (c >= '1' && c <= '9') {
            long n = 0;  // saturates: a huge number is only larger than any field count
            while (is_digit(*p)) {
                if (n < 1000000) n = n * 10 + (*p - '0');
                ++p;
            }
            if (*p) {
                char after = *p++;
                if (is_sign(after)) add_sign(after);
            }
            if (n >= 1 && n <= fields) selection = true;
        } else {
            ++p;
        }
    }
    return selection;
}

// 'a'..'z' mapped to 'A'..'Z', every other byte to itself.
struct upper_table {
    unsigned char map[256];
    constexpr upper_table() : map() {
        for (int c = 0; c < 256; ++c)
            map[c] = static_cast<unsigned char>(ascii_upper(static_cast<char>(c)));
    }
};
constexpr upper_table upper;

// Compares n bytes of a text field. Bytes that differ only in letter case are equal and
// the scan goes on, so "abc" and "ABD" are decided by their third byte.
int compare_text(const unsigned char* a, const unsigned char* b, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        unsigned char x = upper.map[a[k]];
        unsigned char y = upper.map[b[k]];
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

int compare_raw(const unsigned char* a, const unsigned char* b, size_t n) {
    int r = std::memcmp(a, b, n);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace

int compare_records(const void* a, const void* b) {
    if (debug_level() > 5) {
        std::fprintf(stderr, "pat:%s, ord:%.100s, le %d/%d\n", key_pattern, key_order,
                     key_lengths[0], key_lengths[1]);
    }
    const auto* ra = static_cast<const unsigned char*>(a);
    const auto* rb = static_cast<const unsigned char*>(b);
    size_t position = 0;
    for (size_t k = 0; k < table_size; ++k) {
        char kind = key_pattern[k];
        if (kind != 'C' && kind != 'b') return 0;
        // A field reaching past the record is cut at its end: no byte outside is read.
        if (position >= record_width) return 0;
        size_t n = field_width[k] < 1 ? 1 : static_cast<size_t>(field_width[k]);
        if (n > record_width - position) n = record_width - position;
        int r = kind == 'C' ? compare_text(ra + position, rb + position, n)
                            : compare_raw(ra + position, rb + position, n);
        if (r != 0) return key_order[k] == '-' ? -r : r;
        position += n;
    }
    return 0;
}

int sort_records(void* first, size_t count, size_t width, const char* layout,
                 const char* key_list) {
    if (count < 2) return 0;
    int fields = parse_layout(layout ? layout : "", width);
    key_list_refused = parse_key_list(key_list ? key_list : "", fields);
    if (key_list_refused) {
        std::fputs("sort: NO KEY LIST\n", stderr);
        return 0;
    }
    record_width = width;
    quick_sort(first, count, width, compare_records);
    return 0;
}

bool sort_records_refused() {
    return key_list_refused;
}
