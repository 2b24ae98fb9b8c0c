// Inside platform/ only: which entry of a directory a name stands for when it does not
// exist as written, its first entry in directory order that equals it without regard to
// ASCII case. A directory read once, by a listing or by a lookup, keeps an index of its
// entries that hold capital letters, so that the names a listing produced are opened,
// tested and removed without reading the directory again.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

// The names of a directory read, each lowered in turn.
class lowered_name {
  public:
    // Lowers `name` into `text`, a word of 8 bytes at a time: true when it holds a capital,
    // and then `capitals` and `hash` tell of it.
    bool lower(const char* name, size_t length);
    char text[name_max + 1];  // the name, then zeros to its next 8 bytes (one at least)
    uint64_t capitals = 0;    // bit j: byte j below 56 is a capital; bit 63: one at 56 or after
    uint32_t hash = 0;        // folded_hash(text)

  private:
    // `capitals` and `hash` of the name just lowered into `text`.
    void index_words(size_t length);
    uint64_t highs_[(name_max + 8) / 8];  // the capitals of each word, as ascii_capitals finds them
};

// The entries of one directory that hold capital letters, in directory order, gathered
// while the directory is read. Entries without capitals are their own lower-case form,
// which a lookup tests directly.
class case_index {
  public:
    // For the directory of status `dir`, taken before its first entry is read: a change
    // during the read makes the index stale at once.
    explicit case_index(const struct stat& dir);

    // One entry that holds capitals, as the directory read gives it, after `lowered` read it.
    void add(const char* name, size_t length, const lowered_name& lowered);

    // True when this is the index of the directory of status `dir`, or of the same
    // directory as `other`.
    bool of(const struct stat& dir) const;
    bool of_same_directory(const case_index& other) const {
        return device_ == other.device_ && inode_ == other.inode_;
    }
    // True when, besides, no entry was added, removed or renamed there since it was read.
    bool current(const struct stat& dir) const;

    // The entry of the directory `dir` (its host path, status `folder`) that `name` stands
    // for, or empty when there is none; false when the index cannot tell: the name's
    // lower-case form exists beside indexed entries of its hash (case twins, whose order
    // only the directory gives).
    bool find(const std::string& dir, const struct stat& folder, std::string_view name,
              std::string& found);

  private:
    struct entry {
        uint32_t hash;   // of the name's lower-case form
        uint32_t upper;  // bit k: byte k is a capital; with bit 31, a place in spellings_
    };
    // The places of the entries of a hash, in directory order.
    std::vector<uint32_t> places_of(uint32_t hash);

    // The entries, in blocks that grow as they fill: a listing of a million names takes
    // no page fault for each page of its index.
    class entry_list {
      public:
        // The usual way is inline: room in the last block, made usable already.
        void push_back(const entry& e) {
            if (next_ == end_ && !grow()) return;
            std::memcpy(next_++, &e, sizeof(entry));
        }
        const entry& operator[](size_t k) const;
        // Calls visit(first, entries, n) for each block in order: its entries are those of
        // places first … first + n − 1.
        template <typename Visit>
        void each_block(Visit visit) const {
            size_t first = 0;
            for (size_t b = 0; b < blocks_.size(); ++b) {
                const size_t n = b + 1 == blocks_.size() ? in_last() : capacity_of(b);
                visit(first, reinterpret_cast<const entry*>(blocks_[b].data()), n);
                first += n;
            }
        }
        size_t size() const {
            return blocks_.empty() ? 0 : entries_before(blocks_.size() - 1) + in_last();
        }
        bool empty() const { return size() == 0; }
        // True when an entry was left out for want of memory: the list does not tell.
        bool incomplete() const { return incomplete_; }

      private:
        // Room for one more entry: false, and the list incomplete, where there is none.
        bool grow();
        // The first block small, for the many directories that do not fill it.
        static constexpr size_t first_block_entries = size_t{1} << 15;
        static constexpr size_t block_entries = size_t{1} << 20;
        // The entries block b takes when full.
        static constexpr size_t capacity_of(size_t b) {
            return b == 0 ? first_block_entries : block_entries;
        }
        // The entries of the full blocks before block b.
        static constexpr size_t entries_before(size_t b) {
            return b == 0 ? 0 : first_block_entries + (b - 1) * block_entries;
        }
        entry* first_of_last() const { return reinterpret_cast<entry*>(blocks_.back().data()); }
        size_t in_last() const { return blocks_.empty() ? 0 : next_ - first_of_last(); }
        std::vector<growing_block> blocks_;
        entry* next_ = nullptr;  // where the next entry goes, in the last block
        entry* end_ = nullptr;   // the end of the room made usable there
        bool incomplete_ = false;
    };

    dev_t device_;
    ino_t inode_;
    timespec mtime_;
    entry_list entries_;
    // Names with a capital beyond the bits of `upper`, whole.
    std::vector<std::string> spellings_;
    // The entries' places sorted by hash, made once lookups are many; empty before.
    std::vector<uint32_t> by_hash_;
    long lookups_ = 0;
};

// The buffer of directory reads: the run's own, made usable once, in one call, or one of
// its own for a read made while the run's is in use.
class directory_buffer {
  public:
    directory_buffer();
    ~directory_buffer();
    directory_buffer(const directory_buffer&) = delete;
    directory_buffer& operator=(const directory_buffer&) = delete;
    // Reads the next entries of the directory open at `handle`: their bytes, 0 after the
    // last, −1 when it cannot be read.
    long fill(int handle);
    const char* data() const { return block_->data(); }

  private:
    growing_block own_;
    growing_block* block_;
};

// Calls visit(name, length) for every entry of the directory open at `handle`, in the
// order the host gives them, until visit returns false: false when the directory cannot be
// read. The entries come through the buffer in large reads.
template <typename Visit>
bool read_directory(int handle, Visit visit) {
    directory_buffer buffer;
    for (;;) {
        const long got = buffer.fill(handle);
        if (got <= 0) return got == 0;
        for (long at = 0; at < got;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer.data() + at);
            if (!visit(e->d_name, std::strlen(e->d_name))) return true;
            at += e->d_reclen;
        }
    }
}

// Keeps the index of a directory just read, in place of an older one of the same directory.
void case_index_keep(case_index&& index);

// The entry of the directory `dir` (a host path ending in '/', or empty for the current
// directory) that `name` (which does not exist as written) stands for, into `found`: the
// first in directory order that equals it without regard to ASCII case and may be taken
// there (in a shared folder, never another user's); empty when there is none. False when
// `dir` is no directory that can be looked at.
bool find_ignoring_case(const std::string& dir, std::string_view name, std::string& found);

// Hash of a name's lower-case form.
uint32_t folded_hash(std::string_view name);
