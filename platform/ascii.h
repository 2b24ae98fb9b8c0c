// ASCII letter case and the drive prefix, the one set every folder uses. Case conversion
// touches the letters A–Z and a–z only; every other byte, those above 127 included, stays.
// Inline: the directory reader lowers every byte of every name it lists.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

constexpr bool ascii_is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

constexpr bool ascii_is_lower(char c) {
    return c >= 'a' && c <= 'z';
}

constexpr bool ascii_is_letter(char c) {
    return ascii_is_upper(c) || ascii_is_lower(c);
}

constexpr char ascii_lower(char c) {
    return ascii_is_upper(c) ? static_cast<char>(c + ('a' - 'A')) : c;
}

constexpr char ascii_upper(char c) {
    return ascii_is_lower(c) ? static_cast<char>(c - ('a' - 'A')) : c;
}

// The letter of a drive prefix ("c:" or "C:" at the start of a path), in upper case, or
// '\0' when the text does not begin with a letter and a colon.
constexpr char drive_prefix(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' && ascii_is_letter(path[0]) ? ascii_upper(path[0])
                                                                          : '\0';
}

// Eight bytes at a time: the high bit of every byte of `w` that is a capital A–Z.
constexpr uint64_t ascii_capitals(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const uint64_t low7 = w & ~highs;
    const uint64_t at_least_a = low7 + ones * (0x80 - 'A');  // no carry: 0x7F + 0x3F < 0x100
    const uint64_t beyond_z = low7 + ones * (0x80 - 'Z' - 1);
    return at_least_a & ~beyond_z & ~w & highs;
}

// Bytes at … at + 7 of a text of `length` bytes as one word, byte k of the text in bits
// 8k … 8k + 7 counted from `at`; bytes past the end are 0 and never read. The last word of
// a text of 8 bytes or more is read as the text's last 8 bytes, shifted.
inline uint64_t ascii_word(const char* text, size_t at, size_t length) {
    uint64_t w = 0;
    const size_t left = length - at;
    if (left >= 8 || length >= 8) {
        std::memcpy(&w, text + (left >= 8 ? at : length - 8), 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        return left >= 8 ? w : w >> (8 * (8 - left));
    }
    for (size_t k = at; k < length; ++k)
        w |= uint64_t{static_cast<unsigned char>(text[k])} << (8 * (k - at));
    return w;
}
