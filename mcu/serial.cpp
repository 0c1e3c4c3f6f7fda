#include "mcu/serial.h"

std::atomic<int> fd_serial_mcu{-1};
std::atomic<int> fd_serial_lightburn{-1};

int cmd_send_str(const char*) { return 0; }
int cmd_send_action(int8_t) { return 0; }
int cmd_init_gd303() { return 0; }
int cmd_init_w515() { return 0; }
