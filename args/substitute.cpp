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
// An output line is cut to this length, as every line the front end reads is.
constexpr int output_line_max = 100;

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

// One command line: `text`, followed by the work file's name when the line appends to it.
// Limits count the line as written with the name of the setting `wrk`; the shell is
// handed the name's host path quoted as one word, whose quotes count for no limit.
struct command_line {
    std::string text;
    bool to_work = false;

    std::string as_written() const { return to_work ? text + arg_settings().wrk : text; }
};

// Field `k` of text split at sep, whole (the buffer holds all of text), as field_extract
// gives it: its length, or a result not above 0 at the end of the fields.
int whole_field(const char* text, char sep, int k, std::string& out) {
    size_t size = std::strlen(text);
    out.assign(size + 1, '\0');
    int n = field_extract(text, sep, k, k, out.data(), size);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

// The command lines of one pipe command: stage 1 writes pipe01.tmp, stage k reads pipe file
// k − 1 and writes pipe file k, and the last stage appends to the work file. An empty stage
// ends the chain. Raises `pipes` to the highest pipe file named; false when a stage or its
// command line is too long.
bool do_arg_pipe(const char* command, std::vector<command_line>& lines, int& pipes) {
    int n = field_count(command, '|');
    std::string stage;
    for (int k = 1; whole_field(command, '|', k, stage) > 0; ++k) {
        if (!within("Stage", stage, stage_max)) return false;
        command_line line{stage};
        if (k == 1) {
            line.text += " >" + pipe_name(1);
        } else if (k == n) {
            line.text += " <" + pipe_name(k - 1) + ">>";
            line.to_work = true;
        } else {
            line.text += " <" + pipe_name(k - 1) + ">" + pipe_name(k);
        }
        if (!within("Command line", line.as_written(), stage_line_max)) return false;
        if (k == 1 || k < n) pipes = k > pipes ? k : pipes;
        lines.push_back(std::move(line));
    }
    return true;
}

// The command lines of a command text, in order, or false when a text is too long.
bool command_lines(const char* command_text, std::vector<command_line>& lines, int& pipes) {
    std::string command;
    for (int k = 1; whole_field(command_text, arg_settings().sep, k, command) > 0; ++k) {
        // A '|' before any '>' makes a pipe; one after it belongs to the redirection's target.
        size_t bar = command.find_first_of("|>");
        if (bar != std::string::npos && command[bar] == '|') {
            if (!do_arg_pipe(command.c_str(), lines, pipes)) return false;
            continue;
        }
        command_line line{command};
        if (command.find('>') == std::string::npos) {
            line.text += " >>";
            line.to_work = true;
        }
        if (!within("Command", line.as_written(), command_line_max)) return false;
        lines.push_back(std::move(line));
    }
    return true;
}

// The value of an environment reference, whole however long.
std::string reference_value(const char* reference) {
    std::string value(command_text_max + 1, '\0');
    for (;;) {
        arg_env_value(reference, value.data(), value.size());
        size_t length = std::strlen(value.c_str());
        if (length < value.size()) return value.substr(0, length);
        value.assign(2 * value.size(), '\0');
    }
}

void remove_pipe_files(int pipes) {
    for (int k = 1; k <= pipes; ++k) file_remove(pipe_name(k).c_str());
}

// Expands the lines of the work file, prefix before the first and suffix after the last.
void expand_output(FILE* work, const char* prefix, const char* suffix) {
    char buffers[2][output_line_max + 1];
    char* line = buffers[0];
    char* next = buffers[1];
    int length = read_line(line, output_line_max, work);
    std::string text = prefix;
    while (length >= 0) {
        text += line;
        int next_length = read_line(next, output_line_max, work);
        if (next_length < 0) text += suffix;
        arg_expand(text.data());
        text.clear();
        std::swap(line, next);
        length = next_length;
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
    if (!command_lines(command_text, lines, pipes)) return -1;

    file_remove(host.c_str());
    const std::string quoted = shell_quote(host);
    for (const auto& line : lines) {
        std::string text = line.to_work ? line.text + quoted : line.text;
        if (show_arg()) std::fprintf(stderr, "do_arg_sys: %s\n", text.c_str());
        run_command(text.c_str());  // a failed command just prints nothing
    }
    // Only the pipe files this substitution named are removed: files of the same names
    // from elsewhere are not this run's to delete, and a gap cannot strand later ones.
    remove_pipe_files(pipes);

    FILE* work = fopen_(host.c_str(), "rb");
    if (!work) return -1;
    expand_output(work, prefix, suffix);
    fclose_(work);
    file_remove(host.c_str());
    return 0;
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
            text = reference_value(text.c_str()) + rest;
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
