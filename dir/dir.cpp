// The directory reader. dir_open collects the lowered names of one directory, packed one
// after the other into blocks; its records are as wide as the longest name and its
// terminator. A listing whose records fit in the budget stays in memory and is sorted
// when it is first read: whole for dir_read, or only the names a caller selects for
// dir_select. Both give the same order, as no two lowered names compare equal unless they
// are the same bytes. A larger listing is written as records to a work file in the temp
// directory, sorted there by sort_file and read back a block at a time.
#include "dir/dir.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "sort/sort.h"

namespace {

// Names are packed into blocks, each name as its length byte, its bytes and a NUL, and the
// blocks grow as they fill: the first enough for some 20,000 names, the later ones for some
// 700,000, so that a small directory takes little address space and a large one few blocks.
constexpr size_t first_name_block_bytes = 512u << 10;
constexpr size_t name_block_bytes = 16u << 20;
// A listing over the budget goes to and comes back from its work file in blocks of up to
// this many bytes of records, one write or read each.
constexpr size_t work_block_bytes = 1u << 20;

size_t budget_override = 0;

size_t listing_budget() {
    return budget_override ? budget_override : dir_listing_budget;
}

bool traces() {
    return debug_level() > 2;
}

// The record of a listing, of its work file and of the sort: the lowered name padded with
// NUL bytes to the width. The width is decided here, once, from the listing's longest
// name, and handed to the sort as its arguments say: as the record length, and inside the
// layout, one text field as wide as the record, compared without regard to case, and
// nothing after it ("<width>Cy", with the key list "+").
class record_format {
  public:
    // A record holds the longest name and its NUL, not rounded up: rounded to whole words
    // the records took more memory and sorted more slowly (measured with "*" in a directory
    // of 100,000 names).
    explicit record_format(size_t longest) : width(longest + 1) {
        std::snprintf(layout_, sizeof layout_, "%dCy", static_cast<int>(width));
    }

    // Writes a name into a record: its bytes, then NUL up to the width.
    void put(char* record, const char* name, size_t length) const {
        std::memcpy(record, name, length);
        std::memset(record + length, 0, width - length);
    }

    // Sorts the records of `bytes` bytes at `records`.
    void sort(char* records, size_t bytes) const {
        sort_records(records, bytes / width, width, layout_, key_list);
    }

    // Sorts the work file at `path` in place with the sort's largest budget (a budget below
    // 100), which any budget of the listing would reach: the sort caps its loads at 64 KiB.
    // The sort reports its own failures; the file is read back either way.
    void sort(const std::string& path) const {
        sort_file(path.c_str(), path.c_str(), static_cast<int16_t>(width), 0, layout_, key_list);
    }

    const size_t width;

  private:
    static constexpr const char* key_list = "+";
    char layout_[16];
};

// The records dir_read hands over: as wide as the longest name a listing can hold.
const record_format entry_format(name_max);

// The names of a listing, packed into blocks in the order they were added.
class packed_names {
  public:
    packed_names() = default;
    packed_names(packed_names&& other) noexcept { *this = std::move(other); }
    packed_names& operator=(packed_names&& other) noexcept {
        std::swap(blocks_, other.blocks_);
        std::swap(count_, other.count_);
        std::swap(longest_, other.longest_);
        std::swap(pairs_, other.pairs_);
        return *this;
    }

    // Adds a name in lower case of `length` bytes (cut at name_max); false when no memory
    // is left. A name as the directory reader hands it over (`in_words`) is copied a word of
    // 8 bytes at a time, zeros after it included.
    bool add(const char* name, size_t length, bool in_words = false) {
        length = std::min(length, name_max);
        // Room for the length byte, the name, its NUL, and the zeros of its last word.
        const size_t room = length + 8;
        const size_t needed = blocks_.empty() ? 0 : blocks_.back().used + room;
        if (blocks_.empty() ||
            (needed > blocks_.back().memory.usable() && !blocks_.back().memory.reserve(needed))) {
            if (!add_block() || !blocks_.back().memory.reserve(room)) return false;
        }
        block& b = blocks_.back();
        char* to = b.memory.data() + b.used;
        const size_t first = length == 0 ? 0 : static_cast<unsigned char>(name[0]);
        const size_t pair = first * 256 + length;
        pairs_[pair / 64] |= uint64_t{1} << (pair % 64);
        to[0] = static_cast<char>(length);
        if (in_words) {
            for (size_t k = 0; k < length; k += 8) std::memcpy(to + 1 + k, name + k, 8);
        } else {
            std::memcpy(to + 1, name, length);
        }
        to[length + 1] = '\0';
        b.used += length + 2;
        ++count_;
        longest_ = std::max(longest_, length);
        return true;
    }

