#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "runtime/runtime.h"

namespace {

bool stream_traces() {
    return (debug_level() & 2) != 0;
}

// The second, handle-level attempt: the first mode prefix that matches decides.
struct second_attempt {
    const char* prefix;
    handle_mode mode;
};
constexpr second_attempt second_attempts[] = {
    {"rb+", handle_mode::read_write},
    {"rb", handle_mode::read},
    {"wb", handle_mode::create_write},
    {"ab", handle_mode::append},
};

FILE* open_handle_stream(const char* name, const char* mode) {
    for (const auto& a : second_attempts) {
        if (std::strncmp(mode, a.prefix, std::strlen(a.prefix)) == 0) {
            int handle = handle_open(name, a.mode);
            return handle < 0 ? nullptr : stream_from_handle(handle, a.mode);
        }
    }
    return nullptr;
}

unsigned long address(const void* p) {
    return reinterpret_cast<unsigned long>(p);
}

// fopen_ and fopen_exclusive: the traces and the refusals are the same; a file created
// exclusively gets no second attempt, which would open one that exists.
FILE* traced_open(const char* name, const char* mode, bool exclusive) {
    if (stream_traces()) {
        std::fprintf(stderr, "fopen_: (fn=%s (%lx), fm=%s (%lx)) = ", name ? name : "(null)",
                     address(name), mode ? mode : "(null)", address(mode));
    }
    const char* refusal = !name    ? "fopen: fn == NULL\n"
                          : !*name ? "fopen: fn == \"\"\n"
                          : !mode  ? "fopen: fm == NULL\n"
                          : !*mode ? "fopen: fm == \"\"\n"
                                   : nullptr;
    if (refusal) {
        std::fputs(refusal, stderr);
        errno = ENOENT;
        return nullptr;
    }
    FILE* stream = exclusive ? file_create_exclusive(name, path_form::dos) : file_open(name, mode);
    int error = errno;
    if (stream_traces()) std::fprintf(stderr, "%lx,%d\n", address(stream), stream_slot(stream));
    if (stream) {
        if (log_passes('L', 1))
            log_message('L', 1, "fopen_: %s< fm %s< fileno %d ret %lx", name, mode,
                        stream_slot(stream), address(stream));
        return stream;
    }
    if (!exclusive) {
        errno = error;
        stream = open_handle_stream(name, mode);
        if (!stream) error = errno;
    }
    if (log_passes('L', 1))
        log_message('L', 1, "fopen_: %s< fm %s< ERROR %s<", name, mode, std::strerror(error));
    errno = error;  // callers report the error of the failed open
    return stream;
}

}  // namespace

FILE* fopen_(const char* name, const char* mode) {
    return traced_open(name, mode, false);
}

FILE* fopen_exclusive(const char* name) {
    return traced_open(name, "wb", true);
}

FILE* fopen_to_read(const char* name) {
    FILE* stream = fopen_(name, "rb");
    file_facts facts;
    if (stream && handle_facts(stream_slot(stream), facts) && facts.kind == file_kind::directory) {
        fclose_(stream);
        errno = EISDIR;
        return nullptr;
    }
    return stream;
}

int fclose_(FILE* stream) {
    // The trace names the stream as it was: its text is begun while the stream still is.
    char trace[64] = "";
    if (stream_traces()) {
        std::snprintf(trace, sizeof trace, "fclose_(%lx,%d) = ", address(stream),
                      stream_slot(stream));
    }
    int result = stream ? (std::fclose(stream) == 0 ? 0 : -1) : -1;
    if (trace[0]) std::fprintf(stderr, "%s%d\n", trace, result);
    return result;
}

uint32_t block_read(int handle, void* buffer, size_t count) {
    long n = handle_read(handle, buffer, count);
    return n < 0 ? 0 : static_cast<uint32_t>(n);
}

uint32_t block_write(int handle, const void* buffer, size_t count) {
    long n = handle_write(handle, buffer, count);
    return n < 0 ? 0 : static_cast<uint32_t>(n);
}

namespace {

// One loop for both directions, at the position or at offsets.
template <typename Byte, typename Move>
size_t move_full(int handle, Byte* buffer, size_t count, uint64_t offset, Move move) {
    size_t done = 0;
    errno = 0;
    while (done < count) {
        long n = move(handle, buffer + done, count - done,
                      offset == at_position ? at_position : offset + done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace

size_t block_read_full(int handle, void* buffer, size_t count, uint64_t offset) {
    return move_full(handle, static_cast<char*>(buffer), count, offset, handle_read);
}

size_t block_write_full(int handle, const void* buffer, size_t count, uint64_t offset) {
    return move_full(handle, static_cast<const char*>(buffer), count, offset, handle_write);
}

void read_lines(FILE* stream, size_t maximum,
                const std::function<bool(std::string& line, bool whole)>& take) {
    constexpr size_t buffer_size = 65536;
    std::vector<char> buffer(buffer_size);
    int handle = stream_slot(stream);
    std::string line;
    bool started = false;   // a line has begun (an empty one counts once its end is seen)
    bool whole = true;      // nothing of the line was dropped
    bool after_cr = false;  // a line feed next is the rest of a CR LF pair
    for (;;) {
        uint32_t n = block_read(handle, buffer.data(), buffer.size());
        if (n == 0) break;
        for (const char* p = buffer.data(); p < buffer.data() + n; ++p) {
            char c = *p;
            // A lone carriage return ends its line and the byte after it starts the next:
            // dropped, that byte would make another name of the next line.
            if (after_cr) {
                after_cr = false;
                if (c == '\n') continue;
            }
            if (c == '\r' || c == '\n') {
                after_cr = c == '\r';
                if (!take(line, whole)) return;
                line.clear();
                started = false;
                whole = true;
                continue;
            }
            started = true;
            if (line.size() < maximum) {
                line += c;
            } else {
                whole = false;
            }
        }
    }
    if (started) take(line, whole);
}

// Large blocks are mapped in at once: a transfer buffer is then filled without a page
// fault for every page.
constexpr size_t prefaulted_block = 256 * 1024;

void* mem_alloc(size_t size, const char* /*tag*/) {
    void* block = std::calloc(size ? size : 1, 1);
    if (block && size >= prefaulted_block) memory_prefault(block, size);
    return block;
}

int mem_free(void* block) {
    std::free(block);
    return 0;
}

int16_t number_or_zero(const char* text) {
    return text ? static_cast<int16_t>(parse_number(text)) : int16_t{0};
}

int lower_in_place(char* text) {
    for (char* p = text; p && *p; ++p) *p = ascii_lower(*p);
    return 0;
}

int upper_in_place(char* text) {
    for (char* p = text; p && *p; ++p) *p = ascii_upper(*p);
    return 0;
}
