// The simulated board I/O: the sysfs GPIO, PWM and register files under the
// scratch root with their initial values (lid closed, button up), the
// button and lid commands ("press MS", "hold", "release", "lid open",
// "lid close", "led"), and a watcher that writes every light change to the
// event log.
#pragma once

#include <string>

// Creates the files (keeping files that are already there).
bool sim_io_build(const std::string& root);
// Starts the watcher and registers the commands.
bool sim_io_start(const std::string& root);
