#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/cmd.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace {

// A numeric switch: its value when the variable is set, whatever it holds; else 0.
int16_t switch_value(const char* name) {
    const char* v = env_get(name);
    return v ? static_cast<int16_t>(parse_number(v)) : int16_t{0};
}

void print_version_all() {
    std::printf("%s, Date: %s, Time: %s\n", version_text, build_date, build_time);
}

// --help, -h and --version are answered only as the one argument, before any other report
// or pause; in any other place they are ordinary arguments. A failed write to standard
// output ends with status 1.
void answer_lone_option(std::string_view arg) {
    if (arg == "--help" || arg == "-h") {
        write_banner_text(stdout);
    } else if (arg == "--version") {
        print_version_all();
    } else {
        return;
    }
    process_exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
}

}  // namespace

void startup(int argc, char** argv) {
    if (argc == 2) answer_lone_option(argv[1]);
    if (env_get("KEVER")) {
        std::printf("%s\n", version_text);
        std::fflush(stdout);
        wait_seconds(2);
    }
    if (env_get("KEVERALL")) {
        print_version_all();
        std::fflush(stdout);
        wait_seconds(2);
    }
    // Files are binary on this host already: there is no text mode to switch off.
    set_switches(switch_value("KEDEBUG"), switch_value("USRLEV"), switch_value("XBATCH"));
    // The name is the one typed, so a link `mytool` to the program is mytool; its files lie
    // beside the executable itself, wherever the link is.
    set_prog_path(executable_path().c_str());
    char name[prog_name_size];
    path_base_name(argv[0], name, sizeof name);
    set_prog_name(name);
}
