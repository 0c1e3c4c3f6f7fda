#include "lightburn/lightburn.h"

#include <atomic>

#include "util/clock.h"

namespace {
std::atomic<bool> g_mcu_mode_lightburn{false};
}

void lbn_mcu_mode_init() { g_mcu_mode_lightburn = false; }
bool lbn_mcu_mode_get() { return g_mcu_mode_lightburn.load(); }
void func_recv_lbn(int&) {
    for (;;) sleep_s(3600);
}
