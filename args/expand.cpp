// Expansion of one argument. A quoted argument or an existing name is stored as typed;
// any other argument is a path whose last component is a wildcard pattern: the pattern
// becomes a regular expression and the matching names of the directory are stored (for an
// inversion pattern, the names that do not match). When nothing matches, or anything on
// the way fails, the argument is stored as typed after all.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "args/front_end.h"
#include "dir/dir.h"
#include "regex/regex.h"
#include "runtime/runtime.h"

namespace {

// The directory of the listing that the expansion holds open on the directory reader's
// stack, and whether it holds one: false when the last dir_open for it failed.
std::string last_list_dir;
bool listing_held = false;

struct expression_release {
    void operator()(char* compiled) const { mem_free(compiled); }
};
using compiled_expression = std::unique_ptr<char, expression_release>;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// A wildcard pattern as a regular expression of the whole name: '*' any run, '?' any one
// character, '.' itself; every other character keeps its meaning in the expression
// syntax, so [abc]*.c still has its class. A backslash hands the next character over
// unconverted and is dropped itself: a\+b gives ^a+b$, a\.b ^a.b$ and x\* ^x*$. It is not
// made the expression's escape (\+, a literal plus), which would change what a typed
// pattern selects. A literal '*' or '+' of a name is matched with a class ([*] gives
// [.*], [+] stays), a '?' by \? (the expression reads '?' as itself).
std::string wildcard_expression(std::string_view pattern) {
    std::string e = "^";
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\') {
            // A backslash at the end has nothing to hand over: it stands for itself.
            if (i + 1 < pattern.size()) {
                e += pattern[++i];
            } else {
                e += "\\\\";
            }
        } else if (c == '*') {
            e += ".*";
        } else if (c == '?') {
            e += '.';
        } else if (c == '.') {
            e += "\\.";
        } else {
            e += c;
        }
    }
    e += '$';
    return e;
}

// Separators and drive prefix of a pattern text: a backslash between characters separates
// directories like a slash, "/\" leaves a backslash that hands the next character to the
// expression unconverted, and a drive letter with its colon becomes a directory (c:*.c is
// c:/*.c). A text with more than one colon is left as it is.
std::string normalised(std::string text) {
    const std::string original = text;
    std::string out;
    int colons = 0;
    int copied = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        bool more = i + 1 < text.size();
        if (text[i] == '/' && more && text[i + 1] == '\\') {
            out += '\\';
            if (i + 2 < text.size()) out += text[i + 2];
            i += 2;
            continue;
        }
        if (more && text[i + 1] == '\\') text[i + 1] = '/';
        out += text[i];
        ++copied;
        if (text[i] != ':') continue;
        ++colons;
        if (copied == 2 && (!more || !is_separator(text[i + 1]))) out += '/';
    }
    return colons > 1 ? original : out;
}

// The literal form: the text (after the quote of a quoted argument) with a drive letter's
// colon followed by a slash, stored through arg_append.
int append_literal(const char* text) {
    const char* first_colon = std::strchr(text, ':');
    if (first_colon && std::strchr(first_colon + 1, ':')) return arg_append(text);
    std::string out;
    for (const char* p = text; *p; ++p) {
        out += *p;
        if (*p == ':' && out.size() == 2 && !is_separator(p[1])) out += '/';
    }
    return arg_append(out.c_str());
}

// Whether the argument, as typed, names an existing file or directory (a leading
// backslash read as a slash).
bool names_existing(const char* text) {
    std::string name = text;
    if (!name.empty() && name[0] == '\\') name[0] = '/';
    file_facts facts;
    return !name.empty() && path_facts(name.c_str(), facts, path_form::dos);
}

