#include "platform/case_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/ascii.h"
#include "platform/shared_folders.h"

namespace {

// The lower-case spelling of `name` with the capitals that bit k of `upper` gives to byte k.
std::string with_case(std::string_view name, uint32_t upper) {
    std::string out(name);
    for (size_t k = 0; k < out.size(); ++k) {
        out[k] = ascii_lower(out[k]);
        if (k < 31 && (upper >> k & 1)) out[k] = ascii_upper(out[k]);
    }
    return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// True when the entry exists and case matching may take it in the folder of status
// `folder`: in a shared folder, another user's planted name never stands for the one typed.
bool pickable(const std::string& path, const struct stat& folder) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && owner_trusted_in(folder, st.st_uid);
}

// An index's entry whose bit 31 is set keeps its name whole in `spellings`, at the place
// the other bits give.
constexpr uint32_t spelled = 0x80000000u;

// The hash of a name's lower-case form, eight bytes at a time: each word turned by its
// place and folded in, then mixed once. The words do not wait on one another, so a name
// costs a few cycles, and a listing of a million names a few milliseconds.
uint64_t hash_start(size_t length) {
    return 0x9E3779B97F4A7C15ull * (length + 1);
}
uint64_t hash_step(uint64_t h, uint64_t word, size_t k) {
    return h ^ std::rotl(word, static_cast<int>(k * 19 % 64));
}
uint32_t hash_end(uint64_t h) {
    h *= 0xFF51AFD7ED558CCDull;
    return static_cast<uint32_t>(h >> 32 ^ h);
}

// Calls visit(word, at) for the words of a text of n bytes as they lie in memory, at 0, 8,
// …; where n is no multiple of 8 the last one holds zeros after the text (it is read as
// the text's last 8 bytes, moved to its place). A name is lowered and hashed in these words.
template <typename Visit>
void each_word(const char* text, size_t n, Visit visit) {
    uint64_t w = 0;
    if (n < 8) {
        std::memcpy(&w, text, n);
        visit(w, 0);
        return;
    }
    size_t at = 0;
    for (; at + 8 <= n; at += 8) {
        std::memcpy(&w, text + at, 8);
        visit(w, at);
    }
    if (at < n) {
        std::memcpy(&w, text + n - 8, 8);
        const int moved = static_cast<int>(8 * (8 - (n - at)));
        visit(std::endian::native == std::endian::little ? w >> moved : w << moved, at);
    }
}

// After this many lookups an index is sorted by hash; before, each lookup reads it whole,
// which costs less than sorting it for a few names.
constexpr long lookups_before_sorting = 8;

// The indexes of the directories read last, the newest at the end. A listing and the names
// it selects, the program's own files and the current directory's: a few are enough.
constexpr size_t indexes_kept = 4;
std::vector<case_index>& kept() {
    static auto& indexes = *new std::vector<case_index>;
    return indexes;
}

}  // namespace

uint32_t folded_hash(std::string_view name) {
    uint64_t h = hash_start(name.size());
    each_word(name.data(), name.size(), [&](uint64_t w, size_t at) {
        h = hash_step(h, w | ascii_capitals(w) >> 2, at / 8);  // 0x80 >> 2 lowers a capital
    });
    return hash_end(h);
}

bool lowered_name::lower(const char* name, size_t length) {
    uint64_t any = 0;
    each_word(name, length, [&](uint64_t w, size_t at) {
        const uint64_t highs = ascii_capitals(w);
        any |= highs;
        highs_[at / 8] = highs;
        w |= highs >> 2;  // 0x80 >> 2: the bit that lowers a capital
        std::memcpy(text + at, &w, 8);
    });
    capitals = 0;
    if (any != 0) index_words(length);  // most names of most directories hold none
    // A last word shorter than 8 bytes ends the text with its zeros already.
    if (length % 8 == 0) text[length] = '\0';
    return any != 0;
}

void lowered_name::index_words(size_t length) {
    // The words just written are read as they were written, which costs no wait.
    uint64_t h = hash_start(length);
    for (size_t at = 0; at < length; at += 8) {
        uint64_t low;
        std::memcpy(&low, text + at, 8);
        h = hash_step(h, low, at / 8);
        // The capitals' high bits gathered into one bit a byte, byte j of the word at bit j.
        const uint64_t highs = highs_[at / 8];
        const uint64_t ordered =
            std::endian::native == std::endian::big ? __builtin_bswap64(highs) : highs;
        const uint64_t bits = ((ordered >> 7) * 0x0102040810204080ull) >> 56;
        capitals |= at < 56 ? bits << at : uint64_t{bits != 0} << 63;
    }
    hash = hash_end(h);
}

