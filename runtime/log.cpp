/*
 * Keeps the log stream and three class thresholds in file-scope values that set_log_stream and
 * set_log_thresholds replace. log_message refuses first when the stream is not open (−2), then
 * when log_passes rejects the level (−1). Only after both checks does it format the text, end it
 * with a line feed and write and flush it at once. Any class other than D, L or W is judged by
 * debug_level().
 */
#include <cstdarg>
#include <string>

#include "platform/platform.h"
#include "runtime/runtime.h"

namespace {
FILE* log_stream = stdout;
int16_t threshold_d = 0;
int16_t threshold_l = 0;
int16_t threshold_w = 0;

// A threshold's hundreds digit 1 selects exact mode; any other value is a ceiling.
bool level_passes(int16_t threshold, int16_t level) {
    // Threshold 103 gives q = 1 and r = 3, so only level 3 passes; threshold 5 or 203 lets every
    // level up to 5 or 3 pass.
    int q = threshold / 100;
    int r = threshold % 100;
    return q == 1 ? level == r : level <= r;
}
}  // namespace

std::string format_text_v(const char* format, va_list args) {
    va_list again;
    // The measuring call consumes args, so the second call needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    // A negative count from vsnprintf, a formatting failure, leaves the text empty.
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The size + 1 leaves room for the terminator, which lands on the string's own terminating
    // position.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text_v(format, args);
    va_end(args);
    return text;
}

void set_log_stream(FILE* stream) {
    log_stream = stream;
}

void set_log_thresholds(int16_t d, int16_t l, int16_t w) {
    threshold_d = d;
    threshold_l = l;
    threshold_w = w;
}

bool log_passes(char cls, int16_t level) {
    int16_t threshold = cls == 'D'   ? threshold_d
                        : cls == 'L' ? threshold_l
                        : cls == 'W' ? threshold_w
                                     : debug_level();
    return level_passes(threshold, level);
}

int16_t log_message(char cls, int16_t level, const char* format, ...) {
    if (!log_stream || !handle_is_open(stream_slot(log_stream))) return -2;
    if (!log_passes(cls, level)) return -1;
    va_list args;
    va_start(args, format);
    std::string text = format_text_v(format, args);
    va_end(args);
    if (text.empty() || text.back() != '\n') text += '\n';
    std::fwrite(text.data(), 1, text.size(), log_stream);
    std::fflush(log_stream);
    return 0;
}
