// Internals of the argument front end shared by its source files (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "args/args.h"
#include "platform/platform.h"

// The front-end characters and the work file name.
struct arg_settings_record {
    char pipe = '#';
    char sep = ';';
    char in = '{';
    char out = '}';
    char fex = '~';
    char inv = '!';
    char wrk[path_max + 1] = "~";
};

// The settings of this run (the configuration file changes them).
arg_settings_record& arg_settings();

// Reads the configuration file of the executable at `program` (program_file).
void config_read(const char* program);
// Value of a hexadecimal digit (either case), −1 for any other character.
int hex_value(char c);

// Adds the default arguments of the KE<PROG> variable and of the argument file.
void arg_defaults_from_environment();
void arg_defaults_from_file(const char* program);
// The whole value of the variable that an environment reference names ('%' or '$' first,
// one final '%' or backquote dropped, the name in any case); "" when it is not defined.
std::string arg_env_text(const char* text);
// 1 when text does not begin with '%' or '$'; otherwise 0 with the variable's value (or
// "") in out (outsize characters plus a terminator).
int arg_env_value(const char* text, char* out, size_t outsize);
// 1 when text does not begin with '@'; otherwise reads the response file, 0.
int arg_response_file(const char* text);
// 1 when text does not begin with the file-exchange character; otherwise handles it, 0.
int arg_file_exchange(const char* text);

// The directory part of argv0 (its last separator and what follows go, unless that
// separator is the first character) into out (outsize characters plus a terminator); its
// length.
int prog_dir(const char* argv0, char* out, size_t outsize);
// Where the program at `program` finds its own file `beside` (a path in its folder): there
// when it may be read; otherwise, for a program in a prefix's bin folder, the file of that
// name in prefix_etc_folder when that one may be read; otherwise `beside`. A file found
// shows its path under KESHOWARG.
std::string program_file(const std::string& beside, const char* program);
// <prefix>/etc/sectr for a program in <prefix>/bin (/etc/sectr for the prefix /usr); ""
// for a program anywhere else.
std::string prefix_etc_folder(const char* program);
// Position of the first c in text, −1 when there is none.
int char_index(char c, const char* text);

// True once the list has refused a string for want of room: a source stops reading then.
bool arg_list_full();

// Command substitution starting at argv[i]; the index of the last argument consumed.
int arg_substitute(int i, int argc, char** argv);

// Runs the commands of a substitution's command text (split at `sep`, pipes emulated with
// pipe%02d.tmp files, output collected in the work file `wrk`) and expands every output
// line as one argument, prefix glued to the first and suffix to the last. 0, or −1 when
// the work file cannot be opened after the commands ran, the substitution is refused, or a
// command wrote a file up to the size limit.
int do_arg_sys(const char* command_text, const char* prefix, const char* suffix);

// Test seam: the command interpreter of substitutions (one command line and the size no
// file it writes may pass; waits; its status). nullptr restores the platform's shell_run.
using shell_runner = int (*)(const char* command_line, int64_t max_file_bytes);
void arg_set_shell(shell_runner run);

// True while KESHOWARG is set (looked up afresh at each point): the front end's traces.
bool show_arg();

// A line read from a file as a message shows it: each NUL byte written as \0.
std::string shown_line(const std::string& line);

// Reports a file the front end could not open: "ARG: Cannot open file '%s' (%s)\n".
void report_cannot_open(const char* name, int error);

// Forgets which directory part arg_append found to keep naming its directory lowered: a
// directory may appear between two arguments (each argument starts afresh).
void forget_checked_directory();

// Forgets the directory of the listing the expansion holds (the driver starts afresh).
void forget_last_list_dir();

// Releases the string pool and empties the list. The pool lives until the program ends;
// only harnesses that run the driver many times in one process call this.
void arg_release_pool();
