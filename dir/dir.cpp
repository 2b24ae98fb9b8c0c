// The directory reader. dir_open collects the names of one directory into entry_block;
// up to 199 are sorted in memory, a larger directory is written block by block to a work
// file in the temp directory, sorted in place by sort_file and read back whole.
#include "dir/dir.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/runtime.h"
#include "sort/sort.h"

namespace {

constexpr int listing_levels = 15;
// entry_block: the records a listing collects before it needs a work file.
constexpr size_t block_entries = 200;
constexpr size_t block_bytes = block_entries * dir_entry_size;

struct listing {
    char* base = nullptr;    // the listing's first record (the block that holds it)
    char* cursor = nullptr;  // the next record dir_read gives
    long count = 0;
    long reads = 0;  // dir_read calls since the listing was opened or rewound
    // The work file this level created and has not removed yet (empty when there is
    // none): a failed dir_open leaves its work file on disk until the level reuses it.
    std::string work_path;
};

struct {
    int depth = 0;
    listing levels[listing_levels];
} listing_stack;

bool traces() {
    return debug_level() > 2;
}

// One dir_open while it collects entries.
struct collection {
    listing& level;
    int level_number;
    char* block;
    size_t in_block = 0;
    long flushed = 0;  // records written to the work file
    FILE* work = nullptr;
    long result = 0;
};

bool is_relative(const std::string& path) {
    bool lettered =
        path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z');
    return !path.empty() && path[0] != '/' && path[0] != '\\' && !lettered;
}

// "%02d-%05d.dir" with the level and the run number (as a signed 16-bit value) in the
// temp directory. A relative temp directory is taken relative to the listed directory,
// which is current now; made absolute, the path names the same file in dir_close.
std::string work_file_path(int level) {
    char name[32];
    std::snprintf(name, sizeof name, "%02d-%05d.dir", level,
                  static_cast<int>(static_cast<int16_t>(run_number())));
    std::string dir = temp_directory();
    std::string cwd;
    if (is_relative(dir) && current_directory(cwd)) dir = cwd.substr(2) + "/" + dir;
    return dir + "/" + name;
}

// Creates the work file of the level; false (after the message) when it cannot be made.
// Work files are created exclusively: an existing file or link of that name is never
// followed or overwritten, except this level's own leftover from a failed listing.
bool create_work_file(collection& c) {
    if (!c.level.work_path.empty()) {
        file_remove(c.level.work_path.c_str());
        c.level.work_path.clear();
    }
    std::string path = work_file_path(c.level_number);
    // The temp directory is resolved; the name in it is the program's own, used as made.
    size_t name_at = path.rfind('/') + 1;
    std::string host;
    if (resolve_dos_path(std::string_view(path).substr(0, name_at), host)) {
        host += path.substr(name_at);
        c.work = host_file_create_temporary(host.c_str());
    }
    if (c.work) {
        c.level.work_path = host;
        return true;
    }
    if (const char* temp = env_get("TEMP")) {
        std::fprintf(stderr, "dir: TEMP is set to invalid directory: %s\n", temp);
    } else {
        std::fprintf(stderr, "dir: Cannot open work file: %s\n", path.c_str());
    }
    return false;
}

// A work file that could not be written whole (a full temp directory, a file-size limit)
// is of no use to anyone: it goes at once, with a word why the listing failed.
long work_file_not_written(collection& c, long result) {
    std::fprintf(stderr, "dir: Cannot write work file: %s\n", c.level.work_path.c_str());
    fclose_(c.work);
    c.work = nullptr;
    file_remove(c.level.work_path.c_str());
    c.level.work_path.clear();
    return result;
}

void add_entry(collection& c, const char* name) {
    if (c.result < 0) return;  // the search runs to its end; entries after a failure drop
    if (traces()) std::fprintf(stderr, "dir_open: %-14.14s\n", name);
    char* record = c.block + c.in_block * dir_entry_size;
    std::memset(record, 0, dir_entry_size);
    for (size_t k = 0; k < dir_entry_size - 1 && name[k]; ++k) record[k] = ascii_lower(name[k]);
    if (++c.in_block < block_entries) return;
    if (traces()) std::fputs("dir_open: new volume\n", stderr);
    if (!c.work && !create_work_file(c)) {
        c.result = -6;
        return;
    }
    if (block_write(stream_slot(c.work), c.block, block_bytes) != block_bytes) {
        c.result = work_file_not_written(c, -7);
        return;
    }
    c.flushed += block_entries;
    c.in_block = 0;
}

void push(listing& level, char* base, long count) {
    level.base = level.cursor = base;
    level.count = count;
    level.reads = 0;
    ++listing_stack.depth;
}

// Reads `bytes` of the sorted work file into `into`: 0, −7 when it cannot be opened, −8
// when fewer bytes come back.
long read_back(const std::string& path, char* into, size_t bytes) {
    FILE* file = file_reopen_nofollow(path.c_str(), "rb");
    if (!file) return -7;
    size_t got = block_read_full(stream_slot(file), into, bytes);
    fclose_(file);
    return got == bytes ? 0 : -8;
}

// The listing of a directory that needed a work file: the rest of the block goes to it,
// the file is sorted in place and read back into a block of exactly its size.
long finish_with_work_file(collection& c, const char* layout, bool sorted) {
    size_t rest = c.in_block * dir_entry_size;
    if (block_write(stream_slot(c.work), c.block, rest) != rest) {
        return work_file_not_written(c, -5);
    }
    long total = c.flushed + static_cast<long>(c.in_block);
    fclose_(c.work);
    c.work = nullptr;
    mem_free(c.block);
    c.block = nullptr;
    const std::string& path = c.level.work_path;
    // The sort's own failures are reported by the sort; the file is read back either way.
    if (sorted) {
        sort_file(path.c_str(), path.c_str(), static_cast<int16_t>(dir_entry_size), block_bytes,
                  layout, "+");
    }
    size_t bytes = static_cast<size_t>(total) * dir_entry_size;
    char* all = static_cast<char*>(mem_alloc(bytes, "diropen"));
    if (!all) {
        std::fprintf(stderr, "dir_open: Out of memory (%lu)\n", static_cast<unsigned long>(bytes));
        return -8;
    }
    if (long r = read_back(path, all, bytes)) {
        mem_free(all);
        return r;
    }
    file_remove(path.c_str());
    c.level.work_path.clear();
    push(c.level, all, total);
    return total;
}

long list_into(collection& c, const char* path) {
    if (dir_change(path) != 0) return -4;
    long found = list_current_directory([&c](const char* name) { add_entry(c, name); });
    if (found < 1) return -5;
    if (c.result < 0) return c.result;
    char layout[16];
    std::snprintf(layout, sizeof layout, "%dCy", static_cast<int>(dir_entry_size));
    bool sorted = env_get("KENOSORT") == nullptr;
    if (c.work) return finish_with_work_file(c, layout, sorted);
    if (sorted) sort_records(c.block, c.in_block, dir_entry_size, layout, "+");
    push(c.level, c.block, static_cast<long>(c.in_block));
    c.block = nullptr;  // the listing owns it now
    return static_cast<long>(c.in_block);
}

}  // namespace

