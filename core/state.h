// Process-wide device state: the mode, the job record and the status words
// that the HTTP handlers, the status channel, the MCU reader and the
// monitors share. Each word is atomic: the last writer wins, without a
// data race.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "util/clock.h"

enum MOTOR_CTRL_STATUS : int {
    MOTOR_CTRL_IDLE = 0,
    MOTOR_CTRL_INIT = 1,
    MOTOR_CTRL_READY = 2,
    MOTOR_CTRL_WORKING = 3,
    MOTOR_CTRL_LIGHTBURN = 4,
    MOTOR_CTRL_PAUSING = 5,
    MOTOR_CTRL_PAUSED = 6,
    MOTOR_CTRL_RESUMING = 7,
    MOTOR_CTRL_FINISH = 8,
    MOTOR_CTRL_STOPPING = 9,
    MOTOR_CTRL_AUTO_FOCUS = 10,
    MOTOR_CTRL_OTA = 11,
    MOTOR_CTRL_RESERVED = 12,
    MOTOR_CTRL_NONE = 13,
};

// Bits of st_laser_info::flags.
enum laser_flag_bit : uint8_t {
    pause_cmd_flag = 0x01,    // set: pause request (button, lid, HTTP, reader); cleared: FSM
    stop_cmd_flag = 0x02,     // set: stop request; cleared: FSM
    send_finish_flag = 0x04,  // set: FSM when the last packet was accepted
    finish_flag = 0x08,       // set: reader (MCU ended the job); cleared: FSM
    paused_flag = 0x10,       // set: reader (pause confirmed); cleared: pausing handlers
    resume_flag = 0x20,       // set: reader (resume confirmed); cleared: resuming handlers
    stoped_flag = 0x40,       // set: reader (stop confirmed); cleared: stopping handlers
};

// The job being streamed. Written by the start transition (button thread),
// the state machine and the MCU reader; every flag change is one atomic OR
// or AND-NOT on the byte.
struct st_laser_info {
    std::atomic<uint32_t> file_size{0};
    std::atomic<uint32_t> all_count{0};
    std::atomic<uint32_t> pkg_index{0};
    // 0 no reply yet, 1 accepted, -1 refused, -2 CRC error. Written by the
    // reader (1, -1, -2) and reset to 0 by the sender before each packet.
    std::atomic<int8_t> send_state{0};
    std::atomic<uint8_t> flags{0};
};

extern st_laser_info laser_info;

// Wakes the state-machine thread early when the MCU reader records a reply
// or a confirmation; its pauses stay the upper bound of each wait.
extern wake_event g_fsm_wake;

void laser_flag_set(uint8_t bits);
// Sets the bits and wakes the state machine (a confirmation or a request
// that a run handler waits for).
void laser_flag_signal(uint8_t bits);
void laser_flag_clear(uint8_t bits);
// Clears the bits and tells whether any of them was set (one thread takes
// a request, however many look at it).
bool laser_flag_take(uint8_t bits);
bool laser_flag_test(uint8_t bit);
void laser_set_send_state(int8_t state);

// Job status shown to the application: 0 paused, 2 running, 3 finished or
// cancelled, 4 idle, 5 LightBurn mode. Written by the modes, the reader, the
// job endpoints and the update endpoints; read by the lid monitor, the job
// status endpoint and the status channel.
extern std::atomic<int> status_btn;
// Carving status as the MCU reports it: 0 paused, 1 carving, 3 ended, 20
// packet refused, 21 packet CRC error. Written by the reader and the job
// control endpoint; read by the job and update endpoints.
extern std::atomic<int> status_carving;
// The MCU is carving as far as the daemon knows; only traced.
extern std::atomic<bool> flag_carving;
// Distance measurement: 1 measuring, 2 result, 3 MCU focus error, 4 cancelled.
// Written by the measurement endpoint, the reader and the stop transition.
extern std::atomic<int> g_status_focus;
// Last focus reply (reader writes, measurement endpoint reads).
extern std::atomic<float> focus_distance;
extern std::atomic<float> focus_height_z;
// Last lid level: 1 closed, 0 open, -1 unreadable. Door monitor writes.
extern std::atomic<int> status_current_door;
// MCU firmware update progress; update endpoints and the reader.
extern std::atomic<int> status_ota;
// The last error code accepted from the MCU; reader writes, HTTP reads.
extern std::atomic<int> g_error_status;
// Text of the last laser-head, coordinate or suite reply, NUL-terminated;
// only touched under g_buff_cmd_mcu_mtx (reader, init mode, MCU test route).
extern char g_buff_cmd_mcu[256];
extern std::mutex g_buff_cmd_mcu_mtx;
