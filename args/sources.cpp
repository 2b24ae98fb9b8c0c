#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "args/front_end.h"
#include "runtime/runtime.h"

namespace {

// A line of an argument or response file is taken whole up to the longest path. A longer
// line, or one holding a NUL byte, is refused with a message: cut at either, it could name
// another file.
constexpr size_t response_line_max = path_max;
// The numbered file-exchange names tried before giving up.
constexpr int exchange_number_last = 9999;

// Creates the first free name of "fileex%02d.tmp" in the current directory. A name that
// exists is passed over without an open; a name is taken only when this call made the
// file, never one that appeared in between. Any failure other than a taken name ends the
// search at once, since every later name would fail alike; so does the last number.
FILE* create_numbered_exchange_file(char* name, size_t size) {
    for (int k = 1; k <= exchange_number_last; ++k) {
        std::snprintf(name, size, "fileex%02d.tmp", k);
        if (file_facts facts; path_facts(name, facts, path_form::dos)) {
            errno = EEXIST;
            continue;
        }
        FILE* file = fopen_exclusive(name);
        if (file) return file;
        if (errno != EEXIST) break;
    }
    report_cannot_open(name, errno);
    return nullptr;
}

}  // namespace

void report_cannot_open(const char* name, int error) {
    std::fprintf(stderr, "ARG: Cannot open file '%s' (%s)\n", name, std::strerror(error));
}

std::string shown_line(const std::string& line) {
    std::string shown;
    for (char c : line) shown += c == '\0' ? std::string_view("\\0") : std::string_view(&c, 1);
    return shown;
}

bool show_arg() {
    return env_get("KESHOWARG") != nullptr;
}

int char_index(char c, const char* text) {
    const char* p = std::strchr(text, c);
    return p && c != '\0' ? static_cast<int>(p - text) : -1;
}

int prog_dir(const char* argv0, char* out, size_t outsize) {
    size_t length = strnlen(argv0, path_max);
    // A separator in the first position does not count: "/x" keeps its directory "/x".
    for (size_t i = length; i-- > 1;) {
        if (argv0[i] == '\\' || argv0[i] == '/') {
            length = i;
            break;
        }
    }
    // The directory keeps its case: on this host a lowered name can be another directory.
    if (length > outsize) length = outsize;
    std::memcpy(out, argv0, length);
    out[length] = '\0';
    return static_cast<int>(length);
}

std::string arg_env_text(const char* text) {
    // The name is taken whole: a cut name would name another variable.
    std::string name(text + 1);
    if (!name.empty() && (name.back() == '%' || name.back() == '`')) name.pop_back();
    upper_in_place(name.data());
    const char* value = env_get(name.c_str());
    return value ? value : "";
}

int arg_env_value(const char* text, char* out, size_t outsize) {
    out[0] = '\0';
    if (text[0] != '%' && text[0] != '$') return 1;
    std::snprintf(out, outsize + 1, "%s", arg_env_text(text).c_str());
    return 0;
}

void arg_defaults_from_environment() {
    std::string name = std::string("$KE") + prog_name();
    upper_in_place(name.data());
    // The value is taken whole, however long the environment allows it to be.
    std::string value = arg_env_text(name.c_str());
    if (value.empty()) return;

    const char* list = value.c_str();
    if (list[0] == arg_settings().inv) {
        ++list;  // the silencer
    } else {
        std::fprintf(stderr, "Adding default environment: %s=%s\n", name.c_str(), list);
    }
    // The walk stops at the last field: field 99 would stand for the last field again.
    // A field is taken whole, however long: a cut one could name another file.
    int fields = field_count(list, arg_settings().sep);
    std::string field(value.size(), '\0');
    for (int k = 1; k <= fields && !arg_list_full(); ++k) {
        if (field_extract(list, arg_settings().sep, k, k, field.data(), value.size()) <= 0) break;
        arg_expand(field.data());
    }
}

