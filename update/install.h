// Puts a new daemon executable in place so that an executable is at the
// target at every moment: a power cut or a failed step leaves the old one
// or the new one, never none and never half of one.
#pragma once

#include <string>

// Copies `src` next to `target` (same directory, hence same file system),
// flushes it to disk, makes the current target also `backup`, and renames
// the copy over the target (all real paths; mode 0755). False, with the old
// target untouched and no temporary file left, when any step fails.
bool install_executable(const std::string& src, const std::string& target, const std::string& backup);

// Test seam: called with the name of each step ("copy", "sync", "backup",
// "rename") before it is taken; returning false makes that step fail.
using install_step_check = bool (*)(const char* step);
void set_install_step_check(install_step_check check);
