#include "sort/sort.h"
