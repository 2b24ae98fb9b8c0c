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

// How one call sorts its input: the sizes and counts it decides before the split. The
// error report prints them under the names in the comments.
struct sort_plan {
    long record = 0;           // nch: bytes of one record
    long input_bytes = 0;      // nsi: the input's bytes in whole records
    long records = 0;          // nli
    long load_bytes = 0;       // nra: bytes of one memory load
    long load_records = 0;     // nli_
    long loads = 0;            // nwk: memory loads in the input
    long work_files = 0;       // work files of this level (nwk_ until the merge begins)
    long loads_per_file = 0;   // ngr
    long last_load_bytes = 0;  // nrd_
    bool rewrite = false;      // the output is the input, written over in place
};

// Where one call's work stands, for the error report (its names in the comments).
struct sort_cursor {
    long loads_read = 0;      // iwk: loads the split has read
    long work_file = 0;       // iwk_: the work file being written or sorted
    long load_in_file = 0;    // igr: the load within that work file
    long merged = 0;          // ili: records the merge loop has written
    long read_from = 0;       // cfi: the handle of the work file the merge read last
    long files = 0;           // nwk_: the plan's work files, then those the merge still reads
    unsigned long moved = 0;  // nrd: bytes of the load or block moved last
    long counted = 0;         // i: the byte count of the last transfer compared
    long merge_files = 0;     // i1: work files at the start of the merge
    long nested_result = 0;   // ret: the result of a nested sort that failed, else 0
};

// One call of sort_file.
struct sort_call {
    const char* input = "";
    const char* output = "";
    int32_t maxram = 0;
    const char* layout = "";
    const char* key_list = "";
    sort_plan plan;
    sort_cursor at;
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
};

