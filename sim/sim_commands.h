// Commands that the simulator takes on standard input, one per line: the
// first word names the command, the rest are its arguments.
#pragma once

#include <functional>
#include <string>
#include <vector>

using sim_command_handler = std::function<std::string(const std::vector<std::string>& args)>;

// Registers a command; its handler returns a reply text (empty: "ok").
void sim_register_command(const std::string& name, const std::string& usage,
                          sim_command_handler handler);
// Runs one command line; returns the reply line.
std::string sim_run_command_line(const std::string& line);
// Reads standard input until "quit" or its end, then ends the process.
void sim_command_loop();
