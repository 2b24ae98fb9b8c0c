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

// One command line and the file it writes ("" for a redirection of its own).
struct command_line {
    std::string line;
    std::string writes;
};

// A command line as written, followed by the name of the setting `wrk` when it appends to
// the work file: the limits count this text, not the host path that the shell is handed
// quoted as one word, whose quotes count for no limit.
std::string as_written(const std::string& line, bool to_work) {
    return to_work ? line + arg_settings().wrk : line;
}

// The command lines of one pipe command: stage 1 writes pipe01.tmp, stage k reads pipe file
// k − 1 and writes pipe file k, and the last stage appends to the work file. An empty stage
// ends the chain. Raises `pipes` to the highest pipe file named; false when a stage or its
// command line is too long.
bool do_arg_pipe(const char* command, const std::string& host, std::vector<command_line>& lines,
                 int& pipes) {
    std::string work = shell_quote(host);
    int n = field_count(command, '|');
    std::string stage;
    for (int k = 1; whole_field(command, '|', k, stage) > 0; ++k) {
        if (!within("Stage", stage, stage_max)) return false;
        std::string line = stage;
        std::string writes = k == 1 || k < n ? pipe_name(k) : host;
        bool to_work = k > 1 && k == n;
        if (k == 1) {
            line += " >" + pipe_name(1);
        } else if (to_work) {
            line += " <" + pipe_name(k - 1) + ">>";
        } else {
            line += " <" + pipe_name(k - 1) + ">" + pipe_name(k);
        }
        if (!within("Command line", as_written(line, to_work), stage_line_max)) return false;
        if (to_work) line += work;
        if (k == 1 || k < n) pipes = k > pipes ? k : pipes;
        lines.push_back({std::move(line), std::move(writes)});
    }
    return true;
}

// The command lines of a command text, in order, or false when a text is too long. `host`
// is the work file's host path.
bool command_lines(const char* command_text, const std::string& host,
                   std::vector<command_line>& lines, int& pipes) {
    std::string command;
    for (int k = 1; whole_field(command_text, arg_settings().sep, k, command) > 0; ++k) {
        // A '|' before any '>' makes a pipe; one after it belongs to the redirection's target.
        size_t bar = command.find_first_of("|>");
        if (bar != std::string::npos && command[bar] == '|') {
            if (!do_arg_pipe(command.c_str(), host, lines, pipes)) return false;
            continue;
        }
        bool own = command.find('>') != std::string::npos;
        if (!own) command += " >>";
        if (!within("Command", as_written(command, !own), command_line_max)) return false;
        if (!own) command += shell_quote(host);
        lines.push_back({command, own ? std::string() : host});
    }
    return true;
}

void remove_pipe_files(int pipes) {
    for (int k = 1; k <= pipes; ++k) file_remove(pipe_name(k).c_str(), path_form::host);
}

// Makes one file the commands will write, anew: an old file of that name goes first (one
// left by a run that was killed), then the name is created exclusively, so that no link or
// file planted under it in between is written through. False after the message, naming the
// file as `shown`, when it cannot be made; an old file that would not go (another user's,
// in a sticky folder) tells more than the name being taken.
bool make_afresh(const char* shown, const std::string& host) {
    int removal = file_remove(host.c_str(), path_form::host) == 0 ? 0 : errno;
    FILE* file = file_create_temporary(host.c_str(), path_form::host);
    if (!file) {
        report_cannot_open(shown, removal != 0 && removal != ENOENT ? removal : errno);
        return false;
    }
    fclose_(file);
    return true;
}

// Makes the files the commands will write, before any runs: the work file and every pipe
// file. False after the message when one cannot be made; nothing made stays then. The pipe
// files are named as the program made them, in the current directory: no case matching.
bool make_files(const char* wrk, const std::string& host, int pipes) {
    if (!make_afresh(wrk, host)) return false;
    for (int k = 1; k <= pipes; ++k) {
        std::string name = pipe_name(k);
        if (!make_afresh(name.c_str(), name)) {
            remove_pipe_files(k - 1);
            file_remove(host.c_str(), path_form::host);
            return false;
        }
    }
    return true;
}

// Runs the command lines in order; false after the message when one wrote a file up to the
// limit, whose output is then not to be trusted.
bool run_lines(const std::vector<command_line>& lines) {
    int64_t limit = file_size_limit();
    if (limit < 0 || limit > stage_file_max) limit = stage_file_max;
    for (const auto& c : lines) {
        if (show_arg()) std::fprintf(stderr, "do_arg_sys: %s\n", c.line.c_str());
        run_command(c.line.c_str(), limit);  // a failed command just prints nothing
        if (!c.writes.empty() && file_status_size(c.writes.c_str()) >= limit) {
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
    // The work file is named to the shell by its host path, quoted as one word, so that the
    // default name `~` stays a file of the current directory.
    const char* wrk = arg_settings().wrk;
    std::string host;
    if (!resolve_dos_path(wrk, host)) {
        report_cannot_open(wrk, errno);
        return -1;
    }
    std::vector<command_line> lines;
    int pipes = 0;
    if (!command_lines(command_text, host, lines, pipes)) return -1;
    if (!make_files(wrk, host, pipes)) return -1;
    bool finished = run_lines(lines);
    // Only the pipe files this substitution made are removed: files of the same names
    // from elsewhere are not this run's to delete.
    remove_pipe_files(pipes);

    FILE* work = finished ? fopen_(host.c_str(), "rb") : nullptr;
    if (work) {
        expand_output(work, prefix, suffix);
        fclose_(work);
    }
    file_remove(host.c_str(), path_form::host);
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
