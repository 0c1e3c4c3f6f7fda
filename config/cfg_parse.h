// Reader and writer of the identity files under /etc/qrlo/. Short-lived:
// every user makes its own instance.
#pragma once

#include <string>

class cfg_parse {
public:
    int init_mcu_verinfo();
    int update_mcu_ver(const char* text, int length);
    int update_laser_id(const char* text, int length);
};