// The first 8 bytes of a record as text for the traces ("%-8.8s" never reads past them).
struct record_text {
    char text[9];
    record_text(const char* record, long length) {
        size_t n = length < 8 ? static_cast<size_t>(length) : 8;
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
    return open_sort_file(c.output, c.plan.rewrite ? "rb+" : "wb");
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
    letter = ascii_upper(letter);
    if (!ascii_is_upper(letter)) letter = current_drive_letter();
    if (!ascii_is_upper(letter)) return -1;
    int64_t bytes = drive_free_bytes(letter - 'A' + 1);
    return bytes < 0 ? -2 : bytes;
}

// The three detail lines of the error report: the plan and the cursor under the names the
// report has always printed.
std::string detail_lines(const sort_call& c) {
    const sort_plan& p = c.plan;
    const sort_cursor& a = c.at;
    return format_text("LEVEL %d in %s< (%ld bytes) out %s< nch %ld\n", sort_level, c.input,
                       p.input_bytes, c.output, p.record) +
           format_text("nra %ld nwk %ld nwk_ %ld ngr %ld nli %ld nli_ %ld\n", p.load_bytes, p.loads,
                       a.files, p.loads_per_file, p.records, p.load_records) +
           format_text(
               "nrd %lu nrd_ %ld cfi %ld iwk %ld iwk_ %ld igr %ld ili %ld ret %ld i %ld i1 %ld\n",
               a.moved, p.last_load_bytes, a.read_from, a.loads_read, a.work_file, a.load_in_file,
               a.merged, a.nested_result, a.counted, a.merge_files);
}

// The error report: the message and the state on standard error and in "sort_fil.er".
// Returns the call's result: the nested result when a nested call failed, else
// sort_reported.
int report(sort_call& c, const std::string& message) {
    std::string details = detail_lines(c);
    std::fputs(message.c_str(), stderr);
    std::fputs("Details after error:\n", stderr);
    std::fputs(details.c_str(), stderr);
    // An output written in place keeps what was written, as a created one would.
    if (c.out && c.plan.rewrite) handle_cut(stream_slot(c.out));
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
    return c.at.nested_result ? static_cast<int>(c.at.nested_result) : sort_reported;
}

// ---------------------------------------------------------------- the plan

// Sizes of the input and of its loads: 0, or the early result.
int plan_sizes(sort_call& c) {
    sort_plan& p = c.plan;
    if (p.record < 1) return sort_bad_record_length;
    file_facts input;
    int64_t size =
        path_facts(c.input, input, path_form::dos) ? static_cast<int64_t>(input.size) : -1;
    if (size < 1) return sort_input_missing;
    p.input_bytes = static_cast<long>(size - size % p.record);
    p.rewrite = size == p.input_bytes && std::strcmp(c.input, c.output) == 0;
    p.records = p.input_bytes / p.record;
    p.load_bytes = static_cast<long>(srtramsize);
    // A nested call may find srtramsize enlarged for the merge slots to a size that is no
    // whole number of records; its loads are the whole records that fit.
    if (sort_level > 0) p.load_bytes -= p.load_bytes % p.record;
    p.load_records = p.load_bytes / p.record;
    if (p.load_bytes < 1) return sort_load_too_small;
    p.loads = (p.input_bytes - 1) / p.load_bytes + 1;
    return 0;
}

// The free space where TEMP lies, when TEMP is set (set but empty is set too: the space of
// the current drive is looked at): 0, or sort_no_space after the message.
int check_free_space(const sort_call& c) {
    const char* temp = env_get("TEMP");
    if (!temp) return 0;
    // A value without a drive prefix is a host path: the host drive C. The message shows the
    // value's first character as written.
    const char drive = drive_prefix(temp);
    int64_t free = drive_free(drive ? drive : current_drive_letter());
    long need = c.plan.input_bytes + space_margin;
    if (need < free) return 0;
    std::fprintf(stderr, "Change %s: Not enough space on drive %c: (need %ld bytes)\n", "TEMP",
                 temp[0], need);
    return sort_no_space;
}

// Makes work files 0, 1, … up to `limit` under one run number after the other while
// names are taken: how many could be made. `failed` and `error` tell the one that could not.
void probe_work_files(sort_call& c, long limit, std::string& failed, int& error) {
    for (int attempt = 1;; ++attempt) {
        c.number = run_number(attempt);
        c.at.files = 0;
        for (long g = 0; g < limit; ++g) {
            c.fwrk[g] = create_work_file(c, g);
            if (!c.fwrk[g]) {
                failed = work_name(c, g);
                error = errno;
                break;
            }
            trace(2, "sort_file: opened '%s' fwrk[%ld]", work_name(c, g).c_str(), g);
            c.at.files = g + 1;
        }
        // A name that is taken (planted in a shared temp directory, or another run's) is
        // no limit of the platform: the files made under this number go, and the probe
        // starts again under another.
        if (error != EEXIST || attempt == run_number_tries) return;
        remove_probe_files(c, 0, c.at.files);
        error = 0;
    }
}

// How many work files of how many loads each hold the input, from what the probe could
// make: 0, or the result of the error report.
int plan_work_files(sort_call& c) {
    sort_plan& p = c.plan;
    // A nested call also keeps its merge slots within the sort RAM that the outermost call
    // sized.
    long limit = std::min(p.loads, max_work_files);
    if (sort_level > 0)
        limit = std::min<long>(limit, static_cast<long>(srtramsize / (p.record + 1)));
    std::string failed;
    int error = 0;
    probe_work_files(c, limit, failed, error);
    const long probed = c.at.files;
    // One work file for several loads would hand a nested call the same input again: that
    // is a failure to open the second work file.
    const bool refused = probed == 0 || (probed == 1 && p.loads > 1);
    if (!refused) {
        p.loads_per_file = (p.loads - 1) / probed + 1;
        if (p.loads_per_file > 1) {
            // The fewest work files of loads_per_file loads each that hold the input.
            c.at.files = (p.records - 1) / (p.load_records * p.loads_per_file) + 1;
            p.loads_per_file = (p.loads - 1) / c.at.files + 1;
            trace(1, "sort_file: recheck: nwk %ld nwk_ %ld ngr %ld", p.loads, c.at.files,
                  p.loads_per_file);
        }
    }
    p.work_files = c.at.files;
    // The probe's files that the split will fill stay open, empty, under the names the
    // split would give them again; the others are removed at once.
    c.reserved = refused || p.loads == 1 ? 0 : p.work_files;
    remove_probe_files(c, c.reserved, probed);
    if (refused) {
        return report(c, format_text("sort_file: Could not open '%s' (%s)\n", failed.c_str(),
                                     std::strerror(error)));
    }
    return 0;
}

// The sort RAM of the outermost call, large enough for the merge slots too: 0, or
// sort_no_memory.
int take_sort_ram(sort_call& c) {
    if (sort_level != 0) return 0;
    int64_t slots = (c.plan.record + 1) * static_cast<int64_t>(c.plan.work_files);
    if (slots > srtramsize) srtramsize = slots;
    sort_ram = static_cast<char*>(mem_alloc(static_cast<size_t>(srtramsize), "sort_file2"));
    trace(1, "sort_file: Got %ld bytes sort RAM at %lx", static_cast<long>(srtramsize),
          address(sort_ram));
    if (!sort_ram) return sort_no_memory;
    if (c.plan.loads > 1) merge_area = static_cast<char*>(mem_alloc(merge_area_size, "sort_file1"));
    if (c.plan.loads > 1 && !merge_area) return sort_no_memory;
    return 0;
}

// Steps up to the split: sizes, input, work directory, work files, sort RAM.
int prepare(sort_call& c) {
    if (int r = plan_sizes(c)) return r;
    c.in = open_sort_file(c.input, "rb");
    if (!c.in) {
        std::fprintf(stderr, "Cannot open input file '%s' (%s)\n", c.input, std::strerror(errno));
        return sort_input_unopened;
    }
    trace(1, "sort_file: nsi %ld srtramsize %ld", c.plan.input_bytes, c.plan.load_bytes);
    if (int r = check_free_space(c)) return r;
    c.prefix = temp_directory() + "/";
    if (!resolve_dos_path(c.prefix, c.host_prefix)) c.host_prefix.clear();
    if (int r = plan_work_files(c)) return r;
    if (int r = take_sort_ram(c)) return r;
    const sort_plan& p = c.plan;
    trace(1, "sort_file: ngr %ld nwk_ %ld nwk %ld nra %ld nli %ld nli_ %ld", p.loads_per_file,
          p.work_files, p.loads, p.load_bytes, p.records, p.load_records);
    c.plan.last_load_bytes =
        p.input_bytes % p.load_bytes ? p.input_bytes % p.load_bytes : p.load_bytes;
    return 0;
}

// ---------------------------------------------------------------- split and nested sorts

// Cuts the input into loads: sorted loads into work files (or the output for a single
// load), or slices of loads_per_file unsorted loads when nested sorts follow.
int split(sort_call& c) {
    const sort_plan& p = c.plan;
    sort_cursor& at = c.at;
    const size_t record = static_cast<size_t>(p.record);
    for (long g = 0; at.loads_read < p.loads; ++g) {
        at.work_file = g;
        progress("SPLIT %2ld of %2ld\r", g + 1, p.work_files);
        std::string name = p.loads > 1 ? work_name(c, g) : std::string(c.output);
        FILE*& dest = p.loads > 1 ? c.fwrk[g] : c.out;
        if (p.loads > 1) {
            // The probe made it; a new file needs no rewind.
            c.started = g + 1;
            trace(2, "sort_file: iwk %ld opened '%s' fwrk[%ld]", at.loads_read, name.c_str(), g);
        }
        for (at.load_in_file = 0; at.load_in_file < p.loads_per_file && at.loads_read < p.loads;
             ++at.load_in_file) {
            long n = at.loads_read + 1 == p.loads ? p.last_load_bytes : p.load_bytes;
            at.moved = block_read(stream_slot(c.in), sort_ram, static_cast<size_t>(n));
            at.counted = static_cast<long>(at.moved);
            trace(3, "sort_file: read (%s,%-8.8s,%ld) = %lu", c.input,
                  record_text(sort_ram, p.record).text, n, at.moved);
            if (at.moved != static_cast<unsigned long>(n)) {
                return report(c, format_text("Input read error %lu/%ld", at.moved, n));
            }
            ++at.loads_read;
            if (p.loads_per_file < 2)
                sort_records(sort_ram, static_cast<size_t>(n) / record, record, c.layout,
                             c.key_list);
            if (p.loads == 1) {
                // The output is created only now that the whole input is in memory, so it
                // may be the input itself.
                dest = open_output(c);
                if (!dest) {
                    return report(c, format_text("Cannot open output file '%s' (%s) [%ld]\n",
                                                 c.output, std::strerror(errno), g));
                }
                trace(2, "sort_file: iwk %ld opened '%s' fwrk[%ld]", at.loads_read, c.output, g);
            }
            uint32_t written = block_write(stream_slot(dest), sort_ram, static_cast<size_t>(n));
            at.counted = written;
            trace(3, "sort_file: write(%s,%-8.8s,%ld) = %u", name.c_str(),
                  record_text(sort_ram, p.record).text, n, written);
            if (written != static_cast<unsigned long>(n)) {
                return report(c,
                              format_text("sort_file: Output write error1 %u/%ld\n", written, n));
            }
        }
        // A work file of sorted loads stays open for the merge, which rewinds it; a slice
        // of unsorted loads is opened again by its nested sort.
        if (p.loads == 1 || p.loads_per_file > 1) close_stream(dest);
    }
    close_stream(c.in);
    return 0;
}

// Sorts every slice of loads in place, one nesting level down.
int sort_slices(sort_call& c) {
    if (c.plan.loads_per_file < 2) return 0;
    for (long g = 0; g < c.plan.work_files; ++g) {
        c.at.work_file = g;
        progress("SORT  %2ld of %2ld\r", g + 1, c.plan.work_files);
        std::string name = work_name(c, g);
        int r = sort_file(name.c_str(), name.c_str(), static_cast<int16_t>(c.plan.record), c.maxram,
                          c.layout, c.key_list);
        if (r != 0) {
            c.at.nested_result = r;
            return report(
                c, format_text("sort_file: Error '%d' during sub sort of '%s'\n", r, name.c_str()));
        }
    }
    return 0;
}

// ---------------------------------------------------------------- the merge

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

// The merge's state: one slot per active work file in sort_ram, the record followed by
// the work file's index byte, kept in order so that slot 0 holds the next record out.
struct merge_cursor {
    sort_call& c;
    work_reader readers[max_work_files];
    size_t record = 0;  // bytes of a record
    size_t slot = 0;    // bytes of a slot: the record and the index byte
    long active = 0;    // slots in use

