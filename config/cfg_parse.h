// Reader and writer of the identity files under /etc/qrlo/. Short-lived:
// every user makes its own instance.
#pragma once

#include <string>

class cfg_parse {
public:
    int init_mcu_verinfo();
};
