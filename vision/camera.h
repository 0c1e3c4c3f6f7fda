// V4L2 capture with one memory-mapped buffer.
#pragma once

#include <linux/videodev2.h>

#include <atomic>

extern std::atomic<int> g_camera_fd;
extern unsigned char* g_img_buff;
extern v4l2_buffer g_v4l2_buffer_tmp;

void camera_open(std::atomic<int>& fd);
unsigned char* camera_cfg(std::atomic<int>& fd, v4l2_buffer& buf);
