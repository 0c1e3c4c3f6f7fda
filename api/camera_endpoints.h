// The measurement's steps, for the camera and measurement routes.
#pragma once

#include <map>
#include <string>

// Sends "M130X<x>Y<y>\n" to the MCU; what the frame sender returned.
int calibrate_pose_auto(std::map<std::string, std::string> params);
// Waits (100 ms steps, at most `count`) until g_status_focus reaches
// `flag`; then the fill light goes on, and after a time-out "M131" ends the
// measurement on the MCU.
void timer_with_flag(int count, int flag);
