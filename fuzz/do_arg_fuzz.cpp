// Feeds the argument front end random argument vectors in a scratch directory.
//
// Input: arguments separated by line feeds (at most max_args). Backquoted commands are
// gathered, split, planned and read back for real, but the command interpreter is
// replaced by a stand-in that writes the command's words as output lines, so no command
// runs. Response-file and file-exchange names lose their directory separators, so the
// target reads and writes only inside its scratch directory.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "args/front_end.h"

namespace {

constexpr size_t max_args = 100;

std::string scratch;

// Stand-in for the shell: every word of the command before its redirections becomes an
// output line in the work file `~`, which the command line names by its full path. (The
// pipe files exist already: the substitution makes them before any command runs.)
int fake_shell(const char* command_line, int64_t /*max_file_bytes*/) {
    std::string line = command_line;
    const std::string work = ">>'" + scratch + "/~'";
    if (line.size() < work.size() ||
        line.compare(line.size() - work.size(), work.size(), work) != 0)
        return 0;
    std::string words = line.substr(0, line.find_first_of("<>"));
    for (char& c : words) c = c == ' ' ? '\n' : c;
    if (FILE* f = std::fopen("~", "ab")) {
        std::fwrite(words.data(), 1, words.size(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
    return 0;
}

void empty_scratch() {
    DIR* d = opendir(".");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            unlink(e->d_name);
    }
    closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/do_arg_fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    scratch = pattern;
    std::string temp = scratch + "-temp";
    mkdir(temp.c_str(), 0700);
    setenv("TEMP", temp.c_str(), 1);
    for (const char* name : {"KESHOWARG", "KESECTR", "KENOSORT", "KEDEBUG"}) unsetenv(name);
    if (chdir(scratch.c_str()) != 0) std::abort();
    arg_set_shell(fake_shell);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args = {"/nonexistent-fuzz-dir/sectr"};
    std::string current;
    for (size_t i = 0; i <= size && args.size() <= max_args; ++i) {
        if (i == size || data[i] == '\n') {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    // A group in a pattern can fill the matcher's backtracking area, which ends the program
    // on purpose ("stack overflow"); the matcher has a fuzz target of its own for that.
    for (auto& a : args) {
        for (char& c : a) c = c == '(' ? '_' : c;
    }
    const char fex = arg_settings().fex;
    for (auto& a : args) {
        if (a.empty() || (a[0] != '@' && a[0] != fex)) continue;
        for (char& c : a) c = c == '/' || c == '\\' ? '_' : c;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    do_arg(static_cast<int>(args.size()), argv.data());
    arg_release_pool();
    if (chdir(scratch.c_str()) != 0) std::abort();
    empty_scratch();
    return 0;
}
