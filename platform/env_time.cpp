#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

size_t rounded_up(size_t size, size_t unit) {
    return (size + unit - 1) / unit * unit;
}

}  // namespace

growing_block::growing_block(size_t limit) {
    limit_ = rounded_up(limit, page_size());
    if (limit_ == 0) return;
    // Address space only: no memory is counted against the system until it is made usable.
    void* mapped =
        mmap(nullptr, limit_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
        limit_ = 0;
        return;
    }
    bytes_ = static_cast<char*>(mapped);
}

growing_block& growing_block::operator=(growing_block&& other) noexcept {
    std::swap(bytes_, other.bytes_);
    std::swap(limit_, other.limit_);
    std::swap(usable_, other.usable_);
    return *this;
}

growing_block::~growing_block() {
    if (bytes_) munmap(bytes_, limit_);
}

bool growing_block::reserve(size_t size) {
    if (size <= usable_) return true;
    if (size > limit_) return false;
    // In steps that double what is usable, from 64 KiB to 1 MiB: few calls, and no more
    // memory made than is used already.
    const size_t step = std::clamp<size_t>(usable_, 64u << 10, 1u << 20);
    const size_t target = std::min(rounded_up(std::max(size, usable_ + step), page_size()), limit_);
    if (mprotect(bytes_ + usable_, target - usable_, PROT_READ | PROT_WRITE) != 0) return false;
    memory_prefault(bytes_ + usable_, target - usable_);
    usable_ = target;
    return true;
}
