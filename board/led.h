// RGB status LED (PWM channels 2 red, 3 green, 4 blue), fill light (a SoC
// register written through the sunxi_dump interface), red laser pointer
// (GPIO 113) and the spare output GPIO 101. Writes go straight into the
// sysfs and register files, the same value into the same file in the same
// order as the shell's "echo VALUE > FILE" would.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* k_pwm_chip = "/sys/devices/platform/soc@3000000/2000c00.pwm/pwm/pwmchip0";
inline constexpr const char* k_sunxi_dump = "/sys/class/sunxi_dump/write";

// Runs a shell command through the command runner; at most 32 bytes of its
// output, or "fail" when it cannot be started. Each call has its own result.
std::string send_shell_cmd(const std::string& command);

int led_mode_init();
void led_laser_init();
void led_gpio_init();
// on: 1 on, 0 off, anything else nothing; level is not used.
void led_fill_switch(int on, int level);
void led_laser_switch(int on, int level);
// One PWM channel: period and duty in nanoseconds, enable 0 or 1.
int set_led_level(unsigned channel, uint32_t period, uint32_t duty, unsigned enable);
// Modes: 0 off, 1 on, 2 blink, 3 breath (red, on a thread of its own until
// the next command for the red channel) or blink written 100 times.
int set_led_red(int mode, uint32_t period_ms, uint32_t duty_ms);
int set_led_green(int mode, uint32_t period_ms, uint32_t duty_ms);
int set_led_blue(int mode, uint32_t period_ms, uint32_t duty_ms);
int set_led_white(int mode);
// kind: 0 fill, 1 red, 2 green, 3 blue, 4 white, 5 yellow (nothing),
// 6 purple and 7 orange (red on).
int set_led_status(int kind, int mode);

int set_led_white_off();
int set_led_white_on();
int set_led_white_blink();
int set_led_green();
int set_led_green_blink();
int set_led_red_on();
int set_led_yellow();

struct st_peripheral_status {
    uint32_t code;
    int (*pattern)();
};
inline constexpr int k_peripheral_status_count = 12;
extern const st_peripheral_status peripheral_to_status[k_peripheral_status_count];
// Runs the pattern of the status code; 1 when no row has the code.
int led_status_update(uint32_t code);

int status_led_work();
int status_led_connectedable();
int status_led_standby();
int status_led_ready();
int status_led_working();
int status_led_puase();
int status_led_focusing();
int status_led_sleeping();
int status_led_calibrating();
int status_led_cfgnet();
int status_led_swupdate();
int status_led_exception();
