/*
 * Drives the RGB status LED, fill light, laser pointer and spare GPIO by writing sysfs and
 * register files through sysfs_write, each path resolved under the board root. Colour commands
 * pass from set_led_status to set_led_red, green or blue, then set_colour, then set_led_level,
 * which writes one channel's four PWM files under that channel's lock. Red breathing runs on a
 * detached thread and keeps writing until g_red_generation moves on. Every red setting moves that
 * counter, so a breath stops at its next step once any later red command is issued. Status codes
 * map to pattern functions through peripheral_to_status, and only the pause pattern changes the
 * LEDs.
 */
#include "board/led.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "board/sysfs.h"
#include "util/board.h"
#include "util/clock.h"
#include "util/fileutil.h"
#include "util/runner.h"

namespace {

constexpr uint32_t k_steady_period = 1000000;  // 1 kHz at half duty: steady light
constexpr uint32_t k_steady_duty = 500000;
// Nanoseconds per millisecond: the mode functions take milliseconds and the PWM files take
// nanoseconds, so 1000 ms becomes 1,000,000,000.
constexpr uint32_t k_ms = 1000000;
// One breath step is four writes; the shell took several milliseconds per
// write, so a step keeps a pause of that order (one breath is about 4 s).
constexpr auto k_breath_step = std::chrono::milliseconds(8);

// Builds a channel's attribute path; channel 2 and "period" give k_pwm_chip followed by
// /pwm2/period.
std::string pwm_file(unsigned channel, const char* entry) {
    return std::string(k_pwm_chip) + "/pwm" + std::to_string(channel) + "/" + entry;
}

// One lock per channel: the four writes of a setting are not interleaved
// with another setting of the same channel.
std::mutex g_channel_mtx[5];
// Every command for the red channel moves this on; a breath ends when it
// sees that it is no longer the latest.
std::atomic<uint64_t> g_red_generation{0};

// Every setting writes the four attributes in this order: period, duty_cycle, polarity, enable.
void write_level(unsigned channel, uint32_t period, uint32_t duty, unsigned enable) {
    sysfs_write(pwm_file(channel, "period").c_str(), std::to_string(period));
    sysfs_write(pwm_file(channel, "duty_cycle").c_str(), std::to_string(duty));
    sysfs_write(pwm_file(channel, "polarity").c_str(), "normal");
    sysfs_write(pwm_file(channel, "enable").c_str(), std::to_string(enable));
}

// A breath step: written only while this breath is the red channel's latest
// command.
bool breath_step(uint64_t generation, uint32_t period, uint32_t duty) {
    // The generation is tested under the channel lock. set_led_level moves the generation before
    // it takes the lock, so a step already writing finishes first and the new setting lands after
    // it. No later step writes once the new setting is in.
    std::lock_guard<std::mutex> lk(g_channel_mtx[2]);
    if (g_red_generation.load() != generation) return false;
    write_level(2, period, duty, 1);
    return true;
}

// Runs on its own detached thread until a step finds a newer generation. Each cycle is 256 rising
// steps and then 255 falling ones, each a write of four files followed by an 8 ms pause.
void breath(uint64_t generation, uint32_t period) {
    for (;;) {
        for (uint32_t i = 0; i <= 255; ++i) {
            // Duty goes from 1,000,000 ns at i = 0 up to 1,255,000 ns at i = 255, against the
            // period the breath was given.
            if (!breath_step(generation, period, 1000000 + 1000 * i)) return;
            sleep_for(k_breath_step);
        }
        for (uint32_t d = 255; d >= 1; --d) {
            // Duty then runs from 745,000 ns at d = 255 up to 999,000 ns at d = 1, and the rising
            // half starts again at 1,000,000.
            if (!breath_step(generation, period, 1000000 - 1000 * d)) return;
            sleep_for(k_breath_step);
        }
    }
}

// Modes 0 to 3 are handled; any other mode changes nothing, and the result is always 0.
int set_colour(unsigned channel, int mode, uint32_t period_ms, uint32_t duty_ms) {
    switch (mode) {
        // Off keeps the steady period and duty but writes enable 0.
        case 0: set_led_level(channel, k_steady_period, k_steady_duty, 0); break;
        case 1: set_led_level(channel, k_steady_period, k_steady_duty, 1); break;
        // Blink converts milliseconds to nanoseconds: 1000 and 500 become a 1,000,000,000 ns
        // period with a 500,000,000 ns duty.
        case 2: set_led_level(channel, period_ms * k_ms, duty_ms * k_ms, 1); break;
        case 3:
            if (channel == 2) {
                // Taking a new generation ends any breath already running at its next step, and
                // gives the new thread the value it must keep matching.
                uint64_t generation = ++g_red_generation;
                // A thread that cannot be created (no memory for its stack,
                // the thread limit reached) costs the breathing, never the
                // daemon: the red light is left as it was.
                try {
                    // The period is passed in nanoseconds. Nothing waits for the detached thread;
                    // it ends only through the generation check.
                    std::thread(breath, generation, period_ms * k_ms).detach();
                } catch (const std::system_error& e) {
                    printf("red breath thread create failed: %s\n", e.what());
                    if (auto logger = spdlog::get("ratating_logger")) {
                        logger->error("red breath thread create failed: {}", e.what());
                    }
                }
            } else {
                // The channels other than red get the same blink setting 100 times in a row,
                // taking the lock for each write.
                for (int i = 0; i < 100; ++i) set_led_level(channel, period_ms * k_ms, duty_ms * k_ms, 1);
            }
            break;
        default: break;
    }
    return 0;
}

}  // namespace

