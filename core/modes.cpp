#include "core/modes.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>

#include "board/button.h"
#include "board/led.h"
#include "core/counter.h"
#include "core/fsm.h"
#include "mcu/dispatcher.h"
#include "mcu/serial.h"
#include "mcu/stream.h"
#include "status/ws_server.h"
#include "util/board.h"
#include "util/clock.h"
#include "util/fileutil.h"

namespace {
call_counter g_pausing_counter;   // limit 10000, 500 us per call
call_counter g_resuming_counter;  // limit 10000
call_counter g_finish_counter;    // limit 30, 1 s per call
call_counter g_stoping_counter;   // limit 1000, 550 us per call
call_counter g_focus_counter;     // limit 20000, 1 s per call

constexpr int8_t k_action_resume = static_cast<int8_t>(0xA0);
constexpr int8_t k_action_pause = static_cast<int8_t>(0xA1);
constexpr int8_t k_action_stop = static_cast<int8_t>(0xA2);

void remove_job_file() {
    const std::string job = board_path(k_job_file);
    if (file_exists(job)) remove(job.c_str());
}
}  // namespace

// Idle
void idle_mode_init() {
    spdlog::info("change to idle");
    set_led_white_on();
    // No job runs in idle: the file of a job that ended is let go.
    job_file_close();
}
// The pause ends early when the mode changes, so that a job started
// meanwhile is streamed at once; the idle status is only shown while the
// device is still idle, never over the status of a job that just started.
void idle_mode_run(void*) {
    const uint64_t seen = g_fsm_wake.generation();
    if (get_cur_status() != MOTOR_CTRL_IDLE) return;
    g_fsm_wake.wait_for(seen, std::chrono::milliseconds(500));
    if (get_cur_status() == MOTOR_CTRL_IDLE) status_btn = 4;
}
void idle_mode_exit() {}

// Init: the laser head is queried until its state settles the mode.
int laserheader_detect() {
    const mode_ticket ticket = control_status_ticket();
    const uint32_t replies = laser_head_replies();
    cmd_send_str("M26\n\r");
    sleep_s(2);
    // The head answered if its reply came during the wait, even when a
    // later reply (the suite's) has replaced it in the buffer meanwhile.
    if (laser_head_replies() != replies) return 1;
    {
        std::lock_guard<std::mutex> lk(g_buff_cmd_mcu_mtx);
        if (strstr(g_buff_cmd_mcu, "M26S")) return 1;
    }
    printf("no laser header\n");
    report_status(2, 14);
    // Only if nothing changed the mode during the wait (a job uploaded
    // meanwhile stays ready).
    control_change_status_if(ticket, MOTOR_CTRL_IDLE);
    return 0;
}
void init_mode_init() { printf("%s:%d\n", __func__, __LINE__); }
void init_mode_run(void*) { laserheader_detect(); }
void init_mode_exit() {}

// Ready: a click starts the job.
void Ready_mode_init() {
    printf("change to Ready\r");
    key_bind_onclick_Event(ctrl_change_to_start);
}
void Ready_mode_run(void*) {
    const uint64_t seen = g_fsm_wake.generation();
    if (get_cur_status() != MOTOR_CTRL_READY) return;
    g_fsm_wake.wait_for(seen, std::chrono::milliseconds(50));
}
void Ready_mode_exit() { key_unbind_onclick_Event(); }

// Working: the run handler is the job streaming step (mcu/stream.cpp).
void working_mode_init() {
    printf("change to working\r");
    working_reply_counter_reset();
    report_status(0, 0);
    key_bind_onclick_Event(ctrl_change_to_Pause);
}
// A stop that is still waiting for the reply to the packet in flight when
// the mode is left some other way (a new job loaded, the MCU's end) must
// still reach the MCU: the stop action goes out on the way out.
void working_mode_exit() {
    working_reply_counter_reset();
    key_unbind_onclick_Event();
    if (laser_flag_take(stop_cmd_flag)) {
        printf("%s:%d stop request pending\n", __func__, __LINE__);
        cmd_send_action(k_action_stop);
        job_file_close();
    }
}

// LightBurn: never entered.
void lightburn_mode_init() {}
void lightburn_mode_run(void*) {}
void lightburn_mode_exit() {}

// Pausing: 0xA1 until the MCU confirms. The confirmation flag is cleared
// before the action goes out, so that a fast confirmation is not lost.
void pausing_mode_init() {
    printf("change to pausing\r");
    g_pausing_counter.reset();
    laser_flag_clear(paused_flag);
    cmd_send_action(k_action_pause);
}
void pausing_mode_run(void*) {
    if (laser_flag_test(paused_flag)) {
        laser_flag_clear(paused_flag);
        printf("is paused\r");
        control_change_status(MOTOR_CTRL_PAUSED);
    } else if (g_pausing_counter.step(10000)) {
        printf("%s:%d\n", __func__, __LINE__);
        cmd_send_action(k_action_pause);
    }
    sleep_us(500);
}
void pausing_mode_exit() { g_pausing_counter.reset(); }

