// The MCU reader thread and the handlers of the MCU's replies.
#pragma once

void func_recv_serial(int& fd);
