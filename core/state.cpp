/*
 * Defines the shared device state and the helpers that change the job flags, each change being a
 * single atomic read-modify-write on the flags byte.
 */
#include "core/state.h"

st_laser_info laser_info;
wake_event g_fsm_wake;

std::atomic<int> status_btn{4};
std::atomic<int> status_carving{3};
std::atomic<bool> flag_carving{false};
std::atomic<int> g_status_focus{0};
std::atomic<float> focus_distance{0.0f};
std::atomic<float> focus_height_z{0.0f};
std::atomic<int> status_current_door{0};
std::atomic<int> status_ota{0};
std::atomic<int> g_error_status{0};
char g_buff_cmd_mcu[256];
std::mutex g_buff_cmd_mcu_mtx;

void laser_flag_set(uint8_t bits) { laser_info.flags.fetch_or(bits); }

void laser_flag_signal(uint8_t bits) {
    laser_info.flags.fetch_or(bits);
    g_fsm_wake.notify();
}

void laser_flag_clear(uint8_t bits) { laser_info.flags.fetch_and(static_cast<uint8_t>(~bits)); }

// fetch_and returns the byte as it was before the clear, so only the caller that found a bit set
// gets true.
bool laser_flag_take(uint8_t bits) {
    return (laser_info.flags.fetch_and(static_cast<uint8_t>(~bits)) & bits) != 0;
}

bool laser_flag_test(uint8_t bit) { return (laser_info.flags.load() & bit) != 0; }

void laser_set_send_state(int8_t state) {
    laser_info.send_state.store(state);
    // A reset to 0 wakes nobody; only a reply does.
    if (state != 0) g_fsm_wake.notify();
}
