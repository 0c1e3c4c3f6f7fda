// RGB status LED (PWM channels 2, 3, 4), fill light (SoC register), red
// laser pointer (GPIO 113) and the spare output GPIO 101.
#pragma once

#include <cstdint>
#include <string>

std::string send_shell_cmd(const std::string& command);

int led_mode_init();
void led_laser_init();
void led_gpio_init();
void led_fill_switch(int on, int level);
void led_laser_switch(int on, int level);
int set_led_level(unsigned channel, uint32_t period, uint32_t duty, unsigned enable);
int set_led_red(int mode, uint32_t period_ms, uint32_t duty_ms);
int set_led_green(int mode, uint32_t period_ms, uint32_t duty_ms);
int set_led_blue(int mode, uint32_t period_ms, uint32_t duty_ms);
int set_led_white(int mode);
int set_led_status(int kind, int mode);

int set_led_white_off();
int set_led_white_on();
int set_led_white_blink();
int set_led_green();
int set_led_green_blink();
int set_led_red_on();
int set_led_yellow();

int led_status_update(uint32_t code);
