#include "board/led.h"

std::string send_shell_cmd(const std::string&) { return {}; }
int led_mode_init() { return 0; }
void led_laser_init() {}
void led_gpio_init() {}
void led_fill_switch(int, int) {}
void led_laser_switch(int, int) {}
int set_led_level(unsigned, uint32_t, uint32_t, unsigned) { return 0; }
int set_led_red(int, uint32_t, uint32_t) { return 0; }
int set_led_green(int, uint32_t, uint32_t) { return 0; }
int set_led_blue(int, uint32_t, uint32_t) { return 0; }
int set_led_white(int) { return 0; }
int set_led_status(int, int) { return 0; }
int set_led_white_off() { return 0; }
int set_led_white_on() { return 0; }
int set_led_white_blink() { return 0; }
int set_led_green() { return 0; }
int set_led_green_blink() { return 0; }
int set_led_red_on() { return 0; }
int set_led_yellow() { return 0; }
int led_status_update(uint32_t) { return 1; }
