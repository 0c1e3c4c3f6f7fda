// The MCU and LightBurn UARTs and the frame in which the daemon talks to
// the MCU: 0xF5, a 16-bit length (high byte first), up to 512 payload
// bytes, the CRC-16/MODBUS of the payload (low byte first), 0xAA.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

extern std::atomic<int> fd_serial_mcu;
extern std::atomic<int> fd_serial_lightburn;

int cmd_send_str(const char* text);
int cmd_send_action(int8_t action);
int cmd_init_gd303();
int cmd_init_w515();
