/*
 * Wraps the capture system calls as virtual methods so a replacement device can be installed;
 * camera_device hands out whichever device is current.
 */
#include "vision/v4l2_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

int v4l2_device::open(const char* path, int flags) { return ::open(path, flags); }
int v4l2_device::ioctl(int fd, unsigned long request, void* arg) {
    int r;
    // Calls interrupted by a signal are repeated, so EINTR never reaches callers; any other
    // failure returns with errno set.
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}
void* v4l2_device::mmap(size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(nullptr, length, prot, flags, fd, offset);
}
int v4l2_device::munmap(void* addr, size_t length) { return ::munmap(addr, length); }
int v4l2_device::poll(pollfd* fds, nfds_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }
int v4l2_device::close(int fd) { return ::close(fd); }

namespace {
std::mutex g_device_mtx;
std::shared_ptr<v4l2_device> g_device;
}  // namespace

v4l2_device& camera_device() {
    static v4l2_device system_calls;
    std::lock_guard<std::mutex> lk(g_device_mtx);
    // The simulator's device lives as long as its process once set.
    return g_device ? *g_device : system_calls;
}

void set_camera_device(std::shared_ptr<v4l2_device> device) {
    std::lock_guard<std::mutex> lk(g_device_mtx);
    // Every installed device stays referenced here, so a reference returned earlier by
    // camera_device stays valid after a later replacement.
    static std::vector<std::shared_ptr<v4l2_device>> kept;
    if (device) kept.push_back(device);
    g_device = std::move(device);
}
