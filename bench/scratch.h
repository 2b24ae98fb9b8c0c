// The scratch directory of one benchmark run.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

// A directory made anew under the temp directory for this run (`prefix` and six random
// characters) and removed with everything in it at exit, so that two runs side by side
// never share or remove each other's files.
inline const std::string& scratch_directory(const char* prefix) {
    // Never destroyed, so the exit handler that removes the directory can still read it.
    static const std::string* dir = [prefix] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return new std::string(pattern);
    }();
    static const bool cleanup = [] {
        return std::atexit([] { std::filesystem::remove_all(*dir); }) == 0;
    }();
    (void)cleanup;
    return *dir;
}