    // Calls visit(name, length) for every name in order until it returns false.
    template <typename Visit>
    void each(Visit visit) const {
        for (const block& b : blocks_) {
            const char* bytes = b.memory.data();
            for (size_t at = 0; at < b.used;) {
                size_t length = static_cast<unsigned char>(bytes[at]);
                if (!visit(bytes + at + 1, length)) return;
                at += length + 2;
            }
        }
    }

    void clear() {
        blocks_.clear();
        count_ = 0;
        longest_ = 0;
        pairs_.fill(0);
    }

    long count() const { return count_; }
    record_format format() const { return record_format(longest_); }

    // True when some name begins with the byte `first` (−1: with any) and is `shortest` to
    // `longest` bytes long.
    bool holds(int first, size_t shortest, size_t longest) const {
        if (first < 0 && shortest == 0 && longest >= name_max) return count_ > 0;
        longest = std::min(longest, name_max);
        for (int b = first < 0 ? 0 : first; b <= (first < 0 ? 255 : first); ++b) {
            for (size_t length = shortest; length <= longest; ++length) {
                const size_t pair = static_cast<size_t>(b) * 256 + length;
                if (pairs_[pair / 64] >> (pair % 64) & 1) return true;
            }
        }
        return false;
    }

    // The position of one name, for reading the names one at a time.
    struct cursor {
        size_t block = 0;
        size_t at = 0;
    };
    // The name at `c`, which then moves on; nullptr after the last.
    const char* next(cursor& c) const {
        if (c.block < blocks_.size() && c.at == blocks_[c.block].used) {
            ++c.block;
            c.at = 0;
        }
        if (c.block == blocks_.size()) return nullptr;
        const char* name = blocks_[c.block].memory.data() + c.at + 1;
        c.at += static_cast<unsigned char>(name[-1]) + 2;
        return name;
    }

  private:
    struct block {
        growing_block memory;
        size_t used = 0;
    };

    bool add_block() {
        growing_block memory(blocks_.empty() ? first_name_block_bytes : name_block_bytes);
        if (!memory.data()) return false;
        blocks_.push_back({std::move(memory), 0});
        return true;
    }

