// The in-memory sort: a quicksort with three-way partitioning. Elements equal to the
// middle pivot gather in one block that is finished in the pass that finds it; the smaller
// part is sorted by recursion and the larger by the loop, so the depth stays logarithmic.
#include <cstring>

#include "runtime/runtime.h"
#include "sort/sort.h"

namespace {

// The work buffer for moves of elements of 8 bytes or more; it grows and is never released.
char* swap_buffer = nullptr;
size_t swap_buffer_size = 0;

// The comparison and the element width of the sort in progress.
compare_function sort_compare = nullptr;
size_t sort_width = 0;

// Below this width elements move byte by byte and no work buffer is used.
constexpr size_t buffer_min_width = 8;

void prepare_swap_buffer(size_t width) {
    if (width < buffer_min_width) return;
    if (!swap_buffer) {
        swap_buffer_size = width;
        swap_buffer = static_cast<char*>(mem_alloc(width, "qsort1"));
    } else if (width > swap_buffer_size) {
        mem_free(swap_buffer);
        swap_buffer_size = width;
        swap_buffer = static_cast<char*>(mem_alloc(width, "qsort2"));
    }
}

bool use_buffer() {
    return sort_width >= buffer_min_width && swap_buffer;
}

void swap_elements(char* a, char* b) {
    if (a == b) return;
    if (use_buffer()) {
        std::memcpy(swap_buffer, a, sort_width);
        std::memcpy(a, b, sort_width);
        std::memcpy(b, swap_buffer, sort_width);
        return;
    }
    for (size_t k = 0; k < sort_width; ++k) {
        char t = a[k];
        a[k] = b[k];
        b[k] = t;
    }
}

// Afterwards a holds the old c, c the old b and b the old a; with b = c it is an exchange
// of a and c.
void rotate_elements(char* a, char* b, char* c) {
    if (b == c) {
        swap_elements(a, c);
        return;
    }
    if (use_buffer()) {
        std::memcpy(swap_buffer, a, sort_width);
        std::memcpy(a, c, sort_width);
        std::memcpy(c, b, sort_width);
        std::memcpy(b, swap_buffer, sort_width);
        return;
    }
    for (size_t k = 0; k < sort_width; ++k) {
        char t = a[k];
        a[k] = c[k];
        c[k] = b[k];
        b[k] = t;
    }
}

// Partitions [lo, hi) around its middle element. Afterwards [lo, e) holds the smaller
// elements, [e, q] the equal ones and (q, hi) the greater ones. Every index stays inside
// [lo, hi) and every step shrinks the unexamined ranges, whatever the comparison returns.
void partition(char* lo, char* hi, char*& e_out, char*& q_out) {
    const size_t w = sort_width;
    char* m = lo + (static_cast<size_t>(hi - lo) / (2 * w)) * w;
    char* i = lo;  // [lo, i) smaller
    char* e = m;   // [i, e) unexamined, [e, q] equal
    char* q = m;
    char* h = hi - w;  // (q, h] unexamined, (h, hi) greater
    for (;;) {
        while (i < e) {
            int r = sort_compare(i, e);
            if (r < 0) {
                i += w;
            } else if (r == 0) {
                e -= w;
                swap_elements(i, e);
            } else {
                break;
            }
        }
        bool lower_again = false;
        while (q < h) {
            int r = sort_compare(q, h);
            if (r == 0) {
                q += w;
                swap_elements(q, h);
            } else if (r < 0) {
                h -= w;
            } else if (i == e) {
                // The smaller element at h ends the lower part; the block moves one place up.
                rotate_elements(i, q + w, h);
                e += w;
                q += w;
                i = e;
            } else {
                swap_elements(i, h);
                h -= w;
                i += w;
                lower_again = true;
                break;
            }
        }
        if (lower_again) continue;
        if (i == e) break;
        // The greater element at i starts the upper part; the block moves one place down.
        rotate_elements(q, e - w, i);
        e -= w;
        q -= w;
        h = q;
    }
    e_out = e;
    q_out = q;
}

void sort_range(char* lo, char* hi) {
    const size_t w = sort_width;
    while (static_cast<size_t>(hi - lo) / w >= 2) {
        char* e;
        char* q;
        partition(lo, hi, e, q);
        // Byte distances compared in full width: a 16-bit signed comparison would send the
        // larger part into the recursion once an array passes 32,767 bytes.
        if (hi - q > e - lo) {
            sort_range(lo, e);
            lo = q + w;
        } else {
            sort_range(q + w, hi);
            hi = e;
        }
    }
}

}  // namespace

void quick_sort(void* first, size_t count, size_t width, compare_function compare) {
    prepare_swap_buffer(width);
    if (count < 2 || width == 0) return;
    sort_compare = compare;
    sort_width = width;
    char* lo = static_cast<char*>(first);
    sort_range(lo, lo + count * width);
}
