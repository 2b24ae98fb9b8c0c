#include "args/front_end.h"

namespace {
arg_settings_record settings;
}

arg_settings_record& arg_settings() {
    return settings;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void config_read(const char* /*argv0*/) {}
