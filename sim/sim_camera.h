// The simulated camera: a device node under the scratch root whose driver
// side answers the V4L2 requests of the capture code (capabilities, format,
// buffer request and query, stream on, queue, dequeue) through the camera
// device seam, maps one buffer and fills it on each queue with a JPEG of a
// work area rendered with OpenCV: a textured board, optionally the laser
// pointer's dot. Commands: camera off|on, camera dot X Y|none,
// camera stall, camera size W H. Every frame handed out is an event.
#pragma once

#include <string>

// Creates the node "/dev/video0" under root, installs the driver and
// registers the commands.
bool sim_camera_start(const std::string& root);

// The work-area picture as the simulated camera encodes it (quality 92):
// width x height, the dot at (dot_x, dot_y) when dot_x >= 0.
std::string sim_camera_render(int width, int height, int dot_x, int dot_y);
