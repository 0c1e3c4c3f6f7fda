#include "board/button.h"

#include "util/clock.h"

void btn_gpio_init() {}
int get_btn_level(unsigned) { return 0; }
int check_door_status() { return 1; }
void key_bind_onclick_Event(key_event_callback) {}
void key_unbind_onclick_Event() {}
void key_bind_longPress_Event(key_event_callback) {}
void key_unbind_longPress_Event() {}
void* thread_button_check(void*) {
    for (;;) sleep_s(3600);
}
void* thread_door_check(void*) {
    for (;;) sleep_s(3600);
}
