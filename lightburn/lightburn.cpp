/*
 * Bridges the second UART to the MCU. The reader loop answers the identification handshake and
 * passes every other read straight to the MCU. LightBurn mode is kept as an atomic flag, mirrored
 * on GPIO 38 by lbn_mcu_mode_change. The MCU reader hands each reply text to process_lightburn.
 * When that text holds the mode-on marker, process_lightburn sends a two-byte command through
 * comm_serial_entrance and sets the shown status to 5.
 */
#include "lightburn/lightburn.h"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "board/sysfs.h"
#include "config/cfg_parse.h"
#include "core/fsm.h"
#include "core/state.h"
#include "mcu/serial.h"
#include "util/clock.h"

namespace {
std::atomic<bool> g_mcu_mode_lightburn{false};

constexpr size_t k_lbn_read = 2048;
constexpr size_t k_banner_size = 128;

bool holds(const char* data, size_t n, const char* needle) {
    return memmem(data, n, needle, strlen(needle)) != nullptr;
}

void lbn_write(int fd, const void* data, size_t n) {
    ssize_t w = write(fd, data, n);
    (void)w;
}

// A short "G0" (at most 3 bytes) is LightBurn taking over; "$I" asks who
// this is.
bool is_handshake(const char* data, size_t n) {
    // Each read is taken as one command, so a "G0" inside a longer read is passed through, while
    // "$I" anywhere makes the whole read a handshake.
    return (n <= 3 && holds(data, n, "G0")) || holds(data, n, "$I");
}
}  // namespace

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
        // Mode 0 drives the line low and sets the flag, 1 drives it high and clears it, and any
        // other value changes nothing.
        g_mcu_mode_lightburn = true;
    } else if (mode == 1) {
        sysfs_write("/sys/class/gpio/gpio38/value", "1");
        g_mcu_mode_lightburn = false;
    }
}

void lbn_resp_bdinfo(int fd) {
    ctrl_change_to_Ready();
    char banner[k_banner_size];
    memset(banner, 0, sizeof banner);
    snprintf(banner, sizeof banner, "%s:%s]\nok\n", "[Brenvik Orvel,ver:", k_app_version);
    lbn_write(fd, banner, sizeof banner);
    printf("response with ver\n");
}

void lbn_register(int fd, const char* text, int length) {
    // A zero or negative length searches nothing, so nothing is answered.
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    if (n <= 3 && holds(text, n, "G0")) {
        lbn_mcu_mode_change(0);
        lbn_write(fd, "ok\n", 3);
        printf("%s-%d\n", __func__, __LINE__);
    } else if (holds(text, n, "$I")) {
        lbn_resp_bdinfo(fd);
        lbn_write(fd, "ok\n", 3);
    }
}

void func_recv_lbn(int& fd) {
    char buf[k_lbn_read];
    unsigned failures = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 1) {
            // An interrupted read is retried at once and does not count as a failure; a read of 0
            // counts like an error.
            if (n < 0 && errno == EINTR) continue;
            printf("lbn data low than zero\n");
            sleep_us(50);
            // A UART that is missing or gone must not keep a core busy:
            // after a run of failed reads, each waits 100 ms.
            if (++failures > 100) sleep_ms(100);
            continue;
        }
        failures = 0;
        const size_t len = static_cast<size_t>(n);
        if (is_handshake(buf, len)) {
            lbn_register(fd, buf, static_cast<int>(len));
            continue;
        }
        // Every other read goes to the MCU byte for byte.
        comm_serial_raw(reinterpret_cast<const uint8_t*>(buf), static_cast<uint32_t>(len));
        sleep_us(50);
    }
}

void process_lightburn(const char* text, int length) {
    // strnlen stops at the first NUL inside the read, so text after it is not searched.
    const size_t n = length > 0 ? strnlen(text, static_cast<size_t>(length)) : 0;
    // "M134S10" reports LightBurn mode off (the MCU says it at every
    // start-up); only "M134S1" not followed by "0" turns it on.
    bool on = false;
    // Every match is checked; e.g. in "M134S10 M134S1" the first is followed by '0' and ignored,
    // the second turns the mode on, and a match ending the text also counts.
    for (const char* p = text; (p = static_cast<const char*>(memmem(p, n - (p - text), "M134S1", 6)));
         p += 6) {
        if (static_cast<size_t>(p - text) + 6 >= n || p[6] != '0') on = true;
    }
    if (on) {
        static const uint8_t enter[] = {0xA5, 0x00};
        comm_serial_entrance(enter, sizeof enter);
        status_btn = 5;
    }
    if (holds(text, n, "M134S10")) printf("no lightburn mode\n");
}
