/*
 * Runs the device modes as a table of init, run and exit handlers indexed by mode number. A change
 * holds g_status_change_mtx while it calls the old exit handler and then the new init handler,
 * stores the mode, counts the change and wakes the loop. The count lets a delayed handler change
 * the mode only if nothing else did meanwhile. thread_fsm keeps calling the current run handler,
 * and the ctrl_change_to_ functions check the lid and the mode before changing it or raising a
 * flag.
 */
#include "core/fsm.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <mutex>

#include "board/button.h"
#include "board/led.h"
#include "core/modes.h"
#include "core/progress.h"
#include "mcu/serial.h"
#include "mcu/stream.h"
#include "util/board.h"
#include "util/fileutil.h"

// mode_row indexes this table by status value and never reads the status field, so each row must
// sit at its own status's index; the last two rows have no handlers.
const st_motion_mode motion_control[k_motion_mode_count] = {
    {MOTOR_CTRL_IDLE, idle_mode_init, idle_mode_run, idle_mode_exit},
    {MOTOR_CTRL_INIT, init_mode_init, init_mode_run, init_mode_exit},
    {MOTOR_CTRL_READY, Ready_mode_init, Ready_mode_run, Ready_mode_exit},
    {MOTOR_CTRL_WORKING, working_mode_init, working_mode_run, working_mode_exit},
    {MOTOR_CTRL_LIGHTBURN, lightburn_mode_init, lightburn_mode_run, lightburn_mode_exit},
    {MOTOR_CTRL_PAUSING, pausing_mode_init, pausing_mode_run, pausing_mode_exit},
    {MOTOR_CTRL_PAUSED, paused_mode_init, paused_mode_run, paused_mode_exit},
    {MOTOR_CTRL_RESUMING, Resuming_mode_init, Resuming_mode_run, Resuming_mode_exit},
    {MOTOR_CTRL_FINISH, Finish_mode_init, Finish_mode_run, Finish_mode_exit},
    {MOTOR_CTRL_STOPPING, Stoping_mode_init, Stoping_mode_run, Stoping_mode_exit},
    {MOTOR_CTRL_AUTO_FOCUS, auto_focus_mode_init, auto_focus_mode_run, auto_focus_mode_exit},
    {MOTOR_CTRL_OTA, ota_mode_init, ota_mode_run, ota_mode_exit},
    {MOTOR_CTRL_RESERVED, nullptr, nullptr, nullptr},
    {MOTOR_CTRL_NONE, nullptr, nullptr, nullptr},
};

namespace {
// Written only by control_change_status; read by every thread.
std::atomic<int> g_cur_status{MOTOR_CTRL_NONE};
// Serialises mode changes (exit handler, init handler, store).
std::mutex g_status_change_mtx;
// Count of mode changes made; written under g_status_change_mtx.
std::atomic<uint64_t> g_status_changes{0};
// Atomic so that fsm_set_motion_table can swap tables while the loop reads them; a null argument
// restores this one.
std::atomic<const st_motion_mode*> g_motion_table{motion_control};

const st_motion_mode* mode_row(int status) {
    if (status < 0 || status >= k_motion_mode_count) return nullptr;
    return &g_motion_table.load()[status];
}
}  // namespace

void fsm_set_motion_table(const st_motion_mode* table) {
    g_motion_table.store(table ? table : motion_control);
}

namespace {
// Step 1 and 2 of a mode change; g_status_change_mtx held.
void change_status_locked(MOTOR_CTRL_STATUS status) {
    int cur = g_cur_status.load();
    // A change to the current mode runs no handler and is not counted, so tickets taken earlier
    // stay valid.
    if (status == cur) {
        printf("%s[%d]-%d-%d\n", "control_change_status", __LINE__, cur, static_cast<int>(status));
        if (auto logger = spdlog::get("ratating_logger")) {
            logger->info("{}{}status:{}", "control_change_status", __LINE__, static_cast<int>(status));
        }
        return;
    }
    const st_motion_mode* old_row = mode_row(cur);
    const st_motion_mode* new_row = mode_row(status);
    // Exit runs before init and the store comes last, so both handlers still see the old mode;
    // they run with the non-recursive mutex held and must not change the mode themselves.
    if (old_row && old_row->exit) old_row->exit();
    if (new_row && new_row->init) new_row->init();
    g_cur_status.store(status);
    progress_mode_changed(status);
    ++g_status_changes;
    // Waiters on the generation wake at once, so the new mode's run handler does not wait out a
    // pause.
    g_fsm_wake.notify();
    printf("%s[%d]\n", "control_change_status", __LINE__);
}
}  // namespace

void control_change_status(MOTOR_CTRL_STATUS status) {
    std::lock_guard<std::mutex> lk(g_status_change_mtx);
    change_status_locked(status);
}

mode_ticket control_status_ticket() {
    std::lock_guard<std::mutex> lk(g_status_change_mtx);
    return {g_cur_status.load(), g_status_changes.load()};
}

mode_ticket control_change_status_ticketed(MOTOR_CTRL_STATUS status) {
    std::lock_guard<std::mutex> lk(g_status_change_mtx);
    // Read after the change under the same lock, so control_change_status_if with this ticket
    // succeeds only if no later change was made.
    change_status_locked(status);
    return {g_cur_status.load(), g_status_changes.load()};
}