bool case_index::entry_list::grow() {
    if (incomplete_) return false;  // one entry left out: the list tells nothing more
    if (blocks_.empty() || in_last() == capacity_of(blocks_.size() - 1)) {
        growing_block block(capacity_of(blocks_.size()) * sizeof(entry));
        if (!block.data()) {
            incomplete_ = true;
            return false;
        }
        blocks_.push_back(std::move(block));
        next_ = first_of_last();
    }
    if (!blocks_.back().reserve((in_last() + 1) * sizeof(entry))) {
        incomplete_ = true;
        return false;
    }
    end_ = first_of_last() +
           std::min(capacity_of(blocks_.size() - 1), blocks_.back().usable() / sizeof(entry));
    return true;
}

const case_index::entry& case_index::entry_list::operator[](size_t k) const {
    const size_t block =
        k < first_block_entries ? 0 : 1 + (k - first_block_entries) / block_entries;
    const size_t at = k < first_block_entries ? k : (k - first_block_entries) % block_entries;
    return reinterpret_cast<const entry*>(blocks_[block].data())[at];
}

case_index::case_index(const struct stat& dir)
    : device_(dir.st_dev), inode_(dir.st_ino), mtime_(dir.st_mtim) {}

void case_index::add(const char* name, size_t length, const lowered_name& lowered) {
    // A capital past the bits of `upper`: the name is kept whole.
    if (lowered.capitals >> 31 != 0) {
        entries_.push_back({lowered.hash, spelled | static_cast<uint32_t>(spellings_.size())});
        spellings_.emplace_back(name, length);
        return;
    }
    entries_.push_back({lowered.hash, static_cast<uint32_t>(lowered.capitals)});
}

bool case_index::of(const struct stat& dir) const {
    return device_ == dir.st_dev && inode_ == dir.st_ino;
}

bool case_index::current(const struct stat& dir) const {
    return of(dir) && !entries_.incomplete() && mtime_.tv_sec == dir.st_mtim.tv_sec &&
           mtime_.tv_nsec == dir.st_mtim.tv_nsec;
}

std::vector<uint32_t> case_index::places_of(uint32_t hash) {
    std::vector<uint32_t> places;
    if (++lookups_ > lookups_before_sorting && by_hash_.empty() && !entries_.empty()) {
        by_hash_.resize(entries_.size());
        for (uint32_t k = 0; k < by_hash_.size(); ++k) by_hash_[k] = k;
        std::sort(by_hash_.begin(), by_hash_.end(), [&](uint32_t a, uint32_t b) {
            return entries_[a].hash != entries_[b].hash ? entries_[a].hash < entries_[b].hash
                                                        : a < b;
        });
    }
    if (by_hash_.empty()) {
        // Block by block: a lookup reads the whole index, a few times a run.
        entries_.each_block([&](size_t first, const entry* e, size_t n) {
            for (size_t k = 0; k < n; ++k) {
                if (e[k].hash == hash) places.push_back(static_cast<uint32_t>(first + k));
            }
        });
        return places;
    }
    auto it = std::lower_bound(by_hash_.begin(), by_hash_.end(), hash,
                               [&](uint32_t k, uint32_t h) { return entries_[k].hash < h; });
    for (; it != by_hash_.end() && entries_[*it].hash == hash; ++it) places.push_back(*it);
    return places;
}

bool case_index::find(const std::string& dir, const struct stat& folder, std::string_view name,
                      std::string& found) {
    found.clear();
    const std::vector<uint32_t> places = places_of(folded_hash(name));
    // The name as typed does not exist: only another lower-case form can.
    std::string lowered = with_case(name, 0);
    if (lowered != name && pickable(dir + lowered, folder)) {
        if (!places.empty()) return false;
        found = std::move(lowered);
        return true;
    }
    for (uint32_t k : places) {
        const uint32_t upper = entries_[k].upper;
        std::string candidate =
            upper & spelled ? spellings_[upper & ~spelled] : with_case(name, upper);
        // Another name of the same hash gives a spelling that is not this name's.
        if (equal_ignoring_case(candidate, name) && pickable(dir + candidate, folder)) {
            found = std::move(candidate);
            return true;
        }
    }
    return true;
}

