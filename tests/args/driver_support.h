// Runs the argument driver inside a test process and reads back what it stored.
#pragma once

#include <string>
#include <vector>

#include "args/args.h"

namespace harness {

// Runs do_arg with argv0 followed by args; the entries it stored after the program's path
// (after "More than 3000 arguments" the count is one past the last entry stored).
inline std::vector<std::string> run_do_arg(const std::string& argv0,
                                           std::vector<std::string> args) {
    args.insert(args.begin(), argv0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    do_arg(static_cast<int>(args.size()), argv.data());
    std::vector<std::string> stored;
    for (int i = 1; i < arg_count() && arg_list()[i]; ++i) stored.push_back(arg_list()[i]);
    return stored;
}

}  // namespace harness