std::string prefix_etc_folder(const char* program) {
    std::string_view path = program;
    size_t name = path.rfind('/');
    if (name == std::string_view::npos) return "";
    std::string_view folder = path.substr(0, name);
    size_t bin = folder.rfind('/');
    if (bin == std::string_view::npos || folder.substr(bin + 1) != "bin") return "";
    std::string_view prefix = folder.substr(0, bin);
    // The system's own prefix keeps its configuration in /etc.
    if (prefix == "/usr") prefix = "";
    return std::string(prefix) + "/etc/sectr";
}

std::string program_file(const std::string& beside, const char* program) {
    std::string path = beside;
    if (!file_readable(path.c_str())) {
        std::string folder = prefix_etc_folder(program);
        if (folder.empty()) return beside;
        path = folder + "/" + beside.substr(beside.find_last_of('/') + 1);
        if (!file_readable(path.c_str())) return beside;
    }
    if (show_arg()) std::fprintf(stderr, "do_arg: file=%s\n", path.c_str());
    return path;
}

void arg_defaults_from_file(const char* program) {
    std::string directory(path_max, '\0');
    directory.resize(static_cast<size_t>(prog_dir(program, directory.data(), path_max)));
    std::string text = "@";
    text += program_file(directory + "/" + prog_name() + ".arg", program);
    if (file_readable(text.c_str() + 1)) arg_response_file(text.c_str());
}

int arg_response_file(const char* text) {
    if (text[0] != '@') return 1;
    const char* name = text + 1;
    FILE* file = fopen_to_read(name);
    if (!file) {
        report_cannot_open(name, errno);
        return 0;
    }
    // Lines go to the expansion as they are: a response file cannot name another one.
    // Reading ends once the list is full: every further line would be refused anyway.
    // The refusals read like the output line's: "ARG: " as the file's other message, the
    // file, then the line as read (its NUL bytes shown as \0).
    read_lines(file, response_line_max, [name](std::string& line, bool whole) {
        if (!whole) {
            std::fprintf(stderr, "ARG: Line longer than %zu characters in '%s': %s\n",
                         response_line_max, name, shown_line(line).c_str());
        } else if (line.find('\0') != std::string::npos) {
            std::fprintf(stderr, "ARG: Line holding a NUL byte in '%s': %s\n", name,
                         shown_line(line).c_str());
        } else {
            arg_expand(line.data());
        }
        return !arg_list_full();
    });
    fclose_(file);
    return 0;
}

int arg_file_exchange(const char* text) {
    char fex = arg_settings().fex;
    if (text[0] != fex || fex == '\0') return 1;
    const char* body = text + 1;

    // A named file keeps its whole name: a cut name would write another file.
    size_t body_length = std::strlen(body);
    std::string name(body_length, '\0');
    std::string exchange = body;
    if (char_index(fex, body) >= 0 &&
        field_extract(body, fex, 1, 1, name.data(), body_length) > 0) {
        // The text is content and is taken whole: fields 2 to the hundredth, the last one
        // told apart, which runs to the end, give everything after the first `fex`.
        exchange.assign(body_length, '\0');
        field_extract(body, fex, 2, 100, exchange.data(), body_length);
        exchange.resize(std::strlen(exchange.c_str()));
    } else {
        name[0] = '\0';
    }
    name.resize(std::strlen(name.c_str()));

    if (exchange[0] == '%' || exchange[0] == '$') {
        std::string value = arg_env_text(exchange.c_str());
        if (!value.empty()) exchange = std::move(value);
    }

    FILE* file;
    if (name.empty()) {
        name.resize(32);
        file = create_numbered_exchange_file(name.data(), name.size());
        name.resize(std::strlen(name.c_str()));
    } else {
        file = fopen_(name.c_str(), "wb");
        if (!file) report_cannot_open(name.c_str(), errno);
    }
    if (!file) return 0;
    std::fprintf(file, "%s\n", exchange.c_str());
    fclose_(file);
    arg_append(name.c_str());
    return 0;
}
