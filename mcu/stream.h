// Job streaming: the job file goes to the MCU in 512-byte packets, one in
// flight at a time; the MCU's code byte for each packet arrives through the
// reply dispatcher in laser_info.send_state.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* k_job_file = "/overlay/work/recv.gcode";
inline constexpr uint32_t k_packet_size = 512;

// Number of 512-byte packets of the file (0 when it does not exist).
uint32_t get_file_count(const std::string& path);

// The job file's read handle (file_gcode): opened by the start transition,
// which closes the handle of an earlier job first.
void job_file_open(const std::string& path);
int job_file_handle();

// Sends packet i of the file; returns the send result, or the read result
// when nothing was read (and then sends nothing).
int read_file_and_send(int file, uint32_t i);

// The working mode's reply-error counter (limit 100).
void working_reply_counter_reset();