    std::vector<block> blocks_;
    long count_ = 0;
    size_t longest_ = 0;
    // Which first bytes (lowered) come with which lengths, one bit for each pair: a
    // selection that no name can pass is not read.
    std::array<uint64_t, 256 * 256 / 64> pairs_{};
};

struct listing {
    packed_names names;  // in the listing's order, unless its sort is pending
    long reads = 0;      // dir_read calls since the listing was opened or rewound
    packed_names::cursor cursor;
    bool sort_pending = false;  // kept in memory to be sorted, not sorted yet
    // The work file this level created and has not removed yet (empty when there is
    // none): a failed dir_open leaves its work file on disk until the level reuses it.
    std::string work_path;
};

struct {
    int depth = 0;
    listing levels[listing_levels];
} listing_stack;

listing& newest() {
    return listing_stack.levels[listing_stack.depth - 1];
}

// Sorts a listing kept in memory as a whole: its names become records, which are sorted
// and packed again in their order.
void put_in_order(listing& l) {
    if (!l.sort_pending) return;
    const record_format format = l.names.format();
    const size_t bytes = static_cast<size_t>(l.names.count()) * format.width;
    growing_block records(bytes);
    if (!records.reserve(bytes)) return;  // read in the order of the search
    char* record = records.data();
    l.names.each([&](const char* name, size_t length) {
        format.put(record, name, length);
        record += format.width;
        return true;
    });
    format.sort(records.data(), bytes);
    packed_names in_order;
    for (size_t at = 0; at < bytes; at += format.width) {
        const char* name = records.data() + at;
        // Read in the order of the search when no memory is left for the sorted copy.
        if (!in_order.add(name, strnlen(name, format.width))) return;
    }
    l.names = std::move(in_order);
    l.sort_pending = false;
}

// One dir_open.
struct collection {
    listing& level;
    int level_number;
    packed_names names;
    FILE* work = nullptr;
};

bool is_relative(const std::string& path) {
    return !path.empty() && path[0] != '/' && path[0] != '\\' && !drive_prefix(path);
}

// "%02d-%05ld.dir" with the level and a run number in the temp directory. A relative temp
// directory is taken relative to the listed directory, which is current now; made
// absolute, the path names the same file in dir_close.
std::string work_file_path(int level, long number) {
    char name[32];
    std::snprintf(name, sizeof name, "%02d-%05ld.dir", level, number);
    std::string dir = temp_directory();
    std::string cwd;
    if (is_relative(dir) && current_directory(cwd)) dir = cwd.substr(2) + "/" + dir;
    return dir + "/" + name;
}

// Creates the work file of the level; false (after the message) when it cannot be made.
// Work files are created exclusively: an existing file or link of that name is never
// followed or overwritten, except this level's own leftover from a failed listing. A
// name that is taken (planted in a shared temp directory, or another run's) is tried
// again under a spare number.
bool create_work_file(collection& c) {
    if (!c.level.work_path.empty()) {
        file_remove(c.level.work_path.c_str(), path_form::host);
        c.level.work_path.clear();
    }
    std::string path, host;
    for (int attempt = 1; !c.work && attempt <= run_number_tries; ++attempt) {
        path = work_file_path(c.level_number, run_number(attempt));
        // The temp directory is resolved; the name in it is the program's own, used as made.
        size_t name_at = path.rfind('/') + 1;
        if (!resolve_dos_path(std::string_view(path).substr(0, name_at), host)) break;
        host += path.substr(name_at);
        c.work = file_create_temporary(host.c_str(), path_form::host);
        if (!c.work && errno != EEXIST) break;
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
    file_remove(c.level.work_path.c_str(), path_form::host);
    c.level.work_path.clear();
    return result;
}

// Records of `width` bytes in one block of the work file.
size_t records_per_block(size_t width) {
    return std::max<size_t>(1, std::min(work_block_bytes, listing_budget()) / width);
}

// Writes the names as records to the work file, a block at a time: 0,
// dir_block_unwritten or dir_last_block_unwritten.
long write_records(collection& c, const record_format& format) {
    const size_t size = records_per_block(format.width) * format.width;
    growing_block block(size);
    if (!block.reserve(size)) return work_file_not_written(c, dir_block_unwritten);
    size_t filled = 0;
    long result = 0;
    c.names.each([&](const char* name, size_t length) {
        format.put(block.data() + filled, name, length);
        filled += format.width;
        if (filled < size) return true;
        if (traces()) std::fputs("dir_open: new volume\n", stderr);
        if (block_write(stream_slot(c.work), block.data(), filled) != filled) {
            result = work_file_not_written(c, dir_block_unwritten);
            return false;
        }
        filled = 0;
        return true;
    });
    if (result == 0 && block_write(stream_slot(c.work), block.data(), filled) != filled) {
        result = work_file_not_written(c, dir_last_block_unwritten);
    }
    return result;
}

// Reads the `count` records of the sorted work file back into `names`: 0,
// dir_work_file_unreadable, dir_read_back_short or dir_no_memory_to_read_back.
long read_back(const std::string& path, long count, const record_format& format,
               packed_names& names) {
    FILE* file = file_reopen_nofollow(path.c_str(), "rb", path_form::host);
    if (!file) return dir_work_file_unreadable;
    const size_t width = format.width;
    const size_t size = records_per_block(width) * width;
    growing_block block(size);
    if (!block.reserve(size)) {
        fclose_(file);
        return dir_read_back_short;
    }
    long result = 0;
    for (long left = count; left > 0 && result == 0;) {
        size_t want = std::min(static_cast<size_t>(left), size / width) * width;
        if (block_read_full(stream_slot(file), block.data(), want) != want) {
            result = dir_read_back_short;
            break;
        }
        for (size_t at = 0; at < want; at += width) {
            const char* name = block.data() + at;
            if (!names.add(name, strnlen(name, width))) {
                std::fprintf(stderr, "dir_open: Out of memory (%lu)\n",
                             static_cast<unsigned long>(static_cast<size_t>(count) * width));
                result = dir_no_memory_to_read_back;
                break;
            }
        }
        left -= static_cast<long>(want / width);
    }
    fclose_(file);
    return result;
}

// The listing of a directory whose records exceed the budget: they go to the work file,
// which is sorted in place and read back.
long finish_with_work_file(collection& c, bool sorted) {
    if (!create_work_file(c)) return dir_work_file_uncreated;
    const record_format format = c.names.format();
    const long total = c.names.count();
    if (long r = write_records(c, format)) return r;
    fclose_(c.work);
    c.work = nullptr;
    c.names.clear();  // the names are in the work file now
    const std::string& path = c.level.work_path;
    if (sorted) format.sort(path);
    if (long r = read_back(path, total, format, c.names)) return r;
    file_remove(path.c_str(), path_form::host);
    c.level.work_path.clear();
    return total;
}

long list_into(collection& c, const char* path) {
    if (dir_change(path) != 0) return dir_cannot_enter;
    bool out_of_memory = false;
    const bool traced = traces();
    long found = list_current_directory([&](const char* name, const char* lowered, size_t length) {
        if (out_of_memory) return;  // the search runs to its end; entries after a failure drop
        if (traced) std::fprintf(stderr, "dir_open: %-14.14s\n", name);
        out_of_memory = !c.names.add(lowered, length, true);
    });
    if (found < 1) return dir_nothing_found;
    if (out_of_memory) {
        std::fputs("dir_open: Out of memory\n", stderr);
        return dir_no_memory;
    }
    const bool sorted = env_get("KENOSORT") == nullptr;
    size_t record_bytes = static_cast<size_t>(c.names.count()) * c.names.format().width;
    if (record_bytes > listing_budget()) return finish_with_work_file(c, sorted);
    c.level.sort_pending = sorted;
    return c.names.count();
}

}  // namespace

long dir_open(const char* path) {
    if (listing_stack.depth == listing_levels) {
        std::fprintf(stderr, "dir_open: stack overflow at %d\n", listing_levels);
        return dir_stack_full;
    }
    listing& level = listing_stack.levels[listing_stack.depth];
    level.reads = 0;
    level.sort_pending = false;
    // The way back is a handle, not a path: a path read again could by then name another
    // directory or none (renamed, a folder above made unsearchable, a case twin).
    const int held = directory_hold_current();
    if (held < 0) return dir_no_current;
    collection c{level, listing_stack.depth, {}};
    long result = list_into(c, path);
    if (c.work) fclose_(c.work);
    directory_return(held);
    if (result >= 0) {
        level.names = std::move(c.names);
        level.cursor = {};
        ++listing_stack.depth;
    }
    return result;
}

int dir_read(char* buffer) {
    if (listing_stack.depth == 0) return -1;
    listing& l = newest();
    ++l.reads;
    put_in_order(l);
    const char* name = l.names.next(l.cursor);
    if (!name) return -1;
    entry_format.put(buffer, name, static_cast<unsigned char>(name[-1]));
    return 0;
}

long dir_select(const std::function<bool(const char* name)>& select,
                const std::function<bool(const char* name)>& take, const dir_selection_hint& hint) {
    if (listing_stack.depth == 0) return 0;
    listing& l = newest();
    if (!l.names.holds(hint.first, hint.shortest, hint.longest)) return 0;
    // The last bytes a name must end with, compared a word at a time, the last word first:
    // a call of memcmp for each name costs some 20 instructions more (callgrind).
    const std::string& last = hint.last;
    const size_t in_word = std::min<size_t>(last.size(), 8);
    const uint64_t last_word = ascii_word(last.data() + last.size() - in_word, 0, in_word);
    auto ends_right = [&](const char* name, size_t length) {
        return length >= last.size() &&
               ascii_word(name + length - in_word, 0, in_word) == last_word &&
               std::memcmp(name + length - last.size(), last.data(), last.size() - in_word) == 0;
    };
    auto selects = [&](const char* name, size_t length) {
        return (hint.first < 0 || static_cast<unsigned char>(name[0]) == hint.first) &&
               length >= hint.shortest && length <= hint.longest && ends_right(name, length) &&
               select(name);
    };
    long handed = 0;
    if (!l.sort_pending) {
        l.names.each([&](const char* name, size_t length) {
            if (!selects(name, length)) return true;
            ++handed;
            return take(name);
        });
        return handed;
    }
    // Only the names selected are sorted: they come out in the order that sorting the
    // whole listing would give them.
    const record_format format = l.names.format();
    growing_block selected;  // made with the first name selected
    size_t bytes = 0;
    l.names.each([&](const char* name, size_t length) {
        if (!selects(name, length)) return true;
        if (!selected.data()) {
            selected = growing_block(static_cast<size_t>(l.names.count()) * format.width);
        }
        // Without memory for another record, the names selected so far are the ones handed.
        if (!selected.reserve(bytes + format.width)) return false;
        format.put(selected.data() + bytes, name, length);
        bytes += format.width;
        return true;
    });
    if (bytes > 0) format.sort(selected.data(), bytes);
    for (size_t at = 0; at < bytes; at += format.width) {
        ++handed;
        if (!take(selected.data() + at)) break;
    }
    return handed;
}

void dir_rewind() {
    if (listing_stack.depth == 0) return;
    listing& l = newest();
    l.cursor = {};
    l.reads = 0;
}

int dir_close() {
    if (listing_stack.depth == 0) return -1;
    listing& l = listing_stack.levels[--listing_stack.depth];
    l.names.clear();
    l.cursor = {};
    l.reads = 0;
    l.sort_pending = false;
    if (!l.work_path.empty()) {
        // A file that is gone already is no error.
        file_remove(l.work_path.c_str(), path_form::host);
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
        if (drive_prefix(path)) target.append(path, 2);
        rest = path + 2;
    }
    target.append(*rest ? rest : "/");
    return change_directory(target.c_str());
}

void dir_listing_budget_override(size_t bytes) {
    budget_override = bytes;
}
