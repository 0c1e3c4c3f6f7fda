// The camera's device calls, behind one seam: on the board they are the
// system calls themselves; the simulator installs a driver of its own that
// answers the same V4L2 requests, so that the capture code that runs in the
// tests is the code that runs on the board.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

class v4l2_device {
public:
    virtual ~v4l2_device() = default;
    virtual int open(const char* path, int flags);
    virtual int ioctl(int fd, unsigned long request, void* arg);
    virtual void* mmap(size_t length, int prot, int flags, int fd, off_t offset);
    virtual int munmap(void* addr, size_t length);
    virtual int poll(pollfd* fds, nfds_t n, int timeout_ms);
    virtual int close(int fd);
};

// The device calls in use; the system's unless a simulator set its own.
v4l2_device& camera_device();
// nullptr puts the system's calls back.
void set_camera_device(std::shared_ptr<v4l2_device> device);
