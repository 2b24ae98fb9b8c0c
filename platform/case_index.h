// Inside platform/ only: which entry of a directory a name stands for when it does not
// exist as written, its first entry in directory order that equals it without regard to
// ASCII case. A directory read once, by a listing or by a lookup, keeps an index of its
// entries that hold capital letters, so that the names a listing produced are opened,
// tested and removed without reading the directory again.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The entries of one directory that hold capital letters, in directory order, gathered
// while the directory is read. Entries without capitals are their own lower-case form,
// which a lookup tests directly.
class case_index {
  public:
    // For the directory of status `dir`, taken before its first entry is read: a change
    // during the read makes the index stale at once.
    explicit case_index(const struct stat& dir);

    // One entry as the directory read gives it.
    void add(const char* name, size_t length);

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

    dev_t device_;
    ino_t inode_;
    timespec mtime_;
    std::vector<entry> entries_;
    // Names with a capital beyond the bits of `upper`, whole.
    std::vector<std::string> spellings_;
    // The entries' places sorted by hash, made once lookups are many; empty before.
    std::vector<uint32_t> by_hash_;
    long lookups_ = 0;
};

// Keeps the index of a directory just read, in place of an older one of the same directory.
void case_index_keep(case_index&& index);

// The entry of the directory `dir` (a host path ending in '/', or empty for the current
// directory) that `name` (which does not exist as written) stands for: the first in
// directory order that equals it without regard to ASCII case and may be taken there (in a
// shared folder, never another user's); empty when there is none.
std::string find_ignoring_case(const std::string& dir, std::string_view name);

// Hash of a name's lower-case form.
uint32_t folded_hash(std::string_view name);
