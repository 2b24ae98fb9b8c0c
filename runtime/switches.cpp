/*
 * Holds the start-up switches, program name and program path in file-scope values that the
 * accessors return and the setters overwrite. scan_number does the shared scanning of a decimal
 * text. parse_number keeps its low 32 bits, and parse_wide_number refuses any value past
 * INT64_MAX.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "runtime/runtime.h"

namespace {
int16_t debug_value = 0;
int16_t user_value = 0;
int16_t batch_value = 0;
char name_value[prog_name_size] = "";
std::string path_value;
}  // namespace

int16_t debug_level() {
    return debug_value;
}
int16_t user_level() {
    return user_value;
}
int16_t xbatch() {
    return batch_value;
}
const char* prog_name() {
    return name_value;
}
const char* prog_path() {
    return path_value.c_str();
}

void set_switches(int16_t debug, int16_t user, int16_t batch) {
    debug_value = debug;
    user_value = user;
    batch_value = batch;
}

void set_prog_name(const char* name) {
    std::strncpy(name_value, name, sizeof name_value - 1);
    name_value[sizeof name_value - 1] = '\0';
}

void set_prog_path(const char* path) {
    path_value = path;
}

namespace {

// The number rule: blanks and tabs skipped, an optional sign, decimal digits up to the first
// non-digit (none give 0). The digits' value modulo 2^64, and whether it passed 2^63 − 1.
struct scanned_number {
    uint64_t magnitude = 0;
    bool negative = false;
    bool too_large = false;
};

scanned_number scan_number(const char* text) {
    scanned_number n;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    n.negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        // The test is made before multiplying, and once set it stays set. For example,
        // "-9223372036854775808" is refused by parse_wide_number, since its digits reach 2^63.
        n.too_large = n.too_large || n.magnitude > (uint64_t{INT64_MAX} - digit) / 10;
        n.magnitude = n.magnitude * 10 + digit;
    }
    return n;
}

}  // namespace

int32_t parse_number(const char* text) {
    scanned_number n = scan_number(text);
    // "4294967297" keeps only 2^32 + 1's low bits, giving 1; "-1" becomes 0u − 1, read back as −1.
    uint32_t value = static_cast<uint32_t>(n.magnitude);  // the low 32 bits: it wraps
    if (n.negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

bool parse_wide_number(const char* text, int64_t& value) {
    scanned_number n = scan_number(text);
    if (n.too_large) return false;
    value = n.negative ? -static_cast<int64_t>(n.magnitude) : static_cast<int64_t>(n.magnitude);
    return true;
}

void path_base_name(const char* path, char* dest, size_t dest_size) {
    if (!path || dest_size == 0) return;
    const char* start = path;
    for (const char* p = path; *p; ++p) {
        // The last separator wins: "C:\dir\File.Ext" starts at "File.Ext", and the copy stops at
        // the first dot, giving "file".
        if (*p == '\\' || *p == '/' || *p == ':') start = p + 1;
    }
    size_t n = 0;
    for (const char* p = start; *p && *p != '.' && n + 1 < dest_size; ++p)
        dest[n++] = ascii_lower(*p);
    dest[n] = '\0';
}

int wait_seconds(int16_t s) {
    // The cast wraps above 327 seconds: 328 gives 32800, stored as −32736.
    return wait_hundredths(static_cast<int16_t>(s * 100));
}
