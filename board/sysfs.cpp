/*
 * Writes one value and a newline per open of the board-rooted device file, truncating it as a
 * shell echo would, and reports whether every byte went.
 */
#include "board/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include "util/board.h"

int sysfs_write(const char* path, const std::string& value) {
    const std::string real = board_path(path);
    int fd = open(real.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string line = value + "\n";
    ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    return n == static_cast<ssize_t>(line.size()) ? 0 : -1;
}