namespace {

// How many spellings of a name are worth looking up one by one instead of reading its
// directory: a lookup costs about as much as reading 256 bytes of the directory.
size_t spellings_worth_testing(const struct stat& dir) {
    return std::clamp<size_t>(static_cast<size_t>(dir.st_size) / 256, 16, 4096);
}

// The spelling of `name` in upper and lower case letters that exists in `dir` (`name`
// itself does not) and may be taken there, or empty when none does, found by looking each
// one up. False when there are more than `limit` spellings, or two may be taken (their
// order is the directory's).
bool find_by_spelling(const std::string& dir, const struct stat& folder, std::string_view name,
                      size_t limit, std::string& found) {
    std::vector<size_t> letters;
    for (size_t k = 0; k < name.size(); ++k) {
        if (ascii_is_letter(name[k])) letters.push_back(k);
    }
    if (letters.size() >= 32 || (size_t{1} << letters.size()) > limit) return false;
    found.clear();
    std::string spelling(name);
    for (uint32_t upper = 0; upper < (uint32_t{1} << letters.size()); ++upper) {
        for (size_t j = 0; j < letters.size(); ++j) {
            char c = ascii_lower(name[letters[j]]);
            spelling[letters[j]] = (upper >> j & 1) ? ascii_upper(c) : c;
        }
        if (spelling == name || !pickable(dir + spelling, folder)) continue;
        if (!found.empty()) return false;
        found = spelling;
    }
    return true;
}

// Reads `dir` (status `folder`) for the first entry, in directory order, that equals
// `name` without regard to case and may be taken; with `index`, every entry read goes
// into it, and the read goes on to the end.
std::string scan_ignoring_case(int handle, const std::string& dir, const struct stat& folder,
                               std::string_view name, case_index* index) {
    std::string found;
    lowered_name lowered;
    read_directory(handle, [&](const char* entry, size_t length) {
        if (index && lowered.lower(entry, length)) index->add(entry, length, lowered);
        if (found.empty() && equal_ignoring_case(name, std::string_view(entry, length)) &&
            pickable(dir + entry, folder)) {
            found = entry;
            if (!index) return false;
        }
        return true;
    });
    return found;
}

// The buffer of directory reads: made usable once, in one call, and then reused.
constexpr size_t directory_buffer_bytes = 64u << 10;
// Never released: the end of the run gives it back.
growing_block& run_directory_buffer = *new growing_block;
bool directory_buffer_busy = false;

}  // namespace

directory_buffer::directory_buffer() {
    block_ = directory_buffer_busy ? &own_ : &run_directory_buffer;
    directory_buffer_busy = true;
    if (!block_->data()) *block_ = growing_block(directory_buffer_bytes);
    if (!block_->reserve(directory_buffer_bytes)) *block_ = growing_block();
}

directory_buffer::~directory_buffer() {
    if (block_ == &run_directory_buffer) directory_buffer_busy = false;
}

long directory_buffer::fill(int handle) {
    if (!block_->data()) return -1;
    return static_cast<long>(getdents64(handle, block_->data(), directory_buffer_bytes));
}

void case_index_keep(case_index&& index) {
    auto& indexes = kept();
    std::erase_if(indexes, [&](const case_index& i) { return i.of_same_directory(index); });
    if (indexes.size() == indexes_kept) indexes.erase(indexes.begin());
    indexes.push_back(std::move(index));
}

bool find_ignoring_case(const std::string& dir, std::string_view name, std::string& found) {
    found.clear();
    const char* path = dir.empty() ? "." : dir.c_str();
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // A name without a letter has no other spelling: as it does not exist, nothing does.
    if (std::none_of(name.begin(), name.end(), ascii_is_letter)) return true;
    case_index* index = nullptr;
    for (case_index& i : kept()) {
        if (i.current(st)) index = &i;
    }
    if (index && index->find(dir, st, name, found)) return true;
    if (!index && find_by_spelling(dir, st, name, spellings_worth_testing(st), found)) {
        return true;
    }
    const int handle = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) return true;
    // A directory read whole is indexed for the next lookups, unless its index is current
    // and could not tell: then the first match ends the read.
    case_index fresh(st);
    found = scan_ignoring_case(handle, dir, st, name, index ? nullptr : &fresh);
    close(handle);
    if (!index) case_index_keep(std::move(fresh));
    return true;
}
