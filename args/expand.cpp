#include "args/front_end.h"

void forget_last_list_dir() {}

int arg_expand(char* text) {
    return arg_append(text);
}
