// The LightBurn bridge on the second UART.
#pragma once

void lbn_mcu_mode_init();
bool lbn_mcu_mode_get();
void func_recv_lbn(int& fd);
