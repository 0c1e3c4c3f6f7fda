// File helpers shared by several subsystems. They take real paths: callers
// resolve device paths with board_path() first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// MD5 of the whole file, 32 uppercase hexadecimal characters; a file that
// cannot be opened gives the digest of empty input.
std::string get_file_md5(const std::string& path);

// Size in bytes as the file system reports it, 0 when it cannot be examined.
uint32_t get_file_size(const std::string& path);

// Creates the directory (one level, mode 0755) when it cannot be opened.
// Always returns 1.
int dir_detect(const std::string& path);

bool file_exists(const std::string& path);

// Writes all n bytes (retrying partial writes); false on an error.
bool write_all(int fd, const void* data, size_t n);

// Reads the whole file; false when it cannot be opened or read.
bool read_whole_file(const std::string& path, std::string& out);

// Replaces the file atomically: a temporary file in the same directory is
// written, flushed to disk and renamed over the old one, then the directory
// is synced. A crash leaves the old content or the new, never a mix.
// Without `durable` the flush and the sync are left out: readers still never
// see a half-written file, but a power cut may lose the new content.
bool write_file_atomic(const std::string& path, std::string_view data, unsigned mode = 0644,
                       bool durable = true);

// Flushes the directory that holds `path` (after a rename into it).
void sync_parent_dir(const std::string& path);

// A temporary file name next to `path` that no other writer uses: the
// path, ".tmp.", a process id, "." and a number.
std::string temp_path_for(const std::string& path);
// Whether a file name has the form temp_path_for gives (of any process).
bool is_temp_file_name(const std::string& name);
// Removes the regular files of the directory (not recursing) whose names
// satisfy `pred`; returns how many it removed.
int remove_files_named(const std::string& dir, bool (*pred)(const std::string& name));
