// Inside platform/ only: small files of sysfs, read without iostreams (they would double the
// size of the static program).
#pragma once

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// The first line of a small file of sysfs, without its line feed; empty when it cannot be
// read.
inline std::string first_line(const std::string& path) {
    char text[4096];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    std::string line(text, n > 0 ? static_cast<size_t>(n) : 0);
    return line.substr(0, line.find('\n'));
}

// The decimal number a file of sysfs holds; false when it holds none.
inline bool read_number(const std::string& path, uint64_t& value) {
    std::string text = first_line(path);
    char* end = nullptr;
    value = std::strtoull(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0';
}

// The folder of a block device in sysfs.
inline std::string sysfs_block(uint64_t rdev) {
    return "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

// A device number as the loop driver reports it (the kernel's own encoding).
inline uint64_t kernel_device_number(uint64_t encoded) {
    return makedev((encoded & 0xfff00) >> 8, (encoded & 0xff) | ((encoded >> 12) & 0xfff00));
}