// Only r.started is tested: "fail" when the runner could not start the command, otherwise whatever
// output the runner returned.
std::string send_shell_cmd(const std::string& command) {
    command_result r = run_command(command, 32);
    if (!r.started) {
        printf("popen faild\n");
        return "fail";
    }
    return r.output;
}

int led_mode_init() {
    sysfs_write(k_sunxi_dump, "0x02000098 0x01155555");
    return 0;
}

void led_laser_init() {
    sysfs_write("/sys/class/gpio/export", "113");
    sysfs_write("/sys/class/gpio/gpio113/direction", "out");
    sysfs_write("/sys/class/gpio/gpio113/value", "0");
}

void led_gpio_init() {
    printf("led\n");
    // The kernel refuses to export a GPIO that is already exported, so the export is skipped when
    // the gpio101 directory exists. The direction write follows in either case.
    if (!file_exists(board_path("/sys/class/gpio/gpio101"))) {
        sysfs_write("/sys/class/gpio/export", "101");
    }
    sysfs_write("/sys/class/gpio/gpio101/direction", "out");
    for (unsigned channel : {2u, 3u, 4u}) {
        // The same check is made for PWM channels 2 to 4: a channel's directory appears only after
        // its export.
        if (!file_exists(board_path(std::string(k_pwm_chip) + "/pwm" + std::to_string(channel) + "/"))) {
            sysfs_write((std::string(k_pwm_chip) + "/export").c_str(), std::to_string(channel));
        }
    }
}

// The second parameter is ignored, and only the values 0 and 1 write anything.
void led_fill_switch(int on, int) {
    if (on == 0) {
        sysfs_write(k_sunxi_dump, "0x020000A0 0x00420000");
    } else if (on == 1) {
        sysfs_write(k_sunxi_dump, "0x020000A0 0x00620000");
    }
}

void led_laser_switch(int on, int) {
    if (on == 0) {
        sysfs_write("/sys/class/gpio/gpio113/value", "0");
    } else if (on == 1) {
        sysfs_write("/sys/class/gpio/gpio113/value", "1");
    }
}

// Channels above 4 are ignored, which also keeps the index inside g_channel_mtx. The result is
// always 0.
int set_led_level(unsigned channel, uint32_t period, uint32_t duty, unsigned enable) {
    if (channel > 4) return 0;
    if (channel == 2) ++g_red_generation;  // ends a running breath
    std::lock_guard<std::mutex> lk(g_channel_mtx[channel]);
    write_level(channel, period, duty, enable);
    return 0;
}

