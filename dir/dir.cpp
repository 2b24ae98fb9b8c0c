#include "dir/dir.h"

int dir_close() {
    return -1;
}