    explicit merge_cursor(sort_call& call)
        : c(call), record(static_cast<size_t>(call.plan.record)), slot(record + 1) {}

    char* slot_at(long k) const { return sort_ram + k * static_cast<long>(slot); }
    long file_of(long k) const { return static_cast<unsigned char>(slot_at(k)[record]); }

    // The next record of work file g into slot k; false at the end of the work file.
    bool refill(long k, long g) {
        size_t n = readers[g].read(slot_at(k), record);
        c.at.read_from = readers[g].handle;
        c.at.counted = static_cast<long>(n);
        return n == record;
    }

    // Closes and removes work file g, which has given its last record.
    void finish(long g) {
        close_stream(c.fwrk[g]);
        remove_work_file(c, g);
    }
};

// Creates the output of the merge: 0, or sort_output_uncreated after the message.
int open_merge_output(sort_call& c) {
    c.out = open_output(c);
    if (!c.out) {
        std::fprintf(stderr, "Cannot open output file '%s' (%s)\n", c.output, std::strerror(errno));
        return sort_output_uncreated;
    }
    trace(1, "sort_file: h %d (%s)", stream_slot(c.out), c.output);
    progress("MERGING ...     \r");
    return 0;
}

// Makes every work file readable from its start, each through its read-ahead buffer: 0,
// or the result of the error report.
int reopen_work_files(merge_cursor& m) {
    sort_call& c = m.c;
    for (long g = 0; g < c.plan.work_files; ++g) {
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
        m.readers[g].handle = stream_slot(c.fwrk[g]);
        m.readers[g].buffer = merge_area + g * merge_read_ahead;
    }
    return 0;
}

// The first record of every work file into its slot. A work file without a whole record
// leaves the merge at once, and the active slots stay the first ones.
void prime_slots(merge_cursor& m) {
    sort_call& c = m.c;
    c.at.merge_files = c.plan.work_files;
    for (long g = 0; g < c.at.merge_files; ++g) {
        if (!m.refill(m.active, g)) {
            m.finish(g);
            continue;
        }
        char* p = m.slot_at(m.active);
        p[m.record] = static_cast<char>(g);
        trace(2, "sort_file: fileno[%2ld] %2d p %-8.8s", g, p[m.record],
              record_text(p, c.plan.record).text);
        ++m.active;
    }
    c.at.files = m.active;
}

// Moves the record of slot 0 to its place among slots 1 … active − 1, which are in order,
// after the slots whose records sort equal to it.
void place_first_slot(merge_cursor& m, char* held) {
    long low = 1, high = m.active;  // the first slot whose record sorts after slot 0's
    while (low < high) {
        long middle = low + (high - low) / 2;
        if (compare_records(m.slot_at(middle), m.slot_at(0)) > 0) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    if (low == 1) return;
    std::memcpy(held, m.slot_at(0), m.slot);
    std::memmove(m.slot_at(0), m.slot_at(1), m.slot * static_cast<size_t>(low - 1));
    std::memcpy(m.slot_at(low - 1), held, m.slot);
}

// The merged records on their way to the output, in whole-record batches. A short write
// is reported as record-by-record writing would have found it at the record it cut: that
// record's number and bytes written, the work file read last before it and the work files
// then active. A work file that a batch finished is removed only once the batch is out, so
// the files still active at the cut record stay on disk as they would.
class merge_output {
  public:
    explicit merge_output(merge_cursor& m)
        : m_(m),
          pending_(merge_area + max_work_files * merge_read_ahead,
                   std::max<size_t>(1, merge_write_behind / m.record) * m.record) {
        states_.reserve(pending_.size() / m.record);
    }

    // Adds the record of slot 0, written while the cursor is as it stands.
    void add() {
        if (length_ == 0) first_ = m_.c.at.merged;
        std::memcpy(pending_.data() + length_, m_.slot_at(0), m_.record);
        length_ += m_.record;
        states_.push_back({m_.c.at.read_from, m_.active});
    }
    // Work file g gave its last record, the one added last.
    void finished(long g) { finished_.emplace_back(g, states_.size() - 1); }
    bool full() const { return length_ == pending_.size(); }

    // Writes the batch: false when it was cut, the cursor then standing at the record cut.
    bool flush() {
        if (length_ == 0) return true;
        sort_cursor& at = m_.c.at;
        uint32_t written = block_write(stream_slot(m_.c.out), pending_.data(), length_);
        size_t cut = written / m_.record;  // the records out whole
        for (const auto& [g, last] : finished_) {
            if (last < cut) remove_work_file(m_.c, g);
        }
        finished_.clear();
        if (cut == states_.size()) {
            length_ = 0;
            states_.clear();
            return true;
        }
        at.merged = first_ + static_cast<long>(cut);
        at.counted = static_cast<long>(written % m_.record);
        at.read_from = states_[cut].read_from;
        at.files = states_[cut].active;
        return false;
    }

  private:
    struct record_state {
        long read_from, active;
    };
    merge_cursor& m_;
    std::span<char> pending_;
    size_t length_ = 0;
    long first_ = 0;                                 // the number of the batch's first record
    std::vector<record_state> states_;               // one per record of the batch
    std::vector<std::pair<long, size_t>> finished_;  // work file, its last record in the batch
};

// Writes the smallest record of the active slots and refills its slot, until one work file
// is left: 0, or the result of the error report. The slots are sorted at the first step;
// after that only the refilled first slot is out of place, and it moves to its place among
// the others, found by halving (records of equal keys from different work files keep no
// set order). A key list that sort_records refuses leaves the slots as they stand at every
// step, as each of its calls would.
int merge_records(merge_cursor& m) {
    sort_call& c = m.c;
    sort_cursor& at = c.at;
    merge_output out(m);
    auto write_error = [&] {
        return report(c, format_text("Output write error2 %ld/%ld\n", at.counted, c.plan.record));
    };
    // Level-3 traces are asked for until the log refuses one: the thresholds do not change
    // during a sort, and the hot loop then makes no call to the log at all.
    bool trace3 = true;
    auto trace_slots = [&](const char* tag) {
        for (long k = 0; trace3 && k < m.active; ++k) {
            const char* p = m.slot_at(k);
            trace3 = log_message('L', 3, "%s: p[%2ld] %-8.8s file %d", tag, k,
                                 record_text(p, c.plan.record).text, p[m.record]) == 0;
        }
    };
    std::vector<char> held(m.slot);
    bool sorted = false, refused = false;
    while (m.active >= 2) {
        trace_slots("A");
        if (!sorted || refused) {
            sort_records(sort_ram, static_cast<size_t>(m.active), m.slot, c.layout, c.key_list);
            refused = sort_records_refused();
            sorted = true;
        } else {
            place_first_slot(m, held.data());
        }
        trace_slots("B");
        if (trace3) {
            trace3 = log_message('L', 3, "sort_file: write(%s,%-8.8s,%ld)=%ld %ld)", c.output,
                                 record_text(sort_ram, c.plan.record).text, c.plan.record, m.active,
                                 at.merged) == 0;
        }
        out.add();
        at.counted = c.plan.record;
        const long g = m.file_of(0);
        if (!m.refill(0, g)) {
            close_stream(c.fwrk[g]);
            trace(1, "sort_file: moving %ld bytes, nwk_ %ld",
                  static_cast<long>(m.slot) * (m.active - 1), m.active - 1);
            std::memmove(m.slot_at(0), m.slot_at(1), m.slot * static_cast<size_t>(m.active - 1));
            out.finished(g);
            at.files = --m.active;
        }
        if (out.full() && !out.flush()) return write_error();
        if (m.active < 2) break;
        ++at.merged;
    }
    if (!out.flush()) return write_error();
    return 0;
}

// The last active work file goes to the output in whole loads: 0, or the result of the
// error report.
int copy_last_work_file(merge_cursor& m) {
    sort_call& c = m.c;
    sort_cursor& at = c.at;
    const int out = stream_slot(c.out);
    const long g = m.file_of(0);
    uint32_t written = block_write(out, sort_ram, m.record);
    at.counted = written;
    trace(3, "sort_file: write(%s,%-8.8s,%ld)=%u %ld)", c.output,
          record_text(sort_ram, c.plan.record).text, c.plan.record, written, at.merged);
    if (written != m.record)
        return report(c, format_text("Output write error3 %u/%ld\n", written, c.plan.record));
    for (;;) {
        size_t n = m.readers[g].read(sort_ram, static_cast<size_t>(c.plan.load_bytes));
        at.read_from = m.readers[g].handle;
        at.moved = n;
        if (n == 0) {
            m.finish(g);
            return 0;
        }
        written = block_write(out, sort_ram, n);
        at.counted = written;
        trace(3, "sort_file: write(%s,%-8.8s,%lu)=%u) FLUSH", c.output,
              record_text(sort_ram, static_cast<long>(n)).text, at.moved, written);
        if (written != n)
            return report(c, format_text("Output write error4 %u/%lu\n", written, at.moved));
    }
}

// Merges the sorted work files into the output.
int merge(sort_call& c) {
    if (int r = open_merge_output(c)) return r;
    merge_cursor m(c);
    if (int r = reopen_work_files(m)) return r;
    prime_slots(m);
    if (m.active == 0) return 0;
    if (int r = merge_records(m)) return r;
    return copy_last_work_file(m);
}

int run(sort_call& c) {
    trace(1, "sort_file: lev %d in %s< out %s< nch %ld maxram %ld", sort_level, c.input, c.output,
          c.plan.record, static_cast<long>(c.maxram));
    if (sort_level == 0) sort_ram = nullptr;
    if (int r = prepare(c)) return r;
    if (int r = split(c)) return r;
    if (int r = sort_slices(c)) return r;
    trace(1, "sort_file: merging level %d ...", sort_level);
    if (c.plan.loads == 1) return 0;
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
            return sort_output_unwritable;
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
    c.plan.record = nch;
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
    file_facts facts;
    if (!path_facts(name, facts, path_form::dos)) return -1;
    return facts.size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(facts.size);
}
