// The map of a rescue: which bytes of the volume a run has read, found bad or not tried yet,
// kept in the mapfile format that rescue tools and their viewers share, so that a run that
// was stopped, however it stopped, can go on where it was.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "runtime/runtime.h"
#include "transfer/engine.h"

namespace {

// The map is written at most once a second while the run goes: a run killed loses a second
// of its work at most, and a rescue of millions of sectors does not rewrite its map for each.
constexpr int64_t save_interval = 100;  // hundredths of a second

bool is_status(char c) {
    return c != '\0' && std::strchr("?*/-+", c) != nullptr;
}

// A number of the map: hexadecimal with 0x, as the format writes it, or decimal.
bool map_number(const char*& text, uint64_t& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 0);
    if (end == text || errno != 0 || *text == '-') return false;
    text = end;
    return true;
}

char map_status(const char*& text) {
    while (*text == ' ' || *text == '\t') ++text;
    char c = *text;
    if (!is_status(c)) return '\0';
    ++text;
    return c;
}

}  // namespace

rescue_map::rescue_map(int64_t (*clock)()) : clock_(clock ? clock : clock_hundredths) {}

rescue_map::~rescue_map() {
    if (stream_) fclose_(stream_);
}

run_end rescue_map::open(const std::string& name, char letter) {
    name_ = name;
    if (drive_backs(letter, name.c_str())) {
        errno = EBUSY;
        return run_end::cannot_create;
    }
    // An existing map is rewritten in place, never through another user's link in a shared
    // folder; a new one is created exclusively.
    stream_ = fopen_(name.c_str(), "rb+");
    if (!stream_ && errno == ENOENT) stream_ = fopen_exclusive(name.c_str());
    if (!stream_) return run_end::cannot_create;
    handle_ = stream_slot(stream_);
    // One run at a time writes a map: a second would write its own over it, and the file
    // the two share.
    if (int taken = handle_try_lock(handle_, true); taken <= 0) {
        if (taken == 0) errno = EBUSY;
        return run_end::cannot_create;
    }
    // A map is a file of text; anything else (a pipe would never end) is no map.
    file_facts facts;
    if (!handle_facts(handle_, facts) || facts.kind != file_kind::regular || !parse()) {
        errno = EINVAL;
        return run_end::cannot_create;
    }
    written_ = facts.size;
    saved_at_ = clock_();
    return run_end::done;
}

// Comment lines and blank lines anywhere; the first other line is the status line (where a
// copy stood, its phase), each later one a block: position, size, status. The blocks follow
// each other without a gap; a map that starts past byte 0 has not tried what lies before.
// Read a line at a time: a file that is no map is told from its first lines.
bool rescue_map::parse() {
    bool status_line = false, valid = true;
    uint64_t end = 0;
    read_lines(stream_, 256, [&](std::string& line, bool whole) {
        const char* p = line.c_str();
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '#' || (*p == '\0' && whole)) return true;
        uint64_t pos = 0, size = 0;
        char status = '\0';
        if (!whole) {
            valid = false;
        } else if (!status_line) {
            valid = map_number(p, pos) && map_status(p);
            status_line = true;
        } else {
            valid = map_number(p, pos) && map_number(p, size) && (status = map_status(p)) &&
                    size > 0 && pos >= end && size <= UINT64_MAX - pos;
            if (valid) {
                if (pos > end) blocks_[end] = {pos - end, '?'};
                blocks_[pos] = {size, status};
                end = pos + size;
            }
        }
        return valid;
    });
    resuming_ = !blocks_.empty();
    return valid;
}

bool rescue_map::same_file(int handle) const {
    file_facts a, b;
    return handle_facts(handle_, a) && handle_facts(handle, b) && a.device == b.device &&
           a.inode == b.inode && a.kind == b.kind;
}