int set_led_red(int mode, uint32_t period_ms, uint32_t duty_ms) {
    return set_colour(2, mode, period_ms, duty_ms);
}
int set_led_green(int mode, uint32_t period_ms, uint32_t duty_ms) {
    return set_colour(3, mode, period_ms, duty_ms);
}
int set_led_blue(int mode, uint32_t period_ms, uint32_t duty_ms) {
    return set_colour(4, mode, period_ms, duty_ms);
}

// Kinds 1 to 3 are the red, green and blue channels, so white means all three set to the same
// mode.
int set_led_white_off() {
    set_led_status(1, 0);
    set_led_status(2, 0);
    set_led_status(3, 0);
    return 0;
}

int set_led_white_on() {
    set_led_status(1, 1);
    set_led_status(2, 1);
    set_led_status(3, 1);
    return 0;
}

int set_led_white_blink() {
    set_led_status(1, 2);
    set_led_status(2, 2);
    set_led_status(3, 2);
    return 0;
}

int set_led_white(int mode) {
    switch (mode) {
        case 0: set_led_white_off(); break;
        case 1:
            // All three channels are written off first, then the new mode is written on each of
            // them.
            set_led_white_off();
            set_led_white_on();
            break;
        case 2:
            set_led_white_off();
            set_led_white_blink();
            break;
        default: break;
    }
    return 0;
}

int set_led_green() {
    set_led_status(1, 0);
    set_led_status(2, 1);
    set_led_status(3, 0);
    return 0;
}

int set_led_green_blink() {
    set_led_status(1, 0);
    set_led_status(2, 2);
    set_led_status(3, 0);
    return 0;
}

int set_led_red_on() {
    // Red is written off and then on, and green and blue are left off.
    set_led_status(1, 0);
    set_led_status(1, 1);
    set_led_status(2, 0);
    set_led_status(3, 0);
    return 0;
}

int set_led_yellow() {
    // Yellow here is steady red plus steady green, written after all three channels are off.
    set_led_white_off();
    set_led_status(1, 1);
    set_led_status(2, 1);
    return 0;
}

int set_led_status(int kind, int mode) {
    // Blink settings made from here are a 1 s period at half duty.
    constexpr uint32_t period_ms = 1000, duty_ms = 500;
    switch (kind) {
        case 0:
            // The fill light takes only modes 0 and 1; its second argument is not read.
            if (mode == 0 || mode == 1) led_fill_switch(mode, 1);
            break;
        case 1: set_led_red(mode, period_ms, duty_ms); break;
        case 2: set_led_green(mode, period_ms, duty_ms); break;
        case 3: set_led_blue(mode, period_ms, duty_ms); break;
        case 4: set_led_white(mode); break;
        case 6:  // purple
        case 7:  // orange
            // Purple and orange both give steady red through set_led_level, which also ends a red
            // breath.
            set_led_level(2, k_steady_period, k_steady_duty, 1);
            break;
        default: break;  // 5 yellow and unknown kinds change nothing
    }
    return 0;
}

// Of the twelve patterns, only the pause pattern changes the LEDs; the others return 0 and write
// nothing.
int status_led_work() { return 0; }
int status_led_connectedable() { return 0; }
int status_led_standby() { return 0; }
int status_led_ready() { return 0; }
int status_led_working() { return 0; }
int status_led_puase() {
    set_led_green_blink();
    return 0;
}
int status_led_focusing() { return 0; }
int status_led_sleeping() { return 0; }
int status_led_calibrating() { return 0; }
int status_led_cfgnet() { return 0; }
int status_led_swupdate() { return 0; }
int status_led_exception() { return 0; }

// Codes 1 to 12, one row each, in code order.
const st_peripheral_status peripheral_to_status[k_peripheral_status_count] = {
    {1, status_led_work},        {2, status_led_connectedable}, {3, status_led_standby},
    {4, status_led_ready},       {5, status_led_working},       {6, status_led_puase},
    {7, status_led_focusing},    {8, status_led_sleeping},      {9, status_led_calibrating},
    {10, status_led_cfgnet},     {11, status_led_swupdate},     {12, status_led_exception},
};

// A linear scan: the first row with the code runs its pattern, and that pattern's result is
// returned. When no row has the code, the result is 1.
int led_status_update(uint32_t code) {
    for (const auto& row : peripheral_to_status) {
        if (row.code == code) return row.pattern();
    }
    return 1;
}
