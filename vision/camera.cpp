#include "vision/camera.h"

std::atomic<int> g_camera_fd{-1};
unsigned char* g_img_buff = nullptr;
v4l2_buffer g_v4l2_buffer_tmp{};

void camera_open(std::atomic<int>&) {}
unsigned char* camera_cfg(std::atomic<int>&, v4l2_buffer&) { return nullptr; }
