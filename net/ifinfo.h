// The IPv4 and hardware addresses of a network interface, from the kernel.
#pragma once

#include <string>

// `what` must be "ip" (any letter case); the dotted address replaces out.
// 0 on success, -1 on failure (out unchanged).
int get_wlan0ip(const char* if_name, const char* what, std::string& out);
// `what` must be "mac"; "00:1A:2B:3C:4D:5E" is appended to out.
int get_wlan0mac(const char* if_name, const char* what, std::string& out);
