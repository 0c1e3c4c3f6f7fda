// The push button (GPIO 39, 1 pressed) and the lid switch (GPIO 40, 1
// closed), and the two monitor threads that turn them into events.
#pragma once

#include <chrono>

using key_event_callback = void (*)();

// The button is sampled every 10 ms: a click is a release after 6 to 99
// pressed samples (60 ms to about 1 s), a long press 100 samples (1 s).
inline constexpr std::chrono::milliseconds k_button_sample_period{10};
inline constexpr std::chrono::milliseconds k_door_poll_period{100};
// The pause between re-checks of the LightBurn flag while it is set.
inline constexpr std::chrono::milliseconds k_lightburn_recheck{10};

void btn_gpio_init();
// The level of the GPIO, read from its value file (0 when unreadable).
int get_btn_level(unsigned gpio);
// 1 closed, 0 open, -1 when the lid switch cannot be read.
int check_door_status();
// The click slot is written by the mode handlers (any thread) and read by
// the button monitor; the long press is bound once at start-up.
void key_bind_onclick_Event(key_event_callback callback);
void key_unbind_onclick_Event();
// Binding the long press also deletes the job file.
void key_bind_longPress_Event(key_event_callback callback);
void key_unbind_longPress_Event();

// One sample of the button monitor (steps 2 to 5 of its loop), for a given
// level; returns what it did. The monitor thread calls it with the level it
// read.
enum class button_event { none, click, long_press };
button_event button_sample(int level);

// One pass of each monitor's loop, pause included; false when the pass
// only re-checked the LightBurn flag.
bool button_monitor_pass();
bool door_monitor_pass();

// Count of button samples taken by the monitor so far (the simulator holds
// a press for a number of samples, however busy the machine is).
uint64_t button_samples_taken();

void* thread_button_check(void* arg);
void* thread_door_check(void* arg);
