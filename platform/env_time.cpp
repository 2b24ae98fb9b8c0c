#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/interrupt.h"
#include "platform/platform.h"

const char* env_get(const char* name) {
    return name ? std::getenv(name) : nullptr;
}

std::string executable_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

void process_exit(int status) {
    {
        interruption_block held;  // an interruption waits: the files have one remover
        remove_created_files();
    }
    std::exit(status);
}

void standard_handles_reserve() {
    for (int handle = 0; handle <= 2; ++handle) {
        if (fcntl(handle, F_GETFD) != -1 || errno != EBADF) continue;
        // open gives the lowest free handle, which is this one. Where /dev/null cannot be
        // opened, the root directory read-only holds the place: every write to it fails.
        if (open("/dev/null", O_RDWR) != handle) open("/", O_RDONLY | O_DIRECTORY);
    }
}

void write_stderr_raw(const char* text, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

int32_t day_hundredths() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 100 +
           static_cast<int32_t>(ts.tv_nsec / 10'000'000);
}

int wait_hundredths(int16_t n) {
    if (n < 0) n = 1;
    timespec left{n / 100, (n % 100) * 10'000'000L};
    while (n > 0 && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}

int64_t clock_hundredths() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 100 + ts.tv_nsec / 10'000'000;
}

namespace {

// The run's own number: fixed on first use, never 0.
uint16_t own_run_number() {
    static uint16_t number = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        uint32_t mix = static_cast<uint32_t>(ts.tv_nsec / 10'000'000) ^
                       static_cast<uint32_t>(ts.tv_sec) * 2654435761u ^
                       static_cast<uint32_t>(getpid()) * 40503u;
        uint16_t v = static_cast<uint16_t>(mix ^ (mix >> 16));
        return v ? v : uint16_t{1};
    }();
    return number;
}

uint32_t next_spare = 0;  // the test seam's next number; 0 when they are drawn

uint32_t spare_run_number() {
    if (next_spare != 0) return next_spare++;
    constexpr uint32_t first = 65536, span = 0x7FFFFFFFu - first;
    uint32_t drawn = 0;
    if (getrandom(&drawn, sizeof drawn, 0) != sizeof drawn) {
        // No random source: the time in nanoseconds, mixed with the pid.
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        drawn = static_cast<uint32_t>(ts.tv_nsec) * 2654435761u ^ static_cast<uint32_t>(getpid());
    }
    return first + drawn % span;
}

uintptr_t page_size() {
    return static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

long run_number(int attempt) {
    return attempt == 1 ? long{static_cast<int16_t>(own_run_number())}
                        : static_cast<long>(spare_run_number());
}

void run_number_spare_override(uint32_t first) {
    next_spare = first;
}

void memory_prefault(void* block, size_t size) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = page_size();
    uintptr_t first = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)size;
#endif
}

void* memory_map(size_t size) {
    // Mapped one huge page wider, the block starts on a huge-page boundary; the head and
    // the tail around it are given back at once.
    constexpr uintptr_t huge_page = uintptr_t{2} << 20;
    const size_t span = size + huge_page;
    void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const uintptr_t first = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t start = (first + huge_page - 1) & ~(huge_page - 1);
    const uintptr_t end = (start + size + page_size() - 1) & ~(page_size() - 1);
    if (start > first) munmap(mapped, start - first);
    if (first + span > end) munmap(reinterpret_cast<void*>(end), first + span - end);
    void* block = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
    madvise(block, end - start, MADV_HUGEPAGE);
#endif
    memory_prefault(block, size);
    return block;
}

void memory_unmap(void* block, size_t size) {
    if (block) munmap(block, size);
}
