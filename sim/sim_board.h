// The scratch board: the directory tree under the simulator's root that
// stands in for the board's file system.
#pragma once

#include <string>

// Creates a directory and its parents (mode 0755); true when it exists.
bool sim_mkdirs(const std::string& path);
// Writes a seed file unless it already exists, so that a test can prepare
// the root before the simulator starts.
bool sim_seed_file(const std::string& path, const std::string& content);

// Builds the scratch board under root: device, sysfs, configuration, work
// and update directories with their seed files.
bool sim_build_board(const std::string& root);
// Copies the status page (the repository's web/ files) into the board's web
// directory, replacing older copies; false when a file cannot be copied.
bool sim_install_web(const std::string& root);
