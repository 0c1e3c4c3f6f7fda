// Job streaming: the job file goes to the MCU in 512-byte packets, one in
// flight at a time; the MCU's code byte for each packet arrives through the
// reply dispatcher in laser_info.send_state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

inline constexpr const char* k_job_file = "/overlay/work/recv.gcode";
inline constexpr uint32_t k_packet_size = 512;

// How long a stop request waits for the reply to the packet in flight
// (device time). The reply is where a stop is normally taken, so that no
// packet is cut; an MCU that never answers (a lost acknowledgement) must
// not leave the job running with nobody able to stop it, so once this
// bound has passed the stop action goes out without the reply.
inline constexpr std::chrono::seconds k_stop_reply_bound{3};

// Number of 512-byte packets of the file (0 when it does not exist).
uint32_t get_file_count(const std::string& path);

// The job file's read handle (file_gcode): opened by the start transition,
// which closes the handle of an earlier job first; closed when the job has
// finished or stopped, so that the blocks of the deleted file are freed.
void job_file_open(const std::string& path);
void job_file_close();
int job_file_handle();

// Sends packet i of the file; returns the send result, or the read result
// when nothing was read (and then sends nothing).
int read_file_and_send(int file, uint32_t i);
// Sets send_state to 0 and sends packet i of the running job, under the
// stream lock; the packet is then in flight until its reply is taken.
int job_send_packet(uint32_t i);

// Called by the MCU reader right after it recorded an accepted packet:
// in the working mode, with no request pending, the next packet goes out
// from the reader at once, as the working run handler would send it, so
// that the line does not wait for the state-machine thread to wake up.
// Returns whether it took the reply.
bool stream_on_accepted();

// Called by the stop transition when it leaves the stop to the reply to
// the packet in flight: starts the wait bounded by k_stop_reply_bound.
void stream_note_stop_request();

// The job file's identity. Uploads call job_file_stored() before a new job
// file is put in place; the start transition calls job_started(). The MCU's
// "job ended" byte removes the job file only while it is still the file
// of the job that was started, never a job uploaded after it.
void job_file_stored();
void job_started();
bool job_file_is_new();

// The working mode's reply-error counter (limit 100).
void working_reply_counter_reset();
