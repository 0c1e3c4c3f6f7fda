/*
 * Entry point: runs daemon_main and returns its result.
 */
#include "core/startup.h"

int main(int, char**) { return daemon_main(); }
