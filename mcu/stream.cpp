#include "mcu/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/counter.h"
#include "core/fsm.h"
#include "core/modes.h"
#include "core/progress.h"
#include "mcu/serial.h"
#include "util/board.h"
#include "util/clock.h"
#include "util/fileutil.h"

namespace {
// The job file handle, the packet in flight and the step past an accepted
// packet: taken by whichever thread sends a packet (start, state machine,
// MCU reader), never held across a pause or a mode change.
std::mutex g_stream_mtx;
std::atomic<int> g_file_gcode{-1};
// A packet of the job was sent and its reply has not been taken yet.
std::atomic<bool> g_in_flight{false};
// When a pending stop stops waiting for the reply (steady clock).
std::atomic<int64_t> g_stop_deadline_ns{0};
// Count of job files put in place by uploads, and its value when the
// running job was started.
std::atomic<uint64_t> g_job_stores{0};
std::atomic<uint64_t> g_job_started_store{0};
call_counter g_reply_error_counter;
constexpr uint16_t k_reply_error_limit = 100;
constexpr int8_t k_action_stop = static_cast<int8_t>(0xA2);
// Upper bound of a wait for the MCU's reply; the reply itself ends it.
constexpr std::chrono::milliseconds k_reply_wait{100};

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sends packet i; g_stream_mtx held.
int send_packet_locked(uint32_t i) {
    laser_info.send_state = 0;
    int r = read_file_and_send(g_file_gcode.load(), i);
    g_in_flight = r > 0;
    return r;
}

// Every packet has been accepted; g_stream_mtx held.
void sent_all_locked() {
    laser_flag_set(send_finish_flag);
    printf("file send finish\r");
    remove(board_path(k_job_file).c_str());
}

// The step past an accepted packet when nothing is requested: the next
// packet, or the end of the stream. g_stream_mtx held.
void advance_locked(uint32_t next) {
    progress_packets(next);
    if (next < laser_info.all_count) {
        send_packet_locked(next);
    } else {
        sent_all_locked();
    }
}
}  // namespace

uint32_t get_file_count(const std::string& path) {
    if (!file_exists(path)) return 0;
    uint32_t size = get_file_size(path);
    uint32_t count = size / k_packet_size + (size % k_packet_size ? 1 : 0);
    printf("%s total:%u,last_pkg :%u\r\n", path.c_str(), count, size % k_packet_size);
    return count;
}

void job_file_open(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_stream_mtx);
    int old = g_file_gcode.exchange(-1);
    if (old >= 0) close(old);
    g_in_flight = false;
    g_file_gcode = open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

void job_file_close() {
    // Under the stream lock: no packet is being read from the handle, so
    // its number cannot be reused by another file while a read is under way.
    std::lock_guard<std::mutex> lk(g_stream_mtx);
    int old = g_file_gcode.exchange(-1);
    if (old >= 0) close(old);
    g_in_flight = false;
}

int job_file_handle() { return g_file_gcode.load(); }

int job_send_packet(uint32_t i) {
    std::lock_guard<std::mutex> lk(g_stream_mtx);
    return send_packet_locked(i);
}

void working_reply_counter_reset() { g_reply_error_counter.reset(); }

void stream_note_stop_request() {
    if (laser_flag_test(stop_cmd_flag)) return;  // the first request's bound holds
    g_stop_deadline_ns = steady_ns() + clock_scaled(k_stop_reply_bound).count();
}

void job_file_stored() { ++g_job_stores; }
void job_started() { g_job_started_store = g_job_stores.load(); }
bool job_file_is_new() { return g_job_stores.load() != g_job_started_store.load(); }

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

bool stream_on_accepted() {
    if (get_cur_status() != MOTOR_CTRL_WORKING) return false;
    std::lock_guard<std::mutex> lk(g_stream_mtx);
    // Only the reply to a packet of this job that is still in flight; a
    // pending request, and the end of the stream, are the run handler's.
    if (!g_in_flight || laser_info.send_state.load() != 1) return false;
    if (laser_info.flags.load() & (send_finish_flag | stop_cmd_flag | pause_cmd_flag)) return false;
    g_in_flight = false;
    advance_locked(++laser_info.pkg_index);
    return true;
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
        std::unique_lock<std::mutex> lk(g_stream_mtx);
        // The reader may have taken this reply meanwhile.
        if (laser_info.send_state.load() == 1) {
            g_in_flight = false;
            const uint32_t next = ++laser_info.pkg_index;
            if (laser_flag_test(stop_cmd_flag)) {
                lk.unlock();
                // The request stays pending through the one-second pause, so
                // that a mode change meanwhile still sends the stop (working
                // mode's exit) and the MCU is known to expect it; whoever
                // takes the request sends the action.
                const mode_ticket ticket = control_status_ticket();
                sleep_s(1);
                if (laser_flag_take(stop_cmd_flag)) {
                    cmd_send_action(k_action_stop);
                    control_change_status_if(ticket, MOTOR_CTRL_STOPPING);
                }
                return;
            }
            if (laser_flag_test(pause_cmd_flag)) {
                laser_flag_clear(pause_cmd_flag);
                // The pause met the last packet's acceptance: the stream is
                // complete, so the resume leads to the finish instead of
                // waiting for the reply to a packet that does not exist.
                if (next >= laser_info.all_count) sent_all_locked();
                lk.unlock();
                printf("%s:%d\n", __func__, __LINE__);
                control_change_status(MOTOR_CTRL_PAUSING);
                return;
            }
            advance_locked(next);
        }
        lk.unlock();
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
            job_send_packet(laser_info.pkg_index);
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
            job_send_packet(laser_info.pkg_index);
        }
        sleep_us(100);
        return;
    }

    // 4. No reply yet. A stop waits for the reply to the packet in flight,
    // but not for ever: with nothing in flight (an empty job) it goes at
    // once, and once its bound has passed it goes without the reply.
    std::chrono::nanoseconds wait = k_reply_wait;
    if (laser_flag_test(stop_cmd_flag)) {
        bool stop_now;
        {
            std::lock_guard<std::mutex> lk(g_stream_mtx);
            const int64_t left = g_stop_deadline_ns.load() - steady_ns();
            stop_now = laser_info.send_state.load() == 0 && (!g_in_flight || left <= 0);
            // Wake up when the bound runs out.
            wait = std::min(wait, clock_unscaled(std::chrono::nanoseconds(left)));
            if (stop_now) g_in_flight = false;
        }
        if (stop_now && laser_flag_take(stop_cmd_flag)) {
            printf("%s:%d stop without a reply to the packet in flight\n", __func__, __LINE__);
            control_change_status(MOTOR_CTRL_STOPPING);
            return;
        }
    }
    // Nothing is counted while the reply is awaited, and every change that
    // matters here (the reply, a confirmation, a request, a mode change)
    // wakes the state machine: wait for it instead of polling.
    g_fsm_wake.wait_for(seen, wait);
}
