#include "mcu/dispatcher.h"

#include "util/clock.h"

void func_recv_serial(int&) {
    for (;;) sleep_s(3600);
}
