// The external merge sort. The input is cut into memory loads; one load is sorted in
// memory, several go to work files in the temp directory and are merged into the output.
// When there are more loads than work files can be open, each work file takes a slice of
// consecutive loads and is sorted in place by a nested call before the merge.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/runtime.h"
#include "sort/sort.h"
#include "sort/sort_internal.h"

namespace {

// -1 between sorts, 0 in the outermost call, n in a call nested n deep.
int sort_level = -1;
// Bytes of one memory load, set by the outermost call; nested calls read it.
int64_t srtramsize = 0;
// The memory load and, during merges, the merge slots; owned by the outermost call.
char* sort_ram = nullptr;

constexpr long max_work_files = 20;
constexpr int64_t largest_load = 65512;
constexpr long space_margin = 10000;
// Read-ahead of one work file during the merge (records are taken from it one by one).
constexpr size_t merge_read_ahead = 16384;
// Bytes of merged records gathered before one write to the output.
constexpr size_t merge_write_behind = 65536;
// The read-ahead of every work file and the write-behind of the output: one block for the
// whole sort, made with sort_ram when merges will follow. A block made and released by
// every merge would be mapped in and cleared again each time.
constexpr size_t merge_area_size = max_work_files * merge_read_ahead + merge_write_behind;
char* merge_area = nullptr;

// One call's quantities under the names that the traces and the error report print.
struct sort_call {
    const char* input = "";
    const char* output = "";
    long nch = 0;
    int32_t maxram = 0;
    const char* layout = "";
    const char* key_list = "";
    long nsi = 0, nli = 0, nra = 0, nli_ = 0, nwk = 0, nwk_ = 0, ngr = 0, nrd_ = 0;
    long iwk = 0, iwk_ = 0, igr = 0, ili = 0, cfi = 0, i = 0, i1 = 0, ret = 0;
    unsigned long nrd = 0;
    long number = 0;     // the run number in the names of this call's work files
    std::string prefix;  // the temp directory followed by '/', as the messages show it
    // The same resolved once: the names the sort makes in it are host paths that need no
    // resolution of their own. Empty when the temp directory names no host directory.
    std::string host_prefix;
    FILE* in = nullptr;
    FILE* out = nullptr;
    FILE* fwrk[max_work_files] = {};
    // Work files 0 … reserved − 1 were made by the probe for the split, which has begun
    // to fill those below `started`.
    long reserved = 0, started = 0;
    bool rewrite = false;  // the output is the input, written over in place
};

// The first 8 bytes of a record as text for the traces ("%-8.8s" never reads past them).
struct record_text {
    char text[9];
    record_text(const char* record, long nch) {
        size_t n = nch < 8 ? static_cast<size_t>(nch) : 8;
        std::memcpy(text, record, n);
        text[n] = '\0';
    }
};

// A class-L trace. The threshold is asked first: at the default thresholds every trace
// of the sort is suppressed, and then costs no test of the log stream.
void trace(int16_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace(int16_t level, const char* format, ...) {
    if (!log_passes('L', level)) return;
    va_list args;
    va_start(args, format);
    std::string text = format_text_v(format, args);
    va_end(args);
    log_message('L', level, "%s", text.c_str());
}

unsigned long address(const void* p) {
    return reinterpret_cast<unsigned long>(p);
}

void progress(const char* fmt, long a = 0, long b = 0) {
    if (sort_level == 0 && xbatch() == 1) std::fprintf(stderr, fmt, a, b);
}

std::string work_file(const sort_call& c, long g) {
    return format_text("srt%05ld.%c%02ld", c.number, static_cast<char>('a' + sort_level), g);
}

std::string work_name(const sort_call& c, long g) {
    return c.prefix + work_file(c, g);
}

// Creates work file g; nullptr with errno when it cannot be made.
FILE* create_work_file(const sort_call& c, long g) {
    if (c.host_prefix.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    return file_create_temporary((c.host_prefix + work_file(c, g)).c_str(), path_form::host);
}

void remove_work_file(const sort_call& c, long g) {
    file_remove((c.host_prefix + work_file(c, g)).c_str(), path_form::host);
}

// The outermost call's files are the caller's; a nested call's input and output are its
// caller's work file, opened without following a symbolic link.
FILE* open_sort_file(const char* name, const char* mode) {
    return sort_level == 0 ? fopen_(name, mode) : file_reopen_nofollow(name, mode, path_form::dos);
}

// The output is created, or, when it is the input and holds whole records only (always so
// for a nested call), written over in place: the sorted records fill it exactly. A file
// cut to nothing and written again gets its blocks allocated when it is closed (ext4),
// and removing it then waits for the device to discard them.
FILE* open_output(sort_call& c) {
    return open_sort_file(c.output, c.rewrite ? "rb+" : "wb");
}

void close_stream(FILE*& stream) {
    if (stream) fclose_(stream);
    stream = nullptr;
}

// Closes and removes the probe's work files first … end − 1.
void remove_probe_files(sort_call& c, long first, long end) {
    for (long g = first; g < end; ++g) {
        close_stream(c.fwrk[g]);
        remove_work_file(c, g);
        trace(2, "sort_file: Closing/removing fwrk[%2ld] '%s'", g, work_name(c, g).c_str());
    }
}

// Free bytes of a drive in full width; −1 for no drive letter, −2 when unknown.
int64_t drive_free(char letter) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    if (letter < 'A' || letter > 'Z') letter = current_drive_letter();
    if (letter < 'A' || letter > 'Z') return -1;
    int64_t bytes = drive_free_bytes(letter - 'A' + 1);
    return bytes < 0 ? -2 : bytes;
}

std::string detail_lines(const sort_call& c) {
    return format_text("LEVEL %d in %s< (%ld bytes) out %s< nch %ld\n", sort_level, c.input, c.nsi,
                       c.output, c.nch) +
           format_text("nra %ld nwk %ld nwk_ %ld ngr %ld nli %ld nli_ %ld\n", c.nra, c.nwk, c.nwk_,
                       c.ngr, c.nli, c.nli_) +
           format_text(
               "nrd %lu nrd_ %ld cfi %ld iwk %ld iwk_ %ld igr %ld ili %ld ret %ld i %ld i1 %ld\n",
               c.nrd, c.nrd_, c.cfi, c.iwk, c.iwk_, c.igr, c.ili, c.ret, c.i, c.i1);
}

// The error report: the message and the state on standard error and in "sort_fil.er".
// Returns the call's result: the nested result when a nested call failed, else −5.
int report(sort_call& c, const std::string& message) {
    std::string details = detail_lines(c);
    std::fputs(message.c_str(), stderr);
    std::fputs("Details after error:\n", stderr);
    std::fputs(details.c_str(), stderr);
    // An output written in place keeps what was written, as a created one would.
    if (c.out && c.rewrite) handle_cut(stream_slot(c.out));
    close_stream(c.out);
    // Never through a link: in a directory others can write, one planted there would
    // otherwise take the report wherever it points.
    FILE* file = file_reopen_nofollow("sort_fil.er", "wb", path_form::dos);
    if (!file) {
        std::fprintf(stderr, "Cannot open '%s' (%s)\n", "sort_fil.er", std::strerror(errno));
    } else {
        std::fprintf(file, "ERROR: %s", message.c_str());
        std::fputs("Details:\n", file);
        std::fputs(details.c_str(), file);
        fclose_(file);
    }
    return c.ret ? static_cast<int>(c.ret) : -5;
}

// Takes records from one work file through a read-ahead buffer; a read error counts as
// the end of the file, as it does for a direct read.
struct work_reader {
    int handle = -1;
    char* buffer = nullptr;
    size_t size = merge_read_ahead;
    size_t pos = 0, len = 0;

    // Up to n bytes into dest; the count delivered (short only at the end of the file).
    size_t read(char* dest, size_t n) {
        size_t got = 0;
        while (got < n) {
            if (pos == len) {
                if (n - got >= size) {
                    uint32_t r = block_read(handle, dest + got, n - got);
                    if (r == 0) break;
                    got += r;
                    continue;
                }
                len = block_read(handle, buffer, size);
                pos = 0;
                if (len == 0) break;
            }
            size_t take = std::min(n - got, len - pos);
            std::memcpy(dest + got, buffer + pos, take);
            pos += take;
            got += take;
        }
        return got;
    }
};

// Steps up to the split: sizes, input, work directory, probe, regrouping, sort RAM.
int prepare(sort_call& c) {
    if (c.nch < 1) return -6;
    int64_t size = file_status_size(c.input);
    if (size < 1) return -1;
    c.nsi = static_cast<long>(size - size % c.nch);
    c.rewrite = size == c.nsi && std::strcmp(c.input, c.output) == 0;
    c.nli = c.nsi / c.nch;
    c.nra = static_cast<long>(srtramsize);
    // A nested call may find srtramsize enlarged for the merge slots to a size that is no
    // whole number of records; its loads are the whole records that fit.
    if (sort_level > 0) c.nra -= c.nra % c.nch;
    c.nli_ = c.nra / c.nch;
    if (c.nra < 1) return -7;
    c.nwk = (c.nsi - 1) / c.nra + 1;

    c.in = open_sort_file(c.input, "rb");
    if (!c.in) {
        std::fprintf(stderr, "Cannot open input file '%s' (%s)\n", c.input, std::strerror(errno));
        return -1;
    }
    trace(1, "sort_file: nsi %ld srtramsize %ld", c.nsi, c.nra);

    // TEMP set but empty is set too: the space of the current drive is looked at.
    if (const char* temp = env_get("TEMP")) {
        // A value without a drive prefix is a host path: the host drive C. The message shows
        // the value's first character as written.
        bool lettered = ((temp[0] | 0x20) >= 'a' && (temp[0] | 0x20) <= 'z') && temp[1] == ':';
        int64_t free = drive_free(lettered ? temp[0] : current_drive_letter());
        long need = c.nsi + space_margin;
        if (need >= free) {
            std::fprintf(stderr, "Change %s: Not enough space on drive %c: (need %ld bytes)\n",
                         "TEMP", temp[0], need);
            return -2;
        }
    }
    c.prefix = temp_directory() + "/";
    if (!resolve_dos_path(c.prefix, c.host_prefix)) c.host_prefix.clear();

    // Probe how many work files can be open at once. A nested call also keeps its merge
    // slots within the sort RAM that the outermost call sized.
    long limit = std::min(c.nwk, max_work_files);
    if (sort_level > 0) limit = std::min<long>(limit, static_cast<long>(srtramsize / (c.nch + 1)));
    std::string failed;
    int error = 0;
    for (int attempt = 1;; ++attempt) {
        c.number = run_number(attempt);
        c.nwk_ = 0;
        for (long g = 0; g < limit; ++g) {
            c.fwrk[g] = create_work_file(c, g);
            if (!c.fwrk[g]) {
                failed = work_name(c, g);
                error = errno;
                break;
            }
            trace(2, "sort_file: opened '%s' fwrk[%ld]", work_name(c, g).c_str(), g);
            c.nwk_ = g + 1;
        }
        // A name that is taken (planted in a shared temp directory, or another run's) is
        // no limit of the platform: the files made under this number go, and the probe
        // starts again under another.
        if (error != EEXIST || attempt == run_number_tries) break;
        remove_probe_files(c, 0, c.nwk_);
        error = 0;
    }
    const long probed = c.nwk_;
    // One work file for several loads would hand a nested call the same input again:
    // that is a failure to open the second work file.
    const bool refused = c.nwk_ == 0 || (c.nwk_ == 1 && c.nwk > 1);
    if (!refused) {
        c.ngr = (c.nwk - 1) / c.nwk_ + 1;
        if (c.ngr > 1) {
            // The fewest work files of ngr loads each that hold the input.
            c.nwk_ = (c.nli - 1) / (c.nli_ * c.ngr) + 1;
            c.ngr = (c.nwk - 1) / c.nwk_ + 1;
            trace(1, "sort_file: recheck: nwk %ld nwk_ %ld ngr %ld", c.nwk, c.nwk_, c.ngr);
        }
    }
    // The probe's files that the split will fill stay open, empty, under the names the
    // split would give them again; the others are removed at once.
    c.reserved = refused || c.nwk == 1 ? 0 : c.nwk_;
    remove_probe_files(c, c.reserved, probed);
    if (refused) {
        return report(c, format_text("sort_file: Could not open '%s' (%s)\n", failed.c_str(),
                                     std::strerror(error)));
    }

    if (sort_level == 0) {
        int64_t slots = (c.nch + 1) * static_cast<int64_t>(c.nwk_);
        if (slots > srtramsize) srtramsize = slots;
        sort_ram = static_cast<char*>(mem_alloc(static_cast<size_t>(srtramsize), "sort_file2"));
        trace(1, "sort_file: Got %ld bytes sort RAM at %lx", static_cast<long>(srtramsize),
              address(sort_ram));
        if (!sort_ram) return -3;
        if (c.nwk > 1) merge_area = static_cast<char*>(mem_alloc(merge_area_size, "sort_file1"));
        if (c.nwk > 1 && !merge_area) return -3;
    }
    trace(1, "sort_file: ngr %ld nwk_ %ld nwk %ld nra %ld nli %ld nli_ %ld", c.ngr, c.nwk_, c.nwk,
          c.nra, c.nli, c.nli_);
    c.nrd_ = c.nsi % c.nra ? c.nsi % c.nra : c.nra;
    return 0;
}

// Cuts the input into loads: sorted loads into work files (or the output for a single
// load), or slices of ngr unsorted loads when nested sorts follow.
int split(sort_call& c) {
    const size_t nch = static_cast<size_t>(c.nch);
    for (long g = 0; c.iwk < c.nwk; ++g) {
        c.iwk_ = g;
        progress("SPLIT %2ld of %2ld\r", g + 1, c.nwk_);
        std::string name = c.nwk > 1 ? work_name(c, g) : std::string(c.output);
        FILE*& dest = c.nwk > 1 ? c.fwrk[g] : c.out;
        if (c.nwk > 1) {
            // The probe made it; a new file needs no rewind.
            c.started = g + 1;
            trace(2, "sort_file: iwk %ld opened '%s' fwrk[%ld]", c.iwk, name.c_str(), g);
        }
        for (c.igr = 0; c.igr < c.ngr && c.iwk < c.nwk; ++c.igr) {
            long n = c.iwk + 1 == c.nwk ? c.nrd_ : c.nra;
            c.nrd = block_read(stream_slot(c.in), sort_ram, static_cast<size_t>(n));
            c.i = static_cast<long>(c.nrd);
            trace(3, "sort_file: read (%s,%-8.8s,%ld) = %lu", c.input,
                  record_text(sort_ram, c.nch).text, n, c.nrd);
            if (c.nrd != static_cast<unsigned long>(n)) {
                return report(c, format_text("Input read error %lu/%ld", c.nrd, n));
            }
            ++c.iwk;
            if (c.ngr < 2)
                sort_records(sort_ram, static_cast<size_t>(n) / nch, nch, c.layout, c.key_list);
            if (c.nwk == 1) {
                // The output is created only now that the whole input is in memory, so it
                // may be the input itself.
                dest = open_output(c);
                if (!dest) {
                    return report(c, format_text("Cannot open output file '%s' (%s) [%ld]\n",
                                                 c.output, std::strerror(errno), g));
                }
                trace(2, "sort_file: iwk %ld opened '%s' fwrk[%ld]", c.iwk, c.output, g);
            }
            uint32_t written = block_write(stream_slot(dest), sort_ram, static_cast<size_t>(n));
            c.i = written;
            trace(3, "sort_file: write(%s,%-8.8s,%ld) = %u", name.c_str(),
                  record_text(sort_ram, c.nch).text, n, written);
            if (written != static_cast<unsigned long>(n)) {
                return report(c,
                              format_text("sort_file: Output write error1 %u/%ld\n", written, n));
            }
        }
        // A work file of sorted loads stays open for the merge, which rewinds it; a slice
        // of unsorted loads is opened again by its nested sort.
        if (c.nwk == 1 || c.ngr > 1) close_stream(dest);
    }
    close_stream(c.in);
    return 0;
}

// Sorts every slice of loads in place, one nesting level down.
int sort_slices(sort_call& c) {
    if (c.ngr < 2) return 0;
    for (long g = 0; g < c.nwk_; ++g) {
        c.iwk_ = g;
        progress("SORT  %2ld of %2ld\r", g + 1, c.nwk_);
        std::string name = work_name(c, g);
        int r = sort_file(name.c_str(), name.c_str(), static_cast<int16_t>(c.nch), c.maxram,
                          c.layout, c.key_list);
        if (r != 0) {
            c.ret = r;
            return report(
                c, format_text("sort_file: Error '%d' during sub sort of '%s'\n", r, name.c_str()));
        }
    }
    return 0;
}

// Moves the record of slot 0 to its place among slots 1 … active − 1, which are in order,
// after the slots whose records sort equal to it.
void place_first_slot(char* slots, long active, size_t slot, char* held) {
    long low = 1, high = active;  // the first slot whose record sorts after slot 0's
    while (low < high) {
        long middle = low + (high - low) / 2;
        if (compare_records(slots + middle * slot, slots) > 0) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    if (low == 1) return;
    std::memcpy(held, slots, slot);
    std::memmove(slots, slots + slot, slot * static_cast<size_t>(low - 1));
    std::memcpy(slots + (low - 1) * slot, held, slot);
}

// Merges the sorted work files into the output through one slot per active work file:
// the record followed by the work file's index byte, re-sorted after every record written.
int merge(sort_call& c) {
    const size_t nch = static_cast<size_t>(c.nch);
    const size_t slot = nch + 1;
    c.out = open_output(c);
    if (!c.out) {
        std::fprintf(stderr, "Cannot open output file '%s' (%s)\n", c.output, std::strerror(errno));
        return -4;
    }
    const int out = stream_slot(c.out);
    trace(1, "sort_file: h %d (%s)", out, c.output);
    progress("MERGING ...     \r");

    work_reader readers[max_work_files];
    for (long g = 0; g < c.nwk_; ++g) {
        std::string name = work_name(c, g);
        // Its handle is rewound: the stream itself is never read.
        if (c.fwrk[g]) {
            handle_seek(stream_slot(c.fwrk[g]), 0);
        } else {
            c.fwrk[g] = file_reopen_nofollow((c.host_prefix + work_file(c, g)).c_str(), "rb",
                                             path_form::host);
        }
        if (!c.fwrk[g]) {
            return report(c, format_text("sort_file: Cannot reopen '%s' (%s)\n", name.c_str(),
                                         std::strerror(errno)));
        }
        trace(1, "sort_file: iwk_ %ld h %d (%s)", g, stream_slot(c.fwrk[g]), name.c_str());
        readers[g].handle = stream_slot(c.fwrk[g]);
        readers[g].buffer = merge_area + g * merge_read_ahead;
    }

    auto finish_work_file = [&](long g) {
        close_stream(c.fwrk[g]);
        remove_work_file(c, g);
    };

    // Prime the slots. A work file without a whole record leaves the merge at once, and
    // the active slots stay the first ones.
    c.i1 = c.nwk_;
    long active = 0;
    for (long g = 0; g < c.i1; ++g) {
        char* p = sort_ram + active * slot;
        size_t n = readers[g].read(p, nch);
        c.cfi = readers[g].handle;
        c.i = static_cast<long>(n);
        if (n < nch) {
            finish_work_file(g);
            continue;
        }
        p[nch] = static_cast<char>(g);
        trace(2, "sort_file: fileno[%2ld] %2d p %-8.8s", g, p[nch], record_text(p, c.nch).text);
        ++active;
    }
    c.nwk_ = active;
    if (active == 0) return 0;

    // Level-3 traces are asked for until the log refuses one: the thresholds do not change
    // during a sort, and the hot loop then makes no call to the log at all.
    bool trace3 = true;
    auto trace_slots = [&](const char* tag) {
        for (long k = 0; trace3 && k < active; ++k) {
            const char* p = sort_ram + k * slot;
            trace3 = log_message('L', 3, "%s: p[%2ld] %-8.8s file %d", tag, k,
                                 record_text(p, c.nch).text, p[nch]) == 0;
        }
    };

    // Records leave in whole-record batches. A short write is reported as record-by-record
    // writing would have found it at the record it cut: that record's ili and bytes
    // written, the work file read last before it (cfi) and the work files then active
    // (nwk_). A work file that the batch finished is removed only once the batch is out,
    // so the files still active at the cut record stay on disk as they would.
    struct record_state {
        long cfi, active;
    };
    std::span<char> pending(merge_area + max_work_files * merge_read_ahead,
                            std::max<size_t>(1, merge_write_behind / nch) * nch);
    std::vector<record_state> states;               // one per record of the batch
    std::vector<std::pair<long, size_t>> finished;  // work file, its last record in the batch
    states.reserve(pending.size() / nch);
    size_t pending_len = 0;
    long pending_first = 0;
    auto flush = [&]() -> bool {
        if (pending_len == 0) return true;
        uint32_t written = block_write(out, pending.data(), pending_len);
        size_t cut = written / nch;  // the records out whole
        for (const auto& [g, last] : finished) {
            if (last < cut) remove_work_file(c, g);
        }
        finished.clear();
        if (cut == states.size()) {
            pending_len = 0;
            states.clear();
            return true;
        }
        c.ili = pending_first + static_cast<long>(cut);
        c.i = static_cast<long>(written % nch);
        c.cfi = states[cut].cfi;
        c.nwk_ = states[cut].active;
        return false;
    };
    auto write_error = [&] {
        return report(c, format_text("Output write error2 %ld/%ld\n", c.i, c.nch));
    };

    // The slots are sorted at the first step. After that only the refilled first slot is
    // out of place: it moves to its place among the others, found by halving (records of
    // equal keys from different work files keep no set order). A key list that sort_records
    // refuses leaves the slots as they stand at every step, as each of its calls would.
    std::vector<char> held(slot);
    bool sorted = false, refused = false;
    while (active >= 2) {
        trace_slots("A");
        if (!sorted || refused) {
            sort_records(sort_ram, static_cast<size_t>(active), slot, c.layout, c.key_list);
            refused = sort_records_refused();
            sorted = true;
        } else {
            place_first_slot(sort_ram, active, slot, held.data());
        }
        trace_slots("B");
        if (trace3) {
            trace3 = log_message('L', 3, "sort_file: write(%s,%-8.8s,%ld)=%ld %ld)", c.output,
                                 record_text(sort_ram, c.nch).text, c.nch, active, c.ili) == 0;
        }
        if (pending_len == 0) pending_first = c.ili;
        std::memcpy(pending.data() + pending_len, sort_ram, nch);
        pending_len += nch;
        states.push_back({c.cfi, active});
        c.i = c.nch;
        long g = static_cast<unsigned char>(sort_ram[nch]);
        size_t n = readers[g].read(sort_ram, nch);
        c.cfi = readers[g].handle;
        c.i = static_cast<long>(n);
        if (n < nch) {
            close_stream(c.fwrk[g]);
            trace(1, "sort_file: moving %ld bytes, nwk_ %ld",
                  static_cast<long>(slot) * (active - 1), active - 1);
            std::memmove(sort_ram, sort_ram + slot, slot * static_cast<size_t>(active - 1));
            finished.emplace_back(g, states.size() - 1);
            c.nwk_ = --active;
        }
        if (pending_len == pending.size() && !flush()) return write_error();
        if (active < 2) break;
        ++c.ili;
    }
    if (!flush()) return write_error();

    // The last active work file goes to the output in whole loads.
    long g = static_cast<unsigned char>(sort_ram[nch]);
    uint32_t written = block_write(out, sort_ram, nch);
    c.i = written;
    trace(3, "sort_file: write(%s,%-8.8s,%ld)=%u %ld)", c.output, record_text(sort_ram, c.nch).text,
          c.nch, written, c.ili);
    if (written != nch)
        return report(c, format_text("Output write error3 %u/%ld\n", written, c.nch));
    for (;;) {
        size_t n = readers[g].read(sort_ram, static_cast<size_t>(c.nra));
        c.cfi = readers[g].handle;
        c.nrd = n;
        if (n == 0) {
            finish_work_file(g);
            return 0;
        }
        written = block_write(out, sort_ram, n);
        c.i = written;
        trace(3, "sort_file: write(%s,%-8.8s,%lu)=%u) FLUSH", c.output,
              record_text(sort_ram, static_cast<long>(n)).text, c.nrd, written);
        if (written != n)
            return report(c, format_text("Output write error4 %u/%lu\n", written, c.nrd));
    }
}

int run(sort_call& c) {
    trace(1, "sort_file: lev %d in %s< out %s< nch %ld maxram %ld", sort_level, c.input, c.output,
          c.nch, static_cast<long>(c.maxram));
    if (sort_level == 0) sort_ram = nullptr;
    if (int r = prepare(c)) return r;
    if (int r = split(c)) return r;
    if (int r = sort_slices(c)) return r;
    trace(1, "sort_file: merging level %d ...", sort_level);
    if (c.nwk == 1) return 0;
    return merge(c);
}

}  // namespace

int16_t sort_file(const char* input, const char* output, int16_t nch, int32_t maxram,
                  const char* layout, const char* key_list) {
    ++sort_level;
    if (sort_level == 0) {
        if (!file_writable(output)) {
            std::fprintf(stderr, "Cannot write to '%s'\n", output);
            --sort_level;
            return -4;
        }
        if (nch >= 1) {
            // The largest budget keeps one load within 65,512 bytes.
            int64_t largest = (largest_load / nch + 32757) * 4;
            if (maxram < 100 || maxram > largest) maxram = static_cast<int32_t>(largest);
            srtramsize = static_cast<int64_t>(maxram) * nch / (2 * (nch + 2));
            srtramsize -= srtramsize % nch;
        }
    }
    sort_call c;
    c.input = input;
    c.output = output;
    c.nch = nch;
    c.maxram = maxram;
    c.layout = layout ? layout : "";
    c.key_list = key_list ? key_list : "";
    int result = run(c);
    // Every stream of this call is closed on every path; after a failure the work files
    // stay on disk for inspection.
    close_stream(c.in);
    close_stream(c.out);
    for (FILE*& f : c.fwrk) close_stream(f);
    // A failure before the split reached them leaves no empty work files behind.
    for (long g = c.started; g < c.reserved; ++g) remove_work_file(c, g);
    trace(1, "sort_file: END level %d ret %d", sort_level, result);
    if (sort_level == 0) {
        mem_free(sort_ram);
        sort_ram = nullptr;
        mem_free(merge_area);
        merge_area = nullptr;
    }
    --sort_level;
    return static_cast<int16_t>(result);
}

int32_t disk_free(char letter) {
    int64_t bytes = drive_free(letter);
    return bytes > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                       : static_cast<int32_t>(bytes);
}

int32_t file_size(const char* name) {
    int64_t size = file_status_size(name);
    if (size < 0) return -1;
    return size > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                      : static_cast<int32_t>(size);
}

int64_t sort_ram_size() {
    return srtramsize;
}

int sort_nesting_level() {
    return sort_level;
}
