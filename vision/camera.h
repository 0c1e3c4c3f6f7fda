// V4L2 capture with one memory-mapped buffer: the camera delivers
// Motion-JPEG frames, each handed on as it came. Streaming is switched on
// once; a grab queues the buffer and waits for the driver to give it back
// filled with a new frame.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <mutex>
#include <string>

extern std::atomic<int> g_camera_fd;
extern unsigned char* g_img_buff;
extern v4l2_buffer g_v4l2_buffer_tmp;
// Serialises grabs: one buffer, one description.
extern std::mutex g_camera_mtx;

inline constexpr unsigned k_camera_width = 4656;
inline constexpr unsigned k_camera_height = 3496;
// A grab waits this long (device time) for its frame.
inline constexpr int k_grab_wait_ms = 3000;

// The number of the first rooted "/dev/videoN" (N 0 to 9) that exists, or
// -1; each missing node sets message to "no camera device 0".
int camera_detect(std::string& message);
// Opens the first camera read/write into fd; fd is left as it was when no
// node exists, and takes the negative result when the open fails.
void camera_open(std::atomic<int>& fd);
// Sets the format, requests and maps the buffer, starts streaming; every
// step is attempted. The mapping's start, or null.
unsigned char* camera_cfg(std::atomic<int>& fd, v4l2_buffer& buf);
// One fresh frame's JPEG bytes, or empty. When the camera did not deliver
// (no frame within the wait, or the device refused the buffer) the device
// is closed, so that the next grab opens it again, and `lost` (if given)
// is set.
std::string camera_grab_frame(bool* lost = nullptr);
// Closes the device and drops its mapping (under g_camera_mtx).
void camera_close_locked();