// Makes the listing of `dir` the newest: the one held is rewound when it is for the same
// directory, otherwise it is released and `dir` listed. 1 when a listing is ready, 0 when
// the same directory could not be listed before (no names to read), −1 to give up.
int list_directory(const std::string& dir) {
    if (dir == last_list_dir) {
        if (listing_held) dir_rewind();
        return listing_held ? 1 : 0;
    }
    last_list_dir = dir;
    if (listing_held) dir_close();
    long n = dir_open(dir.c_str());
    listing_held = n >= 0;  // an empty listing is pushed too, and held
    return n >= 1 ? 1 : -1;
}

std::string joined(const std::string& dir, const char* name) {
    if (dir == ".") return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The pattern expansion proper: 0 when names were appended, −1 when it gives up.
int expand_pattern(const char* arg) {
    // Path texts hold up to path_max characters; a longer argument is not cut but stored
    // as typed.
    if (std::strlen(arg) > path_max) return -1;
    const char inv = arg_settings().inv;
    const bool inversion = arg[0] == inv;
    std::string pattern;
    compiled_expression keep;
    if (inversion) {
        char field[path_max + 1];
        field_extract(arg + 1, inv, 1, 1, field, path_max);
        pattern = field;
        if (field_extract(arg + 1, inv, 2, 2, field, path_max) > 0) {
            std::string e = wildcard_expression(field);
            if (show_arg()) std::fprintf(stderr, "INV: in: %s out: %s\n", field, e.c_str());
            keep.reset(regcmp(e.c_str(), nullptr));
        }
    } else {
        pattern = arg;
    }
    pattern = normalised(pattern.substr(std::min(pattern.find_first_not_of(' '), pattern.size())));

    size_t slash = pattern.rfind('/');
    std::string dir = slash == std::string::npos ? "." : pattern.substr(0, slash);
    std::string name = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (dir.find_first_of("$*?[]^") != std::string::npos) return -1;
    if (dir.empty() || (dir.size() == 2 && dir[1] == ':')) dir += '/';

    int listing = list_directory(dir);
    if (listing < 0) return -1;
    std::string e = wildcard_expression(name);
    if (show_arg()) std::fprintf(stderr, "EXP: in: %s out: %s\n", name.c_str(), e.c_str());
    compiled_expression expression(regcmp(e.c_str(), nullptr));
    if (!expression) return -1;

    auto selects = [&](const char* entry) {
        if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) return false;
        bool match = regex_mismatch(entry, expression.get()) == 0;
        return !inversion ? match
               : !keep    ? !match
                          : !match && regex_mismatch(entry, keep.get()) == 0;
    };
    // Once the list is full every later name is refused alike.
    auto append = [&](const char* entry) { return arg_append(joined(dir, entry).c_str()) != -3; };
    // A name can match only when it begins with the byte every match begins with, has a
    // length a match can have and ends as every match ends: a listing without such a name
    // is not read for it, and the names that are not such are not searched.
    dir_selection_hint hint;
    if (!inversion) {
        hint.first = regex_first_byte(expression.get());
        size_t shortest, longest;
        if (regex_length_range(expression.get(), shortest, longest)) {
            hint.shortest = shortest;
            hint.longest = longest;
        }
        hint.last = regex_literal_tail(expression.get());
    }
    long taken = listing > 0 ? dir_select(selects, append, hint) : 0;
    return taken > 0 ? 0 : -1;
}

}  // namespace

void forget_last_list_dir() {
    last_list_dir.clear();
    listing_held = false;
}

int arg_expand(char* text) {
    if (arg_list_full()) return -3;  // every name would be refused: nothing is listed
    forget_checked_directory();
    const bool quoted = text[0] == '\'';
    char* body = quoted ? text + 1 : text;
    size_t length = std::strlen(body);
    if (length > 0 && (body[length - 1] == '\'' || body[length - 1] == '`'))
        body[length - 1] = '\0';

    // An existing name is stored as typed. The host file system allows '*', '?', '[' and
    // ']' in names, so they are not removed: the name must still be the file.
    if (names_existing(text) || quoted) return append_literal(body);
    if (expand_pattern(text) == 0) return 0;
    return append_literal(text);
}
