// Command substitution: a backquoted text is run through the command interpreter, one
// command at a time, and every line the commands print becomes an argument. Pipes are
// emulated with numbered files, one command line per stage.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/front_end.h"
#include "runtime/runtime.h"

namespace {

// Limits of the texts of one substitution. A text beyond its limit refuses the whole
// substitution before anything runs: a cut command would run something that was not typed.
constexpr size_t prefix_max = 100;
constexpr size_t command_text_max = 129;
constexpr size_t command_line_max = 300;
constexpr size_t stage_max = 100;
constexpr size_t stage_line_max = 100;
// An output line is taken whole up to the longest path; a longer one is refused.
constexpr size_t output_line_max = path_max;
// What one command may write into one file (its pipe file, the work file, a file of its
// own redirection). A substitution uses at most 3000 lines; a stage that feeds a filter may
// need far more, but a producer that never stops must not fill the file system first.
constexpr int64_t stage_file_max = int64_t{256} << 20;

shell_runner run_command = shell_run;

// True when text fits its limit; otherwise prints why the substitution is refused.
bool within(const char* what, std::string_view text, size_t limit) {
    if (text.size() <= limit) return true;
    std::fprintf(stderr, "do_arg: %s longer than %zu characters: %.*s\n", what, limit,
                 static_cast<int>(text.size()), text.data());
    return false;
}

// The settings' stand-ins for the pipe and redirection signs, tested in this order.
char translate(char c) {
    const auto& s = arg_settings();
    if (c == s.pipe) c = '|';
    if (c == s.in) c = '<';
    if (c == s.out) c = '>';
    return c;
}

std::string pipe_name(int k) {
    char name[32];
    std::snprintf(name, sizeof name, "pipe%02d.tmp", k);
    return name;
}

// Field `k` of text split at sep, whole (the buffer holds all of text), as field_extract
// gives it: its length, or a result not above 0 at the end of the fields.
int whole_field(const char* text, char sep, int k, std::string& out) {
    size_t size = std::strlen(text);
    out.assign(size + 1, '\0');
    int n = field_extract(text, sep, k, k, out.data(), size);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

// How long a run waits for a work or pipe file that another run holds: as long as for a
// drive's lock.
constexpr int32_t claim_wait_hundredths = 1000;

// One command line and the file it writes (an index into the substitution's files; −1 for a
// redirection of its own).
struct command_line {
    std::string line;
    int writes;
};

// The files of one substitution, each named to the shell by its full path in the run's
// folder, so that a command's own `cd` moves none of them: the work file first, then pipe
// files 1, 2, …
struct substitution_files {
    std::string folder;  // the run's folder, absolute
    std::vector<std::string> paths;
    std::vector<int> handles;  // of the files claimed so far

    std::string work() const { return paths[0]; }
    std::string pipe(int k) const {
        return folder + (folder.back() == '/' ? "" : "/") + pipe_name(k);
    }
};

// The command lines of one pipe command: stage 1 writes pipe01.tmp, stage k reads pipe file
// k − 1 and writes pipe file k, and the last stage appends to the work file. An empty stage
// ends the chain. Raises `pipes` to the highest pipe file named; false when a stage or its
// command line is too long. The limits count the lines as written, with the files' short
// names; the shell gets their full paths, quoted.
bool do_arg_pipe(const char* command, const substitution_files& files,
                 std::vector<command_line>& lines, int& pipes) {
    const std::string work = shell_quote(files.work());
    auto pipe = [&files](int k) { return shell_quote(files.pipe(k)); };
    int n = field_count(command, '|');
    std::string stage;
    for (int k = 1; whole_field(command, '|', k, stage) > 0; ++k) {
        if (!within("Stage", stage, stage_max)) return false;
        bool to_work = k > 1 && k == n;
        std::string written, line;
        if (k == 1) {
            written = stage + " >" + pipe_name(1);
            line = stage + " >" + pipe(1);
        } else if (to_work) {
            written = stage + " <" + pipe_name(k - 1) + ">>" + arg_settings().wrk;
            line = stage + " <" + pipe(k - 1) + ">>" + work;
        } else {
            written = stage + " <" + pipe_name(k - 1) + ">" + pipe_name(k);
            line = stage + " <" + pipe(k - 1) + ">" + pipe(k);
        }
        if (!within("Command line", written, stage_line_max)) return false;
        if (!to_work) pipes = k > pipes ? k : pipes;
        lines.push_back({std::move(line), to_work ? 0 : k});
    }
    return true;
}

// The command lines of a command text, in order, or false when a text is too long.
bool command_lines(const char* command_text, const substitution_files& files,
                   std::vector<command_line>& lines, int& pipes) {
    std::string command;
    for (int k = 1; whole_field(command_text, arg_settings().sep, k, command) > 0; ++k) {
        // A '|' before any '>' makes a pipe; one after it belongs to the redirection's target.
        size_t bar = command.find_first_of("|>");
        if (bar != std::string::npos && command[bar] == '|') {
            if (!do_arg_pipe(command.c_str(), files, lines, pipes)) return false;
            continue;
        }
        bool own = command.find('>') != std::string::npos;
        std::string line = own ? command : command + " >>";
        if (!within("Command", own ? line : line + arg_settings().wrk, command_line_max))
            return false;
        if (!own) line += shell_quote(files.work());
        lines.push_back({std::move(line), own ? -1 : 0});
    }
    return true;
}

// Releases the files claimed so far: each is removed while still this run's.
void release_files(substitution_files& files) {
    for (size_t k = files.handles.size(); k-- > 0;) {
        host_file_unclaim(files.handles[k], files.paths[k].c_str());
    }
    files.handles.clear();
}

// Claims the files the commands will write, before any runs: the work file and every pipe
// file, each made anew and locked for this run. A file of the same name that another run
// holds now is waited for; one no run holds is removed first (left by a run that was
// killed), a link itself and never its target. False after the message, naming the file as
// `wrk` or as its pipe file name, when one cannot be claimed; nothing claimed stays then.
bool claim_files(const char* wrk, substitution_files& files) {
    for (size_t k = 0; k < files.paths.size(); ++k) {
        int handle = host_file_claim(files.paths[k].c_str(), claim_wait_hundredths);
        if (handle < 0) {
            int error = errno;
            release_files(files);
            report_cannot_open(k == 0 ? wrk : pipe_name(static_cast<int>(k)).c_str(), error);
            return false;
        }
        files.handles.push_back(handle);
    }
    return true;
}

// Runs the command lines in order; false after the message when one wrote a file up to the
// limit, whose output is then not to be trusted.
bool run_lines(const std::vector<command_line>& lines, const substitution_files& files) {
    int64_t limit = file_size_limit();
    if (limit < 0 || limit > stage_file_max) limit = stage_file_max;
    for (const auto& c : lines) {
        if (show_arg()) std::fprintf(stderr, "do_arg_sys: %s\n", c.line.c_str());
        run_command(c.line.c_str(), limit);  // a failed command just prints nothing
        file_facts written;
        if (c.writes >= 0 && handle_facts(files.handles[static_cast<size_t>(c.writes)], written) &&
            static_cast<int64_t>(written.size) >= limit) {
            std::fprintf(stderr, "do_arg: Output reached the limit of %lld bytes: %s\n",
                         static_cast<long long>(limit), c.line.c_str());
            return false;
        }
    }
    return true;
}

// Expands the lines of the work file, prefix before the first and suffix after the last.
// Reading ends once the list is full.
void expand_output(FILE* work, const char* prefix, const char* suffix) {
    std::string text;
    bool pending = false;
    bool first = true;
    read_lines(work, output_line_max, [&](std::string& line, bool whole) {
        if (pending) {
            arg_expand(text.data());
            pending = false;
        }
        if (!whole) {
            std::fprintf(stderr, "do_arg: Output line longer than %zu characters: %s\n",
                         output_line_max, shown_line(line).c_str());
        } else if (line.find('\0') != std::string::npos) {
            // A NUL byte would end the text early, into another name: the line is refused, with
            // a message worded as the long line's.
            std::fprintf(stderr, "do_arg: Output line holding a NUL byte: %s\n",
                         shown_line(line).c_str());
        } else {
            text = (first ? prefix : "") + line;
            pending = true;
        }
        first = false;
        return !arg_list_full();
    });
    if (pending && !arg_list_full()) {
        text += suffix;
        arg_expand(text.data());
    }
}

}  // namespace

void arg_set_shell(shell_runner run) {
    run_command = run ? run : shell_run;
}

int do_arg_sys(const char* command_text, const char* prefix, const char* suffix) {
    if (!within("Prefix", prefix, prefix_max) ||
        !within("Command text", command_text, command_text_max)) {
        return -1;
    }
    // The work file is resolved as every name the user gives; the shell gets its full path,
    // quoted as one word, so that the default name `~` stays a file of the run's folder.
    const char* wrk = arg_settings().wrk;
    std::string host;
    substitution_files files;
    files.paths.resize(1);
    if (!resolve_dos_path(wrk, host) || !host_absolute_path(host, files.paths[0]) ||
        !host_absolute_path(".", files.folder)) {
        report_cannot_open(wrk, errno);
        return -1;
    }
    // The folder itself, without the "/." it was asked as; the root stays "/".
    files.folder.erase(std::max<size_t>(files.folder.size() - 2, 1));
    std::vector<command_line> lines;
    int pipes = 0;
    if (!command_lines(command_text, files, lines, pipes)) return -1;
    for (int k = 1; k <= pipes; ++k) files.paths.push_back(files.pipe(k));
    if (!claim_files(wrk, files)) return -1;
    bool finished = run_lines(lines, files);

    FILE* work = finished ? fopen_(host.c_str(), "rb") : nullptr;
    if (work) {
        expand_output(work, prefix, suffix);
        fclose_(work);
    }
    // Only the files this substitution claimed are removed: files of the same names from
    // elsewhere are not this run's to delete.
    release_files(files);
    return work ? 0 : -1;
}

int arg_substitute(int i, int argc, char** argv) {
    const char* opening = std::strchr(argv[i], '`');
    if (!opening) {
        arg_expand(argv[i]);
        return i;
    }
    std::string prefix(argv[i], static_cast<size_t>(opening - argv[i]));
    if (show_arg()) {
        const auto& s = arg_settings();
        std::fprintf(stderr, "do_arg: pipe=%c, sep=%c, in=%c, out=%c, fex=%c, wrk=%s\n", s.pipe,
                     s.sep, s.in, s.out, s.fex, s.wrk);
    }
    std::string command;
    std::string suffix;
    int last = i;
    const char* word = opening + 1;
    for (;;) {
        if (*word == '`') ++word;
        std::string text = word;
        // A reference is replaced by its value first, and a backquote that the value brings
        // closes the command. The name ends at the word's own backquote: `$CMD` followed by
        // the closing backquote closes the command when the value holds none.
        if (!text.empty() && (text[0] == '%' || text[0] == '$')) {
            size_t own = text.find('`');
            std::string rest = own == std::string::npos ? "" : text.substr(own);
            text.resize(std::min(own, text.size()));
            text = arg_env_text(text.c_str()) + rest;
        }
        size_t closing = text.find('`');
        bool closed = closing != std::string::npos;
        if (closed) {
            suffix = text.substr(closing + 1);
            text.resize(closing);
        }
        for (char c : text) command += translate(c);
        if (closed) break;
        command += ' ';
        if (last + 1 >= argc) break;
        word = argv[++last];
    }
    do_arg_sys(command.c_str(), prefix.c_str(), suffix.c_str());
    return last;
}
