// The push button (GPIO 39) and the lid switch (GPIO 40), and the two
// monitor threads that turn them into events.
#pragma once

using key_event_callback = void (*)();

void btn_gpio_init();
int get_btn_level(unsigned gpio);
// 1 closed, 0 open, -1 when the lid switch cannot be read.
int check_door_status();
void key_bind_onclick_Event(key_event_callback callback);
void key_unbind_onclick_Event();
void key_bind_longPress_Event(key_event_callback callback);
void key_unbind_longPress_Event();
void* thread_button_check(void* arg);
void* thread_door_check(void* arg);
