/*
 * Captures single Motion-JPEG frames from the first /dev/videoN node through camera_device(), so
 * the board and the simulator run the same path. camera_open finds and opens the node. camera_cfg
 * sets the format, maps one buffer into g_img_buff and starts streaming. camera_grab_frame queues
 * that buffer, polls, dequeues and copies the bytes out. The descriptor, mapping and buffer
 * description are shared globals guarded by g_camera_mtx, which the *_locked helpers expect held.
 * A failed or stalled grab tears everything down and leaves g_camera_fd at -1, so the next grab
 * configures from scratch.
 */
#include "vision/camera.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/board.h"
#include "util/clock.h"
#include "vision/v4l2_device.h"

std::atomic<int> g_camera_fd{-1};
unsigned char* g_img_buff = nullptr;
// Reused by every queue and dequeue; the dequeue fills bytesused, which decides how many mapped
// bytes make up a frame.
v4l2_buffer g_v4l2_buffer_tmp{};
std::mutex g_camera_mtx;

namespace {
// The length of the current mapping, for its unmapping.
size_t g_img_len = 0;

// Opens and configures the camera (it is closed), under g_camera_mtx.
void camera_reopen_locked() {
    // When camera_open leaves the descriptor negative, camera_cfg tries once more to open before
    // configuring.
    camera_open(g_camera_fd);
    g_img_buff = camera_cfg(g_camera_fd, g_v4l2_buffer_tmp);
}
}  // namespace

int camera_detect(std::string& message) {
    for (int n = 0; n <= 9; ++n) {
        char node[32];
        snprintf(node, sizeof node, "/dev/video%d", n);
        struct stat st;
        if (stat(board_path(node).c_str(), &st) == 0) {
            printf("%s is avaliable\n", node);
            return n;
        }
        printf("%s  disappear\n", node);
        message = "no camera device 0";
    }
    return -1;
}

void camera_open(std::atomic<int>& fd) {
    std::string message;
    int n = camera_detect(message);
    if (n < 0) return;
    char node[32];
    snprintf(node, sizeof node, "/dev/video%d", n);
    int r = camera_device().open(board_path(node).c_str(), O_RDWR | O_CLOEXEC);
    fd = r;
    if (r < 0) perror("Failed to open camera device");
}

unsigned char* camera_cfg(std::atomic<int>& fd_ref, v4l2_buffer& buf) {
    v4l2_device& dev = camera_device();
    if (fd_ref < 0) camera_open(fd_ref);
    const int fd = fd_ref;

    v4l2_format fmt;
    memset(&fmt, 0, sizeof fmt);
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = k_camera_width;
    fmt.fmt.pix.height = k_camera_height;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    // The format is set before buffers are requested because the driver sizes the buffer from the
    // negotiated format.
    if (dev.ioctl(fd, VIDIOC_S_FMT, &fmt) < 0) perror("Failed to set image format");

    v4l2_requestbuffers req;
    memset(&req, 0, sizeof req);
    req.count = 1;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (dev.ioctl(fd, VIDIOC_REQBUFS, &req) < 0) perror("Failed to request buffer_img");

    v4l2_control ctrl;
    memset(&ctrl, 0, sizeof ctrl);
    ctrl.id = V4L2_CID_BACKLIGHT_COMPENSATION;
    ctrl.value = 9000;
    if (dev.ioctl(fd, VIDIOC_S_CTRL, &ctrl) < 0) perror("backlight set fail\n");

    memset(&buf, 0, sizeof buf);
    buf.index = 0;
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (dev.ioctl(fd, VIDIOC_QUERYBUF, &buf) < 0) perror("Failed to query buffer_img");

    unsigned char* start = nullptr;
    void* p = dev.mmap(buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
    if (p == MAP_FAILED || p == nullptr) {
        perror("Failed to map buffer_img");
    } else {
        start = static_cast<unsigned char*>(p);
        g_img_len = buf.length;
    }

    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Streaming starts whether or not the mapping worked; the grab then refuses to copy from a
    // null mapping.
    if (dev.ioctl(fd, VIDIOC_STREAMON, &type) < 0) perror("Failed to start capture process");
    return start;
}

void camera_close_locked() {
    v4l2_device& dev = camera_device();
    if (g_img_buff) dev.munmap(g_img_buff, g_img_len);
    g_img_buff = nullptr;
    g_img_len = 0;
    // Reading and clearing in one step leaves -1 behind, so the descriptor is closed at most once
    // and the next grab reopens.
    int fd = g_camera_fd.exchange(-1);
    if (fd >= 0) dev.close(fd);
}

std::string camera_grab_frame(bool* lost) {
    std::lock_guard<std::mutex> lk(g_camera_mtx);
    v4l2_device& dev = camera_device();
    if (lost) *lost = false;
    if (g_camera_fd < 0) {
        perror("camera_fd little than zero\n");
        camera_reopen_locked();
    }
    int fd = g_camera_fd;
    bool failed = false;
    if (dev.ioctl(fd, VIDIOC_QBUF, &g_v4l2_buffer_tmp) < 0) {
        perror("Failed to queue buffer_img");
        failed = true;
        // Only one reopen is tried, and only when a descriptor had been open; a second refusal
        // falls through to the teardown at the end.
        if (errno == ENODEV && fd >= 0) {
            // The camera went away since it was opened (and may be back,
            // as a new device): opened again at once.
            camera_close_locked();
            camera_reopen_locked();
            fd = g_camera_fd;
            failed = dev.ioctl(fd, VIDIOC_QBUF, &g_v4l2_buffer_tmp) < 0;
            if (failed) perror("Failed to queue buffer_img");
        }
    }
    // A camera that stops delivering holds neither this thread nor the
    // camera lock for ever.
    bool timed_out = false;
    if (!failed) {
        pollfd p{fd, POLLIN, 0};
        auto wait = clock_scaled(std::chrono::milliseconds(k_grab_wait_ms));
        int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
        // The scaled wait is floored at 1 ms because a timeout of 0 would make poll return at
        // once. A negative poll result is not a timeout, so the dequeue is still tried.
        int r = dev.poll(&p, 1, std::max(ms, 1));
        if (r == 0) {
            fprintf(stderr, "camera: no frame within %d ms\n", k_grab_wait_ms);
            timed_out = true;
        }
    }
    if (!failed && !timed_out && dev.ioctl(fd, VIDIOC_DQBUF, &g_v4l2_buffer_tmp) < 0) {
        perror("Failed to dequeue buffer_img");
        failed = true;
    }
    std::string frame;
    const uint32_t n = g_v4l2_buffer_tmp.bytesused;
    // With bytesused 0, no mapping, or a count beyond the mapped length, the frame stays empty
    // while the grab still counts as a success.
    if (!failed && !timed_out && n > 0 && g_img_buff && n <= g_img_len) {
        frame.assign(reinterpret_cast<const char*>(g_img_buff), n);
    }
    if (failed || timed_out) {
        // Opened again by the next grab: a camera that stalled, or one
        // that went away and came back, is a new device.
        camera_close_locked();
        // Only a timeout reports lost; a refused queue or dequeue closes the device but leaves
        // lost false.
        if (lost) *lost = timed_out;
    }
    return frame;
}