// Paused: a click resumes.
void paused_mode_init() {
    printf("change to paused\r");
    key_bind_onclick_Event(ctrl_change_to_Resume);
    report_status(0, 1);
}
void paused_mode_run(void*) { laser_flag_set(pause_cmd_flag); }
void paused_mode_exit() { key_unbind_onclick_Event(); }

// Resuming: 0xA0 until the MCU confirms, then the waiting packet goes.
void Resuming_mode_init() {
    printf("change to Resuming\r");
    g_resuming_counter.reset();
    report_status(0, 0);
    laser_flag_clear(resume_flag | pause_cmd_flag);
    cmd_send_action(k_action_resume);
}
void Resuming_mode_run(void*) {
    if (laser_flag_test(resume_flag)) {
        // The paused run handler may have been in its last call when the
        // resume came, setting the pause request again after the init
        // handler cleared it; no pause can be asked for in this mode, so the
        // request is stale and must not pause the job again at once.
        laser_flag_clear(resume_flag | pause_cmd_flag);
        if (!laser_flag_test(send_finish_flag) && laser_info.pkg_index <= laser_info.all_count) {
            printf("%s:%d\n", __func__, __LINE__);
            // A packet the MCU reported damaged goes again after the
            // interrupt byte it waits for, as on a re-send without a pause.
            if (laser_info.send_state.load() == -2) {
                cmd_b2_interrupt();
                sleep_ms(15);
            }
            job_send_packet(laser_info.pkg_index);
        }
        control_change_status(MOTOR_CTRL_WORKING);
    } else if (g_resuming_counter.step(10000)) {
        cmd_send_action(k_action_resume);
    }
}
void Resuming_mode_exit() { g_resuming_counter.reset(); }

// Finish: about 32 s, then the switch-off commands and idle.
void Finish_mode_init() {
    spdlog::info("change to finish");
    g_finish_counter.reset();
    status_btn = 3;
    report_status(0, 3);
    remove(board_path(k_job_file).c_str());
    job_file_close();
}
void Finish_mode_run(void*) {
    if (g_finish_counter.step(30)) {
        remove_job_file();
        cmd_send_str("M14S0\r\nM15S0\n");
        printf("%s:%d\n", __func__, __LINE__);
        status_btn = 4;
        control_change_status(MOTOR_CTRL_IDLE);
    }
    sleep_s(1);
}
void Finish_mode_exit() { g_finish_counter.reset(); }

// Stoping: 0xA2 until the MCU confirms; then a brief working mode, the
// "stopped" report and idle five seconds later.
void Stoping_mode_init() {
    printf("change to Stoping\r");
    g_stoping_counter.reset();
    laser_flag_clear(stoped_flag);
    cmd_send_action(k_action_stop);
}
void Stoping_mode_run(void*) {
    if (laser_flag_test(stoped_flag)) {
        laser_flag_clear(stoped_flag);
        printf("is Stoped\r");
        job_file_close();
        const mode_ticket ticket = control_change_status_ticketed(MOTOR_CTRL_WORKING);
        report_status(0, 3);
        sleep_s(5);
        // Idle only if nothing changed the mode meanwhile: a job uploaded
        // (or already started) in these five seconds stays.
        control_change_status_if(ticket, MOTOR_CTRL_IDLE);
    } else if (g_stoping_counter.step(1000)) {
        cmd_send_action(k_action_stop);
        printf("%s:%d\n", __func__, __LINE__);
    }
    sleep_us(550);
}
void Stoping_mode_exit() {
    g_stoping_counter.reset();
    printf("%s:%d\n", __func__, __LINE__);
}

// Auto-focus: the measurement endpoint drives it; the counter only ends a
// mode that nobody left.
void auto_focus_mode_init() {
    spdlog::info("change to auto_focus");
    g_focus_counter.reset();
}
void auto_focus_mode_run(void*) {
    if (g_focus_counter.step(20000)) {
        printf("auto focus time out\r");
        cmd_send_str("M131\r\n");
        control_change_status(MOTOR_CTRL_IDLE);
    }
    sleep_s(1);
}
void auto_focus_mode_exit() { g_focus_counter.reset(); }

// OTA: never entered.
void ota_mode_init() { spdlog::info("change to ota"); }
void ota_mode_run(void*) {}
void ota_mode_exit() {}
