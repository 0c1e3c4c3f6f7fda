// The MCU reader thread and the handlers of the MCU's replies. A reply is
// whatever one read returned: a code byte (0xA0 to 0xB2) or a short text.
#pragma once

#include <cstddef>
#include <cstdint>

// Thread body: reads the MCU UART for ever and dispatches each chunk.
void func_recv_serial(int& fd);
// Steps 2 to 4 of one pass: relay in LightBurn mode, trace, dispatch. The
// chunk is NUL-terminated in a buffer of at least 4096 bytes.
void dispatch_mcu_chunk(int fd, char* chunk, int n);

void process_init(const char* text, int n);
void process_error(int fd, const char* text, int n);
void process_focus(const char* text, int n);
void process_finish();
void process_laserscan(const char* text, int n);
void process_base_info(const char* text, int n);
void process_carve(int fd, int status, const char* text, int n);

// Count of laser-head replies ("M26S") the reader has taken so far.
uint32_t laser_head_replies();

void serial_send_is_ok();
void serial_send_is_notok();
void serial_send_is_crc_err();
void device_is_Resume();
void device_is_paused();
void device_is_Stoped();
void device_is_Finish();
