#include <cstdio>
#include <cstring>
#include <string>

#include "args/front_end.h"
#include "runtime/runtime.h"

namespace {

arg_settings_record settings;

// Lines of the configuration file count up to this many characters; the rest is dropped.
constexpr size_t config_line_max = 128;

// The keys in the order they are tried; the first whose text starts the line takes it.
// A null field is the work file name, which takes the whole rest of the line.
struct config_key {
    const char* key;
    char arg_settings_record::*field;
};
constexpr config_key config_keys[] = {
    {"PIPE=", &arg_settings_record::pipe}, {"SEP=", &arg_settings_record::sep},
    {"IN=", &arg_settings_record::in},     {"OUT=", &arg_settings_record::out},
    {"FEX=", &arg_settings_record::fex},   {"WRK=", nullptr},
};

// The file "kestrel.cfg" in the directory of the executable; "./" when its path names none.
std::string config_path(const char* program) {
    std::string path(program, strnlen(program, path_max));
    size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos) {
        path = "./";
    } else {
        path.erase(cut + 1);
    }
    return path + "kestrel.cfg";
}

// The byte a line sets (the character after its first '=', or a \HH value): 0 for none,
// −1 for a malformed hexadecimal value.
int config_value(const char* value) {
    if (value[0] != '\\') return static_cast<unsigned char>(value[0]);
    int high = hex_value(value[1]);
    if (high < 0) return -1;
    int low = hex_value(value[2]);  // value[2] exists: value[1] was not the terminator
    if (low < 0) return -1;
    return high * 16 + low;
}

void config_line(const std::string& path, const char* line, bool whole) {
    const char* equals = std::strchr(line, '=');
    if (!equals) return;  // lines without '=' hold comments
    int value = config_value(equals + 1);
    if (value < 0) {
        std::fprintf(stderr, "exp: Invalid hex number in '%s': %s\n", path.c_str(), line);
        return;
    }
    if (value == 0) return;
    for (const auto& k : config_keys) {
        if (std::strncmp(line, k.key, std::strlen(k.key)) != 0) continue;
        if (k.field) {
            settings.*k.field = static_cast<char>(value);
        } else {
            // The name is taken as written: a leading backslash is not decoded here. A cut
            // name would be another file, which the substitution removes: it is refused.
            if (!whole) {
                std::fprintf(stderr, "exp: Work file name longer than %zu characters in '%s': %s\n",
                             config_line_max - std::strlen(k.key), path.c_str(), line);
                return;
            }
            std::snprintf(settings.wrk, sizeof settings.wrk, "%s", equals + 1);
        }
        return;
    }
    std::fprintf(stderr, "exp: Incorrect command in '%s': %s\n", path.c_str(), line);
}

}  // namespace

arg_settings_record& arg_settings() {
    return settings;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void config_read(const char* program) {
    std::string path = program_file(config_path(program), program);
    FILE* file = fopen_(path.c_str(), "rb");
    if (!file) return;  // no file: the settings keep their values, silently
    read_lines(file, config_line_max, [&path](std::string& line, bool whole) {
        // A NUL byte would end the value early: WRK= would name another file. The message
        // reads like the file's others ("exp: ", what is wrong, the file, the line).
        if (line.find('\0') != std::string::npos) {
            std::fprintf(stderr, "exp: Line holding a NUL byte in '%s': %s\n", path.c_str(),
                         shown_line(line).c_str());
        } else {
            config_line(path, line.c_str(), whole);
        }
        return true;
    });
    fclose_(file);
}
