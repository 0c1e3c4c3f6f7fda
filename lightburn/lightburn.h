// The LightBurn bridge on the second UART: LightBurn mode (a flag and GPIO
// line 38), the identification exchange and the pass-through to the MCU.
#pragma once

// True in LightBurn mode: the button and lid are not sampled, the MCU
// reader only relays. Written by the LightBurn reader, the MCU reader and
// the update endpoints; read by the monitors and the MCU reader.
bool lbn_mcu_mode_get();
void lbn_mcu_mode_set(bool on);
void lbn_mcu_mode_init();
// 0 enters LightBurn mode (GPIO 38 low), 1 leaves it (GPIO 38 high).
void lbn_mcu_mode_change(int mode);
// The LightBurn reader: identification and the short "G0" are answered
// here; every other read goes to the MCU unchanged.
void func_recv_lbn(int& fd);
// A handshake read: the short "G0" enters LightBurn mode and is answered
// "ok\n"; "$I" is answered with the banner, then "ok\n".
void lbn_register(int fd, const char* text, int length);
// Asks the state machine for Ready and sends the 128-byte banner.
void lbn_resp_bdinfo(int fd);
// Called by the MCU reader with each ordinary reply text.
void process_lightburn(const char* text, int length);
