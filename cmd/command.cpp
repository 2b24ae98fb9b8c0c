#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "args/args.h"
#include "cmd/cmd.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace {

constexpr size_t sector_size = 512;

// The command's messages appear only while debug_level is above 0.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...) {
    if (debug_level() <= 0) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// Moves the whole buffer in one call where the host allows: a single read or write moves
// at most about 2 GiB, so larger buffers take one call per GiB, ending at a short one.
template <typename Buffer, typename Move>
size_t move_whole(int handle, Buffer buffer, size_t size, Move move) {
    constexpr size_t piece = size_t{1} << 30;
    size_t done = 0;
    while (done < size) {
        size_t want = size - done < piece ? size - done : piece;
        size_t got = move(handle, buffer + done, want);
        done += got;
        if (got != want) break;
    }
    return done;
}

[[noreturn]] void finish(int status, void* buffer) {
    if (buffer) mem_free(buffer);
    report("Return=%d\n", status);
    std::fflush(stderr);
    process_exit(status);
}

int16_t transfer_result(int result) {
    if (result != 0 && debug_level() > 0 && !drive_last_error().empty()) {
        std::fprintf(stderr, "%s: %s\n", prog_name(), drive_last_error().c_str());
    }
    return static_cast<int16_t>(result);
}

}  // namespace

int16_t sector_read(int drive, uint32_t first, uint16_t count, void* buffer) {
    return transfer_result(drive_read(drive, first, count, buffer));
}

int16_t sector_write(int drive, uint32_t first, uint16_t count, const void* buffer) {
    return transfer_result(drive_write(drive, first, count, buffer));
}

void sectr_main(int argc, char** argv) {
    startup(argc, argv);
    do_arg(argc, argv);
    if (arg_count() != 6) process_exit(0);
    const char* const* args = arg_list();

    char mode =
        static_cast<char>(args[1][0] >= 'a' && args[1][0] <= 'z' ? args[1][0] - 32 : args[1][0]);
    if (mode != 'R' && mode != 'W') show_usage();

    char letter =
        static_cast<char>(args[2][0] >= 'a' && args[2][0] <= 'z' ? args[2][0] - 32 : args[2][0]);
    if (letter < 'A' || letter > 'Z') {
        report("%s: drive letter '%c' out of range (A-Z)\n", prog_name(), letter);
        finish(1, nullptr);
    }
    int drive = letter - 'A';

    int32_t first = parse_number(args[3]);
    if (first < 0) {
        report("%s: Start '%d' cannot be negative\n", prog_name(), first);
        finish(2, nullptr);
    }
    int32_t count = parse_number(args[4]);
    if (count <= 0) {
        report("%s: Count '%d' cannot be negative or zero\n", prog_name(), count);
        finish(3, nullptr);
    }
    // The name is used whole: host paths are long, and a cut name would open another file.
    std::string file_name = args[5];

    // Counts of 128 sectors and more are served by one buffer of count × 512 bytes.
    size_t size = static_cast<size_t>(count) * sector_size;
    auto* buffer = static_cast<unsigned char*>(mem_alloc(size, "sectr"));
    if (!buffer) finish(101, nullptr);

    if (mode == 'W') {
        FILE* f = fopen_(file_name.c_str(), "rb");
        if (!f) {
            report("Cannot open file '%s' (%s)\n", file_name.c_str(), std::strerror(errno));
            finish(4, buffer);
        }
        size_t got = move_whole(stream_handle(f), buffer, size, block_read);
        fclose_(f);
        if (got != size) {
            report("Read Error in '%s'\n", file_name.c_str());
            finish(5, buffer);
        }
    }

    int status = 0;
    uint32_t sector = static_cast<uint32_t>(first);
    for (int32_t i = 0; i < count; ++i, ++sector) {
        report("%6ld\r", static_cast<long>(static_cast<int32_t>(sector)));
        unsigned char* slot = buffer + static_cast<size_t>(i) * sector_size;
        int16_t result = mode == 'R' ? sector_read(drive, sector, 1, slot)
                                     : sector_write(drive, sector, 1, slot);
        if (result != 0) {
            report("%s: Error %d at Sector %lu\n", prog_name(), result,
                   static_cast<unsigned long>(sector));
            status = result;
            break;
        }
    }

    if (mode == 'R') {
        FILE* f = fopen_(file_name.c_str(), "wb");
        if (!f) {
            report("Cannot open file '%s' (%s)\n", file_name.c_str(), std::strerror(errno));
            finish(104, buffer);
        }
        size_t written = move_whole(stream_handle(f), buffer, size, block_write);
        fclose_(f);
        if (written != size) {
            report("Write Error in '%s'\n", file_name.c_str());
            finish(105, buffer);
        }
    }
    finish(status, buffer);
}
