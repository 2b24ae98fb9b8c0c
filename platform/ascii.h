// ASCII letter case and the drive prefix, the one set every folder uses. Case conversion
// touches the letters A–Z and a–z only; every other byte, those above 127 included, stays.
// Inline: the directory reader lowers every byte of every name it lists.
#pragma once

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
