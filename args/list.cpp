#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "args/front_end.h"
#include "dir/dir.h"
#include "runtime/runtime.h"

namespace {

const char* list[arg_capacity];
int16_t count = 0;

// The string pool: strings are packed into chunks of arg_chunk_size bytes.
char* write_position = nullptr;
size_t bytes_used = 0;
size_t chunk_capacity = 0;

// Every chunk ever taken stays reachable: the strings live until the program ends, after
// the destructors of static objects have run.
std::vector<char*>& chunks = *new std::vector<char*>;

bool take_chunk(size_t size) {
    char* chunk = static_cast<char*>(mem_alloc(size, "argv"));
    if (!chunk) return false;
    chunks.push_back(chunk);
    write_position = chunk;
    bytes_used = 0;
    chunk_capacity = size;
    return true;
}

bool set_up_list() {
    // Its 24 KiB are written whole at once: made in one call, not a page fault a page.
    memory_prefault(list, sizeof list);
    for (auto& entry : list) entry = nullptr;
    if (!take_chunk(arg_chunk_size)) return false;
    write_position[0] = '\0';
    for (int i = 0; i < arg_max; ++i) list[i] = write_position;
    write_position += 1;
    bytes_used = 1;
    return true;
}

// The directory part (separator included) of the last name whose lowered directory part
// named the same directory; empty when none. Valid for the names of one argument.
std::string checked_directory;

// True when both names exist and designate the same file (device and inode).
bool same_file(const char* a, const char* b) {
    file_facts fa, fb;
    return path_facts(a, fa, path_form::dos) && path_facts(b, fb, path_form::dos) &&
           fa.device == fb.device && fa.inode == fb.inode;
}

// Whether the lowered text of an existing name still names the same file. On a
// case-sensitive host it can name another file, or none (SUB/a.c beside a directory sub/).
// The names of one pattern share their directory part and have lower-case last
// components, so the directory is resolved once for all of them.
bool lowering_keeps_file(const char* text, const char* lowered, size_t length) {
    if (std::memcmp(text, lowered, length) == 0) return true;
    size_t cut = length;
    while (cut > 0 && text[cut - 1] != '/' && text[cut - 1] != '\\') --cut;
    if (cut == 0 || std::memcmp(text + cut, lowered + cut, length - cut) != 0)
        return same_file(text, lowered);
    std::string_view directory(text, cut);
    if (directory == checked_directory) return true;
    // Directories have no second name, so one directory is one inode.
    if (!same_file(std::string(directory).c_str(), std::string(lowered, cut).c_str())) return false;
    checked_directory = directory;
    return true;
}

}  // namespace

void forget_checked_directory() {
    checked_directory.clear();
}

void arg_release_pool() {
    for (char* chunk : chunks) mem_free(chunk);
    chunks.clear();
    count = 0;
}

const char* const* arg_list() {
    return list;
}
int16_t arg_count() {
    return count;
}

bool arg_list_full() {
    return count > arg_max;
}

int arg_append(const char* text) {
    if (count == 0 && !set_up_list()) return -1;
    size_t length = std::strlen(text);
    // Only capitals and backslashes change when the text names a file: a text without
    // them is stored as it is either way, and the file system need not be asked.
    bool exists = std::strpbrk(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZ\\") && file_readable(text);
    if (bytes_used + length + 1 > chunk_capacity) {
        // A string longer than a chunk gets a chunk of its own size: nothing is cut.
        if (!take_chunk(length + 1 > arg_chunk_size ? length + 1 : arg_chunk_size)) return -1;
    }
    if (count >= arg_max) {
        if (count == arg_max) {
            std::fprintf(stderr, "More than %d arguments\n", arg_max);
            count = arg_max + 1;
        }
        return -3;
    }
    list[count++] = write_position;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        write_position[i] = !exists ? c : c == '\\' ? '/' : ascii_lower(c);
    }
    write_position[length] = '\0';
    if (exists && !lowering_keeps_file(text, write_position, length)) {
        std::memcpy(write_position, text, length);
    }
    write_position += length + 1;
    bytes_used += length + 1;
    return 0;
}

int field_count(const char* text, char sep) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ') ++p;
    const char* end = p + std::strlen(p);
    if (sep != ' ') {
        while (end > p && end[-1] == ' ') --end;
    }
    if (p == end) return 0;
    int separators = 0;
    for (const char* q = p; q < end; ++q) {
        if (*q != sep) continue;
        if (sep == ' ' && q + 1 < end && q[1] == ' ') continue;  // a run counts once
        ++separators;
    }
    return end[-1] == sep ? separators : separators + 1;
}

int field_extract(const char* text, char sep, int first, int last, char* out, size_t outsize) {
    out[0] = '\0';
    if (last == 0) last = first;
    if (first == 0 || last < first) return -1;
    int n = field_count(text, sep);
    if (n < 99) {
        if (first == 99) first = n;
        if (first == -99) first = -n;
        if (last == -99) last = -n;
    }
    if (first > n || -first > n) return -2;
    if (last > n) last = n;
    if (last < -n) last = -n;
    if (first < 0) first += n + 1;
    if (last < 0) last += n + 1;
    if (last < first) return -1;

    const char* p = text;
    if (sep == ' ') {
        while (*p == ' ') ++p;
    }
    // Field k begins after the (k-1)-th separator; at most 99 separators are told apart.
    const char* start = nullptr;
    const char* stop = nullptr;
    int field = 1;
    if (first == 1) start = p;
    for (const char* q = p;; ++q) {
        bool separator = *q == sep && field < 100 && (sep != ' ' || q[1] != ' ');
        if (*q == '\0' || separator) {
            if (field == last) {
                stop = q;
                break;
            }
            if (*q == '\0') break;
            ++field;
            if (field == first) start = q + 1;
        }
    }
    if (!start) return -2;
    if (!stop) stop = start + std::strlen(start);
    size_t length = static_cast<size_t>(stop - start);
    if (length > outsize) length = outsize;
    std::memcpy(out, start, length);
    if (sep == ' ') {
        while (length > 0 && out[length - 1] == ' ') --length;
    } else if (length > 0 && out[length - 1] == sep) {
        --length;
    }
    out[length] = '\0';
    return static_cast<int>(length);
}

int do_arg(int argc, char** argv) {
    count = 0;
    forget_last_list_dir();
    arg_append(argv[0]);
    // The program's files lie beside its real path, found at start-up; a caller without
    // one has the program's path in argv[0].
    const char* program = *prog_path() ? prog_path() : argv[0];
    std::strcpy(arg_settings().wrk, "~");
    config_read(program);
    char name[prog_name_size];
    path_base_name(argv[0], name, sizeof name);
    set_prog_name(name);
    arg_defaults_from_environment();
    arg_defaults_from_file(program);
    // Once the list is full nothing more is taken: every later string would be refused, so
    // no later argument is expanded, written as a file or run as a command.
    for (int i = 1; i < argc && !arg_list_full(); ++i) {
        char* a = argv[i];
        if (a[0] == '@') {
            arg_response_file(a);
        } else if (a[0] == arg_settings().fex) {
            arg_file_exchange(a);
        } else if (a[0] == '%' || a[0] == '$') {
            std::string value = arg_env_text(a);  // whole: a cut value could name another file
            arg_expand(value.data());
        } else if (std::strchr(a, '`')) {
            i = arg_substitute(i, argc, argv);
        } else {
            arg_expand(a);
        }
    }
    file_remove("do_arg.tmp", path_form::dos);
    for (int level = 0; level < listing_levels; ++level) dir_close();
    return argc;
}
