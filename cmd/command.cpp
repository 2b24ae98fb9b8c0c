// The command proper: its five arguments parsed, the run, and the run's end as an exit status
// with the command's messages.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "args/args.h"
#include "cmd/cmd.h"
#include "platform/ascii.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "transfer/transfer.h"

namespace {

// The command's messages appear only while debug_level is above 0.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...) {
    if (debug_level() <= 0) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// The run the arguments describe, or the status that refuses them (reported).
struct parsed_run {
    int status = status_done;
    sector_run run{};
};

// The drive letter, then the first sector and the count by the toolkit's number rule, in 64
// bits: a number whose digits pass 2^63 − 1 is out of range, and so is a run that would end
// past sector_limit (its bytes could not be addressed).
parsed_run parse_run(const char* const* args) {
    char letter = ascii_upper(args[2][0]);
    if (!ascii_is_upper(letter)) {
        report("%s: drive letter '%c' out of range (A-Z)\n", prog_name(), letter);
        return {status_failed};
    }
    int64_t start = 0, n = 0;
    if (!parse_wide_number(args[3], start) || start >= static_cast<int64_t>(sector_limit)) {
        report("%s: Start '%s' is out of range\n", prog_name(), args[3]);
        return {status_bad_start};
    }
    if (start < 0) {
        report("%s: Start '%lld' cannot be negative\n", prog_name(), static_cast<long long>(start));
        return {status_bad_start};
    }
    if (!parse_wide_number(args[4], n) || n > static_cast<int64_t>(sector_limit) - start) {
        report("%s: Count '%s' is out of range\n", prog_name(), args[4]);
        return {status_bad_count};
    }
    if (n <= 0) {
        report("%s: Count '%lld' cannot be negative or zero\n", prog_name(),
               static_cast<long long>(n));
        return {status_bad_count};
    }
    // The name is used whole: host paths are long, and a cut name would open another file.
    run_mode mode = ascii_upper(args[1][0]) == 'R' ? run_mode::read : run_mode::write;
    sector_run run;
    run.mode = mode;
    run.letter = letter;
    run.first = static_cast<sector_t>(start);
    run.count = static_cast<sector_t>(n);
    run.file_name = args[5];
    // KERESCUE names the rescue's map; a value of digits only, or none, switches the rescue
    // on without a map (KERESCUE=1), as a switch does.
    const char* rescue = env_get("KERESCUE");
    run.rescue = rescue != nullptr;
    if (rescue && std::strspn(rescue, "0123456789") != std::strlen(rescue)) run.rescue_map = rescue;
    run.verify = env_get("KEVERIFY") != nullptr;
    return {status_done, run};
}

// The exit status of a run's end, with the command's message for a file that failed.
int status_of(const run_result& result, const std::string& run_file) {
    const std::string& file_name = result.failed_file.empty() ? run_file : result.failed_file;
    switch (result.end) {
        case run_end::done:
            return status_done;
        case run_end::sector_failed:
            return status_failed;
        case run_end::cannot_open:
        case run_end::cannot_create:
            report("Cannot open file '%s' (%s)\n", file_name.c_str(),
                   std::strerror(result.file_error));
            return result.end == run_end::cannot_open ? status_cannot_read : status_cannot_write;
        case run_end::short_file:
            report("Read Error in '%s'\n", file_name.c_str());
            return status_short_file;
        case run_end::no_memory:
            return status_no_memory;
        case run_end::file_not_written:
            report("Write Error in '%s'\n", file_name.c_str());
            return status_write_error;
    }
    return status_failed;
}

}  // namespace

int sector_command(const char* const* args) {
    char mode = ascii_upper(args[1][0]);
    if (mode != 'R' && mode != 'W') show_usage();
    parsed_run parsed = parse_run(args);
    int status = parsed.status;
    if (status == status_done) {
        run_observer observer(debug_level() > 0, xbatch() == 1);
        status = status_of(transfer(parsed.run, observer), parsed.run.file_name);
    }
    report("Return=%d\n", status);
    std::fflush(stderr);
    return status;
}

void sectr_main(int argc, char** argv) {
    startup(argc, argv);
    do_arg(argc, argv);
    if (arg_count() != 6) show_usage();
    process_exit(sector_command(arg_list()));
}