long dir_open(const char* path) {
    if (listing_stack.depth == listing_levels) {
        std::fprintf(stderr, "dir_open: stack overflow at %d\n", listing_levels);
        return -1;
    }
    listing& level = listing_stack.levels[listing_stack.depth];
    level.count = 0;
    level.reads = 0;
    // The directory is restored exactly as the host names it: on a case-sensitive file
    // system a lowered text could name another directory.
    std::string saved;
    if (!current_directory(saved)) return -2;
    char* block = static_cast<char*>(mem_alloc(block_bytes, "dir_open"));
    if (!block) {
        std::fputs("dir_open: Out of memory\n", stderr);
        return -3;
    }
    collection c{level, listing_stack.depth, block};
    long result = list_into(c, path);
    if (c.work) fclose_(c.work);
    mem_free(c.block);
    change_directory_exact(saved.c_str() + 2);
    return result;
}

int dir_read(char* buffer) {
    if (listing_stack.depth == 0) return -1;
    listing& l = listing_stack.levels[listing_stack.depth - 1];
    ++l.reads;
    if (l.cursor == l.base + l.count * static_cast<long>(dir_entry_size)) return -1;
    std::memcpy(buffer, l.cursor, dir_entry_size);
    l.cursor += dir_entry_size;
    return 0;
}

void dir_rewind() {
    if (listing_stack.depth == 0) return;
    listing& l = listing_stack.levels[listing_stack.depth - 1];
    l.cursor = l.base;
    l.reads = 0;
}

int dir_close() {
    if (listing_stack.depth == 0) return -1;
    listing& l = listing_stack.levels[--listing_stack.depth];
    mem_free(l.base);
    l.base = l.cursor = nullptr;
    l.count = 0;
    l.reads = 0;
    if (!l.work_path.empty()) {
        file_remove(l.work_path.c_str());  // a file that is gone already is no error
        l.work_path.clear();
    }
    return 0;
}

int dir_current(char* buffer) {
    std::string cwd;
    if (!current_directory(cwd) || cwd.size() > path_max) return -1;
    // Only the drive letter is lowered: the host path's case names its directories.
    for (size_t k = 0; k < 2; ++k) cwd[k] = ascii_lower(cwd[k]);
    std::memcpy(buffer, cwd.c_str(), cwd.size() + 1);
    return 0;
}

int dir_change(const char* path) {
    std::string target;
    const char* rest = path;
    if (path[0] && path[1] == ':') {
        select_drive(path[0] & 0x1F);  // a failed selection is not reported
        // With a letter the prefix stays, so the path resolves on that drive: another
        // drive than the host's fails instead of entering a host directory.
        bool lettered = (path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z';
        if (lettered) target.append(path, 2);
        rest = path + 2;
    }
    target.append(*rest ? rest : "/");
    return change_directory(target.c_str());
}
