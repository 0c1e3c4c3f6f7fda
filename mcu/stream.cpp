#include "mcu/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "core/counter.h"
#include "core/fsm.h"
#include "core/modes.h"
#include "mcu/serial.h"
#include "util/board.h"
#include "util/clock.h"
#include "util/fileutil.h"

namespace {
std::atomic<int> g_file_gcode{-1};
call_counter g_reply_error_counter;
constexpr uint16_t k_reply_error_limit = 100;
constexpr int8_t k_action_stop = static_cast<int8_t>(0xA2);
// Upper bound of a wait for the MCU's reply; the reply itself ends it.
constexpr std::chrono::milliseconds k_reply_wait{100};
}  // namespace

uint32_t get_file_count(const std::string& path) {
    if (!file_exists(path)) return 0;
    uint32_t size = get_file_size(path);
    uint32_t count = size / k_packet_size + (size % k_packet_size ? 1 : 0);
    printf("%s total:%u,last_pkg :%u\r\n", path.c_str(), count, size % k_packet_size);
    return count;
}

void job_file_open(const std::string& path) {
    int old = g_file_gcode.exchange(-1);
    if (old >= 0) close(old);
    g_file_gcode = open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int job_file_handle() { return g_file_gcode.load(); }

void working_reply_counter_reset() { g_reply_error_counter.reset(); }

int read_file_and_send(int file, uint32_t i) {
    uint8_t buf[k_packet_size] = {0};
    ssize_t n = pread(file, buf, k_packet_size, static_cast<off_t>(k_packet_size) * i);
    if (n <= 0) return static_cast<int>(n);
    // The packet goes out before its trace, so that writing the trace never
    // delays the line.
    int ret = comm_serial_entrance(buf, static_cast<uint32_t>(n));
    printf("send:(%d,%d)\r\n", static_cast<int>(i), static_cast<int>(n));
    return ret;
}

void working_mode_run(void*) {
    // Taken before the state is read: a reply that comes after it cuts the
    // wait of step 4 short.
    const uint64_t seen = g_fsm_wake.generation();

    // 1. Every packet accepted: wait for the MCU's finish.
    if (laser_flag_test(send_finish_flag)) {
        if (laser_flag_test(finish_flag)) {
            laser_flag_clear(finish_flag);
            control_change_status(MOTOR_CTRL_FINISH);
            sleep_us(100);
        } else {
            g_fsm_wake.wait_for(seen, k_reply_wait);
        }
        return;
    }

    const int8_t state = laser_info.send_state.load();
    // 2. The packet in flight was accepted.
    if (state == 1) {
        const uint32_t next = ++laser_info.pkg_index;
        if (laser_flag_test(stop_cmd_flag)) {
            laser_flag_clear(stop_cmd_flag);
            sleep_s(1);
            cmd_send_action(k_action_stop);
            control_change_status(MOTOR_CTRL_STOPPING);
            return;
        }
        if (laser_flag_test(pause_cmd_flag)) {
            laser_flag_clear(pause_cmd_flag);
            printf("%s:%d\n", __func__, __LINE__);
            control_change_status(MOTOR_CTRL_PAUSING);
            return;
        }
        if (next < laser_info.all_count) {
            laser_info.send_state = 0;
            read_file_and_send(job_file_handle(), next);
        } else {
            laser_flag_set(send_finish_flag);
            printf("file send finish\r");
            remove(board_path(k_job_file).c_str());
        }
        sleep_us(100);
        return;
    }

    // 3. The packet in flight was refused or damaged.
    if (state == -1 || state == -2) {
        if (laser_flag_test(stop_cmd_flag)) {
            laser_flag_clear(stop_cmd_flag);
            control_change_status(MOTOR_CTRL_STOPPING);
            return;
        }
        if (laser_flag_test(pause_cmd_flag)) {
            laser_flag_clear(pause_cmd_flag);
            control_change_status(MOTOR_CTRL_PAUSING);
            return;
        }
        bool resent = false;
        if (g_reply_error_counter.step(k_reply_error_limit)) {
            laser_info.send_state = 0;
            read_file_and_send(job_file_handle(), laser_info.pkg_index);
            resent = true;
        }
        // "Still a CRC error" is the reply this call began with: the reply to
        // a packet just sent again is the next call's business (taking it
        // here would step the counter once more and send a damaged packet
        // again without the interrupt byte the MCU waits for).
        if (state == -2 && !resent && g_reply_error_counter.step(k_reply_error_limit)) {
            cmd_b2_interrupt();
            sleep_ms(15);
            g_reply_error_counter.reset();
            laser_info.send_state = 0;
            read_file_and_send(job_file_handle(), laser_info.pkg_index);
        }
        sleep_us(100);
        return;
    }

    // 4. No reply yet. Nothing is counted while the reply is awaited, and
    // every change that matters here (the reply, a confirmation, a mode
    // change) wakes the state machine: wait for it instead of polling.
    g_fsm_wake.wait_for(seen, k_reply_wait);
}