sector_t rescue_map::stretch(sector_t sector, sector_t n, bool& finished) const {
    // The first run of finished blocks from `sector` on that holds a whole sector: the
    // stretch is finished when it begins there, else it ends where that run begins.
    auto it = blocks_.upper_bound(sector * sector_size);
    if (it != blocks_.begin()) --it;
    while (it != blocks_.end()) {
        if (it->second.status != '+') {
            ++it;
            continue;
        }
        uint64_t from = it->first, to = from;
        for (; it != blocks_.end() && it->second.status == '+'; ++it) {
            to = it->first + it->second.size;
        }
        sector_t s = std::max(sector, (from + sector_size - 1) / sector_size);
        sector_t e = to / sector_size;
        if (s < e) {
            finished = s == sector;
            return std::min(n, finished ? e - s : s - sector);
        }
    }
    finished = false;
    return n;
}

// The bytes the map covers, from 0 to the end of its last block.
uint64_t rescue_map::covered() const {
    return blocks_.empty() ? 0 : blocks_.rbegin()->first + blocks_.rbegin()->second.size;
}

void rescue_map::reach(sector_t end) {
    uint64_t to = end * sector_size;
    uint64_t now = covered();
    if (now < to) mark(now / sector_size, end - now / sector_size, '?');
}

void rescue_map::mark(sector_t first, sector_t n, char status) {
    if (n == 0) return;
    const uint64_t from = first * sector_size, to = (first + n) * sector_size;
    // The blocks cut at both ends of the range, which then takes one block of its own.
    auto cut_at = [&](uint64_t at) {
        auto it = blocks_.upper_bound(at);
        if (it == blocks_.begin()) return;
        --it;
        uint64_t end = it->first + it->second.size;
        if (it->first == at || end <= at) return;
        blocks_[at] = {end - at, it->second.status};
        it->second.size = at - it->first;
    };
    uint64_t end = covered();
    if (end < from) blocks_[end] = {from - end, '?'};
    cut_at(from);
    cut_at(to);
    blocks_.erase(blocks_.lower_bound(from), blocks_.lower_bound(to));
    auto it = blocks_.emplace(from, block{to - from, status}).first;
    // Neighbours of the same status become one block.
    auto next = std::next(it);
    if (next != blocks_.end() && next->second.status == status) {
        it->second.size += next->second.size;
        blocks_.erase(next);
    }
    if (it != blocks_.begin()) {
        auto before = std::prev(it);
        if (before->second.status == status) {
            before->second.size += it->second.size;
            blocks_.erase(it);
        }
    }
    changed_ = true;
}

bool rescue_map::save(bool last) {
    if (failed_ || !stream_) return !failed_;
    int64_t now = clock_();
    if (!last && (!changed_ || now - saved_at_ < save_interval)) return true;
    saved_at_ = now;
    changed_ = false;
    std::string text =
        "# Rescue map of sectr: byte positions and sizes on the drive\n"
        "# current_pos  current_status  current_pass\n";
    char line[80];
    uint64_t end = covered();
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "     %c               1\n", end,
                  last ? '+' : '?');
    text += line;
    text += "#      pos        size  status\n";
    for (const auto& [pos, b] : blocks_) {
        std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", pos, b.size,
                      b.status);
        text += line;
    }
    // The map is rewritten in place by one write: a shorter text is followed by a comment
    // that covers what the longer one left, so that a run stopped at any moment leaves a map
    // whole, and the file is cut to the text only when the run ends.
    const size_t length = text.size();
    if (length < written_) {
        size_t pad = written_ - length;
        if (pad > 1) {
            text += '#';
            text.append(pad - 2, ' ');
        }
        text += '\n';
    }
    if (block_write_full(handle_, text.data(), text.size(), 0) != text.size()) failed_ = true;
    written_ = text.size();
    if (last && !failed_ && length < written_) {
        failed_ = !handle_seek(handle_, length) || handle_cut(handle_) != 0;
        written_ = length;
    }
    return !failed_;
}

run_end rescue_map::close() {
    save(true);
    if (stream_ && fclose_(stream_) != 0) failed_ = true;
    stream_ = nullptr;
    return failed_ ? run_end::file_not_written : run_end::done;
}
