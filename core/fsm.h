// The device state machine: one current mode, a table of init, run and exit
// handlers per mode, and the command transitions that the button, the lid,
// the HTTP handlers and the MCU reader call.
#pragma once

#include "core/state.h"

struct st_motion_mode {
    int status;
    void (*init)();
    void (*run)(void*);
    void (*exit)();
};

inline constexpr int k_motion_mode_count = 14;
extern const st_motion_mode motion_control[k_motion_mode_count];

// Changes the mode: exit handler of the current mode, init handler of the
// new one, then the store, all under one lock. A change to the current mode
// runs nothing.
void control_change_status(MOTOR_CTRL_STATUS status);

// What a handler that waits before forcing a mode remembers of the mode it
// started from: the mode and the count of changes made so far.
struct mode_ticket {
    int mode;
    uint64_t changes;
};
mode_ticket control_status_ticket();
// control_change_status, returning the ticket of the mode it leaves in
// place (taken under the same lock, so no other change comes between).
mode_ticket control_change_status_ticketed(MOTOR_CTRL_STATUS status);
// The compare-and-change: changes the mode only if no change has been made
// since the ticket was taken (so a job uploaded, started or stopped
// meanwhile is never undone); returns whether it changed it.
bool control_change_status_if(const mode_ticket& ticket, MOTOR_CTRL_STATUS status);
// Calls the current mode's run handler, if its row has one.
void control_run();
// State-machine thread body: control_run(), a 100 us pause, for ever.
void thread_fsm();
void control_init();
int get_cur_status();
st_laser_info* get_laser_info();

void ctrl_change_to_Ready();
void ctrl_change_to_start();
void ctrl_change_to_stop();
void ctrl_change_to_Pause();
void ctrl_change_to_Resume();

// Tests point the state machine at a table of their own.
void fsm_set_motion_table(const st_motion_mode* table);
