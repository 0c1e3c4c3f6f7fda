#include "lightburn/lightburn.h"

#include <atomic>
#include <cstdio>

#include "board/sysfs.h"
#include "util/clock.h"

namespace {
std::atomic<bool> g_mcu_mode_lightburn{false};
}

bool lbn_mcu_mode_get() { return g_mcu_mode_lightburn.load(std::memory_order_relaxed); }

void lbn_mcu_mode_set(bool on) { g_mcu_mode_lightburn = on; }

void lbn_mcu_mode_init() {
    g_mcu_mode_lightburn = false;
    sysfs_write("/sys/class/gpio/export", "38");
    sysfs_write("/sys/class/gpio/gpio38/direction", "out");
    sysfs_write("/sys/class/gpio/gpio38/value", "0");
}

void lbn_mcu_mode_change(int mode) {
    printf("%s:%d-%d\n", __func__, __LINE__, mode);
    if (mode == 0) {
        sysfs_write("/sys/class/gpio/gpio38/value", "0");
        g_mcu_mode_lightburn = true;
    } else if (mode == 1) {
        sysfs_write("/sys/class/gpio/gpio38/value", "1");
        g_mcu_mode_lightburn = false;
    }
}

void func_recv_lbn(int&) {
    for (;;) sleep_s(3600);
}

void process_lightburn(const char*, int) {}
