#include "mcu/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "core/modes.h"
#include "util/fileutil.h"

namespace {
std::atomic<int> g_file_gcode{-1};
}

uint32_t get_file_count(const std::string& path) {
    if (!file_exists(path)) return 0;
    uint32_t size = get_file_size(path);
    uint32_t count = size / k_packet_size + (size % k_packet_size ? 1 : 0);
    printf("%s total:%u,last_pkg :%u\r\n", path.c_str(), count, size % k_packet_size);
    return count;
}

void job_file_open(const std::string& path) {
    int old = g_file_gcode.exchange(-1);
    if (old >= 0) close(old);
    g_file_gcode = open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int job_file_handle() { return g_file_gcode.load(); }

int read_file_and_send(int, uint32_t) { return 0; }

void working_mode_run(void*) {}
