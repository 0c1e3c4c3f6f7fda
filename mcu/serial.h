// The MCU and LightBurn UARTs and the frame in which the daemon talks to
// the MCU: 0xF5, a 16-bit length (high byte first), up to 512 payload
// bytes, the CRC-16/MODBUS of the payload (low byte first), 0xAA.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

inline constexpr const char* k_mcu_uart = "/dev/ttyS4";
inline constexpr const char* k_lightburn_uart = "/dev/ttyS2";
inline constexpr int k_uart_baud = 500000;
inline constexpr uint32_t k_max_payload = 512;
inline constexpr uint32_t k_frame_overhead = 6;

// Opened once at start-up, never reopened; negative when the port failed.
extern std::atomic<int> fd_serial_mcu;
extern std::atomic<int> fd_serial_lightburn;

int uart_open(const char* path);
int uart_set(int fd, int baud, int data_bits, char parity, int stop_bits, char flow);
// `path` is the device path; it is resolved through the board root.
int init_serial(std::atomic<int>& fd, const char* path, int baud);

// CRC-16/MODBUS of the payload with its two bytes swapped: the high byte of
// the result is the CRC's low byte, so a frame carries it low byte first.
uint16_t cal_crc16(const uint8_t* data, uint16_t n);

// Frames the payload and sends it with one write; returns the write result.
int comm_serial_entrance(const uint8_t* payload, uint32_t n);
// Writes the bytes to the MCU as they are, without a frame.
int comm_serial_raw(const uint8_t* data, uint32_t n);

int cmd_send_str(const char* text);
int cmd_send_action(int8_t action);
int cmd_send_origin();
int cmd_control_buzzer(int kind);
int cmd_b2_interrupt();
int cmd_calibrate_camera();
int cmd_init_gd303();
int cmd_init_w515();
int cmd_ota_gd303();
int cmd_ota_gd515();
