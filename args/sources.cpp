#include <cstring>

#include "args/front_end.h"

void arg_defaults_from_environment() {}
void arg_defaults_from_file(const char* /*argv0*/) {}

int arg_env_value(const char* text, char* out, size_t /*outsize*/) {
    out[0] = '\0';
    if (text[0] != '%' && text[0] != '$') return 1;
    return 0;
}

int arg_response_file(const char* text) {
    return arg_append(text);
}
int arg_file_exchange(const char* text) {
    return arg_append(text);
}
