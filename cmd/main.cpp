#include "cmd/cmd.h"

int main(int argc, char** argv) {
    sectr_main(argc, argv);
}
