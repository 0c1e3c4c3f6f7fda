// Direct writes and reads of sysfs and register files: the same value into
// the same file, in the same order, that "echo VALUE > FILE" would write,
// without a shell per write.
#pragma once

#include <string>

// Writes value and a line end into the file at device path `path` (resolved
// through the board root). Returns 0, or -1 when the file cannot be written.
int sysfs_write(const char* path, const std::string& value);
