#include "board/button.h"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "board/led.h"
#include "board/sysfs.h"
#include "core/fsm.h"
#include "lightburn/lightburn.h"
#include "mcu/stream.h"
#include "status/ws_server.h"
#include "util/board.h"
#include "util/clock.h"
#include "util/fileutil.h"

namespace {
std::atomic<key_event_callback> onclick_Event_call_back{nullptr};
std::atomic<key_event_callback> longPress_Event_call_back{nullptr};
// Consecutive pressed samples, held at 101 past 100; button monitor only.
int g_press_counter = 0;
// Samples taken; button monitor writes, the simulator reads.
std::atomic<uint64_t> g_button_samples{0};

void log_info(const char* fmt_text, const char* func, int line) {
    if (auto logger = spdlog::get("ratating_logger")) logger->info(fmt::runtime(fmt_text), func, line);
}
}  // namespace

void btn_gpio_init() {
    sysfs_write("/sys/class/gpio/export", "39");
    sysfs_write("/sys/class/gpio/gpio39/direction", "in");
    sysfs_write("/sys/class/gpio/export", "40");
    sysfs_write("/sys/class/gpio/gpio40/direction", "in");
}

int get_btn_level(unsigned gpio) {
    // The button is sampled a hundred times a second: its value file stays
    // open and is read again from its start, as sysfs GPIO values allow.
    struct cached_value {
        std::string path;
        int fd = -1;
    };
    thread_local cached_value cache;
    std::string path = board_path("/sys/class/gpio/gpio" + std::to_string(gpio) + "/value");
    if (cache.fd < 0 || cache.path != path) {
        if (cache.fd >= 0) close(cache.fd);
        cache.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        cache.path = std::move(path);
        if (cache.fd < 0) return 0;
    }
    char buf[32] = {0};
    ssize_t n = pread(cache.fd, buf, sizeof buf - 1, 0);
    if (n < 0) {
        close(cache.fd);
        cache.fd = -1;
        return 0;
    }
    return n > 0 ? atoi(buf) : 0;
}

int check_door_status() {
    const std::string path = board_path("/sys/class/gpio/gpio40/value");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (lseek(fd, 0, SEEK_SET) != 0) fprintf(stderr, "could not reposition the indicator\n");
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    close(fd);
    // An empty or unreadable value file reads as unreadable.
    if (n != 1) return -1;
    return c - '0';
}

void key_bind_onclick_Event(key_event_callback callback) { onclick_Event_call_back = callback; }
void key_unbind_onclick_Event() { onclick_Event_call_back = nullptr; }

void key_bind_longPress_Event(key_event_callback callback) {
    longPress_Event_call_back = callback;
    const std::string job = board_path(k_job_file);
    if (file_exists(job)) remove(job.c_str());
}
void key_unbind_longPress_Event() { longPress_Event_call_back = nullptr; }

button_event button_sample(int level) {
    button_event what = button_event::none;
    if (level == 1) {
        ++g_press_counter;
    } else {
        if (g_press_counter > 5 && g_press_counter <= 99) {
            what = button_event::click;
            printf("key click even\r");
            if (key_event_callback cb = onclick_Event_call_back.load()) {
                cb();
                log_info("{}{}click button short", __func__, __LINE__);
            } else {
                log_info("{}{}click button short is null", __func__, __LINE__);
                printf("onclick event call back is null");
            }
        }
        g_press_counter = 0;
    }
    if (g_press_counter == 100) {
        printf("key long press even\r");
        if (lbn_mcu_mode_get()) {
            // LightBurn took over meanwhile: the long press is dropped.
            printf("%s:%d\n", __func__, __LINE__);
            return button_event::none;
        }
        what = button_event::long_press;
        if (key_event_callback cb = longPress_Event_call_back.load()) {
            log_info("{}{}click button long", __func__, __LINE__);
            cb();
        } else {
            printf("long press event call back is null");
            log_info("{}{}click button long is null", __func__, __LINE__);
        }
    }
    if (g_press_counter > 100) g_press_counter = 101;
    return what;
}

bool button_monitor_pass() {
    if (lbn_mcu_mode_get()) {
        sleep_for(k_lightburn_recheck);
        return false;
    }
    button_sample(get_btn_level(39));
    g_button_samples.fetch_add(1, std::memory_order_relaxed);
    sleep_for(k_button_sample_period);
    return true;
}

uint64_t button_samples_taken() { return g_button_samples.load(std::memory_order_relaxed); }

void* thread_button_check(void*) {
    for (;;) button_monitor_pass();
    return nullptr;
}

namespace {
// Whether the lid must pause the job now: a running job (working, resuming
// or pausing), or one marked as started, whose pause is not already asked
// for. Resuming and pausing take no request; the next passes make it once
// the job is working again.
bool lid_pause_wanted(bool edge) {
    const int mode = get_cur_status();
    const bool running =
        mode == MOTOR_CTRL_WORKING || mode == MOTOR_CTRL_RESUMING || mode == MOTOR_CTRL_PAUSING;
    if (edge) return status_btn == 2 || running;
    return mode == MOTOR_CTRL_WORKING && !laser_flag_test(pause_cmd_flag | stop_cmd_flag);
}

void door_check_once() {
    const int level = check_door_status();
    const bool edge = level != status_current_door.load();
    if (edge) status_current_door = level;
    // The lid is an interlock on its state, not on its edges: as long as it
    // does not read closed (open, or a switch that cannot be read), a
    // running job is asked to pause, until it is paused.
    if (level != 1 && lid_pause_wanted(edge)) {
        printf("%s:%d\n", "thread_door_check", __LINE__);
        ctrl_change_to_Pause();
    }
    if (!edge) return;
    if (level == 0) {
        led_laser_switch(1, 2);
    } else if (level == 1) {
        led_laser_switch(0, 2);
    } else {
        printf("undefine value:%d\n", level);
    }
    report_status(1, status_current_door);
}
}  // namespace

bool door_monitor_pass() {
    if (lbn_mcu_mode_get()) {
        sleep_for(k_lightburn_recheck);
        return false;
    }
    door_check_once();
    sleep_for(k_door_poll_period);
    return true;
}

void* thread_door_check(void*) {
    for (;;) door_monitor_pass();
    return nullptr;
}
