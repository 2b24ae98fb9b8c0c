/*
 * Reserves the standard handles, installs interruption handling, then runs sectr_main, which never
 * returns.
 */
#include "cmd/cmd.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    standard_handles_reserve();
    interruption_install();
    sectr_main(argc, argv);
}
