#include "args/front_end.h"

int arg_substitute(int i, int /*argc*/, char** argv) {
    arg_expand(argv[i]);
    return i;
}