bool control_change_status_if(const mode_ticket& ticket, MOTOR_CTRL_STATUS status) {
    std::lock_guard<std::mutex> lk(g_status_change_mtx);
    if (g_status_changes.load() != ticket.changes) {
        printf("%s[%d] mode %d changed meanwhile, %d not forced\n", __func__, __LINE__,
               g_cur_status.load(), static_cast<int>(status));
        return false;
    }
    change_status_locked(status);
    return true;
}

void control_run() {
    // Read without the lock, so a run handler may be called for a mode another thread is leaving.
    const st_motion_mode* row = mode_row(g_cur_status.load());
    if (row && row->run) row->run(nullptr);
}

void thread_fsm() {
    for (;;) {
        // The generation is read before the run handler, so a notify during the run makes the wait
        // return at once rather than being missed.
        uint64_t seen = g_fsm_wake.generation();
        control_run();
        g_fsm_wake.wait_for(seen, std::chrono::microseconds(100));
    }
}

void control_init() {
    key_bind_longPress_Event(ctrl_change_to_stop);
    control_change_status(MOTOR_CTRL_IDLE);
}

int get_cur_status() { return g_cur_status.load(); }

st_laser_info* get_laser_info() { return &laser_info; }

void ctrl_change_to_Ready() { control_change_status(MOTOR_CTRL_READY); }

void ctrl_change_to_start() {
    // The lid is read now, not taken from the monitor's last poll: only a
    // lid that reads closed lets the laser start (an unreadable switch
    // counts as open).
    const int door = check_door_status();
    if (door != 1) {
        if (door == 0) {
            printf("%s[%d] check door status is zero\n", __func__, __LINE__);
        } else {
            printf("%s[%d] check door status is unreadable\n", __func__, __LINE__);
        }
        return;
    }
    if (get_cur_status() != MOTOR_CTRL_READY) {
        printf("ctrl:Not Ready!");
        return;
    }
    set_led_green();
    status_btn = 2;

    const std::string job = board_path(k_job_file);
    // Size, count and packet index are set before packet 0 goes; without a job file the mode still
    // becomes working with nothing sent.
    laser_info.file_size = get_file_size(job);
    laser_info.all_count = get_file_count(job);
    printf("file size=%d,all_count=%d\r\n", static_cast<int>(laser_info.file_size.load()),
           static_cast<int>(laser_info.all_count.load()));
    laser_info.pkg_index = 0;
    job_started();
    progress_job_started();

    if (file_exists(job)) {
        job_file_open(job);
        job_send_packet(0);
    }
    // Flags left by an earlier job are cleared before the working init handler runs.
    laser_flag_clear(send_finish_flag | finish_flag | pause_cmd_flag | stop_cmd_flag);
    control_change_status(MOTOR_CTRL_WORKING);
    printf("%s:%d\n", __func__, __LINE__);
}

void ctrl_change_to_stop() {
    int cur = get_cur_status();
    // While send_finish_flag is clear, the stop is only flagged for the streaming code; once it is
    // set, stopping is entered at once. Auto-focus passes through stopping, whose init sends the
    // stop action, straight to idle; any other mode, idle included, goes to stopping.
    if (cur == MOTOR_CTRL_WORKING && !laser_flag_test(send_finish_flag)) {
        stream_note_stop_request();
        laser_flag_signal(stop_cmd_flag);
        printf("stop_cmd_flag = 1\r");
    } else if (cur == MOTOR_CTRL_WORKING) {
        set_led_red_on();
        control_change_status(MOTOR_CTRL_STOPPING);
    } else if (cur == MOTOR_CTRL_AUTO_FOCUS) {
        led_fill_switch(1, 1);
        g_status_focus = 4;
        cmd_send_str("M131\r\n");
        control_change_status(MOTOR_CTRL_STOPPING);
        control_change_status(MOTOR_CTRL_IDLE);
    } else {
        control_change_status(MOTOR_CTRL_STOPPING);
    }
}

void ctrl_change_to_Pause() {
    int cur = get_cur_status();
    // Pausing is entered directly only once send_finish_flag is set; before that the request is
    // flagged, and outside working it is only reported.
    if (cur == MOTOR_CTRL_WORKING && laser_flag_test(send_finish_flag)) {
        printf("%s:%d\n", __func__, __LINE__);
        control_change_status(MOTOR_CTRL_PAUSING);
    } else if (cur == MOTOR_CTRL_WORKING) {
        laser_flag_signal(pause_cmd_flag);
        printf("pause_cmd_flag = 1\r");
    } else {
        printf("ctrl:Not Working status!");
    }
}

void ctrl_change_to_Resume() {
    if (get_cur_status() != MOTOR_CTRL_PAUSED) {
        printf("ctrl:Not paused status!");
        return;
    }
    // As for the start, the lid must read closed at this moment.
    if (check_door_status() == 1) {
        set_led_green();
        control_change_status(MOTOR_CTRL_RESUMING);
        printf("%s:%d\n", __func__, __LINE__);
    } else {
        // A lid not reading closed leaves the mode paused, with only a trace printed.
        printf("%s:%d\n", __func__, __LINE__);
    }
}
